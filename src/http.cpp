// The HTTP/1.1 transport: listeners and their accept loops, one coroutine per connection that reads
// a request, asks the router for its answer and writes it, and the limits and stall timers around both.
#include "http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <type_traits>
#include <tuple>
#include <utility>
#include <vector>

#include "fsutil.hpp"
#include "log.hpp"
#include "netaddr.hpp"
#include "routes.hpp"
#include "validation.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string error_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return errors::os_error_text(ec.value());
    return ec.message();
}

// The accept call fails like this when the process or the system is out of descriptors or memory:
// the pending connection stays queued, so looping at once would only spin.
bool resource_exhausted(const error_code& ec) {
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
        return false;
    int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool is_token_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Refuses a document nested deeper than the limit before the reader builds (and later code
// recurses into) it. Returns the reader-style message, or nothing when the depth is fine.
std::optional<std::string> depth_error(std::string_view s) {
    size_t depth = 0, line = 1, col = 0;
    bool in_string = false, escaped = false;
    for (char c : s) {
        if (c == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > JSON_DEPTH_LIMIT)
                return "recursion limit exceeded at line " + std::to_string(line) + " column " + std::to_string(col);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace

Response empty_response(unsigned status) {
    Response res;
    res.result(status);
    res.content_length(0);
    return res;
}

namespace {
Response typed_response(unsigned status, const char* content_type, std::string body) {
    Response res;
    res.result(status);
    res.set(bhttp::field::content_type, content_type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}
}  // namespace

Response json_response(unsigned status, std::string body) {
    return typed_response(status, "application/json", std::move(body));
}

Response text_response(unsigned status, std::string body) {
    return typed_response(status, "text/plain; charset=utf-8", std::move(body));
}

bool is_json_content_type(std::string_view v) {
    auto skip_ws = [&](size_t& i) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    };
    auto token = [&](size_t& i) {
        size_t start = i;
        while (i < v.size() && is_token_char(v[i])) ++i;
        return v.substr(start, i - start);
    };
    size_t i = 0;
    skip_ws(i);
    auto type = token(i);
    if (type.empty() || i >= v.size() || v[i] != '/') return false;
    ++i;
    auto subtype = token(i);
    if (subtype.empty()) return false;
    // Parameters: *( OWS ";" OWS name "=" ( token / quoted-string ) )
    for (;;) {
        skip_ws(i);
        if (i == v.size()) break;
        if (v[i] != ';') return false;
        ++i;
        skip_ws(i);
        if (i == v.size()) break;
        if (token(i).empty() || i >= v.size() || v[i] != '=') return false;
        ++i;
        if (i < v.size() && v[i] == '"') {
            ++i;
            bool closed = false;
            while (i < v.size()) {
                auto c = static_cast<unsigned char>(v[i]);
                if (c == '\\' && i + 1 < v.size()) {
                    i += 2;
                    continue;
                }
                ++i;
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c < 0x20 && c != '\t') return false;
            }
            if (!closed) return false;
        } else if (token(i).empty()) {
            return false;
        }
    }
    if (!iequals(type, "application")) return false;
    if (iequals(subtype, "json")) return true;
    auto plus = subtype.rfind('+');
    return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

namespace {
// The reader's message quotes what it last read, which can be most of the body.
std::string quotable(std::string_view message) {
    constexpr size_t QUOTE_LIMIT = 200;
    if (message.size() <= QUOTE_LIMIT) return std::string(message);
    return std::string(validation::utf8_prefix(message, QUOTE_LIMIT)) + "\xE2\x80\xA6";  // "…"
}
}  // namespace

std::optional<nlohmann::json> parse_json_body(std::string_view body, std::string* error) {
    if (auto deep = depth_error(body)) {
        if (error) *error = quotable(*deep);
        return std::nullopt;
    }
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        // Not only parse_error: a number beyond a double's range throws out_of_range.
        if (error) {
            // Drop the library's "[json.exception.parse_error.101] " tag.
            std::string_view msg = e.what();
            if (msg.rfind("[json.exception.", 0) == 0) {
                auto close = msg.find("] ");
                if (close != std::string_view::npos) msg.remove_prefix(close + 2);
            }
            *error = quotable(msg);
        }
        return std::nullopt;
    }
}

bool client_gone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

using Clock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::string_body>;
using PeerKey = std::array<unsigned char, 16>;
namespace bi = boost::intrusive;
using IdleHook = bi::list_member_hook<bi::link_mode<bi::auto_unlink>>;
struct PeerShare;
struct IdleShard;
struct IdlePeer;

// The gate's record of one connection (see Gate below), kept small: thousands of idle connections
// are normal. While the connection waits for a request it is on the idle lists of its shares; while
// a TCP request's header or body is on the way it is on its shard's list of requests being read.
// In either state the gate may give its place to a newcomer: it marks it so and posts a wake-up to
// the connection's own thread, which cancels the wait or read there unless the connection has seen
// the mark by then. The socket is left whole: shutting its reading half would fail the client's next
// write on a Unix socket, and end a TCP request whose rest is still on the way. The socket stays
// open while the connection is in either state (it leaves them under its shard's mutex first), so
// the gate never touches a descriptor or socket that has gone.
struct Tracked : std::enable_shared_from_this<Tracked> {
    // Set at admission, before the connection starts.
    PeerKey key{};
    IdleShard* shard = nullptr;
    int fd = -1;
    bool tcp = false, v4 = false;
    // Under the mutex of its shard.
    enum class State : uint8_t { Busy, Idle, Reading, GivenBack } state = State::Busy;
    Clock::time_point since{};  // idle since, or reading since
    IdlePeer* idle_peer = nullptr;
    IdleHook in_peer, in_listener;  // in_listener: the idle list of its listener, or the reading list
    // Under the gate's mutex.
    PeerShare* share = nullptr;  // a TCP connection's peer share
    // The bytes of the request being read, counted by its connection.
    std::atomic<uint32_t> got{0};
    // Set by the connection on its own thread, `socket` cleared there before the socket goes; read
    // there, and by the gate only while the connection is idle or reading.
    void* socket = nullptr;
    void (*wake)(Tracked&) = nullptr;
    bool noticed = false;  // the connection has seen it was given back: nothing left to wake
};

// Posts the cancel of the connection's wait or read to its own thread (see Tracked).
template <class Socket>
void wake_on_own_thread(Tracked& t) {
    auto* socket = static_cast<Socket*>(t.socket);
    asio::post(socket->get_executor(), [self = t.shared_from_this()] {
        if (!self->socket || self->noticed) return;
        error_code ignored;
        static_cast<Socket*>(self->socket)->cancel(ignored);
    });
}

// The gate's side of a connection's life: it waits for a request; a request has begun (false when
// the connection was given back while it waited: it must close, unless that request's bytes have
// arrived); the request is all read (false when it was cut for a newcomer meanwhile: its answer is
// the connection's last); it closes (never given back from then on).
void now_idle(Tracked& t);
bool now_busy(Tracked& t);
bool now_answering(Tracked& t);
void now_closing(Tracked& t);

// Whether the next request's bytes are in the socket, without reading them.
bool bytes_waiting(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A WARN or ERROR line at most once a second; the next one says how many were left out.
class Throttle {
public:
    // Whether a line goes out now, with how many did not since the last one.
    std::optional<uint64_t> pass(Clock::time_point now) {
        if (told_ && now - last_ < std::chrono::seconds(1)) {
            ++suppressed_;
            return std::nullopt;
        }
        told_ = true;
        last_ = now;
        return std::exchange(suppressed_, 0);
    }

private:
    bool told_ = false;
    Clock::time_point last_{};
    uint64_t suppressed_ = 0;
};

// A failed connection is its peer's doing, and a peer can fail thousands a second: each kind of
// line (its text) goes out at most once a second, with how many were left out. The kinds are the
// few texts of the socket and parser errors; past a bound the rest share one throttle.
void connection_error(const std::string& line) {
    static std::mutex mutex;
    static std::map<std::string, Throttle, std::less<>> kinds;
    static Throttle others;
    std::optional<uint64_t> pass;
    {
        std::lock_guard lock(mutex);
        auto it = kinds.find(line);
        if (it == kinds.end() && kinds.size() < 64) it = kinds.emplace(line, Throttle{}).first;
        pass = (it == kinds.end() ? others : it->second).pass(Clock::now());
    }
    if (!pass) return;
    logging::Fields fields;
    if (*pass > 0) fields.emplace_back("suppressed", std::to_string(*pass));
    logging::error(logging::ROOT, line, fields);
}

// Once a TCP request's header or body has begun, it must bring this many bytes in every window of
// this length (or all of its body that is left), or it is cut: a byte now and then must not hold a
// place. A pause within a window costs nothing.
inline constexpr size_t MIN_RATE = 500;  // bytes a second
inline constexpr std::chrono::seconds RATE_WINDOW{10};
// How long a connection given back to a newcomer still takes a request before it closes.
inline constexpr std::chrono::milliseconds GIVE_BACK_GRACE{10};

std::atomic<int64_t> stall_timeout_ms{STALL_TIMEOUT.count()};

Clock::duration stall_timeout() { return std::chrono::milliseconds(stall_timeout_ms.load(std::memory_order_relaxed)); }

// Identity headers belong to the local proxy on rpc.sock; over TCP anyone could send them.
constexpr std::string_view IDENTITY_HEADERS[] = {"X-Mirn-User", "X-Mirn-Context", "X-Mirn-Claims"};

enum class ReadUntil { Header, Message };

// The window of the minimum rate; never longer than the stall limit the tests shorten.
Clock::duration rate_window() { return std::min<Clock::duration>(RATE_WINDOW, stall_timeout()); }

// Reads into `parser` until its header, or its whole message, is in. The parser is fed here rather
// than inside Beast's read operations, so that what it throws reaches this connection (a chunked
// trailer field over Beast's 64 KiB field limit throws std::length_error). The first read of a
// request waits however long (the connection's own first wait is bounded by serve) and costs no
// timer; after its first byte the header must be complete within the stall limit, and the body must
// never go that long without a byte and must be complete by `body_deadline`. Both must keep the
// minimum rate over each window from their first byte. The bytes read are counted in `tracked`.
template <class Stream>
asio::awaitable<error_code> read_part(Stream& stream, beast::flat_buffer& buffer, Parser& parser, ReadUntil until,
                                      asio::steady_timer& timer, Tracked* tracked,
                                      std::optional<Clock::time_point> body_deadline = std::nullopt) {
    std::optional<Clock::time_point> header_deadline;
    // The window of the minimum rate, from the first byte of this part, and what it has brought.
    std::optional<Clock::time_point> window_end;
    uint64_t window_got = 0, window_due = 0;
    auto open_window = [&](Clock::time_point now) {
        window_end = now + rate_window();
        window_got = 0;
        const uint64_t rate_due = MIN_RATE * static_cast<uint64_t>(
                                                 std::chrono::duration_cast<std::chrono::milliseconds>(rate_window()).count()) /
                                  1000;
        window_due = rate_due;
        if (until == ReadUntil::Message) {
            if (auto left = parser.content_length_remaining()) window_due = std::min<uint64_t>(rate_due, *left);
        }
    };
    // rpc.sock's peers are this account's own processes, the proxy among them, which may be passing
    // on a slow client's upload: there the stall limits alone apply.
    constexpr bool keeps_rate = std::is_same_v<Stream, asio::ip::tcp::socket>;
    if (keeps_rate && until == ReadUntil::Message) open_window(Clock::now());
    for (;;) {
        if (buffer.size() > 0) {
            error_code ec;
            size_t used = 0;
            try {
                used = parser.put(buffer.data(), ec);
            } catch (const std::length_error&) {
                co_return bhttp::error::header_limit;
            }
            buffer.consume(used);
            if (ec && ec != bhttp::error::need_more) co_return ec;
            if (until == ReadUntil::Header ? parser.is_header_done() : parser.is_done()) co_return error_code{};
            if (!ec && used > 0) continue;
        }

        const auto now = Clock::now();
        std::optional<Clock::time_point> deadline;
        if (until == ReadUntil::Message) {
            deadline = now + stall_timeout();
            if (body_deadline) deadline = std::min(*deadline, *body_deadline);
        } else if (buffer.size() > 0 || parser.got_some()) {
            if (!header_deadline) header_deadline = now + stall_timeout();
            if (keeps_rate && !window_end) open_window(now);
            deadline = header_deadline;
        }
        if (window_end) {
            if (now >= *window_end) {
                if (window_got < window_due) co_return beast::error::timeout;
                open_window(now);
            }
            deadline = std::min(*deadline, *window_end);
        }

        const size_t size = beast::read_size(buffer, 65536);
        if (size == 0) co_return bhttp::error::buffer_overflow;
        const auto space = buffer.prepare(size);
        error_code rec;
        size_t n = 0;
        bool timed_out = false;
        if (!deadline) {
            std::tie(rec, n) = co_await stream.async_read_some(space, use_tuple);
        } else {
            if (now >= *deadline) co_return beast::error::timeout;
            timer.expires_at(*deadline);
            // Whichever ends first cancels the other; a read cancelled so means the timer struck.
            auto [order, read_ec, read_n, timer_ec] =
                co_await asio::experimental::make_parallel_group(stream.async_read_some(space, asio::deferred),
                                                                 timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            // A read cancelled without the timer is the gate's wake-up: the request was cut.
            timed_out = order[0] == 1;
            rec = timed_out ? error_code{} : read_ec;
            n = timed_out ? 0 : read_n;
        }
        if (timed_out) {
            // The end of a rate window is judged at the top; any other deadline is a stall.
            if (window_end && *deadline == *window_end) continue;
            co_return beast::error::timeout;
        }
        buffer.commit(n);
        window_got += n;
        if (tracked && n > 0) tracked->got.fetch_add(static_cast<uint32_t>(n), std::memory_order_relaxed);
        if (rec == asio::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            error_code ec;
            parser.put_eof(ec);
            co_return ec;
        }
        if (rec) co_return rec;
    }
}

// How long a body of `length` bytes may take in all: a byte now and then must not hold a
// connection for ever.
Clock::duration body_time(uint64_t length) {
    const uint64_t pieces = (length + BODY_PIECE - 1) / BODY_PIECE;
    return stall_timeout() + BODY_TIME_PER_PIECE * static_cast<int64_t>(pieces);
}

// A body's share of BODY_MEMORY_LIMIT (and, over TCP, of TCP_BODY_MEMORY_LIMIT), held from take
// until its request is answered. Nearly every POST takes one, on every connection thread: counts
// without a lock.
class BodyMemory {
public:
    BodyMemory() = default;
    BodyMemory(const BodyMemory&) = delete;
    BodyMemory& operator=(const BodyMemory&) = delete;
    ~BodyMemory() {
        if (bytes_ == 0) return;
        all_.fetch_sub(bytes_, std::memory_order_relaxed);
        if (tcp_body_) tcp_.fetch_sub(bytes_, std::memory_order_relaxed);
    }
    // Once only; false when the bytes are not there.
    bool take(uint64_t bytes, bool tcp) {
        if (!add(all_, bytes, BODY_MEMORY_LIMIT)) return false;
        if (tcp && !add(tcp_, bytes, TCP_BODY_MEMORY_LIMIT)) {
            all_.fetch_sub(bytes, std::memory_order_relaxed);
            return false;
        }
        bytes_ = bytes;
        tcp_body_ = tcp;
        return true;
    }

private:
    static bool add(std::atomic<uint64_t>& used, uint64_t bytes, uint64_t limit) {
        uint64_t now = used.load(std::memory_order_relaxed);
        do {
            if (bytes > limit - now) return false;
        } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        return true;
    }
    uint64_t bytes_ = 0;
    bool tcp_body_ = false;
    static inline std::atomic<uint64_t> all_{0}, tcp_{0};
};

bool expects_continue(const Request& req) {
    auto it = req.find(bhttp::field::expect);
    return it != req.end() && req.version() >= 11 && iequals(it->value(), "100-continue");
}

// Waits until the socket takes bytes again. A reader that takes none for the stall limit ends the
// wait with a timeout: otherwise a client that reads nothing would keep its connection, and an
// open file behind it, for ever.
template <class Stream>
asio::awaitable<error_code> wait_writable(Stream& stream, asio::steady_timer& timer) {
    timer.expires_after(stall_timeout());
    // Whichever ends first cancels the other; a wait cancelled so means the timer struck.
    auto [order, wait_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(stream.async_wait(Stream::wait_write, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (wait_ec == asio::error::operation_aborted) co_return beast::error::timeout;
    co_return wait_ec;
}

// Writes the whole message. The bytes go out as fast as the socket takes them, on the connection's
// thread without blocking it; the write fails with a timeout once the socket takes nothing for the
// stall limit.
template <class Stream, bool isRequest, class Body>
asio::awaitable<error_code> write_message(Stream& stream, bhttp::message<isRequest, Body>& msg,
                                          asio::steady_timer& timer) {
    error_code ec;
    if (!stream.non_blocking()) stream.non_blocking(true, ec);
    if (ec) co_return ec;
    bhttp::serializer<isRequest, Body> sr(msg);
    std::vector<asio::const_buffer> pieces;
    while (!sr.is_done()) {
        pieces.clear();
        error_code sec;  // the serializer leaves a code it is given as it was
        sr.next(sec, [&](error_code&, const auto& buffers) {
            for (asio::const_buffer b : beast::buffers_range_ref(buffers)) pieces.push_back(b);
        });
        if (sec) co_return sec;
        const size_t n = stream.write_some(pieces, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            if (auto wec = co_await wait_writable(stream, timer)) co_return wec;
            continue;
        }
        if (ec) co_return ec;
        sr.consume(n);
    }
    co_return error_code{};
}

// Parse errors of the request are answered (when the peer is still there to read it) before the
// connection is dropped.
template <class Stream>
asio::awaitable<void> answer_parse_error(Stream& stream, const error_code& ec, asio::steady_timer& timer) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) co_return;
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) co_return;
    Response res = empty_response(ec == bhttp::error::header_limit ? 431 : 400);
    res.keep_alive(false);
    co_await write_message(stream, res, timer);
}

// A reader as fast as the disk could keep sendfile going through a whole large file; after this
// many bytes the connection lets the other tasks of its thread run.
constexpr uint64_t FILE_YIELD_BYTES = uint64_t{4} << 20;

// The bytes [offset, end) of `fd` to the socket. The descriptor is made non-blocking and a full
// socket waits here without holding the thread, however slow its reader, up to the stall limit
// (wait_writable). sendfile raises no SIGPIPE flag of its own; the server ignores that signal.
template <class Stream>
asio::awaitable<error_code> send_file_range(Stream& stream, int fd, uint64_t offset, uint64_t end,
                                            asio::steady_timer& timer) {
    error_code ec;
    if (!stream.native_non_blocking()) stream.native_non_blocking(true, ec);
    if (ec) co_return ec;
    uint64_t since_yield = 0;
    auto pos = static_cast<off_t>(offset);
    while (static_cast<uint64_t>(pos) < end) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(end - static_cast<uint64_t>(pos), 1 << 30));
        const ssize_t n = ::sendfile(stream.native_handle(), fd, &pos, want);
        if (n > 0) {
            since_yield += static_cast<uint64_t>(n);
            if (since_yield >= FILE_YIELD_BYTES) {
                since_yield = 0;
                co_await asio::post(stream.get_executor(), asio::use_awaitable);
            }
            continue;
        }
        if (n == 0) co_return make_error_code(boost::system::errc::no_message_available);  // the file shrank
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return error_code(errno, boost::system::system_category());
        if (auto wec = co_await wait_writable(stream, timer)) co_return wec;
    }
    co_return error_code{};
}

// Sends a response whose body is its first piece followed by the rest of its open file (see
// with_first_piece). A failure once the header is out is returned and ends the connection: the
// client sees a body cut short of its Content-Length, never bytes that are not the file's.
template <class Stream>
asio::awaitable<error_code> write_file_response(Stream& stream, RouteResponse& res, asio::steady_timer& timer) {
    const storage::OpenBlob file = std::move(res.file);
    if (auto ec = co_await write_message(stream, static_cast<Response&>(res), timer)) co_return ec;
    co_return co_await send_file_range(stream, file.fd(), res.body().size(), file.size(), timer);
}

template <class Stream>
void close_stream(Stream& stream) {
    error_code ignored;
    stream.shutdown(Stream::shutdown_send, ignored);
    stream.close(ignored);
}

// What one request whose header is in comes to: an answer, or (`error`) a failure that ends the
// connection.
struct Outcome {
    RouteResponse res;
    bool close_after = false;
    error_code error;
};

template <class Stream>
asio::awaitable<Outcome> answer_request(Stream& stream, beast::flat_buffer& buffer, Parser& parser, const PeerAddr& peer,
                                        const routes::Router& router, asio::steady_timer& timer, Tracked* tracked) {
    const Request& head = parser.get();
    auto decision = router.route(head);
    // The router's own refusals (404, 405, 415, a bad path id) are answered whatever the body.
    const bool refusal = !decision.wants_body && !decision.pool && decision.response.result_int() >= 400;
    Outcome out;
    auto too_large = [&] {
        out.res = refusal ? std::move(decision.response) : text_response(413, std::string(TEXT_413));
        out.close_after = true;  // the rest of the body is left unread
    };
    BodyMemory body_memory;

    // Checked before the body reader makes room for the declared length, for every route.
    auto declared = parser.content_length();
    if (declared && *declared > RPC_BODY_LIMIT) {
        too_large();
        co_return out;
    }
    if (!parser.is_done()) {
        if (!decision.wants_body && expects_continue(head)) {
            // A body we do not need, and the client still waits for leave to send it.
            out.close_after = true;
        } else {
            if (!body_memory.take(declared.value_or(RPC_BODY_LIMIT), peer.has_value())) {
                if (refusal) {
                    out.res = std::move(decision.response);
                } else {
                    out.res = text_response(503, std::string(TEXT_503));
                    out.res.set(bhttp::field::retry_after, "1");
                }
                out.close_after = true;  // the body is left unread
                co_return out;
            }
            if (expects_continue(head)) {
                bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
                if (auto wec = co_await write_message(stream, cont, timer)) {
                    out.error = wec;
                    co_return out;
                }
            }
            // Counts a chunked body as it arrives; a body we do not need is read past to keep the connection.
            parser.body_limit(RPC_BODY_LIMIT);
            parser.eager(true);
            auto rec = co_await read_part(stream, buffer, parser, ReadUntil::Message, timer, tracked,
                                          Clock::now() + body_time(declared.value_or(RPC_BODY_LIMIT)));
            if (rec == bhttp::error::body_limit) {
                too_large();
                co_return out;
            }
            if (rec) {
                out.error = rec;
                co_return out;
            }
        }
    }

    // All of it is here: it is answered, the last one if it was cut for a newcomer meanwhile.
    if (tracked && !now_answering(*tracked)) {
        tracked->noticed = true;
        out.close_after = true;
    }
    if (decision.wants_body) {
        Request request = parser.release();
        std::optional<nlohmann::json> parsed;
        // The socket stays open until this request is answered, so the call may look at it.
        const int client = stream.native_handle();
        if (auto quick = router.rpc_inline(peer, request, parsed, client)) out.res = std::move(*quick);
        else out.res = co_await router.rpc(peer, std::move(request), std::move(parsed), client);
    } else if (decision.pool) {
        out.res = co_await router.run_pool_route(decision, peer, parser.release());
    } else {
        out.res = std::move(decision.response);
    }
    co_return out;
}

// Waits for the first byte of a new connection until `deadline`; false when none came by then.
// A failed wait counts as a byte: the read that follows shows what happened.
template <class Stream>
asio::awaitable<bool> first_byte_by(Stream& stream, Clock::time_point deadline) {
    asio::steady_timer timer(stream.get_executor(), deadline);
    // Whichever ends first cancels the other; a wait cancelled so means the timer struck.
    auto [order, wait_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(stream.async_wait(Stream::wait_read, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return wait_ec != asio::error::operation_aborted;
}

// Whether the connection's place went to a newcomer (its read then ended on our side, not the
// peer's: no error of the peer's to report).
bool cut_for_newcomer(const Tracked* tracked);

template <class Stream>
void end_connection(Stream& stream, Tracked* tracked) {
    if (tracked) now_closing(*tracked);
    close_stream(stream);
}

// One request, whose first byte is in `buffer` or the socket: read, answered and written, its own
// frame held only meanwhile. False when the connection ends; `last` answers it with a close.
template <class Stream>
asio::awaitable<bool> serve_one(Stream& stream, beast::flat_buffer& buffer, const PeerAddr& peer,
                                const routes::Router& router, std::string_view error_prefix, Tracked* tracked,
                                bool last) {
    auto fail = [&](const error_code& ec) {
        if (cut_for_newcomer(tracked)) return;
        connection_error(std::string(error_prefix) + error_text(ec));
    };
    Parser parser;
    asio::steady_timer timer(stream.get_executor());  // bounds the reads of the request once it has begun
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(boost::none);  // the declared length is checked by route, once the header is known

    auto ec = co_await read_part(stream, buffer, parser, ReadUntil::Header, timer, tracked);
    if (ec == bhttp::error::end_of_stream) co_return false;  // closed between requests
    if (ec) {
        co_await answer_parse_error(stream, ec, timer);
        fail(ec);
        co_return false;
    }
    if (peer) {
        for (auto name : IDENTITY_HEADERS) parser.get().erase(beast::string_view(name.data(), name.size()));
    }

    const unsigned version = parser.get().version();
    const bool client_keep_alive = parser.get().keep_alive();
    const bool head_request = parser.get().method() == bhttp::verb::head;
    Outcome out;
    bool failed = false;
    try {
        out = co_await answer_request(stream, buffer, parser, peer, router, timer, tracked);
    } catch (const std::exception& e) {
        logging::error(logging::ROOT, std::string(error_prefix) + e.what());
        failed = true;
    } catch (...) {
        logging::error(logging::ROOT, std::string(error_prefix) + "unknown exception");
        failed = true;
    }
    if (failed) {
        out = Outcome{};
        out.res = empty_response(500);
        out.close_after = true;
    }
    if (out.error) {
        co_await answer_parse_error(stream, out.error, timer);
        fail(out.error);
        co_return false;
    }

    if (head_request && !out.res.body().empty()) {
        // A refusal of a HEAD request (413) keeps its Content-Length and leaves out its text.
        out.res.content_length(out.res.body().size());
        out.res.body().clear();
    }
    const bool keep_alive = client_keep_alive && !out.close_after && !last;
    out.res.version(version);
    out.res.keep_alive(keep_alive);
    error_code wec;
    if (out.res.file.is_open()) wec = co_await write_file_response(stream, out.res, timer);
    else wec = co_await write_message(stream, static_cast<Response&>(out.res), timer);
    if (wec) {
        fail(wec);
        co_return false;
    }
    if (!keep_alive) {
        end_connection(stream, tracked);
        co_return false;
    }
    co_return true;
}

// A timer of its own frame: one in serve's would cost every idle connection its size.
asio::awaitable<void> pause(asio::any_io_executor ex, Clock::duration d) {
    asio::steady_timer timer(ex, d);
    co_await timer.async_wait(use_tuple);
}

// `tracked` is the gate's record of the connection, when it counts it.
template <class Stream>
asio::awaitable<void> serve(Stream& stream, PeerAddr peer, RouterPtr router, std::string_view error_prefix,
                            Tracked* tracked) {
    const auto accepted = Clock::now();
    bool answered_one = false;
    beast::flat_buffer buffer;
    for (;;) {
        bool last = false;
        if (buffer.size() == 0) {
            // Idle: nothing is held but the socket until the next request's first byte (thousands
            // of idle keep-alive connections are normal), and the place may be given to a newcomer
            // meanwhile. A new TCP connection must send one within the stall limit, or anyone could
            // hold descriptors by connecting alone; rpc.sock's peers are our own account's
            // processes, which may open a connection well ahead of its use. A failed wait shows in
            // the read.
            buffer.shrink_to_fit();
            if (tracked) now_idle(*tracked);
            bool came = true;
            if (answered_one || !peer) co_await stream.async_wait(Stream::wait_read, use_tuple);
            else came = co_await first_byte_by(stream, accepted + stall_timeout());
            if (tracked && !now_busy(*tracked)) {
                // Given back. A client between two calls sends its next within moments, and a call
                // sent before our close reaches the client is lost: the close waits a little, and a
                // request that arrived by then is still answered, and ends the connection.
                tracked->noticed = true;
                if (!bytes_waiting(stream.native_handle())) co_await pause(stream.get_executor(), GIVE_BACK_GRACE);
                if (!bytes_waiting(stream.native_handle())) {
                    end_connection(stream, tracked);
                    co_return;
                }
                last = true;
            } else if (!came) {
                logging::debug(logging::ROOT, "Connection closed: no request within the time limit",
                               {{"peer", netaddr::format_ip(peer->address())}});
                end_connection(stream, tracked);
                co_return;
            }
        }
        if (!co_await serve_one(stream, buffer, peer, *router, error_prefix, tracked, last)) co_return;
        answered_one = true;
    }
}

template <class Socket>
asio::awaitable<void> connection(Socket socket, PeerAddr peer, RouterPtr router, Tracked* tracked) {
    const char* prefix = peer ? "HTTP TCP connection error: " : "HTTP connection error: ";
    if (tracked) {
        tracked->socket = &socket;
        tracked->wake = &wake_on_own_thread<Socket>;
    }
    try {
        co_await serve(socket, std::move(peer), std::move(router), prefix, tracked);
    } catch (const std::exception& e) {
        connection_error(std::string(prefix) + e.what());
    }
    // Before the socket closes: the gate must not reach a descriptor that may be reused.
    if (tracked) {
        now_closing(*tracked);
        tracked->socket = nullptr;
    }
}

}  // namespace

asio::awaitable<void> serve_unix_connection(asio::local::stream_protocol::socket socket, RouterPtr router) {
    return connection(std::move(socket), std::nullopt, std::move(router), nullptr);
}

asio::awaitable<void> serve_tcp_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote,
                                           RouterPtr router) {
    return connection(std::move(socket), PeerAddr(remote), std::move(router), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Listeners

namespace {


}  // namespace

struct ConnectionThreads::Slot {
    asio::io_context io{1};  // one thread: no locking inside
    std::atomic<unsigned> connections{0};
    std::thread thread;
};

ConnectionThreads::ConnectionThreads(unsigned count) {
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
        slots_.push_back(std::make_unique<Slot>());
        // The first socket of an io_context opens its reactor's descriptors. Opened here, at start,
        // so that an accept once descriptors run out fails like any other and the loop goes on.
        asio::local::stream_protocol::socket opens_reactor(slots_.back()->io);
    }
    for (auto& slot : slots_)
        slot->thread = std::thread([io = &slot->io] {
            auto work = asio::make_work_guard(*io);
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (const std::exception& e) {
                    logging::error(logging::ROOT, std::string("Task failed: ") + e.what());
                }
            }
        });
}

ConnectionThreads::~ConnectionThreads() {
    for (auto& slot : slots_) slot->io.stop();
    for (auto& slot : slots_)
        if (slot->thread.joinable()) slot->thread.join();
}

ConnectionThreads::Place::~Place() {
    if (slot_) slot_->connections.fetch_sub(1, std::memory_order_relaxed);
}

asio::io_context& ConnectionThreads::Place::io() const { return slot_->io; }

ConnectionThreads::Place ConnectionThreads::take() {
    // The fewest connections, ties going round so that an idle server spreads its first ones.
    const size_t n = slots_.size();
    const size_t start = next_.fetch_add(1, std::memory_order_relaxed) % n;
    Slot* best = slots_[start].get();
    for (size_t i = 1; i < n; ++i) {
        Slot* s = slots_[(start + i) % n].get();
        if (s->connections.load(std::memory_order_relaxed) < best->connections.load(std::memory_order_relaxed)) best = s;
    }
    best->connections.fetch_add(1, std::memory_order_relaxed);
    return Place(best);
}

size_t descriptor_reserve(unsigned connection_threads) {
    const size_t loops = connection_threads + 1;                     // each: epoll, its wake-up, its timers
    const size_t readers = connection_threads + routes::POOL_THREADS  // a read connection each: file, log
                           + routes::BACKGROUND_THREADS + 2;          // and the fan-out's, the writer's
    constexpr size_t FIXED = 16;   // standard streams, log, lock, listeners, tcp.addr, shared memory
    constexpr size_t MARGIN = 64;  // journals, the clean-up's directory walks, what SQLite opens now and then
    return FIXED + 3 * loops + 2 * readers + MARGIN;
}

namespace {
// The calls' share of `total`: all but events.sock's eighth.
size_t calls_of(size_t total) { return total - total / 8; }
}  // namespace

size_t connection_descriptors(size_t total) { return total + calls_of(total); }

size_t connection_ceiling(uint64_t nofile, size_t reserve) {
    if (nofile <= reserve) return 0;
    const uint64_t left = nofile - reserve;
    // The largest total whose sockets and call connections' files fit in what is left.
    auto t = static_cast<size_t>(std::min<uint64_t>(left * 8 / 15, SIZE_MAX / 2));
    while (connection_descriptors(t + 1) <= left) ++t;
    while (t > 0 && connection_descriptors(t) > left) --t;
    return t;
}

namespace {

uint64_t open_file_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1048576;
    return rl.rlim_cur;
}

ConnectionCaps caps_for(size_t per_peer, size_t total) {
    ConnectionCaps c;
    c.per_peer = std::max<size_t>(1, per_peer);
    c.total = std::max<size_t>(MIN_CONNECTIONS, total);
    c.calls = calls_of(c.total);
    c.events = c.total - c.calls;
    c.tcp = c.calls - c.total / 8;  // the rest is rpc.sock's alone
    return c;
}

PeerKey peer_key(const asio::ip::address& a) {
    if (a.is_v6()) return a.to_v6().to_bytes();
    return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
}

std::string peer_text(const PeerAddr& peer) {
    return peer ? netaddr::format_ip(peer->address()) : std::string("rpc.sock");
}

std::string peer_text(const Tracked& t) {
    if (!t.tcp) return "rpc.sock";
    const asio::ip::address_v6 a(t.key);
    if (t.v4) return netaddr::format_ip(asio::ip::make_address_v4(asio::ip::v4_mapped, a));
    return netaddr::format_ip(a);
}

// Idle connections oldest first: of one peer, and of one listener; TCP requests being read, in
// the order they began.
using IdleOfPeer = bi::list<Tracked, bi::member_hook<Tracked, IdleHook, &Tracked::in_peer>, bi::constant_time_size<false>>;
using IdleOfListener =
    bi::list<Tracked, bi::member_hook<Tracked, IdleHook, &Tracked::in_listener>, bi::constant_time_size<false>>;

struct PeerShare {
    size_t open = 0;
};

struct IdlePeer {
    size_t users = 0;  // the shard's connections of the peer that have been idle
    IdleOfPeer idle;
};

// The idle lists, oldest first, in shards of their own: a connection goes idle and busy twice a
// request on its own thread, and the connections of one thread share a shard, so its mutex is
// contended only by an accept looking for a connection to give back, never by other threads'
// requests.
struct IdleShard {
    std::mutex mutex;
    IdleOfListener tcp, local, reading;
    std::map<PeerKey, IdlePeer> peers;
};
constexpr size_t IDLE_SHARDS = 16;

// A request being read is cut for a newcomer only once it has had this long to show its rate, and
// only while it is below the minimum rate.
constexpr auto SLOW_GRACE = std::chrono::milliseconds(500);

// A failed accept: its line (at most one a second, the next saying how many were left out), and a
// pause when descriptors or memory ran out, since the pending connection stays queued and trying
// again at once would only spin.
template <class Acceptor>
asio::awaitable<void> after_accept_error(Acceptor& acceptor, const error_code& ec, Throttle& lines, const char* what) {
    if (auto left_out = lines.pass(Clock::now())) {
        logging::Fields fields;
        if (*left_out > 0) fields.emplace_back("suppressed", std::to_string(*left_out));
        logging::error(logging::ROOT, std::string(what) + error_text(ec), fields);
    }
    if (!resource_exhausted(ec)) co_return;
    asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(100));
    co_await t.async_wait(use_tuple);
}

// Counts the open connections against the caps and keeps the idle ones in order, oldest first,
// per share. Connections end on their own threads, so the counts are under one mutex, taken at
// accept and at close; the idle lists are under their shards' (IdleShard), taken twice a request.
// The gate's mutex comes first when both are held.
class Gate {
public:
    enum class Cap { None, Peer, Tcp, Total, Events };

    // What admit decided: the newcomer is counted unless `refused`; `closed` names the connection
    // whose place it took (an idle one, or a slow request when `slow`). `line` is set when a WARN
    // line is due.
    struct Verdict {
        Cap full = Cap::None;
        bool refused = false;
        bool slow = false;
        std::string closed;
        size_t limit = 0;
        std::optional<uint64_t> line;  // the lines left out before it
    };

    Gate() : caps_(caps_for(DEFAULT_PER_PEER, connection_ceiling(open_file_limit(), descriptor_reserve(2)))) {}

    void set(const ConnectionCaps& caps) {
        std::lock_guard lock(mutex_);
        caps_ = caps;
    }

    // The narrowest full share gives back its longest-idle connection: one of the peer's frees a
    // place in TCP's and the total too; one of TCP's in the total. A TCP newcomer finds the total
    // full only when rpc.sock holds more than its own share, so it never takes that share. With no
    // connection idle, TCP's share cuts the request that has sent least for its age, if that is
    // below the minimum rate.
    Verdict admit(Tracked& t, const PeerAddr& peer, const asio::any_io_executor& ex) {
        const auto now = Clock::now();
        const auto& context = asio::query(ex, asio::execution::context);
        t.shard = &shards_[(reinterpret_cast<uintptr_t>(&context) >> 6) % IDLE_SHARDS];
        std::lock_guard lock(mutex_);
        Verdict v;
        PeerShare* share = nullptr;
        if (peer) {
            t.tcp = true;
            t.v4 = peer->address().is_v4();
            t.key = peer_key(peer->address());
            share = &peers_[t.key];
            if (share->open >= caps_.per_peer) v.full = Cap::Peer;
            else if (tcp_ >= caps_.tcp) v.full = Cap::Tcp;
        }
        if (v.full == Cap::None && tcp_ + local_ >= caps_.calls) v.full = Cap::Total;
        Tracked* closed = nullptr;
        if (v.full != Cap::None) {
            v.limit = limit_of(v.full);
            closed = give_back(v.full, t.key);
            if (!closed && v.full == Cap::Tcp) {
                closed = cut_slowest(now, share->open);
                v.slow = closed != nullptr;
            }
            if (!closed) {
                if (share && share->open == 0) peers_.erase(t.key);
                v.refused = true;
                v.line = refused_.pass(now);
                return v;
            }
        }
        if (share) {
            ++share->open;
            ++tcp_;
            t.share = share;
        } else {
            ++local_;
        }
        if (closed) {
            uncount(*closed);
            v.line = (v.slow ? slow_cut_ : given_back_).pass(now);
            if (v.line) v.closed = peer_text(*closed);
        }
        return v;
    }

    void idle(Tracked& t) {
        const auto now = Clock::now();
        IdleShard& shard = *t.shard;
        std::lock_guard lock(shard.mutex);
        if (t.state == Tracked::State::GivenBack) return;
        unlink(t);
        t.state = Tracked::State::Idle;
        t.since = now;
        if (t.tcp) {
            if (!t.idle_peer) {
                t.idle_peer = &shard.peers[t.key];
                ++t.idle_peer->users;
            }
            t.idle_peer->idle.push_back(t);
        }
        (t.tcp ? shard.tcp : shard.local).push_back(t);
    }

    bool busy(Tracked& t) {
        const auto now = Clock::now();
        IdleShard& shard = *t.shard;
        std::lock_guard lock(shard.mutex);
        if (t.state == Tracked::State::GivenBack) return false;
        unlink(t);
        t.state = Tracked::State::Busy;
        if (t.tcp) {
            t.state = Tracked::State::Reading;
            t.since = now;
            t.got.store(0, std::memory_order_relaxed);
            shard.reading.push_back(t);
        }
        return true;
    }

    bool answering(Tracked& t) {
        std::lock_guard lock(t.shard->mutex);
        if (t.state == Tracked::State::GivenBack) return false;
        unlink(t);
        t.state = Tracked::State::Busy;
        return true;
    }

    void closing(Tracked& t) {
        std::lock_guard lock(t.shard->mutex);
        unlink(t);
        if (t.state != Tracked::State::GivenBack) t.state = Tracked::State::Busy;
    }

    bool given_back(const Tracked& t) {
        std::lock_guard lock(t.shard->mutex);
        return t.state == Tracked::State::GivenBack;
    }

    // A connection that ended; one given back was counted out when its place went to a newcomer.
    void release(Tracked& t) {
        std::lock_guard lock(mutex_);
        bool given_back;
        {
            IdleShard& shard = *t.shard;
            std::lock_guard shard_lock(shard.mutex);
            given_back = t.state == Tracked::State::GivenBack;
            unlink(t);
            t.state = Tracked::State::GivenBack;
            if (t.idle_peer && --t.idle_peer->users == 0) shard.peers.erase(t.key);
            t.idle_peer = nullptr;
        }
        if (!given_back) uncount(t);
    }

    bool take_subscriber(size_t& limit, std::optional<uint64_t>& line) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (subscribers_ < caps_.events) {
            ++subscribers_;
            return true;
        }
        limit = caps_.events;
        line = refused_.pass(now);
        return false;
    }

    void release_subscriber() {
        std::lock_guard lock(mutex_);
        --subscribers_;
    }

private:
    static Tracked* oldest(IdleOfPeer& l) { return l.empty() ? nullptr : &l.front(); }
    static Tracked* oldest(IdleOfListener& l) { return l.empty() ? nullptr : &l.front(); }

    // Marks `t` given back and ends its wait or read: under its shard's mutex, while its socket is
    // open (see Tracked).
    static void take_place(Tracked& t) {
        unlink(t);
        t.state = Tracked::State::GivenBack;
        t.wake(t);
    }

    // The full share's connection that has been idle longest, given back; none when none is idle.
    // One whose next request has arrived is not idle: it is left to serve it. Called under the
    // gate's mutex, which keeps every listed connection from ending.
    Tracked* give_back(Cap full, const PeerKey& key) {
        for (;;) {
            Tracked* best = nullptr;
            Clock::time_point best_since{};  // read under its shard's mutex
            for (auto& shard : shards_) {
                std::lock_guard lock(shard.mutex);
                Tracked* a = nullptr;
                Tracked* b = nullptr;
                if (full == Cap::Peer) {
                    auto it = shard.peers.find(key);
                    if (it != shard.peers.end()) a = oldest(it->second.idle);
                } else {
                    a = oldest(shard.tcp);
                    if (full == Cap::Total) b = oldest(shard.local);
                }
                for (Tracked* c : {a, b}) {
                    if (c && (!best || c->since < best_since)) {
                        best = c;
                        best_since = c->since;
                    }
                }
            }
            if (!best) return nullptr;
            // It may have begun a request since: then look again.
            std::lock_guard lock(best->shard->mutex);
            if (best->state != Tracked::State::Idle || best->since != best_since) continue;
            if (bytes_waiting(best->fd)) {
                unlink(*best);
                best->state = Tracked::State::Busy;  // its wait is ending: it is reading
                continue;
            }
            take_place(*best);
            return best;
        }
    }

    // The TCP request being read that has sent least for its age, below the minimum rate, cut for
    // a newcomer whose peer holds `open` places. Only a peer that holds at least two more gives
    // one: the peers that fill the share then level out and stop, rather than cut each other's
    // for ever, and a peer with few places always finds one. Under the gate's mutex.
    Tracked* cut_slowest(Clock::time_point now, size_t open) {
        // A flood's newcomers find no peer above them: told at once, without a look at every request.
        if (std::none_of(peers_.begin(), peers_.end(), [&](const auto& p) { return p.second.open >= open + 2; }))
            return nullptr;
        Tracked* best = nullptr;
        double best_rate = 0;
        Clock::time_point best_since{};
        IdleShard* best_shard = nullptr;
        for (auto& shard : shards_) {
            std::lock_guard lock(shard.mutex);
            for (Tracked& t : shard.reading) {
                if (now - t.since < SLOW_GRACE) break;  // the rest began later still
                if (!t.share || t.share->open < open + 2) continue;
                const double rate =
                    t.got.load(std::memory_order_relaxed) / std::chrono::duration<double>(now - t.since).count();
                if (rate < MIN_RATE && (!best || rate < best_rate)) {
                    best = &t;
                    best_rate = rate;
                    best_since = t.since;
                    best_shard = &shard;
                }
            }
        }
        if (!best) return nullptr;
        std::lock_guard lock(best_shard->mutex);
        // It may have moved on since; the next newcomer finds another.
        if (best->state != Tracked::State::Reading || best->since != best_since) return nullptr;
        take_place(*best);
        return best;
    }

    static void unlink(Tracked& t) {
        if (t.in_peer.is_linked()) t.in_peer.unlink();
        if (t.in_listener.is_linked()) t.in_listener.unlink();
    }

    void uncount(Tracked& t) {
        if (!t.share) {
            --local_;
            return;
        }
        --tcp_;
        if (--t.share->open == 0) peers_.erase(t.key);
        t.share = nullptr;
    }

    size_t limit_of(Cap cap) const {
        switch (cap) {
            case Cap::Peer: return caps_.per_peer;
            case Cap::Tcp: return caps_.tcp;
            case Cap::Events: return caps_.events;
            default: return caps_.calls;
        }
    }

    std::mutex mutex_;
    ConnectionCaps caps_;
    size_t tcp_ = 0, local_ = 0, subscribers_ = 0;
    std::map<PeerKey, PeerShare> peers_;
    std::array<IdleShard, IDLE_SHARDS> shards_;
    Throttle refused_, given_back_, slow_cut_;
};

Gate& gate() {
    static Gate g;
    return g;
}

const char* cap_name(Gate::Cap cap) {
    switch (cap) {
        case Gate::Cap::Peer: return "peer";
        case Gate::Cap::Tcp: return "tcp";
        case Gate::Cap::Events: return "events";
        default: return "total";
    }
}

void warn_refused(const std::string& peer, Gate::Cap cap, size_t limit, uint64_t left_out) {
    logging::Fields fields{{"peer", peer}, {"cap", cap_name(cap)}, {"limit", std::to_string(limit)}};
    if (left_out > 0) fields.emplace_back("suppressed", std::to_string(left_out));
    logging::warn(logging::ROOT, "Too many connections: closed a new one", fields);
}

void now_idle(Tracked& t) { gate().idle(t); }
bool now_busy(Tracked& t) { return gate().busy(t); }
bool now_answering(Tracked& t) { return gate().answering(t); }
void now_closing(Tracked& t) { gate().closing(t); }
bool cut_for_newcomer(const Tracked* t) { return t && gate().given_back(*t); }

// A connection counted by the gate until it ends.
class Admission {
public:
    explicit Admission(std::shared_ptr<Tracked> t) : tracked_(std::move(t)) {}
    Admission(Admission&& o) noexcept = default;
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
        if (tracked_) gate().release(*tracked_);
    }
    Tracked* tracked() const { return tracked_.get(); }

private:
    // Shared with a wake-up the gate may have posted, which can run after the connection ended.
    std::shared_ptr<Tracked> tracked_;
};

// Counts the accepted connection in, giving it the place of an idle one (or of a slow request)
// when its share is full, or closes it at once when there is none.
template <class Socket>
std::optional<Admission> admit(Socket& socket, const PeerAddr& peer, const asio::any_io_executor& ex) {
    auto tracked = std::make_shared<Tracked>();
    tracked->fd = socket.native_handle();
    Gate::Verdict v = gate().admit(*tracked, peer, ex);
    if (!v.closed.empty()) {
        logging::Fields fields{{"peer", peer_text(peer)},
                               {"closed", v.closed},
                               {"cap", cap_name(v.full)},
                               {"limit", std::to_string(v.limit)}};
        if (*v.line > 0) fields.emplace_back("suppressed", std::to_string(*v.line));
        logging::warn(logging::ROOT, v.slow ? "Closed a slow request for a new one" : "Closed an idle connection for a new one",
                      fields);
    }
    if (!v.refused) return Admission(std::move(tracked));
    error_code ignored;
    socket.close(ignored);
    if (v.line) warn_refused(peer_text(peer), v.full, v.limit, *v.line);
    return std::nullopt;
}

// A connection's task, holding its place on its thread and its count until it ends.
template <class Socket>
asio::awaitable<void> served(std::optional<ConnectionThreads::Place> place, Admission admission, Socket socket,
                             PeerAddr peer, RouterPtr router) {
    co_await connection(std::move(socket), std::move(peer), std::move(router), admission.tracked());
}

// Where the next accepted connection is served: on a thread of `threads`, counted from now, or on
// a strand of the listener's executor (a given-back connection is woken on it).
struct Home {
    Home(ConnectionThreads* threads, const asio::any_io_executor& listener) {
        if (!threads) {
            ex = asio::make_strand(listener);
            return;
        }
        place.emplace(threads->take());
        ex = place->io().get_executor();
    }
    std::optional<ConnectionThreads::Place> place;
    asio::any_io_executor ex;
};

}  // namespace

