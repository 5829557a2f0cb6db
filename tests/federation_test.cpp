// sarvel.users.available and sarvel.users.claim_federated against the stand-in proxy: first by
// calling the handlers on a state of our own, then black-box through the server in proxy mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "db.hpp"
#include "handlers/federation.hpp"
#include "rpc_error.hpp"
#include "support/fake_proxy.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

namespace {

using json = nlohmann::json;
using th::FakeProxy;
namespace fed = handlers::federation;

struct FedState {
    th::TempDir dir;
    std::string sockets = dir.path + "/s";
    th::SocketDirEnv env{sockets};
    std::shared_ptr<AppState> state;

    FedState() {
        state = th::local_state(dir.path + "/sarvel.db");
    }
    // Inserts a row as other writers leave them; returns its id.
    int64_t row(const char* email, const char* alias, const char* external_id, const char* data) {
        int64_t id = 0;
        state->db->run([&](db::Job& job) {
            auto st = job->prepare("INSERT INTO users (email, alias, external_id, data) VALUES (?1, ?2, ?3, ?4)");
            auto opt = [&](int i, const char* v) {
                if (v) st.bind(i, v);
                else st.bind_null(i);
            };
            opt(1, email);
            opt(2, alias);
            opt(3, external_id);
            st.bind(4, data);
            st.run();
            id = job->last_insert_rowid();
        });
        return id;
    }
    int64_t count_users() {
        auto r = state->db->read();
        auto st = r->prepare("SELECT COUNT(*) FROM users");
        st.step();
        return st.get_int64(0);
    }
    json available() { return fed::users_available(*state, json::object()); }
    json claim(const json& username) { return fed::claim_federated_user(*state, json{{"username", username}}); }
};

// The error a call throws (fails the test when it throws none).
RpcError thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const RpcError& e) {
        return e;
    }
    ADD_FAILURE() << "no RpcError thrown";
    return RpcError::internal("none");
}

// ---- the listing ----

TEST(Federation, ListingWithoutProxyHasLocalUsersOnly) {
    FedState s;
    int64_t a = s.row("ann@example.org", "ann", "", R"({"id":1,"name":"Ann"})");
    json out = s.available();
    EXPECT_EQ(out.at("federated_available"), false);
    EXPECT_EQ(out.at("federated_count"), 0);
    EXPECT_EQ(out.at("local_count"), 1);
    ASSERT_EQ(out.at("users").size(), 1u);
    EXPECT_EQ(out["users"][0], (json{{"id", a}, {"name", "Ann"}, {"local", true}, {"email", "ann@example.org"},
                                     {"alias", "ann"}, {"external_id", ""}}));
}

