// Threads and read cursors, black-box: comments are laid into sarvel.db as posting stores them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db.hpp"
#include "directory_fixture.hpp"
#include "handlers/message.hpp"
#include "handlers/read.hpp"
#include "handlers/thread.hpp"
#include "support/frames.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

namespace {

using nlohmann::json;
using dirtest::code_of;
using dirtest::message_of;
using dirtest::ServerDb;

// Ann and Bob are members of the public ticket 1 (workspace 1) and the private ticket 2; Cy is a
// member of workspace 1 only, Dee of nothing.
class ThreadReadTest : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& args = {}) {
        th::ServerOptions o;
        o.args = args;
        server.emplace(std::move(o));
        sdb.emplace(server->db_path);
        a = sdb->person("ann@example.org");
        b = sdb->person("bob@example.org");
        c = sdb->person("cy@example.org");
        d = sdb->person("dee@example.org");
        for (uint64_t u : {a, b, c}) exec("INSERT INTO workspace_members VALUES (1, " + std::to_string(u) + ", '{}')");
        ticket(1, 1, false);
        ticket(2, 1, true);
        ticket(3, 2, false);
        for (uint64_t t : {1, 2, 3})
            for (uint64_t u : {a, b})
                exec("INSERT INTO channel_members VALUES (" + std::to_string(t) + ", " + std::to_string(u) + ", '{}')");
    }
    void exec(const std::string& sql) { sdb->c.exec(sql); }
    void ticket(uint64_t id, uint64_t ws, bool priv, const json& archived = nullptr) {
        json rec = {{"id", id}, {"workspace_id", ws}, {"kind", "channel"}, {"is_private", priv}, {"archived_at", archived}};
        sdb->c.prepare("INSERT OR REPLACE INTO channels (id, workspace_id, data) VALUES (?1, ?2, ?3)")
            .bind_u64(1, id)
            .bind_u64(2, ws)
            .bind(3, rec.dump())
            .run();
    }
    // A comment as posting stores it; `at` orders them.
    uint64_t comment(uint64_t ticket, uint64_t author, std::optional<uint64_t> thread, int at, bool deleted = false) {
        const std::string when = "2026-01-01 10:00:" + std::string(at < 10 ? "0" : "") + std::to_string(at);
        sdb->c.prepare("INSERT INTO messages (channel_id, thread_id, user_id, created_at, data) VALUES (?1, ?2, ?3, ?4, '')")
            .bind_u64(1, ticket)
            .bind_opt(2, thread ? std::optional<std::string>(std::to_string(*thread)) : std::nullopt)
            .bind_u64(3, author)
            .bind(4, when)
            .run();
        auto id = static_cast<uint64_t>(sdb->c.last_insert_rowid());
        json rec = {{"id", id},           {"channel_id", ticket}, {"thread_id", thread ? json(*thread) : json(nullptr)},
                    {"user_id", author},  {"content", "c" + std::to_string(id)},
                    {"edited_at", nullptr}, {"deleted_at", deleted ? json(when) : json(nullptr)},
                    {"created_at", when}, {"updated_at", when}};
        sdb->c.prepare("UPDATE messages SET data = ?1, thread_id = CAST(thread_id AS INTEGER) WHERE id = ?2")
            .bind(1, rec.dump())
            .bind_u64(2, id)
            .run();
        return id;
    }
    json as(const std::string& who, const std::string& method, const json& params) {
        return server->rpc_as(who, method, params);
    }
    static std::vector<uint64_t> ids(const json& list) {
        std::vector<uint64_t> out;
        for (const auto& e : list) out.push_back(e["id"].get<uint64_t>());
        return out;
    }

    std::optional<th::Server> server;
    std::optional<ServerDb> sdb;
    uint64_t a = 0, b = 0, c = 0, d = 0;
};

