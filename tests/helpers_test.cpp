// Handler helpers: the acting user, the activity row and the background-tick guard.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "db.hpp"
#include "handlers/activity.hpp"
#include "handlers/handlers.hpp"
#include "handlers/params.hpp"
#include "handlers/records.hpp"
#include "json_text.hpp"
#include "log.hpp"
#include "panic_guard.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

namespace {

using nlohmann::json;
using th::count;

// Warnings must reach the log; the filter is read once, at the first log event.
[[maybe_unused]] const bool g_log_env = [] {
    ::setenv("SPDLOG_LEVEL", "debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    // The variables are set as a side effect of initialising this constant, before the tests log
    // anything. The last argument of 1 overwrites values inherited from the shell, so the run does
    // not depend on them.
    return true;
}();

// Captures what the logger writes to standard output.
class LogCapture {
public:
    // Google Test allows one standard output capture at a time, so the lifetimes of two LogCapture
    // objects must not overlap before take().
    LogCapture() { testing::internal::CaptureStdout(); }
    ~LogCapture() {
        // A failed ASSERT returns from the test before take(). Ending the capture here gives
        // standard output back, so the next test can start its own.
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    std::string take() {
        // Reading also ends the capture, so take() may be called once per object, and whatever is
        // printed afterwards is not in the returned text.
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// The rows fix the precedence. A caller_id that is a non-negative integer wins, and a user_id of
// another kind ("6", 6.0, -6) counts as absent instead of as a mismatch. With no usable caller_id
// the user_id decides, and two usable ids that differ are refused.
TEST(HelpersSelfUser, Cases) {
    struct C {
        const char* params;
        // Empty exactly when error is set. A call that wrongly returns an id then compares that id
        // with nullopt and fails, so no separate check for a missing throw is needed.
        std::optional<uint64_t> result;
        std::string error;  // "" when a result is expected
    } cases[] = {
        {R"({"caller_id": 5})", 5, ""},
        {R"({"caller_id": 5, "user_id": 5})", 5, ""},
        {R"({"caller_id": 0})", 0, ""},
        {R"({"caller_id": 5, "user_id": "6"})", 5, ""},
        {R"({"caller_id": 5, "user_id": 6.0})", 5, ""},
        {R"({"caller_id": 5, "user_id": -6})", 5, ""},
        {R"({"user_id": 6})", 6, ""},
        {R"({"user_id": 18446744073709551615})", 18446744073709551615ull, ""},
        {R"({"caller_id": "5", "user_id": 6})", 6, ""},
        {R"({"caller_id": 5, "user_id": 6})", std::nullopt, "user_id (6) does not match authenticated identity (5)"},
        {R"({})", std::nullopt, "user_id required"},
        {R"({"user_id": -1})", std::nullopt, "user_id required"},
        {R"({"user_id": null})", std::nullopt, "user_id required"},
        {R"({"user_id": "7", "caller_id": true})", std::nullopt, "user_id required"},
        {R"([5])", std::nullopt, "user_id required"},
        {R"(null)", std::nullopt, "user_id required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        try {
            uint64_t id = handlers::resolve_self_user_id(json::parse(c.params));
            EXPECT_EQ(std::optional<uint64_t>(id), c.result);
        } catch (const RpcError& e) {
            EXPECT_EQ(e.text(), c.error);
            // The two refusals differ for the client: a missing id is JSON-RPC "invalid params"
            // with data naming the field, while a mismatch has a code of its own.
            if (c.error == "user_id required") {
                EXPECT_EQ(e.code(), -32602);
                EXPECT_EQ(e.data(), (json{{"field", "user_id"}, {"reason", "missing"}}));
            } else {
                EXPECT_EQ(e.code(), -32002);
            }
        }
    }
    // Signed integers built in code count like parsed ones.
    EXPECT_EQ(handlers::resolve_self_user_id(json{{"caller_id", int64_t{3}}}), 3u);
}

// Both id columns accept NULL, which is how an absent id is stored, while action and data must
// always be given.
const char* ACTIVITY_TABLE =
    "CREATE TABLE activity_log (id INTEGER PRIMARY KEY AUTOINCREMENT, workspace_id INTEGER, user_id INTEGER, "
    "action TEXT NOT NULL, data TEXT NOT NULL, created_at TEXT DEFAULT (datetime('now')));";

TEST(HelpersActivity, WritesRow) {
    th::ScratchDb scratch;
    auto& conn = scratch.conn;
    conn.exec(ACTIVITY_TABLE);
    handlers::activity::log_activity_or_warn(conn, 3, 7, "workspace.create", json::parse(R"({"b": 1, "a": [2]})"));
    handlers::activity::log_activity_or_warn(conn, std::nullopt, std::nullopt, "group.rights.set", json::object());

    // The time of the insert is not known in advance, so GLOB checks only its shape, "YYYY-MM-DD
    // hh:mm:ss", and yields 1 on a match.
    auto st = conn.prepare(
        "SELECT workspace_id, user_id, action, data, created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
        "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM activity_log ORDER BY id");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_int64(0), 3);
    EXPECT_EQ(st.get_int64(1), 7);
    EXPECT_EQ(st.get_text(2), "workspace.create");
    // The data went in as b, then a. The JSON library keeps object members sorted by key, so the
    // stored text has a first and no spaces.
    EXPECT_EQ(st.get_text(3), R"({"a":[2],"b":1})");
    EXPECT_EQ(st.get_int64(4), 1);
    ASSERT_TRUE(st.step());
    EXPECT_TRUE(st.is_null(0));
    EXPECT_TRUE(st.is_null(1));
    EXPECT_EQ(st.get_text(2), "group.rights.set");
    EXPECT_EQ(st.get_text(3), "{}");
    // No third row: each call wrote exactly one.
    EXPECT_FALSE(st.step());
}

// The helper is called in the middle of a caller's transaction and its insert fails. The error
// must end as a log line, without an exception and without undoing or blocking the caller's own
// writes.
TEST(HelpersActivity, FailureWarnsOnceAndLeavesTheTransactionUsable) {
    th::ScratchDb scratch;
    auto& conn = scratch.conn;
    conn.exec("CREATE TABLE things (id INTEGER PRIMARY KEY);");  // no activity_log table
    LogCapture cap;
    {
        db::Transaction tx(conn);
        conn.exec("INSERT INTO things (id) VALUES (1);");
        EXPECT_NO_THROW(handlers::activity::log_activity_or_warn(conn, 4, std::nullopt, "message.send", json{{"x", 1}}));
        // This write comes after the failed one, so it shows the transaction is still open and
        // accepts statements. The count of 2 at the end shows that row 1 was not rolled back
        // either.
        conn.exec("INSERT INTO things (id) VALUES (2);");
        tx.commit();
    }
    std::string out = cap.take();
    EXPECT_EQ(count(out, "activity_log insert failed"), 1u) << out;
    EXPECT_NE(out.find("WARN"), std::string::npos);
    EXPECT_NE(out.find("mirn_tavrin_server::handlers::activity"), std::string::npos);
    EXPECT_NE(out.find("no such table: activity_log"), std::string::npos) << out;
    EXPECT_NE(out.find("action=message.send"), std::string::npos);
    // Optional ids are logged as Some(4) or None. The exact spelling is part of what is checked
    // here, so a change of log format breaks this test.
    EXPECT_NE(out.find("workspace_id=Some(4)"), std::string::npos);
    EXPECT_NE(out.find("user_id=None"), std::string::npos);

    auto st = conn.prepare("SELECT count(*) FROM things");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_int64(0), 2);
}

TEST(HelpersPanicGuard, FailedTickIsLoggedAndNextTickRuns) {
    LogCapture cap;
    int runs = 0;
    std::vector<std::optional<int>> results;
    for (int tick = 0; tick < 3; ++tick) {
        // A callable that returns int gives optional<int>: ticks 0 and 2 return 0 and 20, and the
        // throwing tick 1 gives nullopt. The counter rises before the throw, so runs reaches 3
        // only if the loop went on after the failure.
        results.push_back(panic_guard::run_logged_panic("attachment_cleanup", [&]() -> int {
            ++runs;
            if (tick == 1) throw std::runtime_error("disk gone: tick " + std::to_string(tick));
            return tick * 10;
        }));
    }
    // A callable that returns nothing gives a bool instead, false after a throw. An int carries no
    // message, so the log shows the placeholder text.
    bool void_ok = panic_guard::run_logged_panic("other_task", [] { throw 42; });
    std::string out = cap.take();

    EXPECT_EQ(runs, 3);
    EXPECT_EQ(results, (std::vector<std::optional<int>>{0, std::nullopt, 20}));
    EXPECT_FALSE(void_ok);
    EXPECT_TRUE(panic_guard::run_logged_panic("t", [] {}));
    // Two failures are expected, tick 1 and other_task, with one ERROR line each. Successful ticks
    // must add none.
    EXPECT_EQ(count(out, "background task tick panicked \u2014 loop continues, this tick discarded"), 2u) << out;
    EXPECT_EQ(count(out, "ERROR"), 2u);
    EXPECT_NE(out.find("mirn_tavrin_server::panic_guard"), std::string::npos);
    EXPECT_NE(out.find("task=attachment_cleanup panic_message=disk gone: tick 1"), std::string::npos) << out;
    EXPECT_NE(out.find("task=other_task panic_message=<non-string panic payload>"), std::string::npos) << out;
}

TEST(HelpersPanicGuard, PanicTextOfPayloads) {
    // The exception must be fetched inside the catch block, since std::current_exception() is null
    // outside a handler. The "no throw" result matches no expected text, so a thrower that returns
    // normally fails its check.
    auto text_of = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return panic_guard::panic_text(std::current_exception());
        }
        return std::string("no throw");
    };
    EXPECT_EQ(text_of([] { throw std::logic_error("fixed"); }), "fixed");
    EXPECT_EQ(text_of([] { throw std::string("formatted 7"); }), "formatted 7");
    // A thrown string literal decays to const char*, which is a different catch type from
    // std::string and needs its own case.
    EXPECT_EQ(text_of([] { throw "c text"; }), "c text");
    EXPECT_EQ(text_of([] { throw 3.5; }), "<non-string panic payload>");
}

// The guard also takes an awaitable. Here the exception comes out of a co_await, after the tick
// has been suspended, so a try block around just the creation of the coroutine would miss it.
TEST(HelpersPanicGuard, SuspendingTick) {
    namespace asio = boost::asio;
    LogCapture cap;
    asio::io_context io;
    std::vector<std::optional<int>> results;
    auto tick = [](int n) -> asio::awaitable<int> {
        // Posting to the executor forces a real suspension, so the throw below happens when the
        // event loop resumes the coroutine.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (n == 0) throw std::runtime_error("first tick failed");
        co_return n;
    };
    // The coroutine refers to results and tick by reference. Both are locals that outlive
    // io.run(), and the loop awaits tick 0 to its end before starting tick 1, which fixes the
    // order of the results.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int n = 0; n < 2; ++n) results.push_back(co_await panic_guard::run_logged_panic("loop", tick(n)));
        },
        asio::detached);
    io.run();
    std::string out = cap.take();
    EXPECT_EQ(results, (std::vector<std::optional<int>>{std::nullopt, 1}));
    EXPECT_NE(out.find("task=loop panic_message=first tick failed"), std::string::npos) << out;
}


