#pragma once
// The layout of the store: the tables, the migrations of older files, the kept counts (tables that
// triggers keep in the writing transaction) and the SQL fragments that hot statements share with
// their partial indexes.
#include <memory>
#include <string>

namespace db {

class Connection;
class Database;

// The test that the comment row `alias` (an alias of `messages`, or "" for none) is live: its record
// is JSON whose `deleted_at` is not text. The partial index idx_messages_live(channel_id,
// thread_id) holds exactly the live rows; a statement uses it, without reading any record, only
// when it repeats this test. Never an error, unlike json_extract on a record that is not JSON.
std::string live_comment(const std::string& alias);

// The test that the ticket row `alias` (of `channels`, or "" for none) is not archived, which the
// partial index idx_channels_open(id, workspace_id) holds; like live_comment, a statement reads
// no record only when it repeats this test. A record that is not JSON counts as not archived.
std::string open_channel(const std::string& alias);

// Opens the database file at `path` (its folder created if missing), creates the schema and runs
// the migrations; errors carry the failing step's text. Throws errors::Error.
std::unique_ptr<Database> open(const std::string& path);
// Throws DbError.
void add_user_column_if_missing(Connection& conn, const std::string& name, const std::string& type);

}  // namespace db
