#pragma once
// Comments (stored as messages): posting, reading, edits and soft deletion, with the full-text
// index rows (messages_fts) kept in step; pins and phrase search.
//
// Every method runs its own write job (callers must not be inside one) and publishes its event,
// if any, only after the job's commit. A comment is live while its record's `deleted_at` is not a
// string; deleted comments stay in the table and lose their index row.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "handlers/params.hpp"
#include "handlers/records.hpp"

struct AppState;

namespace handlers::message {

using json = nlohmann::json;

// A loose id (JSON id or decimal text with one optional "+"), and the workspace of a stored
// ticket record read that way.
using handlers::params::id_from_json;
using handlers::params::ws_id_u64;

// message.send (also comment.create): the new comment with its `attachments`. The checks, the
// comment row, its index row, the claims of the listed pending uploads and the activity row are
// made in one job, the writes in one transaction; a refused or failed post leaves
// nothing. Publishes message.created to the ticket's members.
json send(AppState& state, json params);

// message.get / message.list (also comment.*): one comment, or a page of a ticket's top-level
// comments oldest first, each with its `attachments`. The caller must be allowed to read the
// ticket, or what it left once deleted (channel::require_readable).
json get(AppState& state, json params);
json list(AppState& state, json params);

// The attachment lists of comments `ids` for a page (records::PageText::take), as
// attachment::fetch_attachments_for_messages() reads them (the same statement, rows and order),
// each written as the answer's JSON array. Reads only, on the caller's connection.
records::PageText::Values attachment_lists(db::Connection& c, const std::vector<uint64_t>& ids);

// message.update / message.delete (also comment.*): by a caller who may read the comment's ticket
// (channel::readable; refused as it refuses) and is its author or holds the right of the same name
// in the ticket's workspace. Publish message.updated / message.deleted.
json update(AppState& state, json params);
json del(AppState& state, json params);  // message.delete

// The most pinned live comments one ticket holds.
inline constexpr int64_t PIN_CAP = 100;

// message.pin / message.unpin (also comment.*): by a member of the comment's ticket, no right
// asked for. Each call rewrites `pinned` (and `pinned_by`), logs and publishes
// message.pin_updated, whether or not the state changes; `updated_at` stays as it was.
json pin(AppState& state, json params);
json unpin(AppState& state, json params);

// message.list_pinned (also comment.*): the ticket's pinned live comments, newest first, at most
// PIN_CAP. An unknown ticket has none; a known or deleted one needs the read rule
// (channel::readable).
json list_pinned(AppState& state, json params);

// message.search (also comment.*): live comments whose text holds `query` as one phrase, best
// match first, within the caller's tickets (when there is a caller) and one workspace (when
// named). A query over 1024 bytes is refused (-32602, reason "too_long").
json search(AppState& state, json params);
// The statement of message.search (?1 = the phrase, ?2 = the workspace, ?3 = the limit, ?4 = the
// caller; the last two parts only when asked for).
std::string search_statement(bool in_workspace, bool for_caller);

}  // namespace handlers::message
