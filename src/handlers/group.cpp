/*
 * Stores groups, their memberships and their rights as JSON text in a data column, beside the
 * plain columns that queries filter on. Writes run inside with_write: the general permission check
 * comes first, then guard_admin_group for updates, deletions and membership changes, then the
 * statements and an activity entry. Reads run inside with_read and rebuild their answers from the
 * stored JSON. Since groups may nest, member_add searches for a cycle before it inserts, and
 * members_resolve flattens the nesting into users when asked.
 */
#include "handlers/group.hpp"

#include <string>
#include <utility>

#include "app_state.hpp"
#include "handlers/activity.hpp"
#include "handlers/handlers.hpp"
#include "handlers/params.hpp"
#include "handlers/records.hpp"
#include "handlers/inputs.hpp"
#include "handlers/permissions.hpp"
#include "rpc_error.hpp"
#include "validation.hpp"

namespace handlers::group {
namespace {

using namespace handlers::params;
using namespace handlers::records;
using handlers::activity::log_activity_or_warn;
namespace perm = handlers::permissions;

constexpr const char* SELECT_GROUP = "SELECT data FROM groups WHERE id = ?1";
constexpr const char* SELECT_USER = "SELECT data FROM users WHERE id = ?1";

// A group whose membership carries the admin right is changed only by administrators.
void guard_admin_group(db::Connection& conn, std::optional<uint64_t> caller, uint64_t group_id,
                       std::string_view action) {
    // Development mode skips the admin rule altogether. Otherwise the group itself decides:
    // check_admin runs only when the group confers admin, so other groups need no more than the
    // general permission that the handlers check before calling this.
    if (perm::is_dev_mode()) return;
    if (perm::group_confers_admin(conn, group_id)) perm::check_admin(conn, caller, action);
}

// The stored record of a group. A missing row is an internal error, like any failed read.
json read_group(db::Connection& conn, uint64_t id) {
    auto text = single_text(conn, SELECT_GROUP, id);
    if (!text) throw RpcError::internal("group " + std::to_string(id) + ": no row");
    auto rec = parse_record(*text);
    if (!rec) throw RpcError::internal("group " + std::to_string(id) + ": stored data is not JSON");
    // The move is spelled out because *rec is not a plain local name, so a bare return would copy
    // the whole record.
    return std::move(*rec);
}

// Looks up a display name for member_list. `sql` must take the id as ?1 and select the data text.
// A missing row, text that is not a JSON object and a name that is not a string all give nullopt,
// so one bad record doesn't fail the whole listing.
std::optional<std::string> name_of(db::Connection& conn, const char* sql, uint64_t id) {
    try {
        auto text = single_text(conn, sql, id);
        if (!text) return std::nullopt;
        auto rec = parse_record(*text);
        if (!rec || !rec->is_object()) return std::nullopt;
        auto it = rec->find("name");
        if (it == rec->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    } catch (const db::DbError&) {
        // A member whose record cannot be read is listed without its name.
        return std::nullopt;
    }
}

// Gives the value of the groups.workspace_id column, which holds a single id: the first of the
// list, or 0 for a group tied to no workspace.
uint64_t first_or_zero(const std::vector<uint64_t>& ids) { return ids.empty() ? 0 : ids.front(); }


}  // namespace

// An array in workspace_ids settles the matter alone, and workspace_id is read only without one.
// With workspace_ids [3, 5], filter 5 keeps the group and filter 4 drops it, even if workspace_id
// is 4. An empty array, or a record that isn't an object, is kept for every filter.
bool listed_for_workspace(const json& group, uint64_t ws) {
    if (!group.is_object()) return true;
    auto ids = group.find("workspace_ids");
    if (ids != group.end() && ids->is_array()) {
        if (ids->empty()) return true;
        for (const auto& el : *ids)
            if (as_id(el) == ws) return true;
        return false;
    }
    auto one = group.find("workspace_id");
    if (one == group.end()) return true;
    auto v = as_id(*one);
    // A value that is no usable id, or 0, ties the group to no workspace, so it passes every
    // filter.
    return !v || *v == 0 || *v == ws;
}

// Follows group links downwards from `start`, testing the children of each group against `target`.
// `start` itself is not compared with `target`, so a caller must rule out that case first. The
// caller passes an empty `visited` and depth 0.
bool has_cycle(db::Connection& conn, uint64_t target, uint64_t start, std::unordered_set<uint64_t>& visited,
               unsigned depth) {
    // Depth 0 tests the first link and depth 9 the tenth; a call at depth 10 reads nothing and
    // reports no cycle.
    if (depth >= MAX_CYCLE_DEPTH) return false;
    // A group reached by a second path is not searched again, which also ends the search if the
    // stored rows already form a loop.
    if (!visited.insert(start).second) return false;
    std::vector<uint64_t> children;
    {
        // The children are collected in a block of their own, so the statement is closed before
        // the recursion prepares the next one.
        auto st = conn.prepare("SELECT member_id FROM group_members WHERE group_id = ?1 AND member_type = 'group'");
        st.bind_u64(1, start);
        while (st.step()) children.push_back(st.get_u64(0));
    }
    for (uint64_t child : children) {
        if (child == target) return true;
        if (has_cycle(conn, target, child, visited, depth + 1)) return true;
    }
    return false;
}

// Walks the nesting with an explicit stack of frames, each holding one group's rows and the
// position reached in them. If group 1 holds user 7, group 2, user 8, and group 2 holds users 8,
// 9, rows read in that order give 7, 8, 9: the second 8 is already in `seen`.
void resolve_users(db::Connection& conn, uint64_t group_id, std::unordered_set<uint64_t>& visited,
                   std::vector<uint64_t>& out, std::unordered_set<uint64_t>& seen) {
    struct Row {
        uint64_t id;
        bool is_group;
    };
    struct Frame {
        std::vector<Row> rows;
        size_t next = 0;
    };
    auto st = conn.prepare("SELECT member_id, member_type FROM group_members WHERE group_id = ?1");
    // One prepared statement serves every group, so the rows of a group are copied out in full
    // before the walk goes deeper; the next reset would end a half-read result. Rows of another
    // member type are ignored.
    auto read = [&](uint64_t g) {
        Frame f;
        st.reset();
        st.bind_u64(1, g);
        while (st.step()) {
            uint64_t id = st.get_u64(0);
            std::string type = st.get_text(1);
            if (type == "user") f.rows.push_back({id, false});
            else if (type == "group") f.rows.push_back({id, true});
        }
        return f;
    };
    if (!visited.insert(group_id).second) return;
    std::vector<Frame> stack;
    stack.push_back(read(group_id));
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.rows.size()) {
            stack.pop_back();
            continue;
        }
        // The row is copied and `next` advanced before any push, so the walk resumes after this
        // row once the nested group is finished, and nothing refers to the frame when the vector
        // grows.
        Row row = top.rows[top.next++];
        if (!row.is_group) {
            // Groups are marked when first met, so a group nested in two places, or in itself
            // through others, is expanded once and the loop ends.
            if (seen.insert(row.id).second) out.push_back(row.id);
        } else if (visited.insert(row.id).second) {
            stack.push_back(read(row.id));  // invalidates `top`
        }
    }
}

