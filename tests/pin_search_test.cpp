// Pins and comment search, black-box through rpc.sock in both modes: the pin mark and its event,
// the cap per ticket, the pinned list under the ticket read rule, and phrase search with its
// caller and workspace filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "comment_fixture.hpp"

namespace {

using commenttest::BEYOND_I64;
using commenttest::Desk;
using commenttest::Expect;
using commenttest::expect_error;
using commenttest::Mode;
using commenttest::plain;
using commenttest::recipients;
using commenttest::s;
using json = nlohmann::json;

// The three escaped bytes are the UTF-8 form of an em dash. The hex escape ends at the space after
// it, so the sentence goes on as plain text. The tests compare the whole message, so a change of
// wording or dash in the server breaks them.
const std::string CAP_TEXT = "channel has reached the 100 pin cap \xE2\x80\x94 unpin something first";

// Two members of one ticket, an outsider, and a holder of every right who is no member.
struct Board : Desk {
    // Members are built in the order they stand, after the Desk base, so `person`, `holder` and
    // `ticket` run on a Desk whose constructor has finished.
    uint64_t ann = person("ann");
    uint64_t bob = person("bob");
    uint64_t eve = person("eve");
    uint64_t boss = holder("boss", "admin");
    // Must stay below `ann` and `bob`: their ids are read here, and moved higher this line would
    // use them before they were set. `eve` and `boss` are left out, which is what makes them
    // non-members in the tests below.
    uint64_t desk = ticket({ann, bob});
    explicit Board(Mode m) : Desk(m) {}

    // Sends a comment as `who` and gives back its id. A zero `in_ticket` means the shared `desk`
    // ticket. `extra` carries further parameters such as `thread_id`, but its `channel_id` and
    // `content` are always overwritten.
    uint64_t post(uint64_t who, const std::string& text, uint64_t in_ticket = 0, json extra = json::object()) {
        extra["channel_id"] = in_ticket ? in_ticket : desk;
        extra["content"] = text;
        const auto id = ok(call(who, "message.send", extra))["id"].get<uint64_t>();
        // Takes the creation event that belongs to this post, so a post leaves none of its own
        // behind for a later read of the events.
        next_event("message.created");
        return id;
    }
    // Everything a refused pin must leave as it was.
    json snapshot() const {
        // Joins every message row into one string such as `1:{...}|2:{...}`, so a change to any
        // stored record, or a row more or less, makes two snapshots differ. Only `id` and `data`
        // go in; a change to another column would not show. The activity count catches a refusal
        // that was logged.
        return json{{"messages", db.text("SELECT group_concat(id || ':' || data, '|') FROM messages")},
                    {"activity", count("activity_log")}};
    }
    // Keeps the order of the reply, so comparing the vector checks ranking as well as content. The
    // reply goes through `ok`, so this is for calls expected to succeed; refusals go to
    // `expect_error`.
    std::vector<uint64_t> ids_of(const json& reply) const {
        std::vector<uint64_t> out;
        for (const auto& m : ok(reply)) out.push_back(m["id"].get<uint64_t>());
        return out;
    }
    // The reader is named because the list is subject to the ticket read rule. The cap test reads
    // as `boss`, who may read the ticket without being a member of it.
    std::vector<uint64_t> pinned(uint64_t who, uint64_t in_ticket) const {
        return ids_of(call(who, "message.list_pinned", {{"channel_id", in_ticket}}));
    }
};

// For results whose order is not under test. Repeated ids collapse as well, so a comparison
// through this says which comments were found, not how many times each was listed.
std::set<uint64_t> as_set(const std::vector<uint64_t>& v) { return {v.begin(), v.end()}; }

// Each TEST_P on this fixture runs twice, once per mode, and builds its own Board from
// `GetParam()`, so no pins carry over from one run to the next.
class Pins : public testing::TestWithParam<Mode> {};
INSTANTIATE_TEST_SUITE_P(Modes, Pins, testing::Values(Mode::Proxy, Mode::Dev), commenttest::mode_name);

// Every step is checked in four places: the reply, the stored record, the activity log and the
// event sent to the members.
TEST_P(Pins, PinAndUnpinRewriteTheMarkLogAndTellEveryTime) {
    Board b(GetParam());
    const uint64_t id = b.post(b.ann, "printer on fire");
    // Taken before the first pin, as the base from which each expected record is built.
    const json original = b.stored("messages", id);
    const auto activity = b.count("activity_log");

    struct Step {
        std::string method;
        uint64_t who;
        bool pinned;
    };
    // Repeats change nothing but the one who pinned; every call is logged and told.
    const std::vector<Step> steps = {
        {"message.pin", b.bob, true},     {"comment.pin", b.ann, true},      {"message.unpin", b.bob, false},
        {"comment.unpin", b.ann, false},  {"message.pin", b.ann, true},
    };
    // Raised before each comparison, so the first step expects one new log row and the fifth
    // expects five. A repeated pin that was quietly skipped would leave the count one short.
    int64_t n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.method + " by " + s(step.who));
        EXPECT_EQ(Desk::ok(b.call(step.who, step.method, {{"id", id}})), (json{{"id", id}, {"pinned", step.pinned}}));
        // Starts again from the unpinned original instead of the previous step. After an unpin the
        // expected record therefore has no `pinned_by`, so the server must remove the key, not
        // just set `pinned` to false.
        json want = original;
        want["pinned"] = step.pinned;
        if (step.pinned) want["pinned_by"] = step.who;
        EXPECT_EQ(b.stored("messages", id), want);  // updated_at and edited_at untouched