SubscriberPlace::~SubscriberPlace() {
    if (held_) gate().release_subscriber();
}

std::optional<SubscriberPlace> take_subscriber_place() {
    size_t limit = 0;
    std::optional<uint64_t> line;
    if (gate().take_subscriber(limit, line)) return SubscriberPlace();
    if (line) warn_refused("events.sock", Gate::Cap::Events, limit, *line);
    return std::nullopt;
}

asio::awaitable<void> rpc_accept_loop(UnixListener listener, RouterPtr router, ConnectionThreads* threads) {
    Throttle error_lines;
    for (;;) {
        Home home(threads, listener.get_executor());
        auto [ec, socket] = co_await listener.async_accept(home.ex, use_tuple);
        if (ec) {
            co_await after_accept_error(listener, ec, error_lines, "Socket accept error: ");
            continue;
        }
        auto admission = admit(socket, std::nullopt, home.ex);
        if (!admission) continue;
        asio::co_spawn(home.ex,
                       served(std::move(home.place), std::move(*admission), std::move(socket), std::nullopt, router),
                       asio::detached);
    }
}

asio::awaitable<void> tcp_accept_loop(TcpListener listener, RouterPtr router, ConnectionThreads* threads) {
    Throttle error_lines;
    for (;;) {
        Home home(threads, listener.get_executor());
        asio::ip::tcp::endpoint remote;
        auto [ec, socket] = co_await listener.async_accept(home.ex, remote, use_tuple);
        if (ec) {
            co_await after_accept_error(listener, ec, error_lines, "TCP accept error: ");
            continue;
        }
        auto admission = admit(socket, PeerAddr(remote), home.ex);
        if (!admission) continue;
        asio::co_spawn(home.ex,
                       served(std::move(home.place), std::move(*admission), std::move(socket), PeerAddr(remote), router),
                       asio::detached);
    }
}

