// The JSON-RPC client transport and the identity proxy client, against the stand-in proxy.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <optional>

#include "mirn_proxy_sdk/blocking.hpp"
#include "mirn_proxy_sdk/client.hpp"
#include "openrpc/transport.hpp"
#include "support/fake_proxy.hpp"

namespace {

using json = nlohmann::json;
using openrpc::OpenRpcError;
using openrpc::transport::OpenRpcTransport;
using Kind = OpenRpcError::Kind;
using mirn_proxy_sdk::UsersListOutput;

// Tests the OpenRPC client from the inside out: first decoding, error texts, UTF-8 handling and
// request writing without a socket, then real exchanges over a Unix socket. run_sync() lets a
// plain test wait for a coroutine. The exchange tests share a fixture that puts a FakeProxy in a
// temporary directory and points MIRN_SOCKET_DIR at it, so the default path leads to that proxy. A
// test sets the proxy's answer first, then makes the call, then looks at the result or at the
// bytes the proxy received.
template <class T>
T run_sync(boost::asio::awaitable<T> op) {
    boost::asio::io_context ctx;
    // An optional, so that T needs no default constructor; the coroutine fills it in.
    std::optional<T> out;
    // The lambda captures op and out by reference. Both are locals that outlive ctx.run(), where
    // the coroutine does its work.
    boost::asio::co_spawn(
        ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); }, boost::asio::detached);
    // Blocks until the context has no work left, so out is read after the coroutine has ended.
    ctx.run();
    return std::move(*out);
}