TEST_F(ThreadReadTest, ThreadRootsAndReplies) {
    start();
    uint64_t r1 = comment(1, a, {}, 1);
    uint64_t r2 = comment(1, b, {}, 2);
    uint64_t lonely = comment(1, a, {}, 3);      // its only reply is deleted
    uint64_t gone_root = comment(1, a, {}, 4, true);
    comment(1, b, r1, 5);
    comment(1, a, r1, 6, true);
    uint64_t r1c = comment(1, b, r1, 7);
    comment(1, a, r1, 8);
    comment(1, a, r2, 9);
    comment(1, a, lonely, 10, true);
    comment(1, a, gone_root, 11);
    sdb->c.exec("INSERT INTO attachments (message_id, data, created_at) VALUES (" + std::to_string(r1c) +
                ", '{\"id\":1,\"message_id\":" + std::to_string(r1c) + "}', '2026-01-01 10:01:00')");

    json list = as("ann@example.org", "thread.list", {{"channel_id", 1}});
    ASSERT_EQ(code_of(list), 0) << list;
    EXPECT_EQ(ids(list["result"]), (std::vector<uint64_t>{r2, r1}));  // newest root first
    EXPECT_EQ(list["result"][1]["reply_count"], 3);
    EXPECT_EQ(list["result"][0]["reply_count"], 1);
    EXPECT_FALSE(list["result"][0].contains("attachments"));

    json replies = as("ann@example.org", "thread.replies", {{"thread_id", r1}});
    ASSERT_EQ(code_of(replies), 0) << replies;
    ASSERT_EQ(replies["result"].size(), 3u);  // oldest first, the deleted one left out
    EXPECT_EQ(replies["result"][1]["id"], r1c);
    EXPECT_EQ(replies["result"][1]["attachments"].size(), 1u);
    EXPECT_EQ(replies["result"][0]["attachments"], json::array());
    // The limit applies before deleted replies are dropped.
    json page = as("ann@example.org", "thread.replies", {{"thread_id", r1}, {"limit", 2}});
    EXPECT_EQ(page["result"].size(), 1u);
    // A deleted root's replies are still answered.
    EXPECT_EQ(as("ann@example.org", "thread.replies", {{"thread_id", gone_root}})["result"].size(), 1u);
    // Unknown ticket or root: nothing.
    EXPECT_EQ(as("ann@example.org", "thread.list", {{"channel_id", 99}})["result"], json::array());
    EXPECT_EQ(as("ann@example.org", "thread.replies", {{"thread_id", 999}})["result"], json::array());

    struct C {
        const char* method;
        json params;
        std::string message;
    } bad[] = {
        {"thread.list", {{"channel_id", "1"}}, "channel_id is required and must be an integer"},
        {"thread.list", json::object(), "channel_id is required and must be an integer"},
        {"thread.replies", {{"thread_id", 1.5}}, "thread_id is required and must be an integer"},
    };
    for (const auto& cs : bad) {
        SCOPED_TRACE(cs.params.dump());
        json r = as("ann@example.org", cs.method, cs.params);
        EXPECT_EQ(code_of(r), -32602);
        EXPECT_EQ(message_of(r), cs.message);
        EXPECT_EQ(r["error"]["data"]["reason"], "missing_or_wrong_type");
    }
    EXPECT_EQ(code_of(as("ann@example.org", "thread.list", {{"channel_id", 9223372036854775808ull}})), -32603);
}

TEST_F(ThreadReadTest, ThreadsFollowTheTicketReadRule) {
    start();
    uint64_t pub = comment(1, a, {}, 1);
    comment(1, b, pub, 2);
    uint64_t priv = comment(2, a, {}, 3);
    comment(2, b, priv, 4);
    struct C {
        std::string who;
        uint64_t ticket, root;
        bool allowed;
    } cases[] = {
        {"bob@example.org", 2, priv, true},   // member
        {"cy@example.org", 1, pub, true},     // workspace member, public ticket
        {"cy@example.org", 2, priv, false},   // workspace member, private ticket
        {"dee@example.org", 1, pub, false},   // outsider
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.who + " " + std::to_string(cs.ticket));
        json l = as(cs.who, "thread.list", {{"channel_id", cs.ticket}});
        json r = as(cs.who, "thread.replies", {{"thread_id", cs.root}});
        EXPECT_EQ(code_of(l), cs.allowed ? 0 : -32002) << l;
        EXPECT_EQ(code_of(r), cs.allowed ? 0 : -32002) << r;
        if (cs.allowed) {
            EXPECT_EQ(l["result"].size(), 1u);
            EXPECT_EQ(r["result"].size(), 1u);
        }
    }
    sdb->grant(d, "channel_manage");
    EXPECT_EQ(code_of(as("dee@example.org", "thread.list", {{"channel_id", 2}})), 0);
}

