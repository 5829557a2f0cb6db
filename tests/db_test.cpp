// The database file: layout of a new database, migrations of older layouts, the duplicate e-mail
// guard, the full-text backfill, and the wrapper's checked binds and transactions.
#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "error.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

namespace {

using Strings = std::vector<std::string>;

Strings columns(db::Connection& c, const std::string& table) {
    Strings out;
    auto st = c.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    st.bind(1, table);
    while (st.step()) out.push_back(st.get_text(0));
    return out;
}

int64_t scalar(db::Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.step()) << sql;
    return st.get_int64(0);
}

std::string text_scalar(db::Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.step()) << sql;
    return st.get_text(0);
}

bool has_object(db::Connection& c, const std::string& type, const std::string& name) {
    auto st = c.prepare("SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2");
    st.bind(1, type).bind(2, name);
    return st.step();
}

std::string open_error(const std::string& path) {
    try {
        db::open(path);
    } catch (const errors::Error& e) {
        return e.message;
    }
    return "";
}

// Writes a database with the layout of an older release: users without alias and external_id,
// attachments with a NOT NULL message_id, and no device_bindings.
void write_old_layout(const std::string& path) {
    auto c = db::Connection::open_file(path);
    c.exec(R"SQL(
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT DEFAULT '', data TEXT NOT NULL,
                    created_at TEXT DEFAULT (datetime('now')));
CREATE TABLE attachments (id INTEGER PRIMARY KEY AUTOINCREMENT, message_id INTEGER NOT NULL, data TEXT NOT NULL,
                          created_at TEXT DEFAULT (datetime('now')));
CREATE INDEX idx_attachments_message ON attachments(message_id);
INSERT INTO users (email, data) VALUES ('ann@example.org', '{"id":1}'), ('bob@example.org', '{"id":2}'), ('', '{"id":3}');
INSERT INTO attachments (message_id, data, created_at) VALUES (10, '{"id":1}', '2024-01-02 03:04:05'),
                                                             (11, '{"id":2}', '2024-01-02 03:04:06'),
                                                             (12, '{"id":3}', '2024-01-02 03:04:07');
DELETE FROM attachments WHERE id = 3;
)SQL");
}

// Frames in the write-ahead log and frames copied back into the file, from the WAL index as SQLite
// maps it (its header and checkpoint record): no statement reads them without running a checkpoint.
std::pair<uint32_t, uint32_t> wal_progress(const std::string& db_path) {
    std::ifstream in(db_path + "-shm", std::ios::binary);
    char head[100] = {};
    in.read(head, sizeof head);
    uint32_t frames = 0, copied = 0;
    std::memcpy(&frames, head + 16, 4);
    std::memcpy(&copied, head + 96, 4);
    return {frames, copied};
}

const Strings USERS_COLUMNS = {"id",        "email",  "alias",  "data",
                               "created_at", "external_id", "role", "status",
                               "magic_token_hash", "magic_token_expires_at", "email_verified_at", "display_name"};

}  // namespace

TEST(DbOpen, NewDatabaseHasTheFullLayout) {
    th::TempDir tmp;
    std::string path = tmp.path + "/a/b/c/sarvel.db";  // the directory chain does not exist yet
    auto database = db::open(path);
    auto g = th::hold(*database);
    db::Connection& c = *g;

    struct Table {
        std::string name;
        Strings cols;
    };
    const std::vector<Table> tables = {
        {"workspaces", {"id", "name", "data", "created_at"}},
        {"users", USERS_COLUMNS},
        {"workspace_members", {"workspace_id", "user_id", "data"}},
        {"channels", {"id", "workspace_id", "data", "created_at"}},
        {"channel_members", {"channel_id", "user_id", "data"}},
        {"messages", {"id", "channel_id", "thread_id", "user_id", "created_at", "data"}},
        {"attachments", {"id", "message_id", "data", "created_at"}},
        {"documents", {"id", "workspace_id", "data", "created_at"}},
        {"document_collaborators", {"document_id", "user_id", "data"}},
        {"read_cursors", {"channel_id", "user_id", "data"}},
        {"activity_log", {"id", "workspace_id", "user_id", "action", "data", "created_at"}},
        {"groups", {"id", "workspace_id", "name", "data", "created_at"}},
        {"group_members", {"group_id", "member_id", "member_type", "data"}},
        {"group_rights", {"group_id", "right", "workspace_ids", "data"}},
        {"messages_fts", {"content"}},
        {"device_bindings", {"lorimesh_addr", "user_id", "device_label", "bound_at", "last_seen"}},
        {"thread_replies", {"root_id", "channel_id", "created_at", "replies"}},
        {"channel_top_counts", {"channel_id", "live", "nonpositive"}},
        {"read_cursor_counts", {"user_id", "channel_id", "last_read", "read_live"}},
        {"file_moves", {"id", "staged", "target"}},
    };
    for (const auto& t : tables) EXPECT_EQ(columns(c, t.name), t.cols) << t.name;

    // No table beyond those (FTS5 keeps its own shadow tables, SQLite its sequence table).
    std::set<std::string> expected;
    for (const auto& t : tables) expected.insert(t.name);
    std::set<std::string> actual;
    auto st = c.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'messages_fts_%' AND name != "
        "'sqlite_sequence'");
    while (st.step()) actual.insert(st.get_text(0));
    EXPECT_EQ(actual, expected);

    // Indexes: name -> (table, columns, unique, partial).
    struct Index {
        std::string name, table;
        Strings cols;
        bool unique;
    };
    const std::vector<Index> indexes = {
        {"idx_workspace_members_user", "workspace_members", {"user_id"}, false},
        {"idx_channels_workspace", "channels", {"workspace_id"}, false},
        {"idx_channel_members_user", "channel_members", {"user_id"}, false},
        {"idx_messages_channel", "messages", {"channel_id", "created_at"}, false},
        {"idx_messages_thread", "messages", {"thread_id", "created_at"}, false},
        {"idx_messages_user", "messages", {"user_id"}, false},
        {"idx_attachments_message", "attachments", {"message_id"}, false},
        {"idx_documents_workspace", "documents", {"workspace_id"}, false},
        {"idx_activity_workspace", "activity_log", {"workspace_id"}, false},
        {"idx_activity_created", "activity_log", {"created_at"}, false},
        {"idx_groups_workspace", "groups", {"workspace_id"}, false},
        {"idx_group_members_member", "group_members", {"member_id"}, false},
        {"idx_group_rights_group", "group_rights", {"group_id"}, false},
        {"idx_users_external_id", "users", {"external_id"}, true},
        {"idx_users_email", "users", {"email"}, true},
        {"idx_device_bindings_user", "device_bindings", {"user_id"}, false},
        // Read paths: live comments of a ticket (unread counts, thread lists), pins of a ticket (both partial).
        {"idx_messages_live", "messages", {"channel_id", "thread_id"}, false},
        {"idx_messages_pinned", "messages", {"channel_id", "created_at"}, false},
        // thread.list: the roots with replies of a ticket in answer order.
        {"idx_thread_replies_order", "thread_replies", {"channel_id", "created_at", "root_id", "replies"}, false},
        // Unread counts: the tickets not archived (partial), the cursors of a ticket by position.
        {"idx_channels_open", "channels", {"id", "workspace_id"}, false},
        {"idx_read_cursor_counts_channel", "read_cursor_counts", {"channel_id", "last_read"}, false},
    };
    std::set<std::string> named;
    auto ix = c.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    while (ix.step()) named.insert(ix.get_text(0));
    EXPECT_EQ(named.size(), indexes.size());
    for (const auto& i : indexes) {
        SCOPED_TRACE(i.name);
        auto q = c.prepare("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?1");
        q.bind(1, i.name);
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.get_text(0), i.table);
        Strings cols;
        auto info = c.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
        info.bind(1, i.name);
        while (info.step()) cols.push_back(info.get_text(0));
        EXPECT_EQ(cols, i.cols);
        auto list = c.prepare("SELECT \"unique\", partial FROM pragma_index_list(?1) WHERE name = ?2");
        list.bind(1, i.table).bind(2, i.name);
        ASSERT_TRUE(list.step());
        EXPECT_EQ(list.get_int64(0), i.unique ? 1 : 0);
        // Partial: the two unique ones, the live comments, the pins and the open tickets.
        EXPECT_EQ(list.get_int64(1), i.unique || i.name == "idx_messages_live" || i.name == "idx_messages_pinned" ||
                                             i.name == "idx_channels_open"
                                         ? 1
                                         : 0);
    }

    EXPECT_EQ(scalar(c, "SELECT \"notnull\" FROM pragma_table_info('attachments') WHERE name = 'message_id'"), 0);
    c.exec("INSERT INTO attachments (message_id, data) VALUES (NULL, '{}')");
    EXPECT_EQ(text_scalar(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), 1);
    // Reads wait out another process's lock as long; the writer's wait is bounded by each job's own
    // deadline instead (its busy handler).
    EXPECT_EQ(scalar(*database->read(), "PRAGMA busy_timeout"), 5000);

    // users: declared types and defaults of the appended columns.
    EXPECT_EQ(text_scalar(c, "SELECT type || '|' || \"notnull\" || '|' || dflt_value FROM pragma_table_info('users') "
                             "WHERE name = 'role'"),
              "TEXT|1|'customer'");
    c.exec("INSERT INTO users (email, data) VALUES ('x@example.org', '{}')");
    EXPECT_EQ(text_scalar(c, "SELECT alias || '|' || external_id || '|' || role || '|' || status FROM users"),
              "||customer|active");
    // Ids start at 1 and are never reused.
    c.exec("DELETE FROM users; INSERT INTO users (email, data) VALUES ('y@example.org', '{}')");
    EXPECT_EQ(scalar(c, "SELECT id FROM users"), 2);
}

