#pragma once
// User events, their envelopes, audiences, the event bus and the dispatch into it.
#include <cstddef>
#include <memory>

namespace fanout {

// Bounded broadcast of envelopes to every subscriber of the events socket.
class EventBus {
public:
    explicit EventBus(size_t capacity);
};

}  // namespace fanout
