// The HTTP layer: service routes, the router's own answers, POST /rpc's body reader, connection
// handling, and the overlay TCP listener in its forms.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "http.hpp"
#include "routes.hpp"
#include "support/harness.hpp"

namespace {

using th::json;

using th::count;
using th::JSON_CT;
using th::PING;

// Splits a byte stream of responses (all with Content-Length) into its responses.
std::vector<th::HttpResponse> split_responses(const std::string& raw) {
    std::vector<th::HttpResponse> out;
    size_t pos = 0;
    while (pos < raw.size()) {
        // The blank line ends a header block. A tail that has no complete block ends the loop and
        // is dropped, so callers have to check how many responses came back.
        auto end = raw.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        auto head = th::parse_response(raw.substr(pos, end + 4 - pos));
        // An absent length counts as zero. The length alone moves the position on, so a HEAD
        // answer must not be in the stream: it names a body that is not sent, and the next
        // response would be cut up as that body.
        size_t len = std::stoul(head.header("content-length").empty() ? "0" : head.header("content-length"));
        // With pos 0, the blank line at 36 and a length of 5, the slice is 36 + 4 + 5 = 45 bytes
        // and the next response starts at 45. When the stream stops inside a body, substr gives
        // what there is and pos lands past the end, which ends the loop.
        out.push_back(th::parse_response(raw.substr(pos, end + 4 + len - pos)));
        pos = end + 4 + len;
    }
    return out;
}

// One server is started before the first test of this suite and shared by all of them, so these
// tests must not leave anything behind that another one would notice. Tests that need their own
// options, or that look at the log, start a server of their own.
class HttpRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { srv = new th::Server(); }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    static th::Server* srv;
};
th::Server* HttpRoutes::srv = nullptr;

TEST_F(HttpRoutes, Health) {
    auto r = srv->http("GET", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Compared as raw text, not as parsed JSON, so key order, spacing and the version string are
    // all part of what is checked. A new version number has to be changed here and in the manifest
    // test below.
    EXPECT_EQ(r.body, R"({"service":"mirn_tavrin","status":"ok","version":"0.5.0"})");
}

TEST_F(HttpRoutes, ManifestInProxyMode) {
    auto r = srv->http("GET", "/.well-known/mirnservice.json");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body,
              R"({"auth_mode":"proxy","capabilities":["chat","threads","attachments","search","federation",)"
              R"("activity_log"],"description":"Mirn Tavrin peer-to-peer support and ticketing platform RPC service",)"
              R"("name":"mirn_tavrin","protocol":"openrpc","socket":"rpc","title":"Mirn Tavrin Server","version":"0.5.0"})");
}

TEST_F(HttpRoutes, OpenRpcIsTheEmbeddedDocumentWithSortedKeys) {
    auto r = srv->http("GET", "/openrpc.json");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Parsing and dumping the embedded text gives it the same compact form as the answer, so the
    // way the source document is laid out does not matter to the comparison.
    auto embedded = json::parse(routes::openrpc_text());
    EXPECT_EQ(r.body, embedded.dump());
    EXPECT_EQ(json::parse(r.body)["openrpc"], "1.3.0");
}

