#pragma once
// The HTTP/1.1 transport: listeners and their accept loops, the connection that reads requests and
// writes their answers, and the limits that bound both. What a request is answered with, and on
// which thread that work runs, is the router's (routes.hpp).
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "storage.hpp"

namespace routes {
class Router;
}

namespace http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using PeerAddr = std::optional<boost::asio::ip::tcp::endpoint>;

// Body limit of every request (POST /rpc is the only route that reads its body); a larger declared
// length is refused before any of it is read or room is made for it.
inline constexpr size_t RPC_BODY_LIMIT = 2097152;
// A request whose header is not complete this long after its first byte, or whose body gets no
// byte for this long, is dropped (set_stall_timeout changes it); so is a connection whose client
// takes no byte of an answer (a download included) for this long, and a new TCP connection that sends no byte of a request in
// this time. Once begun, a TCP request's header or body must also bring 500 bytes a second over each window of
// 10 s (or the stall limit, when that is shorter), or the rest of its body when less: a pause within
// a window costs nothing. Idle connections are kept however long otherwise (rpc.sock's before
// their first request too: its peers are this account's own processes), as long as their places
// are not needed (ConnectionCaps).
inline constexpr std::chrono::milliseconds STALL_TIMEOUT{30000};
// A request body must be complete within the stall limit plus this much per piece of its declared
// length (a chunked body: of the body limit), however steadily it arrives.
inline constexpr std::chrono::milliseconds BODY_TIME_PER_PIECE{1000};
inline constexpr size_t BODY_PIECE = 65536;
// Request line plus header fields (Beast's default of 8 KiB is too tight for proxies). Beast keeps
// field sizes in 16 bits and throws past them, so no single field may reach 64 KiB.
inline constexpr size_t HEADER_LIMIT = 65535;
// What the request bodies being read or answered may hold at once, in all and over TCP (a body
// counts its declared length, a chunked one RPC_BODY_LIMIT): a body past either is answered 503
// with TEXT_503 and `Retry-After`, unread, and its connection closed. So no number of peers
// sending large bodies slowly makes the server take the machine's memory, and rpc.sock keeps a
// half that TCP peers never reach.
inline constexpr size_t BODY_MEMORY_LIMIT = size_t{256} << 20;
inline constexpr size_t TCP_BODY_MEMORY_LIMIT = BODY_MEMORY_LIMIT / 2;
// Nesting depth of a POST /rpc body; deeper documents are refused before they are built.
inline constexpr size_t JSON_DEPTH_LIMIT = 128;

// Texts of the refusals of POST /rpc's body reader.
inline constexpr std::string_view TEXT_415 = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view TEXT_413 = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view TEXT_400_PREFIX = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view TEXT_503 = "Too many request bodies in progress: try again shortly";

// Complete responses (Content-Length set): without a body, and with "application/json" /
// "text/plain; charset=utf-8".
Response empty_response(unsigned status);
Response json_response(unsigned status, std::string body);
Response text_response(unsigned status, std::string body);

// application/json, application/<anything>+json, parameters allowed; case-insensitive.
bool is_json_content_type(std::string_view value);
// Exactly one JSON text (white space around it is fine). On failure (a syntax error, a number beyond
// the range of a double, anything the reader refuses) returns nullopt and sets `error` to the
// reader's message, cut after 200 bytes (at a character boundary) and then "…". Running out of
// memory is no failure of the text: std::bad_alloc propagates.
std::optional<nlohmann::json> parse_json_body(std::string_view body, std::string* error);

// What a pool route answers: a complete response, or, with `file` open, the header of one whose
// body is that file. Such a header carries the file's size as its Content-Length and an empty
// string body; the connection sends the bytes straight from the file, without copying them
// through memory, so a large download costs no more memory than a small one. A file that turns out
// shorter than its Content-Length before any byte went out is answered 404; once the header is
// out, the connection is closed.
struct RouteResponse : Response {
    RouteResponse() = default;
    RouteResponse(Response res) : Response(std::move(res)) {}
    storage::OpenBlob file;
};

// Whether the client of the connection on `fd` has gone (closed it, or shut its sending half), seen
// without reading or blocking. A call whose client has gone has nobody left to answer.
bool client_gone(int fd);