TEST(DbOpen, ReopeningAnUpToDateDatabaseChangesNothing) {
    th::TempDir tmp;
    std::string path = tmp.path + "/sarvel.db";
    int64_t version = 0;
    {
        auto database = db::open(path);
        auto g = th::hold(*database);
        g->exec(
            "INSERT INTO messages (channel_id, user_id, data) VALUES (1, 1, '{\"content\":\"kept\"}'),"
            " (1, 1, '{\"content\":\"gone\",\"deleted_at\":\"2024-01-01 00:00:00\"}');"
            "INSERT INTO messages_fts (rowid, content) VALUES (1, 'kept');");
        version = scalar(*g, "PRAGMA schema_version");
    }
    for (int round = 0; round < 2; ++round) {
        auto database = db::open(path);
        auto g = th::hold(*database);
        // No ALTER and no rebuild: both would change the schema version.
        EXPECT_EQ(scalar(*g, "PRAGMA schema_version"), version);
        // The backfill runs (the counts differ) but finds nothing to add.
        EXPECT_EQ(scalar(*g, "SELECT COUNT(*) FROM messages_fts"), 1);
    }
}

TEST(DbOpen, OlderLayoutIsMigratedKeepingItsRows) {
    th::TempDir tmp;
    std::string path = tmp.path + "/sarvel.db";
    write_old_layout(path);
    {
        auto database = db::open(path);
        auto g = th::hold(*database);
        db::Connection& c = *g;
        Strings want = {"id", "email", "data", "created_at", "alias", "external_id", "role", "status",
                        "magic_token_hash", "magic_token_expires_at", "email_verified_at", "display_name"};
        EXPECT_EQ(columns(c, "users"), want);
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM users"), 3);
        EXPECT_EQ(text_scalar(c, "SELECT group_concat(email || '/' || alias || '/' || external_id || '/' || role, ',') "
                                 "FROM (SELECT * FROM users ORDER BY id)"),
                  "ann@example.org///customer,bob@example.org///customer,///customer");
        EXPECT_TRUE(has_object(c, "index", "idx_users_external_id"));
        EXPECT_TRUE(has_object(c, "index", "idx_users_email"));
        EXPECT_TRUE(has_object(c, "table", "device_bindings"));

        // attachments rebuilt: rows kept by position, message_id now NULL-able, index back.
        EXPECT_EQ(scalar(c, "SELECT \"notnull\" FROM pragma_table_info('attachments') WHERE name = 'message_id'"), 0);
        EXPECT_EQ(text_scalar(c, "SELECT group_concat(id || ':' || message_id || ':' || data || ':' || created_at, ',') "
                                 "FROM (SELECT * FROM attachments ORDER BY id)"),
                  "1:10:{\"id\":1}:2024-01-02 03:04:05,2:11:{\"id\":2}:2024-01-02 03:04:06");
        EXPECT_TRUE(has_object(c, "index", "idx_attachments_message"));
        EXPECT_FALSE(has_object(c, "table", "attachments_new"));
        // The id of the deleted row 3 is not handed out again.
        c.exec("INSERT INTO attachments (message_id, data) VALUES (NULL, '{}')");
        EXPECT_EQ(c.last_insert_rowid(), 4);
        // Two empty external ids live beside each other; a repeated non-empty one does not.
        c.exec("INSERT INTO users (email, external_id, data) VALUES ('', '', '{}'), ('', 'ext-1', '{}')");
        EXPECT_THROW(c.exec("INSERT INTO users (email, external_id, data) VALUES ('', 'ext-1', '{}')"), db::DbError);
    }
    // The second open finds everything done.
    auto database = db::open(path);
    EXPECT_EQ(scalar(*th::hold(*database), "SELECT COUNT(*) FROM attachments"), 3);
}