ConnectionCaps configure_connections(std::optional<size_t> per_peer, std::optional<size_t> total,
                                     unsigned connection_threads) {
    const uint64_t nofile = open_file_limit();
    const size_t reserve = descriptor_reserve(connection_threads);
    const size_t ceiling = connection_ceiling(nofile, reserve);
    if (ceiling < MIN_CONNECTIONS)
        throw errors::Error("The open file limit of " + std::to_string(nofile) +
                            " descriptors is too small: the server needs at least " +
                            std::to_string(reserve + connection_descriptors(MIN_CONNECTIONS)) + " (" +
                            std::to_string(reserve) + " for its own files with " + std::to_string(connection_threads) +
                            " connection threads, and " + std::to_string(connection_descriptors(MIN_CONNECTIONS)) +
                            " for " + std::to_string(MIN_CONNECTIONS) + " connections and the files they send or stage)");
    size_t in_all = total.value_or(ceiling);
    if (in_all > ceiling) {
        logging::warn(logging::ROOT, "Connection cap lowered to what the open file limit allows",
                      {{"asked", std::to_string(in_all)}, {"cap", std::to_string(ceiling)}});
        in_all = ceiling;
    } else if (in_all < MIN_CONNECTIONS) {
        logging::warn(logging::ROOT, "Connection cap raised to the fewest the server runs with",
                      {{"asked", std::to_string(in_all)}, {"cap", std::to_string(MIN_CONNECTIONS)}});
    }
    const ConnectionCaps caps = caps_for(per_peer.value_or(DEFAULT_PER_PEER), in_all);
    gate().set(caps);
    logging::info(logging::ROOT, "Connection caps: " + std::to_string(caps.per_peer) + " per TCP peer, " +
                                     std::to_string(caps.tcp) + " over TCP, " + std::to_string(caps.calls) +
                                     " for calls, " + std::to_string(caps.total) + " in all");
    logging::info(logging::ROOT, "Events socket cap: " + std::to_string(caps.events) + " subscribers");
    return caps;
}

