// Liveness on a small machine: however many calls wait (on the database, held by another process,
// or on an identity proxy that never answers), GET /health and an unrelated read still answer.
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "support/fake_proxy.hpp"
#include "support/harness.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Starts the server limited to (at most) two CPUs: a child inherits the CPU set of the thread that starts it.
std::unique_ptr<th::Server> server_on_two_cpus() {
    cpu_set_t all;
    CPU_ZERO(&all);
    EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, picked = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &two);
            ++picked;
        }
    EXPECT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    auto server = std::make_unique<th::Server>();
    EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    return server;
}

TEST(HttpLiveness, WaitingCallsOnTwoCpusLeaveHealthAndReadsAnswering) {
    auto server = server_on_two_cpus();
    const std::string boss = "boss@example.org";
    json me = server->rpc_as(boss, "user.me");  // the first person is the administrator
    ASSERT_EQ(me.at("result").at("authenticated"), true) << me.dump();
    const json boss_id = me["result"]["user"]["id"];

    // Another process holds the write lock of the database: every write waits on it, and the
    // writes behind it on the server's own lock.
    auto holder = db::Connection::open_file(server->db_path);
    holder.exec("PRAGMA busy_timeout = 10000; BEGIN IMMEDIATE;");
    th::FakeProxy proxy(server->home + "/s", json{{"mode", "hang"}});

    const int writers = 16, lookups = 16;
    std::atomic<int> writes_done{0};
    std::vector<std::thread> waiting;
    for (int i = 0; i < writers; ++i)
        waiting.emplace_back([&, i] {
            try {
                server->rpc_as(boss, "workspace.create", {{"name", "ws " + std::to_string(i)}});
            } catch (const std::exception&) {
            }
            writes_done.fetch_add(1);
        });

    // Every cheap call is answered; returns how many were while no write had been answered yet
    // (a held write gives up after the server's 5 s wait for another process's lock, so on a slow
    // machine the later ones may come after that).
    auto cheap_calls_answer = [&] {
        int while_held = 0;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            auto health = server->http("GET", "/health");
            EXPECT_EQ(health.status, 200) << health.raw;
            while_held += writes_done.load() == 0;
            json user = server->rpc_as(boss, "user.get", {{"id", boss_id}});
            EXPECT_EQ(user.at("result").at("id"), boss_id) << user.dump();
            while_held += writes_done.load() == 0;
            json ping = server->rpc_as(boss, "system.ping");
            EXPECT_EQ(ping.at("result").at("pong"), true) << ping.dump();
            while_held += writes_done.load() == 0;
        }
        return while_held;
    };
    EXPECT_GE(cheap_calls_answer(), 1) << "no call was answered while the writes were held";

    holder.exec("ROLLBACK;");
    for (auto& t : waiting) t.join();
    waiting.clear();

    // Then lookups that hang on the proxy.
    for (int i = 0; i < lookups; ++i)
        waiting.emplace_back([&] {
            try {
                server->rpc_as(boss, "sarvel.users.available");
            } catch (const std::exception&) {
            }
        });
    EXPECT_TRUE(proxy.wait_connections(2));
    cheap_calls_answer();
    for (auto& t : waiting) t.join();
    // Once the lock is free the writes go through again.
    json ws = server->rpc_as(boss, "workspace.create", {{"name", "after"}});
    EXPECT_TRUE(ws.contains("result")) << ws.dump();
}

