#include "events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "http.hpp"
#include "log.hpp"

namespace asio = boost::asio;

namespace events {
namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return errors::os_error_text(ec.value());
    return ec.message();
}

// A subscriber behind a fast publisher lags again at every receive: one line a second at most,
// each with what was lost since the line before, so the log cannot flood. The first lag is told
// at once.
class LagReport {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration INTERVAL = std::chrono::seconds(1);

    void lost(uint64_t n) {
        pending_ += n;
        if (!logged_ || Clock::now() - last_ >= INTERVAL) flush();
    }
    // When the lost envelopes not yet told are due; none when there are none.
    std::optional<Clock::time_point> due() const {
        if (pending_ == 0) return std::nullopt;
        return last_ + INTERVAL;
    }
    void flush() {
        if (pending_ == 0) return;
        logging::warn(logging::ROOT, "events.sock subscriber lagged", {{"dropped", std::to_string(pending_)}});
        pending_ = 0;
        logged_ = true;
        last_ = Clock::now();
    }

private:
    uint64_t pending_ = 0;
    bool logged_ = false;
    Clock::time_point last_{};
};

// Envelopes that are already waiting go out together in one gathered write: the bytes on the
// wire are the same frames back to back, with far fewer wake-ups and system calls.
asio::awaitable<void> write_envelopes(Stream& stream, fanout::Subscriber& sub) {
    constexpr size_t max_batch = 64;
    constexpr size_t max_batch_bytes = 256 * 1024;
    std::vector<fanout::PublishedPtr> batch;  // keeps the shared bytes alive until written
    std::vector<std::array<unsigned char, 4>> prefixes;
    std::vector<asio::const_buffer> buffers;
    batch.reserve(max_batch);
    prefixes.reserve(max_batch);
    buffers.reserve(2 * max_batch);
    LagReport lag;
    asio::steady_timer lag_due(co_await asio::this_coro::executor);

    for (;;) {
        batch.clear();
        prefixes.clear();
        buffers.clear();
        bool closed = false;
        size_t bytes = 0;
        if (auto due = lag.due()) {
            // Lost envelopes not yet told: they are told when due, even if nothing more comes.
            using namespace asio::experimental::awaitable_operators;
            lag_due.expires_at(*due);
            co_await (sub.async_wait(asio::use_awaitable) || lag_due.async_wait(as_tuple_awaitable));
            if (LagReport::Clock::now() >= *due) lag.flush();
        }
        fanout::Received r = co_await sub.recv();
        for (;;) {
            if (r.kind == fanout::Received::Kind::Closed) {
                closed = true;
                break;
            }
            if (r.kind == fanout::Received::Kind::Lagged) {
                lag.lost(r.dropped);
            } else if (auto payload = r.envelope->payload(); !payload.bytes) {
                logging::error(logging::ROOT, "envelope serialize failed; dropping", {{"error", payload.error}});
            } else {
                const auto n = static_cast<uint32_t>(payload.bytes->size());
                prefixes.push_back({static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                    static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
                batch.push_back(std::move(r.envelope));
                bytes += 4 + n;
            }
            if (batch.size() >= max_batch || bytes >= max_batch_bytes) break;
            auto more = sub.try_recv();
            if (!more) break;
            r = std::move(*more);
        }
        if (!batch.empty()) {
            for (size_t i = 0; i < batch.size(); ++i) {
                buffers.push_back(asio::buffer(prefixes[i]));
                buffers.push_back(asio::buffer(*batch[i]->payload().bytes));
            }
            auto [ec, written] = co_await asio::async_write(stream, buffers, as_tuple_awaitable);
            if (ec) co_return;  // the client has gone
        }
        if (closed) co_return;
    }
}

// Nothing is expected from a subscriber: what it sends is read only to be thrown away, and the
// end of its stream (or a read error) means it has gone.
asio::awaitable<void> watch_for_close(Stream& stream) {
    std::array<char, 512> sink;
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), as_tuple_awaitable);
        if (ec) co_return;
    }
}

// A subscriber's task, holding its place until it ends.
asio::awaitable<void> subscribed(http::SubscriberPlace place, Stream stream, fanout::Subscriber sub) {
    co_await events_conn_writer(std::move(stream), std::move(sub));
}

}  // namespace

void start_accept_loop(Listener listener, std::shared_ptr<fanout::EventBus> bus) {
    auto ex = listener.get_executor();
    asio::co_spawn(ex, events_accept_loop(std::move(listener), std::move(bus)), asio::detached);
}

asio::awaitable<void> events_accept_loop(Listener listener, std::shared_ptr<fanout::EventBus> bus) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    for (;;) {
        auto [ec, stream] = co_await listener.async_accept(as_tuple_awaitable);
        if (ec) {
            logging::warn(logging::ROOT, "events.sock accept error", {{"error", error_text(ec)}});
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(as_tuple_awaitable);
            continue;
        }
        // Past the subscribers' cap a newcomer is closed at once: they must not take the descriptors
        // that rpc.sock and TCP need.
        auto place = http::take_subscriber_place();
        if (!place) {
            boost::system::error_code ignored;
            stream.close(ignored);
            continue;
        }
        // Subscribed before the writer starts: the client gets everything sent from now on. Its
        // own strand, because the writing and the reading half share the socket.
        fanout::Subscriber sub = bus->subscribe();
        asio::co_spawn(asio::make_strand(ex), subscribed(std::move(*place), std::move(stream), std::move(sub)),
                       asio::detached);
    }
}

asio::awaitable<void> events_conn_writer(Stream stream, fanout::Subscriber sub) {
    using namespace asio::experimental::awaitable_operators;
    // Whichever half ends first cancels the other; the socket and the subscription go with this task.
    co_await (write_envelopes(stream, sub) || watch_for_close(stream));
}

}  // namespace events
