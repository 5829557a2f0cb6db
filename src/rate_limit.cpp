/*
 * Decides whether a call goes ahead, waits or is refused, by how often its key calls and how many
 * of its calls run. Token buckets have no timer: a charge first credits the time since the last
 * one, and a refund puts the token back. RunningCap hands out places whose destructor returns
 * them, and a returned place may pass straight to a queued waiter. FairShare lets the thread that
 * ends a task go on with that key's queue. Counters and queues change under a mutex, while
 * wake-ups and tasks run with it released.
 */
#include "rate_limit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace rate_limit {
namespace {

using Clock = std::chrono::steady_clock;

// Compared with the whole last segment of a method name, not with a prefix. A read method whose
// last segment is not listed here is charged as a write.
constexpr std::array<std::string_view, 19> READ_VERBS = {
    "get",     "list",     "info",      "find",        "play",          "logs",           "stats",
    "search",  "health",   "schema",    "resolve",     "members",       "metrics",        "openrpc",
    "discover", "available", "member_list", "unread_counts", "available_users",
};

enum class MethodClass { Typing, Send, Read, Write };

// The two exact names are tested first; after them the part behind the last dot decides, so
// a.b.list is a read. A name without a dot is compared whole.
MethodClass classify(std::string_view method) {
    if (method == "typing.relay") return MethodClass::Typing;
    if (method == "message.send") return MethodClass::Send;
    auto dot = method.rfind('.');
    std::string_view last = dot == std::string_view::npos ? method : method.substr(dot + 1);
    for (auto verb : READ_VERBS)
        if (last == verb) return MethodClass::Read;
    return MethodClass::Write;
}

TokenBucket full_bucket(uint64_t per_min, Clock::time_point now) {
    TokenBucket b;
    b.capacity = static_cast<double>(per_min);
    b.tokens = b.capacity;
    // A limit of 120 per minute gives a burst of 120 and 2 tokens per second.
    b.refill_per_sec = b.capacity / 60.0;
    b.last_refill = now;
    return b;
}

void refill(TokenBucket& b, Clock::time_point now) {
    double elapsed = 0;
    if (now > b.last_refill)
        elapsed = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last_refill).count()) / 1e9;
    // Fractions are kept, so frequent calls lose no credit: at 2 tokens per second, 250 ms add
    // 0.5. The cap stops a long idle time from saving up more than one full bucket.
    b.tokens = std::min(b.capacity, b.tokens + elapsed * b.refill_per_sec);
    b.last_refill = now;
}

// Milliseconds until the bucket holds one token; at least 1. A bucket that never refills
// (a zero limit) waits "forever".
uint64_t retry_after(const TokenBucket& b) {
    double need = std::max(0.0, 1.0 - b.tokens);
    // With 0.25 tokens and 2 per second, 0.75 is missing and the wait is 375 ms. A refill rate of
    // zero makes the division infinite.
    double ms = std::ceil(need / b.refill_per_sec * 1000.0);
    uint64_t out;
    // Infinity and NaN are caught before the cast, since converting a double outside the range of
    // uint64_t is undefined.
    if (std::isnan(ms) || ms >= 18446744073709551615.0) out = std::numeric_limits<uint64_t>::max();
    else if (ms <= 0) out = 0;
    else out = static_cast<uint64_t>(ms);
    return out == 0 ? 1 : out;
}

// Past this many peers, those whose buckets are full again are dropped: they hold nothing to remember.
constexpr size_t PEER_LIMIT = 4096;

// Works on a copy, so asking leaves the stored bucket as it was. A bucket with a limit of zero
// counts as full and does not keep its entry from being dropped.
bool full(TokenBucket b, Clock::time_point now) {
    refill(b, now);
    return b.tokens >= b.capacity;
}

bool all_full(const PerCallerLimits& p, Clock::time_point now) {
    return full(p.read, now) && full(p.write, now) && full(p.send, now) && full(p.typing, now);
}

// A refusal takes no token, so retrying too early does not lengthen the wait.
std::optional<Refusal> charge(TokenBucket& b, Clock::time_point now) {
    refill(b, now);
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return std::nullopt;
    }
    return Refusal{retry_after(b)};
}

// A write, and with `also_send` a send as well: both buckets or neither.
std::optional<Refusal> charge_write(PerCallerLimits& p, bool also_send, Clock::time_point now) {
    if (!also_send) return charge(p.write, now);
    // Nothing is subtracted until both buckets have passed; otherwise a call refused for its send
    // bucket would still cost a write. The wait returned is that of the first bucket found short,
    // write before send.
    refill(p.write, now);
    if (p.write.tokens < 1.0) return Refusal{retry_after(p.write)};
    refill(p.send, now);
    if (p.send.tokens < 1.0) return Refusal{retry_after(p.send)};
    p.write.tokens -= 1.0;
    p.send.tokens -= 1.0;
    return std::nullopt;
}

