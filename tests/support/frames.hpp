#pragma once
// A client of the events socket: connects, reads the frames (4-byte big-endian length, then that
// many bytes of JSON) and hands back their payloads. Plain POSIX, independent of the server code.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace th {

class EventsClient {
public:
    // Connects to the socket; throws std::runtime_error when it cannot.
    explicit EventsClient(const std::string& sock_path);
    ~EventsClient();
    EventsClient(EventsClient&& o) noexcept;
    EventsClient& operator=(EventsClient&& o) noexcept;
    EventsClient(const EventsClient&) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

    // Exactly n bytes of the stream (no framing); nullopt on time-out or end of stream.
    std::optional<std::string> read_exact(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The next frame's payload; nullopt on time-out, end of stream, or a truncated frame.
    std::optional<std::string> next_frame(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The next frame parsed, keys in the order of the text.
    std::optional<nlohmann::ordered_json> next_json(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Skips frames until one whose event "type" is `type`; nullopt when none comes in time.
    std::optional<nlohmann::ordered_json> wait_for_event(const std::string& type,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Sends raw bytes to the server (it is meant to ignore them). False when the send fails.
    bool send_raw(const std::string& bytes);
    // True when the server has closed the stream (end of file) within `timeout`; frames before are discarded.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    // Reads more into buf_; false on time-out or end of stream.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    bool eof_ = false;
    std::string buf_;
};

// An events client that is surely subscribed: the server registers a subscriber some time after
// the connect returns, so `poke()` makes the server publish an event of `type` (to anybody) and is
// repeated until one arrives. Everything read before it is discarded.
EventsClient subscribed_events(const std::string& sock_path, const std::function<void()>& poke,
                               const std::string& type);

// Splits back-to-back frames; throws std::runtime_error on a truncated frame.
std::vector<std::string> split_frames(const std::string& bytes);

// The 4-byte big-endian length prefix of a payload of n bytes.
std::string frame_prefix(uint32_t n);

}  // namespace th
