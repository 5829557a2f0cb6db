// Comments, black-box through rpc.sock in both modes: posting with claims of pending uploads,
// reading one comment and pages, edits and soft deletion, the events, and what sarvel.db holds
// after every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comment_fixture.hpp"

namespace {

using commenttest::BEYOND_I64;
using commenttest::Desk;
using commenttest::error_of;
using commenttest::Expect;
using commenttest::expect_error;
using commenttest::Mode;
using commenttest::plain;
using commenttest::recipients;
using commenttest::s;
using json = nlohmann::json;

// A refused call. Refusals by the permission check hold only outside development mode, where
// that check allows every action (`by_right`).
struct Row {
    std::string what;
    uint64_t who;
    json params;
    // Compared with the reply by expect_error. Some rows give only the code, others also the
    // message and the data.
    Expect want;
    bool by_right = false;
};

// Two members of one ticket, someone from outside, and a holder of the workspace right.
struct World : Desk {
    // Members are initialised in the order of declaration, after the Desk base. The people must
    // therefore stay above desk, whose initialiser uses the ids of ann and bob.
    uint64_t ann = person("ann");
    uint64_t bob = person("bob");
    uint64_t eve = person("eve");
    uint64_t boss = holder("boss", "workspace_admin");
    uint64_t desk = ticket({ann, bob});
    explicit World(Mode m) : Desk(m) {}

