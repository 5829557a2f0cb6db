// The open file limit is shared out between the server's own files and its connections: a limit
// too small to start is refused before anything is made, and with every cap full at a low limit
// each further call is answered or its connection refused, never failed for want of a descriptor.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/frames.hpp"
#include "support/harness.hpp"

namespace {

using json = nlohmann::json;

struct BudgetCaps {
    size_t tcp = 0, calls = 0, total = 0, events = 0;
};

// The caps the server logged at start.
BudgetCaps budget_caps_of(const th::Server& srv) {
    BudgetCaps c;
    const std::string out = srv.out();
    auto at = out.find("Connection caps: ");
    if (at != std::string::npos) {
        size_t per_peer = 0;
        std::sscanf(out.c_str() + at, "Connection caps: %zu per TCP peer, %zu over TCP, %zu for calls, %zu in all",
                    &per_peer, &c.tcp, &c.calls, &c.total);
    }
    at = out.find("Events socket cap: ");
    if (at != std::string::npos) std::sscanf(out.c_str() + at, "Events socket cap: %zu subscribers", &c.events);
    return c;
}

// This process needs about as many descriptors as the server is allowed.
bool may_open(rlim_t n) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur >= n) return true;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < n) return false;
    rl.rlim_cur = n;
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

TEST(DescriptorBudget, TooSmallALimitIsRefusedBeforeAnythingIsMade) {
    th::TempDir home;
    th::ServerOptions o{.wait_ready = false, .home = home.path, .nofile = rlimit{64, 64}};
    th::Server srv(o);
    const auto status = srv.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(srv.err().find("Error: The open file limit of 64 descriptors is too small: the server needs at least "),
              std::string::npos)
        << srv.err();
    EXPECT_FALSE(std::filesystem::exists(home.path + "/mirn")) << "the start made files";
}

TEST(DescriptorBudget, EveryCapFullAtALowLimitStillAnswersItsCalls) {
    constexpr rlim_t LIMIT = 1024;
    if (!may_open(2 * LIMIT)) GTEST_SKIP() << "this process may not open enough descriptors";
    th::ServerOptions o;
    o.args = {"--auth-mode", "dev", "--seed-dev-users", "--lorimesh-bind", "127.0.0.1:0",
              "--max-connections-per-peer", "1000000000",
              // The TCP places below hold requests in progress for as long as the test runs.
              "--stall-timeout-ms", "3600000"};
    o.nofile = rlimit{LIMIT, LIMIT};
    th::Server srv(o);
    const th::TcpAddr tcp = th::tcp_of(srv);
    const BudgetCaps caps = budget_caps_of(srv);
    ASSERT_GT(caps.tcp, 0u) << srv.out();
    ASSERT_GT(caps.events, 0u) << srv.out();
    ASSERT_EQ(caps.calls + caps.events, caps.total);

    const json doc = srv.rpc("document.create", {{"caller_id", 1}, {"workspace_id", 1}, {"title", "t"}, {"content", "a"}});
    ASSERT_TRUE(doc.contains("result")) << doc.dump();
    const json doc_id = doc["result"]["id"];

    // Every subscriber place, every TCP place with a request in progress, and the rest of the
    // calls' places idle on rpc.sock.
    std::vector<th::EventsClient> subscribers;
    for (size_t i = 0; i < caps.events; ++i) subscribers.emplace_back(srv.events_sock);
    // Accepted in order: once one more is closed, every place before it is taken.
    {
        th::EventsClient extra(srv.events_sock);
        EXPECT_TRUE(extra.wait_closed());
    }
    std::vector<int> held;
    for (size_t i = 0; i < caps.tcp; ++i) {
        int fd = tcp.connect();
        ASSERT_GE(fd, 0) << i;
        ASSERT_EQ(th::health_on(fd), 200) << i;
        ASSERT_TRUE(th::send_all(fd, "GET /health HTTP/1.1\r\nHost: x\r\n"));
        held.push_back(fd);
    }
    for (size_t i = 0; i < caps.calls - caps.tcp; ++i) {
        int fd = th::unix_connect(srv.rpc_sock);
        ASSERT_GE(fd, 0) << i;
        ASSERT_EQ(th::health_on(fd), 200) << i;
        held.push_back(fd);
    }

    // Each call comes on a new rpc.sock connection, which takes an idle one's place, and needs
    // descriptors of the server's own: a staged file, a blob, the database.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string text = "body " + std::to_string(round);
        json r = srv.rpc("document.update", {{"caller_id", 1}, {"id", doc_id}, {"content", text}});
        EXPECT_TRUE(r.contains("result")) << r.dump();
        r = srv.rpc("document.get", {{"caller_id", 1}, {"id", doc_id}, {"include_content", true}});
        EXPECT_EQ(r["result"].value("content", ""), text) << r.dump();
        r = srv.rpc("attachment.upload", {{"caller_id", 1}, {"filename", "a.txt"}, {"data", "aGVsbG8="}});
        EXPECT_TRUE(r.contains("result")) << r.dump();
    }
    // Past every TCP place a newcomer is refused at accept, and so is one more subscriber.
    int late = tcp.connect();
    ASSERT_GE(late, 0);
    EXPECT_TRUE(th::closed_within(late));
    ::close(late);
    th::EventsClient extra(srv.events_sock);
    EXPECT_TRUE(extra.wait_closed());

    EXPECT_EQ(srv.out().find("Too many open files"), std::string::npos) << srv.out();
    EXPECT_TRUE(srv.running());
    for (int fd : held) ::close(fd);
}

}  // namespace
