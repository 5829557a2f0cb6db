#pragma once
// The events socket: one writer per subscriber, frames of a 4-byte big-endian length and the JSON.
#include <boost/asio.hpp>

#include <memory>

#include "fanout.hpp"

namespace events {

using Listener = boost::asio::local::stream_protocol::acceptor;
using Stream = boost::asio::local::stream_protocol::socket;

// Starts the accept loop as a detached task on the listener's executor (the server's io_context);
// returns at once. Each accepted client gets its own task, on a strand of the same executor.
void start_accept_loop(Listener listener, std::shared_ptr<fanout::EventBus> bus);

// Accepts clients forever; an accept error is logged and retried after 100 ms. A client past the
// subscribers' cap (http::take_subscriber_place) is closed as soon as it is accepted.
boost::asio::awaitable<void> events_accept_loop(Listener listener, std::shared_ptr<fanout::EventBus> bus);

// Writes every envelope from `sub` to `stream` as one frame, and reads and discards whatever the
// client sends. Ends, releasing the socket and the subscription, at the first failed write, when
// the client closes (end of stream or a read error, even with nothing ever sent to it) or when
// the bus has closed. Its two halves share the socket: run it on a strand.
boost::asio::awaitable<void> events_conn_writer(Stream stream, fanout::Subscriber sub);

}  // namespace events