    // Posts a comment that must succeed, in desk unless params name another ticket. It also takes
    // the message.created event, so a later next_event does not find this one. A test that wants
    // to look at the event itself has to use call instead.
    json post(uint64_t who, json params) {
        if (!params.contains("channel_id")) params["channel_id"] = desk;
        json c = ok(call(who, "message.send", params));
        next_event("message.created");
        return c;
    }
    uint64_t post_id(uint64_t who, const std::string& text, json extra = json::object()) {
        // Overwrites any content in extra. The other keys, such as thread_id or channel_id, go
        // through to the call.
        extra["content"] = text;
        return post(who, extra)["id"].get<uint64_t>();
    }
    // Everything a refused call must leave as it was.
    json snapshot() const {
        // IFNULL matters for unclaimed uploads: in SQL, joining text with NULL gives NULL, and
        // group_concat leaves NULLs out, so without it such a row would vanish from the snapshot.
        // The activity log is compared by its number of rows only.
        return json{{"messages", db.text("SELECT group_concat(id || ':' || data, '|') FROM messages")},
                    {"fts", db.text("SELECT group_concat(rowid || ':' || content, '|') FROM messages_fts")},
                    {"attachments", db.text("SELECT group_concat(id || ':' || IFNULL(message_id, '-') || ':' || data, "
                                            "'|') FROM attachments")},
                    {"activity", count("activity_log")}};
    }
    int64_t fts_hits(const std::string& phrase) const {
        // The inner double quotes make it a phrase search: the words must stand next to each other
        // in this order. The phrase is pasted into the SQL unescaped, so it must contain no
        // quotes.
        return count("messages_fts", "messages_fts MATCH '\"" + phrase + "\"'");  // phrases from this file only
    }
};

// The suite runs each TEST_P twice, once in Proxy and once in Dev mode. Where the outcome differs,
// the test branches on GetParam().
class Comments : public testing::TestWithParam<Mode> {};
INSTANTIATE_TEST_SUITE_P(Modes, Comments, testing::Values(Mode::Proxy, Mode::Dev), commenttest::mode_name);

TEST_P(Comments, PostIsStoredIndexedLoggedAndTold) {
    World w(GetParam());
    // Sent through call and not post, because the event is examined further down.
    json c = Desk::ok(w.call(w.ann, "message.send", {{"channel_id", w.desk}, {"content", "  printer on fire  "}}));
    const uint64_t id = c["id"].get<uint64_t>();
    // The reply's own created_at is used for both times. This leaves the value open but requires
    // updated_at to equal it on a new comment. The blanks around the text must survive.
    EXPECT_EQ(c, (json{{"attachments", json::array()},
                       {"channel_id", w.desk},
                       {"content", "  printer on fire  "},
                       {"created_at", c["created_at"]},
                       {"deleted_at", nullptr},
                       {"edited_at", nullptr},
                       {"id", id},
                       {"thread_id", nullptr},
                       {"updated_at", c["created_at"]},
                       {"user_id", w.ann}}));
    json stored = c;
    // The stored record has no attachments key. The reply adds it, even when the list is empty.
    stored.erase("attachments");
    EXPECT_EQ(w.stored("messages", id), stored);
    // Ticket, thread, author and time also have columns of their own beside the stored record, and
    // both must agree. The '-' stands for a NULL thread_id, which would otherwise turn the whole
    // joined text into NULL.
    EXPECT_EQ(w.db.text("SELECT channel_id || ' ' || IFNULL(thread_id, '-') || ' ' || user_id || ' ' || created_at "
                        "FROM messages WHERE id = " + s(id)),
              s(w.desk) + " - " + s(w.ann) + " " + c["created_at"].get<std::string>());
    EXPECT_EQ(w.db.text("SELECT content FROM messages_fts WHERE rowid = " + s(id)), "  printer on fire  ");
    EXPECT_EQ(w.fts_hits("printer on fire"), 1);
    // The activity entry carries ids only and not the text of the comment.
    EXPECT_EQ(w.last_activity(), (json{{"action", "message.send"},
                                       {"data", {{"channel_id", w.desk}, {"id", id}, {"thread_id", nullptr}}},
                                       {"workspace_id", w.ws},
                                       {"user_id", w.ann}}));

    auto env = w.next_event("message.created");
    // The author is told as well, not just the other members.
    EXPECT_EQ(recipients(env), (std::vector<uint64_t>{w.ann, w.bob}));
    // Key order is part of the check. An ordinary json object would sort "message" before "type",
    // so this passes only if the envelope keeps the order in which it was written.
    EXPECT_EQ(env["event"].begin().key(), "type");
    EXPECT_EQ(plain(env["event"]["message"]), c);
    EXPECT_EQ(Desk::ok(w.call(w.bob, "message.get", {{"id", id}})), c);

    // The second name is the same method and logs under the first; a holder of the right posts
    // without being a member, and is not told.
    json by_alias = Desk::ok(w.call(w.boss, "comment.create", {{"channel_id", w.desk}, {"content", "on it"}}));
    EXPECT_EQ(by_alias["user_id"], w.boss);
    EXPECT_EQ(w.last_activity()["action"], "message.send");
    EXPECT_EQ(recipients(w.next_event("message.created")), (std::vector<uint64_t>{w.ann, w.bob}));

    if (GetParam() == Mode::Dev) {
        // Without a caller the sender is user_id.
        json anon = Desk::ok(w.anonymous("message.send", {{"channel_id", w.desk}, {"user_id", w.bob}, {"content", "x"}}));
        EXPECT_EQ(anon["user_id"], w.bob);
    } else {
        // In Proxy mode a call without a caller is refused with -32001, although the same
        // parameters are fine for a known one.
        expect_error(w.anonymous("message.send", {{"channel_id", w.desk}, {"content", "x"}}), {-32001});
    }
}

TEST_P(Comments, RefusedPostsLeaveNothing) {
    World w(GetParam());
    // From here to the uploads, each id is prepared as one kind of bad reference: a reply and a
    // deleted comment as thread roots, a comment of another ticket, a claimed upload and an upload
    // of someone else.
    const uint64_t other = w.ticket({w.ann});
    const uint64_t root = w.post_id(w.ann, "root");
    const uint64_t reply = w.post_id(w.bob, "reply", {{"thread_id", root}});
    const uint64_t gone = w.post_id(w.ann, "gone");
    // The message.deleted event stays in the queue. The post on the next line gets past it because
    // next_event waits for the type it is given.
    Desk::ok(w.call(w.ann, "message.delete", {{"id", gone}}));
    const uint64_t elsewhere = w.post(w.ann, {{"channel_id", other}, {"content", "elsewhere"}})["id"].get<uint64_t>();
    const uint64_t claimed = w.pending_upload(w.ann, "2024-05-01 10:00:00");
    // A comment with files needs no content. This one exists to claim the upload, so that later
    // rows can offer an upload that is already taken.
    w.post(w.ann, {{"attachment_ids", {claimed}}});
    const uint64_t mine = w.pending_upload(w.ann, "2024-05-01 10:00:01");
    const uint64_t bobs = w.pending_upload(w.bob, "2024-05-01 10:00:02");

    const json text = {{"channel_id", w.desk}, {"content", "hello"}};
    // Copies the good request and adds or replaces the given keys, so that a row built this way
    // differs from an acceptable post only in what it names.
    auto with = [&](json extra) {
        json p = text;
        for (auto& [k, v] : extra.items()) p[k] = v;
        return p;
    };
    // Shared by five rows: thread 0, an unknown comment, a reply, a deleted comment and a comment
    // of another ticket. The caller gets the same answer for each and cannot tell them apart.
    const Expect bad_thread{-32602, "", {{"field", "thread_id"}, {"reason", "invalid"}}};
    const Expect decoder{-32602, "", {{"reason", "deserialize_or_constraint_violation"}}};
    const Expect no_text{-32602, "message must have content or attachments",
                         {{"field", "content"}, {"reason", "empty_without_attachments"}}};
    auto not_pending = [&](uint64_t a) {
        return Expect{-32602, "attachment " + s(a) + " is not a pending upload (already claimed or missing)",
                      {{"attachment_id", a}, {"field", "attachment_ids"}, {"reason", "not_pending"}}};
    };
    // The mixed upload rows put ann's own good upload first. The refusal comes from the second id,
    // and the snapshot then shows that the first was not left claimed. In the row with a claimed
    // upload the text is blank, which is acceptable with files, so the refusal must come from the
    // claim. The long text is one character over the limit of 40000. Ids beyond the signed 64-bit
    // range give -32603, not a "not found" error.
    const std::vector<Row> rows = {
        {"no ticket", w.ann, {{"content", "x"}}, decoder},
        {"ticket id as text", w.ann, with({{"channel_id", s(w.desk)}}), decoder},
        {"unknown key", w.ann, with({{"colour", "red"}}), decoder},
        {"another sender", w.ann, with({{"user_id", w.bob}}),
         {-32002, "user_id (" + s(w.bob) + ") does not match authenticated identity (" + s(w.ann) + ")"}},
        {"no text", w.ann, {{"channel_id", w.desk}}, no_text},
        {"blank text", w.ann, with({{"content", " \t\n "}}), no_text},
        {"blank text, empty file list", w.ann, with({{"content", "   "}, {"attachment_ids", json::array()}}), no_text},
        {"too long", w.ann, with({{"content", std::string(40001, 'a')}}),
         {-32602, "field `content`: must be \xE2\x89\xA4 40000 characters (40001 given)", {{"field", "content"}}}},
        {"unknown ticket", w.ann, with({{"channel_id", 999999}}), {-32003, "Ticket 999999 not found"}},
        {"ticket id beyond 2^63", w.ann, with({{"channel_id", BEYOND_I64}}), {-32603}},
        {"outsider", w.eve, text, {-32002, "caller '" + s(w.eve) + "' lacks permission for 'message.send'"}, true},
        {"thread 0", w.ann, with({{"thread_id", 0}}), bad_thread},
        {"thread of no comment", w.ann, with({{"thread_id", 12345}}), bad_thread},
        {"thread is a reply", w.ann, with({{"thread_id", reply}}), bad_thread},
        {"thread is deleted", w.ann, with({{"thread_id", gone}}), bad_thread},
        {"thread in another ticket", w.ann, with({{"thread_id", elsewhere}}), bad_thread},
        {"thread id beyond 2^63", w.ann, with({{"thread_id", BEYOND_I64}}), {-32603}},
        {"someone else's upload", w.ann, with({{"attachment_ids", {bobs}}}),
         {-32002, "attachment " + s(bobs) + " was uploaded by a different user"}},
        {"own upload, then someone else's", w.ann, with({{"attachment_ids", {mine, bobs}}}), {-32002}},
        {"own upload, then a claimed one", w.ann, with({{"content", "  "}, {"attachment_ids", {mine, claimed}}}),
         not_pending(claimed)},
        {"missing upload", w.ann, with({{"attachment_ids", {999999}}}), not_pending(999999)},
        {"upload id beyond 2^63", w.ann, with({{"attachment_ids", {BEYOND_I64}}}), {-32603}},
    };
    // Taken once, after all the setup. Every row is compared with this same state, so the first
    // row that leaves something behind is the one that fails.
    const json before = w.snapshot();
    const bool dev = GetParam() == Mode::Dev;
    for (const auto& row : rows) {
        if (dev && row.by_right) continue;
        SCOPED_TRACE(row.what);
        expect_error(w.call(row.who, "message.send", row.params), row.want);
        EXPECT_EQ(w.snapshot(), before);
    }
    // Here the sender comes from user_id, which makes an unknown or absent user reachable. With a
    // known caller, a different user_id is already refused in the table above.
    if (GetParam() == Mode::Dev) {
        expect_error(w.anonymous("message.send", with({{"user_id", 424242}})), {-32003, "User 424242 not found"});
        // Looked up as the signed integer of the same bits: no such user.
        expect_error(w.anonymous("message.send", with({{"user_id", BEYOND_I64}})),
                     {-32003, "User " + s(BEYOND_I64) + " not found"});
        expect_error(w.anonymous("message.send", text), {-32602, "user_id required", {{"field", "user_id"}}});
        EXPECT_EQ(w.snapshot(), before);
    }

    // No refusal told anyone: the next comment is the next event.
    const uint64_t sentinel = w.call(w.ann, "message.send", text)["result"]["id"].get<uint64_t>();
    EXPECT_EQ(w.next_event("message.created")["event"]["message"]["id"], sentinel);
}

TEST_P(Comments, PostClaimsOwnPendingUploads) {
    World w(GetParam());
    // The upload with the later time is created first, so order by id and order by time differ.
    // The list sent below has yet another order, which makes the expected result possible only
    // when sorted by time.
    const uint64_t later = w.pending_upload(w.ann, "2024-05-01 10:00:02", "b.txt");
    const uint64_t first = w.pending_upload(w.ann, "2024-05-01 10:00:01", "a.txt");
    // An upload with no recorded uploader. Ann may claim it, while one recorded for bob is refused
    // in RefusedPostsLeaveNothing.
    const uint64_t nobodys = w.pending_upload(std::nullopt, "2024-05-01 10:00:03", "c.txt");
    const uint64_t untouched = w.pending_upload(w.ann, "2024-05-01 10:00:04", "d.txt");
    // Read before the claim and listed by upload time: 10:00:01, 10:00:02, 10:00:03. The reply
    // must come in the same order.
    const json records_before = {w.stored("attachments", first), w.stored("attachments", later),
                                 w.stored("attachments", nobodys)};

    // Blank text with files is the empty text; an id listed twice is claimed once.
    json c = Desk::ok(w.call(w.ann, "message.send",
                             {{"channel_id", w.desk}, {"content", "   "}, {"attachment_ids", {later, first, first, nobodys}}}));
    const uint64_t id = c["id"].get<uint64_t>();
    EXPECT_EQ(c["content"], "");
    json expected = json::array();
    for (json rec : records_before) {
        // The claim changes nothing in the record but message_id. The loop checks it in the stored
        // record and then in the column, which have to agree.
        rec["message_id"] = id;
        expected.push_back(rec);
        const uint64_t aid = rec["id"].get<uint64_t>();
        EXPECT_EQ(w.stored("attachments", aid), rec);
        EXPECT_EQ(w.db.scalar("SELECT message_id FROM attachments WHERE id = " + s(aid)), static_cast<int64_t>(id));
    }
    EXPECT_EQ(c["attachments"], expected);  // oldest upload first
    EXPECT_FALSE(w.stored("messages", id).contains("attachments"));
    // The -1 stands for NULL: an upload of ann that the request did not list stays pending.
    EXPECT_EQ(w.db.scalar("SELECT IFNULL(message_id, -1) FROM attachments WHERE id = " + s(untouched)), -1);
    EXPECT_EQ(w.db.text("SELECT content FROM messages_fts WHERE rowid = " + s(id)), "");

    // The event, message.get and message.list must all show the comment with its files exactly as
    // the reply to the post did.
    EXPECT_EQ(plain(w.next_event("message.created")["event"]["message"]), c);
    EXPECT_EQ(Desk::ok(w.call(w.bob, "message.get", {{"id", id}}))["attachments"], expected);
    json page = Desk::ok(w.call(w.bob, "message.list", {{"channel_id", w.desk}}));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0], c);

    // Once claimed, never again.
    expect_error(w.call(w.ann, "message.send", {{"channel_id", w.desk}, {"content", "again"}, {"attachment_ids", {first}}}),
                 {-32602, "attachment " + s(first) + " is not a pending upload (already claimed or missing)"});
}