// compare() clamps the range to the length of s, so an s shorter than p gives false rather than
// reading past the end.
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Sets an environment variable for one scope (nullptr unsets it).
struct EnvGuard {
    std::string name;
    // nullopt records that the variable was not set, which differs from being set to an empty
    // text; the destructor restores either state.
    std::optional<std::string> old;
    EnvGuard(const char* n, const char* value) : name(n) {
        // The old value is copied into a string at once, because the pointer from getenv may
        // become invalid when the variable is changed below.
        if (const char* v = std::getenv(n)) old = v;
        if (value) ::setenv(n, value, 1);
        else ::unsetenv(n);
    }
    // Restores the environment even when a failed ASSERT leaves the test early. The environment
    // belongs to the whole process, so guards must not overlap between threads.
    ~EnvGuard() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

// Builds the JSON text of one user with its members in alphabetical order. extra goes in just
// before the closing brace and so has to start with a comma, as in ,"email":"a@b".
std::string user_obj(const std::string& extra = "") {
    return R"({"created_at":"c","display_name":"Ann","id":7,"is_admin":true,"notes":"n","username":"ann")" + extra +
           "}";
}

// ---- parse_rpc_response ----

struct ParseCase {
    // Shown by SCOPED_TRACE, so that a failure names its row.
    const char* name;
    std::string body;
    std::optional<Kind> kind;  // nullopt: success
    std::string text;          // exact display text, or its prefix when it ends with "*"
};

// The rows pin down the decoding rules. The envelope needs a text jsonrpc, whose content is free,
// and a non-negative integer id, which need not match the request. A duplicate envelope member is
// refused, while inside result the last one wins. A non-null error beats a result, and a null
// result counts as absent. Errors in the envelope read "Failed to parse response", and errors in
// the result's type read "Failed to deserialize result".
TEST(OpenRpcParse, ResponseDecodingTable) {
    std::string ok_users = R"({"jsonrpc":"2.0","id":1,"result":{"users":[)" + user_obj() + "]}}";
    // Arrays are accepted in place of objects, by position: the envelope is jsonrpc, result,
    // error, id, and a user is its six fields in alphabetical order. Both need the exact length.
    // Error data is printed with sorted keys, so {"b":[1,2],"a":"x"} becomes {"a":"x","b":[1,2]}.
    // The number 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
    const std::vector<ParseCase> cases = {
        {"empty list", R"({"jsonrpc":"2.0","id":1,"result":{"users":[]}})", std::nullopt, ""},
        {"one user", ok_users, std::nullopt, ""},
        {"spaces around", " \n" + ok_users + "\t ", std::nullopt, ""},
        {"id differs from request", R"({"jsonrpc":"x","id":99,"result":{"users":[]}})", std::nullopt, ""},
        {"error null beside result", R"({"jsonrpc":"2.0","id":1,"error":null,"result":{"users":[]}})", std::nullopt,
         ""},
        {"extra result member", R"({"jsonrpc":"2.0","id":1,"result":{"users":[],"total":3}})", std::nullopt, ""},
        {"extra user member", R"({"jsonrpc":"2.0","id":1,"result":{"users":[)" + user_obj(R"(,"email":"a@b")") + "]}}",
         std::nullopt, ""},
        {"positional envelope", R"(["2.0",{"users":[]},null,4])", std::nullopt, ""},
        {"positional user", R"({"jsonrpc":"2.0","id":1,"result":{"users":[["c","Ann",7,false,"","ann"]]}})",
         std::nullopt, ""},
        {"duplicate inside result keeps last", R"({"jsonrpc":"2.0","id":1,"result":{"users":5,"users":[]}})",
         std::nullopt, ""},
        {"both result and error", R"({"jsonrpc":"2.0","id":1,"result":{"users":[]},"error":{"code":-5,"message":"m"}})",
         Kind::RpcError, "RPC error -5: m"},
        {"error with data", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"m","data":{"b":[1,2],"a":"x"}}})",
         Kind::RpcError, R"(RPC error -32000: m (data: {"a":"x","b":[1,2]}))"},
        {"error with null data", R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"m","data":null}})",
         Kind::RpcError, "RPC error 3: m"},
        {"result null", R"({"jsonrpc":"2.0","id":1,"result":null})", Kind::InvalidResponse,
         "Invalid response: Response contains neither result nor error"},
        {"neither", R"({"jsonrpc":"2.0","id":1})", Kind::InvalidResponse,
         "Invalid response: Response contains neither result nor error"},
        {"empty body", "", Kind::Deserialization, "Deserialization error: Failed to parse response: *"},
        {"not json", "nope", Kind::Deserialization, "Deserialization error: Failed to parse response: *"},
        {"trailing characters", R"({"jsonrpc":"2.0","id":1,"result":{"users":[]}} x)", Kind::Deserialization,
         "Deserialization error: Failed to parse response: *"},
        {"missing id", R"({"jsonrpc":"2.0","result":{"users":[]}})", Kind::Deserialization,
         "Deserialization error: Failed to parse response: missing field `id`"},
        {"negative id", R"({"jsonrpc":"2.0","id":-1,"result":{"users":[]}})", Kind::Deserialization,
         "Deserialization error: Failed to parse response: *"},
        {"string id", R"({"jsonrpc":"2.0","id":"1","result":{"users":[]}})", Kind::Deserialization,
         "Deserialization error: Failed to parse response: *"},
        {"fraction id", R"({"jsonrpc":"2.0","id":1.0,"result":{"users":[]}})", Kind::Deserialization,
         "Deserialization error: Failed to parse response: *"},
        {"error with null id", R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m"}})", Kind::Deserialization,
         "Deserialization error: Failed to parse response: *"},
        {"missing jsonrpc", R"({"id":1,"result":{"users":[]}})", Kind::Deserialization,
         "Deserialization error: Failed to parse response: missing field `jsonrpc`"},
        {"jsonrpc not text", R"({"jsonrpc":2,"id":1,"result":{"users":[]}})", Kind::Deserialization,
         "Deserialization error: Failed to parse response: *"},
        {"duplicate id", R"({"jsonrpc":"2.0","id":1,"id":1,"result":{"users":[]}})", Kind::Deserialization,
         "Deserialization error: Failed to parse response: duplicate field `id`"},
        {"duplicate result", R"({"jsonrpc":"2.0","id":1,"result":{"users":[]},"result":{"users":[]}})",
         Kind::Deserialization, "Deserialization error: Failed to parse response: duplicate field `result`"},
        {"duplicate error code", R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"code":2,"message":"m"}})",
         Kind::Deserialization, "Deserialization error: Failed to parse response: duplicate field `code`"},
        {"fraction error code", R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})", Kind::Deserialization,
         "Deserialization error: Failed to parse response: *"},
        {"error code too large", R"({"jsonrpc":"2.0","id":1,"error":{"code":9223372036854775808,"message":"m"}})",
         Kind::Deserialization, "Deserialization error: Failed to parse response: *"},
        {"error without message", R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", Kind::Deserialization,
         "Deserialization error: Failed to parse response: missing field `message`"},
        {"positional envelope too short", R"(["2.0",{"users":[]},null])", Kind::Deserialization,
         "Deserialization error: Failed to parse response: invalid length*"},
        {"positional envelope too long", R"(["2.0",{"users":[]},null,1,2])", Kind::Deserialization,
         "Deserialization error: Failed to parse response: invalid length*"},
        {"envelope is a string", R"("hello")", Kind::Deserialization,
         "Deserialization error: Failed to parse response: *"},
        {"result without users", R"({"jsonrpc":"2.0","id":1,"result":{"total":3}})", Kind::Deserialization,
         "Deserialization error: Failed to deserialize result: missing field `users`"},
        {"users not a list", R"({"jsonrpc":"2.0","id":1,"result":{"users":{}}})", Kind::Deserialization,
         "Deserialization error: Failed to deserialize result: *"},
        {"is_admin as 1", R"({"jsonrpc":"2.0","id":1,"result":{"users":[)" + user_obj() + "," +
                              R"({"created_at":"c","display_name":"B","id":8,"is_admin":1,"notes":"","username":"b"}]}})",
         Kind::Deserialization, "Deserialization error: Failed to deserialize result: *"},
        {"notes missing", R"({"jsonrpc":"2.0","id":1,"result":{"users":[{"created_at":"c","display_name":"B","id":8,"is_admin":false,"username":"b"}]}})",
         Kind::Deserialization, "Deserialization error: Failed to deserialize result: missing field `notes`*"},
        {"display_name null", R"({"jsonrpc":"2.0","id":1,"result":{"users":[{"created_at":"c","display_name":null,"id":8,"is_admin":false,"notes":"","username":"b"}]}})",
         Kind::Deserialization, "Deserialization error: Failed to deserialize result: *"},
        {"user id fraction", R"({"jsonrpc":"2.0","id":1,"result":{"users":[{"created_at":"c","display_name":"","id":8.5,"is_admin":false,"notes":"","username":"b"}]}})",
         Kind::Deserialization, "Deserialization error: Failed to deserialize result: *"},
        {"user id above i64", R"({"jsonrpc":"2.0","id":1,"result":{"users":[{"created_at":"c","display_name":"","id":9223372036854775808,"is_admin":false,"notes":"","username":"b"}]}})",
         Kind::Deserialization, "Deserialization error: Failed to deserialize result: *"},
        {"user id as text", R"({"jsonrpc":"2.0","id":1,"result":{"users":[{"created_at":"c","display_name":"","id":"8","is_admin":false,"notes":"","username":"b"}]}})",
         Kind::Deserialization, "Deserialization error: Failed to deserialize result: *"},
        {"positional user too short", R"({"jsonrpc":"2.0","id":1,"result":{"users":[["c","Ann",7,false,""]]}})",
         Kind::Deserialization, "Deserialization error: Failed to deserialize result: invalid length*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The decoder is static and works on text alone, so the table needs neither a socket nor a
        // client.
        auto r = OpenRpcTransport::parse_rpc_response<UsersListOutput>(c.body);
        if (!c.kind) {
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a successful result.
            ASSERT_TRUE(r.ok()) << r.error().display();
            continue;
        }
        // A failed ASSERT leaves the whole test, so later rows do not run; a failed EXPECT lets
        // the loop go on.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), *c.kind);
        std::string text = r.error().display();
        // A trailing * asks for a prefix match, used where the rest of the message comes from the
        // JSON reader. back() needs a non-empty text, hence the first condition.
        if (!c.text.empty() && c.text.back() == '*') {
            std::string prefix = c.text.substr(0, c.text.size() - 1);
            EXPECT_TRUE(starts_with(text, prefix)) << text;
            // The prefix alone is not enough: at least one more character has to follow it.
            EXPECT_GT(text.size(), prefix.size()) << "the reader's message is missing";
        } else {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(OpenRpcParse, UsersKeepOrderAndValues) {
    auto r = OpenRpcTransport::parse_rpc_response<UsersListOutput>(
        R"({"jsonrpc":"2.0","id":1,"result":{"users":[)" + user_obj() +
        R"(,{"created_at":"d","display_name":"","id":-3,"is_admin":false,"notes":"x","username":"bob"}]}})");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().users.size(), 2u);
    EXPECT_EQ(r.value().users[0].username, "ann");
    // User ids are signed, so -3 has to come through unchanged.
    EXPECT_EQ(r.value().users[1].id, -3);
    EXPECT_EQ(r.value().users[0].to_json(),
              json::parse(R"({"created_at":"c","display_name":"Ann","id":7,"is_admin":true,"notes":"n","username":"ann"})"));
    // Equality of json values ignores how they are written, so the dump is compared as well to fix
    // the exact text.
    EXPECT_EQ(r.value().users[0].to_json().dump(),
              R"({"created_at":"c","display_name":"Ann","id":7,"is_admin":true,"notes":"n","username":"ann"})");
}

TEST(OpenRpcParse, RpcErrorFieldsAndForms) {
    // The target type is plain json; with an error present the result type plays no part in the
    // outcome.
    auto r = OpenRpcTransport::parse_rpc_response<json>(
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no \"such\"","data":[1]}})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), -32601);
    EXPECT_EQ(r.error().message(), "no \"such\"");
    EXPECT_EQ(*r.error().data(), json::array({1}));
    // debug() escapes the quotes inside the message, whereas message() returns them as received.
    // Data that is present appears as Some(...), and absent data as None.
    EXPECT_EQ(r.error().debug(), R"(RpcError { code: -32601, message: "no \"such\"", data: Some([1]) })");
    EXPECT_EQ(OpenRpcError::rpc_error(1, "m", std::nullopt).debug(), R"(RpcError { code: 1, message: "m", data: None })");
}

