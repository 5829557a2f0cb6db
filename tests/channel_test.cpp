// Tickets and their members, black-box over rpc.sock: behind the identity proxy (callers named by
// X-Mirn-User, accounts made by user.me, rights granted through groups) and in development mode.
// Events are read from events.sock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "directory_fixture.hpp"
#include "support/frames.hpp"
#include "support/harness.hpp"

namespace {

using namespace std::chrono_literals;
using dirtest::code_of;
using dirtest::message_of;
using dirtest::ServerDb;
using json = nlohmann::json;

// Turns an id into decimal text, both for the SQL pasted together in the checks and for the ids
// spelled out in expected error messages.
std::string s(uint64_t v) { return std::to_string(v); }

// Keeps the order in which the envelope names its users. Where that order is not part of the
// expectation, the tests pass the result through sorted first.
std::vector<uint64_t> recipients(const nlohmann::ordered_json& env) {
    std::vector<uint64_t> out;
    for (const auto& r : env["recipients"]) out.push_back(r.get<uint64_t>());
    return out;
}
// Works on a copy, so a braced list such as {mgr, peer} can be passed directly and the caller's
// own vector keeps its order.
std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}
// The envelope is an ordered_json while expected values are plain json. Dumping and parsing again
// gives both sides the same type with sorted keys, so a comparison does not depend on the order in
// which the server wrote the keys.
json event_of(const nlohmann::ordered_json& env) { return json::parse(env["event"].dump()); }

// A server plus the means to set up people, workspaces and rights.
struct Desk {
    // Must stay above db: members are built in this order and db takes its path from the started
    // server. On the way out the order is reversed, so the database connection closes before the
    // server goes away.
    th::Server srv;
    ServerDb db{srv.db_path};
    // Starts at 1073741824, far above the ids the accounts of a test get, so that a frame for a
    // probe cannot be taken for one meant for a person. Each poke uses a fresh number because
    // adding the same user twice does nothing the second time.
    uint64_t next_probe = 1u << 30;

    explicit Desk(th::ServerOptions o = {}) : srv(std::move(o)) {}

    // Writes the row straight into the database, not through a server method, so the setup needs
    // no rights. A repeated pair is ignored.
    void join_workspace(uint64_t ws, uint64_t user) {
        db.c.prepare("INSERT OR IGNORE INTO workspace_members (workspace_id, user_id, data) VALUES (?1, ?2, '{}')")
            .bind_u64(1, ws)
            .bind_u64(2, user)
            .run();
    }
    int64_t count(const std::string& sql) { return db.scalar(sql); }
    // Answers the newest log row for the action, or null when there is none, which then fails any
    // comparison with an expected object. Columns that are NULL come back as -1, so that "no
    // caller" (-1) and "caller 0" (0) stay distinguishable; the development mode test depends on
    // that.
    json last_activity(const std::string& action) {
        auto st = db.c.prepare(
            "SELECT IFNULL(workspace_id, -1), IFNULL(user_id, -1), data FROM activity_log WHERE action = ?1 "
            "ORDER BY id DESC LIMIT 1");
        st.bind(1, action);
        if (!st.step()) return nullptr;
        return json{{"workspace_id", st.get_int64(0)}, {"user_id", st.get_int64(1)}, {"data", json::parse(st.get_text(2))}};
    }

    // An events client that is surely subscribed: `poke(n)` makes the server publish a
    // channel.added for user n; retried until one arrives.
    template <class Poke>
    th::EventsClient listen(Poke poke) {
        // Connects before the first poke. Whether the server has taken up the subscription by then
        // is not known, which is why a single poke would not be enough.
        th::EventsClient ev(srv.events_sock);
        // Bounded by time, not by tries: on a loaded machine each poke may take long itself.
        const auto deadline = std::chrono::steady_clock::now() + th::PATIENCE;
        while (std::chrono::steady_clock::now() < deadline) {
            const uint64_t probe = next_probe++;
            poke(probe);
            // Reads until 200 ms pass in silence, dropping frames that are not for the current
            // probe. If the frame for probe 1073741824 comes late, after 1073741825 was poked, it
            // is thrown away here and only the second one ends the wait. Frames of earlier probes
            // are thus used up, and the next frame a test reads is its own.
            for (;;) {
                auto env = ev.next_json(200ms);
                if (!env) break;
                if (recipients(*env) == std::vector<uint64_t>{probe}) return ev;
            }
        }
        // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
        // and the client handed back anyway; the test goes on and fails at its first missing
        // event.
        ADD_FAILURE() << "events.sock never delivered";
        return ev;
    }
};

// Behind the identity proxy: root is the first account (an administrator), the workspace is root's.
struct ProxyDesk : Desk {
    // These initialisers run in declaration order once the base has its server running. root has
    // to come first: a call to person placed above it would give the first account, and with it
    // the administrator's rights, to somebody else. ws in turn needs root's account.
    uint64_t root = person("root@example.org");
    uint64_t ws = srv.rpc_as("root@example.org", "workspace.create", {{"name", "Support"}})["result"]["id"].get<uint64_t>();
    // Zero means not yet created. listen makes the ticket on its first call and keeps it for later
    // ones; the update test also uses it to provoke an event on demand.
    uint64_t primer = 0;

    // The call itself brings the account into being, so even people whose id a test never uses go
    // through here first. If the call fails there is no id to convert, and get throws, which ends
    // the test on the spot.
    uint64_t person(const std::string& name) {
        json r = srv.rpc_as(name, "user.me");
        EXPECT_EQ(r["result"]["authenticated"], true) << r;
        return r["result"]["user"]["id"].get<uint64_t>();
    }
    json as(const std::string& name, const std::string& method, const json& params) {
        return srv.rpc_as(name, method, params);
    }
    // A person holding `right` for `scope` through a group that root sets up.
    uint64_t holder(const std::string& name, const std::string& right, json scope) {
        const uint64_t u = person(name);
        json g = as("root@example.org", "group.create", {{"name", "holders of " + right + " " + name}});
        const uint64_t gid = g["result"]["id"].get<uint64_t>();
        EXPECT_EQ(code_of(as("root@example.org", "group.rights.set",
                             {{"group_id", gid}, {"rights", json::array({{{"right", right}, {"workspace_ids", scope}}})}})),
                  0);
        EXPECT_EQ(code_of(as("root@example.org", "group.member.add",
                             {{"group_id", gid}, {"member_id", u}, {"member_type", "user"}})),
                  0);
        return u;
    }
    // Fills in the desk's workspace unless the caller brings one, as the listing test does with ws
    // + 1. A request that lacks workspace_id therefore cannot be sent from here; the error table
    // sends that one through as.
    json create(const std::string& who, json params) {
        params["workspace_id"] = params.value("workspace_id", json(ws));
        return as(who, "channel.create", params);
    }
    // For setup where the ticket has to exist: a refusal is reported with the whole reply, then
    // get throws because there is no id.
    uint64_t ticket(const std::string& who, json params) {
        json r = create(who, std::move(params));
        EXPECT_EQ(code_of(r), 0) << r;
        return r["result"]["id"].get<uint64_t>();
    }
    // Adds probe users, who have no accounts, to a ticket of root's, since each such add is
    // announced to the added user alone. The replies are ignored because Desk::listen tries again
    // anyway. It leaves the primer ticket, its member rows and log rows in the workspace, so row
    // counts are taken after this call and the listing test does without it.
    th::EventsClient listen() {
        if (!primer) primer = ticket("root@example.org", {{"name", "primer"}});
        return Desk::listen([&](uint64_t probe) {
            as("root@example.org", "channel.member.add", {{"channel_id", primer}, {"user_id", probe}});
        });
    }
};