        // Both spellings of the method are logged under the `message.` name, so `comment.pin` is
        // expected as `message.pin`.
        const std::string action = step.pinned ? "message.pin" : "message.unpin";
        EXPECT_EQ(b.count("activity_log"), activity + ++n);
        EXPECT_EQ(b.last_activity(), (json{{"action", action},
                                           {"data", {{"channel_id", b.desk}, {"id", id}}},
                                           {"workspace_id", b.ws},
                                           {"user_id", step.who}}));
        auto env = b.next_event("message.pin_updated");
        EXPECT_EQ(recipients(env), (std::vector<uint64_t>{b.ann, b.bob}));
        // Compared as text, so the order of the keys counts too. A plain `nlohmann::json` would
        // sort them and put `channel_id` first; the event has to keep `type` in front.
        EXPECT_EQ(env["event"].dump(), R"({"type":"message.pin_updated","message_id":)" + s(id) +
                                           R"(,"channel_id":)" + s(b.desk) + R"(,"pinned":)" +
                                           (step.pinned ? "true" : "false") + "}");
    }

    // A comment never pinned is unpinned all the same.
    const uint64_t plain_one = b.post(b.bob, "paper jam");
    // Unpinning has no "already unpinned" shortcut: it still writes `pinned` as false, logs the
    // call and sends the event, which the next lines check one by one.
    EXPECT_EQ(Desk::ok(b.call(b.ann, "message.unpin", {{"id", plain_one}})), (json{{"id", plain_one}, {"pinned", false}}));
    EXPECT_EQ(b.stored("messages", plain_one)["pinned"], false);
    EXPECT_FALSE(b.stored("messages", plain_one).contains("pinned_by"));
    EXPECT_EQ(b.last_activity()["action"], "message.unpin");
    EXPECT_EQ(b.next_event("message.pin_updated")["event"]["message_id"], plain_one);

    // The audience is whoever is a member when the event goes out.
    b.join(b.desk, b.eve);
    // `eve` joined after this comment was posted and after its first pin event, yet she both
    // passes the membership check and appears among the recipients.
    Desk::ok(b.call(b.eve, "message.pin", {{"id", plain_one}}));
    EXPECT_EQ(recipients(b.next_event("message.pin_updated")), (std::vector<uint64_t>{b.ann, b.bob, b.eve}));
}

