#pragma once
// Attachments: uploads that a comment later claims, their lists shown with comments, the access
// rule, fetch, deletion and the clean-up of uploads nobody claimed.
//
// The attachment record (the JSON object in `attachments`.`data`), written whole by the upload:
//   created_at    text    upload time, "%Y-%m-%d %H:%M:%S" UTC, equal to the row's created_at
//   filename      text    the name exactly as the client sent it (shown to people, used by downloads)
//   id            number  the row id
//   message_id    number  the claiming comment, null while pending (set by message.send together
//                         with the row's message_id column; nothing else in the record changes)
//   mime_type     text    as sent, unchecked; "application/octet-stream" when none was sent
//   size_bytes    number  decoded length
//   storage_path  text    the blob key "attachments/{workspace_id}/{id}/{sanitised filename}"
//   uploaded_by   number  the uploading caller (0 included), null for a development-mode upload
//                         without a caller
//   workspace_id  number  as sent, unchecked; 0 when none was sent
// A row is pending while its message_id column is NULL.
#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app_state.hpp"
#include "db.hpp"
#include "handlers/records.hpp"
#include "storage.hpp"

namespace handlers::attachment {

using json = nlohmann::json;

// The attachment records of a set of comments, keyed by the decimal text of the comment id, each
// list in upload order. Pending uploads never appear; a row whose record does not parse or lacks
// a numeric `message_id` is skipped. One statement for any number of ids (a JSON array parameter).
// Reads only, on the caller's connection. Throws db::DbError.
using AttachmentMap = std::unordered_map<std::string, json>;
AttachmentMap fetch_attachments_for_messages(db::Connection& conn, const std::vector<uint64_t>& message_ids);

// Sets `attachments` of each comment object (by its JSON `id`) from the map, [] when it has none.
void attach_lists(json& comments_or_comment, const AttachmentMap& map);
// The same for comments kept as their stored text: fetches the lists of all of them in one
// statement and sets `attachments` of each comment object that has an `id`.
void attach_lists(db::Connection& conn, std::vector<records::StoredRecord>& comments);

// ---- stored form ----

// A name of at most 255 bytes (a file name's limit): a longer one is cut at a character boundary,
// keeping its extension when some of the stem can stay beside it.
std::string fit_file_name(std::string name);

// The blob key's last segment for a file name: "/", "\", DEL, U+2044, U+2215, U+FF0F and every
// character below U+0020 become "_"; then "%2F", "%2f", "%5C", "%5c", "%2E%2E", "%2e%2e" and ".."
// (in this order, each in one left-to-right pass) become "_"; then leading dots go; then fit_file_name.
// The result may be empty; it never holds "/" or "\" and never starts with ".".
std::string sanitize_attachment_filename(std::string_view name);

// Canonical standard base64 ("A-Z a-z 0-9 + /", "=" padding exactly where needed, zero unused
// bits, nothing else). A refusal throws Base64Error whose what() is one of
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {symbols before padding}",
// "Invalid last symbol {byte}, offset {offset}." or "Invalid padding"; of several faults the one
// at the lowest offset is reported.
struct Base64Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
storage::Bytes decode_base64(std::string_view text);
std::string encode_base64(const storage::Bytes& bytes);


// ---- access ----

// May `caller` see and delete attachment `id`? No caller (or 0): allowed in development mode
// without reading anything, else RpcError::unauthenticated. A pending upload belongs to its
// uploader (one without `uploaded_by` to everyone); a claimed one to the members of the claiming
// comment's ticket, and once that ticket is deleted to whoever may read its leftovers
// (channel::readable). Decides by the record's `message_id`. Throws the refusal: not_found
// "Attachment {id} not found", permission_denied "Attachment {id} is a pending upload owned by
// another user" / "Not a member of attachment {id}'s channel", or internal. Reads only, on the
// caller's connection (a read, or the job whose write it decides).
void check_attachment_access(db::Connection& conn, std::optional<uint64_t> caller, uint64_t id);
// Its first step alone, which reads nothing: no caller (or 0) is refused with
// RpcError::unauthenticated outside development mode.
void require_attachment_caller(std::optional<uint64_t> caller);

// ---- methods (each runs its own reads and write jobs) ----

json upload(AppState& state, json params);           // attachment.upload
json get(AppState& state, json params);              // attachment.get
json del(AppState& state, json params);              // attachment.delete
json cleanup_pending(AppState& state, json params);  // attachment.cleanup_pending

// ---- clean-up of pending uploads ----

inline constexpr uint64_t DEFAULT_CLEANUP_AGE_SECS = 86400;

struct CleanupCounts {
    uint64_t deleted_rows = 0;
    uint64_t files_removed = 0;
};

// The cut-off text for `older_than_secs` before `now_secs` (Unix seconds), exact for any
// representable time (years before 1000 keep four digits, earlier than year 0 a leading "-", so
// text order stays time order for every upload); none when the subtraction leaves 64 bits.
std::optional<std::string> cleanup_cutoff_text(int64_t now_secs, uint64_t older_than_secs);

// Removes the pending uploads created before now - older_than_secs: row, then blob, so a crash or
// a failed blob deletion leaves at worst a blob without a row. The candidates are read on a read
// connection; the rows go in write jobs of at most 100 each, each row only while still pending,
// so an upload claimed after the selection keeps its blob; the blobs go once their job has
// committed. Counts only what it removed. Throws RpcError::internal when the selection fails,
// RpcError::validation for an age beyond the clock's range. Waits for its jobs: never on the
// writer thread, nor with a read open.
CleanupCounts run_cleanup(AppState& state, uint64_t older_than_secs);

// Starts the hourly clean-up (first pass at once, age one day) on `ex`, each pass under the panic
// guard as "attachment_cleanup": run_cleanup, then cleanup::remove_orphan_files with the same age.
// `ex` must be a pool whose threads may wait (never the I/O threads): a pass waits for its write
// jobs and on file I/O. Returns at once; the task keeps `state` for its whole life.
void spawn_cleanup_task(AppStatePtr state, const boost::asio::any_io_executor& ex);

}  // namespace handlers::attachment