TEST(DbOpen, PreviousLayoutGetsTheLiveCommentIndex) {
    th::TempDir tmp;
    const std::string path = tmp.path + "/sarvel.db";
    {
        auto database = db::open(path);
        auto g = th::hold(*database);
        // The layout before the live-comment index: a plain index on channel_id in its place.
        g->exec(
            "DROP INDEX idx_messages_live; CREATE INDEX idx_messages_channel_id ON messages(channel_id);"
            "INSERT INTO messages (channel_id, thread_id, user_id, data) VALUES (1, NULL, 1, '{\"deleted_at\":null}'),"
            " (1, 1, 1, '{}'), (1, NULL, 1, '{\"deleted_at\":\"2024-01-01 00:00:00\"}'), (1, NULL, 1, ''),"
            " (2, NULL, 1, '{\"deleted_at\":5}');");
    }
    auto database = db::open(path);
    auto g = th::hold(*database);
    db::Connection& c = *g;
    EXPECT_TRUE(has_object(c, "index", "idx_messages_live"));
    EXPECT_FALSE(has_object(c, "index", "idx_messages_channel_id"));
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM messages"), 5);
    // Every live row and only those: JSON records whose deleted_at is not text.
    EXPECT_EQ(text_scalar(c, "SELECT group_concat(id) FROM (SELECT id FROM messages INDEXED BY idx_messages_live WHERE "
                             "channel_id IN (1, 2) AND " + db::live_comment("messages") + " ORDER BY id)"),
              "1,2,5");
}

TEST(DbOpen, DuplicateEmailsRefuseStartup) {
    const std::string tail =
        ". Resolve by collapsing duplicates before restart \u2014 e.g. SELECT id, email, alias, role FROM users WHERE "
        "email IN (SELECT email FROM users WHERE email != '' GROUP BY email HAVING COUNT(*) > 1) ORDER BY email, id; "
        "\u2014 then DELETE the dupes, re-run startup.";
    th::TempDir tmp;

    // One address twice (plus empty and NULL addresses, which never count).
    std::string one = tmp.path + "/one.db";
    {
        auto c = db::Connection::open_file(one);
        c.exec(
            "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT DEFAULT '', alias TEXT DEFAULT '',"
            " data TEXT NOT NULL, created_at TEXT DEFAULT (datetime('now')));"
            "INSERT INTO users (email, data) VALUES ('dup@example.org', '{}'), ('dup@example.org', '{}'),"
            " ('', '{}'), ('', '{}'), (NULL, '{}'), (NULL, '{}'), ('solo@example.org', '{}');");
    }
    EXPECT_EQ(open_error(one),
              "L-04 migration aborted: 1 email value(s) appear on more than one row (e.g. 'dup@example.org'\u00D72)" +
                  tail);
    {
        // Everything up to the extra columns stays applied; the e-mail index and device_bindings do not exist.
        auto c = db::Connection::open_file(one);
        EXPECT_EQ(columns(c, "users"), USERS_COLUMNS);
        EXPECT_FALSE(has_object(c, "index", "idx_users_email"));
        EXPECT_FALSE(has_object(c, "table", "device_bindings"));
        EXPECT_EQ(scalar(c, "SELECT \"notnull\" FROM pragma_table_info('attachments') WHERE name = 'message_id'"), 0);
        // Once the duplicate is removed by hand the start goes through; empty and NULL addresses stay.
        c.exec("DELETE FROM users WHERE id = 2");
    }
    {
        auto database = db::open(one);
        auto g = th::hold(*database);
        EXPECT_TRUE(has_object(*g, "index", "idx_users_email"));
        EXPECT_EQ(scalar(*g, "SELECT COUNT(*) FROM users WHERE email = '' OR email IS NULL"), 4);
        g->exec("INSERT INTO users (email, data) VALUES ('', '{}')");
        EXPECT_THROW(g->exec("INSERT INTO users (email, data) VALUES ('solo@example.org', '{}')"), db::DbError);
    }

    // Seven duplicated addresses: all are counted, five are shown.
    std::string seven = tmp.path + "/seven.db";
    {
        auto c = db::Connection::open_file(seven);
        c.exec(
            "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT DEFAULT '', alias TEXT DEFAULT '',"
            " data TEXT NOT NULL, created_at TEXT DEFAULT (datetime('now')));");
        auto ins = c.prepare("INSERT INTO users (email, data) VALUES (?1, '{}')");
        for (int i = 0; i < 7; ++i)
            for (int k = 0; k < (i == 0 ? 3 : 2); ++k) {
                ins.bind(1, "u" + std::to_string(i) + "@example.org");
                ins.run();
                ins.reset();
            }
    }
    std::string msg = open_error(seven);
    EXPECT_EQ(msg.rfind("L-04 migration aborted: 7 email value(s) appear on more than one row (e.g. "
                        "'u0@example.org'\u00D73, 'u1@example.org'\u00D72, ",
                        0),
              0u)
        << msg;
    size_t items = 0;
    for (size_t pos = msg.find("'\u00D7"); pos != std::string::npos; pos = msg.find("'\u00D7", pos + 1)) ++items;
    EXPECT_EQ(items, 5u) << msg;
    EXPECT_NE(msg.find("\u00D72)" + tail), std::string::npos) << msg;
}