TEST_P(Pins, RefusalsLeaveEverythingAsItWas) {
    Board b(GetParam());
    const uint64_t id = b.post(b.ann, "printer on fire");
    const uint64_t closed = b.ticket({b.bob}, true);
    const uint64_t elsewhere = b.post(b.bob, "elsewhere", closed);
    // The comment is pinned before the refusals start, so an unpin that slipped through would
    // change its record, and a pin by someone else would change `pinned_by`. Either shows in the
    // snapshot.
    Desk::ok(b.call(b.ann, "message.pin", {{"id", id}}));
    // This event has to be taken now; otherwise the check at the end would read it in place of the
    // event of the last unpin.
    b.next_event("message.pin_updated");
    b.workspace_member(b.eve);  // reads the open ticket, yet is no member of it

    const Expect no_id{-32602, "id required", {{"field", "id"}, {"reason", "missing"}}};
    const Expect not_member{-32002, "not a channel member"};
    struct Refusal {
        std::string what;
        uint64_t who;
        json params;
        Expect want;
    };
    // Membership is asked of every named caller, in development mode too.
    const std::vector<Refusal> rows = {
        {"no id", b.ann, json::object(), no_id},
        {"id as text", b.ann, {{"id", s(id)}}, no_id},
        {"negative id", b.ann, {{"id", -1}}, no_id},
        {"fractional id", b.ann, {{"id", 1.5}}, no_id},
        {"unknown comment", b.ann, {{"id", 999999}}, {-32003, "Message 999999 not found"}},
        {"id beyond 2^63", b.ann, {{"id", BEYOND_I64}}, {-32603}},
        {"outsider", b.eve, {{"id", id}}, not_member},
        {"holder of every right", b.boss, {{"id", id}}, not_member},
        {"member of another ticket", b.ann, {{"id", elsewhere}}, not_member},
    };
    // Taken once, after all the setup, and compared after each of the 36 refused calls (four
    // methods by nine rows), so the trace names the very call that changed something.
    const json before = b.snapshot();
    for (const char* method : {"message.pin", "message.unpin", "comment.pin", "comment.unpin"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(method) + ": " + row.what);
            expect_error(b.call(row.who, method, row.params), row.want);
            EXPECT_EQ(b.snapshot(), before);
        }
    }
    // Only in proxy mode is a call without a caller refused outright; development mode lets it
    // through, as the `PinsDev` test shows.
    if (GetParam() == Mode::Proxy) {
        expect_error(b.anonymous("message.pin", {{"id", id}}), {-32001});
        expect_error(b.anonymous("message.unpin", {{"id", id}}), {-32001});
        EXPECT_EQ(b.snapshot(), before);
    }

    // Nobody was told: the next pin event is the next pin.
    Desk::ok(b.call(b.bob, "message.unpin", {{"id", id}}));
    auto env = b.next_event("message.pin_updated");
    EXPECT_EQ(env["event"]["message_id"], id);
    EXPECT_EQ(env["event"]["pinned"], false);
}

