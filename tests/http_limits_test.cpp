// The HTTP layer under requests that stall, declare too much, or make a reader throw: each one is
// answered or dropped, and the server goes on serving everyone else.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http.hpp"
#include "support/harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

using th::closed_by_server;
using th::count;
using th::health_on;
using th::JSON_CT;
using th::PING;
const std::string BODY_400_PREFIX = "Failed to parse the request body as JSON: ";

// Connection error lines of one text go out at most once a second, each saying how many were left
// out before it: the lines of `text` and the failures they account for.
struct ErrorLines {
    size_t lines = 0, accounted = 0;
};
ErrorLines error_lines(const std::string& out, const std::string& text) {
    ErrorLines e;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) == std::string::npos) continue;
        ++e.lines;
        ++e.accounted;
        auto at = line.find(" suppressed=");
        if (at != std::string::npos) e.accounted += std::stoul(line.substr(at + 12));
    }
    return e;
}

// A field of /proc/<pid>/status, in kB (-1 when absent).
long status_kb(int pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// ---- requests that make no progress ------------------------------------------------------------

// Short enough to keep the test quick, long enough that a test thread descheduled on a busy machine
// does not look like a stalled client: the slow body below sends a piece every tenth of it.
constexpr auto STALL = std::chrono::milliseconds(3000);

th::ServerOptions short_stall() {
    th::ServerOptions o;
    o.env["MIRN_TAVRIN_STALL_TIMEOUT_MS"] = std::to_string(STALL.count());
    return o;
}

TEST(HttpStall, StalledRequestsAreDroppedIdleConnectionsStay) {
    th::Server srv(short_stall());
    auto connect = [&] {
        int fd = th::unix_connect(srv.rpc_sock);
        EXPECT_GE(fd, 0);
        return fd;
    };

    // A header that keeps dribbling in never completes: it must not hold its connection.
    std::vector<int> dribbling;
    for (int i = 0; i < 20; ++i) {
        dribbling.push_back(connect());
        th::send_all(dribbling.back(), "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    }
    // A body that stops one byte short of its length.
    std::vector<int> stalled;
    const std::string stalled_head = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(http::RPC_BODY_LIMIT) + "\r\n\r\n";
    for (int i = 0; i < 5; ++i) {
        stalled.push_back(connect());
        th::send_all(stalled.back(), stalled_head + std::string(http::RPC_BODY_LIMIT - 1, ' '));
    }
    // Idle connections after a finished request: nothing of a request is pending.
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(connect());
        ASSERT_EQ(health_on(idle.back()), 200);
    }
    // A body that takes longer than the limit in all but never pauses that long, and keeps within
    // what its length allows (the limit plus a second per 64 KiB), is served.
    const std::string slow_body = PING + std::string(512 * 1024 - PING.size(), ' ');
    int slow = connect();
    th::send_all(slow, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(slow_body.size()) + "\r\n\r\n");
    size_t slow_sent = 0;
    const auto slow_step = STALL / 10;
    auto next_piece = Clock::now() + slow_step;

    const auto start = Clock::now();
    auto all_closed = [](const std::vector<int>& fds) {
        for (int fd : fds)
            if (!closed_by_server(fd)) return false;
        return true;
    };
    while (Clock::now() - start < std::chrono::seconds(120) &&
           !(all_closed(dribbling) && all_closed(stalled) && slow_sent == slow_body.size())) {
        for (int fd : dribbling) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (slow_sent < slow_body.size() && Clock::now() >= next_piece) {
            size_t n = std::min<size_t>(slow_body.size() - slow_sent, slow_body.size() / 15 + 1);
            th::send_all(slow, slow_body.substr(slow_sent, n));
            slow_sent += n;
            next_piece = Clock::now() + slow_step;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (size_t i = 0; i < dribbling.size(); ++i) EXPECT_TRUE(closed_by_server(dribbling[i])) << "dribbling " << i;
    for (size_t i = 0; i < stalled.size(); ++i) EXPECT_TRUE(closed_by_server(stalled[i])) << "stalled " << i;
    auto slow_reply = th::parse_response(th::recv_until(slow, R"("jsonrpc":"2.0")"));
    EXPECT_EQ(slow_reply.status, 200) << slow_reply.raw;

    // Well past the limit, the idle connections are all still served.
    while (Clock::now() - start < 2 * STALL) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (size_t i = 0; i < idle.size(); ++i) {
        EXPECT_FALSE(closed_by_server(idle[i])) << "idle " << i;
        EXPECT_EQ(health_on(idle[i]), 200) << "idle " << i;
    }
    // 25 dropped, logged at most once a second: the lines account for no more than that.
    const ErrorLines timeouts = error_lines(srv.out(), "HTTP connection error: The socket was closed due to a timeout");
    EXPECT_GE(timeouts.lines, 1u) << srv.out();
    EXPECT_LE(timeouts.accounted, 25u) << srv.out();
    for (auto* fds : {&dribbling, &stalled, &idle})
        for (int fd : *fds) ::close(fd);
    ::close(slow);
}

TEST(HttpStall, ThousandIdleConnectionsStayOpen) {
    th::Server srv(short_stall());
    std::vector<int> idle;
    // Each one answered once: a new connection must send a request within the limit, an idle one
    // after its answer may wait however long.
    for (int i = 0; i < 1000; ++i) {
        int fd = th::unix_connect(srv.rpc_sock);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
        ASSERT_EQ(health_on(fd), 200) << i;
    }
    std::this_thread::sleep_for(2 * STALL);
    size_t open = 0, served = 0;
    for (int fd : idle) {
        if (!closed_by_server(fd)) ++open;
        if (health_on(fd) == 200) ++served;
        ::close(fd);
    }
    EXPECT_EQ(open, 1000u);
    EXPECT_EQ(served, 1000u);
}

// The descriptors that downloads hold in the server: sockets, and blobs open for sending.
struct Held {
    size_t sockets = 0, blobs = 0;
};
Held held_descriptors(const th::Server& srv) {
    Held h;
    const std::string blob_dir = srv.data_dir + "/files/attachments/";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(srv.pid()) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:", 0) == 0) ++h.sockets;
        else if (target.rfind(blob_dir, 0) == 0) ++h.blobs;
    }
    return h;
}

// Everything the peer sends until it closes (or `timeout` passes).
std::string read_to_close(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return th::recv_until(fd, "", timeout);
}

// Reads one whole answer slowly, never pausing as long as the stall limit.
th::HttpResponse read_slowly(int fd) {
    std::string got;
    for (const auto give_up = Clock::now() + std::chrono::seconds(120); Clock::now() < give_up;) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const auto head = th::parse_response(got.substr(0, head_end + 4));
            const std::string length = head.header("content-length");
            if (!length.empty() && got.size() >= head_end + 4 + std::stoull(length)) break;
        }
        std::this_thread::sleep_for(STALL / 10);
    }
    return th::parse_response(got);
}

// Answers far larger than the socket buffers, to clients that read nothing of them: a download
// (sent from its open file) and a call's answer (from memory).
TEST(HttpStall, AnswersNobodyReadsAreDropped) {
    th::Server srv(short_stall());
    const std::string boss = "boss@example.org";
    ASSERT_EQ(srv.rpc_as(boss, "user.me")["result"]["authenticated"], true);
    // About 1.4 MiB (of zero bytes).
    const size_t size = 3 * 480 * 1024;
    const std::string b64(size / 3 * 4, 'A');
    json up = srv.rpc_as(boss, "attachment.upload", {{"filename", "big.bin"}, {"data", b64}});
    ASSERT_TRUE(up.contains("result")) << up.dump().substr(0, 300);
    const uint64_t id = up["result"]["id"];
    const std::string download =
        th::build_request("GET", "/api/attachment/" + std::to_string(id), {{"X-Mirn-User", boss}}, "", true);
    const json get_call = {{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "attachment.get"},
                           {"params", {{"id", id}, {"include_data", true}}}};
    const std::string rpc = th::build_request(
        "POST", "/rpc", {{"Content-Type", "application/json"}, {"X-Mirn-User", boss}}, get_call.dump(), true);
    auto connect = [&](const std::string& request) {
        int fd = th::unix_connect(srv.rpc_sock);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(th::send_all(fd, request));
        return fd;
    };

    const Held before = held_descriptors(srv);
    EXPECT_EQ(before.blobs, 0u);
    // Readers that take nothing: each holds its socket (and a download its open blob) until the limit strikes.
    std::vector<int> stalled;
    for (int i = 0; i < 3; ++i) stalled.push_back(connect(download));
    EXPECT_TRUE(th::eventually([&] { return held_descriptors(srv).blobs == 3; }))
        << held_descriptors(srv).blobs << " blobs open";
    for (int i = 0; i < 3; ++i) stalled.push_back(connect(rpc));

    // Readers that take the answer slowly, but never pause as long as the limit, get all of it.
    int slow = connect(download);
    auto slow_download = read_slowly(slow);
    EXPECT_EQ(slow_download.status, 200);
    EXPECT_EQ(slow_download.body.size(), size);
    EXPECT_EQ(slow_download.body, std::string(size, '\0'));
    ASSERT_TRUE(th::send_all(slow, rpc));
    auto slow_rpc = read_slowly(slow);
    EXPECT_EQ(slow_rpc.status, 200);
    const json answer = json::parse(slow_rpc.body, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer.contains("result") && answer["result"].value("data", "") == b64)
        << slow_rpc.body.substr(0, 300);
    ::close(slow);

    // The stalled ones are dropped (the limit is the server's promise: 90 s is slack for a loaded
    // machine), and their descriptors come back.
    const bool dropped = th::eventually(
        [&] {
            Held now = held_descriptors(srv);
            return now.blobs == 0 && now.sockets <= before.sockets;
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(dropped) << held_descriptors(srv).sockets << " sockets (" << before.sockets << " before), "
                         << held_descriptors(srv).blobs << " blobs open";
    for (size_t i = 0; i < stalled.size(); ++i) {
        SCOPED_TRACE("stalled " + std::to_string(i));
        const std::string got = read_to_close(stalled[i]);
        EXPECT_EQ(th::parse_response(got).status, 200) << got.substr(0, 300);
        EXPECT_LT(got.size(), size) << "the answer is cut short";
        EXPECT_TRUE(closed_by_server(stalled[i]));
        ::close(stalled[i]);
    }
    EXPECT_TRUE(srv.wait_for_log("HTTP connection error: The socket was closed due to a timeout"));
    EXPECT_LE(error_lines(srv.out(), "HTTP connection error: The socket was closed due to a timeout").accounted,
              stalled.size())
        << srv.out();
    EXPECT_EQ(srv.http("GET", "/health").status, 200);
}

// ---- bodies over the limit, on every route --------------------------------------------------

TEST(HttpBodyLimit, DeclaredLengthOverTheLimitIsRefusedUnread) {
    struct Case {
        std::string method, target;
        Headers headers;
        std::string length;
        int status;
    };
    const std::string over = std::to_string(http::RPC_BODY_LIMIT + 1);
    const Case cases[] = {
        {"GET", "/health", {}, "104857600", 413},
        {"GET", "/health", {}, "1000000000000", 413},
        {"HEAD", "/health", {}, "1000000000000", 413},
        {"GET", "/openrpc.json", {}, over, 413},
        {"GET", "/.well-known/mirnservice.json", {}, over, 413},
        {"GET", "/api/attachment/5", {}, "104857600", 413},
        {"POST", "/rpc", JSON_CT, "1000000000000", 413},
        // The router's own refusals come first; the body is left unread all the same.
        {"GET", "/nothing", {}, "104857600", 404},
        {"POST", "/health", {}, "104857600", 405},
        {"POST", "/rpc", {}, "104857600", 415},
        {"GET", "/api/attachment/x", {}, "104857600", 400},
    };
    th::Server srv;
    // New connections go round the server's connection threads: each is first used here, so that
    // what a thread sets up on its first connection (and a sanitizer's stack for it) is not counted.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(srv.http("GET", "/health").status, 200);
    const long rss_before = status_kb(srv.pid(), "VmRSS");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " Content-Length: " + c.length);
        int fd = th::unix_connect(srv.rpc_sock);
        ASSERT_GE(fd, 0);
        Headers h = c.headers;
        h.emplace_back("Content-Length", c.length);
        // A first piece of the body goes with the header; the rest never comes.
        th::send_all(fd, th::build_request(c.method, c.target, h, std::string(1024, 'x'), true));
        auto r = th::parse_response(th::recv_until(fd, ""));
        EXPECT_EQ(r.status, c.status) << r.raw;
        EXPECT_EQ(r.header("connection"), "close");
        if (c.status == 413 && c.method != "HEAD") {
            EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
        }
        if (c.method == "HEAD" && r.status != 0) {
            EXPECT_EQ(r.raw.substr(r.raw.find("\r\n\r\n") + 4), "");  // no text after a HEAD's header
        }
        ::close(fd);
    }
    EXPECT_LT(status_kb(srv.pid(), "VmRSS") - rss_before, 16 * 1024) << "kB";
    EXPECT_TRUE(srv.running());
    EXPECT_EQ(srv.http("GET", "/health").status, 200);
}

TEST(HttpBodyLimit, ChunkedBodyOverTheLimitIsRefusedOnEveryRoute) {
    th::Server srv;
    std::string chunk(1 << 20, ' ');
    std::string body;
    for (int i = 0; i < 3; ++i) body += "100000\r\n" + chunk + "\r\n";
    body += "0\r\n\r\n";
    for (const char* target : {"/health", "/api/attachment/5"}) {
        SCOPED_TRACE(target);
        auto r = th::parse_response(th::unix_exchange(
            srv.rpc_sock, th::build_request("GET", target, {{"Transfer-Encoding", "chunked"}}, body, true)));
        EXPECT_EQ(r.status, 413) << r.raw.substr(0, 200);
        EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
        EXPECT_EQ(r.header("connection"), "close");
    }
    // Within the limit a body of a GET route is read past and the connection kept.
    int fd = th::unix_connect(srv.rpc_sock);
    th::send_all(fd, th::build_request("GET", "/health", {}, std::string(http::RPC_BODY_LIMIT, 'x'), true));
    auto r = th::parse_response(th::recv_until(fd, R"("version":"0.5.0"})"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("connection"), "");
    EXPECT_EQ(health_on(fd), 200);
    ::close(fd);
}

// ---- the memory of bodies in progress ------------------------------------------------------------

// Bodies that declare the body limit and send a few bytes of it, holding their share of the body
// memory; stall limits that never strike while a test runs.
class HttpBodyMemory : public ::testing::Test {
protected:
    static constexpr size_t IN_ALL = http::BODY_MEMORY_LIMIT / http::RPC_BODY_LIMIT;
    static constexpr size_t OVER_TCP = http::TCP_BODY_MEMORY_LIMIT / http::RPC_BODY_LIMIT;

    void SetUp() override {
        th::ServerOptions o;
        o.args = {"--stall-timeout-ms", "3600000", "--lorimesh-bind", "127.0.0.1:0"};
        srv.emplace(o);
        tcp = th::tcp_of(*srv);
    }
    void TearDown() override {
        if (trickler.joinable()) {
            trickler.request_stop();
            trickler.join();
        }
        for (int fd : holders) ::close(fd);
    }

    int connect(bool over_tcp) const { return over_tcp ? tcp.connect() : th::unix_connect(srv->rpc_sock); }
    // The header of a POST whose body is as large as allowed.
    static std::string big_post(bool expect_continue) {
        Headers h = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(http::RPC_BODY_LIMIT)}};
        if (expect_continue) h.emplace_back("Expect", "100-continue");
        return th::build_request("POST", "/rpc", h, "", true);
    }
    // A holder: the server asks for the body once its share is taken, so the next request finds it gone.
    void hold(bool over_tcp) {
        const int fd = connect(over_tcp);
        ASSERT_GE(fd, 0);
        const std::string got = th::send_all(fd, big_post(true)) ? th::recv_until(fd, "\r\n\r\n") : "";
        const bool asked = got.rfind("HTTP/1.1 100 Continue\r\n", 0) == 0 && th::send_all(fd, "[ ");
        {
            // Only now: the trickler's bytes must follow the header.
            std::lock_guard lock(mutex);
            holders.push_back(fd);
        }
        ASSERT_TRUE(asked) << got.substr(0, 300);
    }
    // TCP requests being read must bring 500 bytes a second over each 10 s: a few KB a second each,
    // far from the declared length however long the test runs.
    void keep_tcp_holders_sending() {
        trickler = std::jthread([this](std::stop_token stop) {
            const std::string piece(2048, ' ');
            while (!stop.stop_requested()) {
                {
                    std::lock_guard lock(mutex);
                    for (int fd : holders) ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
    }
    // One more such body is answered 503, unread, and its connection closed.
    void expect_busy(bool over_tcp) const {
        SCOPED_TRACE(over_tcp ? "over TCP" : "on rpc.sock");
        const int fd = connect(over_tcp);
        ASSERT_GE(fd, 0);
        th::send_all(fd, big_post(false) + "[ ");
        const auto r = th::parse_response(th::recv_until(fd, std::string(http::TEXT_503)));
        EXPECT_EQ(r.status, 503) << r.raw.substr(0, 300);
        EXPECT_EQ(r.body, http::TEXT_503);
        EXPECT_EQ(r.header("retry-after"), "1");
        EXPECT_TRUE(th::closed_within(fd));
        ::close(fd);
    }

    std::optional<th::Server> srv;
    th::TcpAddr tcp;
    std::mutex mutex;  // holders, shared with the trickler
    std::vector<int> holders;
    std::jthread trickler;
};

TEST_F(HttpBodyMemory, RpcSockBodiesFillTheWholeBound) {
    for (size_t i = 0; i < IN_ALL; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(hold(false));
    }
    for (bool over_tcp : {false, true}) expect_busy(over_tcp);
    // The server sees the holder go on its own time.
    {
        std::lock_guard lock(mutex);
        ::close(holders.back());
        holders.pop_back();
    }
    EXPECT_TRUE(th::eventually([&] { return srv->http("POST", "/rpc", JSON_CT, PING).status == 200; }));
    EXPECT_TRUE(srv->running());
}

TEST_F(HttpBodyMemory, TcpBodiesFillOnlyTheirPart) {
    keep_tcp_holders_sending();
    for (size_t i = 0; i < OVER_TCP; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(hold(true));
    }
    expect_busy(true);
    // rpc.sock's half is left: a body as large as allowed is still read and answered.
    const auto r = srv->http("POST", "/rpc", JSON_CT, PING + std::string(http::RPC_BODY_LIMIT - PING.size(), ' '));
    EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
    // The holders were all the while in progress: TCP's part is still full.
    expect_busy(true);
    EXPECT_TRUE(srv->running());
}

// ---- bodies that make the reader throw --------------------------------------------------------

TEST(HttpBodyReader, NumbersBeyondTheRangeOfADoubleAreUnparsable) {
    th::Server srv;
    for (const std::string& number : {std::string("1e400"), std::string("-1e400"), std::string(400, '9')}) {
        // Small bodies are parsed on the I/O thread, larger ones on the worker pool.
        for (size_t pad : {0, 5000}) {
            SCOPED_TRACE(number.substr(0, 10) + " padded by " + std::to_string(pad));
            std::string body = R"({"jsonrpc":"2.0","id":1,"method":"system.ping","params":{"n":)" + number + "}}" +
                               std::string(pad, ' ');
            auto r = srv.http("POST", "/rpc", JSON_CT, body);
            EXPECT_EQ(r.status, 400) << r.raw;
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            // The reader's message is quoted up to 200 bytes.
            const std::string message = "number overflow parsing '" + number + "'";
            EXPECT_EQ(r.body, BODY_400_PREFIX + (message.size() <= 200 ? message : message.substr(0, 200) + "\xE2\x80\xA6"));
            ASSERT_TRUE(srv.running());
        }
    }
    EXPECT_EQ(srv.out().find("rpc.dispatch"), std::string::npos);
    EXPECT_EQ(srv.http("POST", "/rpc", JSON_CT, PING).status, 200);
}

TEST(HttpBodyReader, OversizedTrailerFieldIsRefused) {
    th::Server srv;
    const std::string trailer = "0\r\nX-Trailer: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    struct Case {
        std::string method, target;
        Headers headers;
    };
    const Case cases[] = {
        {"POST", "/rpc", {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}},
        {"GET", "/health", {{"Transfer-Encoding", "chunked"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto raw = th::unix_exchange(srv.rpc_sock, th::build_request(c.method, c.target, c.headers, "2\r\n{}\r\n" + trailer));
        EXPECT_EQ(th::parse_response(raw).status, 431) << raw;
        ASSERT_TRUE(srv.running());
    }
    const std::string line = "ERROR mirn_tavrin_server: HTTP connection error: header limit exceeded";
    // Both logged, the second one left out when it came within a second of the first.
    ASSERT_TRUE(srv.wait_for_log(line)) << srv.out();
    EXPECT_LE(error_lines(srv.out(), line).accounted, 2u) << srv.out();
    EXPECT_EQ(srv.out().find("Task failed"), std::string::npos) << srv.out();
    EXPECT_EQ(srv.http("GET", "/health").status, 200);
}

TEST(HttpPoolTask, OutOfMemoryWhileParsingIsAnswered500) {
    if (th::kSanitized) GTEST_SKIP() << "a sanitized server reserves its memory up front; data limits mean nothing there";
    th::Server srv;
    ASSERT_EQ(srv.http("GET", "/health").status, 200);
    const int pid = srv.pid();
    rlimit old{};
    if (::prlimit(pid, RLIMIT_DATA, nullptr, &old) != 0) GTEST_SKIP() << "prlimit: " << std::strerror(errno);
    // Room to read a 2 MB body, not to parse it: the reader's buffer for a 2 MB string outgrows it.
    const long data_kb = status_kb(pid, "VmData");
    ASSERT_GT(data_kb, 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(data_kb + 4096) * 1024;
    if (::prlimit(pid, RLIMIT_DATA, &low, nullptr) != 0) GTEST_SKIP() << "prlimit: " << std::strerror(errno);
    auto r = srv.http("POST", "/rpc", JSON_CT, "\"" + std::string(http::RPC_BODY_LIMIT - 2, 'a') + "\"");
    ::prlimit(pid, RLIMIT_DATA, &old, nullptr);

    EXPECT_EQ(r.status, 500) << r.raw;
    ASSERT_TRUE(srv.running());
    EXPECT_EQ(srv.http("GET", "/health").status, 200);
    EXPECT_TRUE(srv.wait_for_log("ERROR mirn_tavrin_server: RPC request failed: std::bad_alloc")) << srv.out();
}

}  // namespace