// ---- groups ----

json get(AppState& state, json params) {
    uint64_t id = require_id(params, "id");
    return with_read(state, "group.get", [&](db::Connection& c) {
        return read_group(c, id);
    });
}

json list(AppState& state, json params) {
    auto filter = id_param(params, "workspace_id");
    json all = with_read(state, "group.list", [&](db::Connection& c) {
        return parse_list(text_list(c, "SELECT data FROM groups ORDER BY created_at"), false);
    });
    // A filter of 0 means the same as no filter.
    if (!filter || *filter == 0) return all;
    // The filter runs on the parsed records, not in SQL, because the column holds only the first
    // workspace of a group. The order by creation time is kept.
    json kept = json::array();
    for (auto& grp : all)
        if (listed_for_workspace(grp, *filter)) kept.push_back(std::move(grp));
    return kept;
}

json create(AppState& state, json params) {
    auto rec = validation::parse_input<handlers::inputs::GroupCreate>(std::move(params));
    return with_write(state, "group.create", [&](db::Connection& c) {
        perm::check_permission(c, rec.caller_id, "group.create", std::nullopt);

        // workspace_ids wins whenever it is given, even when empty; workspace_id counts only
        // without it and when not 0. With workspace_ids [4, 9] and workspace_id 2, the record gets
        // [4, 9] and the column 4.
        std::vector<uint64_t> ws_ids;
        if (rec.workspace_ids) ws_ids = *rec.workspace_ids;
        else if (rec.workspace_id && *rec.workspace_id != 0) ws_ids = {*rec.workspace_id};
        const uint64_t column_ws = first_or_zero(ws_ids);
        const std::string now = now_text();
        const std::string name = rec.name.as_str();

        // The record contains its own id, which exists only after the insert. So the row goes in
        // with empty data and is filled by the UPDATE below; the transaction keeps the two
        // together.
        db::Transaction tx(c);
        c.prepare("INSERT INTO groups (workspace_id, name, data, created_at) VALUES (?1, ?2, ?3, ?4)")
            .bind_u64(1, column_ws)
            .bind(2, name)
            .bind(3, "")
            .bind(4, now)
            .run();
        // Must be read before any other insert on this connection, such as the activity row,
        // replaces the value.
        const uint64_t id = static_cast<uint64_t>(c.last_insert_rowid());
        // The calling user takes precedence over a created_by in the input; with neither, the
        // field is null.
        json created_by = nullptr;
        if (rec.caller_id) created_by = *rec.caller_id;
        else if (rec.created_by) created_by = *rec.created_by;
        json obj = {
            {"id", id},
            {"workspace_ids", ws_ids},
            {"name", name},
            {"description", rec.description ? rec.description->as_str() : std::string()},
            {"created_by", created_by},
            {"created_at", now},
            {"updated_at", now},
        };
        c.prepare("UPDATE groups SET data = ?1 WHERE id = ?2").bind(1, dump(obj)).bind_u64(2, id).run();
        // The activity row commits with the group: one commit per call.
        log_activity_or_warn(c, nonzero(column_ws), rec.caller_id, "group.create",
                     json{{"id", id}, {"name", name}, {"workspace_ids", ws_ids}});
        tx.commit();
        return obj;
    });
}

