#pragma once
// Helpers shared by the handlers of every domain.
#include <nlohmann/json.hpp>

#include <cstdint>

#include "rpc_error.hpp"

namespace handlers {

// The user a call about "my own data" acts for. `caller_id` and `user_id` count only as JSON
// integers from 0 to 2^64-1 (text, fractions, negatives and null count as absent).
// - both present and different: RpcError::permission_denied
//   "user_id ({user_id}) does not match authenticated identity ({caller_id})";
// - user_id present: user_id; else caller_id present: caller_id;
// - neither: RpcError::validation "user_id required", data {"field": "user_id", "reason": "missing"}.
uint64_t resolve_self_user_id(const nlohmann::json& params);

}  // namespace handlers