TEST(DbOpen, FullTextBackfillRules) {
    th::TempDir tmp;
    std::string path = tmp.path + "/sarvel.db";
    {
        auto database = db::open(path);
        th::hold(*database)->exec(
            "INSERT INTO messages (channel_id, user_id, data) VALUES"
            " (1, 1, '{\"content\":\"alpha\"}'),"
            " (1, 1, '{\"content\":\"beta\",\"deleted_at\":\"2024-01-01 00:00:00\"}'),"
            " (1, 1, '{\"content\":\"gamma\",\"deleted_at\":null}');");
    }
    {
        // Fewer index rows than comments: the missing ones are added, soft-deleted ones never.
        auto database = db::open(path);
        auto g = th::hold(*database);
        EXPECT_EQ(text_scalar(*g, "SELECT group_concat(rowid || '=' || content, ',') FROM "
                                  "(SELECT rowid, content FROM messages_fts ORDER BY rowid)"),
                  "1=alpha,3=gamma");
        // Make the index hold as many rows as there are comments while comment 4 is missing from it.
        g->exec(
            "INSERT INTO messages (channel_id, user_id, data) VALUES (1, 1, '{\"content\":\"delta\"}');"
            "INSERT INTO messages_fts (rowid, content) VALUES (100, 'stray'), (101, 'stray');");
    }
    auto database = db::open(path);
    auto g = th::hold(*database);
    EXPECT_EQ(scalar(*g, "SELECT COUNT(*) FROM messages_fts WHERE rowid = 4"), 0);
    EXPECT_EQ(scalar(*g, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'gamma'"), 1);
}

// The kept counts are trusted only when every piece of them is there with the text this build
// creates it with: a piece an older server left under the same name but with another body (or a
// table of another shape) is replaced, and the counts are made again from the rows.
TEST(DbOpen, KeptPiecesOfAnotherTextAreRebuilt) {
    // "type name" -> statement of every piece of the kept sets.
    auto pieces = [](db::Connection& c) {
        std::map<std::string, std::string> out;
        auto st = c.prepare(
            "SELECT type || ' ' || name, sql FROM sqlite_master WHERE sql IS NOT NULL AND (name LIKE 'thread_replies%' "
            "OR name LIKE 'channel_top_counts%' OR name LIKE 'read_cursor_counts%' OR name LIKE 'idx_thread_replies%' "
            "OR name LIKE 'idx_read_cursor_counts%')");
        while (st.step()) out.emplace(st.get_text(0), st.get_text(1));
        return out;
    };
    const std::string live = db::live_comment("m");
    // Each kept table beside what counting the rows gives.
    const std::pair<std::string, std::string> counts[] = {
        {"SELECT root_id || ':' || channel_id || ':' || replies FROM thread_replies ORDER BY channel_id, root_id",
         "SELECT thread_id || ':' || channel_id || ':' || COUNT(*) FROM messages m WHERE thread_id IS NOT NULL AND " +
             live + " GROUP BY channel_id, thread_id ORDER BY channel_id, thread_id"},
        {"SELECT channel_id || ':' || live FROM channel_top_counts WHERE live != 0 ORDER BY channel_id",
         "SELECT channel_id || ':' || COUNT(*) FROM messages m WHERE thread_id IS NULL AND " + live +
             " GROUP BY channel_id ORDER BY channel_id"},
        {"SELECT user_id || ':' || channel_id || ':' || read_live FROM read_cursor_counts ORDER BY user_id, channel_id",
         "SELECT rc.user_id || ':' || rc.channel_id || ':' || (SELECT COUNT(*) FROM messages m WHERE m.channel_id = "
         "rc.channel_id AND m.thread_id IS NULL AND m.id <= CAST(json_extract(rc.data, '$.last_read_msg') AS INTEGER) "
         "AND " + live + ") FROM read_cursors rc ORDER BY rc.user_id, rc.channel_id"},
    };
    auto rows = [](db::Connection& c, const std::string& sql) {
        Strings out;
        auto st = c.prepare(sql);
        while (st.step()) out.push_back(st.get_text(0));
        return out;
    };
    struct Case {
        const char* what;
        std::string piece;  // the one replaced
        std::string replace;
    } cases[] = {
        {"a reply trigger that counts nothing", "trigger thread_replies_insert",
         "DROP TRIGGER thread_replies_insert; CREATE TRIGGER thread_replies_insert AFTER INSERT ON messages BEGIN "
         "SELECT 1; END;"},
        {"a ticket trigger that counts twice", "trigger channel_top_counts_insert",
         "DROP TRIGGER channel_top_counts_insert; CREATE TRIGGER channel_top_counts_insert AFTER INSERT ON messages "
         "WHEN new.thread_id IS NULL BEGIN INSERT INTO channel_top_counts (channel_id, live, nonpositive) VALUES "
         "(new.channel_id, 2, 0) ON CONFLICT (channel_id) DO UPDATE SET live = live + 2; END;"},
        {"a cursor trigger that forgets moves", "trigger read_cursor_counts_update",
         "DROP TRIGGER read_cursor_counts_update; CREATE TRIGGER read_cursor_counts_update AFTER UPDATE ON "
         "read_cursors BEGIN SELECT 1; END;"},
        {"a count table of another shape", "table thread_replies", "ALTER TABLE thread_replies ADD COLUMN extra INTEGER;"},
    };
    th::TempDir tmp;
    std::map<std::string, std::string> fresh;
    {
        auto database = db::open(tmp.path + "/fresh.db");
        fresh = pieces(*th::hold(*database));
    }
    ASSERT_EQ(fresh.size(), 18u);
    // The pieces whose text is not a new database's, or that it lacks.
    auto differing = [&](db::Connection& c) {
        Strings out;
        for (const auto& [name, sql] : pieces(c)) {
            auto it = fresh.find(name);
            if (it == fresh.end() || it->second != sql) out.push_back(name);
        }
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp.path + "/" + std::to_string(&c - cases) + ".db";
        {
            auto database = db::open(path);
            auto g = th::hold(*database);
            g->exec("INSERT INTO messages (channel_id, thread_id, user_id, data) VALUES (1, NULL, 1, '{}'), "
                    "(1, NULL, 1, '{}'), (1, 1, 1, '{}'), (1, 1, 1, '{}'), (2, NULL, 1, '{}');"
                    R"(INSERT INTO read_cursors VALUES (1, 1, '{"last_read_msg":1}'), (1, 2, '{"last_read_msg":5}');)");
        }
        {
            // The older server's pieces, and rows they kept their own way.
            auto older = db::Connection::open_file(path);
            older.exec(c.replace);
            older.exec("INSERT INTO messages (channel_id, thread_id, user_id, data) VALUES (1, NULL, 1, '{}'), "
                       "(1, 1, 1, '{}'), (2, NULL, 1, '{}');"
                       R"(UPDATE read_cursors SET data = '{"last_read_msg":6}' WHERE channel_id = 1 AND user_id = 1;)");
            EXPECT_EQ(differing(older), Strings{c.piece});
        }
        auto database = db::open(path);
        auto g = th::hold(*database);
        EXPECT_EQ(differing(*g), Strings{});
        EXPECT_EQ(pieces(*g).size(), fresh.size());
        for (const auto& [kept, counted] : counts) {
            SCOPED_TRACE(kept);
            EXPECT_FALSE(rows(*g, counted).empty());
            EXPECT_EQ(rows(*g, kept), rows(*g, counted));
        }
        // Kept from here on, as in a database that never had the older pieces.
        g->exec("INSERT INTO messages (channel_id, thread_id, user_id, data) VALUES (1, 1, 1, '{}'), (1, NULL, 1, '{}');"
                R"(UPDATE read_cursors SET data = '{"last_read_msg":9}' WHERE channel_id = 1 AND user_id = 2;)");
        for (const auto& [kept, counted] : counts) EXPECT_EQ(rows(*g, kept), rows(*g, counted)) << kept;
    }
}

TEST(DbOpen, DeletingAUserDeletesItsDeviceBindings) {
    th::TempDir tmp;
    auto database = db::open(tmp.path + "/sarvel.db");
    auto g = th::hold(*database);
    g->exec(
        "INSERT INTO users (id, email, data) VALUES (1, 'a@example.org', '{}'), (2, 'b@example.org', '{}');"
        "INSERT INTO device_bindings (lorimesh_addr, user_id, bound_at, last_seen) VALUES"
        " ('fd00::1', 1, 1, 1), ('fd00::2', 1, 1, 1), ('fd00::3', 2, 1, 1);"
        "DELETE FROM users WHERE id = 1;");
    EXPECT_EQ(text_scalar(*g, "SELECT group_concat(lorimesh_addr) FROM device_bindings"), "fd00::3");
    // A binding for a user that does not exist is refused.
    EXPECT_THROW(g->exec("INSERT INTO device_bindings (lorimesh_addr, user_id, bound_at, last_seen) VALUES "
                         "('fd00::4', 99, 1, 1)"),
                 db::DbError);
}

TEST(DbOpen, FailuresCarryTheStepText) {
    th::TempDir tmp;
    std::string file = tmp.path + "/plain";
    std::ofstream(file) << "not a directory";
    EXPECT_EQ(open_error(file + "/sarvel.db"), errors::os_error_text(EEXIST));
    EXPECT_EQ(open_error(file + "/sub/sarvel.db"), errors::os_error_text(ENOTDIR));

    std::string junk = tmp.path + "/junk.db";
    std::ofstream(junk) << std::string(4096, 'x');
    EXPECT_EQ(open_error(junk), "file is not a database");
}

TEST(DbWrapper, IdsAboveTheSignedRangeFailTheirStatement) {
    th::ScratchDb scratch;
    auto& c = scratch.conn;
    c.exec("CREATE TABLE t (id INTEGER)");
    auto st = c.prepare("INSERT INTO t (id) VALUES (?1)");
    st.bind_u64(1, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    st.run();
    st.reset();
    EXPECT_THROW(st.bind_u64(1, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1), db::DbError);
    EXPECT_THROW(st.bind_u64(1, std::numeric_limits<uint64_t>::max()), db::DbError);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM t"), 1);
    EXPECT_EQ(scalar(c, "SELECT id FROM t"), std::numeric_limits<int64_t>::max());
}

TEST(DbWrapper, TransactionsNeverStayOpen) {
    th::TempDir tmp;
    const std::string path = tmp.path + "/sarvel.db";
    auto database = db::open(path);
    // On a connection of its own a transaction is BEGIN ... COMMIT; inside a job it is a savepoint
    // inside the batch's transaction, which stays open until the batch commits.
    const auto check = [&](db::Connection& c, bool in_job) {
        const int64_t before = scalar(c, "SELECT COUNT(*) FROM workspaces");

        // An exception inside the scope rolls back.
        try {
            db::Transaction tx(c);
            c.exec("INSERT INTO workspaces (name, data) VALUES ('w', '{}')");
            throw std::runtime_error("boom");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(c.in_transaction(), in_job);
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM workspaces"), before);

        // A failing statement inside the scope rolls back what ran before it.
        try {
            db::Transaction tx(c);
            c.exec("INSERT INTO workspaces (name, data) VALUES ('w', '{}')");
            c.exec("INSERT INTO workspaces (name, data) VALUES (NULL, '{}')");
            tx.commit();
        } catch (const db::DbError&) {
        }
        EXPECT_EQ(c.in_transaction(), in_job);
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM workspaces"), before);

        // A COMMIT that fails (a deferred foreign-key violation) still rolls back.
        try {
            db::Transaction tx(c);
            c.exec("PRAGMA defer_foreign_keys = ON");
            c.exec("INSERT INTO device_bindings (lorimesh_addr, user_id, bound_at, last_seen) VALUES ('fd00::9', 42, 1, 1)");
            tx.commit();
            ADD_FAILURE() << "commit should fail";
        } catch (const db::DbError& e) {
            EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
        }
        EXPECT_EQ(c.in_transaction(), in_job);
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM device_bindings"), 0);

        // A committed transaction stays.
        {
            db::Transaction tx(c);
            c.exec("INSERT INTO workspaces (name, data) VALUES ('w', '{}')");
            tx.commit();
        }
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM workspaces"), before + 1);
        return before;
    };
    for (const bool in_job : {false, true}) {
        SCOPED_TRACE(in_job ? "inside a job" : "own connection");
        int64_t before = 0;
        if (in_job) {
            database->run([&](db::Job& job) { before = check(*job, true); });
        } else {
            auto own = db::Connection::open_file(path);
            own.exec("PRAGMA foreign_keys = ON");
            before = check(own, false);
        }
        // Nothing stayed open: a read sees what was committed, and only that.
        EXPECT_EQ(scalar(*database->read(), "SELECT COUNT(*) FROM workspaces"), before + 1);
        EXPECT_EQ(scalar(*database->read(), "SELECT COUNT(*) FROM device_bindings"), 0);
    }
}

TEST(DbWrapper, StrictReadsAndTextBinds) {
    th::ScratchDb scratch;
    auto& c = scratch.conn;
    auto st = c.prepare("SELECT 7, 'seven', NULL, CAST(x'ff' AS TEXT), ?1");
    st.bind(1, std::string_view());  // an empty view is the empty text, not NULL
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_int64(0), 7);
    EXPECT_THROW(st.get_text(0), db::DbError);
    EXPECT_THROW(st.get_int64(1), db::DbError);
    EXPECT_THROW(st.get_text(2), db::DbError);
    EXPECT_EQ(st.get_opt_text(2), std::nullopt);
    EXPECT_THROW(st.get_text(3), db::DbError);  // invalid UTF-8
    EXPECT_FALSE(st.is_null(4));
    EXPECT_EQ(st.get_text(4), "");
}

// Statements prepared on `c` and not yet finalized, cached ones included.
int live_statements(db::Connection& c) {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s; s = sqlite3_next_stmt(c.raw(), s)) ++n;
    return n;
}

int runs(const db::Statement& st) { return sqlite3_stmt_status(st.raw(), SQLITE_STMTSTATUS_RUN, 0); }

TEST(DbStatementCache, PreparedOnceAndHandedBackClean) {
    th::ScratchDb scratch;
    auto& c = scratch.conn;
    c.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);");
    const char* sql = "SELECT v, ?1 FROM t ORDER BY v";
    sqlite3_stmt* first = nullptr;
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE(call);
        auto st = c.prepare(sql);
        if (call == 1) first = st.raw();
        EXPECT_FALSE(sqlite3_stmt_busy(st.raw()));
        // The same statement each time, with the two runs of every earlier call: it was prepared once.
        EXPECT_EQ(st.raw(), first);
        EXPECT_EQ(runs(st), 2 * (call - 1));
        // Handed back reset and without the last call's binding, even when left with rows pending.
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_int64(0), 1);
        EXPECT_TRUE(st.is_null(1));
        st.reset();
        st.bind(1, call);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_int64(1), call);
    }
    EXPECT_EQ(live_statements(c), 1);
    // Transactions reuse their BEGIN and COMMIT too.
    for (int i = 0; i < 3; ++i) {
        db::Transaction tx(c);
        c.prepare("INSERT INTO t VALUES (?1)").bind(1, 10 + i).run();
        tx.commit();
    }
    EXPECT_EQ(live_statements(c), 4);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM t"), 6);
}