// Without these arguments a server expects the identity proxy, which the last test relies on.
th::ServerOptions dev_options() {
    th::ServerOptions o;
    o.args = {"--auth-mode", "dev"};
    return o;
}

// The same desk without accounts: calls name no user, and a caller exists only where a test passes
// caller_id.
struct DevDesk : Desk {
    DevDesk() : Desk(dev_options()) {}
    uint64_t primer = 0;
    th::EventsClient listen() {
        // The primer sits in workspace 1 while the development mode test works in 42, so its count
        // of listed tickets is not disturbed.
        if (!primer) primer = srv.rpc("channel.create", {{"workspace_id", 1}, {"name", "primer"}})["result"]["id"].get<uint64_t>();
        return Desk::listen([&](uint64_t probe) {
            srv.rpc("channel.member.add", {{"channel_id", primer}, {"user_id", probe}});
        });
    }
};

// ---- creation, reading, adding: the main road ----

TEST(ChannelServer, CreateGetAndAddBehindTheProxy) {
    ProxyDesk d;
    // The right is limited to d.ws, so that the same person can serve for the refusal in workspace
    // d.ws + 1 below.
    const uint64_t mgr = d.holder("mgr@example.org", "channel_manage", json::array({d.ws}));
    const uint64_t pat = d.person("pat@example.org");
    const uint64_t sam = d.person("sam@example.org");
    d.join_workspace(d.ws, pat);
    // Subscribed before the first create, because the later check that the add gives the next
    // frame also has to prove that the create gave none.
    auto ev = d.listen();

    // Only the two required keys: every other key takes its default, the creator is the admin member.
    json r = d.create("mgr@example.org", {{"name", "  Printer jams  "}});
    ASSERT_EQ(code_of(r), 0) << r;
    json t = r["result"];
    const uint64_t id = t["id"].get<uint64_t>();
    EXPECT_EQ(t["name"], "Printer jams");
    EXPECT_EQ(t["description"], "");
    EXPECT_EQ(t["kind"], "channel");
    EXPECT_EQ(t["is_private"], false);
    EXPECT_TRUE(t["archived_at"].is_null());
    // A new ticket carries one timestamp, not two clock readings; the member row below repeats it
    // as joined_at.
    EXPECT_EQ(t["updated_at"], t["created_at"]);
    EXPECT_EQ(t["created_by"], mgr);
    EXPECT_EQ(t["workspace_id"], d.ws);
    // The checks above touch ten keys, id and created_at included, so an additional key in the
    // reply would be noticed here.
    EXPECT_EQ(t.size(), 10u);
    // Compared as text and not parsed: json keeps keys sorted and dumps without blanks, so the
    // stored record must equal the reply byte for byte.
    EXPECT_EQ(d.db.text("SELECT data FROM channels WHERE id = " + s(id)), t.dump());  // keys in byte order
    EXPECT_EQ(d.db.text("SELECT created_at FROM channels WHERE id = " + s(id)), t["created_at"]);
    // The double parentheses are for the preprocessor, which would otherwise split the braced json
    // at its commas into further macro arguments.
    EXPECT_EQ(json::parse(d.db.text("SELECT data FROM channel_members WHERE channel_id = " + s(id))),
              (json{{"channel_id", id}, {"joined_at", t["created_at"]}, {"muted", false}, {"role", "admin"}, {"user_id", mgr}}));
    EXPECT_EQ(d.last_activity("channel.create"),
              (json{{"workspace_id", d.ws}, {"user_id", mgr}, {"data", {{"id", id}, {"kind", "channel"}, {"name", "Printer jams"}}}}));
    // The ticket.* names reach the same methods as channel.*. The tests mix both spellings on
    // purpose of coverage, and rights messages use the channel name.
    EXPECT_EQ(d.as("mgr@example.org", "ticket.get", {{"id", id}})["result"], t);

    // A workspace member adds somebody to a public ticket: only the added user hears of it.
    json add = d.as("pat@example.org", "channel.member.add", {{"channel_id", id}, {"user_id", sam}});
    ASSERT_EQ(code_of(add), 0) << add;
    EXPECT_EQ(add["result"]["role"], "member");
    EXPECT_EQ(add["result"]["muted"], false);
    EXPECT_EQ(add["result"]["user_id"], sam);
    EXPECT_EQ(add["result"]["channel_id"], id);
    EXPECT_EQ(json::parse(d.db.text("SELECT data FROM channel_members WHERE channel_id = " + s(id) + " AND user_id = " + s(sam))),
              add["result"]);
    auto added = ev.next_json();  // creating a plain ticket told nobody: this is the next frame
    ASSERT_TRUE(added);
    EXPECT_EQ(recipients(*added), std::vector<uint64_t>{sam});
    EXPECT_EQ(event_of(*added), (json{{"type", "channel.added"}, {"channel", t}}));
    EXPECT_EQ(d.last_activity("channel.member.add"),
              (json{{"workspace_id", d.ws}, {"user_id", pat}, {"data", {{"channel_id", id}, {"role", "member"}, {"user_id", sam}}}}));
    // sam never joined the workspace and holds no right, so it is the fresh member row that lets
    // him read.
    EXPECT_EQ(d.as("sam@example.org", "channel.get", {{"id", id}})["result"], t);

    // Adding him again answers what is stored and does nothing else.
    const int64_t rows = d.count("SELECT COUNT(*) FROM activity_log");
    // The second add asks for "admin" but the stored "member" stands: an existing row wins, and
    // adding is no way to change a role.
    json again = d.as("mgr@example.org", "ticket.member.add", {{"channel_id", id}, {"user_id", sam}, {"role", "admin"}});
    EXPECT_EQ(again["result"], add["result"]) << again;
    EXPECT_EQ(d.count("SELECT COUNT(*) FROM activity_log"), rows);

    // Errors of the three.
    const uint64_t outsider = d.person("out@example.org");
    // An empty message means that only the code is compared.
    struct Case {
        std::string who, method;
        json params;
        int code;
        std::string message;
    };
    // Ids have to be JSON numbers, so the id written as text is refused as a parameter.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit column holds: as a number it
    // passes as an unsigned id and fails later with -32603, as text it already fails with -32602.
    // With channel_id missing and user_id malformed, channel_id is the one reported, so the keys
    // are checked in that order.
    const Case cases[] = {
        {"out@example.org", "channel.create", {{"workspace_id", d.ws}, {"name", "x"}}, -32002,
         "caller '" + s(outsider) + "' lacks permission for 'channel.create'"},
        {"mgr@example.org", "channel.create", {{"workspace_id", d.ws + 1}, {"name", "x"}}, -32002,
         "caller '" + s(mgr) + "' lacks permission for 'channel.create'"},
        {"mgr@example.org", "channel.create", {{"workspace_id", d.ws}, {"name", "   "}}, -32602, ""},
        {"mgr@example.org", "channel.create", {{"workspace_id", d.ws}, {"name", "x"}, {"colour", "red"}}, -32602, ""},
        {"mgr@example.org", "channel.create", {{"name", "x"}}, -32602, ""},
        {"out@example.org", "channel.get", {{"id", id}}, -32002, "caller '" + s(outsider) + "' may not read ticket " + s(id)},
        {"mgr@example.org", "channel.get", {{"id", id + 1000}}, -32003, "Ticket " + s(id + 1000) + " not found"},
        {"mgr@example.org", "channel.get", {{"id", s(id)}}, -32602, "id required"},
        {"mgr@example.org", "channel.get", {{"id", "9223372036854775808"}}, -32602, "id required"},
        {"mgr@example.org", "channel.get", {{"id", 9223372036854775808ull}}, -32603, ""},
        {"out@example.org", "channel.member.add", {{"channel_id", id}, {"user_id", outsider}}, -32002,
         "caller '" + s(outsider) + "' lacks permission for 'channel.update'"},
        {"mgr@example.org", "channel.member.add", {{"channel_id", id + 1000}, {"user_id", sam}}, -32603, ""},
        {"mgr@example.org", "channel.member.add", {{"user_id", "x"}}, -32602, "channel_id required"},
        {"mgr@example.org", "channel.member.add", {{"channel_id", id}, {"user_id", -1}}, -32602, "user_id required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params.dump());
        json reply = d.as(c.who, c.method, c.params);
        EXPECT_EQ(code_of(reply), c.code) << reply;
        if (!c.message.empty()) {
            EXPECT_EQ(message_of(reply), c.message);
        }
    }
    // The refused creates above are named "x" wherever the name itself was acceptable, so one
    // count shows that none of them left a row behind.
    EXPECT_EQ(d.count("SELECT COUNT(*) FROM channels WHERE json_extract(data, '$.name') = 'x'"), 0);
    // The same call as in the table, now for the structured part of the error, which clients can
    // read without parsing the message.
    EXPECT_EQ(d.as("mgr@example.org", "channel.member.add", {{"user_id", "x"}})["error"]["data"],
              (json{{"field", "channel_id"}, {"reason", "missing"}}));
}

TEST(ChannelServer, CreatorsPeersAndTheirEvent) {
    ProxyDesk d;
    // An empty scope list does not mean "nowhere": mgr can create in d.ws below although no
    // workspace is named.
    const uint64_t mgr = d.holder("mgr@example.org", "channel_manage", json::array());
    const uint64_t peer = d.person("peer@example.org");
    auto ev = d.listen();

    // A creator named by the call: he is the admin, the caller gets no row, the activity names the caller.
    const uint64_t other = d.person("other@example.org");
    // A null for is_private or description counts like a key left out, so the defaults false and
    // "" come back.
    json named = d.create("mgr@example.org", {{"name", "n"}, {"created_by", other}, {"is_private", nullptr}, {"description", nullptr}});
    ASSERT_EQ(code_of(named), 0) << named;
    const std::string nid = s(named["result"]["id"].get<uint64_t>());
    EXPECT_EQ(named["result"]["created_by"], other);
    EXPECT_EQ(named["result"]["is_private"], false);
    EXPECT_EQ(named["result"]["description"], "");
    // Reads a single value, which alone would not show a second row; the count after it rules out
    // one for the caller.
    EXPECT_EQ(d.db.text("SELECT json_extract(data, '$.role') || ':' || user_id FROM channel_members WHERE channel_id = " + nid),
              "admin:" + s(other));
    EXPECT_EQ(d.count("SELECT COUNT(*) FROM channel_members WHERE channel_id = " + nid), 1);
    EXPECT_EQ(d.last_activity("channel.create")["user_id"], mgr);
    // created_by 0: no member row at all.
    json zero = d.create("mgr@example.org", {{"name", "z"}, {"created_by", 0}});
    EXPECT_EQ(zero["result"]["created_by"], 0);
    EXPECT_EQ(d.count("SELECT COUNT(*) FROM channel_members WHERE channel_id = " + s(zero["result"]["id"].get<uint64_t>())), 0);

    // Other kinds ignore peers and tell nobody.
    for (const char* kind : {"DM", "group_dm", "channel"}) {
        json r = d.create("mgr@example.org", {{"name", "k"}, {"kind", kind}, {"peer_ids", {peer}}});
        ASSERT_EQ(code_of(r), 0) << r;
        EXPECT_EQ(r["result"]["kind"], kind);
        EXPECT_EQ(d.count("SELECT COUNT(*) FROM channel_members WHERE channel_id = " + s(r["result"]["id"].get<uint64_t>())), 1);
    }

    // A direct conversation: peers 0 and repeats skipped, the creator stays admin, both are told.
    json dm = d.create("mgr@example.org", {{"name", "chat"}, {"kind", "dm"}, {"peer_ids", {0, peer, peer, mgr}}});
    ASSERT_EQ(code_of(dm), 0) << dm;
    const uint64_t dm_id = dm["result"]["id"].get<uint64_t>();
    // The inner query sorts by user id so that the joined text is predictable; mgr comes first
    // because his account was made before peer's.
    EXPECT_EQ(d.db.text("SELECT group_concat(user_id || ':' || json_extract(data, '$.role'), ',') FROM "
                        "(SELECT * FROM channel_members WHERE channel_id = " + s(dm_id) + " ORDER BY user_id)"),
              s(mgr) + ":admin," + s(peer) + ":member");
    auto env = ev.next_json();  // the first frame since the primer: the others announced nothing
    ASSERT_TRUE(env);
    EXPECT_EQ(event_of(*env), (json{{"type", "channel.added"}, {"channel", dm["result"]}}));
    EXPECT_EQ(sorted(recipients(*env)), sorted({mgr, peer}));
}

// ---- who may read what ----

TEST(ChannelServer, ReadRuleTable) {
    ProxyDesk d;
    const uint64_t mgr = d.holder("mgr@example.org", "channel_manage", json::array({d.ws}));
    // Holds the same right for another workspace, which must count for nothing here.
    d.holder("elsewhere@example.org", "channel_manage", json::array({d.ws + 7}));
    const uint64_t member = d.person("member@example.org");
    const uint64_t other = d.person("other@example.org");
    const uint64_t wsm = d.person("wsm@example.org");
    d.person("out@example.org");
    for (uint64_t u : {member, other, wsm}) d.join_workspace(d.ws, u);

    // The right holder creates them for `member`, so that he himself has no member row.
    const uint64_t pub = d.ticket("mgr@example.org", {{"name", "public"}, {"created_by", member}});
    const uint64_t priv = d.ticket("mgr@example.org", {{"name", "private"}, {"created_by", member}, {"is_private", true}});
    const uint64_t dm = d.ticket("mgr@example.org", {{"name", "dm"}, {"created_by", member}, {"kind", "dm"}, {"peer_ids", {other}}});
    const uint64_t gdm = d.ticket("mgr@example.org", {{"name", "gdm"}, {"created_by", member}, {"kind", "group_dm"}});
    // Guards the meaning of the table: if mgr had a member row, his reads would prove membership
    // and not the right.
    ASSERT_EQ(d.count("SELECT COUNT(*) FROM channel_members WHERE user_id = " + s(mgr)), 0);

    // Who may read which ticket. The group conversation has no column of its own, since the dm
    // column is applied to both.
    struct Row {
        const char* who;
        bool pub, priv, dm;
    };
    const Row table[] = {
        {"member@example.org", true, true, true},
        {"wsm@example.org", true, false, false},
        {"mgr@example.org", true, true, true},
        {"elsewhere@example.org", false, false, false},
        {"out@example.org", false, false, false},
    };
    // Each person is asked three ways: get, member.list and list must agree ticket by ticket. A
    // refused member.list has to carry the very message of the refused get, which ties both to the
    // same read rule.
    for (const auto& row : table) {
        SCOPED_TRACE(row.who);
        std::set<uint64_t> expected;
        const std::vector<std::pair<uint64_t, bool>> tickets = {{pub, row.pub}, {priv, row.priv}, {dm, row.dm}, {gdm, row.dm}};
        for (auto [id, allowed] : tickets) {
            SCOPED_TRACE(id);
            json got = d.as(row.who, "channel.get", {{"id", id}});
            json members = d.as(row.who, "channel.member.list", {{"channel_id", id}});
            if (allowed) {
                expected.insert(id);
                EXPECT_EQ(code_of(got), 0) << got;
                EXPECT_EQ(code_of(members), 0) << members;
            } else {
                EXPECT_EQ(code_of(got), -32002) << got;
                EXPECT_EQ(message_of(members), message_of(got));
            }
        }
        // Listing itself is open even to those who may read nothing: they get an empty result and
        // no error, so a refusal would fail here.
        json listed = d.as(row.who, "channel.list", {{"workspace_id", d.ws}});
        ASSERT_EQ(code_of(listed), 0) << listed;
        std::set<uint64_t> ids;
        for (const auto& t : listed["result"]) ids.insert(t["id"].get<uint64_t>());
        EXPECT_EQ(ids, expected);
    }
}

// ---- queries ----

TEST(ChannelServer, ListArchiveMembersAndMemberOf) {
    ProxyDesk d;
    const uint64_t mgr = d.holder("mgr@example.org", "channel_manage", json::array({d.ws}));
    const uint64_t a = d.person("a@example.org");
    const uint64_t b = d.person("b@example.org");
    d.join_workspace(d.ws, a);

    const uint64_t open1 = d.ticket("mgr@example.org", {{"name", "A"}});
    const uint64_t gone = d.ticket("mgr@example.org", {{"name", "B"}});
    // b is the creator and a the peer, so both are members while mgr, who makes the call, is not.
    const uint64_t dm = d.ticket("mgr@example.org", {{"name", "C"}, {"kind", "dm"}, {"created_by", b}, {"peer_ids", {a}}});
    const uint64_t empty_gdm = d.ticket("mgr@example.org", {{"name", "D"}, {"kind", "group_dm"}, {"created_by", 0}});
    // root may create in another workspace as administrator. This ticket must not turn up in the
    // lists of d.ws.
    d.ticket("root@example.org", {{"name", "E"}, {"workspace_id", d.ws + 1}});
    json archived = d.as("mgr@example.org", "channel.archive", {{"id", gone}});
    ASSERT_EQ(code_of(archived), 0) << archived;
    // Archived tickets stay readable.
    EXPECT_EQ(d.as("mgr@example.org", "channel.get", {{"id", gone}})["result"]["archived_at"], archived["result"]["archived_at"]);

    auto ids_of = [](const json& reply) {
        std::vector<uint64_t> ids;
        for (const auto& t : reply["result"]) ids.push_back(t["id"].get<uint64_t>());
        return ids;
    };
    json all = d.as("mgr@example.org", "ticket.list", {{"workspace_id", d.ws}});
    // Five tickets were made and three are expected: the archived one is hidden from lists, and
    // the one from the other workspace is filtered out.
    EXPECT_EQ(sorted(ids_of(all)), sorted({open1, dm, empty_gdm})) << all;
    for (const auto& t : all["result"]) {
        const uint64_t id = t["id"].get<uint64_t>();
        // Three outcomes: a dm lists its members, a group_dm without any lists an empty array, and
        // a plain ticket has no members key at all, which json() stands for. The reply is not
        // sorted before comparing, so the server has to give the ids in ascending order.
        const json expected = id == dm ? json(sorted({a, b})) : id == empty_gdm ? json::array() : json();
        EXPECT_EQ(t.contains("members") ? t["members"] : json(), expected) << t;
    }

    // member_of: my own, in its accepted forms; anything else counts as absent.
    for (json form : {json(a), json(s(a)), json("+" + s(a))}) {
        SCOPED_TRACE(form.dump());
        EXPECT_EQ(ids_of(d.as("a@example.org", "channel.list", {{"workspace_id", d.ws}, {"member_of", form}})),
                  std::vector<uint64_t>{dm});
    }
    // With the filter counted as absent, a gets all he may read: the public ticket as workspace
    // member and the dm as its member, but not the empty group conversation.
    for (json form : {json("abc"), json(-4), json(4.5), json(nullptr)})
        EXPECT_EQ(sorted(ids_of(d.as("a@example.org", "channel.list", {{"workspace_id", d.ws}, {"member_of", form}}))),
                  sorted({open1, dm}))
            << form;
    // Somebody else's tickets: managers only.
    EXPECT_EQ(message_of(d.as("a@example.org", "channel.list", {{"workspace_id", d.ws}, {"member_of", b}})),
              "caller '" + s(a) + "' lacks permission for 'channel.update'");
    EXPECT_EQ(ids_of(d.as("mgr@example.org", "channel.list", {{"workspace_id", d.ws}, {"member_of", b}})),
              std::vector<uint64_t>{dm});
    // 2^64 - 1 still fits an unsigned id but lies beyond the SQL range. As a filter it matches
    // nobody and gives an empty list, whereas a workspace_id that is too large is an internal
    // error, as checked further down.
    EXPECT_EQ(d.as("mgr@example.org", "channel.list", {{"workspace_id", d.ws}, {"member_of", "18446744073709551615"}})["result"],
              json::array());
    // mgr created both open1 and the archived ticket for himself, so he is a member of both, and
    // only the one that is not archived is listed.
    EXPECT_EQ(ids_of(d.as("mgr@example.org", "channel.list", {{"workspace_id", d.ws}, {"member_of", mgr}})),
              std::vector<uint64_t>{open1});

    // A stored record that is not JSON is skipped by the list and fails the get.
    d.db.c.exec("INSERT INTO channels (workspace_id, data) VALUES (" + s(d.ws) + ", '')");
    // Has to be read right after the insert and on the same connection, because the row id belongs
    // to that connection's latest insert.
    const int64_t broken = d.db.c.last_insert_rowid();
    // Still the three tickets from before, so one unreadable record does not take the whole list
    // down.
    EXPECT_EQ(ids_of(d.as("mgr@example.org", "channel.list", {{"workspace_id", d.ws}})).size(), 3u);
    EXPECT_EQ(code_of(d.as("mgr@example.org", "channel.get", {{"id", broken}})), -32603);

    // Unlike member_of, which accepts digits in text, workspace_id must be a number.
    EXPECT_EQ(message_of(d.as("mgr@example.org", "channel.list", {{"workspace_id", "1"}})), "workspace_id required");
    EXPECT_EQ(code_of(d.as("mgr@example.org", "channel.list", {{"workspace_id", 9223372036854775808ull}})), -32603);
    EXPECT_EQ(d.as("mgr@example.org", "channel.list", {{"workspace_id", d.ws + 50}})["result"], json::array());
}

TEST(ChannelServer, FindDmAnswersThePartiesAndManagers) {
    ProxyDesk d;
    const uint64_t mgr = d.holder("mgr@example.org", "channel_manage", json::array({d.ws}));
    d.holder("elsewhere@example.org", "channel_manage", json::array({d.ws + 7}));
    const uint64_t a = d.person("a@example.org");
    const uint64_t b = d.person("b@example.org");
    const uint64_t c = d.person("c@example.org");
    const uint64_t out = d.person("out@example.org");
    const uint64_t dm = d.ticket("mgr@example.org", {{"name", "ab"}, {"kind", "dm"}, {"created_by", a}, {"peer_ids", {b, c}}});
    // The peers of a plain ticket are ignored, so c is added by a call of his own. After that a
    // and c share both a plain ticket and the dm, which lets the table show that the plain one is
    // never the answer.
    const uint64_t plain = d.ticket("mgr@example.org", {{"name", "ac"}, {"created_by", a}, {"peer_ids", {c}}});  // not a dm
    ASSERT_EQ(code_of(d.as("mgr@example.org", "channel.member.add", {{"channel_id", plain}, {"user_id", c}})), 0);
    (void)mgr;

    struct Case {
        const char* who;
        uint64_t ua, ub;
        // Ids and error codes share one field; they are told apart by sign, as ids are positive
        // and codes negative.
        json expect;  // ticket id, null, or an error code
    };
    // The rule behind the rows: either of the two users asked about gets the id or null, in any
    // order of the pair. Others need the right in the conversation's workspace. out gets the same
    // refusal for a pair that has a conversation and for one that has none, so he cannot tell them
    // apart.
    const Case cases[] = {
        {"a@example.org", a, b, dm},
        {"b@example.org", a, b, dm},
        {"a@example.org", b, a, dm},
        {"a@example.org", a, c, dm},  // the third member is a member too
        {"a@example.org", a, out, nullptr},
        {"c@example.org", c, a, dm},           // shares a channel too, but only the dm counts
        {"mgr@example.org", a, b, dm},
        {"mgr@example.org", a, out, -32002},   // nothing found: no workspace to hold the right for
        {"root@example.org", a, out, nullptr},  // an administrator holds it everywhere
        {"c@example.org", a, b, -32002},       // in the conversation, but not one of the two asked about
        {"out@example.org", a, b, -32002},
        {"out@example.org", a, out + 99, -32002},
        {"elsewhere@example.org", a, b, -32002},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.who) + " " + s(k.ua) + "/" + s(k.ub));
        json r = d.as(k.who, "channel.find_dm", {{"user_a", k.ua}, {"user_b", k.ub}});
        const bool refused = k.expect.is_number_integer() && k.expect.get<int64_t>() < 0;
        EXPECT_EQ(code_of(r), refused ? k.expect.get<int>() : 0) << r;
        if (!refused) {
            // A null result has no id to look up, so it is compared as null itself; this separates
            // "no conversation" from a wrong ticket.
            EXPECT_EQ(r["result"].is_null() ? json() : r["result"]["id"], k.expect) << r;
        }
    }
    EXPECT_EQ(message_of(d.as("out@example.org", "channel.find_dm", {{"user_a", a}, {"user_b", b}})),
              "caller '" + s(out) + "' lacks permission for 'channel.update'");
    EXPECT_EQ(message_of(d.as("a@example.org", "ticket.find_dm", {{"user_a", a}})), "user_b required");
    EXPECT_EQ(message_of(d.as("a@example.org", "channel.find_dm", {{"user_b", "1"}})), "user_a required");
    // A record the search cannot read is an error, never "no conversation".
    d.db.c.exec("UPDATE channels SET data = 'not json' WHERE id = " + s(dm));
    EXPECT_EQ(code_of(d.as("a@example.org", "channel.find_dm", {{"user_a", a}, {"user_b", b}})), -32603);
}

