// The rate limiter: method classes, the token buckets per caller and per peer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "rate_limit.hpp"

using rate_limit::RateLimiter;

namespace {

// A clock that moves only when the test says so: refills never depend on how fast the test runs.
struct ManualClock {
    std::shared_ptr<RateLimiter::Clock::time_point> t = std::make_shared<RateLimiter::Clock::time_point>();
    std::function<RateLimiter::Clock::time_point()> fn() const {
        return [t = t] { return *t; };
    }
    void advance(std::chrono::nanoseconds d) const { *t += d; }
};

RateLimiter standard(const ManualClock& clock = {}) { return RateLimiter::new_tiered(600, 60, 60, 60, clock.fn()); }

enum Bucket { READ, WRITE, SEND, TYPING };

// Which buckets one call of `method` takes a token from, on a fresh caller.
std::array<bool, 4> charged_by(const std::string& method) {
    auto rl = standard();
    EXPECT_FALSE(rl.check_method(1, method).has_value());
    auto b = rl.buckets_of(1);
    EXPECT_TRUE(b.has_value());
    // A fresh bucket is full; a charged one holds exactly one token less (refill is capped at capacity).
    return {b->read.tokens < 600.0, b->write.tokens < 60.0, b->send.tokens < 60.0, b->typing.tokens < 60.0};
}

}  // namespace

TEST(RlClassify, MethodClassesTable) {
    struct Case {
        const char* method;
        std::array<bool, 4> buckets;
    };
    const std::array<bool, 4> R{true, false, false, false}, W{false, true, false, false},
        WS{false, true, true, false}, T{false, false, false, true};
    const Case cases[] = {
        {"typing.relay", T},
        {"message.send", WS},
        {"comment.create", W},
        {"system.ping", W},
        {"user.me", W},
        {"auth.whoami", W},
        {"user.permissions", W},
        {"channel.find_dm", W},
        {"thread.replies", W},
        {"message.list_pinned", W},
        {"comment.list_pinned", W},
        {"message.pin", W},
        {"comment.unpin", W},
        {"message.search", R},
        {"comment.search", R},
        {"rpc.health", R},
        {"rpc.discover", R},
        {"system.metrics", R},
        {"group.members.resolve", R},
        {"read.unread_counts", R},
        {"list", R},
        {"List", W},
        {"user.GET", W},
        {"x.get ", W},
        {"sarvel.users.available", R},
        {"a.available_users", R},
        {"a.member_list", R},
        {"a.openrpc", R},
        {"a.schema", R},
        {"a.play", R},
        {"a.logs", R},
        {"a.stats", R},
        {"a.info", R},
        {"a.find", R},
        {"a.search", R},
        {"no.such.method", W},
        {"<missing>", W},
        {"", W},
        {"typing.relay.x", W},
        {"Typing.relay", W},
        {".get", R},
        {"get.", W},
    };
    for (const auto& c : cases) EXPECT_EQ(charged_by(c.method), c.buckets) << c.method;
}

TEST(RlBuckets, SixtyWritesThenRefusedForOneSecond) {
    ManualClock clock;
    auto rl = standard(clock);
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(rl.check_method(7, "workspace.create").has_value()) << i;
    auto r = rl.check_method(7, "workspace.update");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->retry_after_ms, 1000u);
    // Reads have their own bucket.
    EXPECT_FALSE(rl.check_method(7, "workspace.list").has_value());
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(rl.check_method(7, "workspace.update").has_value());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(rl.check_method(7, "workspace.update").has_value());
}

// A refund gives back exactly what the call took, never more than a bucket holds, and makes no
// entry for a caller or peer that was never charged.
TEST(RlBuckets, RefundGivesBackWhatTheCallTook) {
    for (const std::string method : {"workspace.create", "message.send", "user.get", "typing.relay"}) {
        SCOPED_TRACE(method);
        ManualClock clock;
        auto rl = standard(clock);
        ASSERT_FALSE(rl.check_method(1, method).has_value());
        ASSERT_FALSE(rl.check_method(1, method).has_value());
        rl.refund_method(1, method);
        rl.refund_method(1, method);
        rl.refund_method(1, method);  // one more than was taken
        auto b = rl.buckets_of(1);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->read.tokens, 600.0);
        EXPECT_EQ(b->write.tokens, 60.0);
        EXPECT_EQ(b->send.tokens, 60.0);
        EXPECT_EQ(b->typing.tokens, 60.0);

        rl.refund_method(2, method);
        EXPECT_EQ(rl.caller_count(), 1u);
        ASSERT_FALSE(rl.check_peer("peer", method).has_value());
        rl.refund_peer("peer", method);
        rl.refund_peer("other", method);
        EXPECT_EQ(rl.peer_count(), 1u);
    }
    // Refunded, the sixtieth write of a caller still passes and the sixty-first does not.
    ManualClock clock;
    auto rl = standard(clock);
    ASSERT_FALSE(rl.check_method(3, "workspace.create").has_value());
    rl.refund_method(3, "workspace.create");
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(rl.check_method(3, "workspace.create").has_value()) << i;
    EXPECT_TRUE(rl.check_method(3, "workspace.create").has_value());
}

