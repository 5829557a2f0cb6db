#include "schema.hpp"

#include "db.hpp"
#include "fsutil.hpp"
#include "log.hpp"
#include "validation.hpp"

#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace db {
namespace {

// The tables as the first layout declared them; later columns come from the migrations below.
const char* const SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS workspaces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT DEFAULT '',
    alias TEXT DEFAULT '',
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS workspace_members (
    workspace_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    PRIMARY KEY (workspace_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_workspace_members_user ON workspace_members(user_id);
CREATE TABLE IF NOT EXISTS channels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_channels_workspace ON channels(workspace_id);
CREATE TABLE IF NOT EXISTS channel_members (
    channel_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    PRIMARY KEY (channel_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_channel_members_user ON channel_members(user_id);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    channel_id INTEGER NOT NULL,
    thread_id INTEGER,
    user_id INTEGER NOT NULL,
    created_at TEXT DEFAULT (datetime('now')),
    data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_channel ON messages(channel_id, created_at);
CREATE INDEX IF NOT EXISTS idx_messages_thread ON messages(thread_id, created_at);
CREATE INDEX IF NOT EXISTS idx_messages_user ON messages(user_id);
CREATE TABLE IF NOT EXISTS attachments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);
CREATE TABLE IF NOT EXISTS documents (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_documents_workspace ON documents(workspace_id);
CREATE TABLE IF NOT EXISTS document_collaborators (
    document_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    PRIMARY KEY (document_id, user_id)
);
CREATE TABLE IF NOT EXISTS read_cursors (
    channel_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    PRIMARY KEY (channel_id, user_id)
);
CREATE TABLE IF NOT EXISTS activity_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id INTEGER,
    user_id INTEGER,
    action TEXT NOT NULL,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_activity_workspace ON activity_log(workspace_id);
CREATE INDEX IF NOT EXISTS idx_activity_created ON activity_log(created_at);
CREATE TABLE IF NOT EXISTS groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id INTEGER,
    name TEXT NOT NULL,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_groups_workspace ON groups(workspace_id);
CREATE TABLE IF NOT EXISTS group_members (
    group_id INTEGER NOT NULL,
    member_id INTEGER NOT NULL,
    member_type TEXT NOT NULL CHECK(member_type IN ('user', 'group')),
    data TEXT NOT NULL,
    PRIMARY KEY (group_id, member_id)
);
CREATE INDEX IF NOT EXISTS idx_group_members_member ON group_members(member_id);
CREATE TABLE IF NOT EXISTS group_rights (
    group_id INTEGER NOT NULL,
    right TEXT NOT NULL CHECK(right IN ('admin', 'workspace_manage', 'channel_manage', 'workspace_admin', 'group_manage')),
    workspace_ids TEXT NOT NULL DEFAULT '[]',
    data TEXT NOT NULL,
    PRIMARY KEY (group_id, right)
);
CREATE INDEX IF NOT EXISTS idx_group_rights_group ON group_rights(group_id);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(content, content_rowid='id');
-- Staged files that a commit put in place, recorded in that commit: a start after a kill finishes
-- the moves in order. Rows are forgotten by a later commit once their move is done.
CREATE TABLE IF NOT EXISTS file_moves (
    id INTEGER PRIMARY KEY,
    staged TEXT NOT NULL,
    target TEXT NOT NULL
);
)SQL";

// Drops NOT NULL from attachments.message_id (pending uploads have no comment yet). The
// sqlite_sequence lines carry the id high-water mark over, so ids of deleted rows stay unused.
const char* const ATTACHMENTS_REBUILD_SQL = R"SQL(
BEGIN TRANSACTION;
CREATE TABLE IF NOT EXISTS attachments_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id INTEGER,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
INSERT INTO attachments_new SELECT * FROM attachments;
INSERT INTO sqlite_sequence(name, seq) SELECT 'attachments_new', 0 WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'attachments_new');
UPDATE sqlite_sequence SET seq = (SELECT MAX(seq) FROM sqlite_sequence WHERE name IN ('attachments', 'attachments_new')) WHERE name = 'attachments_new';
DROP TABLE attachments;
ALTER TABLE attachments_new RENAME TO attachments;
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);
COMMIT;
)SQL";

const char* const DEVICE_BINDINGS_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS device_bindings (
    lorimesh_addr TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_label TEXT,
    bound_at INTEGER NOT NULL,
    last_seen INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_device_bindings_user ON device_bindings(user_id);
)SQL";

// First column of the one row as a 64-bit integer; any failure counts as 0.
int64_t count_or_zero(Connection& c, const char* sql) {
    try {
        auto st = c.prepare(sql);
        if (!st.step()) return 0;
        return st.get_int64(0);
    } catch (const DbError&) {
        return 0;
    }
}

// Column names of `users` from PRAGMA table_info; rows that cannot be read are skipped.
bool users_has_column(Connection& c, std::string_view name) {
    auto st = c.prepare("PRAGMA table_info(users)");
    while (st.step()) {
        try {
            if (st.get_text(1) == name) return true;
        } catch (const DbError&) {
        }
    }
    return false;
}

// Runs a batch that may open a transaction; on failure nothing stays open on the connection.
void exec_batch_atomic(Connection& c, const char* sql) {
    try {
        c.exec(sql);
    } catch (...) {
        if (c.in_transaction()) sqlite3_exec(c.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// A set of tables kept by triggers in the transaction of every write (the server's and anyone
// else's). `pieces` are everything the set consists of, in creation order, each with the statement
// that creates it as sqlite_master keeps it (SQLite stores such a statement as written, without
// its ";"); `fill` fills the tables from the rows already there. REPLACE on a watched table would
// skip its delete triggers; nothing writes that way.
struct KeptPiece {
    std::string type, name, sql;
};
struct KeptTables {
    std::vector<KeptPiece> pieces;
    std::string fill;
};

// The four triggers on `messages` that keep a count of the rows for which `counted(row)` holds:
// `add` runs for a row that becomes counted, `remove` for one that stops being counted. An update
// of `columns` that leaves a counted row counted under the same key (`same_key`) changes nothing.
std::vector<KeptPiece> count_triggers(const std::string& name,
                                      const std::function<std::string(const std::string&)>& counted,
                                      const std::string& columns, const std::string& same_key, const std::string& add,
                                      const std::string& remove) {
    const std::string update = " AFTER UPDATE OF " + columns + " ON messages WHEN ";
    auto trigger = [&](const std::string& suffix, const std::string& rest) {
        return KeptPiece{"trigger", name + suffix, "CREATE TRIGGER " + name + suffix + rest};
    };
    return {trigger("_insert", " AFTER INSERT ON messages WHEN " + counted("new") + " BEGIN\n" + add + "END"),
            trigger("_delete", " AFTER DELETE ON messages WHEN " + counted("old") + " BEGIN\n" + remove + "END"),
            trigger("_update_old", update + counted("old") + " AND NOT (" + same_key + " AND " + counted("new") +
                                       ") BEGIN\n" + remove + "END"),
            trigger("_update_new", update + counted("new") + " AND NOT (" + same_key + " AND " + counted("old") +
                                       ") BEGIN\n" + add + "END")};
}

// Reply counts for thread.list: per root and ticket of the replies, the live replies and the
// root's created_at, so that the list walks only the roots that have replies, in its own order,
// and counts nothing. A row goes when its count reaches 0.
KeptTables thread_replies() {
    auto reply = [](const std::string& row) { return row + ".thread_id IS NOT NULL AND " + live_comment(row); };
    const std::string same_key = "old.thread_id IS new.thread_id AND old.channel_id IS new.channel_id";
    const std::string add =
        "INSERT INTO thread_replies (root_id, channel_id, created_at, replies)\n"
        "    VALUES (new.thread_id, new.channel_id, (SELECT created_at FROM messages WHERE id = new.thread_id), 1)\n"
        "    ON CONFLICT (root_id, channel_id) DO UPDATE SET replies = replies + 1;\n";
    const std::string remove =
        "UPDATE thread_replies SET replies = replies - 1 WHERE root_id = old.thread_id AND channel_id = old.channel_id;\n"
        "DELETE FROM thread_replies WHERE root_id = old.thread_id AND channel_id = old.channel_id AND replies <= 0;\n";
    KeptTables kept;
    kept.pieces = {
        {"table", "thread_replies",
         "CREATE TABLE thread_replies (\n"
         "    root_id INTEGER NOT NULL,\n"
         "    channel_id INTEGER NOT NULL,\n"
         "    created_at,\n"  // the root's, as stored: no affinity, so the order is the root's own
         "    replies INTEGER NOT NULL,\n"
         "    PRIMARY KEY (root_id, channel_id)\n"
         ") WITHOUT ROWID"},
        {"index", "idx_thread_replies_order",
         "CREATE INDEX idx_thread_replies_order ON thread_replies(channel_id, created_at, root_id, replies)"},
    };
    for (auto& t : count_triggers("thread_replies", reply, "data, thread_id, channel_id", same_key, add, remove))
        kept.pieces.push_back(std::move(t));
    // The root's created_at follows the row that holds its id (the look-up first: most new rows are no root yet).
    kept.pieces.push_back({"trigger", "thread_replies_root_insert",
                           "CREATE TRIGGER thread_replies_root_insert AFTER INSERT ON messages\n"
                           "    WHEN EXISTS (SELECT 1 FROM thread_replies WHERE root_id = new.id) BEGIN\n"
                           "UPDATE thread_replies SET created_at = new.created_at WHERE root_id = new.id;\nEND"});
    kept.pieces.push_back({"trigger", "thread_replies_root_update",
                           "CREATE TRIGGER thread_replies_root_update AFTER UPDATE OF id, created_at ON messages BEGIN\n"
                           "UPDATE thread_replies SET created_at = NULL WHERE root_id = old.id AND old.id IS NOT new.id;\n"
                           "UPDATE thread_replies SET created_at = new.created_at WHERE root_id = new.id;\nEND"});
    // The counts of the comments already there.
    kept.fill = "INSERT INTO thread_replies (root_id, channel_id, created_at, replies)\n"
                "    SELECT l.thread_id, l.channel_id, (SELECT r.created_at FROM messages r WHERE r.id = l.thread_id), COUNT(*)\n"
                "      FROM messages l INDEXED BY idx_messages_live\n"
                "     WHERE l.thread_id IS NOT NULL AND " + live_comment("l") + "\n"
                "     GROUP BY l.channel_id, l.thread_id;\n";
    return kept;
}

// Unread counts without counting: per ticket the live top-level comments (`live`, and how many of
// them have an id of 0 or below, which no cursor of 0 has read), and per read cursor its
// `last_read` (the cursor's last_read_msg as the count reads it; NULL when its record is not JSON)
// and `read_live`, the live top-level comments with an id up to it. Unread is then live minus
// read_live. A new comment moves only the cursors past it, so a post costs the same however many
// members its ticket has; a cursor moved counts only the comments after it.
KeptTables unread_counts() {
    auto top = [](const std::string& row) { return row + ".thread_id IS NULL AND " + live_comment(row); };
    const std::string same_key = "old.id IS new.id AND old.channel_id IS new.channel_id";
    auto change = [](const std::string& row, const char* op) {
        return std::string("INSERT INTO channel_top_counts (channel_id, live, nonpositive)\n"
                           "    VALUES (") + row + ".channel_id, " + op + "1, " + op + "(" + row + ".id <= 0))\n"
               "    ON CONFLICT (channel_id) DO UPDATE SET live = live + excluded.live,\n"
               "        nonpositive = nonpositive + excluded.nonpositive;\n"
               "UPDATE read_cursor_counts SET read_live = read_live " + op + " 1\n"
               "    WHERE channel_id = " + row + ".channel_id AND last_read >= " + row + ".id;\n";
    };
    const std::string add = change("new", "+"), remove = change("old", "-");
    // The counted comments of cursor row p with last_read p.l: from the end for a cursor past 0
    // (most cursors sit near the newest comment), from the start for one at 0 or below.
    auto counted = [](const char* cmp) {
        return std::string("(SELECT COUNT(*) FROM messages m INDEXED BY idx_messages_live\n"
                           "      WHERE m.channel_id = p.channel_id AND m.thread_id IS NULL AND m.id ") + cmp +
               " p.l AND " + live_comment("m") + ")";
    };
    auto cursors_from = [&](const std::string& source) {
        return "INSERT INTO read_cursor_counts (user_id, channel_id, last_read, read_live)\n"
               "    SELECT p.user_id, p.channel_id, p.l,\n"
               "           CASE WHEN p.l IS NULL THEN NULL WHEN p.l <= 0 THEN " + counted("<=") + "\n"
               "                ELSE COALESCE((SELECT live FROM channel_top_counts WHERE channel_id = p.channel_id), 0) - " +
               counted(">") + " END\n"
               "      FROM (SELECT user_id, channel_id, CASE WHEN json_valid(data) THEN\n"
               "                   COALESCE(CAST(json_extract(data, '$.last_read_msg') AS INTEGER), 0) END AS l\n"
               "              FROM " + source + ") p;\n";
    };
    const std::string put = cursors_from("(SELECT new.user_id AS user_id, new.channel_id AS channel_id, new.data AS data)");
    auto drop = [](const char* row) {
        return std::string("DELETE FROM read_cursor_counts WHERE user_id = ") + row + ".user_id AND channel_id = " + row +
               ".channel_id;\n";
    };
    KeptTables kept;
    kept.pieces = {
        {"table", "channel_top_counts",
         "CREATE TABLE channel_top_counts (\n"
         "    channel_id INTEGER NOT NULL PRIMARY KEY,\n"
         "    live INTEGER NOT NULL,\n"
         "    nonpositive INTEGER NOT NULL\n"
         ") WITHOUT ROWID"},
        {"table", "read_cursor_counts",
         "CREATE TABLE read_cursor_counts (\n"
         "    user_id INTEGER NOT NULL,\n"
         "    channel_id INTEGER NOT NULL,\n"
         "    last_read INTEGER,\n"
         "    read_live INTEGER,\n"
         "    PRIMARY KEY (user_id, channel_id)\n"
         ") WITHOUT ROWID"},
        {"index", "idx_read_cursor_counts_channel",
         "CREATE INDEX idx_read_cursor_counts_channel ON read_cursor_counts(channel_id, last_read)"},
    };
    for (auto& t : count_triggers("channel_top_counts", top, "id, data, thread_id, channel_id", same_key, add, remove))
        kept.pieces.push_back(std::move(t));
    kept.pieces.push_back({"trigger", "read_cursor_counts_insert",
                           "CREATE TRIGGER read_cursor_counts_insert AFTER INSERT ON read_cursors BEGIN\n" + drop("new") +
                               put + "END"});
    kept.pieces.push_back({"trigger", "read_cursor_counts_update",
                           "CREATE TRIGGER read_cursor_counts_update AFTER UPDATE ON read_cursors BEGIN\n" + drop("old") +
                               drop("new") + put + "END"});
    kept.pieces.push_back({"trigger", "read_cursor_counts_delete",
                           "CREATE TRIGGER read_cursor_counts_delete AFTER DELETE ON read_cursors BEGIN\n" + drop("old") +
                               "END"});
    // The counts of the comments and cursors already there, the comments first: the cursors use them.
    kept.fill = "INSERT INTO channel_top_counts (channel_id, live, nonpositive)\n"
                "    SELECT channel_id, COUNT(*), SUM(id <= 0) FROM messages l INDEXED BY idx_messages_live\n"
                "     WHERE l.thread_id IS NULL AND " + live_comment("l") + " GROUP BY channel_id;\n";
    kept.fill += cursors_from("read_cursors");
    return kept;
}

// Builds a set of kept tables, filled from the rows already there, unless every piece is there with
// the text this build creates it with: a database from before them, one whose triggers were
// dropped, or one where an older server left a piece of the same name that keeps its count another
// way (its counts cannot be trusted). One transaction, so an interrupted start leaves the old state
// and the next start does it again.
void ensure_kept(Connection& c, const KeptTables& kept) {
    std::unordered_map<std::string, std::string> present;  // "type name" -> its statement
    {
        auto st = c.prepare("SELECT type || ' ' || name, sql FROM sqlite_master WHERE sql IS NOT NULL");
        while (st.step()) present.emplace(st.get_text(0), st.get_text(1));
    }
    bool same = true;
    for (const auto& piece : kept.pieces) {
        auto it = present.find(piece.type + " " + piece.name);
        same = same && it != present.end() && it->second == piece.sql;
    }
    if (same) return;

    std::string sql = "BEGIN;\n";
    for (const auto& piece : kept.pieces) sql += "DROP " + piece.type + " IF EXISTS " + piece.name + ";\n";
    for (const auto& piece : kept.pieces) sql += piece.sql + ";\n";
    sql += kept.fill + "COMMIT;\n";
    exec_batch_atomic(c, sql.c_str());
}

std::string duplicate_email_message(const std::vector<std::pair<std::string, int64_t>>& rows) {
    std::string items;
    for (size_t i = 0; i < rows.size() && i < 5; ++i) {
        if (i) items += ", ";
        items += "'" + rows[i].first + "'\u00D7" + std::to_string(rows[i].second);
    }
    return "L-04 migration aborted: " + std::to_string(rows.size()) +
           " email value(s) appear on more than one row (e.g. " + items +
           "). Resolve by collapsing duplicates before restart \u2014 e.g. SELECT id, email, alias, role FROM users "
           "WHERE email IN (SELECT email FROM users WHERE email != '' GROUP BY email HAVING COUNT(*) > 1) ORDER BY "
           "email, id; \u2014 then DELETE the dupes, re-run startup.";
}

void open_steps(Connection& c) {
    // Settings.
    c.exec("PRAGMA journal_mode = WAL;\nPRAGMA foreign_keys = ON;");
    sqlite3_busy_timeout(c.raw(), BUSY_TIMEOUT_MS);

    // Schema.
    c.exec(SCHEMA_SQL);

    // Full-text backfill: best effort, failures are dropped.
    if (count_or_zero(c, "SELECT COUNT(*) FROM messages_fts") < count_or_zero(c, "SELECT COUNT(*) FROM messages")) {
        try {
            c.exec(
                "INSERT OR IGNORE INTO messages_fts(rowid, content) SELECT id, json_extract(data, '$.content') FROM "
                "messages WHERE json_extract(data, '$.deleted_at') IS NULL AND id NOT IN (SELECT rowid FROM "
                "messages_fts);");
        } catch (const DbError&) {
        }
    }

    // users.alias.
    if (!users_has_column(c, "alias")) c.exec("ALTER TABLE users ADD COLUMN alias TEXT DEFAULT '';");

    // users.external_id with its partial unique index.
    if (!users_has_column(c, "external_id"))
        exec_batch_atomic(c,
                          "ALTER TABLE users ADD COLUMN external_id TEXT DEFAULT '';\nCREATE UNIQUE INDEX IF NOT "
                          "EXISTS idx_users_external_id ON users(external_id) WHERE external_id != '';");

    // attachments.message_id becomes NULL-able.
    bool rebuild = false;
    {
        auto st = c.prepare("PRAGMA table_info(attachments)");
        while (st.step()) {
            try {
                std::string name = st.get_text(1);
                int64_t notnull = st.get_int64(3);
                if (name == "message_id" && notnull == 1) rebuild = true;
            } catch (const DbError&) {
            }
        }
    }
    if (rebuild) exec_batch_atomic(c, ATTACHMENTS_REBUILD_SQL);

    add_user_column_if_missing(c, "role", "TEXT NOT NULL DEFAULT 'customer'");
    add_user_column_if_missing(c, "status", "TEXT NOT NULL DEFAULT 'active'");
    add_user_column_if_missing(c, "magic_token_hash", "TEXT");
    add_user_column_if_missing(c, "magic_token_expires_at", "INTEGER");
    add_user_column_if_missing(c, "email_verified_at", "INTEGER");
    add_user_column_if_missing(c, "display_name", "TEXT");

    // Refuse to enforce unique e-mails over rows that already break the rule.
    std::vector<std::pair<std::string, int64_t>> dups;
    {
        auto st = c.prepare(
            "SELECT email, COUNT(*) AS n FROM users WHERE email IS NOT NULL AND email != '' GROUP BY email HAVING n > 1");
        while (st.step()) {
            try {
                dups.emplace_back(st.get_text(0), st.get_int64(1));
            } catch (const DbError&) {
            }
        }
    }
    if (!dups.empty()) throw errors::Error(duplicate_email_message(dups));

    c.exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_users_email ON users(email) WHERE email != '';");

    exec_batch_atomic(c, DEVICE_BINDINGS_SQL);

    // Read paths: the live comments of a ticket, top-level ones (thread_id NULL) by id and replies
    // by root. Unread counts walk (channel_id, NULL, rowid) from the cursor on from the index alone,
    // so their cost follows the counted rows; the reply counts are filled from it. It replaces the
    // plain index on channel_id that the unread counts used before.
    c.exec("CREATE INDEX IF NOT EXISTS idx_messages_live ON messages(channel_id, thread_id) WHERE " +
           live_comment("") + ";\nDROP INDEX IF EXISTS idx_messages_channel_id;");
    ensure_kept(c, thread_replies());
    ensure_kept(c, unread_counts());
    // The tickets not archived, for the unread counts. A record that is not JSON counts as open.
    c.exec("CREATE INDEX IF NOT EXISTS idx_channels_open ON channels(id, workspace_id) WHERE " + open_channel("") + ";");
    // The pins of a ticket. The expression must stay the one the pin statements repeat (a partial
    // index is used only then); json_valid keeps the empty placeholder of a new row insertable.
    c.exec(
        "CREATE INDEX IF NOT EXISTS idx_messages_pinned ON messages(channel_id, created_at) WHERE CASE WHEN "
        "json_valid(data) THEN json_extract(data, '$.pinned') = 1 AND json_extract(data, '$.deleted_at') IS NULL ELSE 0 "
        "END;");
}

}  // namespace

std::string live_comment(const std::string& alias) {
    const std::string data = alias.empty() ? "data" : alias + ".data";
    return "CASE WHEN json_valid(" + data + ") THEN json_type(" + data + ", '$.deleted_at') IS NOT 'text' ELSE 0 END";
}

std::string open_channel(const std::string& alias) {
    const std::string data = alias.empty() ? "data" : alias + ".data";
    return "CASE WHEN json_valid(" + data + ") THEN json_extract(" + data + ", '$.archived_at') IS NULL ELSE 1 END";
}

std::unique_ptr<Database> open(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (int e = fsutil::create_dir_all(path.substr(0, slash)); e != 0) throw errors::os_error(e);
    }
    try {
        Connection c = Connection::open_file(path);
        open_steps(c);
        return std::make_unique<Database>(std::move(c), path);
    } catch (const DbError& e) {
        throw errors::Error(e.what());
    }
}

void add_user_column_if_missing(Connection& conn, const std::string& name, const std::string& type) {
    if (users_has_column(conn, name)) return;
    conn.exec("ALTER TABLE users ADD COLUMN " + name + " " + type + ";");
}

}  // namespace db