// ---- changes ----

TEST(ChannelServer, UpdateArchiveDeleteAndTheirEvents) {
    ProxyDesk d;
    const uint64_t mgr = d.holder("mgr@example.org", "channel_manage", json::array({d.ws}));
    const uint64_t m = d.person("m@example.org");
    const uint64_t n = d.person("n@example.org");
    // m and n are the only members. mgr acts on the ticket without belonging to it, and so must be
    // missing from the recipients below.
    const uint64_t id = d.ticket("mgr@example.org", {{"name", "T"}, {"description", "old"}, {"created_by", m}});
    ASSERT_EQ(code_of(d.as("mgr@example.org", "channel.member.add", {{"channel_id", id}, {"user_id", n}})), 0);
    auto ev = d.listen();

    // The name is trimmed like on creation, and the empty description is a real change that clears
    // the old text, not a key left out.
    json up = d.as("mgr@example.org", "ticket.update", {{"id", id}, {"name", " New "}, {"description", ""}});
    ASSERT_EQ(code_of(up), 0) << up;
    EXPECT_EQ(up["result"]["name"], "New");
    EXPECT_EQ(up["result"]["description"], "");
    EXPECT_EQ(json::parse(d.db.text("SELECT data FROM channels WHERE id = " + s(id))), up["result"]);
    // A braced pair of strings becomes an array, since nlohmann makes an object only from elements
    // that are two-element lists themselves. Arrays compare in order, so "name" has to be logged
    // before "description".
    EXPECT_EQ(d.last_activity("channel.update"),
              (json{{"workspace_id", d.ws}, {"user_id", mgr}, {"data", {{"changed", {"name", "description"}}, {"id", id}}}}));
    auto env = ev.next_json();
    ASSERT_TRUE(env);
    EXPECT_EQ(event_of(*env), (json{{"type", "channel.updated"}, {"channel", up["result"]}}));
    EXPECT_EQ(sorted(recipients(*env)), sorted({m, n}));
    // An update that names no field still succeeds as an event: it is logged with an empty list
    // and announced to the members.
    json nothing = d.as("mgr@example.org", "channel.update", {{"id", id}});
    EXPECT_EQ(d.last_activity("channel.update")["data"], (json{{"changed", json::array()}, {"id", id}}));
    ASSERT_TRUE(ev.wait_for_event("channel.updated"));
    (void)nothing;

    // Membership gives no right to change the ticket.
    EXPECT_EQ(message_of(d.as("m@example.org", "channel.update", {{"id", id}, {"name", "mine"}})),
              "caller '" + s(m) + "' lacks permission for 'channel.update'");
    EXPECT_EQ(message_of(d.as("m@example.org", "channel.archive", {{"id", id}})),
              "caller '" + s(m) + "' lacks permission for 'channel.archive'");
    EXPECT_EQ(message_of(d.as("m@example.org", "channel.delete", {{"id", id}})),
              "caller '" + s(m) + "' lacks permission for 'channel.delete'");
    for (const char* method : {"channel.update", "channel.archive", "channel.delete"}) {
        // m may not change tickets, yet an unknown id gives "not found" and not a refusal: the
        // ticket is looked up before the rights are checked.
        EXPECT_EQ(message_of(d.as("m@example.org", method, {{"id", id + 100}})), "Ticket " + s(id + 100) + " not found") << method;
        EXPECT_EQ(code_of(d.as("mgr@example.org", method, {{"id", -1}})), -32602) << method;
    }

    json ar = d.as("mgr@example.org", "channel.archive", {{"id", id}});
    ASSERT_EQ(code_of(ar), 0) << ar;
    // Archiving is a change like any other and uses one time for both fields.
    EXPECT_EQ(ar["result"]["archived_at"], ar["result"]["updated_at"]);
    EXPECT_EQ(ar["result"]["name"], "New");
    env = ev.wait_for_event("channel.archived");
    ASSERT_TRUE(env);
    // Members get only the id and the time, not the whole ticket as with channel.updated.
    EXPECT_EQ(event_of(*env), (json{{"type", "channel.archived"}, {"channel_id", id}, {"archived_at", ar["result"]["archived_at"]}}));
    EXPECT_EQ(sorted(recipients(*env)), sorted({m, n}));
    EXPECT_EQ(d.last_activity("channel.archive"), (json{{"workspace_id", d.ws}, {"user_id", mgr}, {"data", {{"id", id}}}}));
    // An archived ticket can still be changed; archived_at stays.
    EXPECT_EQ(d.as("mgr@example.org", "channel.update", {{"id", id}, {"name", "late"}})["result"]["archived_at"],
              ar["result"]["archived_at"]);
    ASSERT_TRUE(ev.wait_for_event("channel.updated"));

    // Deleting tells the members read before the row went, and leaves their rows.
    json del = d.as("mgr@example.org", "ticket.delete", {{"id", id}});
    EXPECT_EQ(del["result"], (json{{"deleted", true}})) << del;
    env = ev.wait_for_event("channel.removed");
    ASSERT_TRUE(env);
    EXPECT_EQ(event_of(*env), (json{{"type", "channel.removed"}, {"channel_id", id}}));
    EXPECT_EQ(sorted(recipients(*env)), sorted({m, n}));
    EXPECT_EQ(d.last_activity("channel.delete"), (json{{"workspace_id", d.ws}, {"user_id", mgr}, {"data", {{"id", id}}}}));
    EXPECT_EQ(message_of(d.as("mgr@example.org", "channel.get", {{"id", id}})), "Ticket " + s(id) + " not found");
    EXPECT_EQ(message_of(d.as("mgr@example.org", "channel.delete", {{"id", id}})), "Ticket " + s(id) + " not found");
    // Both rows of m and n stay although the ticket is gone, so m still gets a two-entry member
    // list on the next line.
    EXPECT_EQ(d.count("SELECT COUNT(*) FROM channel_members WHERE channel_id = " + s(id)), 2);
    EXPECT_EQ(d.as("m@example.org", "channel.member.list", {{"channel_id", id}})["result"].size(), 2u);
    // And a ticket without members goes silently: the next event is the member.add's after it.
    const uint64_t bare = d.ticket("mgr@example.org", {{"name", "bare"}, {"created_by", 0}});
    EXPECT_EQ(d.as("mgr@example.org", "channel.delete", {{"id", bare}})["result"], (json{{"deleted", true}}));
    // A marker that is known to publish: had the silent delete sent anything, that frame would be
    // read first. n is not yet in the primer, which matters because adding an existing member does
    // nothing.
    d.as("mgr@example.org", "channel.member.add", {{"channel_id", d.primer}, {"user_id", n}});
    env = ev.next_json();
    ASSERT_TRUE(env);
    EXPECT_EQ(event_of(*env)["type"], "channel.added");
}