TEST(Federation, LocalEntriesAndHidingKnownNames) {
    FedState s;
    int64_t a = s.row("ann@example.org", "ann", "ann-ext", R"({"id":999,"name":"Ann","color":"#fff","status":"online"})");
    int64_t b = s.row("raw@example.org", "", nullptr, R"({"email":null,"name":"raw"})");
    int64_t c = s.row(nullptr, nullptr, nullptr, "not json");
    FakeProxy proxy(s.sockets);
    proxy.set_users(json::array({
        FakeProxy::user(1, "ann@example.org", "Ann E"),  // hidden: a local e-mail
        FakeProxy::user(2, "ann", "Ann A"),              // hidden: a local alias
        FakeProxy::user(3, "ann-ext", "Ann X"),          // hidden: a local external id
        FakeProxy::user(4, "ANN", "Upper Ann"),          // shown: letter case counts
        FakeProxy::user(5, "", "Nameless"),              // shown: empty names never hide
        FakeProxy::user(42, "zed", ""),                  // shown, with an empty name
    }));

    json out = s.available();
    EXPECT_EQ(out.at("federated_available"), true);
    EXPECT_EQ(out.at("local_count"), 3);
    EXPECT_EQ(out.at("federated_count"), 3);
    const json want = json::array({
        {{"id", a}, {"local", true}, {"name", "Ann"}, {"color", "#fff"}, {"status", "online"},
         {"email", "ann@example.org"}, {"alias", "ann"}, {"external_id", "ann-ext"}},
        {{"id", b}, {"local", true}, {"name", "raw"}, {"email", nullptr}, {"alias", ""}, {"external_id", ""}},
        {{"id", c}, {"local", true}, {"email", ""}, {"alias", ""}, {"external_id", ""}},
        {{"id", 4}, {"external_id", 4}, {"name", "Upper Ann"}, {"email", "ANN"}, {"alias", "ANN"}, {"local", false}},
        {{"id", 5}, {"external_id", 5}, {"name", "Nameless"}, {"email", ""}, {"alias", ""}, {"local", false}},
        {{"id", 42}, {"external_id", 42}, {"name", ""}, {"email", "zed"}, {"alias", "zed"}, {"local", false}},
    });
    EXPECT_EQ(out.at("users"), want);
}

TEST(Federation, EmptyProxyListIsAvailable) {
    FedState s;
    FakeProxy proxy(s.sockets, json{{"users", json::array()}});
    json out = s.available();
    EXPECT_EQ(out, (json{{"users", json::array()}, {"local_count", 0}, {"federated_count", 0},
                         {"federated_available", true}}));
}

TEST(Federation, FailingProxyFallsBackAndClaimRefuses) {
    FedState s;
    s.row("ann@example.org", "ann", "", "{}");
    FakeProxy proxy(s.sockets);
    struct Mode {
        const char* name;
        json config;
        const char* error_prefix;  // of fetch_federated_users' error text
    };
    const std::vector<Mode> modes = {
        {"json-rpc error", {{"mode", "rpc_error"}, {"error", {{"code", -32000}, {"message", "nope"}}}},
         "RPC error -32000: nope"},
        {"http 500", {{"mode", "status"}, {"status", 500}, {"body", "down"}},
         "Transport error: HTTP 500 Internal Server Error from /rpc: down"},
        {"malformed body", {{"mode", "body"}, {"body", "{\"jsonrpc\""}},
         "Deserialization error: Failed to parse response: "},
        {"bad user record",
         {{"mode", "ok"}, {"users", json::array({{{"username", "agent7"}, {"display_name", "A"}}})}},
         "Deserialization error: Failed to deserialize result: "},
        {"closed without answer", {{"mode", "close"}}, "Transport error: Request failed: "},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        proxy.configure(m.config);
        try {
            fed::fetch_federated_users();
            ADD_FAILURE() << "fetch succeeded";
        } catch (const errors::Error& e) {
            EXPECT_EQ(e.message.rfind(m.error_prefix, 0), 0u) << e.message;
        }
        json out = s.available();
        EXPECT_EQ(out.at("federated_available"), false);
        EXPECT_EQ(out.at("federated_count"), 0);
        EXPECT_EQ(out.at("local_count"), 1);
        EXPECT_EQ(out.at("users").size(), 1u);

        RpcError e = thrown([&] { s.claim("agent7"); });
        EXPECT_EQ(e.code(), -32603);
        EXPECT_EQ(e.cause().message, "mirn_proxy federation unavailable — cannot verify federated user");
        EXPECT_EQ(s.count_users(), 1);
    }
    proxy.stop();
    try {
        fed::fetch_federated_users();
        ADD_FAILURE() << "fetch succeeded";
    } catch (const errors::Error& e) {
        EXPECT_EQ(e.message, "Connection error: Failed to connect to " + s.sockets +
                                 "/mirn_proxy/rpc.sock: No such file or directory (os error 2)");
    }
}

TEST(Federation, EntryOfOneProxyUser) {
    EXPECT_EQ(fed::federated_user_entry(FakeProxy::user(42, "zed", "Zed")),
              (json{{"alias", "zed"}, {"email", "zed"}, {"external_id", 42}, {"id", 42}, {"local", false},
                    {"name", "Zed"}}));
    // Outside the strict records: a missing id is null, a name that is not text gives way to the
    // username, a username that is not text counts as empty.
    EXPECT_EQ(fed::federated_user_entry(json{{"display_name", 5}, {"username", "zed"}}),
              (json{{"alias", "zed"}, {"email", "zed"}, {"external_id", nullptr}, {"id", nullptr}, {"local", false},
                    {"name", "zed"}}));
    std::vector<json> users = {json{{"username", 7}}, json{{"username", "a"}}, json{{"username", "b"}}};
    fed::drop_locally_known_users(users, {"a", ""});
    EXPECT_EQ(users, (std::vector<json>{json{{"username", 7}}, json{{"username", "b"}}}));
}

// ---- the claim ----

TEST(Federation, ClaimCreatesOnceThenFindsTheRow) {
    FedState s;
    FakeProxy proxy(s.sockets, json{{"users", json::array({FakeProxy::user(1, "agent7", "Agent Seven"),
                                                            FakeProxy::user(2, "zed", "")})}});
    json first = s.claim("  agent7  ");
    EXPECT_EQ(first.at("already_existed"), false);
    int64_t id = first.at("id").get<int64_t>();
    EXPECT_EQ(s.claim("agent7"), (json{{"id", id}, {"already_existed", true}}));
    EXPECT_EQ(s.claim("\xC2\xA0" "agent7\xE3\x80\x80"), (json{{"id", id}, {"already_existed", true}}));

    {
        auto r = s.state->db->read();
        auto st = r->prepare("SELECT email, alias, external_id, data, created_at FROM users WHERE id = ?1");
        st.bind(1, id);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_text(0), "agent7");
        EXPECT_EQ(st.get_text(1), "Agent Seven");
        EXPECT_EQ(st.get_text(2), "agent7");
        std::string created = st.get_text(4);
        EXPECT_EQ(json::parse(st.get_text(3)),
                  (json{{"id", id}, {"name", "Agent Seven"}, {"email", "agent7"}, {"alias", "Agent Seven"},
                        {"external_id", "agent7"}, {"avatar_url", ""}, {"color", "#3b82f6"}, {"status", "offline"},
                        {"status_text", ""}, {"created_at", created}}));
    }

    // An empty display name: the username stands in.
    json z = s.claim("zed");
    {
        auto r = s.state->db->read();
        auto st = r->prepare("SELECT alias, data FROM users WHERE id = ?1");
        st.bind(1, z.at("id").get<int64_t>());
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_text(0), "zed");
        EXPECT_EQ(json::parse(st.get_text(1)).at("name"), "zed");
    }

    // Claimed names are local from now on.
    json out = s.available();
    EXPECT_EQ(out.at("local_count"), 2);
    EXPECT_EQ(out.at("federated_count"), 0);
}

