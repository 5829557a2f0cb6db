// Presence and typing notices, black-box: the real server over rpc.sock, events from events.sock.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "directory_fixture.hpp"
#include "support/frames.hpp"
#include "support/harness.hpp"

namespace {

using nlohmann::json;
using dirtest::code_of;
using dirtest::message_of;
using dirtest::ServerDb;

// Gives seconds since the epoch as UTC text, so 0 becomes "1970-01-01 00:00:00". The 19 characters
// and the terminator fit in the buffer. The list test uses it to plant last_seen stamps of a
// chosen age.
std::string utc(int64_t secs) {
    std::time_t t = secs;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// A set makes the comparison independent of the order of delivery. It also merges repeats, so a
// recipient named twice looks the same as one named once. The envelope must hold "recipients",
// since it is read through a const reference, which cannot add a missing key.
std::set<uint64_t> recipient_set(const nlohmann::ordered_json& envelope) {
    std::set<uint64_t> out;
    for (const auto& r : envelope["recipients"]) out.insert(r.get<uint64_t>());
    return out;
}

// Three people: a and b share workspace 1, c is alone in workspace 2; ticket 1 of workspace 1
// has a and b as members.
class PresenceTest : public ::testing::Test {
protected:
    // Each test calls this itself instead of relying on SetUp, because the server's arguments
    // differ between tests. A second call within one test replaces the server, the database handle
    // and the event client, and assigns a, b and c anew.
    void start(const std::vector<std::string>& args = {}) {
        th::ServerOptions o;
        o.args = args;
        server.emplace(std::move(o));
        // The server has to exist first: its database path is needed here and its event socket
        // further down.
        sdb.emplace(server->db_path);
        a = sdb->person("ann@example.org");
        b = sdb->person("bob@example.org");
        c = sdb->person("cy@example.org");
        // The rows go straight into the database, past the server's own calls, so this setup
        // publishes nothing that a test could later mistake for its own event.
        sdb->c.exec("INSERT INTO workspace_members (workspace_id, user_id, data) VALUES "
                    "(1, " + std::to_string(a) + ", '{}'), (1, " + std::to_string(b) + ", '{}'), (2, " +
                    std::to_string(c) + ", '{}');"
                    "INSERT INTO channels (id, workspace_id, data) VALUES (1, 1, '{\"id\":1,\"workspace_id\":1}');"
                    "INSERT INTO channel_members (channel_id, user_id, data) VALUES (1, " + std::to_string(a) +
                    ", '{}'), (1, " + std::to_string(b) + ", '{}');");
        // Subscribing is the last step of the setup and comes before a test makes its first call,
        // so that call's events are not missed. The poke is a read mark on channel 999, which
        // shows up as read.updated.
        events.emplace(th::subscribed_events(
            server->events_sock, [&] { as("ann@example.org", "read.mark", {{"channel_id", 999}, {"user_id", a}}); },
            "read.updated"));
    }
    // Reads the stored text directly and not through the server, so a test can compare what was
    // kept with what was answered. Parsing throws if the data is not JSON.
    json user_record(uint64_t id) { return json::parse(sdb->text("SELECT data FROM users WHERE id = " + std::to_string(id))); }
    json as(const std::string& who, const std::string& method, const json& params = json::object()) {
        return server->rpc_as(who, method, params);
    }
    // The types of the events published before a marker published now. Events go out in the order
    // they are published, so this holds all that the calls before published, however slow the machine.
    std::vector<std::string> types_before_marker() {
        constexpr uint64_t MARKER_CHANNEL = 998;  // no ticket: the subscription pokes use another
        as("ann@example.org", "read.mark", {{"channel_id", MARKER_CHANNEL}, {"user_id", a}});
        std::vector<std::string> types;
        // The loop consumes the events it passes, so a later wait in the same test cannot see them
        // again.
        while (auto env = events->next_json()) {
            const auto& ev = (*env)["event"];
            const std::string type = ev.value("type", "");
            // The type alone is not enough: a poke left over from subscribing is also a
            // read.updated, but for channel 999. Such a poke ends up in the returned list, so
            // callers count the type they care about and do not compare the whole list.
            if (type == "read.updated" && ev.value("channel_id", uint64_t{0}) == MARKER_CHANNEL) return types;
            types.push_back(type);
        }
        // Reached when the stream yields no further event. The failure is recorded without ending
        // the test, and what was gathered so far is still returned.
        ADD_FAILURE() << "the marker never came";
        return types;
    }

    // Members are destroyed in reverse order, so the event client and the database handle go
    // before the server they depend on. Keep the server declared first.
    std::optional<th::Server> server;
    std::optional<ServerDb> sdb;
    std::optional<th::EventsClient> events;
    // Ids given by the database in start(); they are 0 until then.
    uint64_t a = 0, b = 0, c = 0;
};

TEST_F(PresenceTest, MarkConnectionStoresStampsAndTellsColleagues) {
    start();
    json r = as("ann@example.org", "presence.mark_connection", {{"online", true}});
    ASSERT_EQ(code_of(r), 0) << r;
    const json& res = r["result"];
    EXPECT_EQ(res["status"], "online");
    EXPECT_EQ(res["user_id"], a);
    json rec = user_record(a);
    EXPECT_EQ(rec["status"], "online");
    // The stamp is compared with the one in the reply and not with a clock, so the time the call
    // takes does not matter.
    EXPECT_EQ(rec["last_seen"], res["last_seen"]);
    EXPECT_EQ(rec["name"], "ann@example.org");  // the rest of the record is kept

    auto ev = events->wait_for_event("presence.update");
    ASSERT_TRUE(ev);
    // The caller is told as well as the colleague; c, who shares no workspace with them, is not.
    EXPECT_EQ(recipient_set(*ev), (std::set<uint64_t>{a, b}));
    // The stored record had no status line: the key is left out of the event.
    EXPECT_EQ((*ev)["event"].dump(), nlohmann::ordered_json({{"type", "presence.update"},
                                                              {"user_id", a},
                                                              {"status", "online"},
                                                              {"last_seen", res["last_seen"]}})
                                         .dump());

    // The text "true" is not taken for a boolean. A value of the wrong type is reported with the
    // reason "missing", the same as one that was left out.
    json bad = as("ann@example.org", "presence.mark_connection", {{"online", "true"}});
    EXPECT_EQ(code_of(bad), -32602);
    EXPECT_EQ(message_of(bad), "online: bool required");
    EXPECT_EQ(bad["error"]["data"], (json{{"field", "online"}, {"reason", "missing"}}));
    // Acting for somebody else is refused.
    json other = as("ann@example.org", "presence.mark_connection", {{"online", false}, {"user_id", b}});
    EXPECT_EQ(code_of(other), -32002);
    // The refused call must leave no trace: b has never had a status, so the key has to be absent
    // still. count() is used because operator[] would give null for an absent key too.
    EXPECT_EQ(user_record(b).count("status"), 0u);
}

TEST_F(PresenceTest, StatusLineCountsCodePoints) {
    start();
    std::string emoji, accented;
    for (int i = 0; i < 100; ++i) emoji += "\xF0\x9F\x98\x80";     // 100 scalar values
    for (int i = 0; i < 60; ++i) accented += "e\xCC\x81";          // 60 graphemes, 120 scalar values
    // The limit is 100 code points, neither bytes nor visible characters. The emoji text is 400
    // bytes but 100 code points and passes; the accented one shows 60 characters in 180 bytes but
    // has 120 code points and fails. The two plain texts test the exact edge, 100 against 101.
    struct C {
        std::string text;
        bool ok;
    } cases[] = {{emoji, true}, {accented, false}, {std::string(100, 'x'), true}, {std::string(101, 'x'), false}};
    for (const auto& cs : cases) {
        // The trace shows the length in bytes, which differs for each case: 400, 180, 100 and 101.
        SCOPED_TRACE(cs.text.size());
        json r = as("ann@example.org", "presence.set_status_text", {{"status_text", cs.text}});
        if (cs.ok) {
            ASSERT_EQ(code_of(r), 0) << r;
            EXPECT_EQ(user_record(a)["status_text"], cs.text);
        } else {
            EXPECT_EQ(message_of(r), "status_text too long (max 100 chars)");
            EXPECT_EQ(r["error"]["data"], (json{{"field", "status_text"}, {"reason", "too_long"}}));
            // After a refusal the record must not hold the new text; it keeps the one accepted
            // before.
            EXPECT_NE(user_record(a)["status_text"], cs.text);
        }
    }
    // Without a text: the empty one, and the event carries it; no stored status reads as offline.
    json r = as("bob@example.org", "presence.set_status_text");
    ASSERT_EQ(code_of(r), 0) << r;
    EXPECT_EQ(r["result"]["status_text"], "");
    nlohmann::ordered_json ev;
    // The two texts accepted for a above published presence.update events of their own, and these
    // come first in the stream. The loop drops them until it meets the one for b.
    for (;;) {
        auto e = events->wait_for_event("presence.update");
        ASSERT_TRUE(e);
        if ((*e)["event"]["user_id"] == b) {
            ev = *e;
            break;
        }
    }
    EXPECT_EQ(ev["event"]["status"], "offline");
    EXPECT_EQ(ev["event"]["status_text"], "");
    // The "offline" in the event is worked out for the reader only; setting a text does not write
    // a status into the record.
    EXPECT_EQ(user_record(b).count("status"), 0u);

    // The deprecated name sets the line, never the status, and warns.
    json old = as("ann@example.org", "presence.update", {{"status", "dnd"}, {"status_text", "away"}});
    ASSERT_EQ(code_of(old), 0) << old;
    EXPECT_EQ(user_record(a)["status_text"], "away");
    EXPECT_EQ(user_record(a).count("status"), 0u);
    EXPECT_TRUE(server->wait_for_log("presence.update is deprecated; use presence.set_status_text (status field ignored)"));
}

TEST_F(PresenceTest, ViewingTicket) {
    start();
    json r = as("ann@example.org", "presence.set_viewing_ticket", {{"ticket_id", 1}});
    ASSERT_EQ(code_of(r), 0) << r;
    // The call speaks of ticket_id, while the stored record says viewing_channel_id and the event
    // channel_id. All three carry the same number.
    EXPECT_EQ(r["result"], (json{{"ticket_id", 1}, {"user_id", a}}));
    EXPECT_EQ(user_record(a)["viewing_channel_id"], 1);
    auto ev = events->wait_for_event("presence.viewing_channel");
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["event"]["channel_id"], 1);

    // Null, a number given as text and a negative number all mean "no ticket": the call succeeds
    // and clears the value instead of refusing the input. An unknown but well-formed id is treated
    // differently, as the 999 below shows.
    for (const json& cleared : {json(nullptr), json("1"), json(-1)}) {
        SCOPED_TRACE(cleared.dump());
        json rc = as("ann@example.org", "presence.set_viewing_ticket", {{"ticket_id", cleared}});
        ASSERT_EQ(code_of(rc), 0) << rc;
        EXPECT_TRUE(rc["result"]["ticket_id"].is_null());
        // This holds for a stored null and for a key that is absent, because operator[] on a
        // non-const JSON object yields null for a missing key.
        EXPECT_TRUE(user_record(a)["viewing_channel_id"].is_null());
    }
    // The raw text is kept, not the parsed record, so that even a rewrite with the same content
    // but another layout would be noticed.
    const std::string before = sdb->text("SELECT data FROM users WHERE id = " + std::to_string(a));
    json missing = as("ann@example.org", "presence.set_viewing_ticket", {{"ticket_id", 999}});
    EXPECT_EQ(code_of(missing), -32003);
    EXPECT_EQ(message_of(missing), "Ticket 999 not found");
    EXPECT_EQ(sdb->text("SELECT data FROM users WHERE id = " + std::to_string(a)), before);
}

TEST_F(PresenceTest, ListReadsStaleStatusesAsOfflineAndShowsColleaguesOnly) {
    start();
    const int64_t now = std::time(nullptr);
    // An online or away status is believed at an age of 250 seconds and read as offline at 400, so
    // the limit lies between. No stamp at all counts as stale, but one that is not a time
    // ("yesterday") or lies in the future leaves the status as it is. A missing status reads as
    // offline however fresh the stamp.
    struct C {
        json status;
        json last_seen;
        std::string expected;
    } cases[] = {
        {"online", utc(now - 250), "online"},
        {"online", utc(now - 400), "offline"},
        {"away", utc(now - 250), "away"},
        {"away", utc(now - 400), "offline"},
        {"online", nullptr, "offline"},
        {"online", "yesterday", "online"},
        {"online", utc(now + 3600), "online"},
        {"offline", utc(now), "offline"},
        {nullptr, utc(now), "offline"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.status.dump() + " " + cs.last_seen.dump());
        json rec = user_record(b);
        rec["status"] = cs.status;
        rec["last_seen"] = cs.last_seen;
        // Written past the server, because presence.mark_connection sets the stamp itself and
        // could not produce an old, null or unreadable one.
        sdb->c.prepare("UPDATE users SET data = ?1 WHERE id = ?2").bind(1, rec.dump()).bind_u64(2, b).run();
        json r = as("ann@example.org", "presence.list");
        ASSERT_EQ(code_of(r), 0) << r;
        std::set<uint64_t> seen;
        for (const auto& p : r["result"]) {
            seen.insert(p["user_id"].get<uint64_t>());
            if (p["user_id"] == b) {
                EXPECT_EQ(p["status"], cs.expected);
                // The stamp comes back as stored, even where it was null or unreadable or made the
                // status read as offline.
                EXPECT_EQ(p["last_seen"], cs.last_seen);
            }
        }
        // Cy shares no workspace with Ann.
        EXPECT_EQ(seen, (std::set<uint64_t>{a, b}));
        // Nothing is written back.
        EXPECT_EQ(user_record(b)["status"], cs.status);
    }

    json own = as("ann@example.org", "presence.list", {{"workspace_id", 1}});
    ASSERT_EQ(code_of(own), 0) << own;
    // Without an argument the list covers the caller's colleagues; with a workspace it covers that
    // workspace's members, here a and b.
    EXPECT_EQ(own["result"].size(), 2u);
    json foreign = as("ann@example.org", "presence.list", {{"workspace_id", 2}});
    EXPECT_EQ(code_of(foreign), -32002);
    // The same request is refused before this grant and answered after it, so the right alone
    // makes the difference: a is still no member of workspace 2.
    sdb->grant(a, "channel_manage");
    json granted = as("ann@example.org", "presence.list", {{"workspace_id", 2}});
    ASSERT_EQ(code_of(granted), 0) << granted;
    ASSERT_EQ(granted["result"].size(), 1u);
    EXPECT_EQ(granted["result"][0]["user_id"], c);
}

// The directory shows presence as presence.list does: to the user himself and to those sharing a
// workspace with him; the ticket on screen only to who may read it, and its event likewise.
TEST_F(PresenceTest, DirectoryAndViewingEventFollowThePresenceRule) {
    start();
    const uint64_t d = sdb->person("dee@example.org");  // in workspace 1, in no ticket
    // Ticket 2 is private and has only a as a member. Ticket 1 is not private, so d may read it
    // through the workspace without being a member.
    sdb->c.exec("INSERT INTO workspace_members (workspace_id, user_id, data) VALUES (1, " + std::to_string(d) +
                ", '{}');"
                "INSERT INTO channels (id, workspace_id, data) VALUES "
                "(2, 1, '{\"id\":2,\"workspace_id\":1,\"is_private\":true}');"
                "INSERT INTO channel_members (channel_id, user_id, data) VALUES (2, " + std::to_string(a) + ", '{}');");
    const std::set<uint64_t> colleagues = {a, b, d};
    struct View {
        std::string who;
        uint64_t ticket;
        // Who must receive the viewing event. For the private ticket 2 that is a alone; for the
        // open ticket 1 it is everyone in workspace 1, including d, who is in no ticket.
        std::set<uint64_t> told;
    };
    for (const View& v : {View{"ann@example.org", 2, {a}}, View{"bob@example.org", 1, colleagues}}) {
        SCOPED_TRACE(v.who);
        ASSERT_EQ(code_of(as(v.who, "presence.mark_connection", {{"online", true}})), 0);
        ASSERT_EQ(code_of(as(v.who, "presence.set_status_text", {{"status_text", "at lunch"}})), 0);
        ASSERT_EQ(code_of(as(v.who, "presence.set_viewing_ticket", {{"ticket_id", v.ticket}})), 0);
        // Each round makes one viewing event, so this wait takes the one from its own round; the
        // presence.update events of the two calls before it are passed over.
        auto ev = events->wait_for_event("presence.viewing_channel");
        ASSERT_TRUE(ev);
        EXPECT_EQ(recipient_set(*ev), v.told);
    }

    // Builds the expected presence of a user. The stamp is read from the record since the server
    // chose it; the rest is what the loop above has set. The ticket is a parameter because it
    // depends on who asks.
    auto shown = [&](uint64_t user, json viewing) {
        json rec = user_record(user);
        return json{{"last_seen", rec["last_seen"]}, {"status", "online"}, {"status_text", "at lunch"},
                    {"viewing_channel_id", std::move(viewing)}};
    };
    // Hidden values are sent as null and the keys stay in place, so a stranger's answer has the
    // same shape as a colleague's.
    const json hidden = {{"last_seen", nullptr}, {"status", nullptr}, {"status_text", nullptr},
                         {"viewing_channel_id", nullptr}};
    struct Row {
        std::string what, caller;
        uint64_t user;
        json want;
    };
    const std::vector<Row> table = {
        {"herself, her private ticket", "ann@example.org", a, shown(a, 2)},
        {"a colleague outside her private ticket", "bob@example.org", a, shown(a, nullptr)},
        {"a colleague in no ticket", "dee@example.org", a, shown(a, nullptr)},
        {"a stranger", "cy@example.org", a, hidden},
        {"a colleague, the open ticket", "dee@example.org", b, shown(b, 1)},
        {"a stranger, the open ticket", "cy@example.org", b, hidden},
    };
    auto presence_of = [](const json& rec) {
        json out = json::object();
        // A missing key becomes the text "absent", which differs from null. Without that, dropping
        // a hidden key would pass for hiding it.
        for (const char* key : {"last_seen", "status", "status_text", "viewing_channel_id"}) out[key] = rec.value(key, json("absent"));
        return out;
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        json one = as(row.caller, "user.get", {{"id", row.user}});
        ASSERT_EQ(code_of(one), 0) << one;
        EXPECT_EQ(presence_of(one["result"]), row.want);
        EXPECT_EQ(one["result"]["name"], user_record(row.user)["name"]);  // the rest is as stored
        // user.list has to hide exactly what user.get hides, so each row is checked against both.
        json all = as(row.caller, "user.list");
        ASSERT_EQ(code_of(all), 0) << all;
        bool listed = false;
        for (const auto& rec : all["result"])
            if (rec["id"] == row.user) {
                listed = true;
                EXPECT_EQ(presence_of(rec), row.want);
            }
        // A stranger still finds the person in the list, only without presence. The flag also
        // keeps the loop from passing when the record is not there at all.
        EXPECT_TRUE(listed);
    }

    // A ticket deleted while on screen: only who may read its leftovers still sees it.
    sdb->c.exec("DELETE FROM channels WHERE id = 2");
    EXPECT_EQ(as("ann@example.org", "user.get", {{"id", a}})["result"]["viewing_channel_id"], 2);
    EXPECT_TRUE(as("bob@example.org", "user.get", {{"id", a}})["result"]["viewing_channel_id"].is_null());
}

TEST_F(PresenceTest, DevModeWithoutCallerSeesEveryonesPresence) {
    start({"--auth-mode", "dev"});
    // c is neither in workspace 1 nor a member of ticket 1. Without a caller in development mode
    // the call still acts for the user_id it is given.
    ASSERT_EQ(code_of(server->rpc("presence.set_viewing_ticket", {{"ticket_id", 1}, {"user_id", c}})), 0);
    EXPECT_EQ(server->rpc("user.get", {{"id", c}})["result"]["viewing_channel_id"], 1);
    const json users = server->rpc("user.list");
    for (const auto& rec : users["result"]) {
        if (rec["id"] == c) {
            EXPECT_EQ(rec["viewing_channel_id"], 1);
        }
    }
}

// user.get answers the stored record byte for byte as parsing it, hiding what the caller may not
// see and writing it again gives, whatever shape the record has been left in. Ticket 2 is private
// to ann; dee, whose record is stored straight into the database, shares workspace 1 with ann and
// bob. Without a caller (development mode) everything shows.
TEST_F(PresenceTest, UserGetAnswersTheStoredRecordInEveryShape) {
    // A prefix that the strings below complete with a ticket. Its keys are sorted and it has no
    // spaces, just as the JSON library writes an object, so a record stored this way comes back
    // unchanged.
    const std::string seen = R"({"id":#,"last_seen":"2026-01-01 00:00:00","name":"Dee","status":"online","status_text":"hi",)";
    const std::string full = seen + R"("viewing_channel_id":2})";
    const std::string unseen = seen + R"("viewing_channel_id":null})";
    const std::string hidden = R"({"id":#,"last_seen":null,"name":"Dee","status":null,"status_text":null,"viewing_channel_id":null})";
    // Unsorted keys, spaces and an escaped letter. The answer must have the keys sorted, the
    // spaces gone and the letter as plain UTF-8.
    const std::string spaced = R"({ "viewing_channel_id": 2, "name": "D\u00e9e", "id": # })";
    struct Row {
        std::string what, stored, caller;  // caller: "" for none, in development mode
        std::string result, error;         // the answer's text, or the internal error's cause
    };
    // For a stranger the four presence keys are added as null even if the record lacks them; a
    // colleague gets no added keys. A ticket stored as text or as a negative number reads as none,
    // even for ann, who may read ticket 2. Values that are not objects pass through. In the
    // ill-formed row the literal is split after \xff because the "e" would otherwise count as
    // another hex digit.
    const std::vector<Row> table = {
        {"one who may read the ticket", full, "ann", full, ""},
        {"a colleague outside the ticket", full, "bob", unseen, ""},
        {"a stranger", full, "cy", hidden, ""},
        {"herself, outside the ticket", full, "dee", unseen, ""},
        {"an open ticket", seen + R"("viewing_channel_id":1})", "bob", seen + R"("viewing_channel_id":1})", ""},
        {"no ticket", unseen, "bob", unseen, ""},
        {"no presence keys", R"({"id":#,"name":"Dee"})", "bob", R"({"id":#,"name":"Dee"})", ""},
        {"no presence keys, a stranger", R"({"id":#,"name":"Dee"})", "cy", hidden, ""},
        {"a ticket named by text", seen + R"("viewing_channel_id":"1"})", "ann", unseen, ""},
        {"a negative ticket", seen + R"("viewing_channel_id":-1})", "ann", unseen, ""},
        {"written otherwise", spaced, "ann", R"({"id":#,"name":"Dée","viewing_channel_id":2})", ""},
        {"written otherwise, outside the ticket", spaced, "bob", R"({"id":#,"name":"Dée","viewing_channel_id":null})", ""},
        {"not an object", "[1,2]", "cy", "[1,2]", ""},
        {"null", "null", "bob", "null", ""},
        {"not JSON", "not json", "bob", "", "user #: stored data is not JSON"},
        {"ill-formed UTF-8", "{\"id\":#,\"name\":\"D\xff" "e\"}", "bob", "", "user.get: invalid utf-8 sequence in column 0"},
        {"no caller", full, "", full, ""},
        {"no caller, written otherwise", spaced, "", R"({"id":#,"name":"Dée","viewing_channel_id":2})", ""},
    };
    // The two modes need different servers, so everything is set up twice, each time running only
    // the rows that belong to the mode. Dee's id is taken anew for each server.
    for (const bool dev : {false, true}) {
        start(dev ? std::vector<std::string>{"--auth-mode", "dev"} : std::vector<std::string>{});
        server->check_results = false;  // records planted in shapes the server never writes
        const uint64_t dee = sdb->person("dee@example.org");
        const std::string d = std::to_string(dee);
        sdb->c.exec("INSERT INTO workspace_members (workspace_id, user_id, data) VALUES (1, " + d + ", '{}');"
                    "INSERT INTO channels (id, workspace_id, data) VALUES "
                    "(2, 1, '{\"id\":2,\"workspace_id\":1,\"is_private\":true}');"
                    "INSERT INTO channel_members (channel_id, user_id, data) VALUES (2, " + std::to_string(a) + ", '{}');");
        // `#` stands for dee's id.
        auto with_id = [&](std::string text) {
            // The search restarts at the beginning after each replacement. It ends because the id
            // consists of digits and never brings in another '#'.
            for (size_t at; (at = text.find('#')) != std::string::npos;) text.replace(at, 1, d);
            return text;
        };
        for (const auto& row : table) {
            if (row.caller.empty() != dev) continue;
            SCOPED_TRACE(row.what);
            sdb->c.prepare("UPDATE users SET data = ?1 WHERE id = ?2").bind(1, with_id(row.stored)).bind_u64(2, dee).run();
            // The request is built by hand because the reply is compared as bytes; a helper
            // returning parsed JSON would hide differences in spacing, key order and escapes.
            std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
            if (!dev) headers.emplace_back("X-Mirn-User", row.caller + "@example.org");
            const json call = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "user.get"}, {"params", {{"id", dee}}}};
            const auto reply = server->http("POST", "/rpc", headers, call.dump());
            // A failed call also answers with HTTP status 200; the error is inside the JSON body.
            ASSERT_EQ(reply.status, 200);
            if (row.error.empty()) {
                EXPECT_EQ(reply.body, R"({"id":1,"jsonrpc":"2.0","result":)" + with_id(row.result) + "}");
                continue;
            }
            const json r = json::parse(reply.body);
            ASSERT_EQ(code_of(r), -32603) << r;
            // The caller gets the general code and a trace id, and the cause is looked up in the
            // log. The id ties the line to this very reply, so an earlier failure cannot satisfy
            // the check.
            EXPECT_TRUE(server->wait_for_log("Internal RPC error trace_id=" + r["error"]["data"]["trace_id"].get<std::string>() +
                                             " rpc.method=user.get error=" + with_id(row.error)));
        }
    }
}

