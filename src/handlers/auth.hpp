#pragma once
// Magic-link sign-in and auth.whoami.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "identity.hpp"

struct AppState;

namespace handlers::auth {

using json = nlohmann::json;

inline constexpr int64_t TOKEN_LIFETIME_SECS = 900;

// SHA-256 of the token text as URL-safe base64 without padding (43 characters): the stored form.
std::string hash_token(std::string_view token);

// auth.request_magic_link: issues a token for the account whose e-mail, external id or alias is
// `email` and delivers it as one message file in the outbox; answers the same for unknown addresses.
json request_magic_link(AppState& state, json params);
// auth.consume_magic_link: redeems a token; binds `peer_addr` (an overlay device) to the user.
json consume_magic_link(AppState& state, json params, const std::optional<identity::Ipv6>& peer_addr);
// auth.whoami: who the front took the caller for. Touches no lock and no database.
json whoami(const std::optional<identity::CallerIdentity>& caller);

// Where sign-in messages are delivered: the outbox/ folder of the data directory ($HOME based).
std::filesystem::path outbox_dir();

}  // namespace handlers::auth