TEST(Federation, ClaimRefusals) {
    FedState s;
    int64_t local = s.row("ann@example.org", "ann", "", "{}");
    // Names already local answer without the proxy, even while it is absent.
    for (const char* name : {"ann@example.org", "ann"})
        EXPECT_EQ(s.claim(name), (json{{"id", local}, {"already_existed", true}}));

    for (const json& params : {json::object(), json{{"username", "   "}}, json{{"username", 7}},
                               json{{"username", nullptr}}, json(nullptr)}) {
        RpcError e = thrown([&] { fed::claim_federated_user(*s.state, params); });
        EXPECT_EQ(e.code(), -32602) << params.dump();
        EXPECT_EQ(e.text(), "username required");
        EXPECT_FALSE(e.data().has_value());
    }

    RpcError down = thrown([&] { s.claim("agent7"); });
    EXPECT_EQ(down.code(), -32603);

    FakeProxy proxy(s.sockets, json{{"users", json::array({FakeProxy::user(1, "Agent7", "A")})}});
    RpcError missing = thrown([&] { s.claim("agent7"); });
    EXPECT_EQ(missing.code(), -32003);
    EXPECT_EQ(missing.text(), "federated user 'agent7' not found in mirn_proxy");
    EXPECT_EQ(s.count_users(), 1);
}

