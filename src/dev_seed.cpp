// Placeholder until the development seed lands.
#include "dev_seed.hpp"
namespace dev_seed {
void seed_dev_fixtures(AppState&) {}
}  // namespace dev_seed
