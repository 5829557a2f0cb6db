#pragma once
// Workspaces: the outermost containers of tickets, documents and groups.
#include <nlohmann/json.hpp>

struct AppState;

namespace handlers::workspace {

using json = nlohmann::json;

json get(AppState& state, json params);
json list(AppState& state, json params);
json create(AppState& state, json params);
json update(AppState& state, json params);
json del(AppState& state, json params);  // workspace.delete

}  // namespace handlers::workspace