TEST_P(Comments, RepliesStayInTheirThread) {
    World w(GetParam());
    const uint64_t root = w.post_id(w.ann, "root");
    json r = w.post(w.bob, {{"content", "reply"}, {"thread_id", root}});
    EXPECT_EQ(r["thread_id"], root);
    // dump() turns the id into plain decimal digits for the SQL text.
    EXPECT_EQ(w.db.scalar("SELECT thread_id FROM messages WHERE id = " + r["id"].dump()), static_cast<int64_t>(root));
    EXPECT_EQ(w.last_activity()["data"]["thread_id"], root);
    json page = Desk::ok(w.call(w.ann, "message.list", {{"channel_id", w.desk}}));
    // The page of a ticket holds only comments that start a thread. The reply is missing from it
    // but can still be read by its id.
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["id"], root);
    EXPECT_EQ(Desk::ok(w.call(w.ann, "message.get", {{"id", r["id"]}}))["thread_id"], root);
}

TEST_P(Comments, ReadingNeedsTheTicket) {
    World w(GetParam());
    // The second argument makes the ticket private. Ann is its only member, so bob stands outside
    // this one although he belongs to desk.
    const uint64_t closed = w.ticket({w.ann}, true);
    const uint64_t open_id = w.post_id(w.ann, "open");
    const uint64_t closed_id = w.post(w.ann, {{"channel_id", closed}, {"content", "closed"}})["id"].get<uint64_t>();
    const uint64_t gone = w.post_id(w.ann, "gone");
    Desk::ok(w.call(w.ann, "message.delete", {{"id", gone}}));

    auto may_not = [&](uint64_t who, uint64_t ticket) {
        return Expect{-32002, "caller '" + s(who) + "' may not read ticket " + s(ticket)};
    };
    // In development mode the rights part of the rule allows every caller.
    const bool dev = GetParam() == Mode::Dev;
    // Reads one comment and the page of its ticket, which must give the same verdict and, when
    // refused, the same message naming the ticket. A page of one entry is right for both tickets:
    // each has a single live comment, as the other one in desk is deleted.
    auto readable = [&](uint64_t who, uint64_t ticket, uint64_t comment, bool yes) {
        SCOPED_TRACE("user " + s(who) + " ticket " + s(ticket));
        yes = yes || dev;
        json one = w.call(who, "comment.get", {{"id", comment}});
        json page = w.call(who, "comment.list", {{"channel_id", ticket}});
        if (yes) {
            EXPECT_EQ(Desk::ok(one)["id"], comment);
            EXPECT_EQ(Desk::ok(page).size(), 1u);
        } else {
            expect_error(one, may_not(who, ticket));
            expect_error(page, may_not(who, ticket));
        }
    };
    readable(w.eve, w.desk, open_id, false);
    readable(w.bob, w.desk, open_id, true);
    readable(w.bob, closed, closed_id, false);
    readable(w.boss, closed, closed_id, true);  // the right to change tickets reads them all
    // The order counts: eve was refused above as an outsider and is accepted below as a workspace
    // member. Membership opens desk to her but not the private ticket.
    w.workspace_member(w.eve);
    readable(w.eve, w.desk, open_id, true);  // open tickets are open to the workspace
    readable(w.eve, closed, closed_id, false);

    // A deleted comment is told apart only to those who may read its ticket.
    expect_error(w.call(w.bob, "message.get", {{"id", gone}}), {-32003, "Message " + s(gone) + " has been deleted"});
    expect_error(w.call(w.bob, "message.get", {{"id", 999999}}), {-32003, "Message 999999 not found"});
    // An id sent as text is reported as missing, not converted.
    expect_error(w.call(w.bob, "message.get", {{"id", s(open_id)}}),
                 {-32602, "id required", {{"field", "id"}, {"reason", "missing"}}});
    expect_error(w.call(w.bob, "message.get", {{"id", BEYOND_I64}}), {-32603});
    expect_error(w.call(w.bob, "message.list", {{"channel_id", s(w.desk)}}),
                 {-32602, "channel_id required", {{"field", "channel_id"}, {"reason", "missing"}}});
    // An unknown ticket has no comments, no threads and no pins.
    for (const char* method : {"message.list", "comment.list", "thread.list", "message.list_pinned"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(Desk::ok(w.call(w.bob, method, {{"channel_id", 999999}})), json::array());
    }

    if (GetParam() == Mode::Dev) {
        // A call without a caller reads even the private ticket in this mode.
        EXPECT_EQ(Desk::ok(w.anonymous("message.get", {{"id", closed_id}}))["id"], closed_id);
        EXPECT_EQ(Desk::ok(w.anonymous("message.list", {{"channel_id", closed}})).size(), 1u);
    } else {
        expect_error(w.anonymous("message.get", {{"id", closed_id}}), {-32001});
    }
}

TEST_P(Comments, PagesRunOldestToNewestAndKeepTheNewest) {
    World w(GetParam());
    std::vector<uint64_t> c;
    for (int i = 1; i <= 4; ++i) c.push_back(w.post_id(w.ann, "comment " + std::to_string(i)));
    // The reply must not turn up in any page below, whatever the parameters.
    w.post(w.bob, {{"content", "reply"}, {"thread_id", c[0]}});
    const uint64_t file = w.pending_upload(w.ann, "2024-05-01 10:00:00");
    const uint64_t with_file = w.post(w.ann, {{"attachment_ids", {file}}})["id"].get<uint64_t>();
    // The last two share a second: they keep their posting order.
    const std::vector<std::string> times = {"10:00:01", "10:00:02", "10:00:04", "10:00:04"};
    // Only the created_at column is changed, not the stored record, and the order of the pages
    // follows the column.
    for (size_t i = 0; i < c.size(); ++i)
        w.db.c.exec("UPDATE messages SET created_at = '2024-05-01 " + times[i] + "' WHERE id = " + s(c[i]));
    w.db.c.exec("UPDATE messages SET created_at = '2024-05-01 10:00:03' WHERE id = " + s(with_file));
    const std::vector<uint64_t> all = {c[0], c[1], with_file, c[2], c[3]};

    struct PageRow {
        std::string what;
        json params;
        std::vector<uint64_t> ids;
    };
    // With since_id c[0] and limit 2, four comments are newer: c[1], with_file, c[2] and c[3]. The
    // page keeps the last two, still oldest first. Both bounds are exclusive: before 10:00:02
    // leaves only c[0], and "both" drops the two comments dated exactly 10:00:04. A limit or bound
    // of the wrong type, a negative limit and an oversized since_id are ignored without an error,
    // but limit 0 counts and gives an empty page.
    const std::vector<PageRow> rows = {
        {"default", json::object(), all},
        {"limit 2", {{"limit", 2}}, {c[2], c[3]}},
        {"before", {{"before", "2024-05-01 10:00:02"}}, {c[0]}},
        {"since_id keeps the newest", {{"since_id", c[0]}, {"limit", 2}}, {c[2], c[3]}},
        {"since_id", {{"since_id", c[1]}}, {with_file, c[2], c[3]}},
        {"both", {{"since_id", c[0]}, {"before", "2024-05-01 10:00:04"}}, {c[1], with_file}},
        {"limit 0", {{"limit", 0}}, {}},
        {"negative limit", {{"limit", -1}}, all},
        {"limit as text", {{"limit", "2"}}, all},
        {"fractional limit", {{"limit", 2.5}}, all},
        {"since_id beyond 2^63", {{"since_id", BEYOND_I64}}, all},
        {"since_id as text", {{"since_id", s(c[2])}}, all},
        {"before not text", {{"before", 5}}, all},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json p = row.params;
        p["channel_id"] = w.desk;
        json page = Desk::ok(w.call(w.bob, "message.list", p));
        std::vector<uint64_t> ids;
        for (const auto& m : page) {
            ids.push_back(m["id"].get<uint64_t>());
            // The files must be attached to their own comment and to no other on the page.
            EXPECT_EQ(m["attachments"].size(), m["id"] == with_file ? 1u : 0u);
        }
        EXPECT_EQ(ids, row.ids);
    }

    // Deleted comments are dropped after the page is cut.
    Desk::ok(w.call(w.ann, "message.delete", {{"id", c[3]}}));
    json page = Desk::ok(w.call(w.bob, "message.list", {{"channel_id", w.desk}, {"limit", 2}}));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["id"], c[2]);
}