// Two claims of one new name that both pass the first lookup: one row, one id, and the later
// claim does not rewrite the earlier one's record.
TEST(Federation, ConcurrentClaimsShareOneRow) {
    FedState s;
    FakeProxy proxy(s.sockets,
                    json{{"delay_ms", 300}, {"users", json::array({FakeProxy::user(1, "agent7", "Agent Seven")})}});
    json a, b;
    std::thread t1([&] { a = s.claim("agent7"); });
    std::thread t2([&] { b = s.claim("agent7"); });
    t1.join();
    t2.join();
    EXPECT_EQ(a.at("id"), b.at("id"));
    EXPECT_EQ(s.count_users(), 1);
    EXPECT_NE(a.at("already_existed"), b.at("already_existed"));
    // Both passed the first lookup: each asked the proxy (probe and request).
    EXPECT_TRUE(proxy.wait_connections(4));
    auto r = s.state->db->read();
    auto st = r->prepare("SELECT data, created_at FROM users");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(json::parse(st.get_text(0)).at("created_at"), st.get_text(1));
}

// ---- black-box, through the server in proxy mode ----

TEST(FederationServer, ListClaimAndSignIn) {
    th::Server server;
    FakeProxy proxy(server.home + "/s", json{{"users", json::array({FakeProxy::user(9, "boss@example.org", "Boss"),
                                                                     FakeProxy::user(10, "agent7", "Agent Seven")})}});
    json me = server.rpc_as("boss@example.org", "user.me");
    ASSERT_EQ(me.at("result").at("authenticated"), true) << me.dump();

    json list = server.rpc_as("boss@example.org", "sarvel.users.available");
    ASSERT_TRUE(list.contains("result")) << list.dump();
    EXPECT_EQ(list["result"]["local_count"], 1);
    EXPECT_EQ(list["result"]["federated_count"], 1);
    EXPECT_EQ(list["result"]["users"][1]["email"], "agent7");

    json claim = server.rpc_as("boss@example.org", "sarvel.users.claim_federated", {{"username", " agent7 "}});
    ASSERT_TRUE(claim.contains("result")) << claim.dump();
    EXPECT_EQ(claim["result"]["already_existed"], false);

    // The claimed person signs in as that row.
    json agent = server.rpc_as("agent7", "user.me");
    EXPECT_EQ(agent.at("result").at("user").at("id"), claim["result"]["id"]);
    EXPECT_EQ(agent["result"]["user"]["name"], "Agent Seven");

    json blank = server.rpc_as("boss@example.org", "sarvel.users.claim_federated", {{"username", ""}});
    EXPECT_EQ(blank.at("error").at("code"), -32602);
    EXPECT_EQ(blank["error"]["message"], "username required");
}

TEST(FederationServer, AbsentAndHangingProxy) {
    th::Server server;
    json me = server.rpc_as("boss@example.org", "user.me");  // no proxy listens: first-user rule
    ASSERT_EQ(me.at("result").at("authenticated"), true) << me.dump();
    const std::string fallback =
        "mirn_proxy federation unavailable; falling back to local users only. This is expected in standalone "
        "deployments; verify mirn_proxy socket if you're in proxy mode. error=Connection error: Failed to connect to ";
    json list = server.rpc_as("boss@example.org", "sarvel.users.available");
    EXPECT_EQ(list.at("result").at("federated_available"), false);
    EXPECT_EQ(list["result"]["local_count"], 1);
    EXPECT_TRUE(server.wait_for_log(fallback));
    json down = server.rpc_as("boss@example.org", "sarvel.users.claim_federated", {{"username", "agent7"}});
    EXPECT_EQ(down.at("error").at("code"), -32603);
    EXPECT_TRUE(server.wait_for_log("claim_federated: mirn_proxy unreachable; refusing to materialise unverified user "
                                    "error=Connection error: Failed to connect to "));
    // The trace id the client got leads to the method and the cause.
    EXPECT_TRUE(server.wait_for_log("ERROR mirn_tavrin_server::rpc_error: Internal RPC error trace_id=" +
                                    down["error"]["data"]["trace_id"].get<std::string>() +
                                    " rpc.method=sarvel.users.claim_federated error=mirn_proxy federation unavailable"));

    // A proxy that takes the request and never answers: both end after the limit, side by side.
    FakeProxy proxy(server.home + "/s", json{{"mode", "hang"}});
    json hung_list, hung_claim;
    std::thread t1([&] { hung_list = server.rpc_as("boss@example.org", "sarvel.users.available"); });
    std::thread t2([&] {
        hung_claim = server.rpc_as("boss@example.org", "sarvel.users.claim_federated", {{"username", "agent7"}});
    });
    t1.join();
    t2.join();
    EXPECT_EQ(hung_list.at("result").at("federated_available"), false);
    EXPECT_EQ(hung_claim.at("error").at("code"), -32603);
    EXPECT_TRUE(server.wait_for_log("error=mirn_proxy federation timed out after 3s username=agent7"));
    EXPECT_TRUE(server.wait_for_log("proxy mode. error=mirn_proxy federation timed out after 3s"));
}

