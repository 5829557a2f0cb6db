// Liveness on a small machine: however many calls wait (on the database, held by another process,
// or on an identity proxy that never answers), GET /health and an unrelated read still answer.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "support/fake_proxy.hpp"
#include "support/harness.hpp"

namespace {

using json = nlohmann::json;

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

    // Each answer must come while the writes are still held (the harness gives up after 10 s).
    auto cheap_calls_answer = [&] {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            auto health = server->http("GET", "/health");
            EXPECT_EQ(health.status, 200) << health.raw;
            json user = server->rpc_as(boss, "user.get", {{"id", boss_id}});
            EXPECT_EQ(user.at("result").at("id"), boss_id) << user.dump();
            json ping = server->rpc_as(boss, "system.ping");
            EXPECT_EQ(ping.at("result").at("pong"), true) << ping.dump();
        }
    };
    cheap_calls_answer();
    EXPECT_EQ(writes_done.load(), 0) << "the writes were not held while the others answered";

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

}  // namespace