TEST_F(PresenceTest, DevModeWithoutCallerListsEveryone) {
    start({"--auth-mode", "dev"});
    server->check_results = false;  // a record planted in a shape the server never writes
    // One unreadable record must not break the whole list. It is listed as the fourth person,
    // offline and with the other fields null, even user_id.
    sdb->c.exec("INSERT INTO users (email, alias, data) VALUES ('x', '', 'not json')");
    json r = server->rpc("presence.list");
    ASSERT_EQ(code_of(r), 0) << r;
    ASSERT_EQ(r["result"].size(), 4u);
    EXPECT_EQ(r["result"][3], (json{{"last_seen", nullptr}, {"name", nullptr}, {"status", "offline"},
                                    {"status_text", nullptr}, {"user_id", nullptr}}));
    // With an explicit user and no caller, a writing call acts for that user.
    json w = server->rpc("presence.mark_connection", {{"online", true}, {"user_id", c}});
    ASSERT_EQ(code_of(w), 0) << w;
    EXPECT_EQ(user_record(c)["status"], "online");
}

TEST_F(PresenceTest, TypingGoesToMembersUnderTheStoredName) {
    start();
    // The name and the user id sent along are false on purpose. The event must carry the caller's
    // own id and the name from the stored record.
    json r = as("ann@example.org", "typing.relay",
                {{"channel_id", 1}, {"kind", "start"}, {"user_name", "Somebody Else"}, {"user_id", c}});
    ASSERT_EQ(code_of(r), 0) << r;
    EXPECT_EQ(r["result"], (json{{"ok", true}}));
    auto ev = events->wait_for_event("typing.start");
    ASSERT_TRUE(ev);
    EXPECT_EQ(recipient_set(*ev), (std::set<uint64_t>{a, b}));
    EXPECT_EQ((*ev)["event"].dump(), nlohmann::ordered_json({{"type", "typing.start"},
                                                              {"channel_id", 1},
                                                              {"user_id", a},
                                                              {"user_name", "ann@example.org"}})
                                         .dump());
    ASSERT_EQ(code_of(as("bob@example.org", "typing.relay", {{"channel_id", 1}, {"kind", "stop"}})), 0);
    auto stop = events->wait_for_event("typing.stop");
    ASSERT_TRUE(stop);
    // A stop notice has no user_name, unlike a start.
    EXPECT_EQ((*stop)["event"].dump(),
              nlohmann::ordered_json({{"type", "typing.stop"}, {"channel_id", 1}, {"user_id", b}}).dump());

    // An outsider cannot make the ticket show anyone typing.
    json outsider = as("cy@example.org", "typing.relay", {{"channel_id", 1}, {"kind", "start"}});
    EXPECT_EQ(code_of(outsider), -32002);

    // channel_id must be a number, so "1" is refused like a missing one. The kind is matched with
    // its case, so "Start" is refused; a kind that is not text is reported as "", the same as
    // none, and a line break in it appears escaped in the message.
    struct C {
        json params;
        int code;
        std::string message;
    } cases[] = {
        {{{"kind", "start"}}, -32602, "channel_id required"},
        {{{"channel_id", "1"}, {"kind", "start"}}, -32602, "channel_id required"},
        {{{"channel_id", 1}, {"kind", "Start"}}, -32602, "invalid kind \"Start\"; expected 'start' or 'stop'"},
        {{{"channel_id", 1}}, -32602, "invalid kind \"\"; expected 'start' or 'stop'"},
        {{{"channel_id", 1}, {"kind", 1}}, -32602, "invalid kind \"\"; expected 'start' or 'stop'"},
        {{{"channel_id", 1}, {"kind", "go\n"}}, -32602, "invalid kind \"go\\n\"; expected 'start' or 'stop'"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.params.dump());
        json e = as("ann@example.org", "typing.relay", cs.params);
        EXPECT_EQ(code_of(e), cs.code);
        EXPECT_EQ(message_of(e), cs.message);
    }
    // Nothing was published by the refused calls.
    const auto published = types_before_marker();
    // The single valid start was already taken from the stream by the wait above, so a start
    // counted here could come only from a refused call, the outsider's included.
    EXPECT_EQ(std::count(published.begin(), published.end(), "typing.start"), 0);
}

