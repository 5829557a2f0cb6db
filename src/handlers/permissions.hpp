#pragma once
// The development-mode switch and the permission check.
#include <cstdint>
#include <optional>
#include <string_view>

#include "db.hpp"

namespace handlers::permissions {

// Set exactly once at start-up; false until then.
void init_dev_mode(bool dev);
bool is_dev_mode();

}  // namespace handlers::permissions