std::optional<Refusal> charge_method(PerCallerLimits& p, std::string_view method, Clock::time_point now) {
    switch (classify(method)) {
        case MethodClass::Typing: return charge(p.typing, now);
        case MethodClass::Read: return charge(p.read, now);
        case MethodClass::Send: return charge_write(p, true, now);
        case MethodClass::Write: break;
    }
    return charge_write(p, false, now);
}

// Gives back what charge_method() took for `method`, up to each bucket's capacity.
void refund(PerCallerLimits& p, std::string_view method) {
    // Does not refill first: the time since the last charge is still credited by the next one, as
    // last_refill is untouched.
    const auto one_back = [](TokenBucket& b) { b.tokens = std::min(b.capacity, b.tokens + 1.0); };
    switch (classify(method)) {
        case MethodClass::Typing: one_back(p.typing); return;
        case MethodClass::Read: one_back(p.read); return;
        // Leaves the switch instead of returning, because a send was charged to the write bucket
        // as well.
        case MethodClass::Send: one_back(p.send); break;
        case MethodClass::Write: break;
    }
    one_back(p.write);
}

}  // namespace

RateLimiter RateLimiter::new_tiered(uint64_t read_per_min, uint64_t write_per_min, uint64_t send_per_min,
                                    uint64_t typing_per_min, std::function<Clock::time_point()> now) {
    RateLimiter r;
    r.now_ = std::move(now);
    r.read_per_min = read_per_min;
    r.write_per_min = write_per_min;
    r.send_per_min = send_per_min;
    r.typing_per_min = typing_per_min;
    // Reserved up front, so that a crowd of new callers never rehashes a shard under its mutex.
    r.shards_ = std::make_unique<Shard[]>(SHARDS);
    // 65536 callers over 64 shards make 1024 per shard before the first sweep.
    for (size_t i = 0; i < SHARDS; ++i) {
        r.shards_[i].callers.map.reserve(SHARD_LIMIT);
        r.shards_[i].callers.sweep_at = SHARD_LIMIT;
    }
    r.peers_.sweep_at = PEER_LIMIT;
    return r;
}

RateLimiter::RateLimiter(RateLimiter&& o) noexcept
    : shards_(std::move(o.shards_)),
      read_per_min(o.read_per_min),
      write_per_min(o.write_per_min),
      send_per_min(o.send_per_min),
      typing_per_min(o.typing_per_min),
      now_(std::move(o.now_)) {
    // A mutex cannot be moved, so the new limiter has its own and locks the old one while taking
    // the peers. The shards move by pointer, and their mutexes stay where they are on the heap.
    std::lock_guard l(o.peers_mu_);
    peers_ = std::move(o.peers_);
}

PerCallerLimits RateLimiter::full_limits(Clock::time_point now) const {
    return PerCallerLimits{full_bucket(read_per_min, now), full_bucket(write_per_min, now),
                           full_bucket(send_per_min, now), full_bucket(typing_per_min, now)};
}

RateLimiter::Shard& RateLimiter::shard_of(uint64_t caller_id) {
    // Fibonacci hashing: ids handed out in sequence still spread over every shard.
    return shards_[(caller_id * 0x9E3779B97F4A7C15ull) >> (64 - SHARD_BITS)];
}

// The reference returned points into the map, and a later sweep may erase its entry, so it must
// not be used once the mutex is released.
template <class Key>
PerCallerLimits& RateLimiter::entry(Entries<Key>& entries, const Key& key, size_t limit, Clock::time_point now) {
    auto it = entries.map.find(key);
    if (it != entries.map.end()) return it->second;
    if (entries.map.size() >= entries.sweep_at) {
        // Sweeping comes before the insertion, so the new entry, which starts full, is not dropped
        // at once. If 3000 peers remain with a limit of 4096, the next sweep comes at 6000
        // entries.
        std::erase_if(entries.map, [&](const auto& e) { return all_full(e.second, now); });
        // The next sweep waits for at least as many new entries as were kept, so each costs O(1) on average.
        entries.sweep_at = std::max(limit, 2 * entries.map.size());
    }
    return entries.map.emplace(key, full_limits(now)).first->second;
}

std::optional<Refusal> RateLimiter::check_peer(const std::string& peer, std::string_view method) {
    std::lock_guard l(peers_mu_);
    // The clock is read after the lock is taken: a thread that had to wait for it would otherwise
    // charge with a time older than the bucket's last refill.
    auto now = now_();
    return charge_method(entry(peers_, peer, PEER_LIMIT, now), method, now);
}