// ---- membership ----

TEST(ChannelServer, AddingAndRemovingMembers) {
    ProxyDesk d;
    const uint64_t mgr = d.holder("mgr@example.org", "channel_manage", json::array({d.ws}));
    const uint64_t own = d.person("own@example.org");  // admin member of every ticket below
    const uint64_t pm = d.person("pm@example.org");    // plain member
    const uint64_t wsm = d.person("wsm@example.org");  // workspace member only
    const uint64_t x = d.person("x@example.org");
    const uint64_t y = d.person("y@example.org");
    d.join_workspace(d.ws, wsm);
    d.join_workspace(d.ws, pm);
    d.join_workspace(d.ws, own);
    const uint64_t pub = d.ticket("mgr@example.org", {{"name", "pub"}, {"created_by", own}});
    const uint64_t priv = d.ticket("mgr@example.org", {{"name", "priv"}, {"created_by", own}, {"is_private", true}});
    // pm comes in through peer_ids here, which is why the loop below adds him only to the other
    // three. The "group" ticket stays without him.
    const uint64_t dm = d.ticket("mgr@example.org", {{"name", "dm"}, {"created_by", own}, {"kind", "dm"}, {"peer_ids", {pm}}});
    const uint64_t gdm = d.ticket("mgr@example.org", {{"name", "gdm"}, {"created_by", own}, {"kind", "group_dm"}});
    const uint64_t grp = d.ticket("mgr@example.org", {{"name", "grp"}, {"created_by", own}, {"kind", "group"}});
    for (uint64_t t : {pub, priv, gdm})
        ASSERT_EQ(code_of(d.as("own@example.org", "channel.member.add", {{"channel_id", t}, {"user_id", pm}})), 0);

    const std::string denied_wsm = "caller '" + s(wsm) + "' lacks permission for 'channel.update'";
    const std::string denied_pm = "caller '" + s(pm) + "' lacks permission for 'channel.update'";
    // One attempt to add a user, with what it should lead to; the expected code follows from
    // whether the error is empty.
    struct Case {
        const char* who;
        uint64_t ticket, user;
        json role;  // null: not given
        std::string error;  // empty: allowed
    };
    // The order matters, because allowed rows really add members and refused ones demand that no
    // row exists. y is refused twice for the public ticket before the role 5 case adds him, and
    // wsm is refused for the group conversation before the last row makes him an observer. The
    // self-add ban covers the kinds "dm" and "group", not "group_dm", and applies before rights:
    // wsm has none in the dm and mgr has the right everywhere in d.ws, yet both get the ban's
    // message.
    const Case cases[] = {
        {"wsm@example.org", pub, x, nullptr, ""},         // a workspace member adds to a public ticket
        {"wsm@example.org", priv, x, nullptr, denied_wsm},  // but not to a private one
        {"pm@example.org", priv, x, nullptr, ""},         // a ticket member may
        {"wsm@example.org", gdm, wsm, nullptr, denied_wsm},  // conversations are members-only too
        {"wsm@example.org", dm, x, nullptr, denied_wsm},
        {"wsm@example.org", dm, wsm, nullptr, "Cannot self-add to dm channel " + s(dm) + ": user_id matches caller_id"},
        {"mgr@example.org", grp, mgr, nullptr, "Cannot self-add to group channel " + s(grp) + ": user_id matches caller_id"},
        {"pm@example.org", gdm, y, nullptr, ""},
        {"mgr@example.org", priv, y, nullptr, ""},        // a manager may anywhere
        {"wsm@example.org", pub, y, "admin", denied_wsm},  // roles need a channel admin or a manager
        {"pm@example.org", pub, y, "", denied_pm},
        {"wsm@example.org", pub, y, 5, ""},               // not a text: "member"
        {"own@example.org", priv, wsm, "admin", ""},
        {"mgr@example.org", gdm, wsm, "observer", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.who) + " adds " + s(c.user) + " to " + s(c.ticket));
        json p = {{"channel_id", c.ticket}, {"user_id", c.user}};
        // A null is left out and not sent, so the default role is tested with the key truly
        // missing.
        if (!c.role.is_null()) p["role"] = c.role;
        json r = d.as(c.who, "channel.member.add", p);
        // Read after the call, so it shows what the call left behind. The text "<no row>" is what
        // the helper answers when the query finds nothing.
        const std::string stored = d.db.text("SELECT json_extract(data, '$.role') FROM channel_members WHERE channel_id = " +
                                             s(c.ticket) + " AND user_id = " + s(c.user));
        if (c.error.empty()) {
            ASSERT_EQ(code_of(r), 0) << r;
            const std::string role = c.role.is_string() ? c.role.get<std::string>() : "member";
            EXPECT_EQ(r["result"]["role"], role);
            EXPECT_EQ(stored, role);
        } else {
            EXPECT_EQ(code_of(r), -32002) << r;
            EXPECT_EQ(message_of(r), c.error);
            EXPECT_EQ(stored, "<no row>");
        }
    }

    // Subscribed only now, so the adds of the table do not come before the removal frames. At this
    // point the private ticket has five members: own, pm, x, y and wsm.
    auto ev = d.listen();
    // Removing oneself needs nothing, even where the ticket is gone; a non-member changes nothing.
    EXPECT_EQ(d.as("x@example.org", "channel.member.remove", {{"channel_id", pub + 1000}, {"user_id", x}})["result"],
              (json{{"removed", false}}));
    // A plain member may not remove others; the channel admin may; and the remaining members hear of it.
    EXPECT_EQ(message_of(d.as("pm@example.org", "channel.member.remove", {{"channel_id", pub}, {"user_id", x}})), denied_pm);
    EXPECT_EQ(message_of(d.as("wsm@example.org", "channel.member.remove", {{"channel_id", gdm}, {"user_id", y}})), denied_wsm)
        << "an observer is no admin";
    // wsm was made an admin of this ticket in the table, and leaving needs no right. One removal
    // gives two frames in a fixed order: channel.removed to the one who left, then
    // channel.member_left to the four who remain.
    json rm = d.as("wsm@example.org", "ticket.member.remove", {{"channel_id", priv}, {"user_id", wsm}});  // leaves
    EXPECT_EQ(rm["result"], (json{{"removed", true}}));
    auto removed = ev.next_json();
    ASSERT_TRUE(removed);
    EXPECT_EQ(event_of(*removed), (json{{"type", "channel.removed"}, {"channel_id", priv}}));
    EXPECT_EQ(recipients(*removed), std::vector<uint64_t>{wsm});
    auto left = ev.next_json();
    ASSERT_TRUE(left);
    EXPECT_EQ(event_of(*left), (json{{"type", "channel.member_left"}, {"channel_id", priv}, {"user_id", wsm}}));
    EXPECT_EQ(sorted(recipients(*left)), sorted({own, pm, x, y}));
    EXPECT_EQ(d.last_activity("channel.member.remove"),
              (json{{"workspace_id", d.ws}, {"user_id", wsm}, {"data", {{"channel_id", priv}, {"user_id", wsm}}}}));
    EXPECT_EQ(d.as("own@example.org", "channel.member.remove", {{"channel_id", pub}, {"user_id", x}})["result"],
              (json{{"removed", true}}));
    EXPECT_EQ(d.as("mgr@example.org", "channel.member.remove", {{"channel_id", pub}, {"user_id", y}})["result"],
              (json{{"removed", true}}));
    // Removing somebody else needs the ticket to judge the rights, so an unknown one is an error;
    // removing oneself from the same id answered false above.
    EXPECT_EQ(code_of(d.as("pm@example.org", "channel.member.remove", {{"channel_id", pub + 1000}, {"user_id", x}})), -32603);
    EXPECT_EQ(message_of(d.as("pm@example.org", "channel.member.remove", {{"channel_id", pub}})), "user_id required");

    // The list names each member; a member without a user row is left out.
    d.db.c.exec("INSERT INTO channel_members (channel_id, user_id, data) VALUES (" + s(pub) + ", 999999, '{}')");
    json list = d.as("pm@example.org", "channel.member.list", {{"channel_id", pub}});
    ASSERT_EQ(code_of(list), 0) << list;
    std::set<std::pair<uint64_t, std::string>> names;
    for (const auto& m : list["result"]) names.emplace(m["user_id"].get<uint64_t>(), m["user_name"].get<std::string>());
    // x and y were removed above and 999999 has no name to show, so two are left. The user name is
    // the part of the account name before the @.
    EXPECT_EQ(names, (std::set<std::pair<uint64_t, std::string>>{{own, "own"}, {pm, "pm"}}));
    EXPECT_EQ(d.as("pm@example.org", "channel.member.list", {{"channel_id", pub + 1000}})["result"], json::array());
    EXPECT_EQ(message_of(d.as("pm@example.org", "channel.member.list", {{"channel_id", "1"}})), "channel_id required");
    (void)mgr;
}

