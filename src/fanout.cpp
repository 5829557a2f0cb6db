#include "fanout.hpp"
namespace fanout {
EventBus::EventBus(size_t) {}
}  // namespace fanout