json update(AppState& state, json params) {
    auto rec = validation::parse_input<handlers::inputs::GroupUpdate>(std::move(params));
    return with_write(state, "group.update", [&](db::Connection& c) {
        perm::check_permission(c, rec.caller_id, "group.update", std::nullopt);
        guard_admin_group(c, rec.caller_id, rec.id, "group.update");

        // The stored record is read and changed in the same write job, so fields the request
        // leaves out, and fields this code doesn't know, survive the update.
        json obj = read_group(c, rec.id);
        if (obj.is_null()) obj = json::object();
        if (!obj.is_object()) throw RpcError::internal("group " + std::to_string(rec.id) + ": stored data is not an object");

        // Names the fields the request supplied, whether or not their values differ from the
        // stored ones. It goes only to the activity entry.
        json changed = json::array();
        if (rec.name) {
            obj["name"] = rec.name->as_str();
            changed.push_back("name");
        }
        if (rec.description) {
            obj["description"] = rec.description->as_str();
            changed.push_back("description");
        }
        if (rec.workspace_ids) {
            obj["workspace_ids"] = *rec.workspace_ids;
            changed.push_back("workspace_ids");
        }
        obj["updated_at"] = now_text();

        // The column is derived from the merged record, not from the request, so a call that
        // changes only the name keeps it in step. A stored list [6, 2] gives 6; an empty or absent
        // list gives 0.
        uint64_t column_ws = 0;
        auto ids = obj.find("workspace_ids");
        if (ids != obj.end() && ids->is_array() && !ids->empty()) column_ws = as_id(ids->front()).value_or(0);

        c.prepare("UPDATE groups SET data = ?1, workspace_id = ?2 WHERE id = ?3")
            .bind(1, dump(obj))
            .bind_u64(2, column_ws)
            .bind_u64(3, rec.id)
            .run();
        log_activity_or_warn(c, nonzero(column_ws), rec.caller_id, "group.update",
                     json{{"changed", changed}, {"id", rec.id}});
        return obj;
    });
}

