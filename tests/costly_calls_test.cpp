// What keeps one caller's costly calls from holding what others share: which calls count as
// costly, the pool's threads shared out by caller, and black-box through rpc.sock that a member's
// flood of unbounded pages and searches leaves other accounts answered, that a third costly call
// of one caller is refused at once (his lists wait for their turn), and that an unbounded page still
// answers every comment.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "directory_fixture.hpp"
#include "front.hpp"
#include "rate_limit.hpp"
#include "routes.hpp"
#include "rpc.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- which calls are costly ----

TEST(CostlyCalls, AreToldFromMethodParamsAndBodySize) {
    struct Row {
        const char* what;
        json body;
        size_t bytes;
        bool costly;
    };
    const auto call = [](const char* method, json params = json::object()) {
        return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
    };
    const Row rows[] = {
        {"a page of the default size", call("message.list", {{"channel_id", 1}}), 60, false},
        {"a page at the bound", call("message.list", {{"channel_id", 1}, {"limit", 200}}), 60, false},
        {"a page over the bound", call("message.list", {{"channel_id", 1}, {"limit", 201}}), 60, true},
        {"an unbounded page", call("message.list", {{"channel_id", 1}, {"limit", -1}}), 60, true},
        {"an unbounded page by its alias", call("comment.list", {{"channel_id", 1}, {"limit", -1}}), 60, true},
        {"an unbounded page of replies", call("thread.replies", {{"thread_id", 1}, {"limit", -5}}), 60, true},
        {"a limit the handler reads as its default", call("message.list", {{"channel_id", 1}, {"limit", "all"}}), 60,
         false},
        {"a limit past i64, read as the default", call("message.list", {{"limit", 18446744073709551615ull}}), 60, false},
        {"a search", call("message.search", {{"query", "printer"}}), 60, true},
        {"a search by its alias", call("comment.search", {{"query", "printer"}}), 60, true},
        {"thread.list", call("thread.list", {{"channel_id", 1}}), 60, true},
        {"unread counts, with no count to go by", call("read.unread_counts"), 60, true},
        {"a whole list, with no count to go by", call("user.list"), 60, true},
        {"a small read", call("user.get", {{"user_id", 1}}), 60, false},
        {"a ping", call("system.ping"), 30, false},
        {"a large read body", call("user.get", {{"user_id", 1}}), front::LARGE_BODY + 1, true},
        {"a read body at the bound", call("user.get", {{"user_id", 1}}), front::LARGE_BODY, false},
        {"a large write body: the writer's queue bounds it", call("message.send"), front::LARGE_BODY + 1, false},
        {"a write with an unbounded limit", call("message.send", {{"limit", -1}}), 60, false},
        {"an unknown method", call("nothing.here", {{"limit", -1}}), 60, false},
        {"no method", json{{"id", 1}}, 10, false},
        {"not an object", json::array({1, 2}), 10, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(front::costly(row.body, row.bytes), row.costly);
    }
}

// A list is costly once the rows that bound its answer may be more than a page's bound: the table's
// (counted up to the bound), or for unread counts the caller's tickets.
TEST(CostlyCalls, ListsAreToldByTheRowsTheirAnswersMayHold) {
    const auto call = [](const char* method, json params = json::object()) {
        return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
    };
    const int64_t bound = rpc::COSTLY_PAGE_ABOVE;
    struct Row {
        const char* what;
        int64_t users, tickets_of_7;
        json body;
        std::optional<uint64_t> caller;
        bool costly;
    };
    const Row rows[] = {
        {"no users", 0, 0, call("user.list"), std::nullopt, false},
        {"users at the bound", bound, 0, call("user.list"), std::nullopt, false},
        {"users over the bound", bound + 1, 0, call("user.list"), std::nullopt, true},
        {"presence of many users", bound + 1, 0, call("presence.list"), std::nullopt, true},
        {"a few workspaces beside many users", bound + 1, 0, call("workspace.list"), std::nullopt, false},
        {"a caller's tickets at the bound", 1, bound, call("read.unread_counts", {{"workspace_id", 1}}), 7, false},
        {"a caller's tickets over the bound", 1, bound + 1, call("read.unread_counts", {{"workspace_id", 1}}), 7, true},
        {"another caller beside them", 1, bound + 1, call("read.unread_counts", {{"workspace_id", 1}}), 8, false},
        {"no caller to count for", 1, 0, call("read.unread_counts", {{"workspace_id", 1}}), std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        th::TempDir dir;
        auto state = th::local_state(dir.path + "/sarvel.db");
        {
            auto h = th::hold(*state->db);
            for (int64_t i = 0; i < row.users; ++i)
                h->prepare("INSERT INTO users (email, data) VALUES (?1, '{}')").bind(1, "u" + std::to_string(i)).run();
            for (int64_t t = 1; t <= row.tickets_of_7; ++t)
                h->prepare("INSERT INTO channel_members (channel_id, user_id, data) VALUES (?1, 7, '{}')").bind(1, t).run();
        }
        EXPECT_EQ(front::costly(row.body, 60, state.get(), row.caller), row.costly);
    }
}

// ---- the pool's threads, shared out by key ----

// A pool that runs nothing until the test says so: each started task waits in `started`.
struct HeldPool {
    std::mutex m;
    std::deque<rate_limit::FairShare::Task> started;
    void start(rate_limit::FairShare::Task t) {
        std::lock_guard l(m);
        started.push_back(std::move(t));
    }
    size_t size() {
        std::lock_guard l(m);
        return started.size();
    }
    // Runs the oldest started task (and whatever its key runs after it on the same thread).
    void run_one() {
        rate_limit::FairShare::Task t;
        {
            std::lock_guard l(m);
            ASSERT_FALSE(started.empty());
            t = std::move(started.front());
            started.pop_front();
        }
        t();
    }
};

TEST(FairShare, OneKeyHoldsAtMostItsShareAndItsNextTasksWaitForItsOwn) {
    HeldPool pool;
    rate_limit::FairShare share(2, [&](rate_limit::FairShare::Task t) { pool.start(std::move(t)); });
    std::vector<std::string> ran;
    const auto task = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };

    for (const char* name : {"a1", "a2", "a3", "a4"}) share.run("a", task(name));
    EXPECT_EQ(pool.size(), 2u) << "two of a's four are handed to the pool";
    EXPECT_EQ(share.running("a"), 2u);
    EXPECT_EQ(share.waiting("a"), 2u);

    share.run("b", task("b1"));
    EXPECT_EQ(pool.size(), 3u) << "another key is not queued behind a";

    pool.run_one();  // a1, then on the same thread a's next waiting ones
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a3", "a4"}));
    EXPECT_EQ(share.running("a"), 1u) << "a2 still holds its thread";
    pool.run_one();
    pool.run_one();
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a3", "a4", "a2", "b1"}));
    EXPECT_EQ(share.keys(), 0u) << "a key with nothing running is forgotten";

    // The empty key is nobody's: never queued, never counted.
    for (int i = 0; i < 3; ++i) share.run("", task("x"));
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(share.keys(), 0u);
    for (int i = 0; i < 3; ++i) pool.run_one();

    // A task that throws still gives its thread back.
    share.run("c", [] { throw std::runtime_error("boom"); });
    pool.run_one();
    EXPECT_EQ(share.keys(), 0u);
}

TEST(FairShare, KeysFloodingTogetherNeverTakeMoreThanTheirSharesOfRealThreads) {
    constexpr unsigned THREADS = 8;
    const unsigned per_key = routes::pool_share(THREADS);
    ASSERT_EQ(per_key, 2u);
    boost::asio::thread_pool threads(THREADS);
    rate_limit::FairShare share(per_key, [&](rate_limit::FairShare::Task t) { boost::asio::post(threads, std::move(t)); });

    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<unsigned> running{0}, most{0}, done{0};
    const auto held = [&] {
        const unsigned now = ++running;
        unsigned seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::unique_lock l(m);
        cv.wait(l, [&] { return release; });
        --running;
        ++done;
    };
    constexpr int FLOOD = 40;
    for (int i = 0; i < FLOOD; ++i) share.run("flooder", held);
    // The flooder's share is held; another caller's task still finds a thread and ends.
    std::atomic<bool> other{false};
    share.run("other", [&] { other = true; });
    EXPECT_TRUE(th::eventually([&] { return other.load(); }));
    EXPECT_TRUE(th::eventually([&] { return running.load() == per_key; }));
    EXPECT_EQ(share.waiting("flooder"), static_cast<size_t>(FLOOD - per_key));
    {
        std::lock_guard l(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(th::eventually([&] { return done.load() == FLOOD; }));
    EXPECT_EQ(most.load(), per_key) << "the flooder never held more than his share";
    threads.join();
    EXPECT_EQ(share.keys(), 0u);
}

TEST(FairShare, TheShareIsAQuarterOfThePoolAndAtLeastTwo) {
    for (auto [threads, want] : {std::pair{1u, 2u}, {2u, 2u}, {8u, 2u}, {12u, 3u}, {32u, 8u}}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(routes::pool_share(threads), want);
    }
}

// ---- black-box ----

// A server in development mode with a ticket of ann and bob, its comments written straight into
// the database so that a long ticket is quick to build.
struct Desk {
    th::Server srv;
    dirtest::ServerDb db;
    uint64_t root = 0, ann = 0, bob = 0, ws = 0, ticket = 0;
    size_t comments = 0;

    static th::ServerOptions options() {
        th::ServerOptions o;
        o.args = {"--auth-mode", "dev", "--read-timeout-ms", "600000"};
        o.env["SPDLOG_LEVEL"] = "warn";
        return o;
    }

    Desk() : srv(options()), db(srv.db_path) {
        root = db.person("root@example.org");
        db.grant(root, "admin");
        ann = db.person("ann@example.org");
        bob = db.person("bob@example.org");
        ws = result(call(root, "workspace.create", {{"name", "Help desk"}}))["id"].get<uint64_t>();
        ticket = result(call(root, "channel.create", {{"workspace_id", ws}, {"name", "desk"}, {"is_private", false},
                                                      {"kind", "channel"}, {"created_by", ann}}))["id"]
                     .get<uint64_t>();
        result(call(root, "channel.member.add", {{"channel_id", ticket}, {"user_id", bob}, {"role", "member"}}));
    }

    static json result(const json& reply) {
        EXPECT_FALSE(reply.contains("error")) << reply.dump().substr(0, 300);
        return reply.value("result", json());
    }
    static json body(uint64_t who, const std::string& method, json params) {
        params["caller_id"] = who;
        return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
    }
    json call(uint64_t who, const std::string& method, json params = json::object()) const {
        params["caller_id"] = who;
        return srv.rpc(method, params);
    }

    // `count` more comments of ann, each `size` bytes of words the index holds.
    void add_comments(size_t count, size_t size = 2000) {
        std::string text;
        while (text.size() < size) text += "printer toner ";
        db.comments(ticket, ann, count, text);
        comments += count;
    }

    json unbounded_page(uint64_t who) const { return body(who, "message.list", {{"channel_id", ticket}, {"limit", -1}}); }

    // A call sent on a connection of its own, the answer not yet read.
    int send(const json& call_body) const {
        const int fd = th::unix_connect(srv.rpc_sock);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(th::send_all(fd, th::build_request("POST", "/rpc", th::JSON_CT, call_body.dump())));
        return fd;
    }
    // The reply on a connection of send(), read to its end; the connection is closed.
    static json reply_on(int fd) {
        const auto res = th::parse_response(th::recv_until(fd, "", 300s));
        ::close(fd);
        EXPECT_EQ(res.status, 200) << res.raw.substr(0, 200);
        return json::parse(res.body, nullptr, false);
    }
};

int code_of(const json& reply) { return reply.is_object() ? th::code_of(reply) : -1; }

TEST(CostlyCallsBlackBox, AnUnboundedPageStillAnswersEveryComment) {
    Desk d;
    d.add_comments(600, 300);
    struct Row {
        const char* what;
        json params;
        size_t want;
    };
    const Row rows[] = {
        {"unbounded", {{"limit", -1}}, 600},
        {"over the costly bound", {{"limit", 450}}, 450},
        {"the default page", json::object(), 50},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json params = row.params;
        params["channel_id"] = d.ticket;
        const json page = Desk::result(d.call(d.ann, "message.list", params));
        ASSERT_TRUE(page.is_array());
        EXPECT_EQ(page.size(), row.want);
    }
}

TEST(CostlyCallsBlackBox, AThirdCostlyCallOfOneCallerIsRefusedAtOnce) {
    Desk d;
    size_t more = 1500;
    d.add_comments(more);
    int refused = 0;
    for (int attempt = 0; attempt < 5 && refused == 0; ++attempt) {
        std::vector<int> mine;
        for (int i = 0; i < 4; ++i) mine.push_back(d.send(d.unbounded_page(d.ann)));
        const int other = d.send(d.unbounded_page(d.bob));
        // Read together, as the server writes them: one read after another would leave the later
        // answers waiting in their sockets, past the server's stall limit on a slow build.
        std::vector<std::future<json>> replies;
        for (int fd : mine) replies.push_back(std::async(std::launch::async, [fd] { return Desk::reply_on(fd); }));
        auto their_reply = std::async(std::launch::async, [other] { return Desk::reply_on(other); });
        int answered = 0;
        for (auto& pending : replies) {
            const json reply = pending.get();
            if (reply.contains("result")) {
                EXPECT_EQ(reply["result"].size(), d.comments) << "a page that runs is whole";
                ++answered;
                continue;
            }
            ASSERT_EQ(code_of(reply), -32005) << reply.dump().substr(0, 300);
            const json& e = reply["error"];
            const auto retry = e["data"].value("retry_after_ms", uint64_t{0});
            EXPECT_GE(retry, 1u);
            EXPECT_EQ(e["message"], "Rate limited \xE2\x80\x94 retry in " + std::to_string(retry) + " ms");
            ++refused;
        }
        EXPECT_GE(answered, 2) << "the first two always run";
        const json theirs = their_reply.get();
        EXPECT_TRUE(theirs.contains("result")) << "another caller's costly call has places of its own";
        if (refused == 0) {
            // Each page ended before the next arrived: this machine needs a longer ticket.
            d.add_comments(more);
            more *= 2;
        }
    }
    EXPECT_GE(refused, 1);
    // Places are given back when the calls end.
    EXPECT_TRUE(d.call(d.ann, "message.list", {{"channel_id", d.ticket}, {"limit", -1}}).contains("result"));
}

// A client loading its lists in parallel, on a directory past the costly bound: the lists beyond
// his two in flight wait for his own to end, and none is refused.
TEST(CostlyCallsBlackBox, AClientsParallelListsAreAllAnswered) {
    Desk d;
    d.db.c.exec("BEGIN");
    for (int i = 0; i < 250; ++i) d.db.person("p" + std::to_string(i) + "@example.org");
    d.db.c.exec("COMMIT");
    const char* const lists[] = {"user.list", "presence.list", "presence.list", "user.list"};
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::vector<int> sent;
        for (const char* method : lists) sent.push_back(d.send(Desk::body(d.ann, method, json::object())));
        for (size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE(lists[i]);
            const json reply = Desk::reply_on(sent[i]);
            ASSERT_TRUE(reply.is_object() && reply.contains("result")) << reply.dump().substr(0, 300);
            if (std::string(lists[i]) == "user.list") EXPECT_GT(reply["result"].size(), 250u);
        }
    }
}

TEST(CostlyCallsBlackBox, OneMembersFloodOfCostlyCallsLeavesOtherAccountsAnswered) {
    Desk d;
    d.add_comments(1500);
    const std::string padding(front::LARGE_BODY, ' ');

    // ann floods from 8 clients at once: unbounded pages, searches, thread.list and unread counts,
    // some padded past the inline parse size, each sent as soon as the client's last one is answered.
    std::atomic<bool> stop{false};
    std::atomic<int> flood_answered{0}, flood_refused{0}, flood_wrong{0};
    std::mutex wrong_m;
    std::string first_wrong;
    std::vector<std::thread> flood;
    for (int c = 0; c < 8; ++c) {
        flood.emplace_back([&, c] {
            const json calls[] = {
                d.unbounded_page(d.ann),
                Desk::body(d.ann, "message.search", {{"query", "printer toner"}, {"limit", -1}}),
                Desk::body(d.ann, "thread.list", {{"channel_id", d.ticket}}),
                Desk::body(d.ann, "read.unread_counts", {{"workspace_id", d.ws}}),
            };
            for (int i = 0; i < 200 && !stop; ++i) {
                std::string text = calls[(c + i) % 4].dump();
                if (i % 3 == 0) text += padding;  // parsed off the connection thread, then run as costly
                const int fd = th::unix_connect(d.srv.rpc_sock);
                if (fd < 0 || !th::send_all(fd, th::build_request("POST", "/rpc", th::JSON_CT, text))) {
                    if (fd >= 0) ::close(fd);
                    ++flood_wrong;
                    break;
                }
                const json reply = Desk::reply_on(fd);
                if (reply.is_object() && reply.contains("result"))
                    ++flood_answered;
                else if (code_of(reply) == -32005)
                    ++flood_refused;
                else {
                    std::lock_guard l(wrong_m);
                    if (first_wrong.empty()) first_wrong = reply.dump().substr(0, 300);
                    ++flood_wrong;
                    break;
                }
            }
        });
    }

    // Meanwhile bob, on new connections each time, reads, pings and posts: every call is answered.
    const std::string ping = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "system.ping"}}.dump();
    int bob_answered = 0;
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        const json got = Desk::reply_on(d.send(Desk::body(d.bob, "user.get", {{"id", d.ann}})));
        EXPECT_TRUE(got.contains("result")) << got.dump().substr(0, 300);
        const json pong = Desk::reply_on(d.send(json::parse(ping)));
        EXPECT_EQ(pong.value("result", json()), (json{{"pong", true}}));
        const json sent = Desk::reply_on(
            d.send(Desk::body(d.bob, "message.send", {{"channel_id", d.ticket}, {"content", "still here " + std::to_string(i)}})));
        EXPECT_TRUE(sent.contains("result")) << sent.dump().substr(0, 300);
        if (got.contains("result") && pong.contains("result") && sent.contains("result")) ++bob_answered;
    }
    stop = true;
    for (auto& t : flood) t.join();
    EXPECT_EQ(bob_answered, 30);
    EXPECT_EQ(flood_wrong.load(), 0) << "the flood's own calls are answered or refused, never dropped: " << first_wrong;
    EXPECT_GT(flood_answered.load(), 0);
    EXPECT_TRUE(d.srv.running());
}