TEST(DbStatementCache, StatementInUseIsNeverHandedOutTwice) {
    th::ScratchDb scratch;
    auto& c = scratch.conn;
    c.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);");
    const char* sql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
    {
        auto outer = c.prepare(sql);
        outer.bind(1, 1);
        ASSERT_TRUE(outer.step());
        {
            // Nested use of the same text while the outer one is mid-rows gets its own statement.
            auto inner = c.prepare(sql);
            EXPECT_NE(inner.raw(), outer.raw());
            inner.bind(1, 2);
            ASSERT_TRUE(inner.step());
            EXPECT_EQ(inner.get_int64(0), 2);
            EXPECT_FALSE(inner.step());
        }
        EXPECT_EQ(outer.get_int64(0), 1);
        ASSERT_TRUE(outer.step());
        EXPECT_EQ(outer.get_int64(0), 2);
        // A moved statement is still the one in use.
        db::Statement moved = std::move(outer);
        auto again = c.prepare(sql);
        EXPECT_NE(again.raw(), moved.raw());
    }
    // One of each text is kept.
    EXPECT_EQ(live_statements(c), 1);
}

TEST(DbStatementCache, BoundedLeastRecentlyUsedFirst) {
    th::ScratchDb scratch;
    auto& c = scratch.conn;
    const std::string kept = "SELECT 'kept'";
    const int texts = static_cast<int>(db::STATEMENT_CACHE_LIMIT) + 20;
    for (int i = 0; i < texts; ++i) {
        c.prepare("SELECT " + std::to_string(i)).run();
        c.prepare(kept).run();  // used all the time, so never the one to go
    }
    EXPECT_EQ(live_statements(c), static_cast<int>(db::STATEMENT_CACHE_LIMIT));
    EXPECT_EQ(runs(c.prepare(kept)), texts);
    // A text that fails to prepare leaves nothing behind and can be tried again.
    EXPECT_THROW(c.prepare("SELECT * FROM missing"), db::DbError);
    EXPECT_THROW(c.prepare("SELECT * FROM missing"), db::DbError);
    EXPECT_EQ(live_statements(c), static_cast<int>(db::STATEMENT_CACHE_LIMIT));
}