TEST_P(Comments, EditsByTheAuthorOrTheRight) {
    World w(GetParam());
    json c = w.post(w.ann, {{"content", "printer on fire"}});
    const uint64_t id = c["id"].get<uint64_t>();
    const json before = w.snapshot();
    // Blank text is refused for an edit with the general violation reason, unlike in a post, where
    // the error says that both content and files are absent.
    const std::vector<Row> refusals = {
        {"member, not the author", w.bob, {{"id", id}, {"content", "x"}},
         {-32002, "caller '" + s(w.bob) + "' lacks permission for 'message.update'"}, true},
        {"outsider", w.eve, {{"id", id}, {"content", "x"}}, {-32002}, true},
        {"blank text", w.ann, {{"id", id}, {"content", "   "}},
         {-32602, "field `content`: must not be empty or whitespace-only",
          {{"reason", "deserialize_or_constraint_violation"}}}},
        {"no text", w.ann, {{"id", id}}, {-32602}},
        {"unknown comment", w.ann, {{"id", 999999}, {"content", "x"}}, {-32003, "Message 999999 not found"}},
        {"id beyond 2^63", w.ann, {{"id", BEYOND_I64}, {"content", "x"}}, {-32603}},
    };
    const bool dev = GetParam() == Mode::Dev;
    for (const auto& row : refusals) {
        // In development mode bob's and eve's edits would succeed and change the snapshot, so
        // these rows have to be left out.
        if (dev && row.by_right) continue;
        SCOPED_TRACE(row.what);
        expect_error(w.call(row.who, "message.update", row.params), row.want);
        EXPECT_EQ(w.snapshot(), before);
    }

    json edited = Desk::ok(w.call(w.ann, "message.update", {{"id", id}, {"content", " toner on fire "}}));
    // Read after the edit, so the comparison shows that the reply is the record as stored. The
    // reply to an edit has no attachments key, unlike the reply to a post.
    json want = w.stored("messages", id);
    EXPECT_EQ(edited, want);
    EXPECT_EQ(edited["content"], " toner on fire ");
    EXPECT_TRUE(edited["edited_at"].is_string());
    // The edit sets both times to the same moment. edited_at was null before it.
    EXPECT_EQ(edited["edited_at"], edited["updated_at"]);
    for (const char* key : {"channel_id", "created_at", "deleted_at", "id", "thread_id", "user_id"})
        EXPECT_EQ(edited[key], c[key]) << key;
    EXPECT_FALSE(edited.contains("attachments"));
    auto env = w.next_event("message.updated");
    EXPECT_EQ(recipients(env), (std::vector<uint64_t>{w.ann, w.bob}));
    EXPECT_EQ(plain(env["event"]["message"]), edited);
    // The old and new texts differ in one word, so the old phrase stops matching only if its index
    // entry was really replaced. A second entry added beside it would still be found.
    EXPECT_EQ(w.fts_hits("printer on fire"), 0);
    EXPECT_EQ(w.fts_hits("toner on fire"), 1);
    EXPECT_EQ(w.count("activity_log"), before["activity"].get<int64_t>());  // edits are not logged

    json by_boss = Desk::ok(w.call(w.boss, "comment.update", {{"id", id}, {"content", "resolved"}}));
    // An edit by someone else leaves the comment with its author.
    EXPECT_EQ(by_boss["user_id"], w.ann);
    EXPECT_EQ(plain(w.next_event("message.updated")["event"]["message"]), by_boss);

    if (GetParam() == Mode::Dev) {
        EXPECT_EQ(Desk::ok(w.anonymous("message.update", {{"id", id}, {"content", "by nobody"}}))["content"], "by nobody");
        // The permission check allows every action here: a member edits another's comment.
        EXPECT_EQ(Desk::ok(w.call(w.bob, "message.update", {{"id", id}, {"content", "by bob"}}))["content"], "by bob");
    } else {
        expect_error(w.anonymous("message.update", {{"id", id}, {"content", "by nobody"}}), {-32001});
    }

    Desk::ok(w.call(w.ann, "message.delete", {{"id", id}}));
    // A new snapshot is needed because the deletion itself changed the comment, the index and the
    // log. The refused edit must not bring back the text or its index entry.
    const json deleted = w.snapshot();
    expect_error(w.call(w.ann, "message.update", {{"id", id}, {"content", "back"}}),
                 {-32003, "Message " + s(id) + " has been deleted"});
    EXPECT_EQ(w.snapshot(), deleted);
}