// Runs in development mode only and goes through `anonymous`, so that `caller_id` is exactly what
// the row puts in the parameters.
TEST(PinsDev, CallerReadAsTheMembershipRuleReadsIt) {
    Board b(Mode::Dev);
    const uint64_t id = b.post(b.ann, "printer on fire");
    struct Row {
        std::string what;
        json caller;  // null: no caller_id key
        json pinned_by;
    };
    // No caller (or 0) passes in development mode; decimal text names the member it holds.
    const std::vector<Row> rows = {
        {"no caller", nullptr, nullptr},
        {"caller 0", 0, 0},
        {"caller as text", s(b.bob), b.bob},
        {"caller as text with a plus", "+" + s(b.ann), b.ann},
        {"unreadable caller", "bob", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json p = {{"id", id}};
        if (!row.caller.is_null()) p["caller_id"] = row.caller;
        EXPECT_EQ(Desk::ok(b.anonymous("message.pin", p)), (json{{"id", id}, {"pinned", true}}));
        // A null in the row matches a missing `pinned_by` key. The order of the rows matters: the
        // unreadable caller comes right after a pin by `ann`, so her id must be cleared and not
        // left standing.
        EXPECT_EQ(b.stored("messages", id)["pinned_by"], row.pinned_by);
        // The newest log row must tell no caller from caller 0: the first is expected to read as
        // -1, the second as 0.
        EXPECT_EQ(b.db.scalar("SELECT user_id FROM activity_log ORDER BY id DESC LIMIT 1"),
                  row.pinned_by.is_null() ? -1 : row.pinned_by.get<int64_t>());
        EXPECT_EQ(b.next_event("message.pin_updated")["event"]["message_id"], id);
    }
    // Text is resolved to the member it names before the check, so `eve` written as text is
    // refused just as she would be by number.
    expect_error(b.anonymous("message.pin", {{"id", id}, {"caller_id", s(b.eve)}}), {-32002, "not a channel member"});
}

TEST_P(Pins, AHundredLivePinsPerTicket) {
    Board b(GetParam());
    // Posting and pinning are shared out so that nobody runs out of calls per minute.
    std::vector<uint64_t> crew = {b.ann, b.bob};
    // Three more members make a crew of five. Of the 101 posts and 99 pins below, `ann` makes 21
    // and 20, about 41 calls, where two people alone would make about 100 each.
    for (int i = 0; i < 3; ++i) {
        crew.push_back(b.person("crew" + std::to_string(i)));
        b.join(b.desk, crew.back());
    }
    std::vector<uint64_t> c;
    for (int i = 0; i < 101; ++i) c.push_back(b.post(crew[i % crew.size()], "comment " + std::to_string(i)));
    auto author = [&](size_t i) { return crew[i % crew.size()]; };
    // ASSERT stops the test at the first pin that fails, since every count below relies on exactly
    // 99 pins at this point.
    for (size_t i = 0; i < 99; ++i) ASSERT_EQ(Desk::ok(b.call(author(i), "message.pin", {{"id", c[i]}}))["pinned"], true);
    const uint64_t other_ticket = b.ticket({b.ann});
    const uint64_t other = b.post(b.ann, "elsewhere", other_ticket);

    // The 100th fits; the 101st does not, and is refused before anything is written.
    Desk::ok(b.call(b.ann, "message.pin", {{"id", c[99]}}));
    const json before = b.snapshot();
    // Index 100 is the 101st comment. With 100 live pins it is refused under both method names,
    // and the snapshot shows that neither attempt wrote or logged anything.
    expect_error(b.call(b.bob, "message.pin", {{"id", c[100]}}), {-32004, CAP_TEXT});
    expect_error(b.call(b.bob, "comment.pin", {{"id", c[100]}}), {-32004, CAP_TEXT});
    EXPECT_EQ(b.snapshot(), before);
    EXPECT_EQ(b.pinned(b.boss, b.desk).size(), 100u);

    // Pinned ones are pinned again; unpinning needs no room; other tickets have their own cap.
    EXPECT_EQ(Desk::ok(b.call(b.bob, "message.pin", {{"id", c[5]}}))["pinned"], true);
    EXPECT_EQ(b.stored("messages", c[5])["pinned_by"], b.bob);
    EXPECT_EQ(Desk::ok(b.call(b.bob, "message.unpin", {{"id", c[100]}}))["pinned"], false);
    EXPECT_EQ(Desk::ok(b.call(b.ann, "message.pin", {{"id", other}}))["pinned"], true);

    // A deleted pin stays marked but takes no place and is not listed.
    Desk::ok(b.call(author(0), "message.delete", {{"id", c[0]}}));
    EXPECT_EQ(b.stored("messages", c[0])["pinned"], true);
    auto listed = b.pinned(b.boss, b.desk);
    EXPECT_EQ(listed.size(), 99u);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), c[0]), 0);
    EXPECT_EQ(Desk::ok(b.call(b.bob, "message.pin", {{"id", c[100]}}))["pinned"], true);
    EXPECT_EQ(b.pinned(b.boss, b.desk).size(), 100u);
    // Unpinning makes room as well.
    Desk::ok(b.call(b.bob, "message.unpin", {{"id", c[1]}}));
    const uint64_t late = b.post(b.bob, "late");
    EXPECT_EQ(Desk::ok(b.call(b.bob, "message.pin", {{"id", late}}))["pinned"], true);
    expect_error(b.call(b.bob, "message.pin", {{"id", c[1]}}), {-32004, CAP_TEXT});
}