TEST(DbStatementCache, PragmasAndSchemaChangesAreSeen) {
    th::ScratchDb scratch;
    auto& c = scratch.conn;
    c.exec("CREATE TABLE users (id INTEGER PRIMARY KEY, data TEXT)");
    auto count_columns = [&] {
        int n = 0;
        auto st = c.prepare("PRAGMA table_info(users)");
        while (st.step()) ++n;
        return n;
    };
    c.prepare("SELECT * FROM users").run();
    EXPECT_EQ(count_columns(), 2);
    db::add_user_column_if_missing(c, "role", "TEXT NOT NULL DEFAULT 'customer'");
    EXPECT_EQ(count_columns(), 3);
    db::add_user_column_if_missing(c, "role", "TEXT NOT NULL DEFAULT 'customer'");  // already there: nothing to do
    EXPECT_EQ(count_columns(), 3);
    // A kept statement sees the new column.
    auto st = c.prepare("SELECT * FROM users");
    st.run();
    EXPECT_EQ(st.column_count(), 3);
}

TEST(DbStatementCache, StatementMayOutliveItsConnection) {
    std::optional<db::Statement> left;
    {
        th::ScratchDb scratch;
        auto& c = scratch.conn;
        c.prepare("SELECT 1").run();  // one idle in the cache
        left.emplace(c.prepare("SELECT 2"));
        ASSERT_TRUE(left->step());
    }
    EXPECT_EQ(left->get_int64(0), 2);
    left.reset();  // finalized, and the cache freed with it
}

// A thread's read stays open for its next read only while nothing is committed: a write on
// the write connection, or by another connection to the file, is seen by the next read. A read left open is
// ended by the sweeper once out of date or unused, so a checkpoint that must wait for every reader
// gets through without the reading thread doing anything more. Reads are kept here right after a
// commit too, which the server does only after a quiet second.
TEST(DbReads, KeptReadSeesEveryCommitAndNeverHoldsBackACheckpoint) {
    th::TempDir tmp;
    const std::string path = tmp.path + "/sarvel.db";
    auto database = db::open(path);
    database->keep_reads_after_commit(std::chrono::milliseconds(0));
    auto other = db::Connection::open_file(path);
    other.exec("PRAGMA busy_timeout = 0");
    auto count = [&] { return scalar(*database->read(), "SELECT COUNT(*) FROM workspaces"); };
    const char* const INSERT = "INSERT INTO workspaces (name, data) VALUES ('w', '{}')";
    for (const bool through_writer : {true, false}) {
        SCOPED_TRACE(through_writer ? "through the write connection" : "another connection");
        const int64_t before = count();
        ASSERT_EQ(count(), before);  // this read takes over the one before
        if (through_writer) database->run([&](db::Job& job) { job->exec(INSERT); });
        else other.exec(INSERT);
        EXPECT_EQ(count(), before + 1);
    }
    // A large commit while this thread's read is kept: the commit's checkpoint stops short, and the
    // log is copied back all the same with nobody writing or reading again.
    count();
    database->run([](db::Job& job) {
        for (int i = 0; i < 1200; ++i)
            job->prepare("INSERT INTO workspaces (name, data) VALUES (?1, '{}')").bind(1, std::string(4000, 'w')).run();
    });
    EXPECT_TRUE(th::eventually([&] {
        auto [frames, copied] = wal_progress(path);
        return frames > 1000 && copied == frames;
    }));
    // The reading thread stays idle from here on; its read must not keep the log from being emptied.
    other.exec(INSERT);
    EXPECT_TRUE(th::eventually([&] {
        auto st = other.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        return st.step() && st.get_int64(0) == 0 && st.get_int64(1) == 0;
    }));
    EXPECT_TRUE(th::eventually([&] { return database->kept_reads() == 0; }));
}