TEST_P(Comments, DeletionIsSoftRepeatableAndTold) {
    World w(GetParam());
    const uint64_t id = w.post_id(w.ann, "printer on fire");
    // A second comment shows that a deletion removes only its own index entry.
    const uint64_t bobs = w.post_id(w.bob, "paper jam");
    const json before = w.snapshot();
    // The text for an unknown id says "Comment" here, while reading and editing say "Message".
    // Clients may see either, so the exact wording is pinned.
    const std::vector<Row> refusals = {
        {"member, not the author", w.bob, {{"id", id}},
         {-32002, "caller '" + s(w.bob) + "' lacks permission for 'message.delete'"}, true},
        {"outsider", w.eve, {{"id", id}}, {-32002}, true},
        {"id as text", w.ann, {{"id", s(id)}}, {-32602, "id required", {{"field", "id"}, {"reason", "missing"}}}},
        {"unknown comment", w.ann, {{"id", 999999}}, {-32003, "Comment 999999 not found"}},
        {"id beyond 2^63", w.ann, {{"id", BEYOND_I64}}, {-32603}},
    };
    const bool dev = GetParam() == Mode::Dev;
    for (const auto& row : refusals) {
        if (dev && row.by_right) continue;
        SCOPED_TRACE(row.what);
        expect_error(w.call(row.who, "message.delete", row.params), row.want);
        EXPECT_EQ(w.snapshot(), before);
    }

    // Deleting again is not an error: the second round gets the same reply, adds another activity
    // row and sends another event. That is why the count of rows must equal round.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(Desk::ok(w.call(w.ann, "message.delete", {{"id", id}})), (json{{"deleted", true}, {"id", id}}));
        json rec = w.stored("messages", id);
        EXPECT_TRUE(rec["deleted_at"].is_string());
        EXPECT_EQ(rec["deleted_at"], rec["updated_at"]);
        EXPECT_EQ(rec["content"], "printer on fire");  // the row stays
        // The row in messages keeps its text, but its index entry goes, so a search no longer
        // finds the comment.
        EXPECT_EQ(w.count("messages_fts", "rowid = " + s(id)), 0);
        EXPECT_EQ(w.last_activity(), (json{{"action", "message.delete"},
                                           {"data", {{"channel_id", w.desk}, {"id", id}}},
                                           {"workspace_id", w.ws},
                                           {"user_id", w.ann}}));
        EXPECT_EQ(w.count("activity_log", "action = 'message.delete'"), round);
        auto env = w.next_event("message.deleted");
        EXPECT_EQ(recipients(env), (std::vector<uint64_t>{w.ann, w.bob}));
        // Compared as text and not as an object, so the order type, message_id, channel_id and the
        // absence of further keys are checked too.
        EXPECT_EQ(env["event"].dump(), R"({"type":"message.deleted","message_id":)" + s(id) + R"(,"channel_id":)" +
                                           s(w.desk) + "}");
    }
    expect_error(w.call(w.bob, "message.get", {{"id", id}}), {-32003, "Message " + s(id) + " has been deleted"});
    EXPECT_EQ(w.fts_hits("paper jam"), 1);

    // The right deletes anyone's comment, under either name.
    EXPECT_EQ(Desk::ok(w.call(w.boss, "comment.delete", {{"id", bobs}})), (json{{"deleted", true}, {"id", bobs}}));
    // The log names the one who deleted the comment, not its author.
    EXPECT_EQ(w.last_activity()["user_id"], w.boss);
    EXPECT_EQ(w.fts_hits("paper jam"), 0);
    EXPECT_EQ(Desk::ok(w.call(w.bob, "message.list", {{"channel_id", w.desk}})), json::array());

    if (GetParam() == Mode::Dev) {
        // This method reads its caller_id as decimal text too.
        const uint64_t third = w.post_id(w.bob, "third");
        EXPECT_EQ(Desk::ok(w.anonymous("message.delete", {{"id", third}, {"caller_id", s(w.bob)}}))["deleted"], true);
        // The caller_id given as text also decides whom the activity log names.
        EXPECT_EQ(w.last_activity()["user_id"], w.bob);
        // The permission check allows every action here: a member deletes another's comment.
        const uint64_t fourth = w.post_id(w.bob, "fourth");
        EXPECT_EQ(Desk::ok(w.call(w.ann, "message.delete", {{"id", fourth}}))["deleted"], true);
    }
}

