// Placeholder until the events socket lands: connections wait in the backlog.
#include "events.hpp"

namespace events {
void start_accept_loop(Listener listener, std::shared_ptr<fanout::EventBus>) {
    static Listener* keep = nullptr;
    keep = new Listener(std::move(listener));
    (void)keep;
}
}  // namespace events
