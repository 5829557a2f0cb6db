#pragma once
// Typing notices: relayed to the ticket's members, never stored.
#include <nlohmann/json.hpp>

struct AppState;

namespace handlers::typing {

using json = nlohmann::json;

// typing.relay: {"ok": true}. The name shown is the caller's stored name, never the client's text.
json relay(AppState& state, json params);

}  // namespace handlers::typing
