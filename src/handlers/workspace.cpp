/*
 * Serves the workspace calls: reading one, listing them, creating, updating and deleting. A
 * workspace is one row whose data column holds the whole record as JSON text, beside name and
 * created_at columns that SQL can use directly. Reads return that JSON. Writes parse their input
 * first, then inside with_write check the caller's permission, change the row and log an activity
 * entry. Because name lives both in its column and in the JSON, code that changes one has to
 * change the other.
 */
#include "handlers/workspace.hpp"

#include <string>
#include <utility>

#include "app_state.hpp"
#include "handlers/activity.hpp"
#include "handlers/handlers.hpp"
#include "handlers/params.hpp"
#include "handlers/records.hpp"
#include "handlers/inputs.hpp"
#include "handlers/permissions.hpp"
#include "log.hpp"
#include "rpc_error.hpp"
#include "validation.hpp"

namespace handlers::workspace {
namespace {

using namespace handlers::params;
using namespace handlers::records;
using handlers::activity::log_activity_or_warn;
namespace perm = handlers::permissions;

constexpr std::string_view TARGET = "mirn_tavrin_server::handlers::workspace";
constexpr const char* SELECT_WORKSPACE = "SELECT data FROM workspaces WHERE id = ?1";

std::string not_found_text(uint64_t id) { return "Workspace " + std::to_string(id) + " not found"; }

}  // namespace

json get(AppState& state, json params) {
    uint64_t id = require_id(params, "id");
    return with_read(state, "workspace.get", [&](db::Connection& c) {
        auto rec = read_object(c, SELECT_WORKSPACE, id, "workspace");
        if (!rec) throw RpcError::not_found(not_found_text(id));
        return std::move(*rec);
    });
}

json list(AppState& state, json) {
    // The snapshot ends before the records are parsed.
    auto texts = with_read(state, "workspace.list", [&](db::Connection& c) {
        // Sorts on the created_at column, newest first, so no JSON has to be opened to order the
        // rows.
        return text_list(c, "SELECT data FROM workspaces ORDER BY created_at DESC");
    });
    return guarded("workspace.list", [&] { return parse_list(texts, true); });
}

json create(AppState& state, json params) {
    auto rec = validation::parse_input<handlers::inputs::WorkspaceCreate>(std::move(params));
    return with_write(state, "workspace.create", [&](db::Connection& c) {
        // The result is not used, so a refusal can only arrive as an exception; it has to come
        // before the first write. The scope argument is nullopt because no workspace exists yet.
        perm::check_permission(c, rec.caller_id, "workspace.create", std::nullopt);
        // Taken once, so the created_at column and the record's created_at and updated_at all
        // start out equal.
        const std::string now = now_text();
        const std::string name = rec.name.as_str();

        db::Transaction tx(c);
        // The record carries its own id, which is known only after the insert: the row goes in
        // with empty data, and the second statement then fills it. An absent description or
        // avatar_url is stored as an empty string, so both keys are present in a new record.
        json ws = insert_record(c,
                                std::move(c.prepare("INSERT INTO workspaces (name, data, created_at) VALUES (?1, '', ?2)")
                                              .bind(1, name)
                                              .bind(2, now)),
                                "UPDATE workspaces SET data = ?1 WHERE id = ?2",
                                json{
                                    {"name", name},
                                    {"description", rec.description ? rec.description->as_str() : std::string()},
                                    {"avatar_url", rec.avatar_url.value_or(std::string())},
                                    {"created_at", now},
                                    {"updated_at", now},
                                });
        const uint64_t id = ws["id"].get<uint64_t>();

        // The creator's membership and the activity row commit with the workspace: one commit per call.
        if (rec.caller_id) {
            // A database error here is logged and swallowed, so the workspace is still committed,
            // without its creator as a member. Other exceptions leave before tx.commit().
            try {
                c.prepare("INSERT OR IGNORE INTO workspace_members (workspace_id, user_id, data)\n"
                          "             VALUES (?1, ?2, '{}')")
                    .bind_u64(1, id)
                    .bind_u64(2, *rec.caller_id)
                    .run();
                // A new workspace has no members, so an ignored insert would be a fault worth seeing.
                if (c.changes() == 0)
                    logging::warn(TARGET, "workspace.create: creator was already a member",
                                  {{"workspace_id", std::to_string(id)}, {"caller_id", std::to_string(*rec.caller_id)}});
            } catch (const db::DbError& e) {
                logging::warn(TARGET, "workspace.create: failed to auto-add creator as member",
                              {{"workspace_id", std::to_string(id)},
                               {"caller_id", std::to_string(*rec.caller_id)},
                               {"error", e.what()}});
            }
        }
        log_activity_or_warn(c, id, rec.caller_id, "workspace.create", json{{"id", id}, {"name", name}});
        tx.commit();
        return ws;
    });
}

json update(AppState& state, json params) {
    auto rec = validation::parse_input<handlers::inputs::WorkspaceUpdate>(std::move(params));
    return with_write(state, "workspace.update", [&](db::Connection& c) {
        // Checked before the record is read, so a caller who is refused does not learn whether the
        // id exists.
        perm::check_permission(c, rec.caller_id, "workspace.update", std::nullopt);

        auto found = read_object(c, SELECT_WORKSPACE, rec.id, "workspace");
        if (!found) throw RpcError::not_found(not_found_text(rec.id));
        json ws = std::move(*found);

        // Collects the names of the fields the caller sent, for the activity entry. Sending only a
        // name gives ["name"] and leaves description and avatar_url as stored; a field sent with
        // its old value is listed too.
        json changed = json::array();
        if (rec.name) {
            ws["name"] = rec.name->as_str();
            changed.push_back("name");
        }
        if (rec.description) {
            ws["description"] = rec.description->as_str();
            changed.push_back("description");
        }
        if (rec.avatar_url) {
            ws["avatar_url"] = *rec.avatar_url;
            changed.push_back("avatar_url");
        }
        // Set even when no field was sent; the entry then carries an empty changed list.
        ws["updated_at"] = now_text();
        auto name_it = ws.find("name");
        // Taken from the merged record, so an update without a name writes the stored one back. A
        // record whose name is missing or not a string gives an empty column.
        const std::string column_name = name_it != ws.end() && name_it->is_string() ? name_it->get<std::string>() : "";

        c.prepare("UPDATE workspaces SET name = ?1, data = ?2 WHERE id = ?3")
            .bind(1, column_name)
            .bind(2, dump(ws))
            .bind_u64(3, rec.id)
            .run();
        log_activity_or_warn(c, rec.id, rec.caller_id, "workspace.update", json{{"changed", changed}, {"id", rec.id}});
        return ws;
    });
}

json del(AppState& state, json params) {
    auto caller = loose_caller(params);
    uint64_t id = require_id(params, "id");
    return with_write(state, "workspace.delete", [&](db::Connection& c) {
        perm::check_permission(c, caller, "workspace.delete", std::nullopt);
        c.prepare("DELETE FROM workspaces WHERE id = ?1").bind_u64(1, id).run();
        // Read straight after the DELETE, before logging can run statements of its own. An unknown
        // id is no error here, unlike in get and update: the reply is {"deleted": false} and
        // nothing is logged.
        const bool removed = c.changes() > 0;
        if (removed) log_activity_or_warn(c, id, caller, "workspace.delete", json{{"id", id}});
        return json{{"deleted", removed}};
    });
}

}  // namespace handlers::workspace