TEST_F(ThreadReadTest, CursorsMoveAsMarkedAndTellTheUser) {
    start();
    th::EventsClient events = th::subscribed_events(
        server->events_sock, [&] { as("bob@example.org", "read.mark", {{"channel_id", 999}}); }, "read.updated");
    json first = as("ann@example.org", "read.get", {{"channel_id", 1}});
    ASSERT_EQ(code_of(first), 0) << first;
    EXPECT_EQ(first["result"], (json{{"channel_id", 1}, {"last_read_at", nullptr}, {"last_read_msg", nullptr}, {"user_id", a}}));

    struct C {
        json last_read_msg;
        json stored;
    } marks[] = {{50, 50}, {40, 40}, {"40", nullptr}, {nullptr, nullptr}, {-1, nullptr}, {7, 7}};
    for (const auto& m : marks) {
        SCOPED_TRACE(m.last_read_msg.dump());
        json params = {{"channel_id", 1}};
        if (!m.last_read_msg.is_null()) params["last_read_msg"] = m.last_read_msg;
        json r = as("ann@example.org", "read.mark", params);
        ASSERT_EQ(code_of(r), 0) << r;
        EXPECT_EQ(r["result"]["last_read_msg"], m.stored);
        EXPECT_EQ(as("ann@example.org", "read.get", {{"channel_id", 1}})["result"], r["result"]);
        auto ev = events.wait_for_event("read.updated");
        while (ev && (*ev)["event"]["user_id"] != a) ev = events.wait_for_event("read.updated");  // late pokes
        ASSERT_TRUE(ev);
        EXPECT_EQ((*ev)["recipients"], nlohmann::ordered_json::array({a}));
        EXPECT_EQ((*ev)["event"].dump(), nlohmann::ordered_json({{"type", "read.updated"},
                                                                  {"user_id", a},
                                                                  {"channel_id", 1},
                                                                  {"last_read_msg", m.stored}})
                                             .dump());
    }
    json other = as("ann@example.org", "read.mark", {{"channel_id", 1}, {"user_id", b}});
    EXPECT_EQ(code_of(other), -32002);
    EXPECT_EQ(message_of(as("ann@example.org", "read.get", {{"channel_id", "1"}})),
              "channel_id is required and must be an integer");
}

// Pages are built from the stored text; records stored in another form than the server writes
// (indented, non-ASCII escaped) still answer as their parsed and rewritten form.
TEST_F(ThreadReadTest, RecordsStoredInAnotherFormAnswerTheSame) {
    start();
    const uint64_t root = comment(1, a, {}, 1);
    comment(1, b, root, 2);
    comment(1, b, root, 3, true);
    comment(1, a, {}, 4);
    exec("UPDATE messages SET data = json_set(data, '$.content', 'caf' || char(233) || ' ' || id)");
    exec("INSERT INTO messages_fts (rowid, content) SELECT id, json_extract(data, '$.content') FROM messages");
    const std::vector<std::pair<std::string, json>> calls = {
        {"message.list", {{"channel_id", 1}}},
        {"thread.list", {{"channel_id", 1}}},
        {"thread.replies", {{"thread_id", root}}},
        {"message.search", {{"query", "café"}}},
    };
    auto answers = [&] {
        json out = json::array();
        for (const auto& [method, params] : calls) {
            json r = as("ann@example.org", method, params);
            EXPECT_EQ(code_of(r), 0) << r;
            out.push_back(r["result"]);
        }
        return out;
    };
    // The server's own form first (json_set keeps the keys in order).
    const json before = answers();
    ASSERT_EQ(before[0].size(), 2u) << before;
    ASSERT_EQ(before[1].size(), 1u) << before;
    ASSERT_EQ(before[2].size(), 1u) << before;
    ASSERT_EQ(before[3].size(), 3u) << before;

    std::vector<std::pair<uint64_t, std::string>> rows;
    {
        auto st = sdb->c.prepare("SELECT id, data FROM messages");
        while (st.step()) rows.emplace_back(st.get_u64(0), json::parse(st.get_text(1)).dump(2, ' ', true));
    }
    for (const auto& [id, text] : rows)
        sdb->c.prepare("UPDATE messages SET data = ?1 WHERE id = ?2").bind(1, text).bind_u64(2, id).run();
    EXPECT_EQ(answers(), before);
}

// Whether a root is listed is what json_extract(data, '$.deleted_at') IS NULL says of its record,
// whatever form the record has; a root that is not JSON fails the call.
TEST_F(ThreadReadTest, RootsListedAsTheirDeletedMarkSays) {
    start();
    const std::vector<std::string> records = {
        R"({"deleted_at":null,"id":0})",
        R"({"id":0})",
        R"({"deleted_at":"2026-01-01 10:00:00","id":0})",
        R"({"deleted_at":5,"id":0})",
        R"({"deleted_at":false,"id":0})",
        R"({"deleted_at":[],"id":0})",
        R"({"deleted_at":{},"id":0})",
        R"({ "id": 0, "deleted_at": null })",
        R"({ "id": 0, "deleted_at": 0 })",
        R"({"deleted_at":null,"id":0,"score":1.5})",
        R"({"deleted_at":"x","id":0,"score":1.5})",
        R"([1,2])",
        R"("text")",
    };
    for (const auto& text : records) {
        SCOPED_TRACE(text);
        const uint64_t root = comment(1, a, {}, 1);
        comment(1, b, root, 2);
        sdb->c.prepare("UPDATE messages SET data = ?1 WHERE id = ?2").bind(1, text).bind_u64(2, root).run();
        auto expect = sdb->c.prepare("SELECT json_extract(?1, '$.deleted_at') IS NULL");
        expect.bind(1, text);
        ASSERT_TRUE(expect.step());
        const json r = as("ann@example.org", "thread.list", {{"channel_id", 1}});
        ASSERT_EQ(code_of(r), 0) << r;
        EXPECT_EQ(r["result"].size(), expect.get_int64(0) != 0 ? 1u : 0u) << r;
        exec("DELETE FROM messages");
    }
    const uint64_t root = comment(1, a, {}, 1);
    comment(1, b, root, 2);
    sdb->c.prepare("UPDATE messages SET data = '{\"id\":' WHERE id = ?1").bind_u64(1, root).run();
    EXPECT_NE(code_of(as("ann@example.org", "thread.list", {{"channel_id", 1}})), 0);
}

