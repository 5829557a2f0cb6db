// Magic-link sign-in and auth.whoami: the handlers on a database file, then the running server over
// rpc.sock and over the overlay TCP listener on [::1].
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "db.hpp"
#include "handlers/auth.hpp"
#include "rpc_error.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The message files of an outbox folder (dot names are files still being written).
std::vector<fs::path> outbox_files(const std::string& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The token inside a delivered message.
std::string token_in(const std::string& message) {
    std::smatch m;
    static const std::regex re("\r\n    ([A-Za-z0-9_-]{43})\r\n");
    return std::regex_search(message, m, re) ? m[1].str() : std::string();
}

// The text of the first file in `after` that is not in `before` ("" when there is none).
std::string new_message(const std::vector<fs::path>& before, const std::vector<fs::path>& after) {
    for (const auto& f : after)
        if (std::find(before.begin(), before.end(), f) == before.end()) return th::read_file(f.string());
    return "";
}

// The one row of `sql` as "a|b|c" (NULL for nulls), or "<no row>".
std::string row_text(db::Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    if (!st.step()) return "<no row>";
    std::string out;
    for (int i = 0; i < st.column_count(); ++i) {
        if (i) out += "|";
        out += st.is_null(i) ? "NULL" : st.column_type(i) == SQLITE_INTEGER ? std::to_string(st.get_int64(i))
                                                                             : st.get_text(i);
    }
    return out;
}

// An application state over a database file, with HOME pointed at the same temporary folder so the
// outbox lands there.
struct AuthDb {
    th::TempDir dir;
    std::string old_home;
    bool had_home = false;
    std::shared_ptr<AppState> state;
    std::string outbox;

    AuthDb() {
        if (const char* h = std::getenv("HOME")) {
            had_home = true;
            old_home = h;
        }
        ::setenv("HOME", dir.path.c_str(), 1);
        std::string data = dir.path + "/mirn/var/data/mirn_tavrin";
        fs::create_directories(data);
        outbox = data + "/outbox";
        state = th::local_state(data + "/sarvel.db");
    }
    ~AuthDb() {
        if (had_home) ::setenv("HOME", old_home.c_str(), 1);
        else ::unsetenv("HOME");
    }
    uint64_t user(const std::string& email, const std::string& alias = "", const std::string& external_id = "",
                  const std::string& role = "customer") {
        auto g = th::hold(*state->db);
        return static_cast<uint64_t>(th::insert_user(*g, email, alias, external_id, role));
    }
    void exec(const std::string& sql) { th::hold(*state->db)->exec(sql); }
    std::string row(const std::string& sql) {
        auto g = th::hold(*state->db);
        return row_text(*g, sql);
    }
    std::string last_message;  // the message file of the latest request()
    // Requests a link and returns the token from the one new message file.
    std::string request(const std::string& email) {
        auto before = outbox_files(outbox);
        handlers::auth::request_magic_link(*state, json{{"email", email}});
        auto after = outbox_files(outbox);
        EXPECT_EQ(after.size(), before.size() + 1);
        last_message = new_message(before, after);
        return token_in(last_message);
    }
    json consume(const std::string& token, std::optional<identity::Ipv6> peer = std::nullopt) {
        return handlers::auth::consume_magic_link(*state, json{{"token", token}}, peer);
    }
};

template <class F>
RpcError error_of(F&& f) {
    try {
        f();
    } catch (const RpcError& e) {
        return e;
    }
    ADD_FAILURE() << "no RpcError";
    return RpcError::internal("none");
}

identity::Ipv6 v6(const char* text) {
    identity::Ipv6 a{};
    inet_pton(AF_INET6, text, a.data());
    return a;
}

}  // namespace

