// Connections a peer may hold: caps per TCP peer and in all, with rpc.sock's share kept free; a new
// TCP connection that sends nothing, and a body that trickles, are dropped; idle ones stay.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http.hpp"
#include "support/fake_proxy.hpp"
#include "support/harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using th::JSON_CT;
using th::PING;

const std::string REFUSED = "WARN mirn_tavrin_server: Too many connections: closed a new one";

using th::closed_within;
using th::health_on;

using Tcp = th::TcpAddr;
using th::tcp_of;

th::ServerOptions on_loopback(std::vector<std::string> more = {}) {
    th::ServerOptions o;
    o.args = {"--lorimesh-bind", "[::1]:0"};
    o.args.insert(o.args.end(), more.begin(), more.end());
    return o;
}

// The refusal lines of the log, and how many refusals they account for (each line is one, plus
// the ones it says were left out before it).
struct Refusals {
    std::vector<std::string> lines;
    std::vector<int64_t> at_us;  // each line's own timestamp, microseconds of the UTC day count
    size_t accounted = 0;
};

// The log line's leading timestamp ("2026-01-02T03:04:05.678901Z") in microseconds; -1 when none.
int64_t stamp_us(const std::string& line) {
    std::tm tm{};
    long micros = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &micros) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(::timegm(&tm)) * 1000000 + micros;
}
Refusals refusals(const th::Server& srv) {
    Refusals r;
    std::istringstream in(srv.out());
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find(REFUSED);
        if (at == std::string::npos) continue;
        r.lines.push_back(line.substr(at));
        r.at_us.push_back(stamp_us(line));
        r.accounted += 1;
        auto s = line.find(" suppressed=");
        if (s != std::string::npos) r.accounted += std::stoul(line.substr(s + 12));
    }
    return r;
}

void close_all(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
}
// One GET /health answered on `fd` and the next one begun with it: once the answer is here the
// server holds a request in progress, so the place is never given to a newcomer. The answer's status.
const std::string HEALTH_DONE = R"("version":"0.5.0"})";
int busy_on(int fd) {
    if (!th::send_all(fd, th::build_request("GET", "/health", {}, "", true) + "GET /health HTTP/1.1\r\nHost: x\r\n"))
        return 0;
    return th::parse_response(th::recv_until(fd, HEALTH_DONE)).status;
}
// A call that waits on a proxy that never answers (or for a place to ask it) as long as the test
// keeps that proxy: its connection is neither idle nor still being read, so its place can be neither
// given back nor cut for a newcomer, however long the test takes. The server runs in dev mode with
// a long proxy limit (HOLDING).
const std::vector<std::string> HOLDING = {"--auth-mode", "dev", "--proxy-timeout-ms", "600000"};
bool held_on_proxy(int fd) {
    return th::send_all(fd, th::build_request("POST", "/rpc", JSON_CT,
                                              R"({"jsonrpc":"2.0","id":1,"method":"sarvel.users.available"})", true));
}
// The answer's status of a call held_on_proxy began, once the proxy has gone.
int held_answer(int fd) { return th::parse_response(th::recv_until(fd, "\"jsonrpc\"")).status; }
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}
// Completes the request busy_on began; its status.
int finish(int fd) {
    if (!th::send_all(fd, "\r\n")) return 0;
    return th::parse_response(th::recv_until(fd, HEALTH_DONE)).status;
}

// ---- caps -------------------------------------------------------------------------------------

