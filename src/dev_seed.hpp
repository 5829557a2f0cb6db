#pragma once
// Development fixtures for an empty database.
#include "app_state.hpp"

namespace dev_seed {

// Throws errors::Error.
void seed_dev_fixtures(AppState& state);

}  // namespace dev_seed