TEST_P(Pins, PinnedListNewestFirstUnderTheReadRule) {
    Board b(GetParam());
    const uint64_t first = b.post(b.ann, "first");
    const uint64_t second = b.post(b.bob, "second");
    const uint64_t third = b.post(b.ann, "third");
    const uint64_t unpinned = b.post(b.ann, "unpinned");
    const uint64_t reply = b.post(b.bob, "reply", 0, {{"thread_id", first}});
    const uint64_t gone = b.post(b.ann, "gone");
    const uint64_t closed = b.ticket({b.bob}, true);
    const uint64_t hidden = b.post(b.bob, "hidden", closed);
    // Pinned in another order than posted; `second` and `third` share a second.
    for (uint64_t id : {third, reply, first, second, gone}) Desk::ok(b.call(b.ann, "message.pin", {{"id", id}}));
    Desk::ok(b.call(b.bob, "message.pin", {{"id", hidden}}));
    Desk::ok(b.call(b.ann, "message.delete", {{"id", gone}}));
    // Creation times are set by hand so the order does not hang on how fast the posts ran. Newest
    // first gives `third` and `second` at :03, then `reply` at :02 and `first` at :01; the tie
    // goes to the higher id. `unpinned` is the newest of all and must still be absent.
    const std::vector<std::pair<uint64_t, std::string>> times = {
        {first, "10:00:01"}, {second, "10:00:03"}, {third, "10:00:03"}, {unpinned, "10:00:04"}, {reply, "10:00:02"}};
    for (const auto& [id, t] : times)
        b.db.c.exec("UPDATE messages SET created_at = '2024-05-01 " + t + "' WHERE id = " + s(id));

    json listed = Desk::ok(b.call(b.bob, "message.list_pinned", {{"channel_id", b.desk}}));
    json want = json::array();
    // The thread reply is listed like any other pin, while `gone` is left out because it was
    // deleted after being pinned.
    for (uint64_t id : {third, second, reply, first}) want.push_back(b.stored("messages", id));
    EXPECT_EQ(listed, want);  // as stored: no attachments key
    EXPECT_EQ(Desk::ok(b.call(b.ann, "comment.list_pinned", {{"channel_id", b.desk}})), want);

    const Expect no_ticket{-32602, "channel_id required", {{"field", "channel_id"}, {"reason", "missing"}}};
    expect_error(b.call(b.ann, "message.list_pinned", json::object()), no_ticket);
    expect_error(b.call(b.ann, "message.list_pinned", {{"channel_id", s(b.desk)}}), no_ticket);
    expect_error(b.call(b.ann, "message.list_pinned", {{"channel_id", BEYOND_I64}}), {-32603});
    // An unknown ticket gives an empty list in both modes, not a refusal.
    EXPECT_EQ(Desk::ok(b.call(b.ann, "message.list_pinned", {{"channel_id", 999999}})), json::array());

    // The pins of a ticket are read as the ticket is; the right to change tickets reads them all.
    const bool dev = GetParam() == Mode::Dev;  // where the rights part of the rule allows everyone
    // `yes` is the answer expected in proxy mode; in development mode the list must come back
    // whatever `yes` says. A refusal must name both the caller and the ticket.
    auto readable = [&](uint64_t who, uint64_t ticket_id, const std::vector<uint64_t>& ids, bool yes) {
        SCOPED_TRACE("user " + s(who) + " ticket " + s(ticket_id));
        json reply_ = b.call(who, "message.list_pinned", {{"channel_id", ticket_id}});
        if (yes || dev) {
            EXPECT_EQ(b.ids_of(reply_), ids);
        } else {
            expect_error(reply_, {-32002, "caller '" + s(who) + "' may not read ticket " + s(ticket_id)});
        }
    };
    readable(b.eve, b.desk, {third, second, reply, first}, false);
    readable(b.ann, closed, {hidden}, false);
    readable(b.bob, closed, {hidden}, true);
    readable(b.boss, closed, {hidden}, true);
    b.workspace_member(b.eve);
    // The same call as the first one for `eve`; only her workspace membership has changed. It
    // opens the `desk` ticket to her but, as the next line shows, not the closed one.
    readable(b.eve, b.desk, {third, second, reply, first}, true);
    readable(b.eve, closed, {hidden}, false);
    if (dev) {
        EXPECT_EQ(b.ids_of(b.anonymous("message.list_pinned", {{"channel_id", closed}})), std::vector<uint64_t>{hidden});
    } else {
        expect_error(b.anonymous("message.list_pinned", {{"channel_id", closed}}), {-32001});
    }
}