TEST(AuthUnit, HashTokenIsUrlSafeSha256) {
    // SHA-256("abc") in URL-safe base64 without padding.
    EXPECT_EQ(handlers::auth::hash_token("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    EXPECT_EQ(handlers::auth::hash_token("").size(), 43u);
}

TEST(AuthUnit, ParameterRefusals) {
    AuthDb t;
    struct Case {
        json params;
        std::string message, reason;
    };
    const std::vector<Case> request_cases = {
        {json::object(), "email required", "missing"},
        {json{{"email", 7}}, "email required", "missing"},
        {json{{"email", nullptr}}, "email required", "missing"},
        {json{{"email", " \t\u3000 "}}, "email required", "missing"},
        {json::array({"a@b.c"}), "email required", "missing"},
        {json{{"email", "not-an-address"}}, "email is not a valid address", "invalid_format"},
        {json{{"email", "two@@ats"}}, "email is not a valid address", "invalid_format"},
    };
    for (const auto& c : request_cases) {
        SCOPED_TRACE(c.params.dump());
        auto e = error_of([&] { handlers::auth::request_magic_link(*t.state, c.params); });
        EXPECT_EQ(e.code(), -32602);
        EXPECT_EQ(e.text(), c.message);
        EXPECT_EQ(e.data(), (json{{"field", "email"}, {"reason", c.reason}}));
    }
    for (const json& p : {json::object(), json{{"token", 1}}, json{{"token", "   "}}, json(nullptr)}) {
        SCOPED_TRACE(p.dump());
        auto e = error_of([&] { handlers::auth::consume_magic_link(*t.state, p, std::nullopt); });
        EXPECT_EQ(e.code(), -32602);
        EXPECT_EQ(e.text(), "token required");
        EXPECT_EQ(e.data(), (json{{"field", "token"}, {"reason", "missing"}}));
    }
    EXPECT_TRUE(outbox_files(t.outbox).empty());
}

TEST(AuthUnit, RequestDeliversTheTokenAndConsumeRedeemsItOnce) {
    AuthDb t;
    uint64_t id = t.user("ann@example.org");
    int64_t before = unix_now();
    auto r = handlers::auth::request_magic_link(*t.state, json{{"email", "  ann@example.org\n"}});
    int64_t after = unix_now();
    ASSERT_TRUE(r["expires_at"].is_number_integer());
    EXPECT_GE(r["expires_at"].get<int64_t>(), before + 900);
    EXPECT_LE(r["expires_at"].get<int64_t>(), after + 900);
    EXPECT_EQ(r, (json{{"expires_at", r["expires_at"]}, {"token_logged", false}}));

    // One message, private folder and file, addressed to the stored e-mail, holding the token.
    struct stat st{};
    ASSERT_EQ(::stat(t.outbox.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto files = outbox_files(t.outbox);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].filename().string()[0], '.');
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string msg = th::read_file(files[0].string());
    EXPECT_EQ(msg.rfind("To: ann@example.org\r\n", 0), 0u) << msg;
    std::string token = token_in(msg);
    ASSERT_EQ(token.size(), 43u) << msg;

    // Only the hash is stored.
    EXPECT_EQ(t.row("SELECT magic_token_hash, magic_token_expires_at, email_verified_at FROM users"),
              handlers::auth::hash_token(token) + "|" + std::to_string(r["expires_at"].get<int64_t>()) + "|NULL");
    EXPECT_EQ(t.row("SELECT COUNT(*) FROM users WHERE instr(data || email || alias, '" + token + "') > 0"), "0");

    // Blanks around the token are trimmed.
    auto ok = t.consume("  " + token + " ");
    EXPECT_EQ(ok, (json{{"email_verified", true}, {"role", "customer"}, {"user_id", id}}));
    std::string verified = t.row("SELECT email_verified_at FROM users");
    EXPECT_GE(std::stoll(verified), before);
    EXPECT_EQ(t.row("SELECT magic_token_hash, magic_token_expires_at FROM users"), "NULL|NULL");
    // No device binding without a peer address.
    EXPECT_EQ(t.row("SELECT COUNT(*) FROM device_bindings"), "0");

    auto again = error_of([&] { t.consume(token); });
    EXPECT_EQ(again.code(), -32002);
    EXPECT_EQ(again.text(), "invalid or expired magic-link token");
    EXPECT_EQ(error_of([&] { t.consume("never-issued"); }).text(), "invalid or expired magic-link token");
}

TEST(AuthUnit, MatchingRulesAndTheUnknownAddress) {
    AuthDb t;
    t.user("ann@example.org");
    uint64_t bob = t.user("", "bob@alias.example", "", "support");
    uint64_t cy = t.user("cy@example.org", "", "cy@ext.example", "admin");

    // Two requests: only the second token works.
    std::string first = t.request("ann@example.org");
    std::string second = t.request("ann@example.org");
    EXPECT_NE(first, second);
    EXPECT_EQ(error_of([&] { t.consume(first); }).code(), -32002);
    EXPECT_EQ(t.consume(second)["user_id"], 1);

    // By alias (no stored e-mail: the message goes to the matched text), and by external id.
    std::string tb = t.request("bob@alias.example");
    EXPECT_EQ(t.last_message.rfind("To: bob@alias.example\r\n", 0), 0u);
    EXPECT_EQ(t.consume(tb), (json{{"email_verified", true}, {"role", "support"}, {"user_id", bob}}));
    std::string tc = t.request("cy@ext.example");
    EXPECT_EQ(t.last_message.rfind("To: cy@example.org\r\n", 0), 0u);
    EXPECT_EQ(t.consume(tc)["role"], "admin");
    EXPECT_EQ(t.consume(t.request("cy@example.org"))["user_id"], cy);

    // Matching is exact: another letter case is an unknown address, answered the same way.
    size_t files = outbox_files(t.outbox).size();
    auto r = handlers::auth::request_magic_link(*t.state, json{{"email", "Ann@example.org"}});
    EXPECT_EQ(r.size(), 2u);
    EXPECT_TRUE(r["expires_at"].is_number_integer());
    EXPECT_EQ(r["token_logged"], false);
    EXPECT_EQ(outbox_files(t.outbox).size(), files);
    EXPECT_EQ(t.row("SELECT COUNT(*) FROM users WHERE magic_token_hash IS NOT NULL"), "0");
}

TEST(AuthUnit, KnownAndUnknownAddressesAnswerBeforeAnythingIsWritten) {
    AuthDb t;
    uint64_t ann = t.user("ann@example.org");
    std::vector<std::function<void()>> later;
    t.state->run_later = [&](std::function<void()> job) { later.push_back(std::move(job)); };

    // Both answers come from the look-up alone: no hash stored, no message written yet.
    for (const char* email : {"ann@example.org", "nobody@example.org"}) {
        SCOPED_TRACE(email);
        auto r = handlers::auth::request_magic_link(*t.state, json{{"email", email}});
        EXPECT_EQ(r, (json{{"expires_at", r["expires_at"]}, {"token_logged", false}}));
        EXPECT_EQ(t.row("SELECT COUNT(*) FROM users WHERE magic_token_hash IS NOT NULL"), "0");
        EXPECT_TRUE(outbox_files(t.outbox).empty());
    }
    // Each request left one job behind, so both answers cost the same; the known address's stores
    // the hash and writes the message, the other only logs.
    ASSERT_EQ(later.size(), 2u);
    for (auto& job : later) job();
    auto files = outbox_files(t.outbox);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(t.consume(token_in(th::read_file(files[0].string())))["user_id"], ann);
}

TEST(AuthUnit, ExpiryBoundary) {
    AuthDb t;
    t.user("ann@example.org");
    // Good in the very second of its expiry (retried when the clock ticks over mid-check).
    bool checked = false;
    for (int attempt = 0; attempt < 50 && !checked; ++attempt) {
        std::string token = t.request("ann@example.org");
        int64_t t0 = unix_now();
        t.exec("UPDATE users SET magic_token_expires_at = " + std::to_string(t0));
        json r;
        RpcError err = RpcError::internal("none");
        bool ok = true;
        try {
            r = t.consume(token);
        } catch (const RpcError& e) {
            ok = false;
            err = e;
        }
        if (unix_now() != t0) continue;
        checked = true;
        EXPECT_TRUE(ok) << err.text();
    }
    EXPECT_TRUE(checked);

    // A second late: refused and cleared.
    std::string token = t.request("ann@example.org");
    t.exec("UPDATE users SET magic_token_expires_at = " + std::to_string(unix_now() - 1));
    EXPECT_EQ(error_of([&] { t.consume(token); }).text(), "invalid or expired magic-link token");
    EXPECT_EQ(t.row("SELECT magic_token_hash, magic_token_expires_at FROM users"), "NULL|NULL");
    // A hash without an expiry is never good.
    token = t.request("ann@example.org");
    t.exec("UPDATE users SET magic_token_expires_at = NULL");
    EXPECT_EQ(error_of([&] { t.consume(token); }).code(), -32002);
}

TEST(AuthUnit, PeerAddressIsBoundAndDroppedFromTheCache) {
    AuthDb t;
    uint64_t a = t.user("a@example.org");
    uint64_t b = t.user("b@example.org");
    auto addr = v6("0400:0000::0001");

    t.consume(t.request("a@example.org"), addr);
    EXPECT_EQ(t.row("SELECT lorimesh_addr, user_id, device_label, bound_at = last_seen FROM device_bindings"),
              "400::1|" + std::to_string(a) + "|NULL|1");

    // Moving the address to another user keeps bound_at and clears the cached caller.
    t.exec("UPDATE device_bindings SET bound_at = 1000, last_seen = 1000, device_label = 'phone'");
    auto hit = t.state->peer_cache.lookup(addr);
    t.state->peer_cache.insert_if_current(addr, {a, identity::Role::Customer}, hit.generation);
    ASSERT_TRUE(t.state->peer_cache.lookup(addr).value);
    t.consume(t.request("b@example.org"), addr);
    EXPECT_EQ(t.row("SELECT user_id, bound_at, device_label, last_seen > 1000 FROM device_bindings"),
              std::to_string(b) + "|1000|phone|1");
    EXPECT_FALSE(t.state->peer_cache.lookup(addr).value);
}

TEST(AuthUnit, Whoami) {
    EXPECT_EQ(handlers::auth::whoami(std::nullopt),
              (json{{"authenticated", false}, {"device_addr", nullptr}, {"role", nullptr}, {"user_id", nullptr}}));
    identity::CallerIdentity proxy{7, identity::Role::Support, std::nullopt};
    EXPECT_EQ(handlers::auth::whoami(proxy),
              (json{{"authenticated", true}, {"device_addr", nullptr}, {"role", "support"}, {"user_id", 7}}));
    identity::CallerIdentity device{9, identity::Role::Admin, v6("fd00:0:0:0:0:0:0:00AB")};
    EXPECT_EQ(handlers::auth::whoami(device),
              (json{{"authenticated", true}, {"device_addr", "fd00::ab"}, {"role", "admin"}, {"user_id", 9}}));
}

// ---- the running server ----

namespace {

// One HTTP request over TCP to [::1]:port ("Connection: close"), read until the server closes.
th::HttpResponse tcp_http(int port, const std::string& body) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to [::1] failed");
    }
    std::string req = "POST /rpc HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t off = 0;
    while (off < req.size()) {
        ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    std::string raw;
    char buf[8192];
    // Only bounds a failing test: the server closes once it has answered.
    auto deadline = std::chrono::steady_clock::now() + th::PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return th::parse_response(raw);
}

json tcp_rpc(int port, const std::string& method, const json& params = json::object()) {
    json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    auto r = tcp_http(port, call.dump());
    if (r.status != 200) throw std::runtime_error("TCP POST /rpc answered " + std::to_string(r.status) + ": " + r.raw);
    return json::parse(r.body);
}

// The port of the overlay listener from tcp.addr ("[addr]:port").
int listener_port(const th::Server& s) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + th::PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
        text = th::read_file(s.socket_dir + "/tcp.addr");
        if (!text.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("no tcp.addr: " + text);
    return std::stoi(text.substr(colon + 1));
}

struct Live {
    th::Server& s;
    std::string outbox() const { return s.data_dir + "/outbox"; }
    uint64_t user(const std::string& email) {
        auto c = db::Connection::open_file(s.db_path);
        c.exec("PRAGMA busy_timeout = 60000");
        c.prepare("INSERT INTO users (email, data) VALUES (?1, '{}')").bind(1, email).run();
        return static_cast<uint64_t>(c.last_insert_rowid());
    }
    void exec(const std::string& sql) {
        auto c = db::Connection::open_file(s.db_path);
        c.exec("PRAGMA busy_timeout = 60000");
        c.exec(sql);
    }
    std::string row(const std::string& sql) {
        auto c = db::Connection::open_file(s.db_path);
        c.exec("PRAGMA busy_timeout = 60000");
        return row_text(c, sql);
    }
    // Requests a link over rpc.sock and returns the delivered token. The message is written after
    // the answer: wait for it.
    std::string request(const std::string& email) {
        auto before = outbox_files(outbox());
        auto r = s.rpc("auth.request_magic_link", {{"email", email}});
        EXPECT_EQ(r["result"]["token_logged"], false) << r.dump();
        auto after = outbox_files(outbox());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (after.size() == before.size() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            after = outbox_files(outbox());
        }
        EXPECT_EQ(after.size(), before.size() + 1);
        return token_in(new_message(before, after));
    }
};

}  // namespace

TEST(AuthServer, AtMostThreeLinksPerAccountIn15Minutes) {
    th::Server s;
    Live live{s};
    const uint64_t ann = live.user("ann@example.org");
    live.user("bob@example.org");
    std::vector<std::string> tokens;
    for (int i = 0; i < 3; ++i) tokens.push_back(live.request("ann@example.org"));

    // The fourth answers the same and issues nothing. Messages are written in order, so once
    // Bob's has arrived a fourth of Ann's would have too.
    auto fourth = s.rpc("auth.request_magic_link", {{"email", "ann@example.org"}});
    EXPECT_EQ(fourth["result"]["token_logged"], false) << fourth.dump();
    EXPECT_TRUE(fourth["result"]["expires_at"].is_number_integer());
    ASSERT_FALSE(live.request("bob@example.org").empty());
    size_t anns = 0;
    for (const auto& f : outbox_files(live.outbox()))
        if (f.filename().string().find("-" + std::to_string(ann) + "-") != std::string::npos) ++anns;
    EXPECT_EQ(anns, 3u);
    EXPECT_TRUE(s.wait_for_log("auth: magic-link not issued: 3 links in 15 minutes already"));

    // The third link still works; the earlier ones were replaced.
    EXPECT_EQ(s.rpc("auth.consume_magic_link", {{"token", tokens[0]}})["error"]["code"], -32002);
    EXPECT_EQ(s.rpc("auth.consume_magic_link", {{"token", tokens[2]}})["result"]["user_id"], ann);
}

TEST(AuthServer, SignInOverTcpBindsTheDevice) {
    th::ServerOptions opts;
    opts.args = {"--lorimesh-bind", "[::1]:0"};
    th::Server s(opts);
    Live live{s};
    int port = listener_port(s);
    uint64_t ann = live.user("ann@example.org");
    uint64_t bob = live.user("bob@example.org");

    EXPECT_EQ(tcp_rpc(port, "auth.whoami")["result"]["authenticated"], false);

    std::string token = live.request("ann@example.org");
    ASSERT_EQ(token.size(), 43u);
    auto r = tcp_rpc(port, "auth.consume_magic_link", {{"token", token}});
    EXPECT_EQ(r["result"], (json{{"email_verified", true}, {"role", "customer"}, {"user_id", ann}})) << r.dump();
    EXPECT_EQ(live.row("SELECT lorimesh_addr, user_id, bound_at = last_seen FROM device_bindings"),
              "::1|" + std::to_string(ann) + "|1");

    // The next call from the device is that user.
    EXPECT_EQ(tcp_rpc(port, "auth.whoami")["result"],
              (json{{"authenticated", true}, {"device_addr", "::1"}, {"role", "customer"}, {"user_id", ann}}));

    // Signing in as another user moves the binding (bound_at kept) and the cached caller follows.
    live.exec("UPDATE device_bindings SET bound_at = 1000");
    tcp_rpc(port, "auth.consume_magic_link", {{"token", live.request("bob@example.org")}});
    EXPECT_EQ(live.row("SELECT user_id, bound_at FROM device_bindings"), std::to_string(bob) + "|1000");
    EXPECT_EQ(tcp_rpc(port, "auth.whoami")["result"]["user_id"], bob);

    // A redemption over rpc.sock verifies the address and binds nothing.
    auto local = s.rpc("auth.consume_magic_link", {{"token", live.request("ann@example.org")}});
    EXPECT_EQ(local["result"]["user_id"], ann);
    EXPECT_EQ(live.row("SELECT COUNT(*), MAX(user_id) FROM device_bindings"), "1|" + std::to_string(bob));
    EXPECT_EQ(s.rpc("auth.whoami")["result"]["authenticated"], false);

    // The log records the issue but never a token.
    EXPECT_TRUE(s.wait_for_log("auth: magic-link issued"));
    std::string log = s.out();
    EXPECT_NE(log.find("email=ann@example.org user_id=" + std::to_string(ann) + " expires_at="), std::string::npos)
        << log;
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find("token="), std::string::npos);
    for (const auto& f : outbox_files(live.outbox())) {
        std::string t = token_in(th::read_file(f.string()));
        ASSERT_EQ(t.size(), 43u);
        EXPECT_EQ(log.find(t), std::string::npos);
    }
}