TEST(ConnectionCaps, PeerPastItsCapIsClosedWhileRpcSockAnswers) {
    if (!th::ipv6_loopback_available()) GTEST_SKIP() << "no [::1] on this machine";
    th::Server srv(on_loopback(with({"--max-connections-per-peer", "4"}, HOLDING)));
    const Tcp tcp = tcp_of(srv);

    // The peer's places all hold a call in progress: none can be given back.
    auto proxy = std::make_unique<th::FakeProxy>(srv.home + "/s", json{{"mode", "hang"}});
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(tcp.connect());
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(held_on_proxy(held.back())) << i;
    }
    // A burst past the cap: each one is closed as soon as it is accepted, without an answer.
    constexpr size_t BURST = 6;
    for (size_t i = 0; i < BURST; ++i) {
        int fd = tcp.connect();
        ASSERT_GE(fd, 0);
        th::send_all(fd, th::build_request("GET", "/health", {}, "", true));
        EXPECT_TRUE(closed_within(fd)) << i;
        ::close(fd);
    }

    // The local side is not counted against a TCP peer.
    EXPECT_EQ(srv.http("GET", "/health").status, 200);
    EXPECT_TRUE(srv.rpc("system.ping").contains("result"));

    // At most one line a second, naming the peer in its RFC 5952 text; none lost.
    ASSERT_TRUE(th::eventually([&] { return !refusals(srv).lines.empty(); })) << srv.out();
    Refusals r = refusals(srv);
    // The server's own timestamps: the lines stand a second apart, however long the burst took here.
    for (int64_t t : r.at_us) ASSERT_GE(t, 0) << srv.out();
    for (size_t i = 1; i < r.at_us.size(); ++i) {
        EXPECT_GE(r.at_us[i] - r.at_us[i - 1], 900000) << srv.out();
    }
    EXPECT_LE(r.accounted, BURST);
    for (const auto& line : r.lines) EXPECT_EQ(line.rfind(REFUSED + " peer=::1 cap=peer limit=4", 0), 0u) << line;

    // A second later the next refusal has its line, with the count of those left out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    int late = tcp.connect();
    ASSERT_GE(late, 0);
    EXPECT_TRUE(closed_within(late));
    ::close(late);
    ASSERT_TRUE(th::eventually([&] { return refusals(srv).accounted == BURST + 1; })) << srv.out();
    EXPECT_EQ(refusals(srv).lines.size(), r.lines.size() + 1);

    // The held connections are served once the proxy goes, and a closed one makes room for a new one.
    proxy.reset();
    for (int fd : held) EXPECT_EQ(held_answer(fd), 200);
    ::close(held.back());
    held.pop_back();
    EXPECT_TRUE(th::eventually([&] {
        int fd = tcp.connect();
        const bool served = fd >= 0 && health_on(fd) == 200;
        if (fd >= 0) ::close(fd);
        return served;
    }));
    close_all(held);
}

TEST(ConnectionCaps, TcpFloodLeavesRpcSockItsShare) {
    if (!th::ipv6_loopback_available()) GTEST_SKIP() << "no [::1] on this machine";
    // 16 in all: 2 of them are events.sock's and 2 rpc.sock's alone, so TCP may hold 12.
    th::Server srv(on_loopback(with({"--max-connections", "16"}, HOLDING)));
    const Tcp tcp = tcp_of(srv);
    EXPECT_TRUE(srv.wait_for_log("Connection caps: 256 per TCP peer, 12 over TCP, 14 for calls, 16 in all"))
        << srv.out();

    // Every TCP place holds a call in progress: none can be given back or cut.
    auto proxy = std::make_unique<th::FakeProxy>(srv.home + "/s", json{{"mode", "hang"}});
    std::vector<int> tcp_fds;
    size_t held = 0, closed = 0;
    for (int i = 0; i < 20; ++i) {
        int fd = tcp.connect();
        ASSERT_GE(fd, 0);
        tcp_fds.push_back(fd);
        if (i < 12) {
            ASSERT_TRUE(held_on_proxy(fd));
            ++held;
        } else if (closed_within(fd)) {
            ++closed;
        }
    }
    EXPECT_EQ(held, 12u);
    EXPECT_EQ(closed, 8u);
    EXPECT_TRUE(th::eventually([&] { return th::count(srv.out(), REFUSED + " peer=::1 cap=tcp limit=12") > 0; }))
        << srv.out();

    // rpc.sock still has its two; a third would pass the total.
    // (The harness's own probes of rpc.sock may take a moment to be counted out.)
    std::vector<int> local;
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(th::eventually([&] {
            int fd = th::unix_connect(srv.rpc_sock);
            if (fd >= 0 && busy_on(fd) == 200) {
                local.push_back(fd);
                return true;
            }
            if (fd >= 0) ::close(fd);
            return false;
        })) << i;
    }
    ASSERT_EQ(local.size(), 2u);
    int third = th::unix_connect(srv.rpc_sock);
    ASSERT_GE(third, 0);
    EXPECT_TRUE(closed_within(third));
    ::close(third);
    for (int fd : local) EXPECT_EQ(finish(fd), 200);
    close_all(local);
    // With the proxy gone, the held calls end, each answered.
    proxy.reset();
    for (size_t i = 0; i < held; ++i) EXPECT_EQ(held_answer(tcp_fds[i]), 200) << i;
    close_all(tcp_fds);
    EXPECT_TRUE(srv.running());
}