// One answer over roots of every form, one after another (long and short, written as the server
// writes them or not, objects or not, with a reply count of their own, deleted): byte for byte the
// roots' records parsed, given their reply counts and written again, newest first.
TEST_F(ThreadReadTest, ListOfRootsInMixedFormsIsTheirRewrittenRecords) {
    start();
    const std::string long_text(3000, 'x');
    const std::vector<std::string> records = {
        R"({"channel_id":1,"content":")" + long_text + R"(","deleted_at":null,"id":1,"user_id":2})",
        R"({"id":2})",
        R"({ "id": 3, "content": "spaced", "zz": 1 })",
        R"({"a":1,"id":4,"zz":[{"b":null}]})",
        R"([1,2])",
        R"({"id":6,"reply_count":99})",
        R"({"deleted_at":"2026-01-01 10:00:00","id":7})",
        R"({"deleted_at":null,"id":8,"score":1.5})",
        R"("text")",
        R"({})",
        R"({"content":"caf)" "\xc3\xa9" R"( \"q\"\n","id":11})",
        R"({"content":"\u00e9","id":12})",
    };
    std::vector<std::pair<std::string, int>> expected;  // record and reply count, oldest first
    int at = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const uint64_t root = comment(1, a, {}, ++at);
        const int replies = static_cast<int>(i % 3) + 1;
        for (int r = 0; r < replies; ++r) comment(1, b, root, 30 + at * 2 + r);
        sdb->c.prepare("UPDATE messages SET data = ?1 WHERE id = ?2").bind(1, records[i]).bind_u64(2, root).run();
        json rec = json::parse(records[i]);
        if (rec.is_object() && rec.value("deleted_at", json()).is_string()) continue;
        if (!rec.is_object()) rec = json::object();
        rec["reply_count"] = replies;
        expected.emplace_back(rec.dump(), replies);
    }
    std::string body = R"({"id":1,"jsonrpc":"2.0","result":[)";
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) body += (it == expected.rbegin() ? "" : ",") + it->first;
    body += "]}";
    const json call = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "thread.list"}, {"params", {{"channel_id", 1}}}};
    const auto reply = server->http("POST", "/rpc", {{"Content-Type", "application/json"}, {"X-Mirn-User", "ann@example.org"}},
                                    call.dump());
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, body);
}

