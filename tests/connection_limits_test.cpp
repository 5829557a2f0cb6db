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
#include "support/harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;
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
// Many requests whose answers (51 KB each) are far more than the sockets hold, none read: once the
// first bytes are here the server is writing, and stays so. Unlike a request still being read, such
// a place is never cut for a newcomer, however slow its reader (up to the stall limit).
bool writing_on(int fd) {
    std::string pipelined;
    for (int i = 0; i < 256; ++i) pipelined += th::build_request("GET", "/openrpc.json", {}, "", true);
    if (!th::send_all(fd, pipelined)) return false;
    pollfd p{fd, POLLIN, 0};
    if (!th::eventually([&] { return ::poll(&p, 1, 10) > 0; })) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;  // answers, not a close
}
// Completes the request busy_on began; its status.
int finish(int fd) {
    if (!th::send_all(fd, "\r\n")) return 0;
    return th::parse_response(th::recv_until(fd, HEALTH_DONE)).status;
}

// ---- caps -------------------------------------------------------------------------------------

TEST(ConnectionCaps, PeerPastItsCapIsClosedWhileRpcSockAnswers) {
    if (!th::ipv6_loopback_available()) GTEST_SKIP() << "no [::1] on this machine";
    th::Server srv(on_loopback({"--max-connections-per-peer", "4"}));
    const Tcp tcp = tcp_of(srv);

    // The peer's places all hold a request in progress: none can be given back.
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(tcp.connect());
        ASSERT_GE(held.back(), 0);
        ASSERT_EQ(busy_on(held.back()), 200) << i;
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

    // The held connections are served, and a closed one makes room for a new one.
    for (int fd : held) EXPECT_EQ(finish(fd), 200);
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
    // 16 in all: 2 of them are rpc.sock's alone, so TCP may hold 14.
    th::Server srv(on_loopback({"--max-connections", "16"}));
    const Tcp tcp = tcp_of(srv);
    EXPECT_TRUE(srv.wait_for_log("Connection caps: 256 per TCP peer, 14 over TCP, 16 in all")) << srv.out();

    // Every place taken is writing answers: none can be given back.
    std::vector<int> tcp_fds;
    size_t served = 0, closed = 0;
    for (int i = 0; i < 20; ++i) {
        int fd = tcp.connect();
        ASSERT_GE(fd, 0);
        tcp_fds.push_back(fd);
        if (writing_on(fd)) ++served;
        else if (closed_within(fd)) ++closed;
    }
    EXPECT_EQ(served, 14u);
    EXPECT_EQ(closed, 6u);
    EXPECT_TRUE(th::eventually([&] { return th::count(srv.out(), REFUSED + " peer=::1 cap=tcp limit=14") > 0; }))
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
    close_all(tcp_fds);
    EXPECT_TRUE(srv.running());
}

TEST(ConnectionCaps, CeilingKeepsAReserveOfDescriptors) {
    // An eighth, at least 64, at most half.
    const std::pair<uint64_t, size_t> cases[] = {{48, 24}, {100, 50}, {128, 64}, {512, 448},
                                                 {1024, 896}, {20000, 17500}, {1048576, 917504}};
    for (auto [nofile, ceiling] : cases) EXPECT_EQ(http::connection_ceiling(nofile), ceiling) << nofile;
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
        {"total", {"--max-connections", "80"}, {}, " 70 over TCP, 80 in all\n"},
        {"total from environment", {}, {{"MIRN_TAVRIN_MAX_CONNECTIONS", "800"}}, " 700 over TCP, 800 in all\n"},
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