// Reads are kept beside writes while the log is short. Once a commit fills it to its checkpoint
// size no read is kept, the ones kept before included: a kept read holds a slot of the WAL index,
// and while any slot is held the writer cannot start the log over, so it would grow with every
// commit. Once the log has been copied back and started over, reads are kept again.
TEST(DbReads, ReadsAreKeptBesideWritesUntilTheLogFills) {
    th::TempDir tmp;
    const std::string path = tmp.path + "/sarvel.db";
    auto database = db::open(path);
    // Only the log's length decides here, however slow the machine.
    database->keep_reads_after_commit(std::chrono::hours(1));
    const char* const COUNT = "SELECT COUNT(*) FROM workspaces";
    int64_t rows = 0;
    auto insert = [&](int n, size_t size) {
        database->run([&](db::Job& job) {
            for (int i = 0; i < n; ++i)
                job->prepare("INSERT INTO workspaces (name, data) VALUES (?1, '{}')").bind(1, std::string(size, 'w')).run();
        });
        rows += n;
    };
    // A read right after a commit sees it and is kept (the sweeper may end an unused one meanwhile: try again).
    auto kept_after_commit = [&] {
        return th::eventually([&] {
            insert(1, 1);
            EXPECT_EQ(scalar(*database->read(), COUNT), rows);
            return database->kept_reads() > 0;
        });
    };
    EXPECT_TRUE(kept_after_commit());
    // A kept read on a thread that then stays idle: the commit that fills the log ends it.
    std::atomic<bool> done{false};
    std::atomic<int64_t> idle_read{-1};
    std::thread idle([&] {
        idle_read = scalar(*database->read(), COUNT);
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_TRUE(th::eventually([&] { return idle_read.load() == rows; }));
    insert(1200, 4000);
    EXPECT_GT(wal_progress(path).first, 1000u);
    EXPECT_TRUE(th::eventually([&] { return database->kept_reads() == 0; }));
    EXPECT_EQ(scalar(*database->read(), COUNT), rows);
    EXPECT_EQ(database->kept_reads(), 0u);
    // Copied back with no read held, and started over by the next commit.
    EXPECT_TRUE(th::eventually([&] {
        auto [frames, copied] = wal_progress(path);
        return copied == frames;
    }));
    insert(1, 1);
    EXPECT_LT(wal_progress(path).first, 1000u);
    EXPECT_EQ(scalar(*database->read(), COUNT), rows);
    EXPECT_TRUE(kept_after_commit());
    done = true;
    idle.join();
}

// Steady writes beside threads that read between them: the log is still started over, again and
// again, rather than holding every commit.
TEST(DbReads, KeptReadsBesideSteadyWritesLetTheLogStartOver) {
    th::TempDir tmp;
    const std::string path = tmp.path + "/sarvel.db";
    auto database = db::open(path);
    database->keep_reads_after_commit(std::chrono::hours(1));
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                scalar(*database->read(), "SELECT COUNT(*) FROM workspaces");
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    // Each commit adds a frame or more to the log: fewer frames than commits at the end means it
    // was started over.
    constexpr int COMMITS = 3000;
    for (int i = 0; i < COMMITS; ++i)
        database->run([](db::Job& job) { job->exec("INSERT INTO workspaces (name, data) VALUES ('w', '{}')"); });
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_LT(wal_progress(path).first, static_cast<uint32_t>(COMMITS));
    EXPECT_EQ(scalar(*database->read(), "SELECT COUNT(*) FROM workspaces"), COMMITS);
}

// One snapshot for the whole of a read, nested reads of its thread included; the next read sees
// what was committed meanwhile, also under steady writes.
TEST(DbReads, OneSnapshotPerReadAndTheNextSeesEveryCommit) {
    th::TempDir tmp;
    const std::string path = tmp.path + "/sarvel.db";
    auto database = db::open(path);
    const char* const COUNT = "SELECT COUNT(*) FROM workspaces";
    for (int i = 0; i < 3; ++i) {
        {
            auto g = th::hold(*database);
            g->exec("INSERT INTO workspaces (name, data) VALUES ('w', '{}')");
            g.unlock();
        }
        EXPECT_EQ(scalar(*database->read(), COUNT), i + 1);
    }
    auto other = db::Connection::open_file(path);
    {
        auto r = database->read();
        EXPECT_EQ(scalar(*r, COUNT), 3);
        other.exec("INSERT INTO workspaces (name, data) VALUES ('w', '{}')");
        EXPECT_EQ(scalar(*r, COUNT), 3);
        EXPECT_EQ(scalar(*database->read(), COUNT), 3);
    }
    EXPECT_EQ(scalar(*database->read(), COUNT), 4);
}

TEST(DbLock, AWriteInsideAReadAndAStatementOutlivingItsJobAreRefused) {
    th::TempDir tmp;
    auto database = db::open(tmp.path + "/sarvel.db");
    {
        // A write decided inside a read would rest on the read's older snapshot.
        auto r = database->read();
        testing::internal::CaptureStdout();
        bool ran = false;
        EXPECT_THROW(database->run([&](db::Job&) { ran = true; }), db::LockError);
        EXPECT_FALSE(ran);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("a write asked for while this thread has a read open"),
                  std::string::npos);
    }
    EXPECT_NO_THROW(database->run([](db::Job& job) { job->exec("SELECT 1"); }));
    // A job that ends with a statement still out would leave it to race the next job. (The log
    // line naming it goes to standard output, which the death test does not see.)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::optional<db::Statement> st;
            database->run([&](db::Job& job) { st.emplace(job->prepare("SELECT 1")); });
        },
        testing::KilledBySignal(SIGABRT), "");
}