TEST(AuthServer, UnboundDeviceRememberedByTheCacheIsResolvedAfterSignIn) {
    th::ServerOptions opts;
    opts.args = {"--lorimesh-bind", "[::1]:0"};
    th::Server s(opts);
    Live live{s};
    int port = listener_port(s);
    uint64_t ann = live.user("ann@example.org");

    // Unbound, the device has no caller, so nothing charges its pings (the cache now knows it as unbound).
    for (int i = 0; i < 70; ++i) ASSERT_EQ(tcp_rpc(port, "system.ping")["result"]["pong"], true) << i;

    tcp_rpc(port, "auth.consume_magic_link", {{"token", live.request("ann@example.org")}});
    // Signed in, its very next ping is ann's: her write bucket of 60 a minute runs dry. A slow machine
    // gets a token back each second it spends, so the refusal comes after 60 plus at most those.
    int refused_at = -1;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 600 && refused_at < 0; ++i) {
        auto r = tcp_rpc(port, "system.ping");
        if (r.contains("error")) {
            EXPECT_EQ(r["error"]["code"], -32005) << r.dump();
            refused_at = i;
        }
    }
    const auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(refused_at, 60);
    EXPECT_LE(refused_at, 61 + spent);
    EXPECT_EQ(live.row("SELECT user_id FROM device_bindings"), std::to_string(ann));
}

