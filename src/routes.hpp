#pragma once
// The routes over the shared state: the service routes, POST /rpc and the pool routes, and on which
// thread each request's work runs. The transport (http.hpp) reads a request, asks the router and
// writes what it answers.
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "front.hpp"
#include "http.hpp"
#include "rate_limit.hpp"

namespace routes {

// The embedded OpenRPC document, as compiled in.
std::string_view openrpc_text();

// The service routes.
http::Response health();
http::Response manifest(const AppState& state);
// The state's OpenRPC text (AppState::openrpc_text): the embedded document with its keys sorted.
http::Response openrpc(const AppState& state);
// GET /openrpc.json as the router answers it: openrpc(), charged to the peer's read bucket (the one
// anonymous rpc.discover takes from) when no caller is found (front::caller_of), and while that is
// empty refused 429 with Retry-After. A caller's request is not charged. May read the database.
http::RouteResponse openrpc_charged(AppState& state, uint64_t id, const http::Request& request,
                                    const http::PeerAddr& peer);

// The handler of a pool route: the state, the path id, the request (its headers; any body is
// read and ignored) and the TCP peer. It may wait on the database or read files: it runs on
// the worker pool, or on the connection's thread within the inline slots. For HEAD the router
// sends the header of its answer without the body.
using PoolHandler = std::function<http::RouteResponse(AppState& state, uint64_t id, const http::Request& headers,
                                                      const http::PeerAddr& peer)>;

// Writing calls waiting or running at once (unless --max-pending-writes gives another); one more is
// answered at once with RpcError::rate_limited(WRITE_RETRY_AFTER_MS) instead of queueing without end.
inline constexpr unsigned WRITE_LIMIT = 1024;
inline constexpr uint64_t WRITE_RETRY_AFTER_MS = 1000;

// The threads of the pool that runs what may not run on a connection thread.
inline constexpr unsigned POOL_THREADS = 32;
// The threads of the pool for work that may wait for a write job (mail after its answer, the clean-up).
inline constexpr unsigned BACKGROUND_THREADS = 2;
// The pool's threads one caller's calls may hold at once (rate_limit::FairShare).
constexpr unsigned pool_share(unsigned threads) { return threads / 4 > 2 ? threads / 4 : 2; }

// The router: the service routes, POST /rpc and the pool routes over the shared state.
// Where a call runs:
// - a write (rpc::writes) is a job of the writer thread (db::Writer): the front's half (the caller,
//   the rate limits) runs where the request was read, the handler whole on the writer, and the
//   answer comes back to the connection's thread once the batch's commit is durable. The few writes
//   that wait outside the database first (the identity proxy) run on `rpc_pool`, and their writes
//   are jobs they wait for there. While WRITE_LIMIT writes wait or run, the next is refused.
// - any other call or pool route runs where its request was read, as the connection's own task,
//   while fewer than `inline_limit` do so at once; the rest, the costly reads (front::costly: long
//   or unbounded pages, searches, thread.list, lists and unread counts that may hold many rows,
//   large bodies) and every call that may wait on the identity proxy run on `rpc_pool`.
// - on `rpc_pool` the threads are shared out by caller (front::share_key): one caller's calls hold
//   at most pool_share(pool_threads) of them at once, costly or not, and his next ones wait in his
//   own queue for one of his to end, so other callers always find a free thread while he floods.
//   His costly calls are also capped (front::COSTLY_PER_CALLER): one more list waits in the
//   connection's coroutine, holding no thread, for one of his own to end (up to the read time
//   limit), any other costly call is refused at once. His lookups on the identity proxy too
//   (handlers::PROXY_PER_CALLER, PROXY_LOOKUPS in all): a call that finds no lookup place gives its
//   thread back and waits in the coroutine for a place (up to handlers::proxy_timeout(), then
//   -32005), then runs again holding it; a freed place goes first to a caller holding fewest.
//   The front's half of a call (the caller, the rate limits, the costly cap) runs where the request
//   was read, so the caller is known before a thread is asked for and a refusal takes none.
// On a connection thread (http::ConnectionThreads) the connection's other requests wait for what
// runs inline, so only what cannot wait for long runs there. Whatever a call throws is logged and
// answered 500.
class Router {
public:
    // `pool_threads` is the number of threads of `rpc_pool`; `write_limit` bounds the writing calls
    // waiting or running at once.
    Router(AppStatePtr state, std::shared_ptr<boost::asio::thread_pool> rpc_pool, unsigned inline_limit = 0,
           unsigned pool_threads = POOL_THREADS, unsigned write_limit = WRITE_LIMIT);