TEST(ConnectionCaps, SettingsComeFromOptionOrEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"default", {}, {}, "Connection caps: 256 per TCP peer, "},
        {"option", {"--max-connections-per-peer", "7"}, {}, "Connection caps: 7 per TCP peer, "},
        {"environment", {}, {{"MIRN_TAVRIN_MAX_CONNECTIONS_PER_PEER", "9"}}, "Connection caps: 9 per TCP peer, "},
        {"empty environment", {}, {{"MIRN_TAVRIN_MAX_CONNECTIONS_PER_PEER", ""}}, "Connection caps: 256 per TCP peer, "},
        {"option over environment",
         {"--max-connections-per-peer", "3"},
         {{"MIRN_TAVRIN_MAX_CONNECTIONS_PER_PEER", "9"}},
         "Connection caps: 3 per TCP peer, "},
        {"total", {"--max-connections", "80"}, {}, " 60 over TCP, 70 for calls, 80 in all\n"},
        {"total from environment", {}, {{"MIRN_TAVRIN_MAX_CONNECTIONS", "800"}}, " 600 over TCP, 700 for calls, 800 in all\n"},
        {"total below the least", {"--max-connections", "3"}, {},
         "WARN mirn_tavrin_server: Connection cap raised to the fewest the server runs with asked=3 cap=8"},
        {"total above the descriptors", {"--max-connections", "1000000000"}, {},
         "WARN mirn_tavrin_server: Connection cap lowered to what the open file limit allows asked=1000000000 cap="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        th::ServerOptions o;
        o.args = c.args;
        o.env = c.env;
        th::Server srv(o);
        EXPECT_TRUE(srv.wait_for_log(c.line)) << srv.out();
    }

    for (const char* option : {"--max-connections-per-peer", "--max-connections"}) {
        for (const char* bad : {"0", "ten", "-3", "1000000001", "+"}) {
            SCOPED_TRACE(std::string(option) + " " + bad);
            th::TempDir home;
            auto r = th::run_binary(th::server_bin(), {option, bad},
                                    {{"HOME", home.path}, {"NO_COLOR", "1"}, {"MIRN_SOCKET_DIR", home.path + "/s"}});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err, std::string("Error: Invalid ") + option + " '" + bad +
                                 "': expected a whole number from 1 to 1000000000\n");
        }
    }
}

// ---- connections that make no progress ---------------------------------------------------------

constexpr auto STALL = std::chrono::milliseconds(2000);

th::ServerOptions short_stall(std::vector<std::string> more = {}) {
    th::ServerOptions o = on_loopback(std::move(more));
    o.env["MIRN_TAVRIN_STALL_TIMEOUT_MS"] = std::to_string(STALL.count());
    return o;
}

TEST(ConnectionStall, SilentTcpConnectionIsDroppedIdleOnesAreKept) {
    if (!th::ipv6_loopback_available()) GTEST_SKIP() << "no [::1] on this machine";
    th::Server srv(short_stall());
    const Tcp tcp = tcp_of(srv);

    int tcp_silent = tcp.connect(), local_silent = th::unix_connect(srv.rpc_sock);
    int tcp_used = tcp.connect(), local_used = th::unix_connect(srv.rpc_sock);
    for (int fd : {tcp_silent, local_silent, tcp_used, local_used}) ASSERT_GE(fd, 0);
    ASSERT_EQ(health_on(tcp_used), 200);
    ASSERT_EQ(health_on(local_used), 200);
    const auto used_at = Clock::now();

    EXPECT_TRUE(closed_within(tcp_silent));
    EXPECT_TRUE(srv.wait_for_log("Connection closed: no request within the time limit peer=::1\n")) << srv.out();

    // Idle after an answer, well past the limit: kept, and served again; so is an rpc.sock
    // connection that has sent nothing yet.
    while (Clock::now() - used_at < 2 * STALL) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(th::closed_by_server(tcp_used));
    EXPECT_FALSE(th::closed_by_server(local_used));
    EXPECT_FALSE(th::closed_by_server(local_silent));
    EXPECT_EQ(health_on(tcp_used), 200);
    EXPECT_EQ(health_on(local_used), 200);
    EXPECT_EQ(health_on(local_silent), 200);
    EXPECT_EQ(th::count(srv.out(), "Connection closed: no request within the time limit peer=rpc.sock"), 0u);
    close_all({tcp_silent, local_silent, tcp_used, local_used});
}

