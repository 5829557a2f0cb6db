#pragma once
// A running server with people, a workspace and tickets, for the black-box tests of the
// conversation methods. Both authentication modes: in `proxy` mode callers are named by
// X-Mirn-User, in `dev` mode by the caller_id they pass.
//
// People, groups, rights, the workspace, tickets and their members are made through the API by an
// administrator seeded into the database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "directory_fixture.hpp"
#include "support/frames.hpp"
#include "support/harness.hpp"

namespace commenttest {

using json = nlohmann::json;

enum class Mode { Proxy, Dev };

inline std::string mode_name(const testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::Proxy ? "proxy" : "dev";
}

inline th::ServerOptions options_for(Mode mode) {
    th::ServerOptions o;
    o.args = {"--auth-mode", mode == Mode::Proxy ? "proxy" : "dev"};
    return o;
}

struct Desk {
    Mode mode;
    th::Server srv;
    mutable dirtest::ServerDb db;  // read from const helpers
    // Subscribed at once, so that it is registered long before the first event of a test.
    th::EventsClient events;
    uint64_t root = 0;  // holds `admin`
    uint64_t ws = 0;

    explicit Desk(Mode m)
        : mode(m), srv(options_for(m)), db(srv.db_path), events(srv.events_sock) {
        root = db.person("root@example.org");
        db.grant(root, "admin");
        ws = ok(call(root, "workspace.create", {{"name", "Help desk"}}))["id"].get<uint64_t>();
    }

    // A call made as `who`.
    json call(uint64_t who, const std::string& method, json params = json::object()) const {
        if (mode == Mode::Proxy) return srv.rpc_as(email_of(who), method, params);
        params["caller_id"] = who;
        return srv.rpc(method, params);
    }
    // A call that names nobody.
    json anonymous(const std::string& method, json params = json::object()) const { return srv.rpc(method, params); }

    static json ok(const json& reply) {
        EXPECT_FALSE(reply.contains("error")) << reply.dump();
        return reply.contains("result") ? reply["result"] : json();
    }

    std::string email_of(uint64_t who) const {
        return db.text("SELECT email FROM users WHERE id = " + std::to_string(who));
    }

    // A person made by the administrator through user.create.
    uint64_t person(const std::string& local_part) {
        return ok(call(root, "user.create", {{"name", local_part}, {"email", local_part + "@example.org"}}))["id"]
            .get<uint64_t>();
    }
    // A person holding `right` in every workspace, through a group made by the administrator.
    uint64_t holder(const std::string& local_part, const std::string& right) {
        uint64_t u = person(local_part);
        uint64_t g = ok(call(root, "group.create", {{"name", "holders of " + right + " " + local_part}}))["id"]
                         .get<uint64_t>();
        ok(call(root, "group.rights.set", {{"group_id", g}, {"rights", json::array({json{{"right", right}}})}}));
        ok(call(root, "group.member.add", {{"group_id", g}, {"member_id", u}, {"member_type", "user"}}));
        return u;
    }
    void workspace_member(uint64_t user) {
        db.c.prepare("INSERT OR IGNORE INTO workspace_members (workspace_id, user_id, data) VALUES (?1, ?2, '{}')")
            .bind_u64(1, ws)
            .bind_u64(2, user)
            .run();
    }

    // A ticket of the workspace, made by the administrator; the first member is its admin.
    uint64_t ticket(const std::vector<uint64_t>& members, bool is_private = false, const std::string& kind = "channel",
                    std::optional<uint64_t> workspace = std::nullopt) {
        json p = {{"workspace_id", workspace.value_or(ws)}, {"name", "ticket"}, {"is_private", is_private}, {"kind", kind}};
        if (!members.empty()) p["created_by"] = members.front();
        const auto id = ok(call(root, "channel.create", p))["id"].get<uint64_t>();
        for (size_t i = 1; i < members.size(); ++i) join(id, members[i]);
        return id;
    }
    void join(uint64_t ticket_id, uint64_t user, const std::string& role = "member") {
        ok(call(root, "channel.member.add", {{"channel_id", ticket_id}, {"user_id", user}, {"role", role}}));
    }

