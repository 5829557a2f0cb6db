#pragma once
// Presence: who is connected, their status line and the ticket on their screen. The keys live in
// the user record; a stale non-offline status reads as "offline" without any background task.
#include <nlohmann/json.hpp>

#include <cstdint>

#include "db.hpp"

struct AppState;

namespace handlers::presence {

using json = nlohmann::json;

// A non-offline status whose last presence write is older than this reads as "offline".
inline constexpr int64_t PRESENCE_STALE_SECS = 300;

json mark_connection(AppState& state, json params);
json set_status_text(AppState& state, json params);
json set_viewing_ticket(AppState& state, json params);
json list(AppState& state, json params);
json update(AppState& state, json params);  // deprecated name of set_status_text

// The user record of `id` as an object: RpcError::not_found "User {id} not found" without a row,
// RpcError::internal when it is not a JSON object. The caller holds the database lock.
json load_user_row(db::Connection& conn, uint64_t id);

}  // namespace handlers::presence