// The reply counts are kept beside the comments; every way a comment changes, and a database from
// before the counts were kept, must leave thread.list answering what counting the comments gives.
TEST_F(ThreadReadTest, ReplyCountsFollowEveryChange) {
    start();
    sdb->grant(a, "admin");
    std::optional<th::Server> again;  // the restarted server, on the same home
    auto call = [&](const std::string& method, const json& params) {
        json r = again ? again->rpc_as("ann@example.org", method, params) : as("ann@example.org", method, params);
        EXPECT_EQ(code_of(r), 0) << method << " " << r;
        return r["result"];
    };
    auto send = [&](uint64_t ticket, std::optional<uint64_t> root) {
        json p = {{"channel_id", ticket}, {"content", "c"}};
        if (root) p["thread_id"] = *root;
        return call("message.send", p)["id"].get<uint64_t>();
    };
    // (root, live replies) from the comments themselves, newest root first.
    auto counted = [&](uint64_t ticket) {
        std::vector<std::pair<uint64_t, int64_t>> out;
        auto st = sdb->c.prepare(
            "SELECT m.id, (SELECT COUNT(*) FROM messages r WHERE r.thread_id = m.id AND r.channel_id = m.channel_id AND " +
            db::live_comment("r") + ") AS n FROM messages m WHERE m.channel_id = ?1 AND m.thread_id IS NULL AND "
            "json_extract(m.data, '$.deleted_at') IS NULL AND n > 0 ORDER BY m.created_at DESC, m.id DESC");
        st.bind_u64(1, ticket);
        while (st.step()) out.emplace_back(st.get_u64(0), st.get_int64(1));
        return out;
    };
    auto listed = [&](uint64_t ticket) {
        std::vector<std::pair<uint64_t, int64_t>> out;
        for (const auto& e : call("thread.list", {{"channel_id", ticket}}))
            out.emplace_back(e["id"].get<uint64_t>(), e["reply_count"].get<int64_t>());
        return out;
    };
    // Comments as a server from before the counts writes them, while no server runs.
    auto write_by_hand = [&](uint64_t ticket, std::optional<uint64_t> root, bool deleted) {
        sdb->c.prepare("INSERT INTO messages (channel_id, thread_id, user_id, created_at, data) VALUES (?1, ?2, ?3, '2026-01-02 00:00:00', '')")
            .bind_u64(1, ticket)
            .bind_opt(2, root ? std::optional<std::string>(std::to_string(*root)) : std::nullopt)
            .bind_u64(3, a)
            .run();
        const auto id = static_cast<uint64_t>(sdb->c.last_insert_rowid());
        json rec = {{"id", id}, {"channel_id", ticket}, {"thread_id", root ? json(*root) : json(nullptr)},
                    {"deleted_at", deleted ? json("2026-01-02 00:00:00") : json(nullptr)}};
        sdb->c.prepare("UPDATE messages SET data = ?1 WHERE id = ?2").bind(1, rec.dump()).bind_u64(2, id).run();
        return id;
    };

    const uint64_t r1 = send(1, {}), r2 = send(1, {}), other = send(2, {});
    uint64_t r1a = send(1, r1), r1b = send(1, r1), r2a = send(1, r2);
    send(2, other);
    uint64_t r3 = 0, r4 = 0, r4a = 0;
    using Roots = std::vector<std::pair<uint64_t, int64_t>>;
    struct Step {
        const char* what;
        std::function<void()> change;
        std::function<Roots()> expected;
    } steps[] = {
        {"replies posted", [] {}, [&] { return Roots{{r2, 1}, {r1, 2}}; }},
        {"a reply edited", [&] { call("message.update", {{"id", r1a}, {"content", "edited"}}); },
         [&] { return Roots{{r2, 1}, {r1, 2}}; }},
        {"a reply deleted, and again", [&] { call("message.delete", {{"id", r1a}}); call("message.delete", {{"id", r1a}}); },
         [&] { return Roots{{r2, 1}, {r1, 1}}; }},
        {"the last reply of a root deleted", [&] { call("message.delete", {{"id", r2a}}); },
         [&] { return Roots{{r1, 1}}; }},
        {"a root with replies deleted", [&] { r3 = send(1, {}); send(1, r3); call("message.delete", {{"id", r3}}); },
         [&] { return Roots{{r1, 1}}; }},
        {"a reply moved to another ticket by hand", [&] { exec("UPDATE messages SET channel_id = 2 WHERE id = " + std::to_string(r1b)); },
         [&] { return Roots{}; }},
        {"and back", [&] { exec("UPDATE messages SET channel_id = 1 WHERE id = " + std::to_string(r1b)); },
         [&] { return Roots{{r1, 1}}; }},
        {"a root made older by hand", [&] {
             r4 = send(1, {});
             r4a = send(1, r4);
             exec("UPDATE messages SET created_at = '2000-01-01 00:00:00' WHERE id = " + std::to_string(r4));
         },
         [&] { return Roots{{r1, 1}, {r4, 1}}; }},
        {"a reply row removed by hand", [&] { exec("DELETE FROM messages WHERE id = " + std::to_string(r4a)); },
         [&] { return Roots{{r1, 1}}; }},
        {"the ticket deleted", [&] { EXPECT_EQ(call("channel.delete", {{"id", 1}}), (json{{"deleted", true}})); },
         [&] { return Roots{{r1, 1}}; }},
        {"restarted on a database from before the counts", [&] {
             server->kill();
             exec("DROP TRIGGER thread_replies_insert; DROP TRIGGER thread_replies_delete; DROP TRIGGER "
                  "thread_replies_update_old; DROP TRIGGER thread_replies_update_new; DROP TRIGGER "
                  "thread_replies_root_insert; DROP TRIGGER thread_replies_root_update; DROP TABLE thread_replies;");
             write_by_hand(1, r1, false);
             write_by_hand(1, r1, true);
             r4a = write_by_hand(1, r4, false);
             write_by_hand(2, other, false);
             th::ServerOptions o;
             o.home = server->home;
             again.emplace(std::move(o));
         },
         [&] { return Roots{{r1, 2}, {r4, 1}}; }},
        {"a reply posted after the restart", [&] { send(2, other); }, [&] { return Roots{{r1, 2}, {r4, 1}}; }},
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const Roots expected = step.expected();
        EXPECT_EQ(counted(1), expected);
        EXPECT_EQ(listed(1), expected);
        EXPECT_EQ(listed(2), counted(2));
    }
    EXPECT_EQ(listed(2), (Roots{{other, 3}}));
}