// Ids past the signed 64-bit range are never stored wrapped: the row is dropped with the warning.
TEST(HelpersActivity, IdBeyondSqlRangeWarnsAndWritesNothing) {
    th::ScratchDb scratch;
    auto& conn = scratch.conn;
    conn.exec(ACTIVITY_TABLE);
    LogCapture cap;
    // 9223372036854775808 is one more than the largest signed 64-bit value, and
    // 18446744073709551615 would wrap to -1. The first call puts the large id in workspace_id, the
    // second in user_id, so both are range checked.
    handlers::activity::log_activity_or_warn(conn, 9223372036854775808ull, 1, "channel.create", json::object());
    handlers::activity::log_activity_or_warn(conn, 1, 18446744073709551615ull, "channel.create", json::object());
    std::string out = cap.take();
    EXPECT_EQ(count(out, "activity_log insert failed"), 2u) << out;
    // The warning shows the id as the unsigned number that was passed, not a negative one.
    EXPECT_NE(out.find("workspace_id=Some(9223372036854775808)"), std::string::npos) << out;
    auto st = conn.prepare("SELECT count(*) FROM activity_log");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_int64(0), 0);
}

TEST(HelpersRecords, InsertThenWriteIsOneTransaction) {
    th::ScratchDb scratch;
    auto& conn = scratch.conn;
    conn.exec("CREATE TABLE things (id INTEGER PRIMARY KEY AUTOINCREMENT, data TEXT NOT NULL);");
    // The id exists only after the insert, so the row starts with empty data. The new id is then
    // added to the record and the UPDATE stores the full text. The returned record therefore has
    // id 1 beside the given name, and reading the row back gives the same object.
    json rec = handlers::records::insert_record(conn, conn.prepare("INSERT INTO things (data) VALUES ('')"),
                                                "UPDATE things SET data = ?1 WHERE id = ?2", json{{"name", "a"}});
    EXPECT_EQ(rec, (json{{"id", 1}, {"name", "a"}}));
    EXPECT_EQ(handlers::records::read_object(conn, "SELECT data FROM things WHERE id = ?1", 1, "thing"), rec);

    // A failed write takes the insert back with it.
    EXPECT_THROW(handlers::records::insert_then_write(
                     conn, [](db::Connection& c) { c.exec("INSERT INTO things (data) VALUES ('')"); },
                     [](db::Connection& c, uint64_t) -> json {
                         // The insert has already succeeded when this statement throws, so the
                         // only way back to one row is a rollback of the whole transaction.
                         c.exec("UPDATE no_such_table SET x = 1");
                         return json();
                     }),
                 db::DbError);
    auto st = conn.prepare("SELECT count(*) FROM things");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_int64(0), 1);
    // The connection must not be left inside the failed transaction, or the next one begun on it
    // would be nested.
    EXPECT_FALSE(conn.in_transaction());
}