std::optional<Refusal> RateLimiter::check_method(uint64_t caller_id, std::string_view method) {
    Shard& s = shard_of(caller_id);
    std::lock_guard l(s.mu);
    auto now = now_();
    return charge_method(entry(s.callers, caller_id, SHARD_LIMIT, now), method, now);
}

std::optional<Refusal> RateLimiter::check(uint64_t caller_id, bool also_send) {
    Shard& s = shard_of(caller_id);
    std::lock_guard l(s.mu);
    auto now = now_();
    return charge_write(entry(s.callers, caller_id, SHARD_LIMIT, now), also_send, now);
}

void RateLimiter::refund_method(uint64_t caller_id, std::string_view method) {
    Shard& s = shard_of(caller_id);
    std::lock_guard l(s.mu);
    // A caller dropped since its charge had full buckets again: there is nothing to give back.
    if (auto it = s.callers.map.find(caller_id); it != s.callers.map.end()) refund(it->second, method);
}

void RateLimiter::refund_peer(const std::string& peer, std::string_view method) {
    std::lock_guard l(peers_mu_);
    if (auto it = peers_.map.find(peer); it != peers_.map.end()) refund(it->second, method);
}

// The shards are locked one after the other, so with calls going on the sum need not match a
// single moment.
size_t RateLimiter::caller_count() {
    size_t n = 0;
    for (size_t i = 0; i < SHARDS; ++i) {
        std::lock_guard l(shards_[i].mu);
        n += shards_[i].callers.map.size();
    }
    return n;
}

size_t RateLimiter::peer_count() {
    std::lock_guard l(peers_mu_);
    return peers_.map.size();
}

// The copy shows the tokens as of the last charge or refund, not refilled up to now.
std::optional<PerCallerLimits> RateLimiter::buckets_of(uint64_t caller_id) {
    Shard& s = shard_of(caller_id);
    std::lock_guard l(s.mu);
    auto it = s.callers.map.find(caller_id);
    if (it == s.callers.map.end()) return std::nullopt;
    return it->second;
}

bool WindowCap::take(uint64_t key) {
    std::lock_guard l(mu_);
    const auto now = Clock::now();
    // Times are added in order, so expired ones sit at the front. With max 2, a window of 60 s and
    // events at 0 and 30 s, a try at 59 s is refused and one at 60 s passes. A refused try is not
    // recorded and does not extend the wait.
    auto& times = events_[key];
    while (!times.empty() && now - times.front() >= window_) times.pop_front();
    if (times.size() >= max_) return false;
    times.push_back(now);
    return true;
}

// Recorded events stay, so a lower limit can refuse a key from its next take() on.
void WindowCap::set_max(size_t max) {
    std::lock_guard l(mu_);
    max_ = max;
}


bool RunningCap::has_place(const std::string& key) const {
    return total_ < total_max_ && running_of(key) < max_;
}

unsigned RunningCap::running_of(const std::string& key) const {
    auto it = running_.find(key);
    return it == running_.end() ? 0 : it->second;
}

std::optional<RunningCap::Place> RunningCap::take(const std::string& key) {
    std::lock_guard l(mu_);
    if (!has_place(key)) return std::nullopt;
    ++running_[key];
    ++total_;
    // The counts must already be raised here, as the destructor of the place lowers them. Moving a
    // place clears its source's cap_, so it is given back once.
    return Place(this, key);
}

std::variant<RunningCap::Place, RunningCap::Waiting> RunningCap::wait(const std::string& key,
                                                                      std::function<void()> wake) {
    auto waiter = std::make_shared<Waiter>();
    waiter->key = key;
    waiter->wake = std::move(wake);
    std::lock_guard l(mu_);
    // Testing and queueing happen under one lock; a place given back between the two would
    // otherwise miss this waiter.
    if (has_place(key)) {
        ++running_[key];
        ++total_;
        return Place(this, key);
    }
    waiting_.push_back(waiter);
    ++waiting_of_[key];
    return waiter;
}

// give_back() removes a waiter from the queue and grants its place under the same lock. A waiter
// no longer queued therefore has its place in granted or has already collected it, and a grant
// that coincides with a timeout is not lost.
std::optional<RunningCap::Place> RunningCap::stop_waiting(const Waiting& waiter) {
    std::lock_guard l(mu_);
    if (auto it = std::find(waiting_.begin(), waiting_.end(), waiter); it != waiting_.end()) {
        waiting_.erase(it);
        left_queue(waiter->key);
        return std::nullopt;
    }
    std::optional<Place> place;
    if (waiter->granted) {
        place.emplace(std::move(*waiter->granted));
        // The place has been moved out, so destroying what remains does not call give_back(),
        // which would lock mu_ a second time.
        waiter->granted.reset();
    }
    return place;
}

