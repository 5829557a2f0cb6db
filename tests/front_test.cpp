// Black-box tests of POST /rpc: caller resolution, injection, refusals, rate limiting, counters and log lines,
// against the real server over its sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "front.hpp"
#include "identity.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

th::ServerOptions dev_mode() {
    th::ServerOptions o;
    o.args = {"--auth-mode", "dev"};
    return o;
}

// POST /rpc with a raw body; returns the whole HTTP response.
th::HttpResponse post_raw(const th::Server& s, const std::string& body, Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return s.http("POST", "/rpc", headers, body);
}

json post(const th::Server& s, const json& body, const Headers& headers = {}) {
    auto r = post_raw(s, body.dump(), headers);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
}

// Params absent unless given (nullptr gives "params": null).
json call(const std::string& method, json params = json(json::value_t::discarded), json id = 1) {
    json c = {{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
    if (!params.is_discarded()) c["params"] = params;
    return c;
}

using th::code_of;

// Calls `send` until the caller's bucket (60 a minute, one token back each second) refuses, and
// returns the refusal. A slow build gets tokens back while it spends them: the calls answered
// before the refusal must be 60 plus at most the seconds that passed.
template <class Send>
json drain_bucket(Send send) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int answered = 0; answered < 600; ++answered) {
        json r = send();
        if (code_of(r) == 0) continue;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GE(answered, 60) << r.dump();
        EXPECT_LE(answered, 61 + secs) << r.dump();
        return r;
    }
    ADD_FAILURE() << "the bucket never refused";
    return json();
}

// The first refusal of a peer whose bucket was just drained: it gets ten tokens back a second, so on
// a slow machine a call or two may pass before the bucket is dry again. `refused` tells one.
template <class Send, class Refused>
auto refused_again(Send send, Refused refused) {
    auto r = send();
    for (int i = 0; i < 50 && !refused(r); ++i) r = send();
    return r;
}

// A second connection to the server's database (WAL lets it write while the server runs).
struct Sql {
    db::Connection c;
    explicit Sql(const std::string& path) : c(db::Connection::open_file(path)) { c.exec("PRAGMA busy_timeout = 60000;"); }
    int64_t user(const std::string& alias, const std::string& email = "", const std::string& ext = "",
                 const std::string& role = "customer") {
        return th::insert_user(c, email, alias, ext, role);
    }
};

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// One HTTP request over TCP to [::1]:port with "Connection: close".
th::HttpResponse tcp_request(uint16_t port, const std::string& body, const Headers& headers = {}) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) ::close(fd);
        ADD_FAILURE() << "connect to [::1]:" << port << " failed: " << std::strerror(errno);
        return {};
    }
    std::string req = "POST /rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;  // only bounds a failing test
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return th::parse_response(out);
}

uint16_t tcp_port(const th::Server& s) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + th::PATIENCE;
    while ((text = th::read_file(s.socket_dir + "/tcp.addr")).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto colon = text.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
}

const char* const OPEN_METHODS[] = {"rpc.health", "rpc.discover", "system.ping", "auth.whoami", "user.me",
                                    "auth.request_magic_link", "auth.consume_magic_link"};

}  // namespace

// ---- proxy mode (the default) ----