// display() inserts the text as it is, while debug() quotes and escapes it: a line feed stays a
// line feed in the first and becomes a backslash and an n in the second.
TEST(OpenRpcError, DisplayAndDebugTexts) {
    struct C {
        OpenRpcError e;
        const char* display;
        const char* debug;
    };
    const std::vector<C> cases = {
        {OpenRpcError::connection("x"), "Connection error: x", "Connection(\"x\")"},
        {OpenRpcError::serialization("x"), "Serialization error: x", "Serialization(\"x\")"},
        {OpenRpcError::deserialization("a\"b"), "Deserialization error: a\"b", "Deserialization(\"a\\\"b\")"},
        {OpenRpcError::transport("x\n"), "Transport error: x\n", "Transport(\"x\\n\")"},
        {OpenRpcError::timeout("x"), "Timeout: x", "Timeout(\"x\")"},
        {OpenRpcError::invalid_response("x"), "Invalid response: x", "InvalidResponse(\"x\")"},
        {OpenRpcError::rpc_error(-1, "m", json{{"k", 1}}), "RPC error -1: m (data: {\"k\":1})",
         "RpcError { code: -1, message: \"m\", data: Some({\"k\":1}) }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.display(), c.display);
        // what() has to give the same text as display(). STREQ compares the characters; EXPECT_EQ
        // on two char pointers would compare addresses.
        EXPECT_STREQ(c.e.what(), c.display);
        EXPECT_EQ(c.e.debug(), c.debug);
    }
}

TEST(OpenRpcText, LossyUtf8ReplacesEachMaximalSubpart) {
    using openrpc::transport::utf8_lossy;
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string R = "\xEF\xBF\xBD";
    // A sequence that starts correctly and then breaks off costs one replacement, while bytes that
    // can never start or continue one are replaced singly. In the last row F1 80 80 is a cut
    // four-byte sequence, E1 80 a cut three-byte one and C2 a lone lead, which makes three. The
    // literals are split, as in "\xFF" "b", because a hex escape would otherwise swallow the
    // following b or A as another digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC3", R},                                  // truncated two-byte sequence
        {"\xE2\x82", R},                              // truncated three-byte sequence: one replacement
        {"\xE2\x82" "A", R + "A"},
        {"\xF0\x9F\x98", R},                          // truncated four-byte sequence
        {"\xC0\xAF", R + R},                          // overlong lead: each byte alone
        {"\xE0\x80\xAF", R + R + R},                  // E0 needs A0..BF next
        {"\xED\xA0\x80", R + R + R},                  // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
        {"\x80\x80", R + R},                          // lone continuation bytes
        {"\xF1\x80\x80\xE1\x80\xC2", R + R + R},      // Unicode's own example, in part
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want);
}