TEST(AuthServer, OverlayOnlyListenerDoesNotBindLoopback) {
    th::ServerOptions opts;
    opts.args = {"--lorimesh-bind", "auto:0"};
    th::Server s(opts);
    Live live{s};
    int port = listener_port(s);
    uint64_t ann = live.user("ann@example.org");
    // ::1 lies outside the overlay range, so the call counts as one without a peer address.
    auto r = tcp_rpc(port, "auth.consume_magic_link", {{"token", live.request("ann@example.org")}});
    EXPECT_EQ(r["result"]["user_id"], ann) << r.dump();
    EXPECT_EQ(live.row("SELECT COUNT(*) FROM device_bindings"), "0");
    EXPECT_EQ(tcp_rpc(port, "auth.whoami")["result"]["authenticated"], false);
}

TEST(AuthServer, ExpiryAndRefusalsOnTheWire) {
    th::Server s;
    Live live{s};
    live.user("ann@example.org");

    std::string token = live.request("ann@example.org");
    live.exec("UPDATE users SET magic_token_expires_at = " + std::to_string(unix_now() - 5));
    auto r = s.rpc("auth.consume_magic_link", {{"token", token}});
    EXPECT_EQ(r["error"]["code"], -32002) << r.dump();
    EXPECT_EQ(r["error"]["message"], "invalid or expired magic-link token");
    EXPECT_EQ(live.row("SELECT magic_token_hash, magic_token_expires_at, email_verified_at FROM users"),
              "NULL|NULL|NULL");

    // An unknown address gets the same answer as a known one, and nothing is delivered.
    auto unknown = s.rpc("auth.request_magic_link", {{"email", "nobody@example.org"}});
    EXPECT_EQ(unknown["result"]["token_logged"], false);
    EXPECT_TRUE(unknown["result"]["expires_at"].is_number_integer());
    EXPECT_EQ(outbox_files(live.outbox()).size(), 1u);

    auto bad = s.rpc("auth.request_magic_link", {{"email", "not an address"}});
    EXPECT_EQ(bad["error"]["code"], -32602);
    EXPECT_EQ(bad["error"]["message"], "email is not a valid address");
    EXPECT_EQ(bad["error"]["data"], (json{{"field", "email"}, {"reason", "invalid_format"}}));
    auto none = s.rpc("auth.consume_magic_link", json(nullptr));
    EXPECT_EQ(none["error"]["message"], "token required") << none.dump();
}

