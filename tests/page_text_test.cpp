// Pages of stored comments against the way they were first built: every row parsed into a tree,
// deleted ones dropped, reversed, attachment lists set on the tree, the tree dumped. The answer
// must be the same bytes for records of every shape, short pages and pages of many megabytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "db.hpp"
#include "handlers/message.hpp"
#include "handlers/params.hpp"
#include "handlers/permissions.hpp"
#include "handlers/records.hpp"
#include "handlers/thread.hpp"
#include "json_text.hpp"
#include "support/harness.hpp"

namespace {

using json = nlohmann::json;


constexpr uint64_t TICKET = 1;

// An AppState over a fresh database, with a second connection to the same file. Rows are written
// through that connection and not through the handlers, which is how the tests can store records
// of shapes a handler would not write. `tmp` is declared first so that it is destroyed last, after
// both users of its path.
struct Local {
    th::TempDir tmp;
    std::shared_ptr<AppState> state;
    Local() {
        // The requests built in these tests name no caller, and check_permission refuses a missing
        // caller while development mode is off.
        handlers::permissions::init_dev_mode(true);
        // The same huge figure goes to each tier, far above the few calls a test makes, so rate
        // limiting cannot change an answer.
        constexpr uint64_t unlimited = 1'000'000'000;
        state = std::make_shared<AppState>(db::open(tmp.path + "/sarvel.db"), storage::build_backend(tmp.path),
                                           json::object(),
                                           rate_limit::RateLimiter::new_tiered(unlimited, unlimited, unlimited, unlimited),
                                           std::make_shared<fanout::EventBus>(1024), std::chrono::steady_clock::now(),
                                           true, false);
        // This must follow db::open, which sets up the tables the INSERTs below rely on. Two
        // connections now share one file, so the busy timeout makes this one wait up to ten
        // seconds for a lock where it would otherwise fail at once.
        raw = db::Connection::open_file(tmp.path + "/sarvel.db");
        raw->exec("PRAGMA busy_timeout = 10000;");
        raw->exec(R"(INSERT INTO channels (id, workspace_id, data) VALUES (1, 1, '{"id":1,"is_private":false,"workspace_id":1}'))");
    }
    // A row of the ticket holding `data` as it is, the next second after the one before.
    uint64_t comment(const std::string& data, std::optional<uint64_t> thread = std::nullopt) {
        // The counter rises before it is used, so the first row is stamped 00:00:01 and no two
        // comments share a time. With second = 3725 the stamp is 01:02:05. REPLY_ROWS sorts by
        // created_at alone, so equal stamps would leave its order open.
        ++second;
        auto st = raw->prepare("INSERT INTO messages (channel_id, thread_id, user_id, created_at, data) VALUES (?1, ?2, 7, ?3, ?4)");
        st.bind_u64(1, TICKET);
        if (thread) st.bind_u64(2, *thread);
        else st.bind_null(2);
        char when[32];
        std::snprintf(when, sizeof when, "2026-01-01 %02d:%02d:%02d", second / 3600, second / 60 % 60, second % 60);
        st.bind(3, std::string(when));
        st.bind(4, data).run();
        // The rowid serves as the message id: callers use it in WHERE id = ?2, as a thread id and
        // inside the record's own text.
        return static_cast<uint64_t>(raw->last_insert_rowid());
    }
    // The column value and the message_id inside `data` are passed separately and may disagree.
    // Attachments share one created_at, so their order within a comment is not fixed by the query;
    // a test that gives one comment two attachments uses identical texts for them.
    void attachment(uint64_t message_id, const std::string& data) {
        raw->prepare("INSERT INTO attachments (message_id, data, created_at) VALUES (?1, ?2, '2026-01-02 00:00:00')")
            .bind_u64(1, message_id)
            .bind(2, data)
            .run();
    }
    // The stored row's record with `members` set, written as the server writes records.
    static std::string record(uint64_t id, json members) {
        json rec = {{"channel_id", TICKET}, {"content", "hello"}, {"created_at", "2026-01-01 00:00:00"},
                    {"deleted_at", nullptr}, {"edited_at", nullptr}, {"id", id}, {"thread_id", nullptr},
                    {"updated_at", "2026-01-01 00:00:00"}, {"user_id", 7}};
        // A member replaces the default of the same name or is added. json objects keep their keys
        // sorted, so an added "attachments" comes first in the text and "pinned" lands between
        // "id" and "thread_id".
        for (auto& [k, v] : members.items()) rec[k] = v;
        return json_text::dump(rec);
    }
    // Optional because it can be opened only after the constructor body has created the database.
    std::optional<db::Connection> raw;
    // Seconds since midnight of the latest comment, shared by top-level comments and replies.
    int second = 0;
};

// Newest first, so that LIMIT keeps the latest comments; the page is turned round afterwards.
// Replies are left out by the NULL test on thread_id. SQLite reads a negative limit as no limit,
// which is what the -1 cases rely on.
constexpr const char* LIST_ROWS =
    "SELECT data FROM messages WHERE channel_id = ?1 AND thread_id IS NULL ORDER BY created_at DESC, id DESC LIMIT ?2";
// Oldest first, so here LIMIT keeps the earliest replies and the page needs no reversing.
constexpr const char* REPLY_ROWS = "SELECT data FROM messages WHERE thread_id = ?1 ORDER BY created_at ASC LIMIT ?2";

// message.list (or, with REPLY_ROWS, thread.replies) as it was first built, from the same rows.
std::string reference_page(db::Connection& c, int64_t limit, const char* rows = LIST_ROWS, uint64_t of = TICKET) {
    auto st = c.prepare(rows);
    st.bind_u64(1, of).bind(2, limit);
    json page = json::array();
    while (st.step()) {
        // With exceptions turned off, text that is not JSON gives a discarded value, and the row
        // is skipped without failing the page.
        json v = json::parse(st.get_text(0), nullptr, false);
        if (v.is_discarded()) continue;
        // Only a string marks a deletion: null and the number 5 both leave the record in. Rows are
        // dropped after LIMIT has counted them, so a page can hold fewer records than its limit.
        if (v.is_object() && v.contains("deleted_at") && v["deleted_at"].is_string()) continue;
        page.push_back(std::move(v));
    }
    // This compares pointers, not text. A caller has to pass the LIST_ROWS constant itself, or
    // leave the default, to get the page reversed.
    if (rows == LIST_ROWS) std::reverse(page.begin(), page.end());
    // Ids come from the records' own text, not from the id column. as_id takes JSON integers that
    // are not negative, so a record with "id":"5" or "id":-3 contributes nothing here and later
    // keeps its members untouched.
    json ids = json::array();
    for (const auto& v : page)
        if (v.is_object() && v.contains("id"))
            if (auto id = handlers::params::as_id(v["id"])) ids.push_back(*id);
    std::map<uint64_t, json> files;
    // The ids travel as one JSON array that json_each unfolds, so a single statement serves a page
    // of any length. An empty page binds [] and matches no attachment.
    auto at = c.prepare("SELECT data FROM attachments WHERE message_id IN (SELECT value FROM json_each(?1)) ORDER BY created_at");
    at.bind(1, ids.dump());
    while (at.step()) {
        json a = json::parse(at.get_text(0), nullptr, false);
        if (!a.is_object() || !a.contains("message_id")) continue;
        auto id = handlers::params::as_id(a["message_id"]);
        if (!id) continue;
        // Grouping goes by the message_id inside the attachment's data, although the query
        // selected by the column. A new map entry starts as null, and push_back turns null into an
        // array.
        files[*id].push_back(std::move(a));
    }
    for (auto& v : page) {
        if (!v.is_object() || !v.contains("id")) continue;
        auto id = handlers::params::as_id(v["id"]);
        if (!id) continue;
        // A stored "attachments" member is overwritten whatever it held, and a comment without
        // files gets []. The count test matters: indexing the map for an absent id would insert
        // null, and null would be written in place of the empty array.
        v["attachments"] = files.count(*id) ? files[*id] : json::array();
    }
    // Compact output with non-ASCII characters left unescaped and object keys in sorted order.
    // This is the format json_text::dump is compared with, byte for byte.
    return json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", page}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Calls the handler directly, with no server between, and wraps its result in the same envelope as
// reference_page. The result is moved in, so any prewritten text it carries reaches
// json_text::dump without a copy.
std::string answered_page(AppState& state, int64_t limit) {
    json result = handlers::message::list(state, json{{"channel_id", TICKET}, {"limit", limit}});
    return json_text::dump(json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

// ASSERT_EQ leaves only this helper, at the first limit that differs; the calling test goes on
// after it. The trace names the limit in a failure message.
void expect_same_pages(Local& l, const std::vector<int64_t>& limits) {
    for (int64_t limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const std::string want = reference_page(*l.raw, limit);
        ASSERT_EQ(answered_page(*l.state, limit), want);
        // What a client reads back is the same value, too.
        EXPECT_EQ(json::parse(want), json::parse(answered_page(*l.state, limit)));
    }
}

TEST(PageText, CommentsOfEveryShapeAnswerAsTheTreeWouldGiveThem) {
    Local l;
    // Compact and with sorted keys, as a dump would write it. The text has exactly one %, which
    // file_of replaces with the message id.
    const std::string file = R"({"created_at":"2026-01-02 00:00:00","filename":"log.txt","id":1,"message_id":%,"mime_type":"text/plain","size_bytes":100,"storage_path":"attachments/1/1/log.txt","uploaded_by":7,"workspace_id":1})";
    const auto file_of = [&](uint64_t id) {
        std::string t = file;
        t.replace(t.find('%'), 1, std::to_string(id));
        return t;
    };
    // `data` receives the row's id because most records have to repeat it in their text; `files`
    // is how many attachments the row gets.
    struct Row {
        const char* what;
        std::function<std::string(uint64_t id)> data;
        int files = 0;
    };
    const std::vector<Row> rows = {
        {"plain", [](uint64_t id) { return Local::record(id, json::object()); }},
        {"one attachment", [](uint64_t id) { return Local::record(id, json::object()); }, 1},
        {"two attachments", [](uint64_t id) { return Local::record(id, json::object()); }, 2},
        {"edited", [](uint64_t id) { return Local::record(id, {{"content", "changed"}, {"edited_at", "2026-01-03 00:00:00"}}); }},
        {"deleted", [](uint64_t id) { return Local::record(id, {{"deleted_at", "2026-01-03 00:00:00"}}); }, 1},
        {"pinned", [](uint64_t id) { return Local::record(id, {{"pinned", true}, {"pinned_by", 7}}); }},
        {"unicode", [](uint64_t id) { return Local::record(id, {{"content", "日本語 😀 Ünïcödé ﬁ \u2028"}}); }},
        {"escapes", [](uint64_t id) { return Local::record(id, {{"content", "q\" b\\ n\n t\t r\r \x01 \x1f / \x7f"}}); }, 1},
        {"attachments stored", [](uint64_t id) { return Local::record(id, {{"attachments", {1, 2}}}); }, 1},
        {"attachments stored, none now", [](uint64_t id) { return Local::record(id, {{"attachments", "x"}}); }},
        {"keys after attachments only", [](uint64_t id) { return R"({"id":)" + std::to_string(id) + R"(,"zz":1})"; }, 1},
        {"keys before attachments", [](uint64_t id) { return R"({"a":1,"aa":[],"id":)" + std::to_string(id) + "}"; }, 1},
        {"written by hand", [](uint64_t id) { return "{ \"id\" : " + std::to_string(id) + ", \"b\": 1.50, \"a\": \"\\u00E9\\/\" }"; }, 1},
        {"float and big numbers", [](uint64_t id) { return R"({"id":)" + std::to_string(id) + R"(,"n":1e3,"u":18446744073709551615,"x":-0})"; }},
        {"duplicate keys", [](uint64_t id) { return R"({"id":)" + std::to_string(id) + R"(,"k":1,"k":2})"; }},
        {"deep", [](uint64_t id) { return R"({"d":)" + std::string(40, '[') + std::string(40, ']') + R"(,"id":)" + std::to_string(id) + "}"; }},
        {"no id", [](uint64_t) { return std::string(R"({"content":"anonymous"})"); }},
        {"id as text", [](uint64_t id) { return R"({"id":")" + std::to_string(id) + R"("})"; }, 1},
        {"negative id", [](uint64_t) { return std::string(R"({"id":-3})"); }},
        {"empty object", [](uint64_t) { return std::string("{}"); }},
        {"not an object", [](uint64_t) { return std::string("[1,\"two\",{\"b\":1,\"a\":2}]"); }},
        {"a string", [](uint64_t) { return std::string("\"just text\""); }},
        {"not JSON", [](uint64_t) { return std::string("{\"id\":"); }},
        {"deleted by hand", [](uint64_t id) { return "{\"deleted_at\" : \"2026\", \"id\": " + std::to_string(id) + "}"; }},
        {"deleted mark not a string", [](uint64_t id) { return Local::record(id, {{"deleted_at", 5}}); }, 1},
    };
    // The first comment of the first round; it also serves as the parent of the stray replies and
    // carries the malformed attachments.
    uint64_t root = 0;
    for (int round = 0; round < 2; ++round) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            // The row is inserted empty and filled in afterwards, since its text needs an id that
            // exists only after the insert. The UPDATE leaves created_at, and so the order, as it
            // was.
            const uint64_t id = l.comment("");
            l.raw->prepare("UPDATE messages SET data = ?1 WHERE id = ?2").bind(1, row.data(id)).bind_u64(2, id).run();
            for (int f = 0; f < row.files; ++f) l.attachment(id, file_of(id));
            if (!root) root = id;
        }
        // Replies and an attachment that names a comment of another page stay out of the ticket's page.
        l.comment(Local::record(9999, json::object()), root);
        l.attachment(9999, file_of(9999));
        // Both attachments name root in their column, so the query finds them, but neither may
        // appear: one is not JSON, the other gives its message_id as text.
        l.attachment(root, "not json");
        l.attachment(root, R"({"message_id":"1"})");
    }
    // Two rounds of 25 shapes make 50 top-level rows, so 50 fits exactly and 1000 exceeds them.
    // Limit 3 reads the last three rows, "not JSON", "deleted by hand" and "deleted mark not a
    // string", and answers with just the last one.
    expect_same_pages(l, {-1, 1, 3, 10, 50, 1000});

    // The same rows as replies of one root: thread.replies builds its page the same way.
    const uint64_t thread = l.comment(Local::record(0, json::object()));
    for (const auto& row : rows) {
        const uint64_t id = l.comment("", thread);
        l.raw->prepare("UPDATE messages SET data = ?1 WHERE id = ?2").bind(1, row.data(id)).bind_u64(2, id).run();
        for (int f = 0; f < row.files; ++f) l.attachment(id, file_of(id));
    }
    // Limit 2 takes the two oldest replies, "plain" and "one attachment"; 50 is more than the 25
    // replies there are.
    for (int64_t limit : {-1, 2, 50}) {
        SCOPED_TRACE("replies, limit " + std::to_string(limit));
        json result = handlers::thread::replies(*l.state, json{{"thread_id", thread}, {"limit", limit}});
        EXPECT_EQ(json_text::dump(json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}),
                  reference_page(*l.raw, limit, REPLY_ROWS, thread));
    }
}

TEST(PageText, PagesOfManyMegabytesAnswerAsTheTreeWouldGiveThem) {
    Local l;
    // Long comments beside short ones: the page spans many blocks, and records of one block are
    // written out before those of the next.
    for (int i = 0; i < 600; ++i) {
        const uint64_t id = l.comment("");
        const char* unit[] = {"é", "\"", "\n", "x"};
        // Each fifth record gets the long text, at least 40000 bytes and a little longer as i
        // grows, so record ends do not fall at regular distances. The units cover a two-byte
        // character, two that double in size when escaped, and a plain one.
        std::string long_text;
        while (long_text.size() < 40000u + i) long_text += unit[i % 4];
        json members = {{"content", i % 5 ? "short " + std::to_string(i) : long_text}};
        if (i % 7 == 0) members["deleted_at"] = "2026-01-03 00:00:00";
        // The leading blank makes the text differ from what a dump gives, so these records cannot
        // go out as stored. The steps 4, 5, 7, 11 and 3 share no factor, so long, deleted,
        // blank-led and attached records meet in many combinations; i = 0 is all of these at once.
        const std::string data = i % 11 == 0 ? " " + Local::record(id, members) : Local::record(id, members);
        l.raw->prepare("UPDATE messages SET data = ?1 WHERE id = ?2").bind(1, data).bind_u64(2, id).run();
        if (i % 3 == 0) l.attachment(id, R"({"id":)" + std::to_string(i) + R"(,"message_id":)" + std::to_string(id) + "}");
    }
    // 400 starts the page at i = 200, in the middle of the data, and 2 gives only the short
    // comments 598 and 599.
    expect_same_pages(l, {-1, 400, 2});
}

// thread.list against its roots' records given their reply counts (for records as the server
// writes them, what parsing, setting the count and writing again gives), newest first: no roots,
// one, and a page of megabytes over several blocks.
TEST(PageText, ThreadListsAnswerAsTheTreeWouldGiveThem) {
    Local l;
    std::vector<std::string> roots;  // as the answer writes them, oldest first
    // Stores a root with its replies and, if it should be listed, notes the text expected for it.
    // `members` is a copy, so the reply_count added at the end goes into the expected text and not
    // into the stored row.
    const auto add_root = [&](json members, int replies) {
        const uint64_t id = l.comment("");
        l.raw->prepare("UPDATE messages SET data = ?1 WHERE id = ?2").bind(1, Local::record(id, members)).bind_u64(2, id).run();
        for (int r = 0; r < replies; ++r) l.comment(Local::record(0, json::object()), id);
        // Only live roots with replies are listed.
        if ((members.contains("deleted_at") && members["deleted_at"].is_string()) || replies == 0) return;
        members["reply_count"] = replies;
        roots.push_back(Local::record(id, members));
    };
    // Doubles the unit until it reaches `size`, so the result can be well over it: "x" grows to
    // 131072 bytes for a request of 80000.
    const auto text_of = [](size_t size, int i) {
        const char* unit[] = {"é", "\"", "\n", "x", "日本"};
        std::string t = unit[i % 5];
        while (t.size() < size) t += t;
        return t;
    };
    struct Stage {
        const char* what;
        std::function<void()> add;
    };
    // The stages build on one another: roots stay in the database, and each answer has to contain
    // those of the stages before. At the end 1 + 98 + 20 = 119 roots are expected although the
    // request gives no limit.
    const std::vector<Stage> stages = {
        {"no roots", [] {}},
        {"a root without replies", [&] { add_root(json::object(), 0); }},
        {"one root", [&] { add_root({{"content", "q\" b\\ n\n \x01 😀"}}, 2); }},
        {"roots over several blocks",
         [&] {
             // Even i gives a long text and odd i a short one, with one to three replies. i = 4,
             // 13, ... 103 are deleted, 12 of the 110, and must be missing although they have
             // replies.
             for (int i = 0; i < 110; ++i)
                 add_root({{"content", i % 2 ? "short " + std::to_string(i) : text_of(80000, i)},
                           {"deleted_at", i % 9 == 4 ? json("2026-01-03 00:00:00") : json(nullptr)}},
                          1 + i % 3);
         }},
        {"short roots after them",
         [&] {
             for (int i = 0; i < 20; ++i) add_root({{"content", "after " + std::to_string(i)}}, 1);
         }},
    };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.what);
        stage.add();
        // The expected reply is joined by hand from the noted texts, walking backwards because
        // `roots` is oldest first.
        std::string want = R"({"id":1,"jsonrpc":"2.0","result":[)";
        for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
            if (it != roots.rbegin()) want += ',';
            want += *it;
        }
        want += "]}";
        json result = handlers::thread::list(*l.state, json{{"channel_id", TICKET}});
        ASSERT_EQ(json_text::dump(json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}), want);
    }
}