TEST(OpenRpcText, StrictUtf8AndStatusLines) {
    using openrpc::transport::status_text;
    using openrpc::transport::utf8_error;
    // utf8_error() is false for valid text and true for a fault, the reverse of a validity check.
    EXPECT_FALSE(utf8_error("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_TRUE(utf8_error("\xC3"));
    EXPECT_TRUE(utf8_error("a\xFF"));
    EXPECT_TRUE(utf8_error("\xED\xA0\x80"));
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    // A code without a known reason phrase keeps its number and gets a fixed placeholder.
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(OpenRpcRequest, WrittenCompactInFieldOrder) {
    openrpc::transport::JsonRpcRequest<mirn_proxy_sdk::UsersListInput> req;
    req.method = "users.list";
    req.id = 12;
    auto body = OpenRpcTransport::serialize(req.to_json());
    ASSERT_TRUE(body.ok());
    // The text must match byte for byte, with params before id. A plain nlohmann::json would sort
    // the keys and put id first, so to_json() has to keep this order.
    EXPECT_EQ(body.value(), R"({"jsonrpc":"2.0","method":"users.list","params":{},"id":12})");

    // FF never occurs in UTF-8, so the method name cannot be written as JSON. The failure must
    // come back as a Serialization error in the result, not as an exception.
    req.method = "bad\xFF";
    auto bad = OpenRpcTransport::serialize(req.to_json());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), Kind::Serialization);
}

// MIRN_SOCKET_DIR is used as it stands: a trailing slash gives a double one, and an empty value
// still counts as set. When it is unset or not valid UTF-8, the path is built under HOME, and an
// unset HOME counts as empty.
TEST(ProxyClient, DefaultSocketPath) {
    struct C {
        const char* dir;
        const char* home;
        const char* want;
    };
    const std::vector<C> cases = {
        {"/run/x", "/home/a", "/run/x/mirn_proxy/rpc.sock"},
        {"/run/x/", nullptr, "/run/x//mirn_proxy/rpc.sock"},
        {"", "/home/a", "/mirn_proxy/rpc.sock"},
        {nullptr, "/home/a", "/home/a/mirn/var/sockets/mirn_proxy/rpc.sock"},
        {nullptr, nullptr, "/mirn/var/sockets/mirn_proxy/rpc.sock"},
        {"/bad\xFF", "/home/a", "/home/a/mirn/var/sockets/mirn_proxy/rpc.sock"},
    };
    for (const auto& c : cases) {
        // Both guards end with each pass of the loop, so every row starts from the environment the
        // test began with.
        EnvGuard d("MIRN_SOCKET_DIR", c.dir), h("HOME", c.home);
        EXPECT_EQ(mirn_proxy_sdk::MirnProxyServerClient::default_socket_path(), c.want);
    }
}

// ---- the exchange, against the stand-in proxy ----

class ProxyExchange : public ::testing::Test {
protected:
    // The order of these members matters. They are destroyed in reverse, so the proxy goes first,
    // then the variable is restored, and the directory that holds the socket goes last.
    th::TempDir root;
    // Optional, because the guard has no default constructor and is filled in SetUp().
    std::optional<EnvGuard> env;
    std::optional<th::FakeProxy> proxy;

    void SetUp() override {
        env.emplace("MIRN_SOCKET_DIR", root.path.c_str());
        proxy.emplace(root.path);
    }

    // Sends one HTTP request below the JSON-RPC layer, so the result is the raw body and no
    // envelope is decoded. The default body is enough where the test looks only at the answer.
    openrpc::Result<std::string> post(const std::string& body = "{}") {
        return run_sync(OpenRpcTransport::http_post_unix(proxy->socket_path, "/rpc", body));
    }
};

TEST_F(ProxyExchange, ConnectDefaultProbesThenUsersListSendsExactBytes) {
    proxy->set_users(json::array({th::FakeProxy::user(42, "ann@example.org", "Ann", true)}));
    auto client = run_sync(mirn_proxy_sdk::MirnProxyServerClient::connect_default());
    ASSERT_TRUE(client.ok()) << client.error().display();
    EXPECT_EQ(client.value().transport().socket_path(), root.path + "/mirn_proxy/rpc.sock");
    EXPECT_EQ(client.value().transport().http_path(), "/rpc");
    // Waits until the proxy has recorded the probe, so that it takes index 0 and the calls below
    // follow it.
    ASSERT_TRUE(proxy->wait_connections(1));

    auto out = run_sync(client.value().users_list());
    ASSERT_TRUE(out.ok()) << out.error().display();
    ASSERT_EQ(out.value().users.size(), 1u);
    EXPECT_EQ(out.value().users[0].id, 42);
    EXPECT_TRUE(out.value().users[0].is_admin);

    // A second call on the same client shows that the id counts up and that each call opens its
    // own connection: one probe and two calls make three.
    auto second = run_sync(client.value().users_list());
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(proxy->wait_connections(3));
    auto conns = proxy->connections();
    EXPECT_EQ(conns[0], "");  // the probe sends nothing
    // Header names, their order and the absence of further headers are all part of the comparison.
    // Content-Length counts the bytes of the body, which is 58 for body1.
    const std::string want_head =
        "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nHost: localhost\r\nContent-Length: ";
    // Ids start at 1, so the probe has not used one up.
    std::string body1 = R"({"jsonrpc":"2.0","method":"users.list","params":{},"id":1})";
    std::string body2 = R"({"jsonrpc":"2.0","method":"users.list","params":{},"id":2})";
    EXPECT_EQ(conns[1], want_head + std::to_string(body1.size()) + "\r\n\r\n" + body1);
    EXPECT_EQ(conns[2], want_head + std::to_string(body2.size()) + "\r\n\r\n" + body2);
}

TEST_F(ProxyExchange, FailedCallStillAdvancesTheId) {
    // Built directly from a path, without connect_default(), so there is no probe and the first
    // call is connection 0.
    mirn_proxy_sdk::MirnProxyServerClient client(proxy->socket_path);
    proxy->configure({{"mode", "status"}, {"status", 503}, {"body", "down"}});
    auto first = run_sync(client.users_list());
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().display(), "Transport error: HTTP 503 Service Unavailable from /rpc: down");
    // Replaces the 503 answer with an empty user list, so the second call succeeds.
    proxy->set_users(json::array());
    ASSERT_TRUE(run_sync(client.users_list()).ok());
    ASSERT_TRUE(proxy->wait_connections(2));
    // Index 1 is the second call. It must carry id 2 although the first one failed, so an id is
    // not used again after an error.
    EXPECT_NE(proxy->connections()[1].find(R"("id":2})"), std::string::npos);
}