    // Registers a GET (and HEAD) route on `pattern`, a path ending in "/{id}", replacing one of the same
    // pattern. The segment must be a decimal u64 (percent-decoded, a leading "+" allowed), else the
    // router answers 400 and the handler does not run. Throws std::invalid_argument for another
    // pattern. Call before the router is shared: routing reads the table without a lock.
    void add_pool_route(std::string_view pattern, PoolHandler handler);

    // The decision taken on the request header alone: a complete response, or (`wants_body`) a
    // POST /rpc whose body is to be read and handed to `rpc`, or (`pool`) a pool route to run with
    // `id` through `run_pool_route` (GET /openrpc.json too, whose charge may need a caller look-up).
    struct HeaderDecision {
        bool wants_body = false;
        const PoolHandler* pool = nullptr;
        uint64_t id = 0;
        http::Response response;
    };
    HeaderDecision route(const http::Request& header) const;

    // Runs the pool route that `decision` names: here while an inline slot is free (the slots
    // rpc_inline uses), else on the pool, resuming on the caller's executor. Whatever the route
    // throws is answered 500.
    boost::asio::awaitable<http::RouteResponse> run_pool_route(const HeaderDecision& decision, http::PeerAddr peer,
                                                               http::Request request) const;

    // Parses the body (on the pool when not given), runs the front's half here and the handler on
    // the pool under the caller's share, or a writing call on the writer; resumes on the caller's
    // executor. `client` is the socket of the request's connection (-1: none), open until the call
    // is answered.
    boost::asio::awaitable<http::Response> rpc(http::PeerAddr peer, http::Request request,
                                               std::optional<nlohmann::json> parsed = std::nullopt,
                                               int client = -1) const;
    // Answers a small body here, on the calling thread: a parse error, a call that cannot block
    // (front::answers_without_blocking), and while an inline slot is free any call that does not
    // wait on the identity proxy, is not costly and does not write. Otherwise returns nothing,
    // leaving any parsed body in `parsed` for rpc().
    std::optional<http::Response> rpc_inline(const http::PeerAddr& peer, const http::Request& request,
                                             std::optional<nlohmann::json>& parsed, int client = -1) const;
    // The front on an already parsed body. While it runs, the reads of the call stop once the
    // client on `client` has gone (db::CallContext, http::client_gone).
    http::Response rpc_parsed(const http::PeerAddr& peer, const http::Request& request, nlohmann::json body,
                              int client = -1) const;
    // The handler's half of a call the front has prepared, with the same stop for a gone client. A
    // proxy lookup that finds no place here is refused at once (rpc() waits for one instead).
    http::Response rpc_prepared(front::PreparedCall call, int client = -1) const;

    const AppStatePtr& state() const { return state_; }

private:
    struct PoolRoute {
        std::string prefix;  // the pattern without "{id}"
        PoolHandler handler;
    };

    AppStatePtr state_;
    std::shared_ptr<boost::asio::thread_pool> pool_;
    std::unique_ptr<rate_limit::FairShare> share_;  // rpc_pool's threads, by caller
    std::vector<PoolRoute> pool_routes_;
    PoolHandler openrpc_route_;  // GET /openrpc.json, which may look the caller up
    const unsigned inline_limit_;
    mutable std::atomic<unsigned> inline_running_{0};
    const unsigned write_limit_;
    mutable std::atomic<unsigned> writes_pending_{0};  // writing calls waiting or running
};

using RouterPtr = http::RouterPtr;

}  // namespace routes
