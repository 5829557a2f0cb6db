#pragma once
// Attachments: uploads that a comment later claims, their lists shown with comments, the access
// rule, fetch, deletion and the clean-up of uploads nobody claimed.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "db.hpp"

struct AppState;

namespace handlers::attachment {

using json = nlohmann::json;

// The attachment records of a set of comments, keyed by the decimal text of the comment id, each
// list in upload order. Pending uploads never appear; a row whose record does not parse or lacks
// a numeric `message_id` is skipped. One statement for any number of ids (a JSON array parameter).
// The caller holds the database lock. Throws db::DbError.
using AttachmentMap = std::unordered_map<std::string, json>;
AttachmentMap fetch_attachments_for_messages(db::Connection& conn, const std::vector<uint64_t>& message_ids);

// Sets `attachments` of each comment object (by its JSON `id`) from the map, [] when it has none.
void attach_lists(json& comments_or_comment, const AttachmentMap& map);

}  // namespace handlers::attachment
