#pragma once
// HTTP/1.1 server pieces: the router with its routes, the listeners and their accept loops.
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "error.hpp"
#include "storage.hpp"

namespace http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using PeerAddr = std::optional<boost::asio::ip::tcp::endpoint>;

// Body limit of every request (POST /rpc is the only route that reads its body); a larger declared
// length is refused before any of it is read or room is made for it.
inline constexpr size_t RPC_BODY_LIMIT = 2097152;
// A request whose header is not complete this long after its first byte, or whose body gets no
// byte for this long, is dropped. Idle connections between requests are kept however long.
inline constexpr std::chrono::milliseconds STALL_TIMEOUT{30000};
// Request line plus header fields (Beast's default of 8 KiB is too tight for proxies). Beast keeps
// field sizes in 16 bits and throws past them, so no single field may reach 64 KiB.
inline constexpr size_t HEADER_LIMIT = 65535;
// Nesting depth of a POST /rpc body; deeper documents are refused before they are built.
inline constexpr size_t JSON_DEPTH_LIMIT = 128;

// Texts of the refusals of POST /rpc's body reader.
inline constexpr std::string_view TEXT_415 = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view TEXT_413 = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view TEXT_400_PREFIX = "Failed to parse the request body as JSON: ";

// Complete responses (Content-Length set) with "application/json" / "text/plain; charset=utf-8".
Response json_response(unsigned status, std::string body);
Response text_response(unsigned status, std::string body);

// The embedded OpenRPC document, as compiled in.
std::string_view openrpc_text();

// The service routes.
Response http_health();
Response http_manifest(const AppState& state);
Response http_openrpc();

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

// The handler of a pool route: the state, the path id, the request (its headers; any body is
// read and ignored) and the TCP peer. It may block on the database lock or read files: it runs on
// the worker pool, or on an I/O thread within the inline slots that keep one of them free. For
// HEAD the router sends the header of its answer without the body.
using PoolHandler =
    std::function<RouteResponse(AppState& state, uint64_t id, const Request& headers, const PeerAddr& peer)>;

// The router: the service routes, POST /rpc and the pool routes over the shared state. A POST /rpc
// call or a pool route runs where its request was read, as the connection's own task, while fewer
// than `inline_limit` of them do so at once; the rest and every call that may wait on the identity
// proxy run on `rpc_pool`. Calls may block on the database lock, so with `inline_limit`
// below the number of I/O threads at least one of them always serves sockets (GET /health, the
// calls that need no lock). Whatever a call throws is logged and answered 500.
class Router {
public:
    Router(AppStatePtr state, std::shared_ptr<boost::asio::thread_pool> rpc_pool, unsigned inline_limit = 0);

    // Registers a GET (and HEAD) route on `pattern`, a path ending in "/{id}", replacing one of the same
    // pattern. The segment must be a decimal u64 (percent-decoded, a leading "+" allowed), else the
    // router answers 400 and the handler does not run. Throws std::invalid_argument for another
    // pattern. Call before the router is shared: routing reads the table without a lock.
    void add_pool_route(std::string_view pattern, PoolHandler handler);

    // The decision taken on the request header alone: a complete response, or (`wants_body`) a
    // POST /rpc whose body is to be read and handed to `rpc`, or (`pool`) a pool route to run with
    // `id` through `run_pool_route`.
    struct HeaderDecision {
        bool wants_body = false;
        const PoolHandler* pool = nullptr;
        uint64_t id = 0;
        Response response;
    };
    HeaderDecision route(const Request& header) const;

    // Runs the pool route that `decision` names: here while an inline slot is free (the slots
    // rpc_inline uses), else on the pool, resuming on the caller's executor. Whatever the route
    // throws is answered 500.
    boost::asio::awaitable<RouteResponse> run_pool_route(const HeaderDecision& decision, PeerAddr peer,
                                                    Request request) const;

    // Parses the body and runs the JSON-RPC front on the pool; resumes on the caller's executor.
    boost::asio::awaitable<Response> rpc(PeerAddr peer, Request request,
                                         std::optional<nlohmann::json> parsed = std::nullopt) const;
    // Answers a small body here, on the calling thread: a parse error, a call that cannot block
    // (front::answers_without_blocking), and while an inline slot is free any call that does not
    // wait on the identity proxy. Otherwise returns nothing, leaving any parsed body in `parsed`
    // for rpc().
    std::optional<Response> rpc_inline(const PeerAddr& peer, const Request& request,
                                       std::optional<nlohmann::json>& parsed) const;
    // The same, synchronously on the calling thread.
    Response rpc_sync(const PeerAddr& peer, const Request& request) const;
    // The front on an already parsed body.
    Response rpc_parsed(const PeerAddr& peer, const Request& request, nlohmann::json body) const;

    const AppStatePtr& state() const { return state_; }

private:
    struct PoolRoute {
        std::string prefix;  // the pattern without "{id}"
        PoolHandler handler;
    };

    AppStatePtr state_;
    std::shared_ptr<boost::asio::thread_pool> pool_;
    std::vector<PoolRoute> pool_routes_;
    const unsigned inline_limit_;
    mutable std::atomic<unsigned> inline_running_{0};
};

using RouterPtr = std::shared_ptr<const Router>;
using UnixListener = boost::asio::local::stream_protocol::acceptor;
using TcpListener = boost::asio::ip::tcp::acceptor;

// A Unix stream listener at `path` with the system's maximum backlog. Throws errors::Error with
// the operating system's error text ("path must be shorter than SUN_LEN" for a path that does not fit).
UnixListener bind_unix(const boost::asio::any_io_executor& ex, const std::string& path);

// The overlay TCP listener in the form that `bind_text` selects ("auto:<port>" or a literal socket
// address): binds it, writes the sentinel `tcp.addr` in `socket_dir`, logs its address and starts
// the accept loop. Throws errors::Error with the start-up failure text.
void setup_overlay_listener(const boost::asio::any_io_executor& ex, const std::string& bind_text,
                            const std::string& socket_dir, RouterPtr router);

// Accept loops; they never return.
boost::asio::awaitable<void> rpc_accept_loop(UnixListener listener, RouterPtr router);
boost::asio::awaitable<void> tcp_accept_loop(TcpListener listener, RouterPtr router);

// One connection each; they end with the connection. Over TCP the identity headers (X-Mirn-User,
// X-Mirn-Context, X-Mirn-Claims) are removed from every request before the router sees it.
boost::asio::awaitable<void> serve_unix_connection(boost::asio::local::stream_protocol::socket socket, RouterPtr router);
boost::asio::awaitable<void> serve_tcp_connection(boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ip::tcp::endpoint remote, RouterPtr router);

}  // namespace http
