#pragma once
// The user directory.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

struct AppState;

namespace handlers::user {

using json = nlohmann::json;

// user.get as the reply writes it: the stored record's own text with the presence keys the caller
// may not see set to null, a prewritten value (json_text.hpp).
json get(AppState& state, json params);
json list(AppState& state, json params);
json create(AppState& state, json params);
json update(AppState& state, json params);
json del(AppState& state, json params);  // user.delete

// The colour of a user who chose none.
inline constexpr const char* DEFAULT_COLOR = "#3b82f6";

}  // namespace handlers::user

// ---- current user and account bootstrap ----

#include <string>

namespace handlers::user {

// user.me: the signed-in user's record; creates the account of a person the identity proxy
// authenticated (`_mirn_user`) on first contact and decides whether it becomes administrator.
// The proxy is asked (up to proxy_timeout()) before any job; the account is made by a job only
// when the identity still names nobody there. The new account's alias is the
// identity's part before its first at sign unless another account holds that alias; then it has
// none (identity::unclaimed_alias), and its name is that part all the same.
json me(AppState& state, json params);

// Whether the identity proxy marks `identity` as an administrator: nullopt when the proxy gives
// no answer (unreachable, failing, slower than proxy_timeout(), or not listing the person). Throws
// RpcError::rate_limited when no lookup place frees in time (ask_proxy_users): the account is then
// not made, rather than made without the flag the proxy would give.
std::optional<bool> query_proxy_is_admin(const std::string& identity);

}  // namespace handlers::user