TEST_F(HttpRoutes, RouterAnswers) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* allow;
    };
    // A known path with the wrong method is a 405 that lists the right ones; a trailing slash or
    // another letter case makes the path unknown, a 404. The query and the scheme and host of an
    // absolute target play no part in the match. The last id is 2^64 - 1, the largest that fits 64
    // bits.
    const Case cases[] = {
        {"POST", "/health", 405, "GET,HEAD"},
        {"PUT", "/openrpc.json", 405, "GET,HEAD"},
        {"DELETE", "/.well-known/mirnservice.json", 405, "GET,HEAD"},
        {"GET", "/rpc", 405, "POST"},
        {"HEAD", "/rpc", 405, "POST"},
        {"POST", "/api/attachment/5", 405, "GET,HEAD"},
        {"GET", "/nothing", 404, nullptr},
        {"GET", "/", 404, nullptr},
        {"GET", "/health/", 404, nullptr},
        {"GET", "/Health", 404, nullptr},
        {"GET", "/api/attachment/", 404, nullptr},
        {"GET", "/api/attachment/1/2", 404, nullptr},
        {"GET", "/health?verbose=1", 200, nullptr},
        {"GET", "http://localhost/health", 200, nullptr},
        // A well-formed id reaches the download handler, which wants a caller.
        {"GET", "/api/attachment/5", 401, nullptr},
        {"GET", "/api/attachment/18446744073709551615", 401, nullptr},
    };
    for (const auto& c : cases) {
        auto r = srv->http(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        // A null allow means the header is not looked at; it does not assert that there is none.
        if (c.allow) {
            EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.target;
        }
        if (c.status != 200) {
            EXPECT_EQ(r.body, "") << c.method << " " << c.target;
        }
    }
}

TEST_F(HttpRoutes, HeadIsTheGetHeaderWithoutBody) {
    for (const char* path : {"/health", "/.well-known/mirnservice.json", "/openrpc.json"}) {
        auto get = srv->http("GET", path);
        auto head = srv->http("HEAD", path);
        EXPECT_EQ(head.status, 200) << path;
        // HEAD has to announce the length of the body GET would send, so the GET answer of the
        // same path is fetched first and measured.
        EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size())) << path;
        EXPECT_EQ(head.header("content-type"), "application/json") << path;
        // Nothing follows the header block.
        EXPECT_EQ(head.raw.substr(head.raw.find("\r\n\r\n") + 4), "") << path;
    }
}

TEST_F(HttpRoutes, UnparsableAttachmentIdIs400) {
    // Each id fails in its own way: no digits, a sign, a fraction, 2^64 (one more than fits), a
    // broken percent escape, and digits followed by a letter. The last shows that the whole
    // segment must be a number, not just its start.
    for (const char* id : {"abc", "-1", "1.5", "18446744073709551616", "%zz", "1x"}) {
        auto r = srv->http("GET", std::string("/api/attachment/") + id);
        EXPECT_EQ(r.status, 400) << id;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << id;
        EXPECT_NE(r.body.find("Cannot parse"), std::string::npos) << id;
    }
    EXPECT_EQ(srv->http("GET", "/api/attachment/abc").body, "Invalid URL: Cannot parse `abc` to a `u64`");
    EXPECT_EQ(srv->http("GET", "/api/attachment/%31").status, 401);  // percent-decoded "1"
    // A leading plus sign is accepted as part of the number. The 401 is the proof: the id was
    // parsed and the request got as far as the handler that asks for a caller.
    EXPECT_EQ(srv->http("GET", "/api/attachment/+1").status, 401);
}

TEST(HttpRoutesDev, ManifestShowsDevMode) {
    th::Server srv({.args = {"--auth-mode", "dev"}});
    EXPECT_EQ(json::parse(srv.http("GET", "/.well-known/mirnservice.json").body)["auth_mode"], "dev");
}

// ---- POST /rpc: what the HTTP layer refuses before the front runs ----------------------------

TEST(HttpBody, ContentType) {
    struct Case {
        // No value sends no Content-Type header at all, while an empty string sends the header
        // with nothing in it. Both have to end in 415.
        std::optional<std::string> type;
        int status;
    };
    // Accepted are application/json and application types ending in +json, in either letter case,
    // with parameters after a semicolon. "application/json garbage" has no semicolon before the
    // extra word, so it is not a type with a parameter and is refused.
    const Case cases[] = {
        {std::nullopt, 415},
        {"text/plain", 415},
        {"application/jsonx", 415},
        {"application/x-www-form-urlencoded", 415},
        {"text/json", 415},
        {"json", 415},
        {"application/json garbage", 415},
        {"", 415},
        {"application/json", 200},
        {"application/json; charset=utf-8", 200},
        {"Application/JSON", 200},
        {"application/vnd.api+json", 200},
        {"application/ld+json;profile=\"a b\"", 200},
    };
    th::Server srv;
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> h;
        if (c.type) h.emplace_back("Content-Type", *c.type);
        auto r = srv.http("POST", "/rpc", h, PING);
        EXPECT_EQ(r.status, c.status) << (c.type ? *c.type : "(none)");
        if (c.status == 415) {
            EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        } else {
            EXPECT_EQ(r.header("content-type"), "application/json");
            EXPECT_TRUE(json::parse(r.body).is_object()) << r.body;
        }
    }
}