// A call as `who` that may wait as long as the test lets the proxy hang, well past the harness's
// usual read limit on a slow or sanitized build.
json long_call(const th::Server& server, const std::string& who, const std::string& method) {
    const json body = {{"jsonrpc", "2.0"}, {"method", method}, {"id", 1}, {"params", json::object()}};
    const auto request = th::build_request("POST", "/rpc", {{"Content-Type", "application/json"}, {"X-Mirn-User", who}},
                                           body.dump());
    auto r = th::parse_response(th::unix_exchange(server.rpc_sock, request, std::chrono::minutes(10)));
    if (r.status != 200) throw std::runtime_error("POST /rpc answered " + std::to_string(r.status));
    return json::parse(r.body);
}

TEST(FederationServer, HangingProxyHoldsTwoLookupsOfEachCallerAndNoUnrelatedCall) {
    // Lookups hang far longer than the test lasts, so none ends by its deadline and lets another in:
    // whatever this machine's speed, exactly the capped number reach the proxy, and the others wait
    // for a place without holding a thread.
    th::ServerOptions opts;
    opts.env["MIRN_TAVRIN_PROXY_TIMEOUT_MS"] = "600000";
    th::Server server(opts);
    const size_t per_caller = handlers::PROXY_PER_CALLER;
    const size_t members = handlers::PROXY_LOOKUPS / per_caller;
    std::vector<std::string> names;
    for (size_t m = 0; m < members; ++m) {
        names.push_back("m" + std::to_string(m) + "@example.org");
        json me = server.rpc_as(names.back(), "user.me");  // the accounts, before any proxy listens
        ASSERT_EQ(me.at("result").at("authenticated"), true) << me.dump();
    }
    auto proxy = std::make_unique<FakeProxy>(server.home + "/s", json{{"mode", "hang"}});
    // Requests that reached the proxy (the probe connection of each lookup carries no bytes).
    const auto requests = [&] {
        size_t n = 0;
        for (const auto& c : proxy->connections()) n += !c.empty();
        return n;
    };
    std::atomic<size_t> answered{0};
    const auto call = [&](const std::string& who, const char* method) {
        json reply;
        try {
            reply = long_call(server, who, method);
        } catch (const std::exception& e) {
            reply = json{{"thrown", e.what()}};
        }
        ++answered;
        return reply;
    };

    // One member's flood: two of his lookups hang in the proxy, the rest wait for his places.
    const size_t flood = 12;
    std::vector<json> his(flood);
    std::vector<std::thread> lookups;
    for (size_t i = 0; i < flood; ++i) lookups.emplace_back([&, i] { his[i] = call(names[0], "sarvel.users.available"); });
    EXPECT_TRUE(th::eventually([&] { return requests() == per_caller; }, std::chrono::seconds(60))) << requests();

    // Each other member has places of his own, up to the cap of the whole process.
    std::vector<json> theirs((members - 1) * per_caller);
    for (size_t i = 0; i < theirs.size(); ++i)
        lookups.emplace_back([&, i] { theirs[i] = call(names[1 + i / per_caller], "sarvel.users.available"); });
    EXPECT_TRUE(th::eventually([&] { return requests() == members * per_caller; }, std::chrono::seconds(60)))
        << requests() << " requests reached the proxy";
    // Every place taken: a first sign-in waits too, and no account is made without the proxy's answer.
    json first;
    lookups.emplace_back([&] { first = call("newcomer@example.org", "user.me"); });

    // Unrelated calls are answered while the lookups wait: a pooled read among them, though more
    // calls wait than the pool has threads.
    for (size_t m = 0; m < members; ++m) {
        SCOPED_TRACE(names[m]);
        json found = server.rpc_as(names[m], "message.search", {{"query", "nothing here"}});
        EXPECT_TRUE(found.contains("result")) << found.dump();
        json workspaces = server.rpc_as(names[m], "workspace.list");
        EXPECT_TRUE(workspaces.contains("result")) << workspaces.dump();
    }
    EXPECT_EQ(server.http("GET", "/health").status, 200);
    EXPECT_EQ(answered.load(), 0u) << "a waiting lookup answered before the proxy did";
    EXPECT_EQ(requests(), members * per_caller) << "a waiting lookup reached the proxy";
    auto db = db::Connection::open_read_only(server.db_path);
    auto accounts = db.prepare("SELECT COUNT(*) FROM users WHERE external_id = 'newcomer@example.org'");
    ASSERT_TRUE(accounts.step());
    EXPECT_EQ(accounts.get_int64(0), 0);

    // The proxy goes away: the hanging lookups end with the local fallback, and so do those that
    // waited, each in a place of its own; the newcomer's account is made.
    proxy.reset();
    for (auto& t : lookups) t.join();
    for (const auto* list : {&his, &theirs})
        for (const auto& l : *list) {
            ASSERT_TRUE(l.contains("result")) << l.dump();
            EXPECT_EQ(l.at("result").at("federated_available"), false) << l.dump();
        }
    EXPECT_EQ(first.at("result").at("authenticated"), true) << first.dump();
}

