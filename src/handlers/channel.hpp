#pragma once
// Tickets (stored as channels) and their members, and the one rule that decides who may read a
// ticket and, through it, its comments, threads and pins.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>

#include "db.hpp"
#include "handlers/params.hpp"

struct AppState;

namespace handlers::channel {

using json = nlohmann::json;

// The workspace of a stored ticket or document record.
using handlers::params::ws_id_u64;

// ---- methods (each also reached as ticket.*) ----
json create(AppState& state, json params);
json get(AppState& state, json params);
json list(AppState& state, json params);
json find_dm(AppState& state, json params);
json update(AppState& state, json params);
json archive(AppState& state, json params);
json del(AppState& state, json params);  // channel.delete
json member_add(AppState& state, json params);
json member_remove(AppState& state, json params);
json member_list(AppState& state, json params);

// ---- the read rule ----
// All of these run on the connection given (a job's, or a read's) and throw db::DbError for a failed statement.

// The read rule for the tickets of one call. The caller's workspace memberships and rights are
// looked up once per workspace, so a list costs one membership probe per ticket.
class Reader {
public:
    // Without a caller (absent or 0): every ticket in development mode, RpcError::unauthenticated
    // outside it.
    Reader(db::Connection& conn, std::optional<uint64_t> caller);
    // A ticket whose stored record is `record`.
    bool may_read(uint64_t channel_id, const json& record);
    // What a deleted ticket left behind (member rows, comments, threads, pins, attachments): for a
    // caller with a member row of it, or one permitted "channel.update" with no workspace named.
    bool may_read_leftovers(uint64_t channel_id);
    // Either of the two, as the ticket's record is still there or not.
    bool may_read_id(uint64_t channel_id);

private:
    bool has_member_row(uint64_t channel_id);
    bool may_manage(std::optional<uint64_t> ws);

    db::Connection& conn_;
    std::optional<uint64_t> caller_;
    std::optional<db::Statement> member_;
    std::map<uint64_t, bool> workspace_member_;
    std::map<std::optional<uint64_t>, bool> right_;
};

// Whether `caller` may read ticket `channel_id`, whose stored record is `record`:
// - it has a channel_members row for the ticket; or
// - the ticket is not private, its kind is neither "dm" nor "group_dm", and the caller is a
//   member of the ticket's workspace; or
// - permissions::permitted(caller, "channel.update", the ticket's workspace).
// A ticket whose record is gone is judged by Reader::may_read_leftovers instead (see readable).
// Without a caller (absent or 0) development mode passes; outside it the answer is
// RpcError::unauthenticated.
bool may_read(db::Connection& conn, std::optional<uint64_t> caller, uint64_t channel_id, const json& record);

// may_read, or RpcError::permission_denied "caller '{caller}' may not read ticket {id}".
void require_read(db::Connection& conn, std::optional<uint64_t> caller, uint64_t channel_id, const json& record);

// The read rule for ticket `id` and everything it holds, whether its record is still there or
// not. True when the caller may read the ticket or, once it is deleted, what it left behind
// (Reader::may_read_leftovers). False when its record is gone and the caller may not read the
// leftovers: he is answered as for a ticket that never existed. A ticket that exists and may not
// be read is RpcError::permission_denied as in require_read.
bool readable(db::Connection& conn, std::optional<uint64_t> caller, uint64_t id);

// readable, or RpcError::not_found "Ticket {id} not found" where it is false.
void require_readable(db::Connection& conn, std::optional<uint64_t> caller, uint64_t id);

// The stored record of ticket `id` ("SELECT data FROM channels WHERE id = ?1"), or none.
// A stored text that is not a JSON object is RpcError::internal.
std::optional<json> load(db::Connection& conn, uint64_t id);

// load, RpcError::not_found "Ticket {id} not found" when there is none, then require_read.
json read_checked(db::Connection& conn, std::optional<uint64_t> caller, uint64_t id);

}  // namespace handlers::channel