json del(AppState& state, json params) {
    auto caller = loose_caller(params);
    uint64_t id = require_id(params, "id");
    return with_write(state, "group.delete", [&](db::Connection& c) {
        perm::check_permission(c, caller, "group.delete", std::nullopt);
        // Checked before the deletes, while the rows that tell what the group confers are still in
        // place.
        guard_admin_group(c, caller, id, "group.delete");

        db::Transaction tx(c);
        // Deleting a group that is not there still clears rows that name it, and answers true.
        c.prepare("DELETE FROM groups WHERE id = ?1").bind_u64(1, id).run();
        // Removes the group's own members and its place in other groups. The type test matters
        // because users and groups have separate ids: deleting group 5 must not remove user 5 from
        // its groups.
        c.prepare("DELETE FROM group_members WHERE group_id = ?1 OR (member_id = ?1 AND member_type = 'group')")
            .bind_u64(1, id)
            .run();
        tx.commit();
        log_activity_or_warn(c, std::nullopt, caller, "group.delete", json{{"id", id}});
        return json{{"deleted", true}};
    });
}

// ---- members ----

json member_add(AppState& state, json params) {
    auto caller = loose_caller(params);
    return with_write(state, "group.member.add", [&](db::Connection& c) {
        // Permission comes before the field checks, so a caller without the right is refused
        // whatever the other fields hold.
        perm::check_permission(c, caller, "group.member.add", std::nullopt);

        uint64_t group_id = require_id(params, "group_id");
        uint64_t member_id = require_id(params, "member_id");
        auto mt = params.find("member_type");
        if (mt == params.end() || !mt->is_string())
            throw RpcError::invalid_field("member_type required", "member_type", "missing");
        const std::string type = mt->get<std::string>();
        if (type != "user" && type != "group")
            throw RpcError::validation("member_type must be 'user' or 'group'",
                                       json{{"field", "member_type"}, {"got", type}});

        guard_admin_group(c, caller, group_id, "group.member.add");

        if (type == "group") {
            // has_cycle tests only what lies below its start, so a group added to itself has to be
            // caught here.
            if (member_id == group_id)
                throw RpcError::validation("a group cannot contain itself",
                                           json{{"field", "member_id"}, {"group_id", group_id}});
            std::unordered_set<uint64_t> visited;
            // The search starts at the new member and looks for the receiving group. If group 1
            // already holds group 2, adding 1 to 2 searches from 1, finds 2 and is refused. It
            // runs in the same job as the insert, so no other write job comes between them.
            if (has_cycle(c, group_id, member_id, visited, 0))
                throw RpcError::conflict("adding this group would create a membership cycle");
        }

        json obj = {{"added_at", now_text()}, {"group_id", group_id}, {"member_id", member_id}, {"member_type", type}};
        c.prepare(
             "INSERT OR IGNORE INTO group_members (group_id, member_id, member_type, data) VALUES (?1, ?2, ?3, ?4)")
            .bind_u64(1, group_id)
            .bind_u64(2, member_id)
            .bind(3, type)
            .bind(4, dump(obj))
            .run();
        // changes() speaks of the latest write, so it is read before any other statement; 0 means
        // the insert was ignored. A repeated add is answered without a new activity entry.
        if (c.changes() == 0) {
            // Already a member: answer the row that is there (one row per member id and group).
            auto st = c.prepare("SELECT member_type, data FROM group_members WHERE group_id = ?1 AND member_id = ?2");
            st.bind_u64(1, group_id).bind_u64(2, member_id);
            if (!st.step()) throw RpcError::internal("group_members: ignored insert left no row");
            std::string existing = st.get_text(0);
            // The same number may name a user and a group. If group 3 holds user 7, adding group 7
            // is a conflict and not a repeat, because the stored row means another member.
            if (existing != type)
                throw RpcError::conflict("group " + std::to_string(group_id) + " already has member " +
                                         std::to_string(member_id) + " of type '" + existing + "'");
            auto stored = parse_record(st.get_text(1));
            // If the stored text is no JSON object, the answer is the record built for this call,
            // with its fresh added_at.
            return stored && stored->is_object() ? *stored : obj;
        }
        log_activity_or_warn(c, std::nullopt, caller, "group.member.add",
                     json{{"group_id", group_id}, {"member_id", member_id}, {"member_type", type}});
        return obj;
    });
}