class Search : public testing::TestWithParam<Mode> {};
INSTANTIATE_TEST_SUITE_P(Modes, Search, testing::Values(Mode::Proxy, Mode::Dev), commenttest::mode_name);

TEST_P(Search, TheWholeQueryIsOnePhrase) {
    Board b(GetParam());
    const std::vector<std::string> texts = {
        "printer on fire",          // 0
        "fire on printer",          // 1
        "printer is on fire",       // 2
        "cats or dogs",             // 3
        "cats",                     // 4
        "dogs",                     // 5
        "she said \"hello world\"", // 6
        "near alpha beta",          // 7
        "alpha beta",               // 8
        "content printer manual",   // 9
        "drop table messages",      // 10
        "x marks the spot",         // 11
    };
    std::vector<uint64_t> id;
    // Even texts are by `ann` and odd ones by `bob`, all in the ticket they share. `id[i]` belongs
    // to `texts[i]`, so the rows below can name their hits by index.
    for (size_t i = 0; i < texts.size(); ++i) id.push_back(b.post(i % 2 ? b.bob : b.ann, texts[i]));
    const auto messages = b.count("messages");

    struct Row {
        std::string query;
        // Indexes into `texts`. Punctuation only separates words: `-cats` is the word cats and
        // finds 3 and 4, `print*` is the whole word print and finds nothing, and `cats OR dogs`
        // needs those three words side by side, so only 3 fits. The rows holding a NUL give their
        // length (7 and 10 bytes), because a plain literal would be cut at the NUL.
        std::set<size_t> found;
    };
    // Operators, column filters, wildcards, quotes and SQL are words of the phrase, nothing more.
    const std::vector<Row> rows = {
        {"printer on fire", {0}},
        {"on fire", {0, 2}},
        {"cats OR dogs", {3}},
        {"cats AND dogs", {}},
        {"cats NOT dogs", {}},
        {"\"hello world\"", {6}},
        {"\"hello", {6}},
        {"world\" OR \"cats", {}},
        {"\"", {}},
        {"\"\"", {}},
        {"NEAR(alpha beta)", {7}},
        {"NEAR(alpha beta, 5)", {}},
        {"*", {}},
        {"print*", {}},
        {"-cats", {3, 4}},
        {"^printer", {0, 1, 2, 9}},
        {"content:printer", {9}},
        {"{content}: printer", {9}},
        {"col:x", {}},
        {"x:marks", {11}},
        {"'); DROP TABLE messages; --", {10}},
        {"\"); DROP TABLE messages; --", {10}},
        {"", {}},
        {"   ", {}},
        {"PRINTER ON FIRE", {0}},
        {std::string("on\0fire", 7), {0, 2}},  // words split at a NUL
        {std::string("\"\0 OR fire", 10), {}},
    };
    for (const char* method : {"message.search", "comment.search"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(method) + " [" + row.query + "]");
            json reply = b.call(b.ann, method, {{"query", row.query}});
            std::set<uint64_t> want;
            for (size_t i : row.found) want.insert(id[i]);
            EXPECT_EQ(as_set(b.ids_of(reply)), want) << reply.dump();
        }
    }
    // The hostile-looking queries left every comment in place, and the index still has as many
    // rows as the table.
    EXPECT_EQ(b.count("messages"), messages);
    EXPECT_EQ(b.count("messages_fts"), messages);

    // Full records as stored, without attachments.
    json hit = Desk::ok(b.call(b.bob, "message.search", {{"query", "fire on printer"}}));
    EXPECT_EQ(hit, json::array({b.stored("messages", id[1])}));

    const Expect no_query{-32602, "query required", {{"field", "query"}, {"reason", "missing"}}};
    // The null entry stands for a missing key; the others are sent as they are and get the same
    // "missing" error.
    for (const json& q : {json(), json(5), json::array({"printer"}), json::object()}) {
        SCOPED_TRACE(q.dump());
        json p = json::object();
        if (!q.is_null()) p["query"] = q;
        expect_error(b.call(b.ann, "message.search", p), no_query);
    }

    // The query is bounded in bytes: a long one would hold the database lock for every other call.
    const Expect too_long{-32602, "query too long (max 1024 bytes)", {{"field", "query"}, {"reason", "too_long"}}};
    std::string words;
    while (words.size() < 400000) words += "printer ";
    // The phrase is 15 bytes, so 1009 spaces bring it to exactly 1024. One more space is refused,
    // which shows that the raw length counts, padding included.
    const std::string longest = "printer on fire" + std::string(1024 - 15, ' ');
    // 512 characters make 1024 bytes and pass. Adding a single `e` gives 513 characters but 1025
    // bytes and is refused, so it is bytes that are counted.
    std::string wide;  // 512 two-byte characters
    for (int i = 0; i < 512; ++i) wide += "\xC3\xA9";
    for (const char* method : {"message.search", "comment.search"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(b.ids_of(b.call(b.ann, method, {{"query", longest}})), std::vector<uint64_t>{id[0]});
        EXPECT_EQ(b.ids_of(b.call(b.ann, method, {{"query", wide}})), std::vector<uint64_t>{});
        expect_error(b.call(b.ann, method, {{"query", longest + " "}}), too_long);
        expect_error(b.call(b.ann, method, {{"query", wide + "e"}}), too_long);
        expect_error(b.call(b.ann, method, {{"query", words}}), too_long);
    }

    // After an edit the comment is found by its new text only.
    Desk::ok(b.call(b.ann, "message.update", {{"id", id[0]}, {"content", "toner is low"}}));
    EXPECT_EQ(b.ids_of(b.call(b.ann, "message.search", {{"query", "printer on fire"}})), std::vector<uint64_t>{});
    EXPECT_EQ(b.ids_of(b.call(b.ann, "message.search", {{"query", "toner is low"}})), std::vector<uint64_t>{id[0]});
}

