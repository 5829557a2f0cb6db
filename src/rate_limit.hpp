#pragma once
// Per-caller token buckets (read, write, send and typing), the same per peer for calls without a
// caller, a sliding-window cap per key, a cap on the calls of one key running at once, and a fair
// share of a pool's threads per key.
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace rate_limit {

struct TokenBucket {
    double tokens = 0;
    double capacity = 0;
    double refill_per_sec = 0;
    std::chrono::steady_clock::time_point last_refill;
};

struct PerCallerLimits {
    TokenBucket read, write, send, typing;
};

// The refusal: milliseconds until the call would pass (at least 1).
struct Refusal {
    uint64_t retry_after_ms;
};

// Thread-safe. Callers are kept in shards by id, each with its own mutex, so calls of different
// callers rarely wait for each other; a caller or peer whose buckets have all refilled holds
// nothing to remember and may be dropped (seen again, it starts full: what it would have had).
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // Past about this many callers (a share per shard), the next new caller of a shard first drops
    // that shard's callers whose buckets are all full. The sweeps are amortised: a shard that keeps
    // many callers short of a token sweeps again only once it has doubled.
    static constexpr size_t CALLER_LIMIT = 65536;

    // `now` is the clock the buckets refill by; tests pass one they move by hand.
    static RateLimiter new_tiered(uint64_t read_per_min, uint64_t write_per_min, uint64_t send_per_min,
                                  uint64_t typing_per_min, std::function<Clock::time_point()> now = Clock::now);
    // The moved-from limiter must not be used again.
    RateLimiter(RateLimiter&& o) noexcept;

    std::optional<Refusal> check_method(uint64_t caller_id, std::string_view method);
    std::optional<Refusal> check(uint64_t caller_id, bool also_send);
    // The same buckets for a call that has no caller, kept per peer (a TCP address, or one key for
    // the local socket). Peers whose buckets have refilled are forgotten once there are many, so
    // changing addresses cannot grow the map without bound.
    std::optional<Refusal> check_peer(const std::string& peer, std::string_view method);

    // Gives back the charge of a call that check_method() / check_peer() let through and that will
    // be charged again when it runs elsewhere.
    void refund_method(uint64_t caller_id, std::string_view method);
    void refund_peer(const std::string& peer, std::string_view method);
    // For tests and diagnostics: the number of callers and peers held, and a copy of one caller's
    // buckets (none for a caller never seen or dropped).
    size_t caller_count();
    size_t peer_count();
    std::optional<PerCallerLimits> buckets_of(uint64_t caller_id);

private:
    static constexpr unsigned SHARD_BITS = 6;
    static constexpr size_t SHARDS = size_t{1} << SHARD_BITS;
    static constexpr size_t SHARD_LIMIT = CALLER_LIMIT / SHARDS;
    // A map of callers, or of peers, that drops its full entries now and then.
    template <class Key>
    struct Entries {
        std::unordered_map<Key, PerCallerLimits> map;
        size_t sweep_at = 0;  // the size at which the next new entry sweeps first
    };
    struct alignas(64) Shard {
        std::mutex mu;
        Entries<uint64_t> callers;
    };

    RateLimiter() = default;
    Shard& shard_of(uint64_t caller_id);
    // The entry of `key`, created full. Call with the mutex of `entries` held.
    template <class Key>
    PerCallerLimits& entry(Entries<Key>& entries, const Key& key, size_t limit, Clock::time_point now);
    PerCallerLimits full_limits(Clock::time_point now) const;

    std::unique_ptr<Shard[]> shards_;
    std::mutex peers_mu_;
    Entries<std::string> peers_;
    uint64_t read_per_min = 0, write_per_min = 0, send_per_min = 0, typing_per_min = 0;
    std::function<Clock::time_point()> now_;
};

// At most `max` events per key within a sliding window (the sign-in links of one account).
class WindowCap {
public:
    WindowCap(size_t max, std::chrono::steady_clock::duration window) : max_(max), window_(window) {}
    // Counts an event of `key` and returns true, unless `max` of its events already lie within the window.
    bool take(uint64_t key);
    void set_max(size_t max);

private:
    std::mutex mu_;
    size_t max_;
    std::chrono::steady_clock::duration window_;
    std::unordered_map<uint64_t, std::deque<std::chrono::steady_clock::time_point>> events_;
};