TEST_F(ThreadReadTest, UnreadCountsPerTicket) {
    start();
    ticket(4, 1, false, "2026-01-02 00:00:00");  // archived
    exec("INSERT INTO channel_members VALUES (4, " + std::to_string(a) + ", '{}')");
    exec("INSERT INTO channel_members VALUES (5, " + std::to_string(a) + ", '{}')");  // ticket row deleted
    uint64_t last = 0;
    for (int i = 1; i <= 12; ++i) last = comment(1, i % 2 ? a : b, {}, i);
    comment(1, b, last, 13);          // replies do not count
    comment(1, b, {}, 14, true);      // nor deleted comments
    comment(2, b, {}, 15);
    comment(3, b, {}, 16);            // another workspace
    comment(4, b, {}, 17);
    ASSERT_EQ(code_of(as("ann@example.org", "read.mark", {{"channel_id", 1}, {"last_read_msg", last - 2}})), 0);

    json r = as("ann@example.org", "read.unread_counts", {{"workspace_id", 1}});
    ASSERT_EQ(code_of(r), 0) << r;
    EXPECT_EQ(r["result"], (json{{"1", 2}, {"2", 1}}));
    // Cy belongs to no ticket: no keys.
    EXPECT_EQ(as("cy@example.org", "read.unread_counts", {{"workspace_id", 1}})["result"], json::object());
    EXPECT_EQ(as("ann@example.org", "read.unread_counts", {{"workspace_id", 2}})["result"], (json{{"3", 1}}));
}

