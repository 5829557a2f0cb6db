#pragma once
// The events socket: one writer per subscriber, frames of a 4-byte big-endian length and the JSON.
#include <boost/asio.hpp>

#include <memory>

#include "fanout.hpp"

namespace events {

using Listener = boost::asio::local::stream_protocol::acceptor;

// Starts the accept loop as a detached task; returns at once.
void start_accept_loop(Listener listener, std::shared_ptr<fanout::EventBus> bus);

}  // namespace events