    // A pending upload as attachment.upload leaves it (no comment yet).
    uint64_t pending_upload(std::optional<uint64_t> uploaded_by, const std::string& created_at,
                            const std::string& filename = "notes.txt") {
        db.c.prepare("INSERT INTO attachments (message_id, data, created_at) VALUES (NULL, '', ?1)")
            .bind(1, created_at)
            .run();
        const auto id = static_cast<uint64_t>(db.c.last_insert_rowid());
        json rec = {{"created_at", created_at},
                    {"filename", filename},
                    {"id", id},
                    {"message_id", nullptr},
                    {"mime_type", "text/plain"},
                    {"size_bytes", 5},
                    {"storage_path", "attachments/" + std::to_string(ws) + "/" + std::to_string(id) + "/" + filename},
                    {"uploaded_by", uploaded_by ? json(*uploaded_by) : json(nullptr)},
                    {"workspace_id", ws}};
        db.c.prepare("UPDATE attachments SET data = ?1 WHERE id = ?2").bind(1, rec.dump()).bind_u64(2, id).run();
        return id;
    }

    json stored(const std::string& table, uint64_t id) const {
        return json::parse(db.text("SELECT data FROM " + table + " WHERE id = " + std::to_string(id)));
    }
    // How many rows of `table` (a name from the test itself) match `where`.
    int64_t count(const std::string& table, const std::string& where = "1") const {
        return db.scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }

    // The newest activity row: action, data, workspace and user (-1 for null).
    json last_activity() const {
        const std::string last = " FROM activity_log ORDER BY id DESC LIMIT 1";
        return json{{"action", db.text("SELECT action" + last)},
                    {"data", json::parse(db.text("SELECT data" + last))},
                    {"workspace_id", db.scalar("SELECT workspace_id" + last)},
                    {"user_id", db.scalar("SELECT user_id" + last)}};
    }

    // The next event of `type`, its envelope; fails the test when none comes.
    nlohmann::ordered_json next_event(const std::string& type) {
        auto e = events.wait_for_event(type);
        EXPECT_TRUE(e.has_value()) << "no " << type << " event";
        return e.value_or(nlohmann::ordered_json::object());
    }
};

// The error of a reply: {code, message, data} (data null when absent); code 0 for a result.
inline json error_of(const json& reply) {
    auto e = reply.find("error");
    if (e == reply.end()) return json{{"code", 0}};
    return json{{"code", (*e)["code"]}, {"message", (*e)["message"]}, {"data", e->value("data", json())}};
}

// The recipients of an envelope, sorted.
inline std::vector<uint64_t> recipients(const nlohmann::ordered_json& envelope) {
    std::vector<uint64_t> out;
    for (const auto& r : envelope.at("recipients")) out.push_back(r.get<uint64_t>());
    std::sort(out.begin(), out.end());
    return out;
}

constexpr uint64_t BEYOND_I64 = 9223372036854775808ull;

inline std::string s(uint64_t id) { return std::to_string(id); }
inline json plain(const nlohmann::ordered_json& j) { return json::parse(j.dump()); }

// Expected error: code, message (empty: not checked) and data keys that must be present as given.
struct Expect {
    int code;
    std::string message;
    json data = json::object();
};

inline void expect_error(const json& reply, const Expect& want) {
    json e = error_of(reply);
    EXPECT_EQ(e["code"], want.code) << reply.dump();
    if (!want.message.empty()) {
        EXPECT_EQ(e["message"], want.message);
    }
    for (const auto& [k, v] : want.data.items()) EXPECT_EQ(e["data"].value(k, json()), v) << "data key " << k;
}

}  // namespace commenttest