void RunningCap::give_back(const std::string& key) noexcept {
    Waiting woken;  // released after the lock: a granted place nobody collects comes back here
    {
        std::lock_guard l(mu_);
        auto it = running_.find(key);
        if (it == running_.end()) return;
        --total_;
        // Keys with nothing running hold nothing to remember, so the map stays as small as the calls running.
        if (--it->second == 0) running_.erase(it);
        // The first of those holding fewest places, then with fewest calls waiting: a loop's calls
        // come after one person's call.
        auto best = waiting_.end();
        std::pair<unsigned, unsigned> best_rank{UINT_MAX, UINT_MAX};
        for (auto w = waiting_.begin(); w != waiting_.end(); ++w) {
            const std::pair<unsigned, unsigned> rank{running_of((*w)->key), waiting_of_[(*w)->key]};
            // Ranks compare places held first: {0, 5} beats {2, 1}. The strict comparison keeps
            // the earlier of two equal waiters, and has_place() passes over keys still at their
            // own limit.
            if (rank < best_rank && has_place((*w)->key)) {
                best = w;
                best_rank = rank;
            }
        }
        if (best == waiting_.end()) return;
        woken = std::move(*best);
        waiting_.erase(best);
        left_queue(woken->key);
        // Counted for the waiter before the lock is released, so a take() on another thread cannot
        // get in first.
        ++running_[woken->key];
        ++total_;
        woken->granted.emplace(Place(this, woken->key));
    }
    try {
        // Called without the lock, so wake may itself call stop_waiting().
        if (woken->wake) woken->wake();
    } catch (...) {
        // The waiter finds its place when its own deadline ends the wait.
    }
}

void RunningCap::left_queue(const std::string& key) {
    auto it = waiting_of_.find(key);
    if (it != waiting_of_.end() && --it->second == 0) waiting_of_.erase(it);
}

size_t RunningCap::keys() {
    std::lock_guard l(mu_);
    return running_.size();
}

size_t RunningCap::waiters() {
    std::lock_guard l(mu_);
    return waiting_.size();
}

// A share of zero is raised to 1; otherwise tasks would queue with none running to take them up.
FairShare::FairShare(unsigned share, std::function<void(Task)> start)
    : share_(std::max(1u, share)), start_(std::move(start)) {}

void FairShare::run(const std::string& key, Task task) {
    if (key.empty()) {
        start_(std::move(task));
        return;
    }
    {
        std::lock_guard l(mu_);
        Key& k = keys_[key];
        if (k.running >= share_) {
            k.waiting.push_back(std::move(task));
            return;
        }
        // Raised before start_ is called, so that run() calls on other threads already see the
        // place as taken while the lock is free.
        ++k.running;
    }
    try {
        start_([this, key, task = std::move(task)]() mutable { drain(key, std::move(task)); });
    } catch (...) {
        // The task was not handed over, so the place it had reserved is released before the caller
        // gets the exception.
        std::lock_guard l(mu_);
        auto it = keys_.find(key);
        if (it != keys_.end() && --it->second.running == 0 && it->second.waiting.empty()) keys_.erase(it);
        throw;
    }
}

// A place passes from one task to the next without touching running. With a share of 2 and five
// tasks, two start and three wait; running stays 2 until the queue is empty, then falls to 1 and
// 0, and the key is erased.
void FairShare::drain(const std::string& key, Task task) noexcept {
    for (;;) {
        try {
            task();
        } catch (...) {
            // A task must not throw; one that does must not take its key's place with it.
        }
        task = nullptr;  // what it holds goes before the lock is taken
        // Held to the end of this round, so the next task runs after its release and may call
        // run() itself.
        std::lock_guard l(mu_);
        auto it = keys_.find(key);
        if (it == keys_.end()) return;
        Key& k = it->second;
        if (k.waiting.empty()) {
            // A key with nothing running or waiting holds nothing to remember.
            if (--k.running == 0) keys_.erase(it);
            return;
        }
        task = std::move(k.waiting.front());
        k.waiting.pop_front();
    }
}

size_t FairShare::keys() {
    std::lock_guard l(mu_);
    return keys_.size();
}

unsigned FairShare::running(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = keys_.find(key);
    // Looked up with find(), since operator[] would add an entry for a key that has no tasks.
    return it == keys_.end() ? 0 : it->second.running;
}

size_t FairShare::waiting(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second.waiting.size();
}

}  // namespace rate_limit
