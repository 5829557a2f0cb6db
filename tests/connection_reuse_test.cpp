// Places given back: when a share of the connections is full, its longest-idle connection is closed
// for a newcomer, a request in progress never is, and events.sock's subscribers have a cap of their own.
// The connections live on several threads and are closed from the accept side: concurrency label.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.hpp"
#include "support/harness.hpp"

namespace {
namespace reuse {

using Clock = std::chrono::steady_clock;

const std::string REFUSED = "WARN mirn_tavrin_server: Too many connections: closed a new one";
const std::string GIVEN_BACK = "WARN mirn_tavrin_server: Closed an idle connection for a new one";

using th::closed_within;

using th::tcp_of;

th::Server on_loopback(std::vector<std::string> more) {
    th::ServerOptions o;
    o.args = {"--lorimesh-bind", "[::1]:0"};
    o.args.insert(o.args.end(), more.begin(), more.end());
    return th::Server(o);
}

enum class Via { Tcp, Local };

struct Opener {
    th::Server& srv;
    th::TcpAddr tcp;
    int open(Via via) const { return via == Via::Tcp ? th::tcp_connect(tcp.host, tcp.port) : th::unix_connect(srv.rpc_sock); }
    // A new connection served: the harness's own probes of rpc.sock may take a moment to be counted out.
    // `opened` is when the one served was opened.
    int served(Via via, Clock::time_point* opened = nullptr) const {
        int got = -1;
        th::eventually([&] {
            if (opened) *opened = Clock::now();
            int fd = open(via);
            if (fd >= 0 && th::health_on(fd) == 200) {
                got = fd;
                return true;
            }
            if (fd >= 0) ::close(fd);
            return false;
        });
        return got;
    }
};

void close_all(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
}

// ---- a full share gives back its longest-idle connection ---------------------------------------

TEST(ConnectionReuse, FullShareClosesItsLongestIdleConnectionForANewOne) {
    if (!th::ipv6_loopback_available()) GTEST_SKIP() << "no [::1] on this machine";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<Via> fill;  // used in this order, so the first is idle longest
        Via newcomer;
        std::string line;
    };
    const std::vector<Via> twelve_tcp(12, Via::Tcp);
    std::vector<Via> whole_total = twelve_tcp;
    whole_total.insert(whole_total.end(), {Via::Local, Via::Local});
    const std::vector<Case> cases = {
        {"a peer's share", {"--max-connections-per-peer", "4"}, {Via::Tcp, Via::Tcp, Via::Tcp, Via::Tcp}, Via::Tcp,
         " peer=::1 closed=::1 cap=peer limit=4"},
        // 16 in all, of which events.sock has 2 and rpc.sock keeps 2: TCP's share is 12, the calls' 14.
        {"TCP's share", {"--max-connections", "16"}, twelve_tcp, Via::Tcp, " peer=::1 closed=::1 cap=tcp limit=12"},
        {"the total, for rpc.sock", {"--max-connections", "16"}, whole_total, Via::Local,
         " peer=rpc.sock closed=::1 cap=total limit=14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        th::Server srv = on_loopback(c.args);
        const Opener at{srv, tcp_of(srv)};
        std::vector<int> held;
        for (Via via : c.fill) {
            held.push_back(at.served(via));
            ASSERT_GE(held.back(), 0) << held.size();
        }

        // The others are used once more, so the first is idle longest by a wide margin (a
        // connection goes idle on its own thread, a moment after its answer is out).
        for (size_t i = 1; i < held.size(); ++i) ASSERT_EQ(th::health_on(held[i]), 200) << i;

        // A newcomer is served, and the one idle longest goes for it; so does one more for the next.
        int fresh = at.open(c.newcomer);
        ASSERT_GE(fresh, 0);
        EXPECT_EQ(th::health_on(fresh), 200) << srv.out();
        EXPECT_TRUE(closed_within(held[0]));
        ::close(held[0]);
        held[0] = fresh;
        int next = at.open(c.newcomer);
        ASSERT_GE(next, 0);
        EXPECT_EQ(th::health_on(next), 200) << srv.out();
        std::vector<int> open;
        ASSERT_TRUE(th::eventually([&] {
            open.clear();
            for (int fd : held)
                if (!th::closed_by_server(fd)) open.push_back(fd);
            return open.size() == held.size() - 1;
        })) << open.size();
        EXPECT_TRUE(srv.wait_for_log(GIVEN_BACK + c.line)) << srv.out();
        EXPECT_EQ(th::count(srv.out(), REFUSED), 0u) << srv.out();
        // The others were left alone and are served as before.
        for (int fd : open) EXPECT_EQ(th::health_on(fd), 200);
        EXPECT_EQ(th::health_on(next), 200);
        close_all(held);
        ::close(next);
    }
}

// ---- a request that has reached the server is answered ----------------------------------------

TEST(ConnectionReuse, RequestWrittenIntoTheLongestIdleConnectionIsAnswered) {
    if (!th::ipv6_loopback_available()) GTEST_SKIP() << "no [::1] on this machine";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        size_t share;
        Via via;
        std::string request, expect;  // written into the longest-idle connection, and its answer
    };
    const std::string ping = th::build_request("POST", "/rpc", th::JSON_CT, th::PING, true);
    const std::vector<Case> cases = {
        {"a peer's share, a call", {"--max-connections-per-peer", "4"}, 4, Via::Tcp, ping, R"("pong":true)"},
        {"TCP's share, GET /health", {"--max-connections", "16"}, 12, Via::Tcp,
         th::build_request("GET", "/health", {}, "", true), R"("version")"},
        // Half a request is a request begun: it is waited for, never closed for the newcomer.
        {"a peer's share, half a header", {"--max-connections-per-peer", "4"}, 4, Via::Tcp,
         "GET /health HTTP/1.1\r\nHo", R"("version")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        th::Server srv = on_loopback(c.args);
        const Opener at{srv, tcp_of(srv)};
        std::vector<int> held;
        for (size_t i = 0; i < c.share; ++i) {
            held.push_back(at.served(c.via));
            ASSERT_GE(held.back(), 0) << i;
        }
        for (size_t i = 1; i < held.size(); ++i) ASSERT_EQ(th::health_on(held[i]), 200) << i;

        // The oldest's next request is in its socket, not yet read, when the newcomer comes: the
        // server is stopped meanwhile, so its threads see both at once when it goes on.
        ASSERT_EQ(::kill(srv.pid(), SIGSTOP), 0);
        ASSERT_TRUE(th::send_all(held[0], c.request));
        int fresh = at.open(c.via);
        ASSERT_EQ(::kill(srv.pid(), SIGCONT), 0);
        ASSERT_GE(fresh, 0);
        EXPECT_EQ(th::health_on(fresh), 200) << srv.out();
        if (c.request.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(th::send_all(held[0], "st: x\r\n\r\n"));
        const std::string got = th::recv_until(held[0], c.expect);
        EXPECT_EQ(th::parse_response(got).status, 200) << got;
        EXPECT_NE(got.find(c.expect), std::string::npos) << got;

        // Another idle one went for the newcomer.
        ASSERT_TRUE(th::eventually([&] {
            size_t closed = 0;
            for (size_t i = 1; i < held.size(); ++i) closed += th::closed_by_server(held[i]) ? 1 : 0;
            return closed == 1;
        })) << srv.out();
        EXPECT_TRUE(srv.wait_for_log(GIVEN_BACK)) << srv.out();
        close_all(held);
        ::close(fresh);
    }
}

// A connection given back still takes a request whose first byte comes within 10 ms of the
// newcomer's accept, on either listener, whole or with its body later: it is answered, with
// `Connection: close`. Its share holds one idle connection, so which one goes is known. The
// give-back happens at the accept, so a request sent within half that time of the newcomer's
// connect is surely within it; a round the test could not send that soon (a loaded machine) proves
// nothing and is tried again with the next idle connection.
TEST(ConnectionReuse, RequestJustAfterTheGiveBackIsAnswered) {
    if (!th::ipv6_loopback_available()) GTEST_SKIP() << "no [::1] on this machine";
    constexpr auto SOON = std::chrono::milliseconds(5);
    constexpr int ROUNDS = 40, WANTED = 3;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        size_t busy;  // places of the share held by requests still being read
        Via via;
        bool body_later;  // past the 10 ms, in a segment of its own
    };
    // 8 in all: the calls' share is 7. rpc.sock's requests still being read are never given back.
    const std::vector<std::string> eight = {"--max-connections", "8", "--stall-timeout-ms", "3600000"};
    const std::vector<Case> cases = {
        {"rpc.sock, whole", eight, 6, Via::Local, false},
        {"rpc.sock, in pieces", eight, 6, Via::Local, true},
        {"TCP, in pieces", {"--max-connections-per-peer", "1"}, 0, Via::Tcp, true},
    };
    const std::string call = th::build_request("POST", "/rpc", th::JSON_CT, th::PING, true);
    const size_t head_end = call.find("\r\n\r\n") + 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        th::Server srv = on_loopback(c.args);
        const Opener at{srv, tcp_of(srv)};
        std::vector<int> busy;
        for (size_t i = 0; i < c.busy; ++i) {
            busy.push_back(at.open(c.via));
            ASSERT_GE(busy.back(), 0) << i;
            ASSERT_TRUE(th::send_all(busy.back(), "GET /health HTTP/1.1\r\nHo"));
        }
        int given = at.served(c.via);  // the share's one idle connection
        ASSERT_GE(given, 0);

        int conclusive = 0;
        for (int round = 0; round < ROUNDS && conclusive < WANTED; ++round) {
            SCOPED_TRACE(round);
            // Served, so admitted: the idle one's place is already given. A newcomer that comes
            // before the last one's answer has left it idle is refused, and gives nothing.
            Clock::time_point sent_from;
            const int fresh = at.served(c.via, &sent_from);
            ASSERT_GE(fresh, 0) << srv.out();
            const bool sent = th::send_all(given, c.body_later ? call.substr(0, head_end) : call);
            const bool soon = Clock::now() - sent_from < SOON;
            if (soon) {
                ASSERT_TRUE(sent) << "the given-back connection refused the request";
                if (c.body_later) {
                    std::this_thread::sleep_for(4 * SOON);
                    ASSERT_TRUE(th::send_all(given, call.substr(head_end))) << "the connection ended before the body";
                }
                const th::HttpResponse r = th::parse_response(th::recv_until(given, R"("pong":true)"));
                EXPECT_EQ(r.status, 200) << r.raw << srv.out();
                EXPECT_EQ(r.header("connection"), "close") << r.raw;
                EXPECT_TRUE(closed_within(given));
                ++conclusive;
            }
            ::close(given);
            given = fresh;
        }
        ::close(given);
        close_all(busy);
        if (conclusive == 0) GTEST_SKIP() << "no round sent its request soon enough on this machine";
        EXPECT_TRUE(srv.wait_for_log(GIVEN_BACK)) << srv.out();
    }
}

// ---- a slow request gives its place when TCP's share is full ------------------------------------

// A connection to the IPv4 loopback listener `to` from `source`, any address of 127/8; -1 on failure.
int connect_from(const std::string& source, const th::TcpAddr& to) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    dst.sin_port = htons(to.port);
    if (::inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1 || ::inet_pton(AF_INET, to.host.c_str(), &dst.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(ConnectionReuse, SlowBodyIsCutForAFreshPeerWhenTcpSharesFull) {
    // 16 in all, of which events.sock has 2 and rpc.sock keeps 2: TCP's share is 12, every place held
    // by one peer's body barely begun.
    th::ServerOptions o;
    o.args = {"--lorimesh-bind", "127.0.0.1:0", "--max-connections", "16"};
    th::Server srv(o);
    const th::TcpAddr tcp = tcp_of(srv);
    ASSERT_EQ(tcp.host, "127.0.0.1");
    const std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n{";
    std::vector<int> slow;
    for (int i = 0; i < 12; ++i) {
        slow.push_back(connect_from("127.0.0.2", tcp));
        if (slow.back() < 0) GTEST_SKIP() << "cannot connect from 127.0.0.2 here";
        ASSERT_TRUE(th::send_all(slow.back(), head));
    }
    // The slow peer's own newcomer takes nothing from it: it is refused.
    int own = connect_from("127.0.0.2", tcp);
    ASSERT_GE(own, 0);
    EXPECT_TRUE(closed_within(own));
    ::close(own);
    EXPECT_TRUE(srv.wait_for_log(REFUSED + " peer=127.0.0.2 cap=tcp limit=12")) << srv.out();

    // A fresh peer is served: it takes the place of the request that has sent least for its age,
    // once that has shown itself below the minimum rate.
    const auto began = Clock::now();
    std::vector<int> fresh;
    for (const char* peer : {"127.0.0.3", "127.0.0.4"}) {
        SCOPED_TRACE(peer);
        ASSERT_TRUE(th::eventually([&] {
            int fd = connect_from(peer, tcp);
            if (fd >= 0 && th::health_on(fd) == 200) {
                fresh.push_back(fd);
                return true;
            }
            if (fd >= 0) ::close(fd);
            return false;
        })) << srv.out();
    }
    // The second newcomer takes the first one's place where that has gone back to waiting by then,
    // else another slow request's. A cut request's own task closes it, perhaps after the newcomer
    // was answered.
    size_t cut = 0;
    bool first_given_back = false;
    std::vector<bool> gone(slow.size(), false);
    EXPECT_TRUE(th::eventually([&] {
        for (size_t i = 0; i < slow.size(); ++i)
            if (!gone[i] && th::closed_by_server(slow[i])) {
                gone[i] = true;
                ++cut;
            }
        if (!first_given_back) first_given_back = th::closed_by_server(fresh[0]);
        return cut >= 1 && cut + (first_given_back ? 1 : 0) >= 2;
    }));
    // Past the minimum rate's first window (10 s) every slow body is cut by that rule anyway, and
    // places come free for everyone: on a machine that slow, only the above holds.
    if (Clock::now() - began < std::chrono::seconds(5)) {
        EXPECT_EQ(cut + (first_given_back ? 1 : 0), 2u);
        EXPECT_TRUE(srv.wait_for_log("WARN mirn_tavrin_server: Closed a slow request for a new one peer=127.0.0.3 "
                                     "closed=127.0.0.2 cap=tcp limit=12"))
            << srv.out();
        // Cut on our side: no error of the peer's is reported for it.
        EXPECT_EQ(th::count(srv.out(), "HTTP TCP connection error"), 0u) << srv.out();
    }
    close_all(slow);
    close_all(fresh);
}

// ---- a request in progress is never closed for a newcomer ---------------------------------------

TEST(ConnectionReuse, RequestsInProgressAreNeverClosedForANewOne) {
    // On rpc.sock, where a request in progress is never cut however slowly it comes, so the test may
    // take as long as the machine needs: 8 in all, of which events.sock has 1, leaves 7 for calls.
    th::ServerOptions o;
    o.args = {"--max-connections", "8"};
    th::Server srv(o);
    const Opener at{srv, {}};

    // Every place holds a request in progress, each in one of three states. The half-sent ones send
    // a whole request and the start of the next together: once the first is answered, the server
    // holds the start of the second.
    const std::string health = th::build_request("GET", "/health", {}, "", true);
    const std::string version = R"("version":"0.5.0"})";
    const std::string ping_head = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(th::PING.size()) + "\r\n\r\n";
    struct Busy {
        const char* name;
        std::string start, rest;  // sent now, and once the newcomer has been refused
        std::string expect;       // what the rest is answered with
        int fd = -1;
    };
    std::vector<Busy> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back({"header half sent", health + "GET /health HTTP/1.1\r\nHost: x\r\n", "\r\n", version});
        busy.push_back({"body half sent", health + ping_head + th::PING.substr(0, 10), th::PING.substr(10), R"("result")"});
    }
    for (auto& b : busy) {
        SCOPED_TRACE(b.name);
        b.fd = at.served(Via::Local);
        ASSERT_GE(b.fd, 0);
        ASSERT_TRUE(th::send_all(b.fd, b.start));
        ASSERT_NE(th::recv_until(b.fd, version).find(version), std::string::npos);
    }
    // The last one's answers (51 KB each) are far more than the sockets hold both ways, and it reads
    // nothing yet: once their first bytes are here, the server is writing. They stay within the
    // peer's read bucket, which anonymous requests for the document draw on.
    constexpr size_t ANSWERS = 512;
    std::string pipelined;
    for (size_t i = 0; i < ANSWERS; ++i) pipelined += th::build_request("GET", "/openrpc.json", {}, "", true);
    const int writing = at.served(Via::Local);
    ASSERT_GE(writing, 0);
    size_t sent = 0;
    auto send_more = [&] {
        if (sent >= pipelined.size()) return;
        ssize_t n = ::send(writing, pipelined.data() + sent, pipelined.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
    };
    send_more();
    pollfd first{writing, POLLIN, 0};
    ASSERT_TRUE(th::eventually([&] { return ::poll(&first, 1, 10) > 0; }));

    int fresh = at.open(Via::Local);
    ASSERT_GE(fresh, 0);
    EXPECT_TRUE(closed_within(fresh));
    ::close(fresh);
    EXPECT_TRUE(srv.wait_for_log(REFUSED + " peer=rpc.sock cap=total limit=7")) << srv.out();
    EXPECT_EQ(th::count(srv.out(), GIVEN_BACK), 0u) << srv.out();

    // Each request completes and is answered.
    for (auto& b : busy) {
        SCOPED_TRACE(b.name);
        ASSERT_TRUE(th::send_all(b.fd, b.rest));
        EXPECT_NE(th::recv_until(b.fd, b.expect).find(b.expect), std::string::npos);
    }
    // Every answer comes, whole: the writing was never cut.
    const std::string STATUS_LINE = "HTTP/1.1 200 OK\r\n";
    std::string got;
    size_t answers = 0;
    for (const auto deadline = Clock::now() + std::chrono::seconds(120); answers < ANSWERS && Clock::now() < deadline;) {
        send_more();
        char buf[65536];
        pollfd p{writing, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(writing, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        // Counted as they come; what is kept is too short to hold a whole status line again.
        answers += th::count(got, STATUS_LINE);
        got.erase(0, got.size() - std::min(got.size(), STATUS_LINE.size() - 1));
    }
    EXPECT_EQ(answers, ANSWERS);
    for (const auto& b : busy) ::close(b.fd);
    ::close(writing);
}

// ---- events.sock's own cap ---------------------------------------------------------------------

TEST(ConnectionReuse, SubscribersPastTheirCapAreClosedWhileRpcSockAnswers) {
    // An eighth of 16.
    th::ServerOptions o;
    o.args = {"--max-connections", "16", "--auth-mode", "dev"};
    th::Server srv(o);
    EXPECT_TRUE(srv.wait_for_log("Events socket cap: 2 subscribers")) << srv.out();

    auto poke = [&] { srv.rpc("read.mark", {{"channel_id", 999}, {"caller_id", 1}}); };
    std::vector<th::EventsClient> subscribers;
    for (int i = 0; i < 2; ++i) subscribers.push_back(th::subscribed_events(srv.events_sock, poke, "read.updated"));

    for (int i = 0; i < 3; ++i) {
        th::EventsClient late(srv.events_sock);
        EXPECT_TRUE(late.wait_closed()) << i;
        EXPECT_EQ(srv.http("GET", "/health").status, 200);
        EXPECT_TRUE(srv.rpc("system.ping").contains("result"));
    }
    EXPECT_TRUE(srv.wait_for_log(REFUSED + " peer=events.sock cap=events limit=2")) << srv.out();

    // The subscribers keep getting events, and a place that is given up is taken again.
    poke();
    for (auto& s : subscribers) EXPECT_TRUE(s.wait_for_event("read.updated").has_value());
    subscribers.pop_back();
    std::optional<th::EventsClient> again;
    ASSERT_TRUE(th::eventually([&] {
        th::EventsClient c(srv.events_sock);
        poke();
        if (!c.wait_for_event("read.updated", std::chrono::seconds(2))) return false;
        again.emplace(std::move(c));
        return true;
    }));
}

}  // namespace reuse
}  // namespace