TEST_F(PresenceTest, TypingInDevMode) {
    start({"--auth-mode", "dev"});
    // A non-member may relay in development mode, but a caller is always needed, as a number.
    json r = server->rpc("typing.relay", {{"caller_id", c}, {"channel_id", 1}, {"kind", "stop"}});
    ASSERT_EQ(code_of(r), 0) << r;
    EXPECT_TRUE(events->wait_for_event("typing.stop"));
    // The same id as in the accepted call, but as text: it does not count as a caller, and the
    // answer is the same as with none.
    EXPECT_EQ(code_of(server->rpc("typing.relay", {{"caller_id", std::to_string(c)}, {"channel_id", 1}, {"kind", "stop"}})),
              -32001);
    EXPECT_EQ(code_of(server->rpc("typing.relay", {{"channel_id", 1}, {"kind", "stop"}})), -32001);
    // No members: answered, delivered to nobody.
    EXPECT_EQ(code_of(server->rpc("typing.relay", {{"caller_id", c}, {"channel_id", 77}, {"kind", "start"}})), 0);
    const auto published = types_before_marker();
    // The call on channel 77 is the only one in this test with the kind "start"; the others use
    // "stop". A count of 0 therefore shows that this call published nothing.
    EXPECT_EQ(std::count(published.begin(), published.end(), "typing.start"), 0);
}

}  // namespace