json member_remove(AppState& state, json params) {
    auto caller = loose_caller(params);
    uint64_t group_id = require_id(params, "group_id");
    uint64_t member_id = require_id(params, "member_id");
    return with_write(state, "group.member.remove", [&](db::Connection& c) {
        perm::check_permission(c, caller, "group.member.remove", std::nullopt);
        guard_admin_group(c, caller, group_id, "group.member.remove");

        c.prepare("DELETE FROM group_members WHERE group_id = ?1 AND member_id = ?2")
            .bind_u64(1, group_id)
            .bind_u64(2, member_id)
            .run();
        // Taken before the activity entry is logged, since a write there would change the count.
        // Removing an absent member is no error: it answers removed false and is logged with 0
        // affected.
        const int64_t affected = c.changes();
        log_activity_or_warn(c, std::nullopt, caller, "group.member.remove",
                     json{{"affected", affected}, {"group_id", group_id}, {"member_id", member_id}});
        return json{{"removed", affected > 0}};
    });
}

json member_list(AppState& state, json params) {
    uint64_t group_id = require_id(params, "group_id");
    return with_read(state, "group.member.list", [&](db::Connection& c) {
        struct Row {
            std::string data, type;
            uint64_t member_id;
        };
        // All rows are fetched and the statement closed before the name lookups run their own
        // queries.
        std::vector<Row> rows;
        {
            auto st = c.prepare(
                "SELECT gm.data, gm.member_type, gm.member_id FROM group_members gm WHERE gm.group_id = ?1");
            st.bind_u64(1, group_id);
            while (st.step()) rows.push_back({st.get_text(0), st.get_text(1), st.get_u64(2)});
        }
        json out = json::array();
        for (const auto& r : rows) {
            // An unreadable record becomes an empty object, so the answer still has one entry for
            // each membership row.
            json obj = parse_record(r.data).value_or(json::object());
            if (!obj.is_object()) obj = json::object();
            std::optional<std::string> name;
            if (r.type == "user") name = name_of(c, SELECT_USER, r.member_id);
            else if (r.type == "group") name = name_of(c, SELECT_GROUP, r.member_id);
            // member_name is added to the answer only, never stored, so it follows renames; it is
            // left out when no name was found.
            if (name) obj["member_name"] = *name;
            out.push_back(std::move(obj));
        }
        return out;
    });
}