TEST(PageText, InvalidUtf8FailsThePageAsAStrictReadDoes) {
    Local l;
    l.comment(Local::record(1, json::object()));
    // The byte 0xff never occurs in valid UTF-8. A row that is merely not JSON is skipped, but
    // this one has to fail the whole page, the good comment before it included, so there is no
    // page to compare with reference_page.
    l.comment("{\"content\":\"bad \xff byte\",\"id\":2}");
    try {
        answered_page(*l.state, 50);
        FAIL() << "the page was answered";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("invalid utf-8"), std::string::npos) << e.what();
    }
}

TEST(PageText, ReplyTakesThePrewrittenTextOver) {
    // The quote in the id has to be escaped in the envelope while the prewritten text goes in as
    // it stands. "z" sorts after "result" and shows that members behind the prewritten text are
    // still written.
    json reply = {{"id", "a\"b"}, {"jsonrpc", "2.0"}, {"result", json_text::prewritten("[1,{\"x\":\"y\"}]")}, {"z", 1}};
    // The copying dump has to run first, because the moving one below may use up the reply's text.
    // Both must give the same bytes.
    const std::string copied = json_text::dump(reply);
    EXPECT_EQ(copied, R"({"id":"a\"b","jsonrpc":"2.0","result":[1,{"x":"y"}],"z":1})");
    EXPECT_EQ(json_text::dump(std::move(reply)), copied);
    // An id longer than the text's room still goes out whole.
    json long_id = {{"id", std::string(2 * json_text::REPLY_ROOM, 'i')}, {"result", json_text::prewritten("[]")}};
    const std::string want = json_text::dump(long_id);
    EXPECT_EQ(json_text::dump(std::move(long_id)), want);
    EXPECT_EQ(want, R"({"id":")" + std::string(2 * json_text::REPLY_ROOM, 'i') + R"(","result":[]})");
}

}  // namespace