// A row that exists but holds an array or broken text is an internal error, code -32603 in
// JSON-RPC. A row that does not exist is no error and gives nullopt, so callers can tell the two
// apart.
TEST(HelpersRecords, ReadObjectRefusesWhatIsNotAnObject) {
    th::ScratchDb scratch;
    auto& conn = scratch.conn;
    conn.exec("CREATE TABLE things (id INTEGER PRIMARY KEY, data TEXT NOT NULL);"
              "INSERT INTO things VALUES (1, '[1]'), (2, 'not json'), (3, '{}');");
    const char* sql = "SELECT data FROM things WHERE id = ?1";
    for (uint64_t id : {1, 2}) {
        try {
            handlers::records::read_object(conn, sql, id, "thing");
            // Reached only if the call returned instead of throwing.
            ADD_FAILURE() << id;
        } catch (const RpcError& e) {
            EXPECT_EQ(e.code(), -32603);
        }
    }
    EXPECT_EQ(handlers::records::read_object(conn, sql, 3, "thing"), json::object());
    EXPECT_EQ(handlers::records::read_object(conn, sql, 4, "thing"), std::nullopt);
}

// An answer built from a stored record's text is byte for byte the old form: parse, set, dump.
TEST(HelpersRecords, StoredRecordTextIsTheParsedAndRewrittenForm) {
    using handlers::records::StoredRecord;
    const json files = json::array({json{{"filename", "a.txt"}, {"id", 7}, {"message_id", 3}}});
    // No expected output is listed beside the texts. The check below derives it from parse_record
    // and dump, so a new case needs only its text here.
    const std::vector<std::string> texts = {
        // As the server writes them: read in place.
        R"({"channel_id":1,"content":"hi","created_at":"2026-01-01 00:00:00","deleted_at":null,"edited_at":null,"id":3,"thread_id":null,"updated_at":"2026-01-01 00:00:00","user_id":2})",
        R"({"channel_id":1,"content":"gone","deleted_at":"2026-01-02 00:00:00","id":4})",
        R"({})",
        R"({"a":1})",
        R"({"zz":[1,{"b":true,"c":[]}],"id":5})",
        R"({"attachments":[],"id":3,"reply_count":9})",
        R"({"content":"tab\there \"q\" back\\ ctl\u001f nul\u0000 é ☃ /","id":0,"n":-12})",
        R"({"":"empty key","id":1})",
        "{\"content\":\"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf\"}",
        // Not as dump() writes them: parsed and written again.
        R"({ "id": 3, "content": "spaced" })",
        R"({"id":3,"channel_id":1})",
        R"({"id":3,"id":4})",
        R"({"content":"\u00e9\/","id":3})",
        R"({"content":"\u0008","id":3})",
        R"({"n":1.5,"m":1e3,"id":3})",
        R"({"n":-0,"id":3})",
        R"({"id":18446744073709551615})",
        R"({"n":012,"id":3})",
        R"({"k\"ey":1,"id":3})",
        R"({"deleted_at":5,"id":"3"})",
        R"([1,2])",
        R"("text")",
        R"(null)",
        // Not JSON at all.
        R"()",
        R"({"id":3)",
        R"({"id":3}x)",
        R"({"content":"raw)" "\x01" R"("})",
        // Ill-formed UTF-8, which the parser refuses: a stray byte, an overlong form, a surrogate,
        // a cut-off sequence, a code point above U+10FFFF, and one in a key.
        "{\"content\":\"\xff\"}",
        "{\"content\":\"\xc0\xaf\"}",
        "{\"content\":\"\xed\xa0\x80\"}",
        "{\"content\":\"\xe2\x82\"}",
        "{\"content\":\"\xf4\x90\x80\x80\"}",
        "{\"\xe9\":1}",
    };
    // Each text read into a fresh record, and into one record that read every text before it
    // (as a long page reads its rows): the answers are the same.
    StoredRecord reused("{}");
    // Runs the same edits on a plain JSON value and on the record, and compares after each stage.
    // It changes the record, so rec must have just been loaded with text.
    auto check = [&](const std::string& text, StoredRecord& rec) {
        const auto old = handlers::records::parse_record(text);
        // For text that is not JSON this is the whole check. A failed ASSERT leaves only this
        // lambda, and the loop goes on with the next text.
        ASSERT_EQ(rec.is_json(), old.has_value());
        if (!old) return;
        EXPECT_EQ(rec.is_object(), old->is_object());
        const auto deleted = old->is_object() ? old->find("deleted_at") : old->end();
        // Only a string marks a record as deleted: null, a number such as 5, or no member at all
        // means it is not.
        EXPECT_EQ(rec.is_deleted(), old->is_object() && deleted != old->end() && deleted->is_string());
        EXPECT_EQ(rec.id(), old->is_object() && old->contains("id") ? handlers::params::as_id((*old)["id"]) : std::nullopt);
        // Even an unedited record must come out in normal form: {"id":3,"channel_id":1} is
        // expected as {"channel_id":1,"id":3}.
        EXPECT_EQ(rec.text(), handlers::records::dump(*old));
        for (const char* key : {"id", "content", "zz", "deleted_at", "absent"}) {
            SCOPED_TRACE(key);
            // A member stored as null gives a JSON null, while an absent one gives nullopt. The
            // two must stay distinct.
            EXPECT_EQ(rec.value(key), old->is_object() && old->contains(key) ? std::optional<json>((*old)[key]) : std::nullopt);
        }

        json expected = *old;
        // On an array, string or null, set() must do nothing. The expected value is left alone
        // here, yet the record still gets the same calls below.
        if (expected.is_object()) {
            expected["attachments"] = files;
            expected["reply_count"] = 2;
            expected["zzz"] = nullptr;
        }
        rec.set("attachments", files);
        rec.set("reply_count", 2);
        rec.set("zzz", nullptr);
        EXPECT_EQ(rec.text(), handlers::records::dump(expected));

        // Members set one after another, each read back through the kept offsets: replaced
        // shorter and longer, added first and last, then values and keys that leave the
        // written form (a float, a key that needs an escape).
        const std::vector<std::pair<std::string, json>> more = {
            {"attachments", json::array()},
            {"id", 12345678},
            {" first", "a"},
            {"deleted_at", "2026-01-03 00:00:00"},
            {"zzz", json::array({1, 2, 3})},
            {"content", "x\ny"},
            {"id", 4},
            {"deleted_at", nullptr},
            {"f", 1.5},
            {"id", 5},
            {"k\"q", 1},
            {"id", 6},
        };
        // Changes of length are the risk. Replacing an id of 3 by 12345678 moves everything after
        // it by seven bytes, and the later id of 4 moves it back, so a stale offset would show up
        // as damaged text or a wrong id at that step.
        for (const auto& [key, value] : more) {
            SCOPED_TRACE(key);
            rec.set(key, value);
            if (!expected.is_object()) continue;
            expected[key] = value;
            EXPECT_EQ(rec.text(), handlers::records::dump(expected));
            EXPECT_EQ(rec.id(), expected.contains("id") ? handlers::params::as_id(expected.at("id")) : std::nullopt);
            // With deleted_at absent the default is null, so the expected answer is false. It
            // becomes true at the string in the list and false again once null replaces it.
            EXPECT_EQ(rec.is_deleted(), expected.value("deleted_at", json()).is_string());
        }

        // A shorter value, then one with escapes: the members around them are still found.
        if (expected.is_object()) {
            expected["attachments"] = json::array();
            expected["content"] = "new \"\u00e9\"\n";
        }
        rec.set("attachments", json::array());
        rec.set("content", "new \"\u00e9\"\n");
        EXPECT_EQ(rec.text(), handlers::records::dump(expected));
        // The empty key is present in one of the texts and sorts before all others, so it tests a
        // lookup at the very start of the object.
        for (const char* key : {"", "attachments", "content", "id", "reply_count", "zz", "zzz"}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(rec.value(key), expected.is_object() && expected.contains(key) ? std::optional<json>(expected[key])
                                                                                      : std::nullopt);
        }
        EXPECT_EQ(rec.id(), expected.is_object() && expected.contains("id") ? handlers::params::as_id(expected["id"]) : std::nullopt);
        // A key that needs escapes.
        if (expected.is_object()) expected["a\"b"] = 1.5;
        rec.set("a\"b", 1.5);
        EXPECT_EQ(rec.text(), handlers::records::dump(expected));
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        StoredRecord fresh(text);
        check(text, fresh);
        SCOPED_TRACE("reused");
        // The previous check left added members such as zzz and f in this record. assign() must
        // drop them along with any kept offsets, and must also recover from a text that was not
        // JSON.
        reused.assign(text);
        check(text, reused);
    }

    // The page goes out as written, inside the reply.
    std::vector<StoredRecord> page;
    for (const char* t : {R"({"id":1})", R"({ "id" : 2 })"}) page.emplace_back(t);
    // The array is already text when it enters the reply. json_text::dump must write it as it
    // stands, not as a quoted string, and the second record's spaces are gone by then.
    const json reply = {{"id", 1}, {"jsonrpc", "2.0"}, {"result", handlers::records::prewritten_array(page)}};
    EXPECT_EQ(json_text::dump(reply), R"({"id":1,"jsonrpc":"2.0","result":[{"id":1},{"id":2}]})");
    // A page written as its records come, growing past its room many times.
    handlers::records::PageText grown;
    std::string expected_page = "[";
    for (int i = 0; i < 3000; ++i) {
        // Every third record, starting with 0, has spaces and must be normalised before it is
        // added. The others are already in written form, so both paths alternate within one page.
        reused.assign(i % 3 ? R"({"id":)" + std::to_string(i) + "}" : R"({ "id" : )" + std::to_string(i) + " }");
        // The record is loaded with new text on the next turn, so the page has to keep its own
        // copy of what was added.
        grown.add(reused);
        expected_page += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + "}";
    }
    // take() is called on an rvalue because it gives the page's text away, so grown is not used
    // after this.
    EXPECT_EQ(json_text::dump(std::move(grown).take()), expected_page + "]");
    EXPECT_EQ(json_text::dump(handlers::records::PageText().take()), "[]");
    // A byte that is not valid UTF-8 becomes U+FFFD, bytes EF BF BD, instead of making the whole
    // reply fail.
    EXPECT_EQ(json_text::dump(json{{"a", "\xff"}}), "{\"a\":\"\xEF\xBF\xBD\"}");
}

// A periodic task keeps its schedule through failed passes.
TEST(HelpersPanicGuard, PeriodicTaskSurvivesFailedPasses) {
    namespace asio = boost::asio;
    LogCapture cap;
    asio::io_context io;
    int passes = 0;
    // Passes 1 and 3 throw, pass 2 succeeds and pass 4 stops the loop. Reaching 4 therefore
    // requires the schedule to continue after a failure twice.
    panic_guard::spawn_periodic(io.get_executor(), "every_tick", std::chrono::milliseconds(5), [&] {
        ++passes;
        if (passes == 4) io.stop();
        if (passes % 2 == 1) throw std::runtime_error("pass " + std::to_string(passes));
    });
    // The 20 seconds are only an upper limit that keeps a broken schedule from hanging the test.
    // Normally io.stop() ends the run at the fourth pass, after a few intervals of 5 ms.
    io.run_for(std::chrono::seconds(20));
    std::string out = cap.take();
    EXPECT_EQ(passes, 4);
    EXPECT_EQ(count(out, "task=every_tick panic_message=pass"), 2u) << out;
}

}  // namespace