json members_resolve(AppState& state, json params) {
    uint64_t group_id = require_id(params, "group_id");
    return with_read(state, "group.members.resolve", [&](db::Connection& c) {
        std::vector<uint64_t> users;
        std::unordered_set<uint64_t> visited, seen;
        resolve_users(c, group_id, visited, users, seen);
        json out = json::array();
        for (uint64_t uid : users) {
            // Each user has its own try, so one failed read costs only that entry. A read stopped
            // by its time limit is not hidden by this: with_read checks its bound after the body
            // returns.
            try {
                auto text = single_text(c, SELECT_USER, uid);
                // A membership may name a user that has no row; it is skipped.
                if (!text) continue;
                if (auto rec = parse_record(*text)) out.push_back(std::move(*rec));
            } catch (const db::DbError&) {
                // An unreadable user is left out of the answer.
            }
        }
        return out;
    });
}

// ---- rights ----

json rights_set(AppState& state, json params) {
    uint64_t group_id = require_id(params, "group_id");
    auto rights_it = params.find("rights");
    if (rights_it == params.end() || !rights_it->is_array())
        throw RpcError::invalid_field("rights array required", "rights", "missing");
    // Refers into `params` and is used inside the job, which works because with_write returns only
    // after the body has run.
    const json& items = *rights_it;
    auto caller = loose_caller(params);
    return with_write(state, "group.rights.set", [&](db::Connection& c) {
        perm::check_permission(c, caller, "group.rights.set", std::nullopt);

        // Every item is checked before anything is written.
        struct Item {
            std::string right;
            std::vector<uint64_t> ws;
        };
        std::vector<Item> parsed;
        for (const auto& item : items) {
            auto r = item.is_object() ? item.find("right") : item.end();
            if (!item.is_object() || r == item.end() || !r->is_string())
                throw RpcError::invalid_field("each right must have a 'right' field", "rights[].right", "missing");
            Item it{r->get<std::string>(), {}};
            auto w = item.find("workspace_ids");
            // An absent or null list leaves `ws` empty, the same as an explicit empty array.
            if (w != item.end() && !w->is_null()) {
                bool ok = w->is_array();
                if (ok) {
                    for (const auto& el : *w)
                        if (auto id = as_id(el)) it.ws.push_back(*id);
                    // Elements that are no ids are dropped as long as one remains: 5 beside an
                    // unusable element is stored as [5], while a list of only unusable elements is
                    // refused.
                    ok = w->empty() || !it.ws.empty();
                }
                // A list that names no usable workspace must not widen to "every workspace".
                if (!ok)
                    throw RpcError::invalid_field("each right's 'workspace_ids' must be an array of workspace ids",
                                                  "rights[].workspace_ids", "invalid");
            }
            parsed.push_back(std::move(it));
        }

        json written = json::array();
        db::Transaction tx(c);
        // The call replaces the whole set: rights not in the request are gone afterwards, and an
        // empty array clears them all. The transaction keeps the old set if an insert fails.
        c.prepare("DELETE FROM group_rights WHERE group_id = ?1").bind_u64(1, group_id).run();
        auto ins = c.prepare(
            "INSERT OR REPLACE INTO group_rights (group_id, right, workspace_ids, data) VALUES (?1, ?2, ?3, ?4)");
        for (const auto& it : parsed) {
            json obj = {{"group_id", group_id}, {"right", it.right}, {"workspace_ids", it.ws}};
            ins.reset();
            // The workspace list is stored twice, as JSON text in its own column and inside the
            // record that rights_get returns, so both must be written together.
            ins.bind_u64(1, group_id).bind(2, it.right).bind(3, dump(json(it.ws))).bind(4, dump(obj));
            ins.run();
            written.push_back(std::move(obj));
        }
        tx.commit();
        log_activity_or_warn(c, std::nullopt, caller, "group.rights.set",
                     json{{"group_id", group_id}, {"rights", written}, {"rights_count", written.size()}});
        return written;
    });
}

json rights_get(AppState& state, json params) {
    uint64_t group_id = require_id(params, "group_id");
    return with_read(state, "group.rights.get", [&](db::Connection& c) {
        return parse_list(text_list(c, "SELECT data FROM group_rights WHERE group_id = ?1", group_id), false);
    });
}

}  // namespace handlers::group
