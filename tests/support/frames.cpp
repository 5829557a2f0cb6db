/*
 * Reads length-prefixed frames from a Unix socket for tests, with a time limit on each wait. The
 * readers share buf_: fill() appends whatever the socket delivers, and the callers cut complete
 * pieces off its front, so bytes beyond one frame stay for the next call. Parsing and event
 * matching are layered on next_frame(). Once fill() has seen the end of the stream, eof_ stays set
 * and only buffered bytes remain readable. The free functions at the end build and split the same
 * framing without a socket.
 */
#include "support/frames.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/harness.hpp"

namespace th {
namespace {

// Needs four bytes from `off` on. The cast through unsigned char stops bytes from 0x80 up being
// sign-extended; 00 00 01 02 gives 258.
uint32_t be32(const std::string& s, size_t off) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[off + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace

EventsClient::EventsClient(const std::string& sock_path) {
    fd_ = unix_connect(sock_path);
    if (fd_ < 0) throw std::runtime_error("connect to " + sock_path + " failed: " + std::strerror(errno));
}

EventsClient::~EventsClient() { close(); }

EventsClient::EventsClient(EventsClient&& o) noexcept : fd_(o.fd_), eof_(o.eof_), buf_(std::move(o.buf_)) {
    // Gives up ownership, so the moved-from object's destructor does not close the descriptor now
    // held here.
    o.fd_ = -1;
}

EventsClient& EventsClient::operator=(EventsClient&& o) noexcept {
    // Without this test a self-move would close the object's own descriptor.
    if (this != &o) {
        close();
        fd_ = o.fd_;
        eof_ = o.eof_;
        buf_ = std::move(o.buf_);
        o.fd_ = -1;
    }
    return *this;
}

void EventsClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool EventsClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    for (;;) {
        // Recomputed on each round, so an interrupted poll does not extend the wait. Zero
        // milliseconds left still allows one poll that does not block.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // A hard receive error, such as a reset, counts as end of stream too, and
            // wait_closed() then reports it as closed.
            eof_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }
}

std::optional<std::string> EventsClient::read_exact(size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // On a time-out the bytes received so far stay in buf_ for a later call.
    while (buf_.size() < n)
        if (!fill(deadline)) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

std::optional<std::string> EventsClient::next_frame(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < 4)
        if (!fill(deadline)) return std::nullopt;
    size_t n = be32(buf_, 0);
    // The prefix is removed only together with its payload, so a call after a time-out resumes the
    // same frame. A length of 5 waits for 9 buffered bytes, returns 5 and erases 9.
    while (buf_.size() < 4 + n)
        if (!fill(deadline)) return std::nullopt;
    std::string out = buf_.substr(4, n);
    buf_.erase(0, 4 + n);
    return out;
}

std::optional<nlohmann::ordered_json> EventsClient::next_json(std::chrono::milliseconds timeout) {
    auto f = next_frame(timeout);
    if (!f) return std::nullopt;
    // Throws on a payload that is not JSON; nullopt only means that no frame came.
    return nlohmann::ordered_json::parse(*f);
}

std::optional<nlohmann::ordered_json> EventsClient::wait_for_event(const std::string& type,
                                                                   std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        // Passing on the remaining time keeps skipped frames from extending the total wait.
        auto j = next_json(left);
        if (!j) return std::nullopt;
        auto ev = j->find("event");
        if (ev != j->end() && ev->is_object()) {
            auto t = ev->find("type");
            if (t != ev->end() && t->is_string() && t->get<std::string>() == type) return j;
        }
    }
}

bool EventsClient::send_raw(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool EventsClient::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
        buf_.clear();
        // fill() also returns false on reaching the end, so eof_ tells that apart from a time-out.
        if (!fill(deadline) && !eof_) return false;
    }
    return true;
}

std::vector<std::string> split_frames(const std::string& bytes) {
    std::vector<std::string> out;
    size_t off = 0;
    while (off < bytes.size()) {
        if (bytes.size() - off < 4) throw std::runtime_error("truncated frame length");
        size_t n = be32(bytes, off);
        // Comparing by subtraction cannot wrap, because the check above ensures that at least four
        // bytes are left.
        if (bytes.size() - off - 4 < n) throw std::runtime_error("truncated frame payload");
        out.push_back(bytes.substr(off + 4, n));
        off += 4 + n;
    }
    return out;
}

std::string frame_prefix(uint32_t n) {
    std::string p(4, '\0');
    p[0] = static_cast<char>(n >> 24);
    p[1] = static_cast<char>(n >> 16);
    p[2] = static_cast<char>(n >> 8);
    p[3] = static_cast<char>(n);
    return p;
}

EventsClient subscribed_events(const std::string& sock_path, const std::function<void()>& poke,
                               const std::string& type) {
    EventsClient ev(sock_path);
    // Bounded by time, not by tries: on a loaded machine each poke may take long itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        poke();
        // An event published before the subscription exists is lost, hence the short wait and the
        // new poke. If an event arrives late, those of later pokes may still be unread in the
        // returned client.
        if (ev.wait_for_event(type, std::chrono::milliseconds(200))) return ev;
    } while (std::chrono::steady_clock::now() < deadline);
    throw std::runtime_error("events.sock never delivered a " + type);
}

}  // namespace th