// Changing a comment needs to read its ticket, the author included: a member removed from a
// private ticket loses his old comments there, and nobody is told of a refused change. Outside
// development mode only, where the permission check refuses.
TEST(CommentChanges, NeedTheTicket) {
    // World makes ann and bob members of desk. Carl is added for the private tickets, and bob
    // joins the workspace while eve does not. That difference decides whether they can still
    // change comments in desk after leaving it.
    World w(Mode::Proxy);
    const uint64_t carl = w.person("carl");
    w.workspace_member(w.bob);
    // The removal is made by root and must succeed. It takes away the membership but leaves the
    // comments in place.
    auto leave = [&](uint64_t ticket, uint64_t user) {
        Desk::ok(w.call(w.root, "channel.member.remove", {{"channel_id", ticket}, {"user_id", user}}));
    };
    const uint64_t secret = w.ticket({w.ann, w.bob, carl}, true);
    const uint64_t gone = w.ticket({w.ann, w.bob, carl}, true);
    w.join(w.desk, w.eve);
    // Posts as a member. All comments must be written before the removals below, as their authors
    // need to be members at that moment.
    auto in = [&](uint64_t ticket, uint64_t who) { return w.post_id(who, "note", {{"channel_id", ticket}}); };
    // The prefix tells the ticket: s_ for secret, d_ for desk, g_ for gone. Bob has three comments
    // in secret so that the edit, the deletion and the attempts by others each have one to work
    // on.
    const uint64_t s_ann = in(secret, w.ann), s_bob1 = in(secret, w.bob), s_bob2 = in(secret, w.bob),
                   s_bob3 = in(secret, w.bob), d_bob = in(w.desk, w.bob), d_eve = in(w.desk, w.eve),
                   g_ann = in(gone, w.ann), g_bob = in(gone, w.bob), g_carl = in(gone, carl);
    leave(secret, w.bob);
    leave(w.desk, w.bob);
    leave(w.desk, w.eve);
    // Carl leaves before the ticket is deleted, while ann and bob are still members when that
    // happens. The table tells these two situations apart.
    leave(gone, carl);
    Desk::ok(w.call(w.root, "channel.delete", {{"id", gone}}));
    w.post_id(w.ann, "setup done");  // everything before it is skipped

    struct Change {
        std::string what;
        uint64_t who;
        std::string method;
        uint64_t comment;
        int code;                     // 0: the change is made
        // Stays empty for refused changes and is not read for them.
        std::vector<uint64_t> told;   // who hears of a change that is made
    };
    // Rows run in order and two comments are used twice: s_bob3 and g_bob are first refused to ann
    // and then deleted by someone with the right, so those rows must not be swapped. The people
    // told are the members the ticket still has, not the one acting: boss and root are missing
    // from their own rows, and in desk only ann is left. In the deleted ticket carl, who was
    // removed, gets -32003, while ann, still a member, gets -32002 for a comment that is not hers.
    const std::vector<Change> table = {
        {"author, still a member", w.ann, "message.update", s_ann, 0, {w.ann, carl}},
        {"author removed from the private ticket", w.bob, "message.update", s_bob1, -32002},
        {"author removed from the private ticket", w.bob, "comment.delete", s_bob2, -32002},
        {"member, not the author", w.ann, "message.update", s_bob3, -32002},
        {"workspace admin, not a member", w.boss, "message.delete", s_bob3, 0, {w.ann, carl}},
        {"author removed from an open ticket of his workspace", w.bob, "comment.update", d_bob, 0, {w.ann}},
        {"author removed from an open ticket outside his workspaces", w.eve, "message.delete", d_eve, -32002},
        {"deleted ticket: author with a leftover member row", w.ann, "message.update", g_ann, 0, {w.ann, w.bob}},
        {"deleted ticket: author removed before", carl, "message.delete", g_carl, -32003},
        {"deleted ticket: leftover member, not the author", w.ann, "message.update", g_bob, -32002},
        {"deleted ticket: administrator", w.root, "message.delete", g_bob, 0, {w.ann, w.bob}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what + " / " + row.method);
        const json before = w.snapshot();
        json params = {{"id", row.comment}};
        // The method name decides whether content is sent, since only an update takes it. Both the
        // message.* and the comment.* names pass through here.
        if (row.method.find("update") != std::string::npos) params["content"] = "changed";
        json reply = w.call(row.who, row.method, params);
        std::string told_type = "message.created";  // of the marker after a refusal
        if (row.code == 0) {
            Desk::ok(reply);
            told_type = row.method.find("update") != std::string::npos ? "message.updated" : "message.deleted";
        } else {
            expect_error(reply, {row.code});
            // Must come before the marker, which itself adds a comment, an index entry and an
            // activity row.
            EXPECT_EQ(w.snapshot(), before);
            Desk::ok(w.call(w.ann, "message.send", {{"channel_id", w.desk}, {"content", "marker"}}));
        }
        // Events go out in call order: a refused change would be seen before the marker.
        auto env = w.events.next_json();
        ASSERT_TRUE(env);
        EXPECT_EQ((*env)["event"]["type"], told_type);
        if (row.code == 0) {
            EXPECT_EQ(recipients(*env), row.told);
        }
    }
}