// The look-up of a sign-in request is a pure read: it answers while another process holds the
// database's write lock, whether the address is known or not, and so does the request after it
// while the link of a known address waits for the lock. The links follow once the lock is free.
TEST(AuthServer, LookUpsAnswerWhileTheWriteLockIsHeldAndTheLinksFollow) {
    th::Server s;
    Live live{s};
    const uint64_t ann = live.user("ann@example.org");
    const uint64_t bob = live.user("bob@example.org");
    const uint64_t dot = live.user("dot@example.org");
    live.exec("UPDATE users SET alias = 'dotty@alias.example' WHERE id = " + std::to_string(dot));
    live.exec("UPDATE users SET alias = 'twin@alias.example' WHERE id IN (" + std::to_string(ann) + ", " + std::to_string(bob) + ")");
    struct Row {
        std::string what, email;
        uint64_t user;  // 0: nobody, nothing issued
    };
    const std::vector<Row> rows = {
        {"known", "ann@example.org", ann},
        {"unknown after known", "nobody@example.org", 0},
        {"known after unknown", "bob@example.org", bob},
        {"known after known", "dot@example.org", dot},
        {"an alias held by one", "dotty@alias.example", dot},
        {"an alias held by two", "twin@alias.example", 0},
        {"unknown after unknown", "nobody@example.net", 0},
    };

    auto holder = db::Connection::open_file(s.db_path);
    holder.exec("PRAGMA busy_timeout = 10000; BEGIN IMMEDIATE;");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = s.rpc("auth.request_magic_link", {{"email", row.email}});
        EXPECT_EQ(r["result"], (json{{"expires_at", r["result"]["expires_at"]}, {"token_logged", false}})) << r.dump();
        EXPECT_TRUE(outbox_files(live.outbox()).empty());  // every link waits for the lock
    }
    holder.exec("ROLLBACK;");

    // One message per account named; an account's later link replaces its earlier one.
    std::map<uint64_t, int> asked, redeemed;
    for (const auto& row : rows)
        if (row.user) ++asked[row.user];
    size_t messages = 0;
    for (const auto& [user, n] : asked) messages += static_cast<size_t>(n);
    ASSERT_TRUE(th::eventually([&] { return outbox_files(live.outbox()).size() == messages; }));
    std::map<uint64_t, int> sent;
    std::vector<std::string> tokens;
    for (const auto& f : outbox_files(live.outbox())) {
        const std::string text = th::read_file(f.string());
        const auto at = text.find("X-Mirn-User-Id: ");
        ASSERT_NE(at, std::string::npos) << text;
        ++sent[std::stoull(text.substr(at + 16))];
        tokens.push_back(token_in(text));
    }
    EXPECT_EQ(sent, asked);
    for (const auto& t : tokens) {
        auto r = s.rpc("auth.consume_magic_link", {{"token", t}});
        if (r.contains("result")) ++redeemed[r["result"]["user_id"].get<uint64_t>()];
    }
    EXPECT_EQ(redeemed, (std::map<uint64_t, int>{{ann, 1}, {bob, 1}, {dot, 1}}));
}