TEST_P(Search, BestFirstWithinTheLimitLiveOnly) {
    Board b(GetParam());
    // The shorter text is the better match.
    const uint64_t best = b.post(b.ann, "toner");
    // All three texts hold the word once, in 1, 3 and 13 words, so length alone sets their rank.
    const uint64_t good = b.post(b.bob, "toner low again");
    const uint64_t fair = b.post(b.ann, "the toner in the big office printer on the third floor is low");
    b.post(b.ann, "paper");
    auto search = [&](json extra) {
        extra["query"] = "toner";
        return b.ids_of(b.call(b.ann, "message.search", extra));
    };
    const std::vector<uint64_t> all = {best, good, fair};
    EXPECT_EQ(search(json::object()), all);

    struct Row {
        std::string what;
        json limit;
        std::vector<uint64_t> ids;
    };
    // Zero is a real limit and gives an empty page. A negative, textual, fractional, null or
    // oversized value is no error and gives all three matches.
    const std::vector<Row> rows = {
        {"limit 0", 0, {}},
        {"limit 2", 2, {best, good}},
        {"limit 1", 1, {best}},
        {"negative limit", -1, all},
        {"limit as text", "2", all},
        {"fractional limit", 2.5, all},
        {"limit beyond 2^63", BEYOND_I64, all},
        {"null limit", nullptr, all},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(search({{"limit", row.limit}}), row.ids);
    }

    // A deleted comment is never found, even with its index row back, and takes no place in the
    // page: the next best live match fills it.
    Desk::ok(b.call(b.ann, "message.delete", {{"id", best}}));
    EXPECT_EQ(search(json::object()), (std::vector<uint64_t>{good, fair}));
    // Puts the index row back under the deleted comment's id, so the index alone would rank it
    // first again. With limit 1 the reply must be `good`: if the limit were applied before dead
    // comments were dropped, the page would be empty.
    b.db.c.prepare("INSERT INTO messages_fts(rowid, content) VALUES (?1, 'toner')").bind_u64(1, best).run();
    EXPECT_EQ(search({{"limit", 1}}), std::vector<uint64_t>{good});
    EXPECT_EQ(search(json::object()), (std::vector<uint64_t>{good, fair}));
    // A stored record that is not JSON is passed over too.
    b.db.c.prepare("UPDATE messages SET data = 'not json' WHERE id = ?1").bind_u64(1, good).run();
    EXPECT_EQ(search({{"limit", 1}}), std::vector<uint64_t>{fair});
}