TEST_F(ProxyExchange, AnswersOfTheWire) {
    // Describes an answer the proxy sends byte for byte. The bytes travel as hex because the
    // configuration is JSON, whose strings cannot hold arbitrary bytes such as FF.
    auto raw = [](const std::string& bytes) { return json{{"mode", "raw"}, {"raw_hex", [&] {
                                                            std::string h;
                                                            // Room for two hex digits and the terminating zero.
                                                            char b[3];
                                                            // unsigned char is needed here: as a signed char, FF
                                                            // would be widened to a negative int and print as
                                                            // ffffffff instead of ff.
                                                            for (unsigned char c : bytes) {
                                                                std::snprintf(b, sizeof b, "%02x", c);
                                                                h += b;
                                                            }
                                                            return h;
                                                        }()}}; };
    struct C {
        const char* name;
        json config;
        std::optional<Kind> kind;
        std::string text;  // exact display, or a prefix when it ends with "*"; the body on success
    };
    const std::string rpc_err = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom"}})";
    // The status is judged before the content, so an RPC error object under status 500 stays a
    // Transport error. Error bodies are decoded leniently: in a FF E2 82 the FF and the cut E2 82
    // each become one replacement character. A 200 body must be valid UTF-8, or it is a
    // Deserialization error. The body may be chunked or end with the connection, but 3 bytes where
    // Content-Length says 10 are an error, and a 100 answer is skipped.
    const std::vector<C> cases = {
        {"plain 200", {{"mode", "body"}, {"body", "hello"}}, std::nullopt, "hello"},
        {"500 with an error object is not an rpc error", {{"mode", "status"}, {"status", 500}, {"body", rpc_err}},
         Kind::Transport, "Transport error: HTTP 500 Internal Server Error from /rpc: " + rpc_err},
        {"unknown status", raw("HTTP/1.1 599 Whatever\r\nContent-Length: 2\r\n\r\nno"), Kind::Transport,
         "Transport error: HTTP 599 <unknown status code> from /rpc: no"},
        {"lossy body in status text", raw("HTTP/1.1 404 Nope\r\nContent-Length: 4\r\n\r\na\xFF\xE2\x82"), Kind::Transport,
         "Transport error: HTTP 404 Not Found from /rpc: a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"invalid UTF-8 in a 200 body", {{"mode", "body"}, {"body_hex", "61ff"}}, Kind::Deserialization,
         "Deserialization error: Response is not valid UTF-8: *"},
        {"chunked body", raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
         std::nullopt, "abcde"},
        {"body until close", raw("HTTP/1.1 200 OK\r\n\r\nuntil-close"), std::nullopt, "until-close"},
        {"interim answer first", raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
         std::nullopt, "ok"},
        {"closed without answer", {{"mode", "close"}}, Kind::Transport, "Transport error: Request failed: *"},
        {"garbage answer", raw("SSH-2.0-hello\r\n\r\n"), Kind::Transport, "Transport error: Request failed: *"},
        {"short body", raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), Kind::Transport,
         "Transport error: Failed to read response body: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One proxy serves the whole table, so its answer has to be changed before each request.
        proxy->configure(c.config);
        auto r = post();
        if (!c.kind) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r.value(), c.text);
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), *c.kind);
        // back() is valid here because each row that expects an error has a text.
        if (c.text.back() == '*') {
            EXPECT_TRUE(starts_with(r.error().display(), c.text.substr(0, c.text.size() - 1))) << r.error().display();
        } else {
            EXPECT_EQ(r.error().display(), c.text);
        }
    }
}

