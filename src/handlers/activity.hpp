#pragma once
// The activity log: one appended row per successful change.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "db.hpp"

namespace handlers::activity {

// Appends a row to activity_log on `conn` (a job's connection, where the caller may be inside
// its own transaction): absent ids are NULL, `data` is stored as compact JSON text. `action` is the
// canonical method name, never an alias. Never fails the caller: a database error, or an id beyond
// the signed 64-bit range of an SQL integer, is logged once as the warning
// "activity_log insert failed" and the change stands.
void log_activity_or_warn(db::Connection& conn, std::optional<uint64_t> workspace_id, std::optional<uint64_t> user_id,
                          std::string_view action, const nlohmann::json& data);

}  // namespace handlers::activity
