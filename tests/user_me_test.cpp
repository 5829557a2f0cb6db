// user.me: the three paths, the account bootstrap and the administrator decision, first by calling
// the handler on a state of our own, then black-box through the server in proxy mode.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "app_state.hpp"
#include "db.hpp"
#include "handlers/user.hpp"
#include "rpc_error.hpp"
#include "support/fake_proxy.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

namespace {

using json = nlohmann::json;

// A state over a fresh database, and a socket directory where a stand-in proxy may listen.
struct MeState {
    // Members are built in this order and the constructor body runs last: the directory, the
    // socket path inside it, the environment setting, then the state that opens its database
    // there. Destruction runs backwards, so this reference to the state is dropped before the
    // directory object goes.
    th::TempDir dir;
    std::string sockets = dir.path + "/s";
    th::SocketDirEnv env{sockets};
    std::shared_ptr<AppState> state;

    MeState() {
        state = th::local_state(dir.path + "/sarvel.db");
    }
    // Runs raw SQL behind the handler's back, which lets a test set up rows that signing in would
    // never produce.
    void exec(const std::string& sql) {
        auto g = th::hold(*state->db);
        g->exec(sql);
        g.unlock();
    }
    // Gives the first column of the first row, so it fetches a single id as well as a count. The
    // query must yield a row, because the result of the step is not looked at.
    int64_t count(const std::string& sql) {
        auto g = th::hold(*state->db);
        auto st = g->prepare(sql);
        st.step();
        return st.get_int64(0);
    }
    // Whether the user is a member of a global 'admins' group that holds the right 'admin'.
    bool is_admin(int64_t user_id) {
        // All three rows have to fit together: a group without a workspace, a membership of type
        // 'user' and an 'admin' right whose workspace list is exactly '[]'. An 'admins' group
        // inside a workspace, or a right limited to some workspaces, does not count.
        auto g = th::hold(*state->db);
        auto st = g->prepare(
            "SELECT COUNT(*) FROM groups g JOIN group_members m ON m.group_id = g.id AND m.member_type = 'user' "
            "JOIN group_rights r ON r.group_id = g.id AND r.right = 'admin' AND r.workspace_ids = '[]' "
            "WHERE g.name = 'admins' AND g.workspace_id IS NULL AND m.member_id = ?1");
        st.bind(1, user_id);
        st.step();
        return st.get_int64(0) > 0;
    }
    // Calls the handler in this thread without any server, so an RpcError reaches the test as a
    // C++ exception.
    json me(const json& params) { return handlers::user::me(*state, params); }
};

// Needs an answer with a signed-in user. When "user" is null the inner at() throws, which fails
// the test instead of yielding a made-up id.
int64_t user_id_of(const json& answer) { return answer.at("user").at("id").get<int64_t>(); }

// ---- the administrator decision ----

TEST(UserMe, AdminDecisionTable) {
    using th::FakeProxy;
    const std::string who = "ann@example.org";
    // The wanted person comes second, so the lookup has to pass over a record that does not match.
    const json listed_admin = json::array({FakeProxy::user(5, "bob", "Bob"), FakeProxy::user(9, who, "Ann", true)});
    const json listed_plain = json::array({FakeProxy::user(9, who, "Ann", false)});
    // Somebody else is the administrator here; that flag must not rub off on the caller.
    const json listed_other = json::array({FakeProxy::user(5, "bob", "Bob", true)});
    const json listed_case = json::array({FakeProxy::user(9, "Ann@example.org", "Ann", true)});
    // The two records disagree on purpose. The row that uses them wants no grant, so taking the
    // last match, or any match with the flag set, would fail.
    const json listed_twice = json::array({FakeProxy::user(1, who, "A", false), FakeProxy::user(2, who, "A", true)});
    struct Row {
        const char* name;
        std::optional<json> proxy;  // nullopt: no proxy listens
        bool others_exist;
        bool want_admin;
    };
    // Two rules produce the last column. A readable record for exactly this identity decides
    // alone: true grants even beside other users, false denies even on an empty database. With no
    // such record, whether through absence, an error or a malformed reply, only the first user of
    // an empty database is granted. The last row has a record with nothing but a name and a true
    // flag; it is not accepted, and since another user exists the result is no grant.
    const std::vector<Row> rows = {
        {"absent, empty database", std::nullopt, false, true},
        {"absent, other users", std::nullopt, true, false},
        {"is_admin true, empty database", json{{"users", listed_admin}}, false, true},
        {"is_admin true, other users", json{{"users", listed_admin}}, true, true},
        {"is_admin false, empty database", json{{"users", listed_plain}}, false, false},
        {"is_admin false, other users", json{{"users", listed_plain}}, true, false},
        {"not listed, empty database", json{{"users", listed_other}}, false, true},
        {"not listed, other users", json{{"users", listed_other}}, true, false},
        {"listed in other letter case only", json{{"users", listed_case}}, false, true},
        {"listed twice: the first decides", json{{"users", listed_twice}}, false, false},
        {"json-rpc error, empty database", json{{"mode", "rpc_error"}}, false, true},
        {"json-rpc error, other users", json{{"mode", "rpc_error"}}, true, false},
        {"http 500, empty database", json{{"mode", "status"}, {"status", 500}}, false, true},
        {"malformed body, empty database", json{{"mode", "body"}, {"body", "{\"jsonrpc\":"}}, false, true},
        {"bad user record, other users",
         json{{"mode", "ok"}, {"users", json::array({json{{"username", who}, {"is_admin", true}}})}}, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new database for each row, since the account made by one row would turn the next
        // "empty database" into a populated one.
        MeState s;
        std::optional<FakeProxy> proxy;
        // Needs the socket directory of the state, hence built after it. For nullopt the optional
        // stays empty and nothing listens.
        if (row.proxy) proxy.emplace(s.sockets, *row.proxy);
        int64_t other_admin_group = 0;
        if (row.others_exist) {
            // Inserted by SQL and not by signing in, so this user gets no membership. The check
            // for zero memberships further down depends on that.
            s.exec("INSERT INTO users (email, alias, data) VALUES ('old@example.org', 'old', '{}')");
            // The group starts with neither members nor rights, so a grant that reuses it must
            // still add the 'admin' right for is_admin() to hold.
            s.exec("INSERT INTO groups (workspace_id, name, data) VALUES (NULL, 'admins', '{}')");
            other_admin_group = s.count("SELECT id FROM groups WHERE name = 'admins'");
        }

        json answer = s.me({{"_mirn_user", who}});
        ASSERT_EQ(answer.at("authenticated"), true);
        int64_t id = user_id_of(answer);
        EXPECT_EQ(s.is_admin(id), row.want_admin);
        // One global admins group at most, reused when it exists.
        EXPECT_LE(s.count("SELECT COUNT(*) FROM groups WHERE name = 'admins'"), 1);
        // Zero means that no group was prepared, as SQLite hands out row ids from 1 in an empty
        // table. Only the row "is_admin true, other users" gets in here: the new member must be in
        // the prepared group, not in a second one.
        if (other_admin_group && row.want_admin) {
            EXPECT_EQ(s.count("SELECT group_id FROM group_members WHERE member_id = " + std::to_string(id)),
                      other_admin_group);
        }
        // Counts memberships of every group, so a grant that landed in the wrong group or on the
        // wrong user shows up too.
        if (!row.want_admin) {
            EXPECT_EQ(s.count("SELECT COUNT(*) FROM group_members"), 0);
        }
        if (proxy) {
            // The lookup's probe connection and its one request.
            EXPECT_TRUE(proxy->wait_connections(2));
        }
    }
}

TEST(UserMe, GrantWritesTheAdminsGroupRows) {
    MeState s;
    // No proxy listens and the database is empty, so the first-user rule makes the grant whose
    // rows are read back below.
    json answer = s.me({{"_mirn_user", "root@example.org"}});
    int64_t id = user_id_of(answer);
    // Taken only after the handler has returned. It is declared before the statements, so they are
    // destroyed while the database is still held.
    auto g = th::hold(*s.state->db);
    auto st = g->prepare("SELECT id, workspace_id IS NULL, data FROM groups WHERE name = 'admins'");
    ASSERT_TRUE(st.step());
    int64_t gid = st.get_int64(0);
    // The query selects the expression "workspace_id IS NULL", for which SQLite returns 1 when it
    // is true.
    EXPECT_EQ(st.get_int64(1), 1);
    EXPECT_EQ(st.get_text(2), "{}");
    auto m = g->prepare("SELECT group_id, member_id, member_type, data FROM group_members");
    ASSERT_TRUE(m.step());
    EXPECT_EQ(m.get_int64(0), gid);
    EXPECT_EQ(m.get_int64(1), id);
    EXPECT_EQ(m.get_text(2), "user");
    EXPECT_EQ(m.get_text(3), "{}");
    auto r = g->prepare("SELECT group_id, right, workspace_ids, data FROM group_rights");
    ASSERT_TRUE(r.step());
    EXPECT_EQ(r.get_int64(0), gid);
    EXPECT_EQ(r.get_text(1), "admin");
    EXPECT_EQ(r.get_text(2), "[]");
    EXPECT_EQ(r.get_text(3), "{}");
    // A second step without a row shows that the grant wrote a single right.
    EXPECT_FALSE(r.step());
}

// ---- the three paths ----

TEST(UserMe, NobodySignedIn) {
    // Parameters of the wrong kind count as absent and raise no error: a caller id given as text,
    // a negative one, a floating-point 1.0, an identity that is empty or not a string.
    MeState s;
    const json nobody = {{"authenticated", false}, {"user", nullptr}};
    for (const json& params : {json::object(), json(nullptr), json{{"_mirn_user", ""}}, json{{"caller_id", "3"}},
                               json{{"caller_id", -1}}, json{{"caller_id", 1.0}}, json{{"_mirn_user", 5}}})
        EXPECT_EQ(s.me(params), nobody) << params.dump();
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users"), 0);
}

TEST(UserMe, ByCallerId) {
    MeState s;
    json created = s.me({{"_mirn_user", "ann@example.org"}});
    int64_t id = user_id_of(created);
    // Compares the whole answer, so the path by id must return the very document that creation
    // returned, timestamp included.
    EXPECT_EQ(s.me({{"caller_id", id}}), created);

    // Zero is a well-formed id that no row has, so it gets the same "not found" error as 77 and is
    // not treated as nobody.
    for (uint64_t missing : {uint64_t{0}, uint64_t{77}}) {
        try {
            s.me({{"caller_id", missing}});
            FAIL() << "no error";
        } catch (const RpcError& e) {
            EXPECT_EQ(e.code(), -32003);
            EXPECT_EQ(e.text(), "User " + std::to_string(missing) + " not found");
        }
    }
    // Above 2^63-1 the id cannot be bound: internal error.
    try {
        s.me({{"caller_id", uint64_t{1} << 63}});
        FAIL() << "no error";
    } catch (const RpcError& e) {
        EXPECT_EQ(e.code(), -32603);
    }
    // The caller id wins over the identity: nothing is created.
    EXPECT_EQ(s.me({{"caller_id", id}, {"_mirn_user", "zed@example.org"}}), created);
    // Still one user after the failed lookups as well: an unknown caller id never creates an
    // account.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users"), 1);
}

TEST(UserMe, StoredDataThatIsNotJsonIsAnInternalError) {
    MeState s;
    s.exec("INSERT INTO users (email, alias, data) VALUES ('bad@example.org', 'bad', 'not json')");
    // The row is the first in a fresh table and so has id 1. One call reaches it by id, the other
    // by alias, and both must fail rather than answer "nobody" or create a new account.
    for (const json& params : {json{{"caller_id", 1}}, json{{"_mirn_user", "bad"}}}) {
        try {
            s.me(params);
            FAIL() << "no error for " << params.dump();
        } catch (const RpcError& e) {
            EXPECT_EQ(e.code(), -32603);
        }
    }
}

TEST(UserMe, AccountCreatedFromTheIdentity) {
    MeState s;
    json answer = s.me({{"_mirn_user", "Ann.Lee@Example.org"}});
    ASSERT_EQ(answer.at("authenticated"), true);
    const json& u = answer.at("user");
    int64_t id = u.at("id").get<int64_t>();
    // The time cannot be predicted, so it is taken from the answer for the comparison and its
    // shape is checked separately: 19 characters with a space at index 10, as in "2024-01-31
    // 12:00:00".
    const std::string created_at = u.at("created_at").get<std::string>();
    EXPECT_EQ(u, (json{{"id", id},
                       {"name", "Ann.Lee"},
                       {"email", "Ann.Lee@Example.org"},
                       {"alias", "Ann.Lee"},
                       {"external_id", "Ann.Lee@Example.org"},
                       {"avatar_url", ""},
                       {"color", "#3b82f6"},
                       {"status", "offline"},
                       {"status_text", ""},
                       {"created_at", created_at}}));
    ASSERT_EQ(created_at.size(), 19u);
    EXPECT_EQ(created_at[10], ' ');

    auto g = th::hold(*s.state->db);
    auto st = g->prepare("SELECT email, alias, external_id, data, created_at, role FROM users WHERE id = ?1");
    st.bind(1, id);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text(0), "Ann.Lee@Example.org");
    EXPECT_EQ(st.get_text(1), "Ann.Lee");
    EXPECT_EQ(st.get_text(2), "Ann.Lee@Example.org");
    // The stored document equals the answer, id included, so it has to be written with the id the
    // insert assigned.
    EXPECT_EQ(json::parse(st.get_text(3)), u);
    EXPECT_EQ(st.get_text(4), created_at);
    EXPECT_EQ(st.get_text(5), "customer");  // the power lies in the group right only
}

TEST(UserMe, IdentityWithoutAtSignAndOnlyFirstAtSplits) {
    MeState s;
    const json plain = s.me({{"_mirn_user", "agent7"}}).at("user");
    EXPECT_EQ(plain.at("name"), "agent7");
    EXPECT_EQ(plain.at("alias"), "agent7");
    EXPECT_EQ(plain.at("email"), "agent7");
    EXPECT_EQ(plain.at("external_id"), "agent7");
    // Splitting at the last at sign would give "a@b" here.
    const json two = s.me({{"_mirn_user", "a@b@c"}}).at("user");
    EXPECT_EQ(two.at("alias"), "a");
    // Used exactly as received: no trimming.
    const json spaced = s.me({{"_mirn_user", " agent7 "}}).at("user");
    EXPECT_EQ(spaced.at("email"), " agent7 ");
    // Three accounts, so " agent7 " with its spaces was not matched to the existing "agent7".
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users"), 3);
}

TEST(UserMe, ExistingPersonSignsInWithoutAskingTheProxy) {
    MeState s;
    th::FakeProxy proxy(s.sockets, json{{"users", json::array({th::FakeProxy::user(1, "ann@example.org", "Ann", true)})}});
    json first = s.me({{"_mirn_user", "ann@example.org"}});
    // Creating the account costs two connections, the probe and the request. Waiting for both
    // gives the baseline that the last check compares against.
    ASSERT_TRUE(proxy.wait_connections(2));
    EXPECT_EQ(s.me({{"_mirn_user", "ann@example.org"}}), first);
    // By alias too (the part before the at sign), still without creating anything.
    EXPECT_EQ(s.me({{"_mirn_user", "ann"}}), first);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(proxy.connections().size(), 2u);
}

// When a row already holds the identity but the lookup could not read it, the ignored insert must
// not lead to a write through a stale row id, nor to a grant.
TEST(UserMe, IgnoredInsertNeverTouchesAnotherRow) {
    MeState s;
    json other = s.me({{"_mirn_user", "first@example.org"}});  // the connection's last insert
    // The data is stored as a blob instead of text, while the email still collides with the
    // identity used below.
    s.exec("INSERT INTO users (email, alias, external_id, data) VALUES ('ghost@example.org', 'g', '', X'7B7D')");
    // Removes the membership that the first sign-in earned, so the final count of zero proves that
    // the failed call granted nothing to anyone.
    s.exec("DELETE FROM group_members");
    try {
        s.me({{"_mirn_user", "ghost@example.org"}});
        FAIL() << "no error";
    } catch (const RpcError& e) {
        EXPECT_EQ(e.code(), -32603);
    }
    // The earlier user's document must come back unchanged, which it would not if the failed call
    // had written through that row's id.
    EXPECT_EQ(s.me({{"caller_id", user_id_of(other)}}), other);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users"), 2);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM group_members"), 0);
}

