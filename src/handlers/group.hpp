#pragma once
// Groups, their members (users and nested groups) and their rights.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "db.hpp"

struct AppState;

namespace handlers::group {

using json = nlohmann::json;

json get(AppState& state, json params);
json list(AppState& state, json params);
json create(AppState& state, json params);
json update(AppState& state, json params);
json del(AppState& state, json params);  // group.delete

json member_add(AppState& state, json params);
json member_remove(AppState& state, json params);
json member_list(AppState& state, json params);
json members_resolve(AppState& state, json params);

json rights_set(AppState& state, json params);
json rights_get(AppState& state, json params);

// Links followed when looking for a membership cycle.
inline constexpr unsigned MAX_CYCLE_DEPTH = 10;

// True when `target` is reachable from `start` through at most ten links of group members.
// Throws db::DbError.
bool has_cycle(db::Connection& conn, uint64_t target, uint64_t start, std::unordered_set<uint64_t>& visited,
               unsigned depth);

// Depth-first flattening of a group into its users, each listed once at its first discovery;
// every group is read at most once. No recursion, so chains of any length are fine.
// Throws db::DbError.
void resolve_users(db::Connection& conn, uint64_t group_id, std::unordered_set<uint64_t>& visited,
                   std::vector<uint64_t>& out, std::unordered_set<uint64_t>& seen);

// Keeps a group record for `workspace_id` (the filter of group.list, not 0).
bool listed_for_workspace(const json& group, uint64_t workspace_id);

}  // namespace handlers::group