// The unread counts are kept beside the comments and cursors; every way either changes, and a
// database from before the counts were kept, must leave read.unread_counts answering what counting
// the comments gives.
TEST_F(ThreadReadTest, UnreadCountsFollowEveryChange) {
    start();
    sdb->grant(a, "admin");
    std::optional<th::Server> again;  // the restarted server, on the same home
    auto rpc = [&](const std::string& who, const std::string& method, const json& params) {
        return again ? again->rpc_as(who, method, params) : as(who, method, params);
    };
    auto call = [&](const std::string& method, const json& params) {
        json r = rpc("ann@example.org", method, params);
        EXPECT_EQ(code_of(r), 0) << method << " " << r;
        return r["result"];
    };
    auto send = [&](uint64_t ticket, std::optional<uint64_t> root = {}) {
        json p = {{"channel_id", ticket}, {"content", "c"}};
        if (root) p["thread_id"] = *root;
        return call("message.send", p)["id"].get<uint64_t>();
    };
    auto mark = [&](const std::string& who, uint64_t ticket, const json& last) {
        json p = {{"channel_id", ticket}};
        if (!last.is_null()) p["last_read_msg"] = last;
        EXPECT_EQ(code_of(rpc(who, "read.mark", p)), 0);
    };
    auto set_cursor = [&](uint64_t user, uint64_t ticket, const std::string& data) {
        sdb->c.prepare("INSERT INTO read_cursors VALUES (?1, ?2, ?3) ON CONFLICT DO UPDATE SET data = ?3")
            .bind_u64(1, ticket)
            .bind_u64(2, user)
            .bind(3, data)
            .run();
    };
    // The badges by counting the comments, as the statement before the kept counts did.
    auto counted = [&](uint64_t user, uint64_t ws) {
        json out = json::object();
        auto st = sdb->c.prepare(
            "SELECT cm.channel_id, COUNT(m.id) FROM channel_members cm JOIN channels c ON c.id = cm.channel_id "
            "LEFT JOIN read_cursors rc ON rc.channel_id = cm.channel_id AND rc.user_id = cm.user_id "
            "LEFT JOIN messages m ON m.channel_id = cm.channel_id AND m.id > COALESCE(CAST(json_extract(rc.data, "
            "'$.last_read_msg') AS INTEGER), 0) AND m.thread_id IS NULL AND " + db::live_comment("m") +
            " WHERE cm.user_id = ?1 AND c.workspace_id = ?2 AND json_extract(c.data, '$.archived_at') IS NULL "
            "GROUP BY cm.channel_id");
        st.bind_u64(1, user).bind_u64(2, ws);
        while (st.step()) out[std::to_string(st.get_int64(0))] = st.get_int64(1);
        return out;
    };
    auto check = [&] {
        for (const auto& [who, user] : {std::pair{"ann@example.org", a}, std::pair{"bob@example.org", b}})
            for (uint64_t ws : {1, 2}) {
                SCOPED_TRACE(std::string(who) + " in workspace " + std::to_string(ws));
                const json r = rpc(who, "read.unread_counts", {{"workspace_id", ws}});
                ASSERT_EQ(code_of(r), 0) << r;
                EXPECT_EQ(r["result"], counted(user, ws));
            }
    };
    auto by_hand = [&](const std::string& sql, uint64_t id) {
        sdb->c.prepare(sql).bind_u64(1, id).run();
    };

    uint64_t t1 = send(1), t2 = send(1), t3 = send(1), t4 = 0;
    const uint64_t reply = send(1, t1), other = send(2), away = send(3);
    send(1, t2);
    struct Step {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"comments posted, nothing read", [] {}},
        {"marked in the middle and at the newest", [&] { mark("ann@example.org", 1, t2); mark("bob@example.org", 1, t3); }},
        {"posted after the marks", [&] { t4 = send(1); send(1, t4); send(2); }},
        {"a read comment and an unread one deleted, and again", [&] {
             call("message.delete", {{"id", t1}});
             call("message.delete", {{"id", t4}});
             call("message.delete", {{"id", t4}});
         }},
        {"a comment edited", [&] { call("message.update", {{"id", t3}, {"content", "edited"}}); }},
        {"marked past the newest, then posted up to it and beyond", [&] {
             mark("ann@example.org", 1, t3 + 3);
             send(1);
             send(1);
             send(1);
             send(1);
         }},
        {"marked without a comment: everything unread", [&] { mark("bob@example.org", 1, nullptr); }},
        {"a reply made top-level by hand, and a comment made a reply",
         [&] { by_hand("UPDATE messages SET thread_id = NULL WHERE id = ?1", reply);
               by_hand("UPDATE messages SET thread_id = " + std::to_string(t2) + " WHERE id = ?1", t3); }},
        {"a comment moved to another ticket by hand", [&] { by_hand("UPDATE messages SET channel_id = 2 WHERE id = ?1", t2); }},
        {"a comment's id changed by hand, to 0 and below", [&] {
             by_hand("UPDATE messages SET id = 0 WHERE id = ?1", other);
             by_hand("UPDATE messages SET id = -5 WHERE id = ?1", t2);
         }},
        {"a cursor below 0, and one left without a mark", [&] {
             set_cursor(a, 2, R"({"last_read_msg":-5})");
             set_cursor(b, 2, R"({"last_read_msg":null})");
         }},
        {"cursors in other shapes: text, a fraction, an object, past every id", [&] {
             set_cursor(a, 1, R"({"last_read_msg":")" + std::to_string(t3) + R"("})");
             set_cursor(b, 1, R"({"last_read_msg":)" + std::to_string(t3) + R"(.7})");
             set_cursor(a, 3, R"({"last_read_msg":{"id":1}})");
             set_cursor(b, 3, R"({"last_read_msg":18446744073709551615})");
         }},
        {"a soft delete undone by hand", [&] {
             by_hand("UPDATE messages SET data = json_set(data, '$.deleted_at', NULL) WHERE id = ?1", t4);
         }},
        {"a comment row and a cursor row removed by hand", [&] {
             by_hand("DELETE FROM messages WHERE id = ?1", away);
             by_hand("DELETE FROM read_cursors WHERE channel_id = 2 AND user_id = ?1", a);
         }},
        {"a ticket archived and one made a member of", [&] {
             call("channel.archive", {{"id", 2}});
             exec("INSERT INTO channel_members VALUES (3, " + std::to_string(c) + ", '{}')");
         }},
        {"a member removed and the ticket deleted",
         [&] { by_hand("DELETE FROM channel_members WHERE channel_id = 3 AND user_id = ?1", b);
               call("channel.delete", {{"id", 1}}); }},
        {"restarted on a database from before the counts", [&] {
             exec("INSERT INTO channels (id, workspace_id, data) SELECT 1, 1, data FROM channels WHERE id = 3");
             (again ? *again : *server).kill();
             for (const char* t : {"channel_top_counts_insert", "channel_top_counts_delete", "channel_top_counts_update_old",
                                   "channel_top_counts_update_new", "read_cursor_counts_insert",
                                   "read_cursor_counts_update", "read_cursor_counts_delete"})
                 exec(std::string("DROP TRIGGER ") + t);
             exec("DROP TABLE channel_top_counts; DROP TABLE read_cursor_counts; DROP INDEX idx_channels_open;");
             comment(1, b, {}, 40);
             comment(1, b, {}, 41, true);
             set_cursor(a, 3, R"({"last_read_msg":1})");
             th::ServerOptions o;
             o.home = server->home;
             again.emplace(std::move(o));
         }},
        {"posted and marked after the restart", [&] { send(1); mark("bob@example.org", 1, t3); }},
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        check();
    }
    // The counts really moved: Ann, cursor at t3 in ticket 1, has the later posts unread.
    EXPECT_GT(counted(a, 1).value("1", 0), 0);

    // A cursor whose record is not JSON fails the call, as counting did; once mended it answers again.
    set_cursor(a, 1, "{\"last_read_msg\":");
    EXPECT_EQ(code_of(rpc("ann@example.org", "read.unread_counts", {{"workspace_id", 1}})), -32603);
    set_cursor(a, 1, R"({"last_read_msg":1})");
    check();
}

}  // namespace