// ---- black-box, through the server in proxy mode ----

TEST(UserMeServer, BootstrapOverTheHeader) {
    th::Server server;
    // Lists only boss, so ann, who signs in first, is granted by the empty-database rule and not
    // by the proxy's word.
    th::FakeProxy proxy(server.home + "/s",
                        json{{"users", json::array({th::FakeProxy::user(3, "boss@example.org", "Boss", true)})}});

    json first = server.rpc_as("ann@example.org", "user.me");
    ASSERT_EQ(first.at("result").at("authenticated"), true) << first.dump();
    int64_t ann = first["result"]["user"]["id"].get<int64_t>();
    EXPECT_TRUE(server.wait_for_log("Granting sarvel admin to 'ann@example.org' (id=" + std::to_string(ann) +
                                    "): first user on empty DB"));

    // What the proxy received: the probe (nothing), then one request in its fixed form.
    ASSERT_TRUE(proxy.wait_connections(2));
    auto conns = proxy.connections();
    const std::string body = R"({"jsonrpc":"2.0","method":"users.list","params":{},"id":1})";
    EXPECT_EQ(conns[0], "");
    // Compared byte for byte, with header order and Content-Length, so any change to how the
    // client builds its request has to be repeated here.
    EXPECT_EQ(conns[1], "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nHost: localhost\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);

    // The account now resolves as the caller; the proxy is not asked again.
    json again = server.rpc_as("ann@example.org", "user.me");
    EXPECT_EQ(again.at("result"), first.at("result"));
    EXPECT_EQ(proxy.connections().size(), 2u);

    // Ann's account exists by now, so only the proxy's flag can make this grant; the logged reason
    // differs accordingly.
    json boss = server.rpc_as("boss@example.org", "user.me");
    int64_t boss_id = boss.at("result").at("user").at("id").get<int64_t>();
    EXPECT_TRUE(server.wait_for_log("Granting sarvel admin to 'boss@example.org' (id=" + std::to_string(boss_id) +
                                    "): proxy.is_admin=1"));
    // Neither listed nor first, so carl is signed in like anyone else but without a grant.
    json plain = server.rpc_as("carl@example.org", "user.me");
    EXPECT_EQ(plain.at("result").at("authenticated"), true);
    EXPECT_EQ(server.out().find("Granting sarvel admin to 'carl@example.org'"), std::string::npos);

    // No header: nobody.
    json nobody = server.rpc("user.me");
    EXPECT_EQ(nobody.at("result"), (json{{"authenticated", false}, {"user", nullptr}}));
}

TEST(UserMeServer, HangingProxyTimesOutWhileTheServerKeepsAnswering) {
    th::Server server;
    th::FakeProxy proxy(server.home + "/s", json{{"mode", "hang"}});

    // The flag is read while the thread still runs and so must be atomic. The answer is a plain
    // object and may be read only after the join.
    std::atomic<bool> done{false};
    json answer;
    std::thread call([&] {
        answer = server.rpc_as("ann@example.org", "user.me");
        done = true;
    });
    // The request is with the proxy: user.me now waits on it.
    ASSERT_TRUE(proxy.wait_connections(2));
    // Plain, without the result check: its first use fetches the served document, which would
    // spend the little time the lookup waits.
    const th::HttpResponse health = th::http_request(server.rpc_sock, "POST", "/rpc", th::JSON_CT,
                                                     R"({"jsonrpc":"2.0","id":1,"method":"rpc.health"})");
    // Sampled before the join, since afterwards it would always be true. False at this point means
    // that the health reply came back while user.me was still waiting.
    bool answered_meanwhile = !done.load();
    call.join();

    EXPECT_EQ(health.status, 200) << health.raw;
    // With exceptions turned off a bad body parses to a discarded value, for which contains() is
    // false, so the test fails and prints the body instead of throwing.
    EXPECT_TRUE(json::parse(health.body, nullptr, false).contains("result")) << health.body;
    EXPECT_TRUE(answered_meanwhile);
    // The timeout is not passed on to the caller. The sign-in succeeds, and the decision falls
    // back to the first-user rule, which the second log line confirms.
    ASSERT_EQ(answer.at("result").at("authenticated"), true) << answer.dump();
    EXPECT_TRUE(server.wait_for_log("proxy is_admin lookup for 'ann@example.org' timed out after 3s"));
    EXPECT_TRUE(server.wait_for_log("Granting sarvel admin to 'ann@example.org' (id=1): first user on empty DB"));
}

}  // namespace