// At most `max` calls of one key running at once (the costly lists of one caller, the proxy
// lookups), and at most `total` of all keys. A call that finds no place may wait for one without
// holding a thread: wait() queues a wake-up that the thread giving a place back calls, and the
// waiter collects its place with stop_waiting(). A place given back goes, among the waiters it may go
// to, to one whose key holds fewest places, then has fewest calls waiting, then came first: while
// places are short, a key that holds none comes before one that holds some, and one person's call
// before a loop's.
class RunningCap {
public:
    explicit RunningCap(unsigned max, unsigned total = UINT_MAX) : max_(max), total_max_(total) {}
    RunningCap(const RunningCap&) = delete;

    // A call's place, given back when it goes.
    class Place {
    public:
        Place(Place&& o) noexcept : cap_(std::exchange(o.cap_, nullptr)), key_(std::move(o.key_)) {}
        Place& operator=(Place&&) = delete;
        ~Place() {
            if (cap_) cap_->give_back(key_);
        }

    private:
        friend class RunningCap;
        Place(RunningCap* cap, std::string key) : cap_(cap), key_(std::move(key)) {}
        RunningCap* cap_;
        std::string key_;
    };

    // One queued waiter; owned by the waiter and, while it is queued, by the cap.
    struct Waiter {
        std::string key;
        std::function<void()> wake;    // called once, on the thread that gave the place, without the lock
        std::optional<Place> granted;  // read and written under the cap's lock only
    };
    using Waiting = std::shared_ptr<Waiter>;

    // A place for one more call of `key`; none while `max` of them or `total` in all run.
    std::optional<Place> take(const std::string& key);
    // take(), or when no place is free, queues a waiter whose `wake` is called (once, on another
    // thread) when a place has gone to it. `wake` must not block; it may throw (the waiter then
    // learns of its place at its next stop_waiting()).
    std::variant<Place, Waiting> wait(const std::string& key, std::function<void()> wake);
    // Ends a wait: the place granted to it, or none when none was (the waiter leaves the queue).
    std::optional<Place> stop_waiting(const Waiting& waiter);
    // Keys with calls running, and waiters queued, for tests.
    size_t keys();
    size_t waiters();

private:
    void give_back(const std::string& key) noexcept;
    // Call with mu_ held.
    bool has_place(const std::string& key) const;
    unsigned running_of(const std::string& key) const;
    void left_queue(const std::string& key);
    std::mutex mu_;
    unsigned max_;
    unsigned total_max_;
    unsigned total_ = 0;
    std::unordered_map<std::string, unsigned> running_;
    std::deque<Waiting> waiting_;  // in the order they came
    std::unordered_map<std::string, unsigned> waiting_of_;  // waiters per key
};

// A pool's threads shared out by key (a caller): at most `share` tasks of one key run at once.
// Past that, a key's tasks wait in a queue of its own, in order, and the thread that ends one of
// his tasks takes his next; no task of his waits for a thread another key holds, and no other key's
// task waits behind his. `start` hands a task to the pool (it must not run it inline). A queue is
// bounded only by what its key can send: one request per connection at a time.
//
//   run(k, t):  running[k] < share ? ++running[k], start(t) : waiting[k].push(t)
//   t ends:     waiting[k] empty ? --running[k] : the same thread runs waiting[k].pop()
class FairShare {
public:
    using Task = std::function<void()>;
    FairShare(unsigned share, std::function<void(Task)> start);
    FairShare(const FairShare&) = delete;

    // Runs `task` for `key` now or after the key's earlier tasks; `task` must not throw. The empty
    // key is nobody's: its tasks start at once and are not counted.
    void run(const std::string& key, Task task);
    unsigned share() const { return share_; }
    // For tests: keys with tasks running or waiting, and one key's counts.
    size_t keys();
    unsigned running(const std::string& key);
    size_t waiting(const std::string& key);

private:
    struct Key {
        unsigned running = 0;
        std::deque<Task> waiting;
    };
    // Runs `task`, then the key's waiting tasks in turn, on the pool's thread.
    void drain(const std::string& key, Task task) noexcept;
    const unsigned share_;
    const std::function<void(Task)> start_;
    std::mutex mu_;
    std::unordered_map<std::string, Key> keys_;
};

}  // namespace rate_limit