TEST(RlBuckets, SixHundredReadsThenRefusedForHundredMs) {
    ManualClock clock;
    auto rl = standard(clock);
    for (int i = 0; i < 600; ++i) ASSERT_FALSE(rl.check_method(7, "user.get").has_value()) << i;
    auto r = rl.check_method(7, "user.list");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->retry_after_ms, 100u);
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(rl.check_method(7, "user.list").has_value());
}

TEST(RlBuckets, RetryAfterFollowsTheTokensLeft) {
    ManualClock clock;
    auto rl = standard(clock);
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(rl.check(3, false).has_value());
    // A quarter of a token back: ceil((1 - 0.25) / 1 per second * 1000).
    clock.advance(std::chrono::milliseconds(250));
    auto r = rl.check(3, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->retry_after_ms, 750u);
    auto b = rl.buckets_of(3);
    ASSERT_TRUE(b);
    EXPECT_DOUBLE_EQ(b->write.tokens, 0.25);  // the refused call stored its refill
    // Less than a millisecond short still waits one.
    clock.advance(std::chrono::microseconds(749999));
    r = rl.check(3, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->retry_after_ms, 1u);
}

TEST(RlBuckets, RefusedCallTakesNoTokenAndWaitingHelps) {
    // 6000 per minute refills 100 tokens per second, so the wait is 10 ms.
    ManualClock clock;
    auto rl = RateLimiter::new_tiered(600, 6000, 60, 60, clock.fn());
    std::optional<rate_limit::Refusal> r;
    int passed = 0;
    for (; passed < 10000 && !(r = rl.check_method(1, "x.write")); ++passed) {}
    EXPECT_EQ(passed, 6000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->retry_after_ms, 10u);
    EXPECT_TRUE(rl.check_method(1, "x.write").has_value());  // still refused: the refusal took nothing
    clock.advance(std::chrono::milliseconds(r->retry_after_ms));
    EXPECT_FALSE(rl.check_method(1, "x.write").has_value());
    EXPECT_TRUE(rl.check_method(1, "x.write").has_value());
}

TEST(RlBuckets, SendRefusalLeavesWriteRefilledButUntaken) {
    ManualClock clock;
    auto rl = RateLimiter::new_tiered(600, 120, 2, 60, clock.fn());
    EXPECT_FALSE(rl.check_method(5, "message.send").has_value());
    EXPECT_FALSE(rl.check_method(5, "message.send").has_value());
    EXPECT_EQ(rl.buckets_of(5)->write.tokens, 118.0);
    clock.advance(std::chrono::milliseconds(100));  // 0.2 write tokens and 1/300 send token back
    auto r = rl.check_method(5, "message.send");
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(double(r->retry_after_ms), 29900.0, 1.0);  // the send bucket refills 1 token in 30 s
    EXPECT_DOUBLE_EQ(rl.buckets_of(5)->write.tokens, 118.2);  // refilled, no token taken
}

TEST(RlBuckets, WriteRefusalLeavesSendUntouched) {
    ManualClock clock;
    auto rl = RateLimiter::new_tiered(600, 2, 60, 60, clock.fn());
    EXPECT_FALSE(rl.check_method(5, "message.send").has_value());
    auto send_before = rl.buckets_of(5)->send;
    EXPECT_EQ(send_before.tokens, 59.0);
    EXPECT_FALSE(rl.check_method(5, "user.update").has_value());
    clock.advance(std::chrono::milliseconds(5));
    auto r = rl.check_method(5, "message.send");
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(double(r->retry_after_ms), 29995.0, 1.0);  // 2 per minute: 1/6000 of a token back
    auto send_after = rl.buckets_of(5)->send;
    EXPECT_EQ(send_after.tokens, 59.0);
    EXPECT_EQ(send_after.last_refill, send_before.last_refill);
}