TEST_P(Search, OnlyTheCallersTicketsAndTheNamedWorkspace) {
    Board b(GetParam());
    const uint64_t ws2 = Desk::ok(b.call(b.root, "workspace.create", {{"name", "Field office"}}))["id"].get<uint64_t>();
    const uint64_t side = b.ticket({b.bob});
    const uint64_t far = b.ticket({b.bob, b.eve}, false, "channel", ws2);
    b.workspace_member(b.eve);  // may read the open tickets here, but searches only her own
    const uint64_t in_desk = b.post(b.ann, "shared words");
    const uint64_t in_side = b.post(b.bob, "shared words", side);
    const uint64_t in_far = b.post(b.bob, "shared words", far);
    // Also what `bob` should find, as he is a member of all three tickets.
    const std::set<uint64_t> everything = {in_desk, in_side, in_far};

    struct Row {
        std::string what;
        uint64_t who;
        // Text and negative numbers count as not given, so `bob` still finds all three. A number
        // that matches no workspace does filter and finds nothing, even beyond 2^63, where
        // `message.list_pinned` answers an oversized ticket id with an error.
        json workspace;  // null: not given
        std::set<uint64_t> found;
    };
    const std::vector<Row> rows = {
        {"ann, every workspace", b.ann, nullptr, {in_desk}},
        {"ann, her workspace", b.ann, b.ws, {in_desk}},
        {"ann, the other workspace", b.ann, ws2, {}},
        {"bob, every workspace", b.bob, nullptr, everything},
        {"bob, first workspace", b.bob, b.ws, {in_desk, in_side}},
        {"bob, second workspace", b.bob, ws2, {in_far}},
        {"bob, workspace as text is no filter", b.bob, s(ws2), everything},
        {"bob, negative workspace is no filter", b.bob, -1, everything},
        {"bob, no such workspace", b.bob, 999999, {}},
        {"bob, workspace beyond 2^63", b.bob, BEYOND_I64, {}},
        {"eve, member of one ticket", b.eve, nullptr, {in_far}},
        {"boss, holder of every right, member of none", b.boss, nullptr, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json p = {{"query", "shared words"}};
        if (!row.workspace.is_null()) p["workspace_id"] = row.workspace;
        // The three texts are identical, so nothing in them ranks one above another; the sets
        // leave order out.
        EXPECT_EQ(as_set(b.ids_of(b.call(row.who, "message.search", p))), row.found);
    }

    if (GetParam() == Mode::Dev) {
        // Without a caller every comment is searched; a caller in decimal text filters; 0 is a
        // caller with no tickets.
        EXPECT_EQ(as_set(b.ids_of(b.anonymous("message.search", {{"query", "shared words"}}))), everything);
        EXPECT_EQ(as_set(b.ids_of(b.anonymous("message.search", {{"query", "shared words"}, {"workspace_id", ws2}}))),
                  std::set<uint64_t>{in_far});
        EXPECT_EQ(as_set(b.ids_of(b.anonymous("message.search", {{"query", "shared words"}, {"caller_id", s(b.ann)}}))),
                  std::set<uint64_t>{in_desk});
        EXPECT_EQ(as_set(b.ids_of(b.anonymous("message.search", {{"query", "shared words"}, {"caller_id", 0}}))),
                  std::set<uint64_t>{});
    } else {
        expect_error(b.anonymous("message.search", {{"query", "shared words"}}), {-32001});
        // The caller is the one the proxy names, whatever the parameters say.
        EXPECT_EQ(as_set(b.ids_of(b.srv.rpc_as(b.email_of(b.ann), "message.search",
                                                {{"query", "shared words"}, {"caller_id", b.bob}}))),
                  std::set<uint64_t>{in_desk});
    }

    // Leaving a ticket takes its comments out of the caller's results.
    Desk::ok(b.call(b.bob, "channel.member.remove", {{"channel_id", side}, {"user_id", b.bob}}));
    EXPECT_EQ(as_set(b.ids_of(b.call(b.bob, "message.search", {{"query", "shared words"}}))),
              (std::set<uint64_t>{in_desk, in_far}));
}

}  // namespace