TEST(CostlyCallsBlackBox, ALargeDirectoryListedInALoopLeavesFreshConnectionsAnswered) {
    Desk d;
    d.db.c.exec("BEGIN");
    for (int i = 0; i < 600; ++i) d.db.person("p" + std::to_string(i) + "@example.org");
    d.db.c.exec("COMMIT");
    // ann lists the whole directory from 16 clients at once, each call sent as soon as the last is answered.
    std::atomic<bool> stop{false};
    std::atomic<int> lists{0}, refused{0}, wrong{0};
    std::vector<std::thread> loop;
    for (int c = 0; c < 16; ++c)
        loop.emplace_back([&] {
            while (!stop) {
                const json reply = Desk::reply_on(d.send(Desk::body(d.ann, "user.list", json::object())));
                if (reply.is_object() && reply.contains("result") && reply["result"].size() > 600)
                    ++lists;
                else if (code_of(reply) == -32005) {
                    ++refused;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                } else {
                    ++wrong;
                }
            }
        });
    // Meanwhile bob, on new connections each time: a ping, a read and his own list, all answered.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const json pong = Desk::reply_on(d.send(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "system.ping"}}));
        EXPECT_EQ(pong.value("result", json()), (json{{"pong", true}}));
        const json got = Desk::reply_on(d.send(Desk::body(d.bob, "user.get", {{"id", d.ann}})));
        EXPECT_TRUE(got.contains("result")) << got.dump().substr(0, 300);
        const json his = Desk::reply_on(d.send(Desk::body(d.bob, "user.list", json::object())));
        ASSERT_TRUE(his.contains("result")) << his.dump().substr(0, 300);
        EXPECT_GT(his["result"].size(), 600u);
    }
    stop = true;
    for (auto& t : loop) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(lists.load(), 0);
}

}  // namespace