TEST(RlBuckets, CallersAreIndependentAndEntriesCreatedOnCharge) {
    auto rl = standard();
    EXPECT_EQ(rl.caller_count(), 0u);
    for (int i = 0; i < 60; ++i) rl.check(1, false);
    EXPECT_TRUE(rl.check(1, false).has_value());
    EXPECT_FALSE(rl.check(2, false).has_value());
    EXPECT_FALSE(rl.check_method(std::numeric_limits<uint64_t>::max(), "typing.relay").has_value());
    EXPECT_EQ(rl.caller_count(), 3u);
    auto fresh = rl.buckets_of(2);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->read.capacity, 600.0);
    EXPECT_EQ(fresh->read.refill_per_sec, 10.0);
    EXPECT_EQ(fresh->write.refill_per_sec, 1.0);
    EXPECT_FALSE(rl.buckets_of(99).has_value());
}

TEST(RlBuckets, ZeroLimitRefusesWithLargestWait) {
    auto rl = RateLimiter::new_tiered(0, 0, 0, 0);
    auto r = rl.check_method(1, "user.get");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->retry_after_ms, std::numeric_limits<uint64_t>::max());
}

TEST(RlBuckets, MovedLimiterKeepsItsCallers) {
    auto rl = standard();
    for (int i = 0; i < 60; ++i) rl.check(1, false);
    RateLimiter moved(std::move(rl));
    EXPECT_TRUE(moved.check(1, false).has_value());
    EXPECT_EQ(moved.caller_count(), 1u);
}