TEST_F(ProxyExchange, BodyAboveTheLimitIsATransportError) {
    // One byte more than the client accepts.
    std::string big(openrpc::transport::RESPONSE_BODY_LIMIT + 1, 'a');
    proxy->configure({{"mode", "body"}, {"body", big}});
    auto r = post();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(r.error().display(), "Transport error: Failed to read response body: ")) << r.error().display();

    // Exactly the limit has to pass, so the limit itself is included in the allowed range.
    proxy->configure({{"mode", "body"}, {"body", std::string(openrpc::transport::RESPONSE_BODY_LIMIT, 'a')}});
    auto at_limit = post();
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().display();
    EXPECT_EQ(at_limit.value().size(), openrpc::transport::RESPONSE_BODY_LIMIT);
}

TEST_F(ProxyExchange, AbsentProxyIsAConnectionError) {
    // After this no socket file is left at the path, which is why the system reports error 2 (no
    // such file) rather than a refused connection.
    proxy->stop();
    std::string path = root.path + "/mirn_proxy/rpc.sock";
    auto c = run_sync(mirn_proxy_sdk::MirnProxyServerClient::connect_default());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), Kind::Connection);
    EXPECT_EQ(c.error().display(),
              "Connection error: Failed to connect to " + path + ": No such file or directory (os error 2)");
    // The stopped proxy object still knows its socket_path, so the direct request can be tried too
    // and must give the same text as the probe.
    auto r = post();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "Connection error: Failed to connect to " + path + ": No such file or directory (os error 2)");
}