// With the server's own limit: a local client (a connection pool, the identity proxy) may open its
// connection well ahead of its first request. The one test that waits past the limit.
TEST(ConnectionStall, RpcSockConnectionOpenedAheadOfItsFirstRequestIsServed) {
    if (!th::ipv6_loopback_available()) GTEST_SKIP() << "no [::1] on this machine";
    th::Server srv(on_loopback());
    const Tcp tcp = tcp_of(srv);
    const auto opened = Clock::now();
    int local = th::unix_connect(srv.rpc_sock), remote = tcp.connect();
    ASSERT_GE(local, 0);
    ASSERT_GE(remote, 0);

    EXPECT_TRUE(closed_within(remote, std::chrono::seconds(90)));
    while (Clock::now() - opened < http::STALL_TIMEOUT + std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(th::closed_by_server(local));
    ASSERT_TRUE(th::send_all(local, th::build_request("POST", "/rpc", JSON_CT, PING, true)));
    const auto reply = th::parse_response(th::recv_until(local, "\"result\""));
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_NE(reply.body.find("\"result\""), std::string::npos) << reply.raw;
    ::close(local);
    ::close(remote);
}

TEST(ConnectionStall, TricklingBodyIsDroppedBeforeItCompletes) {
    if (!th::ipv6_loopback_available()) GTEST_SKIP() << "no [::1] on this machine";
    th::Server srv(short_stall());
    const Tcp tcp = tcp_of(srv);

    // Never a pause near the stall limit, but at this pace the body would take a day.
    constexpr size_t DECLARED = 400000;
    const std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(DECLARED) + "\r\n\r\n";
    std::vector<int> trickling = {tcp.connect(), th::unix_connect(srv.rpc_sock)};
    for (int fd : trickling) {
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(th::send_all(fd, head));
    }
    std::vector<bool> closed(trickling.size(), false);
    size_t sent = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    auto all_closed = [&] { return std::find(closed.begin(), closed.end(), false) == closed.end(); };
    while (Clock::now() < deadline && !all_closed()) {
        for (size_t i = 0; i < trickling.size(); ++i) {
            if (closed[i]) continue;
            if (th::closed_by_server(trickling[i])) closed[i] = true;
            else ::send(trickling[i], " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ++sent;
        std::this_thread::sleep_for(STALL / 8);
    }
    EXPECT_TRUE(closed[0]) << "tcp";
    EXPECT_TRUE(closed[1]) << "rpc.sock";
    EXPECT_LT(sent, DECLARED);
    EXPECT_TRUE(srv.wait_for_log("HTTP TCP connection error: The socket was closed due to a timeout")) << srv.out();
    EXPECT_TRUE(srv.wait_for_log("HTTP connection error: The socket was closed due to a timeout")) << srv.out();
    close_all(trickling);

    // A body that keeps pace with its length is served.
    EXPECT_EQ(th::tcp_http_request(tcp.host, tcp.port, "POST", "/rpc", JSON_CT, PING).status, 200);
}

// ---- connection errors in a flood -------------------------------------------------------------

TEST(ConnectionErrors, ManyCutConnectionsGiveFewErrorLines) {
    if (!th::ipv6_loopback_available()) GTEST_SKIP() << "no [::1] on this machine";
    th::Server srv(on_loopback());
    const Tcp tcp = tcp_of(srv);
    // Each leaves half-way through its header: an error of the peer's, every one of them.
    constexpr size_t CUT = 300;
    std::vector<int> fds;
    for (size_t i = 0; i < CUT; ++i) {
        int fd = tcp.connect();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(th::send_all(fd, "GET /health HTTP/1.1\r\nHost:"));
        ::shutdown(fd, SHUT_WR);
        fds.push_back(fd);
    }
    for (size_t i = 0; i < fds.size(); ++i) EXPECT_TRUE(closed_within(fds[i])) << i;
    close_all(fds);

    // One line a second at most, by the server's own timestamps, each counting those left out.
    const std::string text = "ERROR mirn_tavrin_server: HTTP TCP connection error: partial message";
    ASSERT_TRUE(srv.wait_for_log(text)) << srv.out();
    std::istringstream in(srv.out());
    std::string line;
    std::vector<int64_t> at;
    size_t accounted = 0;
    while (std::getline(in, line)) {
        if (line.find(text) == std::string::npos) continue;
        at.push_back(stamp_us(line));
        ++accounted;
        auto s = line.find(" suppressed=");
        if (s != std::string::npos) accounted += std::stoul(line.substr(s + 12));
    }
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 900000) << srv.out();
    EXPECT_LE(accounted, CUT);
    EXPECT_LT(at.size(), CUT);
    EXPECT_EQ(srv.http("GET", "/health").status, 200);
}

}  // namespace