// How many connections may be open at once. Each cap is a share of the places: a peer's, TCP's, the calls'
// (rpc.sock and TCP), the total. A connection is idle while no byte of a request has arrived (before its
// first one or between two); when a new connection finds a share full, the connection of that share that
// has been idle longest is closed for it (a WARN line "Closed an idle connection for a new one", at most
// one a second). One whose next request is in its socket is not idle, and one given back still answers a
// request whose first byte arrives within 10 ms, whole or in pieces, with `Connection: close`, before it
// closes. When TCP's share holds no idle connection, the TCP request being read that has sent least for its
// age is cut for the newcomer, if it has run half a second below 500 bytes a second and its peer holds at
// least two places more than the newcomer's (a WARN line "Closed a slow request for a new one"). Only when
// there is neither is the new one closed as soon as it is accepted, with a WARN line naming its peer (at
// most one a second; the next line says how many were left out). A request being answered is never cut, and
// with free places idle connections stay however long. Of `total`, an eighth is events.sock's subscribers'
// and an eighth rpc.sock's alone, which TCP connections never take, so a TCP flood cannot shut out the
// local proxy (rpc.sock may take TCP's places too, which a TCP newcomer gets only once they are idle). The
// descriptors beside the connections' (connection_descriptors) are the server's own files
// (descriptor_reserve). A connection's failures (a reset, a bad or stalled request) are ERROR lines of one
// text at most once a second, the next saying how many were left out.
struct ConnectionCaps {
    size_t per_peer = 256;  // TCP connections from one peer address
    size_t total = 0;       // every connection, events.sock's subscribers included
    size_t events = 0;      // events.sock subscribers: an eighth of `total`
    size_t calls = 0;       // rpc.sock and TCP connections: `total` less the subscribers'
    size_t tcp = 0;         // TCP connections: `calls` less rpc.sock's share, an eighth of `total`
};
inline constexpr size_t DEFAULT_PER_PEER = 256;
// The fewest connections in all the server runs with; a lower setting is raised to it.
inline constexpr size_t MIN_CONNECTIONS = 8;
// The descriptors the server holds besides its connections when every thread has done its work
// (each event loop's, each thread's read connection, its log, lock and listeners) with a margin:
// they come out of the open file limit first.
size_t descriptor_reserve(unsigned connection_threads);
// What `total` connections may hold: their sockets, and a file for each call connection (rpc.sock
// and TCP), which a download keeps open while its client reads and an upload or document stages.
size_t connection_descriptors(size_t total);
// The most connections whose descriptors fit in `nofile` beside `reserve` (0 when none).
size_t connection_ceiling(uint64_t nofile, size_t reserve);
// The caps from the settings (unset: the default per peer, and the ceiling of the process's current
// descriptor limit in all); a total above the ceiling is lowered to it with a WARN line. Throws
// errors::Error when the limit leaves fewer than MIN_CONNECTIONS. Call once at start, before any
// listener accepts and before the connection threads are made; until then the defaults apply.
ConnectionCaps configure_connections(std::optional<size_t> per_peer, std::optional<size_t> total,
                                     unsigned connection_threads);
// The stall limit in force (STALL_TIMEOUT unless --stall-timeout-ms gives another); set once at start.
void set_stall_timeout(std::chrono::milliseconds limit);

// A place among events.sock's subscribers, held until the subscriber goes.
class SubscriberPlace {
public:
    SubscriberPlace(SubscriberPlace&& o) noexcept : held_(std::exchange(o.held_, false)) {}
    SubscriberPlace& operator=(SubscriberPlace&&) = delete;
    ~SubscriberPlace();

private:
    friend std::optional<SubscriberPlace> take_subscriber_place();
    SubscriberPlace() = default;
    bool held_ = true;
};
// A place for a new events.sock subscriber, or none when ConnectionCaps::events are taken: the
// caller then closes it, and the refusal has the WARN line of the other caps (peer=events.sock
// cap=events). Subscribers are never idle in the sense above: each one is listening.
std::optional<SubscriberPlace> take_subscriber_place();

using RouterPtr = std::shared_ptr<const routes::Router>;
using UnixListener = boost::asio::local::stream_protocol::acceptor;
using TcpListener = boost::asio::ip::tcp::acceptor;

// The threads that serve connections. Each runs an io_context of its own, so a connection's reads,
// calls run inline and answers all happen on one thread, and no other thread is woken for them
// (threads sharing one io_context wake each other for every step of every request). A new
// connection goes to the thread that serves the fewest. Whatever may block its thread for long goes
// to the pools (routes.hpp), since the thread's other connections wait behind it.
class ConnectionThreads {
    struct Slot;

public:
    explicit ConnectionThreads(unsigned count);
    // Stops the threads and joins them. An accept loop waiting with a place taken holds it: the
    // io_context that runs the loop must be gone first.
    ~ConnectionThreads();
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    unsigned size() const { return static_cast<unsigned>(slots_.size()); }

    // One connection's place on a thread, counted until it goes.
    class Place {
    public:
        Place(Place&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
        Place& operator=(Place&&) = delete;
        ~Place();
        boost::asio::io_context& io() const;

    private:
        friend class ConnectionThreads;
        explicit Place(Slot* slot) : slot_(slot) {}
        Slot* slot_;
    };
    Place take();

private:
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<unsigned> next_{0};
};

// A Unix stream listener at `path` with the system's maximum backlog. Throws errors::Error with
// the operating system's error text ("path must be shorter than SUN_LEN" for a path that does not fit).
UnixListener bind_unix(const boost::asio::any_io_executor& ex, const std::string& path);

// Where the overlay TCP listener listens, read from its setting: "auto:<port>" (IPv6-only on every
// address of the host) or a literal socket address. Read before anything is created, so a value
// it refuses leaves no file behind.
struct OverlayBind {
    std::optional<uint16_t> auto_port;        // the "auto:" form
    boost::asio::ip::tcp::endpoint endpoint;  // otherwise
};
// Throws errors::Error with the start-up failure text.
OverlayBind parse_overlay_bind(const std::string& text);

// Binds the overlay TCP listener, writes the sentinel `tcp.addr` in `socket_dir`, logs its address
// and starts the accept loop. Throws errors::Error with the start-up failure text.
void setup_overlay_listener(const boost::asio::any_io_executor& ex, const OverlayBind& bind,
                            const std::string& socket_dir, RouterPtr router, ConnectionThreads* threads = nullptr);

// Accept loops; they never return. Each connection is served on a thread of `threads`, or, without
// them, on the listener's executor.
boost::asio::awaitable<void> rpc_accept_loop(UnixListener listener, RouterPtr router,
                                             ConnectionThreads* threads = nullptr);
boost::asio::awaitable<void> tcp_accept_loop(TcpListener listener, RouterPtr router,
                                             ConnectionThreads* threads = nullptr);

// One connection each; they end with the connection. Over TCP the identity headers (X-Mirn-User,
// X-Mirn-Context, X-Mirn-Claims) are removed from every request before the router sees it.
boost::asio::awaitable<void> serve_unix_connection(boost::asio::local::stream_protocol::socket socket, RouterPtr router);
boost::asio::awaitable<void> serve_tcp_connection(boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ip::tcp::endpoint remote, RouterPtr router);

}  // namespace http