// An index statement that ends the transaction (SQLite rolls back by itself on some errors) must
// not let the claims and the activity row after it commit alone.
TEST(CommentsIndexFailure, PostAndEditEndWithNothingWritten) {
    World w(Mode::Dev);
    const uint64_t earlier = w.post_id(w.ann, "earlier");
    const uint64_t upload = w.pending_upload(w.ann, "2024-05-01 10:00:00");
    // The search index is replaced by an ordinary table of the same name whose trigger fails on
    // each insert. RAISE(ROLLBACK) makes SQLite end the whole transaction, not just the statement,
    // so whatever ran after it would be committed on its own.
    w.db.c.exec(
        "DROP TABLE messages_fts;"
        "CREATE TABLE messages_fts (content TEXT);"
        "CREATE TRIGGER messages_fts_fails BEFORE INSERT ON messages_fts BEGIN SELECT RAISE(ROLLBACK, 'index down'); END;");
    // Taken after the swap, because dropping the old table has already removed the index entry of
    // the first comment.
    const json before = w.snapshot();
    expect_error(w.call(w.ann, "message.send", {{"channel_id", w.desk}, {"content", "new"}, {"attachment_ids", {upload}}}),
                 {-32603});
    EXPECT_EQ(w.snapshot(), before);
    // The post would have claimed this upload. NULL, shown as -1, means it is still pending and
    // can be used again.
    EXPECT_EQ(w.db.scalar("SELECT IFNULL(message_id, -1) FROM attachments WHERE id = " + s(upload)), -1);

    // An edit, too, runs in a transaction (the one its call shares with others): the index row
    // that ends it fails the edit whole, which keeps nothing and tells nobody.
    expect_error(w.call(w.ann, "message.update", {{"id", earlier}, {"content", "later"}}), {-32603});
    EXPECT_EQ(w.snapshot(), before);
    EXPECT_EQ(w.stored("messages", earlier)["content"], "earlier");
    // Without the trigger the plain table accepts index entries, so posting works again after the
    // two failures. The marker being the next message.created shows that the failed post sent
    // none.
    w.db.c.exec("DROP TRIGGER messages_fts_fails;");
    Desk::ok(w.call(w.ann, "message.send", {{"channel_id", w.desk}, {"content", "marker"}}));
    EXPECT_EQ(plain(w.next_event("message.created")["event"]["message"])["content"], "marker");
}

}  // namespace