void set_stall_timeout(std::chrono::milliseconds limit) {
    stall_timeout_ms.store(limit.count(), std::memory_order_relaxed);
}

UnixListener bind_unix(const asio::any_io_executor& ex, const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) throw errors::Error("path must be shorter than SUN_LEN");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw errors::os_error(errno);
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    // The kernel caps the backlog at the system's maximum.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, INT_MAX) != 0) {
        int e = errno;
        ::close(fd);
        throw errors::os_error(e);
    }
    UnixListener listener(ex);
    error_code ec;
    listener.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        throw errors::Error(error_text(ec));
    }
    return listener;
}

OverlayBind parse_overlay_bind(const std::string& text) {
    std::string perr;
    if (text.size() >= 5 && text.compare(0, 5, "auto:") == 0) {
        auto port = netaddr::parse_u16(std::string_view(text).substr(5), &perr);
        if (!port) throw errors::Error("invalid --lorimesh-bind '" + text + "': port suffix not u16: " + perr);
        return {*port, {}};
    }
    auto ep = netaddr::parse_socket_addr(text, &perr);
    if (!ep) throw errors::Error("invalid --lorimesh-bind '" + text + "': " + perr);
    return {std::nullopt, *ep};
}

void setup_overlay_listener(const asio::any_io_executor& ex, const OverlayBind& bind, const std::string& socket_dir,
                            RouterPtr router, ConnectionThreads* threads) {
    int fd = -1;
    bool v6 = true;
    if (bind.auto_port) {
        const uint16_t port = *bind.auto_port;
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw errors::Error("TcpSocket::new_v6 failed: " + errors::os_error_text(errno));
        auto fail = [&](const std::string& what) {
            int e = errno;
            ::close(fd);
            throw errors::Error(what + errors::os_error_text(e));
        };
        int one = 1;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) fail("setsockopt(IPV6_V6ONLY) failed: ");
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        sa.sin6_addr = in6addr_any;
        std::string addr_text = "[::]:" + std::to_string(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("TCP bind to " + addr_text + " failed: ");
        if (::listen(fd, 1024) != 0) fail("TCP listen on " + addr_text + " failed: ");
    } else {
        const auto& ep = bind.endpoint;
        v6 = ep.address().is_v6();
        std::string addr_text = netaddr::format_endpoint(ep);
        auto fail = [&]() {
            int e = errno;
            if (fd >= 0) ::close(fd);
            throw errors::Error("TCP bind to " + addr_text + " failed: " + errors::os_error_text(e));
        };
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) fail();
        int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail();
        if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) fail();
        if (::listen(fd, 128) != 0) fail();
    }

    asio::ip::tcp::endpoint local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd, local.data(), &len) != 0) {
        int e = errno;
        ::close(fd);
        throw errors::os_error(e);
    }
    local.resize(len);
    const std::string local_text = netaddr::format_endpoint(local);

    const std::string sentinel = fsutil::join_path(socket_dir, "tcp.addr");
    int out = ::open(sentinel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool written = out >= 0;
    int werr = errno;
    if (written) {
        size_t off = 0;
        while (off < local_text.size()) {
            ssize_t k = ::write(out, local_text.data() + off, local_text.size() - off);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                written = false;
                werr = k < 0 ? errno : EIO;
                break;
            }
            off += static_cast<size_t>(k);
        }
        if (::close(out) != 0 && written) {
            written = false;
            werr = errno;
        }
    }
    if (!written)
        logging::warn(logging::ROOT, "failed to write tcp.addr sentinel",
                      {{"error", errors::os_error_text(werr)}, {"path", sentinel}});

    logging::info(logging::ROOT, "Lorimesh TCP listener: " + local_text);

    TcpListener listener(ex);
    error_code ec;
    listener.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        throw errors::Error(error_text(ec));
    }
    asio::co_spawn(ex, tcp_accept_loop(std::move(listener), std::move(router), threads), asio::detached);
}

}  // namespace http