TEST(FrontProxy, RefusalsWithoutCaller) {
    th::Server s;
    struct Case {
        json body;
        Headers headers;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {call("workspace.list"), {}, -32001, "Authentication required"},
        {call("system.metrics", {{"caller_id", 1}}), {}, -32001, "Authentication required"},  // client's caller_id dropped
        {call("no.such.method"), {}, -32001, "Authentication required"},
        {json{{"id", 3}}, {}, -32001, "Authentication required"},  // no method, no caller: -32001 first
        {json::array({call("system.ping")}), {}, -32001, "Authentication required"},
        {call("workspace.list"), {{"X-Mirn-User", ""}}, -32001, "Authentication required"},
        {call("workspace.list"), {{"X-Mirn-User", "J\xc3\xbcrgen"}}, -32001, "Authentication required"},
        {call("workspace.list"), {{"X-Mirn-User", "ghost"}}, -32002,
         "No mirn_tavrin account for 'ghost' — call user.me first to create one"},
        {call("no.such"), {{"x-mirn-user", "ghost"}}, -32002,
         "No mirn_tavrin account for 'ghost' — call user.me first to create one"},
        // Injecting _mirn_user comes before the account check.
        {call("workspace.list", json::array({1})), {{"X-Mirn-User", "ghost"}}, -32602, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        json r = post(s, c.body, c.headers);
        EXPECT_EQ(code_of(r), c.code) << r.dump();
        if (!c.message.empty()) {
            EXPECT_EQ(r["error"]["message"], c.message);
        }
        EXPECT_EQ(r["id"], c.body.is_object() && c.body.contains("id") ? c.body["id"] : json());
        EXPECT_EQ(r["jsonrpc"], "2.0");
    }
}

TEST(FrontProxy, SevenOpenMethodsPassWithoutCaller) {
    th::Server s;
    for (const char* m : OPEN_METHODS) {
        json r = post(s, call(m, {{"caller_id", 1}}));
        // Past the gate: the built-ins answer, the others reach their handler (or are not built yet).
        EXPECT_NE(code_of(r), -32001) << m << " " << r.dump();
        EXPECT_NE(code_of(r), -32002) << m;
    }
    EXPECT_EQ(post(s, call("system.ping"))["result"], (json{{"pong", true}}));
    json h = post(s, call("rpc.health", json::array({1, 2})))["result"];
    EXPECT_EQ(h["service"], "mirn_tavrin");
    EXPECT_EQ(h["status"], "ok");
    EXPECT_TRUE(h["uptime_secs"].is_number_unsigned());
    EXPECT_EQ(h.size(), 3u);
    EXPECT_TRUE(post(s, call("rpc.discover"))["result"].is_object());
    // An unknown user may still reach user.me.
    EXPECT_NE(code_of(post(s, call("user.me"), {{"X-Mirn-User", "ghost"}})), -32002);
}

TEST(FrontProxy, KnownUserOutcomesAndInjection) {
    th::Server s;
    Sql sql(s.db_path);
    sql.user("alice", "alice@example.com", "ext-alice");
    sql.user("tab\tname");
    const Headers alice = {{"X-Mirn-User", "alice"}};

    struct Case {
        json body;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {call("system.metrics"), 0, ""},
        {call("system.metrics", nullptr), 0, ""},
        {call("system.metrics", json::object()), 0, ""},
        {call("system.metrics", {{"caller_id", 999}, {"_mirn_user", "x"}}), 0, ""},
        {call("system.metrics", json::array({1, 2})), -32602, ""},
        {call("system.metrics", "text"), -32602, ""},
        {call("system.metrics", 5), -32602, ""},
        {call("system.metrics", true), -32602, ""},
        {call("no.such"), -32601, "Method not found: no.such"},
        {call(""), -32601, "Method not found: "},
        {call("System.Ping"), -32601, "Method not found: System.Ping"},
        {call("system.ping "), -32601, "Method not found: system.ping "},
        {json{{"jsonrpc", "2.0"}, {"id", 4}}, -32600, "missing method"},
        {json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", 12}}, -32600, "missing method"},
        {json{{"id", 4}, {"method", "system.ping"}}, 0, ""},                       // no jsonrpc member
        {json{{"jsonrpc", "1.0"}, {"id", 4}, {"method", "system.ping"}}, 0, ""},  // another version
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        json r = post(s, c.body, alice);
        EXPECT_EQ(code_of(r), c.code) << r.dump();
        if (!c.message.empty()) {
            EXPECT_EQ(r["error"]["message"], c.message);
        }
        if (c.code == -32602) {
            EXPECT_EQ(r["error"]["data"], (json{{"field", "params"}, {"reason", "missing_or_wrong_type"}}));
        }
        EXPECT_EQ(r["jsonrpc"], "2.0");
    }
    // Each lookup key resolves, case-sensitively; a tab is a usable header byte.
    for (const char* who : {"alice@example.com", "ext-alice", "tab\tname"})
        EXPECT_EQ(code_of(post(s, call("system.metrics"), {{"X-Mirn-User", who}})), 0) << who;
    EXPECT_EQ(code_of(post(s, call("system.metrics"), {{"X-Mirn-User", "Alice"}})), -32002);
    // The first of two X-Mirn-User headers counts.
    EXPECT_EQ(code_of(post(s, call("system.metrics"), {{"X-Mirn-User", "alice"}, {"X-Mirn-User", "ghost"}})), 0);
    EXPECT_EQ(code_of(post(s, call("system.metrics"), {{"X-Mirn-User", "ghost"}, {"X-Mirn-User", "alice"}})), -32002);
}

TEST(FrontProxy, WhoamiSeesTheResolvedCaller) {
    th::Server s;
    Sql sql(s.db_path);
    auto admin = sql.user("root", "", "", "admin");
    json r = post(s, call("auth.whoami", {{"caller_id", 12345}}), {{"X-Mirn-User", "root"}});
    EXPECT_EQ(r["result"], (json{{"authenticated", true}, {"device_addr", nullptr}, {"role", "admin"},
                                 {"user_id", admin}}))
        << r.dump();
    EXPECT_EQ(post(s, call("auth.whoami", {{"caller_id", admin}}))["result"]["authenticated"], false);
}

TEST(FrontProxy, ResolvedCallerIsCachedUntilRestart) {
    th::Server s;
    Sql sql(s.db_path);
    auto id = sql.user("bob");
    EXPECT_EQ(code_of(post(s, call("system.metrics"), {{"X-Mirn-User", "bob"}})), 0);
    // Gone from the database, still known from the cache (only user.delete clears it).
    sql.c.prepare("DELETE FROM users WHERE id = ?1").bind(1, id).run();
    EXPECT_EQ(code_of(post(s, call("system.metrics"), {{"X-Mirn-User", "bob"}})), 0);
    // A miss is not cached: a user added later is found.
    EXPECT_EQ(code_of(post(s, call("system.metrics"), {{"X-Mirn-User", "carol"}})), -32002);
    sql.user("carol");
    EXPECT_EQ(code_of(post(s, call("system.metrics"), {{"X-Mirn-User", "carol"}})), 0);
}

TEST(FrontProxy, RateLimitChargesTheResolvedCaller) {
    th::Server s;
    Sql sql(s.db_path);
    sql.user("alice");
    // User 999 exists: had the client's caller_id survived, the charges would land on it.
    sql.c.exec("INSERT INTO users (id, alias, data) VALUES (999, 'nine', '{}')");
    json refused = drain_bucket(
        [&] { return post(s, call("system.ping", {{"caller_id", 999}}, "r-61"), {{"X-Mirn-User", "alice"}}); });
    ASSERT_EQ(code_of(refused), -32005) << refused.dump();
    EXPECT_EQ(refused["id"], "r-61");
    uint64_t retry = refused["error"]["data"]["retry_after_ms"].get<uint64_t>();
    EXPECT_GE(retry, 1u);
    EXPECT_LE(retry, 1000u);
    EXPECT_EQ(refused["error"]["message"], "Rate limited — retry in " + std::to_string(retry) + " ms");
    EXPECT_EQ(refused["error"].size(), 3u);
    // Reads have their own bucket; other callers theirs.
    EXPECT_EQ(code_of(post(s, call("rpc.health"), {{"X-Mirn-User", "alice"}})), 0);
    EXPECT_EQ(code_of(post(s, call("system.ping"), {{"X-Mirn-User", "nine"}})), 0);
    // Without a caller nothing is charged, whatever the client says.
    for (int i = 0; i < 61; ++i) ASSERT_EQ(code_of(post(s, call("system.ping", {{"caller_id", 1}}))), 0) << i;
    EXPECT_TRUE(s.wait_for_log("rpc.dispatch rpc.method=system.ping rpc.duration_ms="));
    EXPECT_TRUE(std::regex_search(s.out(), std::regex("rpc\\.method=system\\.ping rpc\\.duration_ms=\\d+ "
                                                      "rpc\\.status=error rpc\\.error_code=-32005")));
}

TEST(FrontProxy, AnonymousDiscoveryIsChargedToThePeer) {
    th::ServerOptions o;
    const bool tcp = th::ipv6_loopback_available();
    if (tcp) o.args = {"--lorimesh-bind", "[::1]:0"};
    th::Server s(o);
    s.check_results = false;  // hundreds of copies of one document
    Sql sql(s.db_path);
    sql.user("alice");
    const json discover = call("rpc.discover");
    // The answer holds the served document's text as it is (fetched as a caller, who is not charged).
    const std::string served = s.http("GET", "/openrpc.json", {{"X-Mirn-User", "alice"}}).body;
    const auto first = post_raw(s, discover.dump());
    ASSERT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("\"result\":" + served), std::string::npos);
    // rpc.sock is one peer: its read bucket (600 a minute) runs dry like a caller's. A slow build
    // gets tokens back while it spends them, ten a second.
    const auto t0 = std::chrono::steady_clock::now();
    // The answers are only searched, not parsed: a slow client would let the bucket refill as fast
    // as it spends.
    const std::string text = discover.dump();
    int answered = 1;
    std::string refused;
    for (; answered < 20000; ++answered) {
        auto r = post_raw(s, text);
        if (r.body.rfind("{\"error\"", 0) == 0) {  // keys in order: an answer starts with "id"
            refused = std::move(r.body);
            break;
        }
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(refused.empty()) << "never refused in " << answered << " calls";
    ASSERT_EQ(code_of(json::parse(refused)), -32005) << refused;
    EXPECT_GE(answered, 600);
    EXPECT_LE(answered, 611 + 10 * secs);
    // The document's route draws on the same bucket: refused to the peer now, told when to come
    // back; a caller is not charged for it and has a bucket of his own, and so has another peer.
    const auto doc = refused_again([&] { return s.http("GET", "/openrpc.json"); },
                                   [](const th::HttpResponse& r) { return r.status != 200; });
    EXPECT_EQ(doc.status, 429);
    EXPECT_GE(std::stoul(doc.headers.at("retry-after")), 1u);
    const auto alices = s.http("GET", "/openrpc.json", {{"X-Mirn-User", "alice"}});
    EXPECT_EQ(alices.status, 200);
    EXPECT_EQ(alices.body, served);
    EXPECT_EQ(code_of(post(s, discover, {{"X-Mirn-User", "alice"}})), 0);
    if (tcp) {
        EXPECT_EQ(code_of(json::parse(tcp_request(tcp_port(s), discover.dump()).body)), 0);
    }
}

// Anonymous GET /openrpc.json is charged to its peer's read bucket as rpc.discover is: refused with
// 429 and Retry-After once the bucket is dry, which then refuses the peer's rpc.discover too.
TEST(FrontProxy, AnonymousOpenRpcDocumentIsChargedToThePeer) {
    th::Server s;
    s.check_results = false;
    Sql sql(s.db_path);
    sql.user("alice");
    const auto first = s.http("GET", "/openrpc.json");
    ASSERT_EQ(first.status, 200);
    const auto t0 = std::chrono::steady_clock::now();
    int answered = 1;
    std::optional<th::HttpResponse> refused;
    for (; answered < 20000; ++answered) {
        auto r = s.http("GET", "/openrpc.json");
        if (r.status != 200) {
            refused = std::move(r);
            break;
        }
        ASSERT_EQ(r.body, first.body) << "answered within the bucket, the document as it is";
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(refused) << "never refused in " << answered << " requests";
    EXPECT_EQ(refused->status, 429);
    EXPECT_GE(std::stoul(refused->headers.at("retry-after")), 1u);
    EXPECT_GE(answered, 600);
    EXPECT_LE(answered, 611 + 10 * secs);
    EXPECT_EQ(code_of(refused_again([&] { return post(s, call("rpc.discover")); },
                                    [](const json& r) { return code_of(r) != 0; })),
              -32005);
    EXPECT_EQ(refused_again([&] { return s.http("HEAD", "/openrpc.json"); },
                            [](const th::HttpResponse& r) { return r.status != 200; })
                  .status,
              429);
    EXPECT_EQ(s.http("GET", "/openrpc.json", {{"X-Mirn-User", "alice"}}).status, 200);
    EXPECT_EQ(s.http("GET", "/health").status, 200);
}

TEST(FrontProxy, SignInWithoutCallerIsChargedToThePeer) {
    th::ServerOptions o;
    const bool tcp = th::ipv6_loopback_available();
    if (tcp) o.args = {"--lorimesh-bind", "[::1]:0"};
    th::Server s(o);
    Sql sql(s.db_path);
    sql.user("alice");
    const json ask = call("auth.request_magic_link", {{"email", "nobody@example.org"}});
    // rpc.sock is one peer: its write bucket runs dry like a caller's.
    ASSERT_EQ(code_of(drain_bucket([&] { return post(s, ask); })), -32005);
    // Redemptions share the bucket (each refused token spends one until none is left).
    int consume_code = 0;
    for (int i = 0; i < 100 && consume_code != -32005; ++i)
        consume_code = code_of(post(s, call("auth.consume_magic_link", {{"token", std::string(43, 'x')}})));
    EXPECT_EQ(consume_code, -32005);
    // Other calls without a caller keep their rules, and a caller is charged on its own bucket.
    for (int i = 0; i < 61; ++i) ASSERT_EQ(code_of(post(s, call("auth.whoami"))), 0) << i;
    EXPECT_EQ(code_of(post(s, ask, {{"X-Mirn-User", "alice"}})), 0);
    // Another peer has its own bucket.
    if (tcp) {
        EXPECT_EQ(code_of(json::parse(tcp_request(tcp_port(s), ask.dump()).body)), 0);
    }
}

TEST(FrontProxy, AliasHeldBySeveralUsersNamesNobody) {
    th::Server s;
    const Headers root = {{"X-Mirn-User", "root@corp.example"}}, carol = {{"X-Mirn-User", "carol"}};
    ASSERT_EQ(code_of(post(s, call("user.me"), root)), 0);  // the first account administers
    // A self-made account takes the alias "carol" and, while it is the only holder, the name.
    const json evil = post(s, call("user.me"), {{"X-Mirn-User", "carol@evil.example"}});
    const auto evil_id = evil["result"]["user"]["id"];
    ASSERT_TRUE(evil_id.is_number()) << evil.dump();
    EXPECT_EQ(post(s, call("auth.whoami"), carol)["result"]["user_id"], evil_id);

    // An administrator creates the real Carol with that alias: the name now resolves to nobody,
    // cached or not, and the log names the alias.
    json made = post(s, call("user.create", {{"name", "Carol"}, {"email", "carol@corp.example"}, {"alias", "carol"}}), root);
    ASSERT_EQ(code_of(made), 0) << made.dump();
    json who = post(s, call("auth.whoami"), carol);
    EXPECT_EQ(code_of(who), -32002) << who.dump();
    EXPECT_TRUE(s.wait_for_log("alias held by several users names nobody alias=carol"));
    EXPECT_EQ(post(s, call("auth.whoami"), {{"X-Mirn-User", "carol@corp.example"}})["result"]["user_id"],
              made["result"]["id"]);
    // user.me answers for a name that names nobody: never the first holder's account.
    json me = post(s, call("user.me"), carol);
    ASSERT_EQ(code_of(me), 0) << me.dump();
    EXPECT_NE(me["result"]["user"]["id"], evil_id);
    EXPECT_NE(me["result"]["user"]["id"], made["result"]["id"]);
}

TEST(FrontProxy, DatabaseErrorWhileResolvingIsInternalWithTraceId) {
    th::Server s;
    Sql sql(s.db_path);
    // A role stored as a blob fails the strict text read of the identity lookup.
    sql.c.exec("INSERT INTO users (alias, role, data) VALUES ('blobby', X'00', '{}')");
    std::string raw = post_raw(s, call("system.metrics", nullptr, 9).dump(), {{"X-Mirn-User", "blobby"}}).body;
    json r = json::parse(raw);
    ASSERT_EQ(code_of(r), -32603) << raw;
    EXPECT_EQ(r["error"]["message"], "Internal error — please retry or contact support");
    std::string trace = r["error"]["data"]["trace_id"].get<std::string>();
    EXPECT_TRUE(std::regex_match(trace, std::regex("e[0-9a-f]{4}[0-9a-f]+"))) << trace;
    EXPECT_EQ(raw.find("lookup_by_id"), std::string::npos);  // the cause stays in the log
    EXPECT_EQ(raw.rfind("{\"error\":{\"code\":-32603,\"data\":{\"trace_id\":", 0), 0u) << raw;
    // One error-level line (the default filter shows it) ties the client's trace id to the method and the cause.
    EXPECT_TRUE(s.wait_for_log("ERROR mirn_tavrin_server::rpc_error: Internal RPC error trace_id=" + trace +
                               " rpc.method=system.metrics error=identity resolution failed"));
    std::string log = s.out();
    EXPECT_NE(log.find("ERROR mirn_tavrin_server: DB error resolving caller_id error=Internal(identity lookup_by_id "
                       "failed: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" user=blobby"), std::string::npos);
    // Not cached: the next call fails the same way with the next trace id.
    json again = post(s, call("system.metrics"), {{"X-Mirn-User", "blobby"}});
    EXPECT_EQ(code_of(again), -32603);
    EXPECT_NE(again["error"]["data"]["trace_id"], trace);
}

TEST(FrontProxy, AuthHeaderLogLine) {
    th::Server s;
    post(s, call("system.ping"), {{"X-Mirn-User", "a\"b\\c"}, {"X-Mirn-Context", "+7"}});
    post(s, call("system.ping"), {{"X-Mirn-Claims", "secret-claims"}, {"X-Mirn-Context", "18446744073709551616"}});
    post(s, call("system.ping"), {{"X-Mirn-User", "n"}, {"X-Mirn-Context", "-1"}, {"X-Mirn-Claims", "c"}});
    post(s, call("system.ping"), {{"X-Mirn-Context", "5"}});  // no user, no claims: no line
    const std::string tail = " (claims NOT yet honored by permission layer — Plan-1H follow-up)";
    ASSERT_TRUE(s.wait_for_log("X-Mirn-User=Some(\"n\")"));
    std::string log = s.out();
    EXPECT_NE(log.find("INFO mirn_tavrin_server: Auth headers: X-Mirn-User=Some(\"a\\\"b\\\\c\") X-Mirn-Context=7 "
                       "X-Mirn-Claims=absent" + tail),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Auth headers: X-Mirn-User=None X-Mirn-Context=0 X-Mirn-Claims=present" + tail),
              std::string::npos);
    EXPECT_NE(log.find("Auth headers: X-Mirn-User=Some(\"n\") X-Mirn-Context=0 X-Mirn-Claims=present" + tail),
              std::string::npos);
    EXPECT_EQ(log.find("secret-claims"), std::string::npos);
    EXPECT_EQ(count_of(log, "Auth headers:"), 3);
}

TEST(FrontProxy, ReplyKeyOrderAndIdEcho) {
    th::Server s;
    struct Case {
        std::string body;
        std::string reply;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"system.ping","id":7})", R"({"id":7,"jsonrpc":"2.0","result":{"pong":true}})"},
        {R"({"method":"system.ping","id":"abc","jsonrpc":"2.0"})",
         R"({"id":"abc","jsonrpc":"2.0","result":{"pong":true}})"},
        {R"({"jsonrpc":"2.0","method":"system.ping","id":{"z":1,"a":[1,{"q":null}]}})",
         R"({"id":{"a":[1,{"q":null}],"z":1},"jsonrpc":"2.0","result":{"pong":true}})"},
        {R"({"jsonrpc":"2.0","method":"system.ping","id":null})", R"({"id":null,"jsonrpc":"2.0","result":{"pong":true}})"},
        {R"({"jsonrpc":"2.0","method":"system.ping"})", R"({"id":null,"jsonrpc":"2.0","result":{"pong":true}})"},
        {R"({"jsonrpc":"2.0","method":"system.ping","id":[1,"x"]})",
         R"({"id":[1,"x"],"jsonrpc":"2.0","result":{"pong":true}})"},
        {R"({"jsonrpc":"2.0","method":"system.ping","id":18446744073709551615})",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{"pong":true}})"},
        {R"({"jsonrpc":"2.0","method":"system.ping","id":-2.5})", R"({"id":-2.5,"jsonrpc":"2.0","result":{"pong":true}})"},
        {R"({"jsonrpc":"2.0","method":"workspace.list","id":"w"})",
         R"({"error":{"code":-32001,"message":"Authentication required"},"id":"w","jsonrpc":"2.0"})"},
        {R"("just a string")", R"({"error":{"code":-32001,"message":"Authentication required"},"id":null,"jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) {
        auto r = post_raw(s, c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
}

// ---- development mode ----

TEST(FrontDev, OutcomesWithoutCaller) {
    th::Server s(dev_mode());
    struct Case {
        std::string body;
        std::string reply;
    };
    const Case cases[] = {
        {R"([{"jsonrpc":"2.0","method":"system.ping","id":1}])",
         R"({"error":{"code":-32600,"message":"missing method"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":5,"id":2})",
         R"({"error":{"code":-32600,"message":"missing method"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"no.such","id":3})",
         R"({"error":{"code":-32601,"message":"Method not found: no.such"},"id":3,"jsonrpc":"2.0"})"},
        // Nothing to inject: the array reaches the dispatcher, and the built-in ignores it.
        {R"({"jsonrpc":"2.0","method":"system.ping","params":[1,2],"id":4})",
         R"({"id":4,"jsonrpc":"2.0","result":{"pong":true}})"},
        {R"({"jsonrpc":"2.0","method":"system.ping","params":null,"id":5})",
         R"({"id":5,"jsonrpc":"2.0","result":{"pong":true}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(post_raw(s, c.body).body, c.reply) << c.body;
    // The metrics need no caller in development mode.
    EXPECT_EQ(code_of(post(s, call("system.metrics"))), 0);
}

TEST(FrontDev, UserHeaderIgnoredAndClientCallerIdCharged) {
    th::Server s(dev_mode());
    json r = post(s, call("no.such"), {{"X-Mirn-User", "alice"}});
    EXPECT_EQ(code_of(r), -32601);  // neither -32001 nor -32002: the header counts for nothing
    EXPECT_TRUE(s.wait_for_log("DEBUG mirn_tavrin_server: auth_mode=dev — ignoring X-Mirn-User='alice' "
                               "(set --auth-mode=proxy to honor it)"));
    // The client's caller_id is trusted and charged, whether or not the user exists.
    EXPECT_EQ(code_of(drain_bucket([&] { return post(s, call("system.ping", {{"caller_id", 7}})); })), -32005);
    // Charged before dispatch; a token that came back since the refusal is spent by the first try.
    int unknown = code_of(post(s, call("no.such", {{"caller_id", 7}})));
    if (unknown == -32601) unknown = code_of(post(s, call("no.such", {{"caller_id", 7}})));
    EXPECT_EQ(unknown, -32005);
    EXPECT_EQ(code_of(post(s, call("rpc.health", {{"caller_id", 7}}))), 0);
    EXPECT_EQ(code_of(post(s, call("system.ping", {{"caller_id", 8}}))), 0);
    // Only a JSON unsigned integer is a caller id.
    for (const json& not_an_id : {json("7"), json(-7), json(7.0), json(nullptr)})
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(code_of(post(s, call("system.ping", {{"caller_id", not_an_id}}))), 0) << not_an_id.dump();
    // A known user becomes the caller record; an unknown id stays a bare caller_id.
    Sql sql(s.db_path);
    auto sup = sql.user("sup", "", "", "support");
    EXPECT_EQ(post(s, call("auth.whoami", {{"caller_id", sup}}))["result"],
              (json{{"authenticated", true}, {"device_addr", nullptr}, {"role", "support"}, {"user_id", sup}}));
    EXPECT_EQ(post(s, call("auth.whoami", {{"caller_id", 4242}}))["result"]["authenticated"], false);
    // A lookup that fails (id beyond the signed range) leaves the call without a caller, silently.
    EXPECT_EQ(code_of(post(s, call("system.ping", {{"caller_id", 18446744073709551615ull}}))), 0);
}

TEST(FrontDev, CountersThroughMetrics) {
    th::Server s(dev_mode());
    json m1 = post(s, call("system.metrics"))["result"];
    EXPECT_EQ(m1, (json{{"avg_latency_ms", 0.0},
                        {"channels", 0},
                        {"documents", 0},
                        {"groups", 0},
                        {"messages", 0},
                        {"rpc_calls_total", 0},
                        {"rpc_errors_total", 0},
                        {"uptime_secs", m1["uptime_secs"]},
                        {"users", 0},
                        {"workspaces", 0}}));
    EXPECT_TRUE(m1["avg_latency_ms"].is_number_float());
    EXPECT_TRUE(m1["rpc_calls_total"].is_number_unsigned());
    // Refused by the HTTP layer: neither counted nor logged.
    EXPECT_EQ(s.http("POST", "/rpc", {}, call("system.ping").dump()).status, 415);
    EXPECT_EQ(post_raw(s, "{\"method\":").status, 400);
    post(s, call("no.such"));
    post(s, call("system.ping", nullptr, "p"));
    json m2 = post(s, call("system.metrics"))["result"];
    EXPECT_EQ(m2["rpc_calls_total"], 3u);  // metrics#1, no.such, system.ping
    EXPECT_EQ(m2["rpc_errors_total"], 1u);
    EXPECT_TRUE(m2["avg_latency_ms"].is_number_float());
    EXPECT_GE(m2["avg_latency_ms"].get<double>(), 0.0);

    Sql sql(s.db_path);
    sql.user("x");
    sql.c.exec("INSERT INTO workspaces (name, data) VALUES ('w', '{}')");
    json m3 = post(s, call("system.metrics"))["result"];
    EXPECT_EQ(m3["users"], 1);
    EXPECT_EQ(m3["workspaces"], 1);
    std::string log = s.out();
    EXPECT_EQ(count_of(log, "rpc.dispatch "), 5) << log;
    EXPECT_NE(log.find("rpc.dispatch rpc.method=no.such rpc.duration_ms="), std::string::npos);
    EXPECT_TRUE(std::regex_search(log, std::regex("INFO mirn_tavrin_server: rpc\\.dispatch rpc\\.method=system\\.metrics "
                                                  "rpc\\.duration_ms=\\d+ rpc\\.status=ok\n")));
}

TEST(FrontDev, MissingMethodLoggedAsPlaceholder) {
    th::Server s(dev_mode());
    post(s, json{{"id", 1}, {"method", nullptr}});
    post(s, call("a\nINFO fake line"));
    ASSERT_TRUE(s.wait_for_log("rpc.method=<missing> rpc.duration_ms="));
    EXPECT_TRUE(s.wait_for_log("rpc.status=error rpc.error_code=-32600"));
    // A method name cannot forge a log line.
    EXPECT_TRUE(s.wait_for_log("rpc.method=a\\x0aINFO fake line"));
}

// ---- overlay TCP listener ----

TEST(FrontTcp, DeviceBindingResolvesAndHeadersAreIgnored) {
    th::ServerOptions o;
    o.args = {"--lorimesh-bind", "[::1]:0"};
    th::Server s(o);
    uint16_t port = tcp_port(s);
    ASSERT_NE(port, 0);
    Sql sql(s.db_path);
    auto dana = sql.user("dana");
    std::string metrics = call("system.metrics").dump();

    // Over TCP the proxy's identity headers count as absent.
    auto r = tcp_request(port, metrics, {{"X-Mirn-User", "dana"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(code_of(json::parse(r.body)), -32001);
    EXPECT_EQ(s.out().find("Auth headers:"), std::string::npos);

    sql.c.prepare("INSERT INTO device_bindings (lorimesh_addr, user_id, bound_at, last_seen) VALUES ('::1', ?1, 1, 1)")
        .bind(1, dana)
        .run();
    r = tcp_request(port, metrics);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(code_of(json::parse(r.body)), 0) << r.body;
    r = tcp_request(port, call("auth.whoami").dump());
    EXPECT_EQ(json::parse(r.body)["result"],
              (json{{"authenticated", true}, {"device_addr", "::1"}, {"role", "customer"}, {"user_id", dana}}));
    // Resolved once, then served from the peer cache: a binding removed behind the server's back is not seen.
    sql.c.exec("DELETE FROM device_bindings");
    r = tcp_request(port, metrics);
    EXPECT_EQ(code_of(json::parse(r.body)), 0) << r.body;
    // The same client on rpc.sock has no peer address.
    EXPECT_EQ(code_of(post(s, call("system.metrics"))), -32001);
}

TEST(FrontTcp, OverlayOnlyFiltersLoopback) {
    th::ServerOptions o;
    o.args = {"--lorimesh-bind", "auto:0"};
    th::Server s(o);
    uint16_t port = tcp_port(s);
    ASSERT_NE(port, 0);
    Sql sql(s.db_path);
    auto erin = sql.user("erin");
    sql.c.prepare("INSERT INTO device_bindings (lorimesh_addr, user_id, bound_at, last_seen) VALUES ('::1', ?1, 1, 1)")
        .bind(1, erin)
        .run();
    auto r = tcp_request(port, call("system.metrics").dump());
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(code_of(json::parse(r.body)), -32001);  // ::1 lies outside 400::/7
    EXPECT_TRUE(s.wait_for_log("DEBUG mirn_tavrin_server: non-overlay peer_addr filtered (D-08) peer=::1"));
}

// ---- in process: what the front may answer on the I/O thread, and a lock taken twice ----

namespace {

namespace ip = boost::asio::ip;

std::shared_ptr<AppState> state_in(const std::string& dir, bool dev) {
    return std::make_shared<AppState>(db::open(dir + "/sarvel.db"), nullptr, json::object(),
                                      rate_limit::RateLimiter::new_tiered(1000, 1000, 1000, 1000),
                                      std::make_shared<fanout::EventBus>(16), std::chrono::steady_clock::now(), dev,
                                      false);
}

http::PeerAddr peer_at(const char* addr) { return ip::tcp::endpoint(ip::make_address(addr), 40000); }

http::Request request_with(const Headers& headers) {
    http::Request r;
    for (const auto& [k, v] : headers) r.set(k, v);
    return r;
}

}  // namespace

TEST(FrontInline, OnlyLockFreeCallsWithAKnownCaller) {
    th::TempDir tmp;
    auto proxy = state_in(tmp.path, false);
    auto dev = state_in(tmp.path, true);
    uint64_t dana = 0;
    {
        auto g = th::hold(*proxy->db);
        dana = static_cast<uint64_t>(th::insert_user(*g, "", "dana", ""));
    }
    const auto unbound = peer_at("400::1"), bound = peer_at("400::2"), unknown = peer_at("400::3");
    for (auto* st : {proxy.get(), dev.get()}) {
        auto g = st->peer_cache.lookup(identity::Ipv6{}).generation;
        st->peer_cache.insert_absent_if_current(*identity::peer_ipv6(unbound), g);
        st->peer_cache.insert_if_current(*identity::peer_ipv6(bound), {dana, identity::Role::Customer}, g);
        st->identity_cache.insert_if_current("dana", {dana, identity::Role::Customer},
                                             st->identity_cache.lookup("dana").generation);
    }
    const json with_caller = json::parse(R"({"caller_id": 5})");  // as parsed from a request: unsigned
    struct Case {
        const char* name;
        bool dev;
        http::PeerAddr peer;
        const char* method;
        json params;
        Headers headers;
        bool inline_ok;
    } cases[] = {
        {"local ping", false, std::nullopt, "system.ping", nullptr, {}, true},
        {"local ping with a user header", false, std::nullopt, "system.ping", nullptr, {{"X-Mirn-User", "erin"}}, false},
        {"local ping with a cached user header", false, std::nullopt, "system.ping", nullptr, {{"X-Mirn-User", "dana"}},
         true},
        {"local health and discover", false, std::nullopt, "rpc.discover", nullptr, {}, true},
        {"a method that locks", false, std::nullopt, "system.metrics", nullptr, {}, false},
        {"device not in the cache", false, unknown, "system.ping", nullptr, {}, false},
        {"device known unbound", false, unbound, "rpc.health", nullptr, {}, true},
        {"device known unbound, header ignored", false, unbound, "system.ping", nullptr, {{"X-Mirn-User", "dana"}}, true},
        {"device known bound", false, bound, "system.ping", nullptr, {}, true},
        {"device known bound, method that locks", false, bound, "user.get", nullptr, {}, false},
        {"dev ping", true, std::nullopt, "system.ping", nullptr, {}, true},
        {"dev ping with a caller_id to look up", true, std::nullopt, "system.ping", with_caller, {}, false},
        {"dev unbound device with a caller_id", true, unbound, "system.ping", with_caller, {}, false},
        {"dev bound device names the caller", true, bound, "system.ping", with_caller, {}, true},
        {"dev device not in the cache", true, unknown, "system.ping", nullptr, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json body = call(c.method, c.params.is_null() ? json(json::value_t::discarded) : c.params);
        EXPECT_EQ(front::answers_without_blocking(c.dev ? *dev : *proxy, c.peer, request_with(c.headers), body),
                  c.inline_ok);
    }
}

TEST(FrontInline, DeviceLookupsFillTheCacheAndSignInDropsIt) {
    th::TempDir tmp;
    auto st = state_in(tmp.path, false);
    const auto peer = peer_at("400::1");
    const auto addr = *identity::peer_ipv6(peer);
    const json ping = call("system.ping"), whoami = call("auth.whoami");
    const http::Request none;
    EXPECT_FALSE(front::answers_without_blocking(*st, peer, none, ping));

    // The first call (on the pool) finds no binding; from then on the device is known unbound.
    EXPECT_EQ(front::http_rpc(*st, peer, none, ping)["result"]["pong"], true);
    EXPECT_TRUE(st->peer_cache.lookup(addr).absent);
    EXPECT_TRUE(front::answers_without_blocking(*st, peer, none, ping));

    // A binding written by hand is read by a call that goes to the database anyway.
    uint64_t erin = 0;
    {
        auto g = th::hold(*st->db);
        erin = static_cast<uint64_t>(th::insert_user(*g, "erin@x", "", ""));
        identity::write_device_binding(*g, addr, erin, 1);
        // An administrator, so that she may delete herself below.
        g->exec("INSERT INTO groups (id, name, data) VALUES (1, 'admins', '{}');"
                "INSERT INTO group_rights (group_id, right, data) VALUES (1, 'admin', '{}');");
        g->prepare("INSERT INTO group_members (group_id, member_id, member_type, data) VALUES (1, ?1, 'user', '{}')")
            .bind_u64(1, erin)
            .run();
    }
    EXPECT_EQ(front::http_rpc(*st, peer, none, ping)["result"]["pong"], true);
    EXPECT_TRUE(st->peer_cache.lookup(addr).absent);  // a lock-free call trusts the cache
    EXPECT_EQ(front::http_rpc(*st, peer, none, whoami)["result"]["user_id"], erin);
    ASSERT_TRUE(st->peer_cache.lookup(addr).value);

    // Deleting the user drops the device; signing in again drops the fresh "unbound" too.
    EXPECT_EQ(front::http_rpc(*st, peer, none, call("user.delete", {{"id", erin}}))["result"]["deleted"], true);
    EXPECT_FALSE(st->peer_cache.lookup(addr).known());
    EXPECT_EQ(front::http_rpc(*st, peer, none, whoami)["result"]["authenticated"], false);
    EXPECT_TRUE(st->peer_cache.lookup(addr).absent);
    {
        auto g = th::hold(*st->db);
        uint64_t fay = static_cast<uint64_t>(th::insert_user(*g, "fay@x", "", ""));
        identity::write_device_binding(*g, st->peer_cache, addr, fay, 2);
    }
    EXPECT_FALSE(st->peer_cache.lookup(addr).known());
    EXPECT_FALSE(front::answers_without_blocking(*st, peer, none, ping));
}

TEST(FrontInline, WriteInsideAnOpenReadIsRefusedAndTheCallerResolvesAgainAfter) {
    th::TempDir tmp;
    auto st = state_in(tmp.path, false);
    {
        auto g = th::hold(*st->db);
        th::insert_user(*g, "", "dana", "");
    }
    const auto dana = request_with({{"X-Mirn-User", "dana"}});
    const json metrics = call("system.metrics");
    ASSERT_EQ(code_of(front::http_rpc(*st, std::nullopt, dana, metrics)), 0);
    {
        // A write decided on inside a read would rest on the read's older snapshot.
        auto r = st->db->read();
        EXPECT_THROW(st->db->run([](db::Job&) {}), db::LockError);
    }
    // Outside the read the same thread writes, and calls go on.
    EXPECT_NO_THROW(st->db->run([](db::Job& job) { job->exec("UPDATE users SET alias = alias"); }));
    EXPECT_EQ(code_of(front::http_rpc(*st, std::nullopt, dana, metrics)), 0);
    EXPECT_EQ(code_of(front::http_rpc(*st, peer_at("400::9"), http::Request(), call("system.ping"))), 0);
}