// A lookup that finds no place within the proxy limit is refused as a full cap is: told when to
// come back, having asked nothing. One member's flood of lookups against a hanging proxy gets two of
// them into the proxy at a time and the rest refused or let in later; every call ends. The flood
// needs only to reach the server within one limit of its first lookup, so the limit is long beside
// what sending twelve requests takes on any machine.
TEST(FederationServer, ALookupWithNoPlaceWithinTheLimitIsRefused) {
    th::ServerOptions opts;
    opts.env["MIRN_TAVRIN_PROXY_TIMEOUT_MS"] = "8000";
    th::Server server(opts);
    json me = server.rpc_as("m@example.org", "user.me");
    ASSERT_EQ(me.at("result").at("authenticated"), true) << me.dump();
    FakeProxy proxy(server.home + "/s", json{{"mode", "hang"}});
    const size_t flood = 12;
    std::vector<json> his(flood);
    std::vector<std::thread> lookups;
    for (size_t i = 0; i < flood; ++i)
        lookups.emplace_back([&, i] {
            try {
                his[i] = long_call(server, "m@example.org", "sarvel.users.available");
            } catch (const std::exception& e) {
                his[i] = json{{"thrown", e.what()}};
            }
        });
    for (auto& t : lookups) t.join();
    size_t refused = 0, timed_out = 0;
    for (const auto& l : his) {
        if (th::code_of(l) == -32005) {
            EXPECT_TRUE(l["error"]["data"]["retry_after_ms"].is_number_unsigned()) << l.dump();
            ++refused;
            continue;
        }
        ASSERT_TRUE(l.contains("result")) << l.dump();
        EXPECT_EQ(l.at("result").at("federated_available"), false) << l.dump();
        ++timed_out;
    }
    EXPECT_GE(timed_out, handlers::PROXY_PER_CALLER);
    // Two at a time within two limits: most of twelve cannot have had a place.
    EXPECT_GE(refused, 1u);
    size_t reached = 0;
    for (const auto& c : proxy.connections()) reached += !c.empty();
    EXPECT_EQ(reached, timed_out) << "a refused lookup reached the proxy";
}

}  // namespace