TEST(RlPeers, PeersHaveTheirOwnBucketsAndRefilledOnesAreForgotten) {
    RateLimiter r = standard();
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(r.check_peer("unix", "auth.request_magic_link")) << i;
    EXPECT_TRUE(r.check_peer("unix", "auth.consume_magic_link"));  // one write bucket for both
    EXPECT_FALSE(r.check_peer("::1", "auth.request_magic_link"));
    EXPECT_FALSE(r.check_method(1, "auth.request_magic_link"));  // callers are counted apart
    EXPECT_EQ(r.peer_count(), 2u);

    // Buckets that refill within a millisecond: once full again, a crowd of peers is dropped
    // when the next new one comes, while a drained peer is kept.
    RateLimiter fast = RateLimiter::new_tiered(60000, 60000, 60000, 60000);
    for (int i = 0; i < 4095; ++i) ASSERT_FALSE(fast.check_peer("p" + std::to_string(i), "auth.request_magic_link"));
    while (!fast.check_peer("drained", "auth.request_magic_link")) {
    }
    ASSERT_EQ(fast.peer_count(), 4096u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // only ever makes the crowd fuller
    EXPECT_FALSE(fast.check_peer("newcomer", "auth.request_magic_link"));
    EXPECT_EQ(fast.peer_count(), 2u);
}

namespace {

// What a caller can still do: for each method class in turn, how many calls pass before the first
// refusal, and that refusal's wait.
std::vector<std::pair<int, uint64_t>> probe(RateLimiter& rl, uint64_t id) {
    std::vector<std::pair<int, uint64_t>> out;
    for (const char* method : {"user.get", "workspace.create", "message.send", "typing.relay"}) {
        int passed = 0;
        std::optional<rate_limit::Refusal> r;
        while (passed < 100000 && !(r = rl.check_method(id, method))) ++passed;
        out.emplace_back(passed, r ? r->retry_after_ms : 0);
    }
    return out;
}

// Enough new callers, each left full by a refund (or by a zero limit), to make every shard sweep
// at least once.
void flood(RateLimiter& rl) {
    for (uint64_t i = 0; i < 2 * RateLimiter::CALLER_LIMIT; ++i) {
        const uint64_t id = 1'000'000 + i;
        rl.check_method(id, "user.get");
        rl.refund_method(id, "user.get");
    }
}

void expect_same(const rate_limit::TokenBucket& a, const rate_limit::TokenBucket& b, const char* which) {
    EXPECT_EQ(a.tokens, b.tokens) << which;
    EXPECT_EQ(a.last_refill, b.last_refill) << which;
}

}  // namespace

// A sweep drops only callers whose every bucket is full again; one short of even a fraction of a
// token keeps its buckets untouched, and one dropped starts again exactly as a caller never seen.
TEST(RlPrune, SweepsForgetOnlyCallersWithFullBuckets) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::array<uint64_t, 4> per_min;
        std::function<void(RateLimiter&, const ManualClock&, uint64_t)> setup;
        bool kept;
    };
    const std::array<uint64_t, 4> std_limits{600, 60, 60, 60};
    const auto calls = [](const char* method, int n) {
        return [=](RateLimiter& rl, const ManualClock&, uint64_t id) {
            for (int i = 0; i < n; ++i) rl.check_method(id, method);
        };
    };
    const Case cases[] = {
        {"one read taken", std_limits, calls("user.get", 1), true},
        {"one write taken", std_limits, [](RateLimiter& rl, const ManualClock&, uint64_t id) { rl.check(id, false); },
         true},
        {"one send taken", std_limits, calls("message.send", 1), true},
        {"one typing taken", std_limits, calls("typing.relay", 1), true},
        {"writes drained and refused", std_limits, calls("workspace.create", 61), true},
        {"a read taken, 99 ms refilled",
         std_limits,
         [](RateLimiter& rl, const ManualClock& c, uint64_t id) {
             rl.check_method(id, "user.get");
             c.advance(99ms);
         },
         true},
        {"a send taken, write refilled but not send",
         {600, 60, 2, 60},
         [](RateLimiter& rl, const ManualClock& c, uint64_t id) {
             rl.check_method(id, "message.send");
             c.advance(1s);
         },
         true},
        {"a read taken, 100 ms refilled",
         std_limits,
         [](RateLimiter& rl, const ManualClock& c, uint64_t id) {
             rl.check_method(id, "user.get");
             c.advance(100ms);
         },
         false},
        {"every bucket drained, a minute refilled",
         std_limits,
         [](RateLimiter& rl, const ManualClock& c, uint64_t id) {
             for (const char* m : {"user.get", "message.send", "typing.relay"})
                 while (!rl.check_method(id, m)) {
                 }
             c.advance(60s);
         },
         false},
        {"charge refunded",
         std_limits,
         [](RateLimiter& rl, const ManualClock&, uint64_t id) {
             rl.check_method(id, "message.send");
             rl.refund_method(id, "message.send");
         },
         false},
        {"zero limits, refused", {0, 0, 0, 0}, calls("user.get", 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        auto rl = RateLimiter::new_tiered(c.per_min[0], c.per_min[1], c.per_min[2], c.per_min[3], clock.fn());
        const uint64_t id = 42;
        c.setup(rl, clock, id);
        const auto before = rl.buckets_of(id);
        ASSERT_TRUE(before);
        flood(rl);
        EXPECT_LE(rl.caller_count(), RateLimiter::CALLER_LIMIT);
        const auto after = rl.buckets_of(id);
        if (c.kept) {
            ASSERT_TRUE(after) << "a caller short of a token was forgotten";
            expect_same(after->read, before->read, "read");
            expect_same(after->write, before->write, "write");
            expect_same(after->send, before->send, "send");
            expect_same(after->typing, before->typing, "typing");
        } else {
            EXPECT_FALSE(after) << "a caller with full buckets was kept through a sweep";
            auto fresh = RateLimiter::new_tiered(c.per_min[0], c.per_min[1], c.per_min[2], c.per_min[3], clock.fn());
            EXPECT_EQ(probe(rl, id), probe(fresh, id));
        }
    }
}

// A stream of callers each seen once never grows the map past the limit, and the recent ones,
// still short of a token, are all there.
TEST(RlPrune, ManyDistinctCallersStayBounded) {
    ManualClock clock;
    auto rl = standard(clock);
    const uint64_t n = 4 * RateLimiter::CALLER_LIMIT;
    size_t most = 0;
    for (uint64_t id = 1; id <= n; ++id) {
        ASSERT_FALSE(rl.check_method(id, "user.get")) << id;
        clock.advance(std::chrono::milliseconds(1));  // a read's token is back after 100 of these
        if (id % 4096 == 0) most = std::max(most, rl.caller_count());
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, RateLimiter::CALLER_LIMIT);
    for (uint64_t id = n - 50; id <= n; ++id) {
        auto b = rl.buckets_of(id);
        ASSERT_TRUE(b) << id;
        EXPECT_EQ(b->read.tokens, 599.0) << id;
    }
}

// Threads charging one caller share its one budget, beside others charging callers of their own.
TEST(RlBuckets, ConcurrentCallsShareOneBudget) {
    ManualClock clock;
    auto rl = standard(clock);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                if (!rl.check_method(7, "user.get")) ++passed;
                rl.check_method(1000 + 100 * t + i, "workspace.create");
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(passed.load(), 600);
    EXPECT_EQ(rl.caller_count(), 801u);
    EXPECT_EQ(rl.buckets_of(1000)->write.tokens, 59.0);
}

namespace {

// The places of RunningCap with a cap in all: one key's calls are refused at its own cap, every
// key's at the total, and a waiter is woken with the place given back, whoever held it.
TEST(RlRunning, TheTotalCapsEveryKeyAndAWaiterTakesAPlaceGivenBack) {
    rate_limit::RunningCap cap(2, 3);
    auto a1 = cap.take("a");
    auto a2 = cap.take("a");
    auto b1 = cap.take("b");
    ASSERT_TRUE(a1 && a2 && b1);
    struct Row {
        const char* what;
        const char* key;
    };
    for (const Row& row : {Row{"a third of one key", "a"}, Row{"another key past the total", "c"}}) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(cap.take(row.key));
        auto waited = cap.wait(row.key, [] {});
        ASSERT_TRUE(std::holds_alternative<rate_limit::RunningCap::Waiting>(waited));
        // Given up before any place came: it leaves the queue with none.
        EXPECT_FALSE(cap.stop_waiting(std::get<rate_limit::RunningCap::Waiting>(waited)));
        EXPECT_EQ(cap.waiters(), 0u);
    }
    // A waiter of another key: woken, on the thread that gives back, with the place.
    std::atomic<int> wakes{0};
    auto waited = cap.wait("c", [&] { ++wakes; });
    ASSERT_TRUE(std::holds_alternative<rate_limit::RunningCap::Waiting>(waited));
    const auto waiter = std::get<rate_limit::RunningCap::Waiting>(waited);
    std::thread giver([&] { a1.reset(); });
    giver.join();
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_FALSE(cap.take("a")) << "the place went to the waiter";
    auto got = cap.stop_waiting(waiter);
    EXPECT_TRUE(got.has_value());
    EXPECT_FALSE(cap.stop_waiting(waiter)) << "a place is collected once";
    got.reset();
    a2.reset();
    b1.reset();
    EXPECT_EQ(cap.keys(), 0u);
}

// While places are short, one given back goes to the waiting key that holds fewest, then has fewest
// calls waiting, then came first; a key at its own cap is passed over; a granted place nobody
// collects comes back.
TEST(RlRunning, AFreedPlaceGoesFirstToAWaiterHoldingFewest) {
    rate_limit::RunningCap cap(2, 4);
    std::vector<rate_limit::RunningCap::Place> held;
    for (const char* key : {"loop", "loop", "busy", "busy"}) held.push_back(*cap.take(key));
    std::vector<std::string> woken;
    std::mutex m;
    const auto wait = [&](const std::string& key) {
        auto w = cap.wait(key, [&, key] {
            std::lock_guard l(m);
            woken.push_back(key);
        });
        EXPECT_TRUE(std::holds_alternative<rate_limit::RunningCap::Waiting>(w)) << key;
        return std::get<rate_limit::RunningCap::Waiting>(w);
    };
    // In order of arrival: the looping key's third, two newcomers, then the looping key again.
    auto loop3 = wait("loop"), first = wait("new1"), second = wait("new2"), loop4 = wait("loop");
    struct Row {
        size_t give_back;  // index into held
        const char* goes_to;
    };
    // "busy" gives back: both newcomers hold none and come before the loop's calls; then "loop"
    // gives back one of its own, and its earliest waiter has a place of its key again.
    const Row rows[] = {{2, "new1"}, {3, "new2"}, {0, "loop"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.goes_to);
        const size_t before = woken.size();
        { auto gone = std::move(held[row.give_back]); }
        ASSERT_EQ(woken.size(), before + 1);
        EXPECT_EQ(woken.back(), row.goes_to);
    }
    auto p1 = cap.stop_waiting(first), p2 = cap.stop_waiting(second), p3 = cap.stop_waiting(loop3);
    EXPECT_TRUE(p1 && p2 && p3);
    EXPECT_EQ(cap.waiters(), 1u);
    // The loop gives one back: its waiting call has a place of its key again. Dropped uncollected,
    // that place is given back.
    p3.reset();
    EXPECT_EQ(woken.back(), "loop");
    EXPECT_EQ(cap.waiters(), 0u);
    loop4.reset();
    EXPECT_TRUE(cap.take("loop")) << "the uncollected place came back";

    // Both holding none, a loop's waiting calls come after one person's call that came later.
    rate_limit::RunningCap one(2, 1);
    auto only = one.take("x");
    std::string next;
    auto l1 = one.wait("loop", [&] { next = "loop"; }), l2 = one.wait("loop", [&] { next = "loop"; });
    auto n1 = one.wait("new", [&] { next = "new"; });
    only.reset();
    EXPECT_EQ(next, "new");
    const auto theirs = one.stop_waiting(std::get<rate_limit::RunningCap::Waiting>(n1));
    EXPECT_TRUE(theirs);
    for (auto* w : {&l1, &l2}) EXPECT_FALSE(one.stop_waiting(std::get<rate_limit::RunningCap::Waiting>(*w)));
    EXPECT_EQ(one.waiters(), 0u);
}

}  // namespace