TEST(HttpBody, LengthLimit) {
    th::Server srv;
    // White space after a JSON text is allowed, so the padding keeps this a valid ping of exactly
    // RPC_BODY_LIMIT bytes. The one extra space in the next request then changes nothing but the
    // length, and a 413 can come from the limit alone.
    std::string at_limit = PING + std::string(http::RPC_BODY_LIMIT - PING.size(), ' ');
    auto ok = srv.http("POST", "/rpc", JSON_CT, at_limit);
    EXPECT_EQ(ok.status, 200) << ok.body;

    auto big = srv.http("POST", "/rpc", JSON_CT, at_limit + " ");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");

    // Content type first: a large body without one is a 415.
    EXPECT_EQ(srv.http("POST", "/rpc", {}, at_limit + " ").status, 415);

    // A chunked body is counted as it arrives.
    std::string chunk(1 << 20, ' ');
    // There is no Content-Length here, so the header does not tell the server how large the body
    // will be; it can find out only while reading.
    std::string req = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 100000 is 1,048,576, the size of the chunk built above. Three
    // of them make 3 MiB, which has to stay above RPC_BODY_LIMIT; a limit raised to that size
    // needs more rounds here.
    for (int i = 0; i < 3; ++i) req += "100000\r\n" + chunk + "\r\n";
    req += "0\r\n\r\n";
    auto chunked = th::parse_response(th::unix_exchange(srv.rpc_sock, req));
    EXPECT_EQ(chunked.status, 413);
    EXPECT_EQ(chunked.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(HttpBody, NotOneJsonText) {
    th::Server srv;
    const std::string prefix = "Failed to parse the request body as JSON: ";
    // The list covers an empty body, texts that stop early, something left over after a complete
    // value, a trailing comma, a cut-off literal, and a string holding a byte that is not valid
    // UTF-8.
    for (const std::string& body : std::vector<std::string>{"", "{", "{\"a\":1} x", "[1,]", "nul", "{} {}", "\"\xff\""}) {
        auto r = srv.http("POST", "/rpc", JSON_CT, body);
        EXPECT_EQ(r.status, 400) << body;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // starts-with test that does not scan the rest of the body.
        EXPECT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
        EXPECT_GT(r.body.size(), prefix.size()) << body;
    }
    // Too deeply nested for anything after the reader.
    auto deep = srv.http("POST", "/rpc", JSON_CT, std::string(100000, '['));
    EXPECT_EQ(deep.status, 400);
    // 128 open brackets are within the depth allowed and the 129th is refused, which is why the
    // error names column 129 although 100000 were sent. The last body in the list below is the
    // other side of that edge: 128 levels, properly closed, pass.
    EXPECT_EQ(deep.body, prefix + "recursion limit exceeded at line 1 column 129");
    // Any single value passes the reader, white space around it included.
    for (const std::string& body :
         std::vector<std::string>{" 5 ", "[]", "\"x\"", "\r\n" + PING + "\n\t", std::string(128, '[') + std::string(128, ']')}) {
        // The status tells only that the reader let the value through. A bare 5 is no useful call,
        // but what is wrong with it is not for the HTTP layer to say.
        EXPECT_EQ(srv.http("POST", "/rpc", JSON_CT, body).status, 200) << body;
    }
}

TEST(HttpBody, RefusalQuotesAtMost200BytesOfTheReadersMessage) {
    th::Server srv;
    const std::string prefix = "Failed to parse the request body as JSON: ";
    const std::string ellipsis = "\xE2\x80\xA6";
    // Unterminated strings, which the reader quotes whole: small ones are read on the I/O thread,
    // large ones on the pool; the odd lead byte moves the cut into the middle of a character.
    auto unterminated = [](const std::string& lead, size_t size) {
        // The opening quote is one byte and each "é" two, so the lead decides whether characters
        // start at odd or even offsets. For a size of 3000 the result is 2999 bytes without a lead
        // and 3000 with "x". It never goes over the size asked for, as a body past RPC_BODY_LIMIT
        // would be a 413 instead.
        std::string body = "\"" + lead;
        while (body.size() + 2 <= size) body += "\xC3\xA9";  // "é"
        return body;
    };
    for (const std::string& body : {unterminated("", 3000), unterminated("x", 3000), unterminated("", http::RPC_BODY_LIMIT),
                                    unterminated("x", http::RPC_BODY_LIMIT)}) {
        SCOPED_TRACE(std::to_string(body.size()) + " bytes after \"" + body.substr(1, 1) + "\"");
        auto r = srv.http("POST", "/rpc", JSON_CT, body);
        EXPECT_EQ(r.status, 400);
        // These two checks stop the test on failure because the substr calls after them subtract
        // the prefix and ellipsis lengths; on a shorter body the unsigned subtraction would wrap
        // around.
        ASSERT_EQ(r.body.rfind(prefix, 0), 0u) << r.body.substr(0, 300);
        ASSERT_GE(r.body.size(), prefix.size() + ellipsis.size());
        EXPECT_EQ(r.body.substr(r.body.size() - ellipsis.size()), ellipsis);
        const std::string quoted = r.body.substr(prefix.size(), r.body.size() - prefix.size() - ellipsis.size());
        // A cut that falls between characters keeps 200 bytes. One that falls inside an "é" has to
        // drop its first byte as well, which leaves 199. The ellipsis is not counted in either
        // number.
        EXPECT_GE(quoted.size(), 199u);
        EXPECT_LE(quoted.size(), 200u);
        EXPECT_EQ(quoted.substr(quoted.size() - 2), "\xC3\xA9");  // cut between characters
    }
    // A short message is quoted whole.
    auto r = srv.http("POST", "/rpc", JSON_CT, "[1,]");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.find(ellipsis), std::string::npos) << r.body;
}

TEST(HttpBody, RefusalsReachNeitherCountersNorLog) {
    th::Server srv;
    // The three refusals are a 415, a 400 and a 413, in that order.
    srv.http("POST", "/rpc", {}, PING);
    srv.http("POST", "/rpc", JSON_CT, "{");
    srv.http("POST", "/rpc", JSON_CT, std::string(http::RPC_BODY_LIMIT + 1, ' '));
    EXPECT_EQ(srv.out().find("rpc.dispatch"), std::string::npos);
    // A call that is accepted does write the log line. Without this counter-check, a renamed line
    // would let the search above pass for the wrong reason.
    EXPECT_EQ(srv.http("POST", "/rpc", JSON_CT, PING).status, 200);
    EXPECT_TRUE(srv.wait_for_log("rpc.dispatch"));
}

TEST(HttpBody, ExpectContinue) {
    th::Server srv;
    // A plain socket is used because the interim answer has to be read before the body is sent;
    // sending both together would not show that the server asked for it.
    int fd = th::unix_connect(srv.rpc_sock);
    ASSERT_GE(fd, 0);
    th::send_all(fd, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                     "Content-Length: " + std::to_string(PING.size()) + "\r\n\r\n");
    std::string interim = th::recv_until(fd, "\r\n\r\n");
    EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
    th::send_all(fd, PING);
    auto r = th::parse_response(th::recv_until(fd, "\"jsonrpc\""));
    EXPECT_EQ(r.status, 200);
    ::close(fd);

    // A refused request gets its final answer at once, without 100 Continue.
    fd = th::unix_connect(srv.rpc_sock);
    // The ten announced bytes are never sent. The answer therefore has to come from the header
    // alone, and a server that waited for the body first would leave this read without its reply.
    th::send_all(fd, "POST /rpc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    auto refused = th::parse_response(th::recv_until(fd, "`Content-Type: application/json`"));
    EXPECT_EQ(refused.status, 415);
    ::close(fd);
}

// ---- connections ----------------------------------------------------------------------------

TEST(HttpConn, PipelinedRequestsAnsweredInOrder) {
    th::Server srv;
    // All seven requests go out in one write. The last one leaves out the keep-alive flag, so the
    // connection ends after its answer and the exchange returns the whole stream. The fifth
    // carries a body that GET /health has no use for: it must still be read off the connection, or
    // "ignored body" would be taken for the start of the sixth request.
    std::string req = th::build_request("GET", "/health", {}, "", true) + th::build_request("GET", "/nothing", {}, "", true) +
                      th::build_request("POST", "/rpc", JSON_CT, PING, true) +
                      th::build_request("POST", "/rpc", JSON_CT, "{", true) +
                      th::build_request("GET", "/health", {{"X", "with a body"}}, "ignored body", true) +
                      th::build_request("GET", "/openrpc.json", {}, "", true) + th::build_request("GET", "/rpc");
    auto all = split_responses(th::unix_exchange(srv.rpc_sock, req));
    std::vector<int> statuses;
    for (const auto& r : all) statuses.push_back(r.status);
    // Neither the 404 nor the 400 for a broken body may close the connection, as requests still
    // follow both.
    EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200, 400, 200, 200, 405}));
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[0].body, all[4].body);
    EXPECT_EQ(all[5].body, json::parse(routes::openrpc_text()).dump());
}

