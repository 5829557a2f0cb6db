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

// auth.request_magic_link: issues a token for the account that `email` names (identity::resolve_name)
// and delivers it as one message file in the outbox; answers the same for unknown addresses. The
// hash is stored and the message written through state.run_later, after the answer, so a known
// address answers as fast as an unknown one: every well-formed request leaves one such job (which
// for nobody only logs), and each lets its answer go out before it works. At most 3 links per account in 15 minutes
// (state.sign_in_links): past that the answer is the same and nothing is issued. The look-up is a
// pure read (Database::read), so it never waits behind the writer, where the job of an earlier
// request may be storing its hash; only that job writes. Call it outside any job or read.
json request_magic_link(AppState& state, json params);
// auth.consume_magic_link: redeems a token; binds `peer_addr` (an overlay device) to the user.
json consume_magic_link(AppState& state, json params, const std::optional<identity::Ipv6>& peer_addr);
// auth.whoami: who the front took the caller for. Touches no lock and no database.
json whoami(const std::optional<identity::CallerIdentity>& caller);

// Where sign-in messages are delivered: the outbox/ folder of the data directory ($HOME based).
std::filesystem::path outbox_dir();

}  // namespace handlers::auth