// Another process holding the write lock, on a connection the test opens itself.
class ForeignWriteLock {
public:
    explicit ForeignWriteLock(const std::string& db_path) {
        if (sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
        sqlite3_busy_timeout(db_, 10000);
        held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ForeignWriteLock() {
        release();
        sqlite3_close(db_);
    }
    ForeignWriteLock(const ForeignWriteLock&) = delete;
    bool held() const { return held_; }
    void release() {
        if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        held_ = false;
    }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

using th::open_sockets;

// The server's sockets once the connections of the test's earlier calls are closed on its side too
// (a client's close reaches the server a moment later): only its listeners, rpc.sock and events.sock.
size_t settled_sockets(int pid) {
    constexpr size_t LISTENERS = 2;
    EXPECT_TRUE(th::eventually([&] { return open_sockets(pid) <= LISTENERS; })) << open_sockets(pid);
    return open_sockets(pid);
}

// A write of the boss's on a connection of its own, waiting longer for its answer than the
// harness's calls do: a write held by another process may wait long on a loaded machine.
struct WriteCall {
    int status = 0;
    json reply;
    bool before_release = false;  // answered while the foreign lock was still held
};

class Writers {
public:
    Writers(const th::Server& server, std::string user, const std::atomic<bool>& released)
        : server_(server), user_(std::move(user)), released_(released) {}
    ~Writers() { join(); }

    void start(int n) {
        {
            std::lock_guard l(mu_);
            calls_.resize(calls_.size() + static_cast<size_t>(n));
        }
        for (int i = 0; i < n; ++i) {
            const int id = next_id_++;
            threads_.emplace_back([this, id] {
                json call = {{"jsonrpc", "2.0"},
                             {"id", id},
                             {"method", "workspace.create"},
                             {"params", {{"name", "held " + std::to_string(id)}}}};
                auto raw = th::unix_exchange(
                    server_.rpc_sock,
                    th::build_request("POST", "/rpc", {{"Content-Type", "application/json"}, {"X-Mirn-User", user_}},
                                      call.dump()),
                    180s);
                const bool before = !released_.load();
                auto res = th::parse_response(raw);
                std::lock_guard l(mu_);
                WriteCall& c = calls_[static_cast<size_t>(id)];
                c.status = res.status;
                c.reply = json::parse(res.body, nullptr, false);
                c.before_release = before;
                ++answered_;
            });
        }
    }
    void join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    int answered() {
        std::lock_guard l(mu_);
        return answered_;
    }
    int refused_before_release() {
        std::lock_guard l(mu_);
        int n = 0;
        for (const auto& c : calls_)
            if (c.before_release && c.reply.is_object() && c.reply.contains("error") &&
                c.reply["error"].value("code", 0) == -32005)
                ++n;
        return n;
    }
    // After join(): every call's answer.
    const std::vector<WriteCall>& calls() const { return calls_; }

private:
    const th::Server& server_;
    const std::string user_;
    const std::atomic<bool>& released_;
    std::mutex mu_;
    std::vector<WriteCall> calls_;  // indexed by the call's id
    std::vector<std::thread> threads_;
    int next_id_ = 0;
    int answered_ = 0;
};

// Every held write gets an answer of its own: success, or a JSON-RPC error that says why.
void expect_all_answered(const std::vector<WriteCall>& calls) {
    for (size_t id = 0; id < calls.size(); ++id) {
        SCOPED_TRACE("write " + std::to_string(id));
        const WriteCall& c = calls[id];
        ASSERT_EQ(c.status, 200);
        ASSERT_TRUE(c.reply.is_object()) << c.reply;
        EXPECT_EQ(c.reply["id"], id) << c.reply;
        if (c.reply.contains("error")) {
            EXPECT_TRUE(c.reply["error"]["code"].is_number_integer()) << c.reply;
            EXPECT_FALSE(c.reply["error"].value("message", "").empty()) << c.reply;
        } else {
            EXPECT_TRUE(c.reply["result"].contains("id")) << c.reply;
        }
    }
}

// Writes waiting on another process's write lock wait on threads of their own: the inline slots
// and the read pool stay free, so reads on a read connection and GET /health go on answering.
TEST(HttpLiveness, WritesHeldByAnotherProcessLeaveReadsAnswering) {
    auto server = server_on_two_cpus();
    const std::string boss = "boss@example.org";
    json me = server->rpc_as(boss, "user.me");
    ASSERT_EQ(me.at("result").at("authenticated"), true) << me.dump();
    const json boss_id = me["result"]["user"]["id"];

    const size_t sockets_before = settled_sockets(server->pid());
    ForeignWriteLock lock(server->db_path);
    ASSERT_TRUE(lock.held());
    std::atomic<bool> released{false};
    const int writers = 40;
    Writers writes(*server, boss, released);
    writes.start(writers);
    // Every write has reached the server before the reads begin (the server answers one of them
    // whenever SQLite's busy timeout runs out, and closes its connection).
    EXPECT_TRUE(th::eventually([&] {
        return open_sockets(server->pid()) + static_cast<size_t>(writes.answered()) >= sockets_before + writers;
    })) << open_sockets(server->pid()) << " sockets, " << sockets_before << " before, " << writes.answered()
        << " writes answered";

    // Each read answers within the harness's deadline while the lock is held.
    std::atomic<int> reads_ok{0}, health_ok{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 10; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                try {
                    json user = server->rpc_as(boss, "user.get", {{"id", boss_id}});
                    if (user.contains("result") && user["result"]["id"] == boss_id) reads_ok.fetch_add(1);
                } catch (const std::exception&) {
                }
            }
            if (server->http("GET", "/health").status == 200) health_ok.fetch_add(1);
        });
    for (auto& t : readers) t.join();
    EXPECT_EQ(reads_ok.load(), 50) << "reads answered while the writes were held";
    EXPECT_EQ(health_ok.load(), 10);

    released = true;
    lock.release();
    writes.join();
    expect_all_answered(writes.calls());
    json after = server->rpc_as(boss, "workspace.create", {{"name", "after"}});
    EXPECT_TRUE(after.contains("result")) << after.dump();
}

// A write on an idle server runs on its connection's thread only while nothing holds the lock:
// meeting another process's lock it moves to the write pool without waiting there, so every
// connection thread goes on answering; once the lock goes it runs, once.
TEST(HttpLiveness, AWriteMeetingAnotherProcessesLockRunsOnceWhenItGoes) {
    th::Server server;
    const std::string boss = "boss@example.org";
    ASSERT_EQ(server.rpc_as(boss, "user.me").at("result").at("authenticated"), true);
    const size_t sockets_before = settled_sockets(server.pid());

    ForeignWriteLock lock(server.db_path);
    ASSERT_TRUE(lock.held());
    std::atomic<bool> released{false};
    Writers writes(server, boss, released);
    const auto queued = std::chrono::steady_clock::now();
    writes.start(1);
    ASSERT_TRUE(th::eventually([&] { return open_sockets(server.pid()) > sockets_before; }));

    // More connections than the server has threads for them, each with a read and GET /health.
    std::vector<std::thread> readers;
    std::atomic<int> answered{0};
    for (int t = 0; t < 24; ++t)
        readers.emplace_back([&] {
            json me = server.rpc_as(boss, "user.me");
            if (me.contains("result") && server.http("GET", "/health").status == 200) answered.fetch_add(1);
        });
    for (auto& t : readers) t.join();
    EXPECT_EQ(answered.load(), 24);
    // A write waits for another process's lock a bounded time (db::BUSY_TIMEOUT_MS from its queueing):
    // a machine so loaded that the readers outlast it shows nothing about the write.
    if (std::chrono::steady_clock::now() - queued >= std::chrono::milliseconds(db::BUSY_TIMEOUT_MS - 1000)) {
        released = true;
        lock.release();
        writes.join();
        GTEST_SKIP() << "the readers took longer than a write waits for the lock";
    }
    EXPECT_EQ(writes.answered(), 0) << "the write did not wait for the lock";

    released = true;
    lock.release();
    writes.join();
    expect_all_answered(writes.calls());
    ASSERT_TRUE(writes.calls()[0].reply.contains("result")) << writes.calls()[0].reply;
    json list = server.rpc_as(boss, "workspace.list");
    int named = 0;
    for (const auto& ws : list.at("result"))
        if (ws.value("name", "") == "held 0") ++named;
    EXPECT_EQ(named, 1) << list.dump();
}

// Past the bound on writing calls (lowered for the test), the next one is refused at once with a
// JSON-RPC error naming when to try again, instead of waiting behind the others.
TEST(HttpLiveness, WritesPastTheBoundAreRefusedAtOnce) {
    th::ServerOptions opts;
    opts.args = {"--max-pending-writes", "4"};
    th::Server server(opts);
    const std::string boss = "boss@example.org";
    json me = server.rpc_as(boss, "user.me");
    ASSERT_EQ(me.at("result").at("authenticated"), true) << me.dump();
    const json boss_id = me["result"]["user"]["id"];

    ForeignWriteLock lock(server.db_path);
    ASSERT_TRUE(lock.held());
    std::atomic<bool> released{false};
    Writers writes(server, boss, released);
    writes.start(12);
    // At most 4 wait on the lock; the others are answered while it is still held.
    EXPECT_TRUE(th::eventually([&] { return writes.refused_before_release() > 0; }));
    json user = server.rpc_as(boss, "user.get", {{"id", boss_id}});
    EXPECT_EQ(user["result"]["id"], boss_id) << user.dump();

    released = true;
    lock.release();
    writes.join();
    expect_all_answered(writes.calls());
    int refused = 0;
    for (const auto& c : writes.calls()) {
        if (!c.reply.contains("error") || c.reply["error"]["code"] != -32005) continue;
        ++refused;
        EXPECT_GT(c.reply["error"]["data"].value("retry_after_ms", 0), 0) << c.reply;
    }
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, 12 - 4) << "no more than the bound were let through";
    // Every place is given back: as many writes as the bound, one after another, all go through.
    for (int i = 0; i < 6; ++i) {
        json ws = server.rpc_as(boss, "workspace.create", {{"name", "after " + std::to_string(i)}});
        EXPECT_TRUE(ws.contains("result")) << ws.dump();
    }
}

}  // namespace
