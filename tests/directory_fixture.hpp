#pragma once
// An application state over a fresh database file, for calling the directory handlers directly,
// with helpers that write users, groups, members and rights straight into the tables.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "db.hpp"
#include "rpc_error.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

namespace dirtest {

using json = nlohmann::json;

// A scratch directory, in memory where the machine offers it (opening a database on disk costs a
// few synced writes, and these tests open many).
struct ScratchDir {
    std::string path;
    ScratchDir() {
        for (const char* base : {"/dev/shm", "/tmp"}) {
            std::string tmpl = std::string(base) + "/dirtest.XXXXXX";
            if (char* p = mkdtemp(tmpl.data())) {
                path = p;
                return;
            }
        }
        throw std::runtime_error("no scratch directory");
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
};

struct DirDb {
    ScratchDir dir;
    std::shared_ptr<AppState> state;

    // first_user_id > 0 makes user ids start above it, so they never equal group ids by chance.
    explicit DirDb(uint64_t first_user_id = 0) {
        state = th::local_state(dir.path + "/sarvel.db");
        if (first_user_id > 0)
            exec("INSERT INTO sqlite_sequence (name, seq) VALUES ('users', " + std::to_string(first_user_id - 1) + ")");
    }

    void exec(const std::string& sql) {
        auto g = th::hold(*state->db);
        g->exec(sql);
    }
    int64_t scalar(const std::string& sql) {
        auto g = th::hold(*state->db);
        auto st = g->prepare(sql);
        if (!st.step()) return -1;
        return st.get_int64(0);
    }
    std::string text(const std::string& sql) {
        auto g = th::hold(*state->db);
        auto st = g->prepare(sql);
        if (!st.step()) return "<no row>";
        return st.is_null(0) ? "<null>" : st.get_text(0);
    }
    uint64_t user(const std::string& name, const std::string& email = "") {
        auto g = th::hold(*state->db);
        g->prepare("INSERT INTO users (email, alias, data) VALUES (?1, '', '')").bind(1, email).run();
        auto id = static_cast<uint64_t>(g->last_insert_rowid());
        g->prepare("UPDATE users SET data = ?1 WHERE id = ?2")
            .bind(1, json{{"id", id}, {"name", name}, {"email", email}}.dump())
            .bind_u64(2, id)
            .run();
        return id;
    }
    uint64_t group(const std::string& name) {
        auto g = th::hold(*state->db);
        g->prepare("INSERT INTO groups (workspace_id, name, data) VALUES (0, ?1, '')").bind(1, name).run();
        auto id = static_cast<uint64_t>(g->last_insert_rowid());
        g->prepare("UPDATE groups SET data = ?1 WHERE id = ?2")
            .bind(1, json{{"id", id}, {"name", name}, {"workspace_ids", json::array()}}.dump())
            .bind_u64(2, id)
            .run();
        return id;
    }
    void member(uint64_t group_id, uint64_t member_id, const std::string& type = "user") {
        auto g = th::hold(*state->db);
        g->prepare("INSERT INTO group_members (group_id, member_id, member_type, data) VALUES (?1, ?2, ?3, ?4)")
            .bind_u64(1, group_id)
            .bind_u64(2, member_id)
            .bind(3, type)
            .bind(4, json{{"group_id", group_id}, {"member_id", member_id}, {"member_type", type}}.dump())
            .run();
    }
    void right(uint64_t group_id, const std::string& name, const std::string& ws_text = "[]") {
        auto g = th::hold(*state->db);
        g->prepare("INSERT OR REPLACE INTO group_rights (group_id, right, workspace_ids, data) VALUES (?1, ?2, ?3, ?4)")
            .bind_u64(1, group_id)
            .bind(2, name)
            .bind(3, ws_text)
            .bind(4, json{{"group_id", group_id}, {"right", name}}.dump())
            .run();
    }
    // A user in a fresh group holding `right_name`.
    uint64_t user_with(const std::string& right_name, const std::string& ws_text = "[]") {
        uint64_t u = user("holder of " + right_name);
        uint64_t g = group("g " + right_name);
        member(g, u);
        right(g, right_name, ws_text);
        return u;
    }
};

// A second connection to a running server's database file (write-ahead logging lets both write),
// for setting up people and reading what a call left.
struct ServerDb {
    db::Connection c;
    explicit ServerDb(const std::string& path) : c(db::Connection::open_file(path)) {
        // Waits out the server's commits however long a loaded machine makes them.
        c.exec("PRAGMA busy_timeout = 60000;");
    }
    // A person the identity proxy knows as `name` (external id and e-mail).
    uint64_t person(const std::string& name, const std::string& alias = "") {
        c.prepare("INSERT INTO users (email, alias, external_id, data) VALUES (?1, ?2, ?1, '')")
            .bind(1, name)
            .bind(2, alias)
            .run();
        auto id = static_cast<uint64_t>(c.last_insert_rowid());
        c.prepare("UPDATE users SET data = ?1 WHERE id = ?2")
            .bind(1, json{{"id", id}, {"name", name}, {"email", name}, {"alias", alias}}.dump())
            .bind_u64(2, id)
            .run();
        return id;
    }
    // Gives the user `right_name` through a new group; returns the group id.
    uint64_t grant(uint64_t user_id, const std::string& right_name) {
        c.prepare("INSERT INTO groups (workspace_id, name, data) VALUES (NULL, ?1, '{}')").bind(1, right_name).run();
        auto g = static_cast<uint64_t>(c.last_insert_rowid());
        c.prepare("INSERT INTO group_members (group_id, member_id, member_type, data) VALUES (?1, ?2, 'user', '{}')")
            .bind_u64(1, g)
            .bind_u64(2, user_id)
            .run();
        c.prepare("INSERT INTO group_rights (group_id, right, workspace_ids, data) VALUES (?1, ?2, '[]', '{}')")
            .bind_u64(1, g)
            .bind(2, right_name)
            .run();
        return g;
    }
    // `count` top-level comments of `user` in `ticket`, each `text`, written straight into the file
    // in one transaction (records and full-text rows as the server writes them): a large ticket in
    // a moment.
    void comments(uint64_t ticket, uint64_t user, size_t count, const std::string& text) {
        c.exec("BEGIN");
        for (size_t i = 0; i < count; ++i) {
            c.prepare("INSERT INTO messages (channel_id, thread_id, user_id, created_at, data) VALUES (?1, NULL, ?2, "
                      "'2026-01-01 00:00:00', '')")
                .bind_u64(1, ticket)
                .bind_u64(2, user)
                .run();
            const auto id = static_cast<uint64_t>(c.last_insert_rowid());
            const json rec = {{"channel_id", ticket}, {"content", text}, {"created_at", "2026-01-01 00:00:00"},
                              {"deleted_at", nullptr}, {"edited_at", nullptr}, {"id", id},
                              {"thread_id", nullptr}, {"updated_at", "2026-01-01 00:00:00"}, {"user_id", user}};
            c.prepare("UPDATE messages SET data = ?1 WHERE id = ?2").bind(1, rec.dump()).bind_u64(2, id).run();
            c.prepare("INSERT INTO messages_fts (rowid, content) VALUES (?1, ?2)").bind_u64(1, id).bind(2, text).run();
        }
        c.exec("COMMIT");
    }
    int64_t scalar(const std::string& sql) {
        auto st = c.prepare(sql);
        if (!st.step()) return -1;
        return st.is_null(0) ? -1 : st.get_int64(0);
    }
    std::string text(const std::string& sql) {
        auto st = c.prepare(sql);
        if (!st.step()) return "<no row>";
        return st.is_null(0) ? "<null>" : st.get_text(0);
    }
};

using th::code_of;
inline std::string message_of(const json& reply) {
    auto e = reply.find("error");
    return e == reply.end() ? std::string() : (*e)["message"].get<std::string>();
}

// Runs `f` and returns the RpcError it throws (code 0 when it throws none).
template <class F>
RpcError expect_error(F&& f) {
    try {
        f();
    } catch (const RpcError& e) {
        return e;
    }
    ADD_FAILURE() << "no RpcError thrown";
    return RpcError::internal(std::string("none thrown"));
}

}  // namespace dirtest