// Needs no proxy, because the path is refused before any file is looked up. The directory alone
// has 5 + 120 = 125 characters, more than the 108 bytes Linux allows for a socket address. The
// directory was not created, yet the error is 36 and not 2, so the length has to be checked first.
TEST(ProxyClient, SocketPathTooLongIsAConnectionError) {
    std::string dir = "/tmp/" + std::string(120, 'x');
    EnvGuard d("MIRN_SOCKET_DIR", dir.c_str());
    auto c = run_sync(mirn_proxy_sdk::MirnProxyServerClient::connect_default());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), Kind::Connection);
    EXPECT_EQ(c.error().display(), "Connection error: Failed to connect to " + dir +
                                       "/mirn_proxy/rpc.sock: File name too long (os error 36)");
}

TEST_F(ProxyExchange, BlockingCallAnswersFailsAndTimesOut) {
    using S = mirn_proxy_sdk::BlockingUsersList::Status;
    // The blocking call takes no path and relies on the variable set by the fixture.
    proxy->set_users(json::array({th::FakeProxy::user(1, "a", "A")}));
    // The deadlines of the calls that end by themselves only bound a failing test.
    auto ok = mirn_proxy_sdk::users_list_blocking(std::chrono::seconds(60));
    ASSERT_EQ(ok.status, S::Ok) << ok.error;
    ASSERT_EQ(ok.users.size(), 1u);

    // An error answered by the proxy ends in Failed with the same text that display() gives for an
    // RPC error.
    proxy->configure({{"mode", "rpc_error"}, {"error", {{"code", -7}, {"message", "nope"}}}});
    auto failed = mirn_proxy_sdk::users_list_blocking(std::chrono::seconds(60));
    EXPECT_EQ(failed.status, S::Failed);
    EXPECT_EQ(failed.error, "RPC error -7: nope");

    // The proxy now gives no answer, so only the deadline can end this call. It is kept at 300 ms
    // because the test really waits that long, and the outcome has its own status apart from
    // Failed.
    proxy->configure({{"mode", "hang"}});
    auto hung = mirn_proxy_sdk::users_list_blocking(std::chrono::milliseconds(300));
    EXPECT_EQ(hung.status, S::TimedOut);

    // Comes last because the steps above need a running proxy. A refused connection must end as
    // Failed at once instead of using up the 60 seconds.
    proxy->stop();
    auto absent = mirn_proxy_sdk::users_list_blocking(std::chrono::seconds(60));
    EXPECT_EQ(absent.status, S::Failed);
    EXPECT_TRUE(starts_with(absent.error, "Connection error: Failed to connect to ")) << absent.error;
}

}  // namespace
