#include "handlers/presence.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "fanout.hpp"
#include "handlers/channel.hpp"
#include "handlers/handlers.hpp"
#include "handlers/params.hpp"
#include "handlers/permissions.hpp"
#include "handlers/records.hpp"
#include "log.hpp"
#include "rpc_error.hpp"

namespace handlers::presence {
namespace {

namespace perm = handlers::permissions;
using fanout::UserEvent;

constexpr std::string_view TARGET = "mirn_tavrin_server::handlers::presence";
constexpr const char* UPDATE_USER = "UPDATE users SET data = ?1 WHERE id = ?2";

std::optional<std::string> string_key(const json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

json key_or_null(const json& rec, const char* key) {
    auto it = rec.find(key);
    return it == rec.end() ? json(nullptr) : *it;
}

// Everyone sharing a workspace with the user; a failed look-up only empties the audience.
std::vector<uint64_t> audience_of(db::Connection& c, uint64_t user) {
    try {
        return fanout::presence_audience(c, user);
    } catch (const db::DbError&) {
        return {};
    }
}

// A failed look-up only leaves the user out of the audience.
bool readable_by(db::Connection& c, uint64_t user, uint64_t ticket_id, const json& ticket) {
    if (user == 0) return false;
    try {
        return channel::may_read(c, user, ticket_id, ticket);
    } catch (const db::DbError&) {
    } catch (const RpcError&) {
    }
    return false;
}

// Reads the user record, lets `patch` change it, stamps last_seen and writes it back, all in one
// job so concurrent presence calls never lose each other's keys. The event that
// `make_event(record before the write)` builds goes to the user's colleagues after its commit.
template <class Patch, class MakeEvent>
void write_presence(AppState& state, std::string_view what, uint64_t user, const std::string& now, Patch&& patch,
                    MakeEvent&& make_event) {
    with_write(state, what, [&](db::Connection& c, Events& events) {
        json rec = load_user_row(c, user);
        UserEvent event = make_event(rec);
        patch(rec);
        rec["last_seen"] = now;
        records::write_record(c, UPDATE_USER, user, rec);
        events.add(fanout::Audience::Users{audience_of(c, user)}, std::move(event));
        return 0;
    });
}

size_t code_points(const std::string& s) {
    size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

std::optional<int64_t> parse_utc(const std::string& text) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!end || *end != '\0') return std::nullopt;
    return static_cast<int64_t>(::timegm(&tm));
}

std::string effective_status(const json& rec, int64_t now) {
    std::string status = string_key(rec, "status").value_or("offline");
    if (status == "offline") return status;
    auto seen = string_key(rec, "last_seen");
    if (!seen) return "offline";
    auto at = parse_utc(*seen);
    if (!at) return status;
    return now - *at > PRESENCE_STALE_SECS ? "offline" : status;
}

json presence_record(const std::string& text, int64_t now) {
    json rec = records::parse_record(text).value_or(json::object());
    if (!rec.is_object()) rec = json::object();
    return json{{"last_seen", key_or_null(rec, "last_seen")},
                {"name", key_or_null(rec, "name")},
                {"status", effective_status(rec, now)},
                {"status_text", key_or_null(rec, "status_text")},
                {"user_id", key_or_null(rec, "id")}};
}

}  // namespace

View::View(db::Connection& conn, std::optional<uint64_t> caller, Scope scope)
    : conn_(conn), caller_(params::nonzero(caller)) {
    if (!caller_) {
        everyone_ = perm::is_dev_mode();
        if (everyone_) tickets_.emplace(conn, caller_);
        return;
    }
    if (scope == Scope::Many) {
        const auto audience = fanout::presence_audience(conn, *caller_);
        audience_.emplace(audience.begin(), audience.end());
    }
    tickets_.emplace(conn, caller_);
}

bool View::colleague(uint64_t user_id) {
    if (everyone_) return true;
    if (!caller_) return false;
    if (user_id == *caller_) return true;
    if (audience_) return audience_->count(user_id) > 0;
    return fanout::in_presence_audience(conn_, *caller_, user_id);
}

bool View::may_read_ticket(uint64_t ticket_id) {
    auto [it, fresh] = readable_.try_emplace(ticket_id, false);
    if (fresh) it->second = tickets_->may_read_id(ticket_id);
    return it->second;
}

namespace {
// The two forms of a record the rule applies to, parsed or as stored.
std::optional<json> member_of(const json& rec, const char* key) {
    auto it = rec.find(key);
    return it == rec.end() ? std::nullopt : std::optional<json>(*it);
}
std::optional<json> member_of(const records::StoredRecord& rec, const char* key) { return rec.value(key); }
void set_null(json& rec, const char* key) { rec[key] = nullptr; }
void set_null(records::StoredRecord& rec, const char* key) { rec.set(key, nullptr); }
}  // namespace

template <class Record>
void View::hide(uint64_t user_id, Record& record) {
    if (!record.is_object()) return;
    if (!colleague(user_id)) {
        for (const char* key : {"last_seen", "status", "status_text", "viewing_channel_id"}) set_null(record, key);
        return;
    }
    const auto viewing = member_of(record, "viewing_channel_id");
    if (!viewing || viewing->is_null()) return;
    const auto ticket = params::as_id(*viewing);
    if (!ticket || !may_read_ticket(*ticket)) set_null(record, "viewing_channel_id");
}

void View::apply(uint64_t user_id, json& record) { hide(user_id, record); }
void View::apply(uint64_t user_id, records::StoredRecord& record) { hide(user_id, record); }

json load_user_row(db::Connection& conn, uint64_t id) {
    auto rec = records::read_object(conn, "SELECT data FROM users WHERE id = ?1", id, "user");
    if (!rec) throw RpcError::not_found("User " + std::to_string(id) + " not found");
    return std::move(*rec);
}

json mark_connection(AppState& state, json params) {
    const uint64_t user = resolve_self_user_id(params);
    auto online = params.find("online");
    if (online == params.end() || !online->is_boolean())
        throw RpcError::invalid_field("online: bool required", "online", "missing");
    const std::string status = online->get<bool>() ? "online" : "offline";
    const std::string now = records::now_text();
    write_presence(
        state, "presence.mark_connection", user, now, [&](json& rec) { rec["status"] = status; },
        [&](const json& rec) {
            return UserEvent::PresenceUpdate{user, status, now, string_key(rec, "status_text")};
        });
    return json{{"last_seen", now}, {"status", status}, {"user_id", user}};
}

json set_status_text(AppState& state, json params) {
    const uint64_t user = resolve_self_user_id(params);
    auto given = params.find("status_text");
    const std::string text = given != params.end() && given->is_string() ? given->get<std::string>() : std::string();
    if (code_points(text) > 100)
        throw RpcError::invalid_field("status_text too long (max 100 chars)", "status_text", "too_long");
    const std::string now = records::now_text();
    write_presence(
        state, "presence.set_status_text", user, now, [&](json& rec) { rec["status_text"] = text; },
        [&](const json& rec) {
            return UserEvent::PresenceUpdate{user, string_key(rec, "status").value_or("offline"), now, text};
        });
    return json{{"last_seen", now}, {"status_text", text}, {"user_id", user}};
}

json set_viewing_ticket(AppState& state, json params) {
    const uint64_t user = resolve_self_user_id(params);
    const auto ticket = params::id_param(params, "ticket_id");
    const json ticket_json = ticket ? json(*ticket) : json(nullptr);
    const std::string now = records::now_text();
    with_write(state, "presence.set_viewing_ticket", [&](db::Connection& c, Events& events) {
        std::optional<json> viewed;
        if (ticket) {
            viewed = channel::load(c, *ticket);
            if (!viewed) throw RpcError::not_found("Ticket " + std::to_string(*ticket) + " not found");
        }
        json rec = load_user_row(c, user);
        rec["viewing_channel_id"] = ticket_json;
        rec["last_seen"] = now;
        records::write_record(c, UPDATE_USER, user, rec);
        // Which ticket is open is told only to those who may read it.
        std::vector<uint64_t> audience = audience_of(c, user);
        if (viewed)
            std::erase_if(audience, [&](uint64_t u) { return !readable_by(c, u, *ticket, *viewed); });
        events.add(fanout::Audience::Users{std::move(audience)}, UserEvent::PresenceViewingChannel{user, ticket});
        return 0;
    });
    return json{{"ticket_id", ticket_json}, {"user_id", user}};
}

json list(AppState& state, json params) {
    const auto ws = params::id_param(params, "workspace_id");
    const auto caller = params::nonzero(params::json_caller(params));
    return with_read(state, "presence.list", [&](db::Connection& c) {
        if (!caller && !perm::is_dev_mode()) throw RpcError::unauthenticated();
        const auto now = static_cast<int64_t>(std::time(nullptr));
        // Presence is for colleagues: the caller sees the people it shares a workspace with.
        std::optional<db::Statement> st;
        if (ws) {
            if (caller && !perm::is_workspace_member(c, *ws, *caller) && !perm::permitted(c, caller, "channel.update", ws))
                throw RpcError::permission_denied("caller '" + std::to_string(*caller) +
                                                  "' may not list the presence of workspace " + std::to_string(*ws));
            st.emplace(c.prepare("SELECT u.data FROM users u JOIN workspace_members wm ON wm.user_id = u.id "
                                 "WHERE wm.workspace_id = ?1"));
            st->bind_u64(1, *ws);
        } else if (caller) {
            st.emplace(c.prepare("SELECT data FROM users WHERE id = ?1 OR id IN (SELECT other.user_id FROM "
                                 "workspace_members AS me JOIN workspace_members AS other ON other.workspace_id = "
                                 "me.workspace_id WHERE me.user_id = ?1)"));
            st->bind_u64(1, *caller);
        } else {
            st.emplace(c.prepare("SELECT data FROM users"));
        }
        json out = json::array();
        while (st->step()) out.push_back(presence_record(st->get_text(0), now));
        return out;
    });
}

json update(AppState& state, json params) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (auto caller = params::json_caller(params)) fields.emplace_back("caller_id", std::to_string(*caller));
    logging::warn(TARGET, "presence.update is deprecated; use presence.set_status_text (status field ignored)", fields);
    return set_status_text(state, std::move(params));
}

}  // namespace handlers::presence