TEST(DbReads, AThreadThatEndsClosesItsReadConnection) {
    th::TempDir tmp;
    auto database = db::open(tmp.path + "/sarvel.db");
    const size_t before = database->read_connections();
    for (int i = 0; i < 8; ++i) {
        std::thread([&] { EXPECT_EQ(scalar(*database->read(), "SELECT COUNT(*) FROM users"), 0); }).join();
        EXPECT_EQ(database->read_connections(), before);
    }
    // A thread that outlives its database leaves nothing to close.
    std::atomic<bool> read{false}, gone{false};
    std::thread late([&] {
        scalar(*database->read(), "SELECT 1");
        read = true;
        while (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(th::eventually([&] { return read.load(); }));
    database.reset();
    gone = true;
    late.join();
}

// Mappings of `path` in this process (/proc/self/maps), by start address.
std::set<std::string> maps_of(const std::string& path) {
    std::ifstream in("/proc/self/maps");
    std::set<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            out.insert(line.substr(0, line.find('-')));
    return out;
}

// The library keeps no memory statistics (they cost one process-wide mutex on every allocation of
// every connection). Read connections of every thread share one map of the file, kept across
// commits and checkpoints: a commit must not make each reader unmap and fault its pages in again,
// nor each thread count the file in memory once more. What they read through it is the file as
// committed, also once a checkpoint has rewritten its pages, grown it or shrunk it.
TEST(DbReads, ReadsShareOneMapOfTheFileAcrossCommitsAndNoMemoryStatisticsAreKept) {
    ASSERT_TRUE(db::shared_read_map());
    th::TempDir tmp;
    const std::string path = tmp.path + "/sarvel.db";
    auto database = db::open(path);
    // Another connection writes: VACUUM runs outside a transaction, which no job is.
    auto other = db::Connection::open_file(path);
    other.exec("PRAGMA busy_timeout = 5000");
    auto write = [&](const std::string& sql) { other.exec(sql); };
    auto checkpoint = [&] {
        auto st = other.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_int64(0), 0);
    };
    // Every read ends before the next commit, as the server's do (a kept read would hold back the checkpoint).
    auto names = [&] {
        auto r = database->read();
        return text_scalar(*r, "SELECT COUNT(*) || ':' || COALESCE(SUM(LENGTH(name)), 0) || ':' || "
                               "COALESCE(MIN(substr(name, 1, 1)), '') FROM workspaces");
    };
    const std::string rows =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO workspaces (name, data) SELECT printf('%.*c', 3000, 'a'), '{}' FROM n";
    write(rows);
    checkpoint();
    EXPECT_EQ(names(), "300:900000:a");
    const auto first = maps_of(path);
    ASSERT_EQ(first.size(), 1u);

    struct Step {
        const char* what;
        std::string sql;
        std::string seen;
    } steps[] = {
        {"pages rewritten in place", "UPDATE workspaces SET name = printf('%.*c', 3000, 'b')", "300:900000:b"},
        {"the file grown", rows, "600:1800000:a"},
        {"the file shrunk", "DELETE FROM workspaces WHERE id > 10; VACUUM", "10:30000:b"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        write(step.sql);
        EXPECT_EQ(names(), step.seen);  // from the log
        checkpoint();
        EXPECT_EQ(names(), step.seen);  // from the file, through the map
        std::string other_thread;
        std::thread([&] { other_thread = names(); }).join();
        EXPECT_EQ(other_thread, step.seen);
        EXPECT_EQ(maps_of(path), first);
    }
    auto r = database->read();
    EXPECT_EQ(scalar(*r, "PRAGMA mmap_size"), static_cast<int64_t>(db::READ_MAP_BYTES));
    EXPECT_EQ(sqlite3_memory_used(), 0);
    EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

// A write asked for on the writer thread outside any job (from a job's `done`, say) is refused:
// waiting there for a batch would wait for itself.
TEST(DbLock, AWriteOnTheWriterThreadOutsideAJobIsRefused) {
    th::TempDir tmp;
    auto database = db::open(tmp.path + "/sarvel.db");
    database->run([](db::Job& job) { job->exec("CREATE TABLE t (v INTEGER)"); });
    std::promise<std::string> refused;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(database->writer().submit([](db::Job& job) { job->exec("INSERT INTO t VALUES (1)"); },
                                          [&](std::exception_ptr) {
                                              try {
                                                  database->run([](db::Job& job) { job->exec("INSERT INTO t VALUES (2)"); });
                                                  refused.set_value("ran");
                                              } catch (const db::LockError& e) {
                                                  refused.set_value(e.what());
                                              }
                                          }));
    EXPECT_EQ(refused.get_future().get(), "a write asked for on the writer thread outside any job");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(scalar(*database->read(), "SELECT COUNT(*) FROM t"), 1);
    EXPECT_EQ(scalar(*database->read(), "SELECT MAX(v) FROM t"), 1);
}

// A read beside a batch that runs does not wait for it, and sees what was committed before it only.
TEST(DbLock, AReadBesideARunningBatchSeesTheLastCommit) {
    th::TempDir tmp;
    auto database = db::open(tmp.path + "/sarvel.db");
    database->run([](db::Job& job) { job->exec("CREATE TABLE t (v INTEGER)"); });
    std::promise<void> inserted, release, done;
    auto released = release.get_future().share();
    ASSERT_TRUE(database->writer().submit(
        [&, released](db::Job& job) {
            job->exec("INSERT INTO t VALUES (1)");
            inserted.set_value();
            released.wait();  // test-only: a real job never waits
        },
        [&](std::exception_ptr) { done.set_value(); }));
    inserted.get_future().wait();
    EXPECT_EQ(scalar(*database->read(), "SELECT COUNT(*) FROM t"), 0);
    release.set_value();
    done.get_future().wait();
    EXPECT_EQ(scalar(*database->read(), "SELECT COUNT(*) FROM t"), 1);
}

// The real server: the database file after a first start, after a start on an older layout, and a
// start refused by duplicate e-mails.
TEST(DbServer, StartCreatesAndMigratesTheDatabaseFile) {
    {
        th::Server s;
        auto c = db::Connection::open_file(s.db_path);
        EXPECT_EQ(columns(c, "users"), USERS_COLUMNS);
        EXPECT_TRUE(has_object(c, "table", "device_bindings"));
        EXPECT_TRUE(has_object(c, "index", "idx_users_email"));
        EXPECT_EQ(scalar(c, "SELECT \"notnull\" FROM pragma_table_info('attachments') WHERE name = 'message_id'"), 0);
        EXPECT_EQ(text_scalar(c, "PRAGMA journal_mode"), "wal");  // stored in the file
        EXPECT_TRUE(s.wait_for_log("Database opened at " + s.db_path));
    }

    th::TempDir home;
    std::string data = home.path + "/mirn/var/data/mirn_tavrin";
    std::filesystem::create_directories(data);
    write_old_layout(data + "/sarvel.db");
    th::ServerOptions opts;
    opts.home = home.path;
    th::Server s(opts);
    auto c = db::Connection::open_file(s.db_path);
    EXPECT_EQ(columns(c, "users"),
              (Strings{"id", "email", "data", "created_at", "alias", "external_id", "role", "status",
                       "magic_token_hash", "magic_token_expires_at", "email_verified_at", "display_name"}));
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM users"), 3);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM attachments"), 2);
    EXPECT_EQ(scalar(c, "SELECT \"notnull\" FROM pragma_table_info('attachments') WHERE name = 'message_id'"), 0);
    EXPECT_TRUE(has_object(c, "index", "idx_users_external_id"));
    EXPECT_TRUE(has_object(c, "table", "device_bindings"));
}

TEST(DbServer, DuplicateEmailsEndStartup) {
    th::TempDir home;
    std::string data = home.path + "/mirn/var/data/mirn_tavrin";
    std::filesystem::create_directories(data);
    {
        auto c = db::Connection::open_file(data + "/sarvel.db");
        c.exec(
            "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT DEFAULT '', alias TEXT DEFAULT '',"
            " data TEXT NOT NULL, created_at TEXT DEFAULT (datetime('now')));"
            "INSERT INTO users (email, data) VALUES ('d@example.org', '{}'), ('d@example.org', '{}');");
    }
    th::ServerOptions opts;
    opts.home = home.path;
    opts.wait_ready = false;
    th::Server s(opts);
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_EQ(s.err().rfind("Error: L-04 migration aborted: 1 email value(s) appear on more than one row (e.g. "
                            "'d@example.org'\u00D72). Resolve",
                            0),
              0u)
        << s.err();
}
