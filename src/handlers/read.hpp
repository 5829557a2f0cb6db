#pragma once
// Read cursors: the last comment a user has read in a ticket, and the unread counts of every
// ticket of a workspace in one call. The user is the caller (or the same user named explicitly).
#include <nlohmann/json.hpp>

#include <string>

struct AppState;

namespace handlers::read {

using json = nlohmann::json;

json get(AppState& state, json params);
json mark(AppState& state, json params);
json unread_counts(AppState& state, json params);
// The statement of read.unread_counts (?1 = the user, ?2 = the workspace).
std::string unread_counts_statement();

}  // namespace handlers::read
