#pragma once
// Development fixtures for an empty database: four people, one workspace, one ticket.
#include "app_state.hpp"

namespace dev_seed {

// First names of the seeded people, in seeding order (also shown in the command-line help).
inline constexpr const char* SEED_FIRST_NAMES = "Ada, Bram, Cleo, Dara";

// Seed addresses live under a reserved top-level domain, so they can never be someone's real identity.
inline constexpr const char* SEED_EMAIL_DOMAIN = "mirn-seed.invalid";

// Seeds when the users table is empty; otherwise logs and does nothing.
// Runs in one transaction: on failure nothing is kept. Throws errors::Error.
void seed_dev_fixtures(AppState& state);

}  // namespace dev_seed