namespace {

// The badge and thread reads walk indexes, never whole tables.
TEST(ReadPlans, HotStatementsUseIndexes) {
    th::TempDir dir;
    auto database = db::open(dir.path + "/sarvel.db");
    auto g = th::hold(*database);
    auto plan = [&](const std::string& sql) {
        std::string out;
        auto st = g->prepare("EXPLAIN QUERY PLAN " + sql);
        while (st.step()) out += st.get_text(3) + "\n";
        return out;
    };
    // The functions the statement's program calls.
    auto program = [&](const std::string& sql) {
        std::string out;
        auto st = g->prepare("EXPLAIN " + sql);
        while (st.step())
            if (st.get_text(1) == "Function" || st.get_text(1) == "PureFunc") out += st.get_text(5) + "\n";
        return out;
    };
    // Unread counts: per ticket, one look-up in each kept table; no comment is counted and no record read.
    const std::string unread = plan(handlers::read::unread_counts_statement());
    for (const char* step : {"SEARCH cm USING INDEX idx_channel_members_user (user_id=?)",
                             "SEARCH c USING INDEX idx_channels_open (id=? AND workspace_id=?",
                             "SEARCH k USING PRIMARY KEY (user_id=? AND channel_id=?)",
                             "SEARCH t USING PRIMARY KEY (channel_id=?)"})
        EXPECT_NE(unread.find(step), std::string::npos) << step << "\n" << unread;
    EXPECT_EQ(unread.find("SCAN"), std::string::npos) << unread;
    EXPECT_EQ(unread.find("messages"), std::string::npos) << unread;
    EXPECT_EQ(program(handlers::read::unread_counts_statement()).find("json_"), std::string::npos);

    const std::string replies = plan("SELECT data FROM messages WHERE thread_id = 5 ORDER BY created_at ASC LIMIT 50");
    EXPECT_NE(replies.find("idx_messages_thread"), std::string::npos) << replies;

    // thread.list: the ticket's roots with replies from the kept counts, already in answer order
    // (no sort), then one look-up per root.
    const std::string roots = plan(handlers::thread::list_statement());
    EXPECT_EQ(roots.rfind("SEARCH t USING COVERING INDEX idx_thread_replies_order (channel_id=?)", 0), 0u) << roots;
    EXPECT_NE(roots.find("SEARCH m USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos) << roots;
    EXPECT_EQ(roots.find("SCAN"), std::string::npos) << roots;
    EXPECT_EQ(roots.find("TEMP B-TREE"), std::string::npos) << roots;
    EXPECT_EQ(roots.find("idx_messages_channel"), std::string::npos) << roots;
    EXPECT_EQ(program(handlers::thread::list_statement()).find("json_valid"), std::string::npos);

    // Search: the full-text index hands the matches over in rank order (no sort of our own), so the
    // joins and the live test stop at the page.
    for (bool ws : {false, true})
        for (bool caller : {false, true}) {
            SCOPED_TRACE(std::to_string(ws) + std::to_string(caller));
            const std::string search = plan(handlers::message::search_statement(ws, caller));
            EXPECT_EQ(search.rfind("SCAN fts VIRTUAL TABLE", 0), 0u) << search;
            EXPECT_NE(search.find("SEARCH m USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos) << search;
            EXPECT_EQ(search.find("TEMP B-TREE"), std::string::npos) << search;
        }
}

}  // namespace

namespace {

TEST(ReadPlans, PinsOfATicketUseTheirIndex) {
    th::TempDir dir;
    auto database = db::open(dir.path + "/sarvel.db");
    auto g = th::hold(*database);
    std::string out;
    auto st = g->prepare(
        "EXPLAIN QUERY PLAN SELECT COUNT(*) FROM messages INDEXED BY idx_messages_pinned WHERE channel_id = 1 AND CASE WHEN json_valid(data) THEN "
        "json_extract(data, '$.pinned') = 1 AND json_extract(data, '$.deleted_at') IS NULL ELSE 0 END");
    while (st.step()) out += st.get_text(3) + "\n";
    EXPECT_NE(out.find("idx_messages_pinned"), std::string::npos) << out;
}

}  // namespace
