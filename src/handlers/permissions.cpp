#include "handlers/permissions.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace handlers::permissions {
namespace {
// 0 = not set, 1 = false, 2 = true.
std::atomic<int> DEV_MODE{0};
}  // namespace

void init_dev_mode(bool dev) {
    int expected = 0;
    if (!DEV_MODE.compare_exchange_strong(expected, dev ? 2 : 1)) {
        std::fputs("permissions::init_dev_mode called twice — bug in boot path\n", stderr);
        std::abort();
    }
}

bool is_dev_mode() { return DEV_MODE.load(std::memory_order_acquire) == 2; }

}  // namespace handlers::permissions