TEST(HttpConn, ConnectionsAreServedInParallel) {
    th::Server srv;
    int stuck = th::unix_connect(srv.rpc_sock);
    ASSERT_GE(stuck, 0);
    // One byte of the promised 100 arrives, so this request stays unfinished for as long as the
    // socket is open. The two calls after it must be answered meanwhile.
    th::send_all(stuck, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
    EXPECT_EQ(srv.http("GET", "/health").status, 200);
    EXPECT_EQ(srv.http("POST", "/rpc", JSON_CT, PING).status, 200);
    ::close(stuck);
}

TEST(HttpConn, MalformedRequestLogsOneConnectionError) {
    th::Server srv;
    auto raw = th::unix_exchange(srv.rpc_sock, "GARBAGE\r\n\r\n");
    // Closing without a word and answering 400 are both accepted here; the log line is what the
    // test insists on.
    if (!raw.empty()) {
        EXPECT_EQ(th::parse_response(raw).status, 400) << raw;
    }
    ASSERT_TRUE(srv.wait_for_log("HTTP connection error: "));
    // A peer that leaves half-way through a request is an error too; a clean close is not.
    th::unix_exchange(srv.rpc_sock, "GET /health HTTP/1.1\r\nHost:", std::chrono::milliseconds(50));
    const std::string line = "ERROR mirn_tavrin_server: HTTP connection error: ";
    // Waits up to 500 times 10 ms, about 5 s, for the second error line. Running out of time is no
    // failure here, as the exact count at the end catches it.
    for (int i = 0; i < 500 && count(srv.out(), line) < 2; ++i) ::usleep(10000);
    int fd = th::unix_connect(srv.rpc_sock);
    ::close(fd);
    // Answered, then closed while idle: read the whole answer first, since a client that leaves
    // before it would be an error too.
    fd = th::unix_connect(srv.rpc_sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(th::send_all(fd, th::build_request("GET", "/health", {}, "", true)));
    EXPECT_NE(th::recv_until(fd, "\"status\":\"ok\"").find("200 OK"), std::string::npos);
    ::close(fd);
    EXPECT_EQ(srv.http("GET", "/health").status, 200);
    // The two lines are the garbage and the request abandoned in its header. The connection closed
    // without sending a byte and the one closed while idle must add none.
    EXPECT_EQ(count(srv.out(), line), 2u) << srv.out();
}

TEST(HttpConn, OversizedHeaderIsRefused) {
    th::Server srv;
    auto r = srv.http("GET", "/health", {{"X-Big", std::string(http::HEADER_LIMIT + 10, 'a')}});
    EXPECT_EQ(r.status, 431);
    // These two sizes, 61,440 and 71,680 bytes, bracket the limit from below and above. If
    // HEADER_LIMIT moves out of that range, they have to move with it.
    EXPECT_EQ(srv.http("GET", "/health", {{"X-Big", std::string(60 * 1024, 'a')}}).status, 200);
    EXPECT_EQ(srv.http("GET", "/health", {{"X-Big", std::string(70 * 1024, 'a')}}).status, 431);
    EXPECT_TRUE(srv.running());
}

TEST(HttpConn, AcceptPausesWhenOutOfDescriptors) {
    th::Server srv;
    // Once it runs, its descriptor limit is lowered to a few above what it holds at rest, so the
    // connections below use up the rest whatever the machine it sizes itself by.
    size_t at_rest = 0;
    // The directory is opened by the test process, so reading it does not add a descriptor to the
    // server's own count.
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(srv.pid()) + "/fd")) {
        (void)e;
        ++at_rest;
    }
    ASSERT_GT(at_rest, 0u);
    // With 20 descriptors open at rest the limit becomes 28, far too few for the 40 connections
    // made below.
    const rlimit low{at_rest + 8, at_rest + 8};
    ASSERT_EQ(::prlimit(srv.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) {
        // A connect on a Unix socket succeeds as soon as the listener has queued it, accepted or
        // not. The descriptors are kept open so that the server cannot get its own back before the
        // log has been checked.
        int fd = th::unix_connect(srv.rpc_sock);
        if (fd >= 0) fds.push_back(fd);
    }
    const std::string line = "ERROR mirn_tavrin_server: Socket accept error: Too many open files (os error 24)";
    ASSERT_TRUE(srv.wait_for_log(line)) << srv.out();
    ::usleep(300000);
    // Paused between attempts, and its line at most once a second: a handful, not a flood.
    EXPECT_LT(count(srv.out(), line), 5u) << srv.out();
    for (int fd : fds) ::close(fd);
    // The server notices the closed connections a little later and may still be pausing, so the
    // health call is repeated until it gets through.
    EXPECT_TRUE(th::eventually([&] { return srv.http("GET", "/health").status == 200; }));
    EXPECT_TRUE(srv.running());
}

// ---- the overlay TCP listener ---------------------------------------------------------------

struct Listening {
    std::string host;
    uint16_t port = 0;
};

Listening sentinel_of(const th::ServerOptions& opts, th::Server& srv) {
    Listening l;
    // The listener comes up after rpc.sock answers; its log line follows the sentinel.
    EXPECT_TRUE(srv.wait_for_log("INFO mirn_tavrin_server: Lorimesh TCP listener: ")) << srv.out();
    std::string text = th::read_file(srv.socket_dir + "/tcp.addr");
    EXPECT_TRUE(th::split_host_port(text, l.host, l.port)) << text;
    // The line break matters: without it, an address ending in port 80 would also match a line
    // that names port 8080. It also shows that the sentinel holds the address with no line break
    // of its own.
    EXPECT_TRUE(srv.wait_for_log("INFO mirn_tavrin_server: Lorimesh TCP listener: " + text + "\n")) << srv.out();
    return l;
}

TEST(TcpListener, LiteralIpv4) {
    th::ServerOptions o{.args = {"--lorimesh-bind", "127.0.0.1:0"}};
    th::Server srv(o);
    auto l = sentinel_of(o, srv);
    EXPECT_EQ(l.host, "127.0.0.1");
    // Port 0 asks the system for a free port, so the sentinel has to name the port really bound,
    // not the one requested.
    EXPECT_NE(l.port, 0);
    auto r = th::tcp_http_request(l.host, l.port, "GET", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(th::tcp_http_request(l.host, l.port, "POST", "/rpc", JSON_CT, PING).status, 200);
    EXPECT_EQ(th::tcp_http_request(l.host, l.port, "GET", "/nothing").status, 404);
    th::tcp_exchange(l.host, l.port, "GARBAGE\r\n\r\n");
    // Broken requests over TCP are logged under a wording of their own, different from the one for
    // the Unix socket.
    EXPECT_TRUE(srv.wait_for_log("ERROR mirn_tavrin_server: HTTP TCP connection error: "));
}

TEST(TcpListener, LiteralIpv6) {
    if (!th::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    th::ServerOptions o{.args = {"--lorimesh-bind", "[0:0::1]:0"}};
    th::Server srv(o);
    auto l = sentinel_of(o, srv);
    EXPECT_EQ(l.host, "::1");  // written in its canonical form
    EXPECT_EQ(th::tcp_http_request(l.host, l.port, "GET", "/health").status, 200);
}

TEST(TcpListener, AutomaticIsIpv6OnlyAndHandsThePeerToTheFront) {
    if (!th::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    th::ServerOptions o{.args = {"--lorimesh-bind", "auto:0"}};
    th::Server srv(o);
    auto l = sentinel_of(o, srv);
    EXPECT_EQ(l.host, "::");
    EXPECT_EQ(th::tcp_http_request("::1", l.port, "GET", "/health").status, 200);
    EXPECT_LT(th::tcp_connect("127.0.0.1", l.port), 0);  // IPV6_V6ONLY
    // ::1 is outside the overlay range: the front sees the peer and drops it.
    EXPECT_EQ(th::tcp_http_request("::1", l.port, "POST", "/rpc", JSON_CT, PING).status, 200);
    // The HTTP status is 200 even for a filtered peer, so this log line is what shows that the
    // address was passed on and judged.
    EXPECT_TRUE(srv.wait_for_log("non-overlay peer_addr filtered (D-08) peer=::1"));
}

TEST(TcpListener, AutomaticWithPlusSign) {
    if (!th::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    // Find a free port, then ask for it explicitly.
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    // Zero-initialised, the address is the IPv6 wildcard with port 0; bind picks a free port and
    // getsockname reads back which.
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    // The port arrives in network byte order. The probe socket is closed before the server starts,
    // as the server could not bind the port while the probe held it.
    uint16_t port = ntohs(sa.sin6_port);
    ::close(probe);
    th::ServerOptions o{.args = {"--lorimesh-bind", "auto:+" + std::to_string(port)}};
    th::Server srv(o);
    auto l = sentinel_of(o, srv);
    EXPECT_EQ(l.port, port);
}

TEST(TcpListener, EnvironmentFallback) {
    {
        th::ServerOptions o{.env = {{"MIRN_TAVRIN_LORIMESH_BIND", "127.0.0.1:0"}}};
        th::Server srv(o);
        auto l = sentinel_of(o, srv);
        EXPECT_EQ(th::tcp_http_request(l.host, l.port, "GET", "/health").status, 200);
    }
    {
        // Set but empty counts as unset: no listener.
        th::Server srv({.env = {{"MIRN_TAVRIN_LORIMESH_BIND", ""}}});
        EXPECT_EQ(srv.http("GET", "/health").status, 200);
        EXPECT_EQ(srv.out().find("Lorimesh"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(srv.socket_dir + "/tcp.addr"));
    }
    {
        // The option wins over the variable.
        th::ServerOptions o{.args = {"--lorimesh-bind", "127.0.0.1:0"}, .env = {{"MIRN_TAVRIN_LORIMESH_BIND", "bogus"}}};
        th::Server srv(o);
        // The variable's value does not read as an address, so this host can have come only from
        // the option.
        EXPECT_EQ(sentinel_of(o, srv).host, "127.0.0.1");
    }
}

// An address that does not read is refused before anything is created; one that reads but cannot
// be listened on ends start-up after the RPC socket.
TEST(TcpListener, SetupFailuresEndStartUp) {
    struct Case {
        std::string value;
        std::string error;
        // True when the address parses and the failure comes later, at bind. It decides whether
        // the events socket was announced and whether the data and socket directories exist after
        // the exit.
        bool reads;
    };
    const Case cases[] = {
        {"auto:", "invalid --lorimesh-bind 'auto:': port suffix not u16: cannot parse integer from empty string", false},
        {"auto:65536", "invalid --lorimesh-bind 'auto:65536': port suffix not u16: number too large to fit in target type", false},
        {"auto:80a", "invalid --lorimesh-bind 'auto:80a': port suffix not u16: invalid digit found in string", false},
        {"auto:-1", "invalid --lorimesh-bind 'auto:-1': port suffix not u16: invalid digit found in string", false},
        {"auto", "invalid --lorimesh-bind 'auto': invalid socket address syntax", false},
        {"", "invalid --lorimesh-bind '': invalid socket address syntax", false},
        {"localhost:80", "invalid --lorimesh-bind 'localhost:80': invalid socket address syntax", false},
        {"::1:80", "invalid --lorimesh-bind '::1:80': invalid socket address syntax", false},
        {"192.0.2.1:0", "TCP bind to 192.0.2.1:0 failed: Cannot assign requested address (os error 99)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // These servers never become ready, so the harness must not wait for that; the test waits
        // for the exit instead.
        th::Server srv({.args = {"--lorimesh-bind", c.value}, .wait_ready = false});
        auto st = srv.wait_exit();
        ASSERT_TRUE(st);
        EXPECT_EQ(*st, 1);
        EXPECT_EQ(srv.err(), "Error: " + c.error + "\n");
        EXPECT_EQ(srv.out().find("Events socket: unix:") != std::string::npos, c.reads) << srv.out();
        EXPECT_EQ(std::filesystem::exists(srv.data_dir), c.reads);
        EXPECT_EQ(std::filesystem::exists(srv.socket_dir), c.reads);
        // No address may be advertised in either case, since nothing was ever listening.
        EXPECT_FALSE(std::filesystem::exists(srv.socket_dir + "/tcp.addr"));
    }
}

TEST(TcpListener, PortInUse) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    th::Server srv({.args = {"--lorimesh-bind", addr}, .wait_ready = false});
    // The test's own listener is kept open until the server has exited; closing it sooner would
    // free the port and the bind could succeed.
    auto st = srv.wait_exit();
    ::close(fd);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 1);
    EXPECT_EQ(srv.err(), "Error: TCP bind to " + addr + " failed: Address already in use (os error 98)\n");
}

TEST(TcpListener, UnwritableSentinelOnlyWarns) {
    th::TempDir home;
    std::string sockdir = home.path + "/s/mirn_tavrin";
    // A directory sits where the server wants to write the file. That makes the write fail even
    // when the tests run as root, which permission bits would not.
    std::filesystem::create_directories(sockdir + "/tcp.addr");
    th::Server srv({.args = {"--lorimesh-bind", "127.0.0.1:0"}, .home = home.path});
    EXPECT_TRUE(srv.wait_for_log(" WARN mirn_tavrin_server: failed to write tcp.addr sentinel error=Is a directory (os "
                                 "error 21) path=" + sockdir + "/tcp.addr\n"))
        << srv.out();
    // Failing to write the sentinel costs only the file: the listener still comes up, and the RPC
    // socket goes on answering.
    EXPECT_TRUE(srv.wait_for_log("Lorimesh TCP listener: 127.0.0.1:"));
    EXPECT_EQ(srv.http("GET", "/health").status, 200);
}

}  // namespace
