#pragma once
// Comments (stored as messages): posting, reading, edits and soft deletion, with the full-text
// index rows (messages_fts) kept in step.
//
// Every method takes the database lock itself (callers must not hold it) and publishes its event,
// if any, only after releasing it. A comment is live while its record's `deleted_at` is not a
// string; deleted comments stay in the table and lose their index row.
#include <nlohmann/json.hpp>

#include "handlers/params.hpp"

struct AppState;

namespace handlers::message {

using json = nlohmann::json;

// A loose id (JSON id or decimal text with one optional "+"), and the workspace of a stored
// ticket record read that way.
using handlers::params::id_from_json;
using handlers::params::ws_id_u64;

// message.send (also comment.create): the new comment with its `attachments`. The checks, the
// comment row, its index row, the claims of the listed pending uploads and the activity row are
// made under one hold of the lock, the writes in one transaction; a refused or failed post leaves
// nothing. Publishes message.created to the ticket's members.
json send(AppState& state, json params);

// message.get / message.list (also comment.*): one comment, or a page of a ticket's top-level
// comments oldest first, each with its `attachments`. The caller must be allowed to read the
// ticket (channel::read_checked).
json get(AppState& state, json params);
json list(AppState& state, json params);

// message.update / message.delete (also comment.*): by the author, or by a caller holding the
// right of the same name in the ticket's workspace. Publish message.updated / message.deleted.
json update(AppState& state, json params);
json del(AppState& state, json params);  // message.delete

}  // namespace handlers::message
