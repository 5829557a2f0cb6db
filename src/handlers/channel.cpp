/*
 * Keeps tickets as JSON records in the channels table and their members in channel_members, and
 * decides who may read or change them. A handler takes its ids and caller from the parameters,
 * then works inside one with_read or with_write job. A change loads the stored record first,
 * because the workspace named there decides which permission is checked; only then does it write,
 * log an activity row and queue events on the job. Reads go through Reader, which remembers
 * workspace memberships and rights so that a long listing asks for them once per workspace.
 */
#include "handlers/channel.hpp"

#include <string>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "fanout.hpp"
#include "handlers/activity.hpp"
#include "handlers/handlers.hpp"
#include "handlers/inputs.hpp"
#include "handlers/permissions.hpp"
#include "handlers/records.hpp"
#include "rpc_error.hpp"
#include "validation.hpp"

namespace handlers::channel {
namespace {

using namespace handlers::params;
using namespace handlers::records;
using handlers::activity::log_activity_or_warn;
using fanout::Audience;
using fanout::UserEvent;
namespace perm = handlers::permissions;

// Replaces the JSON text only. The workspace_id and created_at columns keep what create inserted,
// so a change to those fields in the record would leave row and record disagreeing.
constexpr const char* UPDATE_TICKET = "UPDATE channels SET data = ?1 WHERE id = ?2";
constexpr const char* SELECT_MEMBER = "SELECT data FROM channel_members WHERE channel_id = ?1 AND user_id = ?2";
constexpr const char* IS_MEMBER = "SELECT 1 FROM channel_members WHERE channel_id = ?1 AND user_id = ?2";

std::string id_text(uint64_t id) { return std::to_string(id); }

// The row alone makes the member: its data is not read, so somebody whose member record is
// malformed still counts here, though is_channel_admin says no for him. A database error passes
// through; wrap the call in or_false where it should mean "no".
bool is_member(db::Connection& conn, uint64_t channel_id, uint64_t user_id) {
    auto st = conn.prepare(IS_MEMBER);
    st.bind_u64(1, channel_id).bind_u64(2, user_id);
    return st.step();
}

// Where a failed look-up only means "no": the membership probes of adding and removing.
template <class F>
bool or_false(F&& probe) {
    // Catches DbError alone, so an RpcError thrown by the probe still ends the request. In
    // check_may_add a "no" is not yet a refusal: it sends the caller on to the permission check.
    try {
        return probe();
    } catch (const db::DbError&) {
        return false;
    }
}

// The kind as the membership rules read it: a stored text, "channel" otherwise.
std::string kind_of(const json& record) {
    auto it = record.find("kind");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string("channel");
}

// Private tickets and direct conversations are for their members only.
bool open_to_workspace(const json& record) {
    // Only a JSON boolean true closes the ticket by this field. A missing field, null, 1 or the
    // text "true" falls through to the test of the kind.
    auto priv = record.find("is_private");
    if (priv != record.end() && priv->is_boolean() && priv->get<bool>()) return false;
    auto kind = record.find("kind");
    if (kind != record.end() && kind->is_string()) {
        const auto& k = kind->get_ref<const std::string&>();
        if (k == "dm" || k == "group_dm") return false;
    }
    return true;
}

json load_existing(db::Connection& conn, uint64_t id) {
    auto rec = load(conn, id);
    if (!rec) throw RpcError::not_found("Ticket " + id_text(id) + " not found");
    return std::move(*rec);
}

// The membership operations report a missing ticket as a failed read, not as "not found".
json load_for_members(db::Connection& conn, uint64_t id) {
    auto rec = load(conn, id);
    if (!rec) throw RpcError::internal("ticket " + id_text(id) + ": no row");
    return std::move(*rec);
}

// The stored record after a write, for an event; none when it cannot be read.
std::optional<json> reread(db::Connection& conn, uint64_t id) {
    // The write has already been made when this runs, and an exception leaving the job would undo
    // it. Both error types are therefore swallowed, and the caller merely queues no event.
    try {
        return load(conn, id);
    } catch (const db::DbError&) {
    } catch (const RpcError&) {
    }
    return std::nullopt;
}

// The workspace column of a ticket, for activity rows; none when it cannot be read.
std::optional<uint64_t> workspace_column(db::Connection& conn, uint64_t channel_id) {
    try {
        // Reads the column instead of the record because adding without a caller and leaving a
        // ticket do not load the record. No row and a NULL column both give none.
        auto st = conn.prepare("SELECT workspace_id FROM channels WHERE id = ?1");
        st.bind_u64(1, channel_id);
        if (!st.step() || st.is_null(0)) return std::nullopt;
        return st.get_u64(0);
    } catch (const db::DbError&) {
        return std::nullopt;
    }
}

// Serves both as the text stored in the member row and as the answer of member_add, so a new field
// here shows up in both.
json member_record(uint64_t channel_id, uint64_t user_id, const std::string& role, const std::string& joined_at) {
    return json{{"channel_id", channel_id}, {"joined_at", joined_at}, {"muted", false},
                {"role", role},             {"user_id", user_id}};
}

// Writes the member record of (channel_id, user_id) unless the pair exists: true when the row is new.
bool insert_member(db::Connection& conn, uint64_t channel_id, uint64_t user_id, const json& rec) {
    // The IGNORE relies on the pair being unique in the table: a duplicate is skipped without an
    // error and changes() is then 0. The count belongs to the latest write on the connection, so
    // it is read before another statement can replace it.
    conn.prepare("INSERT OR IGNORE INTO channel_members (channel_id, user_id, data) VALUES (?1, ?2, ?3)")
        .bind_u64(1, channel_id)
        .bind_u64(2, user_id)
        .bind(3, dump(rec))
        .run();
    return conn.changes() > 0;
}

// The member record as stored; RpcError::internal when the row cannot be read.
json stored_member(db::Connection& conn, uint64_t channel_id, uint64_t user_id) {
    auto st = conn.prepare(SELECT_MEMBER);
    st.bind_u64(1, channel_id).bind_u64(2, user_id);
    std::optional<json> rec;
    // No row, text that is not JSON and JSON that is not an object all end in the same internal
    // error below.
    if (st.step()) rec = parse_record(st.get_text(0));
    if (!rec || !rec->is_object())
        throw RpcError::internal("channel member " + id_text(channel_id) + "/" + id_text(user_id) + ": unreadable");
    return std::move(*rec);
}

bool is_channel_admin(db::Connection& conn, uint64_t channel_id, uint64_t user_id) {
    // A missing row, an unreadable record, a role other than exactly "admin" and a failed query
    // all give false, so doubt never grants the role.
    return or_false([&] {
        auto st = conn.prepare(SELECT_MEMBER);
        bind_id_bits(st, 1, channel_id);
        bind_id_bits(st, 2, user_id);
        if (!st.step()) return false;
        auto rec = parse_record(st.get_text(0));
        if (!rec || !rec->is_object()) return false;
        auto role = rec->find("role");
        return role != rec->end() && role->is_string() && role->get_ref<const std::string&>() == "admin";
    });
}

// Who may add `user_id` to a ticket: a ticket member (members-only tickets) or a workspace member
// (the others), else the holder of "channel.update"; a role other than "member" needs a channel
// admin or that right.
void check_may_add(db::Connection& c, uint64_t caller, uint64_t channel_id, uint64_t user_id, const std::string& role) {
    const json ticket = load_for_members(c, channel_id);
    const std::string kind = kind_of(ticket);
    if ((kind == "dm" || kind == "group") && user_id == caller)
        throw RpcError::permission_denied("Cannot self-add to " + kind + " channel " + id_text(channel_id) +
                                          ": user_id matches caller_id");
    const auto ws = ws_id_u64(ticket);
    bool allowed;
    if (!open_to_workspace(ticket))
        allowed = or_false([&] { return is_member(c, channel_id, caller); });
    else
        allowed = !ws || or_false([&] { return perm::is_workspace_member(c, *ws, caller); });
    // Being allowed to add and being allowed to give a role are separate tests. A workspace member
    // adding somebody as "admin" to an open ticket passes this one on membership, but without
    // being a channel admin still needs "channel.update" for the next.
    if (!allowed) perm::check_permission(c, caller, "channel.update", ws);
    if (role != "member" && !is_channel_admin(c, channel_id, caller))
        perm::check_permission(c, caller, "channel.update", ws);
}

// A missing or null archived_at means the ticket is live; any other value counts as archived,
// whatever its type.
bool archived(const json& record) {
    if (!record.is_object()) return false;
    auto it = record.find("archived_at");
    return it != record.end() && !it->is_null();
}

// "dm" and "group_dm" tickets are listed with their member ids: the id to list them by.
std::optional<uint64_t> lists_members(const json& record) {
    if (!record.is_object()) return std::nullopt;
    auto kind = record.find("kind");
    if (kind == record.end() || !kind->is_string()) return std::nullopt;
    const auto& k = kind->get_ref<const std::string&>();
    if (k != "dm" && k != "group_dm") return std::nullopt;
    // The id comes from the record itself, not from its row. Without a usable one the ticket is
    // listed with no member ids.
    return id_param(record, "id");
}

json member_ids(db::Statement& st, uint64_t channel_id) {
    // The statement is shared by all rows of one listing. SQLite refuses new bindings on a
    // statement that has been stepped and not reset, so the reset comes first. The order of the
    // ids is that of the statement passed in.
    st.reset();
    st.bind_u64(1, channel_id);
    json ids = json::array();
    while (st.step()) ids.push_back(st.get_u64(0));
    return ids;
}

}  // namespace

// ---- the read rule ----

Reader::Reader(db::Connection& conn, std::optional<uint64_t> caller) : conn_(conn), caller_(params::nonzero(caller)) {
    // The gate for everything below: outside development mode a Reader without a caller cannot
    // exist. That is why the methods may answer true as soon as caller_ is empty.
    if (!caller_ && !perm::is_dev_mode()) throw RpcError::unauthenticated();
}

// Three ways in, tried in this order: membership of the workspace for an open ticket, an own
// member row, and the right "channel.update". For a private ticket the first is skipped, so a
// plain workspace member needs one of the other two. The answers are remembered for the life of
// the Reader, so use a new one after memberships or rights change.
bool Reader::may_read(uint64_t channel_id, const json& record) {
    if (!caller_) return true;
    const auto ws = ws_id_u64(record);
    if (ws && open_to_workspace(record)) {
        // The false is a placeholder that the query overwrites when the key is new. Refusals are
        // remembered too: 200 open tickets of one workspace cost a single membership query,
        // whichever way it turns out.
        auto [it, fresh] = workspace_member_.try_emplace(*ws, false);
        if (fresh) it->second = perm::is_workspace_member(conn_, *ws, *caller_);
        if (it->second) return true;
    }
    return has_member_row(channel_id) || may_manage(ws);
}

bool Reader::may_read_leftovers(uint64_t channel_id) {
    if (!caller_) return true;
    // No record is left to name a workspace, so only a right that needs none reaches them.
    return has_member_row(channel_id) || may_manage(std::nullopt);
}

bool Reader::has_member_row(uint64_t channel_id) {
    // Prepared on first use, then reset and bound again for each ticket. It dereferences caller_,
    // so call it only after the case without a caller has been dealt with.
    if (!member_) member_.emplace(conn_.prepare(IS_MEMBER));
    member_->reset();
    member_->bind_u64(1, channel_id).bind_u64(2, *caller_);
    return member_->step();
}

bool Reader::may_manage(std::optional<uint64_t> ws) {
    // The key is the optional itself, so "no workspace" has an entry of its own and is never mixed
    // up with the right in a particular workspace.
    auto [it, fresh] = right_.try_emplace(ws, false);
    if (fresh) it->second = perm::permitted(conn_, caller_, "channel.update", ws);
    return it->second;
}

bool Reader::may_read_id(uint64_t channel_id) {
    auto record = load(conn_, channel_id);
    return record ? may_read(channel_id, *record) : may_read_leftovers(channel_id);
}

bool may_read(db::Connection& conn, std::optional<uint64_t> caller, uint64_t channel_id, const json& record) {
    // Builds a Reader for a single question, so nothing is remembered between calls. For many
    // tickets keep one Reader, as list does.
    return Reader(conn, caller).may_read(channel_id, record);
}

void require_read(db::Connection& conn, std::optional<uint64_t> caller, uint64_t channel_id, const json& record) {
    if (!may_read(conn, caller, channel_id, record))
        throw RpcError::permission_denied("caller '" + std::to_string(caller.value_or(0)) + "' may not read ticket " +
                                          std::to_string(channel_id));
}

// Has three outcomes. An existing ticket gives true or throws permission_denied; false means that
// the ticket is gone and the caller may not read its leftovers either.
bool readable(db::Connection& conn, std::optional<uint64_t> caller, uint64_t id) {
    auto record = load(conn, id);
    if (!record) return Reader(conn, caller).may_read_leftovers(id);
    require_read(conn, caller, id, *record);
    return true;
}

// Passing does not prove that the ticket exists: somebody whose member row outlived it passes as
// well. Use read_checked where the record is needed.
void require_readable(db::Connection& conn, std::optional<uint64_t> caller, uint64_t id) {
    if (!readable(conn, caller, id)) throw RpcError::not_found("Ticket " + id_text(id) + " not found");
}

std::optional<json> load(db::Connection& conn, uint64_t id) {
    return records::read_object(conn, "SELECT data FROM channels WHERE id = ?1", id, "ticket");
}

json read_checked(db::Connection& conn, std::optional<uint64_t> caller, uint64_t id) {
    // The read rule needs the record's workspace, privacy and kind, so loading comes first. A
    // missing ticket is therefore answered with "not found" before the caller is looked at.
    json rec = load_existing(conn, id);
    require_read(conn, caller, id, rec);
    return rec;
}

// ---- creation ----

json create(AppState& state, json params) {
    auto in = validation::parse_input<handlers::inputs::ChannelCreate>(std::move(params));
    return with_write(state, "channel.create", [&](db::Connection& c, Events& ev) {
        perm::check_permission(c, in.caller_id, "channel.create", in.workspace_id);
        const std::string now = now_text();
        const std::string kind = in.kind.value_or("channel");
        // The permission and the activity row go by caller_id, the ownership by created_by when it
        // is given. With caller 7 and created_by 9, user 9 becomes the ticket's admin and 7 gets
        // no member row from it.
        const auto creator = in.created_by ? in.created_by : in.caller_id;

        // The record contains its own id, which is known only after the insert. The row thus
        // starts with empty data and is filled in below; the transaction lets row, record and
        // members become visible together.
        db::Transaction tx(c);
        c.prepare("INSERT INTO channels (workspace_id, data, created_at) VALUES (?1, ?2, ?3)")
            .bind_u64(1, in.workspace_id)
            .bind(2, "")
            .bind(3, now)
            .run();
        // Must be read before the member rows and the activity row are written, since a later
        // insert on this connection may replace the value.
        const auto id = static_cast<uint64_t>(c.last_insert_rowid());
        const json ticket = {
            {"archived_at", nullptr},
            {"created_at", now},
            {"created_by", creator ? json(*creator) : json(nullptr)},
            {"description", in.description ? in.description->as_str() : std::string()},
            {"id", id},
            {"is_private", in.is_private.value_or(false)},
            {"kind", kind},
            {"name", in.name.as_str()},
            {"updated_at", now},
            {"workspace_id", in.workspace_id},
        };
        write_record(c, UPDATE_TICKET, id, ticket);
        // The creator goes in before the peers, and that order matters: with creator 5 and peers 5
        // and 9, the second insert for 5 is ignored and he stays "admin". An id of 0 gets no
        // member row.
        if (creator && *creator != 0) insert_member(c, id, *creator, member_record(id, *creator, "admin", now));
        if (kind == "dm" && in.peer_ids)
            for (uint64_t peer : *in.peer_ids)
                if (peer != 0) insert_member(c, id, peer, member_record(id, peer, "member", now));
        log_activity_or_warn(c, in.workspace_id, in.caller_id, "channel.create",
                             json{{"id", id}, {"kind", kind}, {"name", in.name.as_str()}});
        std::vector<uint64_t> members;
        if (kind == "dm") members = fanout::channel_members(c, id);
        tx.commit();

        // Queued only after the commit, with the member list gathered inside the transaction. For
        // kinds other than "dm" the list stays empty and nobody is told.
        if (!members.empty()) ev.add(Audience::Users{std::move(members)}, UserEvent::ChannelAdded{ticket});
        return ticket;
    });
}

// ---- queries ----

json get(AppState& state, json params) {
    const uint64_t id = require_id(params, "id");
    // An archived ticket can still be fetched by its id; only list leaves it out.
    const auto caller = loose_caller(params);
    return with_read(state, "channel.get", [&](db::Connection& c) {
        return read_checked(c, caller, id);
    });
}

json list(AppState& state, json params) {
    const uint64_t ws = require_id(params, "workspace_id");
    const auto member_of = loose_id_param(params, "member_of");
    const auto caller = loose_caller(params);
    return with_read(state, "channel.list", [&](db::Connection& c) {
        // Built before the first query, so a request without a caller is refused at once outside
        // development mode. It lives for the whole listing, which is what makes its remembered
        // answers pay.
        Reader reader(c, caller);
        // Whose tickets somebody else is in is the managers' business.
        if (member_of && member_of != nonzero(caller)) perm::check_permission(c, caller, "channel.update", ws);

        auto rows = member_of ? c.prepare("SELECT c.id, c.data FROM channels c JOIN channel_members cm ON cm.channel_id = c.id "
                                          "WHERE c.workspace_id = ?1 AND cm.user_id = ?2 ORDER BY c.created_at")
                              : c.prepare("SELECT id, data FROM channels WHERE workspace_id = ?1 ORDER BY created_at");
        rows.bind_u64(1, ws);
        if (member_of) bind_id_bits(rows, 2, *member_of);
        // Prepared once and run again for each direct conversation, separately from the outer
        // statement, which is still in the middle of its rows.
        auto members = c.prepare("SELECT user_id FROM channel_members WHERE channel_id = ?1 ORDER BY user_id");
        json out = json::array();
        while (rows.step()) {
            const uint64_t row_id = rows.get_u64(0);
            auto rec = parse_record(rows.get_text(1));
            // One unreadable record is left out instead of failing the whole list. The tests run
            // from cheap to costly: parsing must come first as the others use the record, and an
            // archived ticket costs no look-up of rights.
            if (!rec || archived(*rec) || !reader.may_read(row_id, *rec)) continue;
            if (auto listed = lists_members(*rec)) (*rec)["members"] = member_ids(members, *listed);
            out.push_back(std::move(*rec));
        }
        return out;
    });
}

json find_dm(AppState& state, json params) {
    const uint64_t a = require_id(params, "user_a");
    const uint64_t b = require_id(params, "user_b");
    // An empty caller equals neither user_a nor user_b in the comparison below, so he takes the
    // path of the permission check.
    const auto caller = nonzero(loose_caller(params));
    return with_write(state, "channel.find_dm", [&](db::Connection& c) {
        // Both people must have a member row in the same "dm" ticket. The query has no order, so
        // if several match, which of them is returned is not fixed.
        auto st = c.prepare(
            "SELECT c.id, c.data FROM channels c WHERE json_extract(c.data, '$.kind') = 'dm' "
            "AND c.id IN (SELECT channel_id FROM channel_members WHERE user_id = ?1) "
            "AND c.id IN (SELECT channel_id FROM channel_members WHERE user_id = ?2) LIMIT 1");
        bind_id_bits(st, 1, a);
        bind_id_bits(st, 2, b);
        std::optional<json> found;
        uint64_t found_id = 0;
        if (st.step()) {
            found_id = st.get_u64(0);
            found = parse_record(st.get_text(1));
            if (!found || !found->is_object())
                throw RpcError::internal("ticket " + id_text(found_id) + ": stored data is not a JSON object");
        }
        // Only the two people, or a manager of the ticket's workspace, learn whether they talk.
        if (caller != a && caller != b)
            perm::check_permission(c, caller, "channel.update", found ? ws_id_u64(*found) : std::nullopt);
        // Null is answered only after the check above, so an outsider is refused in the same way
        // whether or not a conversation was found.
        if (!found) return json(nullptr);
        require_read(c, caller, found_id, *found);
        return std::move(*found);
    });
}

// ---- changes ----

json update(AppState& state, json params) {
    auto in = validation::parse_input<handlers::inputs::ChannelUpdate>(std::move(params));
    return with_write(state, "channel.update", [&](db::Connection& c, Events& ev) {
        json ticket = load_existing(c, in.id);
        // The workspace is taken from the stored record, not from the request, so the caller
        // cannot choose where his right is checked.
        const auto ws = ws_id_u64(ticket);
        perm::check_permission(c, in.caller_id, "channel.update", ws);
        // Lists the fields that were sent, not those whose value differs. A request with neither
        // still renews updated_at, writes an activity row with an empty list and queues the event.
        json changed = json::array();
        if (in.name) {
            ticket["name"] = in.name->as_str();
            changed.push_back("name");
        }
        if (in.description) {
            ticket["description"] = in.description->as_str();
            changed.push_back("description");
        }
        ticket["updated_at"] = now_text();
        write_record(c, UPDATE_TICKET, in.id, ticket);
        log_activity_or_warn(c, ws, in.caller_id, "channel.update", json{{"changed", changed}, {"id", in.id}});
        if (auto stored = reread(c, in.id)) ev.add(Audience::Channel{in.id}, UserEvent::ChannelUpdated{*stored});
        return ticket;
    });
}

json archive(AppState& state, json params) {
    const auto caller = loose_caller(params);
    const uint64_t id = require_id(params, "id");
    return with_write(state, "channel.archive", [&](db::Connection& c, Events& ev) {
        json ticket = load_existing(c, id);
        const auto ws = ws_id_u64(ticket);
        perm::check_permission(c, caller, "channel.archive", ws);
        // One time for both fields and the event, so that clients and the record agree. Archiving
        // again overwrites the earlier time.
        const std::string now = now_text();
        ticket["archived_at"] = now;
        ticket["updated_at"] = now;
        write_record(c, UPDATE_TICKET, id, ticket);
        log_activity_or_warn(c, ws, caller, "channel.archive", json{{"id", id}});
        ev.add(Audience::Channel{id}, UserEvent::ChannelArchived{id, now});
        return ticket;
    });
}

json del(AppState& state, json params) {
    const auto caller = loose_caller(params);
    const uint64_t id = require_id(params, "id");
    return with_write(state, "channel.delete", [&](db::Connection& c, Events& ev) {
        const json ticket = load_existing(c, id);
        const auto ws = ws_id_u64(ticket);
        perm::check_permission(c, caller, "channel.delete", ws);
        // Read while the member rows can still be tied to the ticket; a failure only tells nobody.
        std::vector<uint64_t> members;
        try {
            members = fanout::channel_members(c, id);
        } catch (const db::DbError&) {
        }
        c.prepare("DELETE FROM channels WHERE id = ?1").bind_u64(1, id).run();
        if (c.changes() == 0) return json{{"deleted", false}};
        log_activity_or_warn(c, ws, caller, "channel.delete", json{{"id", id}});
        // Addressed to the list taken before the delete. Audience::Channel is resolved only on
        // publishing, when the ticket is already gone.
        if (!members.empty()) ev.add(Audience::Users{std::move(members)}, UserEvent::ChannelRemoved{id});
        return json{{"deleted", true}};
    });
}

// ---- membership ----

json member_add(AppState& state, json params) {
    const auto raw_caller = loose_caller(params);
    const uint64_t channel_id = require_id(params, "channel_id");
    const uint64_t user_id = require_id(params, "user_id");
    const std::string role = text_param(params, "role").value_or("member");
    // Permission checks use this value, while the activity row gets raw_caller as it was sent. A
    // missing caller is refused before the write job is opened.
    const auto caller = nonzero(raw_caller);
    if (!caller && !perm::is_dev_mode()) throw RpcError::unauthenticated();
    return with_write(state, "channel.member.add", [&](db::Connection& c, Events& ev) {
        // Without a caller, which only development mode lets through, the whole rule is skipped,
        // including its loading of the ticket.
        if (caller) check_may_add(c, *caller, channel_id, user_id, role);
        // Built before it is known whether it will be needed. If user 9 is already "admin" and is
        // added again as "member", the insert is ignored and the stored record with "admin" is
        // returned, with no activity row and no event.
        const json rec = member_record(channel_id, user_id, role, now_text());
        // An existing member keeps the record (and role) he has; nothing happened.
        if (!insert_member(c, channel_id, user_id, rec)) return stored_member(c, channel_id, user_id);
        log_activity_or_warn(c, workspace_column(c, channel_id), raw_caller, "channel.member.add",
                             json{{"channel_id", channel_id}, {"role", role}, {"user_id", user_id}});
        if (auto ticket = reread(c, channel_id)) ev.add(Audience::User{user_id}, UserEvent::ChannelAdded{*ticket});
        return rec;
    });
}

json member_remove(AppState& state, json params) {
    const auto raw_caller = loose_caller(params);
    const uint64_t channel_id = require_id(params, "channel_id");
    const uint64_t user_id = require_id(params, "user_id");
    const auto caller = nonzero(raw_caller);
    if (!caller && !perm::is_dev_mode()) throw RpcError::unauthenticated();
    return with_write(state, "channel.member.remove", [&](db::Connection& c, Events& ev) {
        // Leaving needs no right; removing somebody else needs a channel admin or a manager.
        if (caller && *caller != user_id) {
            // Loaded only on this path, for its workspace. Somebody leaving does not need the
            // record, so he can leave even when it cannot be read.
            const json ticket = load_for_members(c, channel_id);
            if (!is_channel_admin(c, channel_id, *caller))
                perm::check_permission(c, caller, "channel.update", ws_id_u64(ticket));
        }
        c.prepare("DELETE FROM channel_members WHERE channel_id = ?1 AND user_id = ?2")
            .bind_u64(1, channel_id)
            .bind_u64(2, user_id)
            .run();
        // Removing somebody who is not a member is not an error: it answers false and leaves no
        // activity row and no event, so a repeated request does no harm.
        if (c.changes() == 0) return json{{"removed", false}};
        log_activity_or_warn(c, workspace_column(c, channel_id), raw_caller, "channel.member.remove",
                             json{{"channel_id", channel_id}, {"user_id", user_id}});
        // The person removed needs an event of his own, because he no longer belongs to the
        // ticket's audience when the second one is published.
        ev.add(Audience::User{user_id}, UserEvent::ChannelRemoved{channel_id});
        // Resolved when published, after the delete: the members who stay.
        ev.add(Audience::Channel{channel_id}, UserEvent::ChannelMemberLeft{channel_id, user_id});
        return json{{"removed", true}};
    });
}

json member_list(AppState& state, json params) {
    const uint64_t channel_id = require_id(params, "channel_id");
    const auto caller = loose_caller(params);
    return with_read(state, "channel.member.list", [&](db::Connection& c) {
        // The empty list stands for a ticket that is gone and whose leftovers are closed to the
        // caller; a refusal on an existing ticket is thrown from readable.
        if (!readable(c, caller, channel_id)) return json::array();
        // The inner join leaves out member rows whose user no longer exists. No order is asked
        // for, so callers must not rely on one.
        auto st = c.prepare(
            "SELECT cm.data, u.data FROM channel_members cm JOIN users u ON u.id = cm.user_id WHERE cm.channel_id = ?1");
        st.bind_u64(1, channel_id);
        json out = json::array();
        while (st.step()) {
            auto member = parse_record(st.get_text(0));
            // A malformed member record becomes an empty object instead of being dropped, so the
            // person still appears. With data "[]" and the user name "A" the entry is
            // {"user_name": "A"}.
            json rec = member && member->is_object() ? std::move(*member) : json::object();
            auto user = parse_record(st.get_text(1));
            if (user && user->is_object()) {
                auto name = user->find("name");
                // The name is taken from the user's record at each call. If it is missing or not a
                // text, user_name is not set from it.
                if (name != user->end() && name->is_string()) rec["user_name"] = *name;
            }
            out.push_back(std::move(rec));
        }
        return out;
    });
}

}  // namespace handlers::channel
