// The open file limit is shared out between the server's own files and its connections: a limit
// too small to start is refused before anything is made, and with every cap full at a low limit
// each further call (a download too) is answered or its connection refused, never failed for want
// of a descriptor.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/frames.hpp"
#include "support/harness.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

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

// Standard base64 with padding, for an upload's data.
std::string base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (size_t k = 0; k < 4; ++k) out += k <= n ? digits[v >> (18 - 6 * k) & 63] : '=';
    }
    return out;
}

// One whole answer on a kept connection: its header and Content-Length bytes of body.
th::HttpResponse read_answer(int fd) {
    std::string got = th::recv_until(fd, "\r\n\r\n");
    const std::string length = th::parse_response(got).header("content-length");
    if (length.empty()) return th::parse_response(got);
    const size_t want = got.find("\r\n\r\n") + 4 + std::stoull(length);
    char buf[65536];
    for (const auto deadline = Clock::now() + th::PATIENCE; got.size() < want && Clock::now() < deadline;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return th::parse_response(got);
}

TEST(DescriptorBudget, EveryCallPlaceDownloadingAtALowLimitStillSendsItsFiles) {
    constexpr rlim_t LIMIT = 1024;
    if (!may_open(2 * LIMIT)) GTEST_SKIP() << "this process may not open enough descriptors";
    th::ServerOptions o;
    // The downloads below are not read for as long as the test runs.
    o.args = {"--auth-mode", "dev", "--seed-dev-users", "--stall-timeout-ms", "3600000"};
    o.nofile = rlimit{LIMIT, LIMIT};
    th::Server srv(o);
    const BudgetCaps caps = budget_caps_of(srv);
    ASSERT_GT(caps.calls, 1u) << srv.out();

    // Far more than the socket buffers take, so a download nobody reads keeps its file open.
    std::string bytes(3 * 500 * 1024, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 23);
    const json up = srv.rpc("attachment.upload", {{"caller_id", 1}, {"filename", "big.bin"}, {"data", base64(bytes)}});
    ASSERT_TRUE(up.contains("result")) << up.dump().substr(0, 300);
    const std::string download = th::build_request(
        "GET", "/api/attachment/" + std::to_string(up["result"]["id"].get<uint64_t>()), {{"X-Mirn-User", "1"}}, "", true);
    auto begin_download = [&](int fd) {
        return th::send_all(fd, download) ? th::parse_response(th::recv_until(fd, "\r\n\r\n")).status : 0;
    };

    // rpc.sock may take every call place: each but the last holds a download it reads no further.
    std::vector<int> held;
    for (size_t i = 0; i + 1 < caps.calls; ++i) {
        int fd = th::unix_connect(srv.rpc_sock);
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
        ASSERT_EQ(begin_download(fd), 200) << i;
    }
    int last = th::unix_connect(srv.rpc_sock);
    ASSERT_GE(last, 0);
    held.push_back(last);
    ASSERT_TRUE(th::send_all(last, download));
    const th::HttpResponse whole = read_answer(last);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), bytes.size());
    EXPECT_TRUE(whole.body == bytes) << "the download's bytes differ from the upload's";
    // An idle place would be given to a newcomer: the last one holds a download too.
    ASSERT_EQ(begin_download(last), 200);

    // No place is idle: one more is closed at accept, not answered for want of a file.
    int extra = th::unix_connect(srv.rpc_sock);
    ASSERT_GE(extra, 0);
    th::send_all(extra, download);
    const std::string refused = th::recv_until(extra, "");
    EXPECT_EQ(refused, "") << refused.substr(0, 300);
    ::close(extra);

    EXPECT_EQ(srv.out().find("Too many open files"), std::string::npos) << srv.out();
    EXPECT_TRUE(srv.running());
    for (int fd : held) ::close(fd);
}

}  // namespace