// ---- development mode ----

TEST(ChannelServer, DevelopmentModeWithoutACaller) {
    DevDesk d;
    auto ev = d.listen();
    json t = d.srv.rpc("ticket.create", {{"workspace_id", 42}, {"name", "anon"}});
    ASSERT_EQ(code_of(t), 0) << t;
    const uint64_t id = t["result"]["id"].get<uint64_t>();
    // Without a caller the creator is null, as opposed to the 0 that is stored when a call says
    // created_by 0.
    EXPECT_TRUE(t["result"]["created_by"].is_null());
    EXPECT_EQ(d.count("SELECT COUNT(*) FROM channel_members WHERE channel_id = " + s(id)), 0);
    EXPECT_EQ(d.last_activity("channel.create")["user_id"], -1);

    // The dm edge case of the creator 5 and peers [0, 7, 7, 5].
    json dm = d.srv.rpc("channel.create", {{"workspace_id", 42}, {"name", "d"}, {"kind", "dm"}, {"caller_id", 5},
                                           {"peer_ids", {0, 7, 7, 5}}});
    ASSERT_EQ(code_of(dm), 0) << dm;
    auto env = ev.next_json();
    ASSERT_TRUE(env);
    EXPECT_EQ(event_of(*env)["channel"], dm["result"]);
    EXPECT_EQ(sorted(recipients(*env)), (std::vector<uint64_t>{5, 7}));
    // Without a creator and peers: no rows, no event.
    json lone = d.srv.rpc("channel.create", {{"workspace_id", 42}, {"name", "d"}, {"kind", "dm"}});
    EXPECT_EQ(lone["result"]["kind"], "dm");

    // Adding to a ticket that does not exist, without a caller: the row is written, nobody is told.
    json add = d.srv.rpc("channel.member.add", {{"channel_id", 777}, {"user_id", 8}});
    ASSERT_EQ(code_of(add), 0) << add;
    EXPECT_EQ(d.count("SELECT COUNT(*) FROM channel_members WHERE channel_id = 777"), 1);
    EXPECT_EQ(d.last_activity("channel.member.add"),
              (json{{"workspace_id", -1}, {"user_id", -1}, {"data", {{"channel_id", 777}, {"role", "member"}, {"user_id", 8}}}}));
    // Caller 0 is a caller: the log holds 0, while the call before it without any caller_id logged
    // NULL, read as -1.
    json add0 = d.srv.rpc("channel.member.add", {{"channel_id", id}, {"user_id", 9}, {"caller_id", 0}});
    EXPECT_EQ(d.last_activity("channel.member.add")["user_id"], 0);
    (void)add0;
    // Development mode lets every caller through the rights, not past the self-add ban.
    EXPECT_EQ(message_of(d.srv.rpc("channel.member.add", {{"channel_id", dm["result"]["id"]}, {"user_id", 7}, {"caller_id", "7"}})),
              "Cannot self-add to dm channel " + s(dm["result"]["id"].get<uint64_t>()) + ": user_id matches caller_id");
    // Caller 3 is neither a member nor a manager, and still may hand out the admin role in this
    // mode.
    EXPECT_EQ(code_of(d.srv.rpc("channel.member.add", {{"channel_id", id}, {"user_id", 7}, {"caller_id", 3}, {"role", "admin"}})), 0);
    // Two adds succeeded with an existing ticket since the last frame was read, so the frames for
    // 9 and then 7 must follow directly.
    env = ev.next_json();  // the lone dm and the row for 777 told nobody
    ASSERT_TRUE(env);
    EXPECT_EQ(recipients(*env), std::vector<uint64_t>{9});
    env = ev.next_json();
    ASSERT_TRUE(env);
    EXPECT_EQ(recipients(*env), std::vector<uint64_t>{7});

    // Reads without a caller pass; a caller is held to the rule like anybody.
    EXPECT_EQ(d.srv.rpc("channel.get", {{"id", id}})["result"], t["result"]);
    // The anonymous ticket and both dms, including the one without members: with no caller there
    // is no read rule to hide it.
    EXPECT_EQ(d.srv.rpc("channel.list", {{"workspace_id", 42}})["result"].size(), 3u);
    EXPECT_EQ(d.srv.rpc("channel.find_dm", {{"user_a", 5}, {"user_b", 7}})["result"]["id"], dm["result"]["id"]);
    // 9 and 7 have member rows but no accounts, and the list leaves such members out.
    EXPECT_EQ(d.srv.rpc("channel.member.list", {{"channel_id", id}})["result"], json::array());  // no user rows

    // Ids beyond the SQL integer range are refused as internal errors; nothing is left behind.
    const int64_t before = d.count("SELECT COUNT(*) FROM channels");
    EXPECT_EQ(code_of(d.srv.rpc("channel.create", {{"workspace_id", 9223372036854775808ull}, {"name", "big"}})), -32603);
    EXPECT_EQ(code_of(d.srv.rpc("channel.create", {{"workspace_id", 1}, {"name", "big"}, {"created_by", 9223372036854775808ull}})),
              -32603);
    EXPECT_EQ(d.count("SELECT COUNT(*) FROM channels"), before);
    EXPECT_EQ(code_of(d.srv.rpc("channel.member.add", {{"channel_id", 9223372036854775808ull}, {"user_id", 1}})), -32603);
    EXPECT_EQ(code_of(d.srv.rpc("channel.member.remove", {{"channel_id", 1}, {"user_id", 9223372036854775808ull}})), -32603);
    EXPECT_EQ(code_of(d.srv.rpc("channel.archive", {{"id", 9223372036854775808ull}})), -32603);

    // archive/delete read caller_id loosely.
    EXPECT_EQ(code_of(d.srv.rpc("channel.archive", {{"id", id}, {"caller_id", "+7"}})), 0);
    EXPECT_EQ(d.last_activity("channel.archive")["user_id"], 7);
    EXPECT_EQ(code_of(d.srv.rpc("channel.delete", {{"id", id}, {"caller_id", "x7"}})), 0);
    EXPECT_EQ(d.last_activity("channel.delete")["user_id"], -1);
}

// The caller_id in the parameters gives no identity behind the proxy. One set of parameters serves
// all methods and lacks keys some of them require, such as the name for channel.create; -32001
// still comes back, so the identity is checked before the parameters. It also differs from -32002,
// which is for a known caller without the right.
TEST(ChannelServer, NoCallerBehindTheProxyIsRefused) {
    th::Server srv;
    for (const char* m : {"channel.create", "channel.get", "channel.list", "channel.find_dm", "channel.update",
                          "channel.archive", "channel.delete", "channel.member.add", "channel.member.remove",
                          "channel.member.list", "ticket.member.list"})
        EXPECT_EQ(code_of(srv.rpc(m, {{"id", 1}, {"channel_id", 1}, {"user_id", 1}, {"caller_id", 1}})), -32001) << m;
}

}  // namespace
