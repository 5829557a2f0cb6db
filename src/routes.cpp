// The routes: what each request is answered with, and on which thread the work behind it runs.
#include "routes.hpp"

#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <variant>

#include "db.hpp"
#include "front.hpp"
#include "handlers/attachment_http.hpp"
#include "handlers/federation.hpp"
#include "handlers/handlers.hpp"
#include "identity.hpp"
#include "json_text.hpp"
#include "log.hpp"
#include "netaddr.hpp"
#include "rpc.hpp"
#include "rpc_error.hpp"

namespace routes {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using http::empty_response;
using http::json_response;
using http::PeerAddr;
using http::Request;
using http::Response;
using http::RouteResponse;
using http::text_response;

namespace {

#include "openrpc_doc.inc"
// The path of a request target: the origin form as is, the absolute form without scheme and
// authority, never the query.
std::string_view path_of(std::string_view target) {
    if (!target.empty() && target[0] != '/') {
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return target;
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    if (q != std::string_view::npos) target = target.substr(0, q);
    return target;
}

bool percent_decode(std::string_view in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return false;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

}  // namespace

std::string_view openrpc_text() { return {reinterpret_cast<const char*>(kEmbedded), sizeof kEmbedded}; }

Response health() {
    nlohmann::json doc = {{"service", "mirn_tavrin"}, {"status", "ok"}, {"version", "0.5.0"}};
    return json_response(200, doc.dump());
}

Response manifest(const AppState& state) {
    nlohmann::json doc = {
        {"auth_mode", state.dev_mode ? "dev" : "proxy"},
        {"capabilities", {"chat", "threads", "attachments", "search", "federation", "activity_log"}},
        {"description", "Mirn Tavrin peer-to-peer support and ticketing platform RPC service"},
        {"name", "mirn_tavrin"},
        {"protocol", "openrpc"},
        {"socket", "rpc"},
        {"title", "Mirn Tavrin Server"},
        {"version", "0.5.0"},
    };
    return json_response(200, doc.dump());
}

Response openrpc(const AppState& state) { return json_response(200, state.openrpc_text); }

RouteResponse openrpc_charged(AppState& state, uint64_t, const Request& request, const PeerAddr& peer) {
    std::optional<identity::CallerIdentity> caller;
    try {
        caller = front::caller_of(state, peer, request);
    } catch (const RpcError&) {
        caller.reset();  // a failed look-up names nobody: the peer pays
    }
    if (!caller)
        if (auto refusal = state.rate_limiter.check_peer(front::peer_key(peer), "rpc.discover")) {
            Response res = text_response(429, "Too Many Requests");
            res.set(bhttp::field::retry_after, std::to_string((refusal->retry_after_ms + 999) / 1000));
            return res;
        }
    return openrpc(state);
}

// ---------------------------------------------------------------------------------------------
// Router

Router::Router(AppStatePtr state, std::shared_ptr<asio::thread_pool> rpc_pool, unsigned inline_limit,
               unsigned pool_threads, unsigned write_limit)
    : state_(std::move(state)),
      pool_(std::move(rpc_pool)),
      share_(std::make_unique<rate_limit::FairShare>(
          pool_share(pool_threads),
          [pool = pool_](rate_limit::FairShare::Task task) { asio::post(*pool, std::move(task)); })),
      openrpc_route_(openrpc_charged),
      inline_limit_(inline_limit),
      write_limit_(std::max(1u, write_limit)) {
    // Downloads may wait on a caller look-up: they run where such a call runs.
    add_pool_route("/api/attachment/{id}", handlers::attachment_http::get_bytes);
}

void Router::add_pool_route(std::string_view pattern, PoolHandler handler) {
    constexpr std::string_view param = "/{id}";
    if (pattern.size() <= param.size() || pattern[0] != '/' ||
        pattern.substr(pattern.size() - param.size()) != param ||
        pattern.substr(0, pattern.size() - param.size()).find_first_of("{}") != std::string_view::npos)
        throw std::invalid_argument("a pool route is a path ending in /{id}: " + std::string(pattern));
    std::string prefix(pattern.substr(0, pattern.size() - param.size() + 1));
    for (auto& r : pool_routes_) {
        if (r.prefix == prefix) {
            r.handler = std::move(handler);
            return;
        }
    }
    pool_routes_.push_back({std::move(prefix), std::move(handler)});
}

Router::HeaderDecision Router::route(const Request& req) const {
    enum class Kind { None, Get, Charged, Rpc, Pool };
    std::string_view path = path_of(req.target());
    Kind kind = Kind::None;
    Response (*get)(const Router&) = nullptr;
    const PoolHandler* pool = nullptr;
    std::string_view id_segment;
    if (path == "/health") {
        kind = Kind::Get;
        get = [](const Router&) { return health(); };
    } else if (path == "/.well-known/mirnservice.json") {
        kind = Kind::Get;
        get = [](const Router& r) { return manifest(*r.state_); };
    } else if (path == "/openrpc.json") {
        kind = Kind::Charged;
    } else if (path == "/rpc") {
        kind = Kind::Rpc;
    } else {
        for (const auto& r : pool_routes_) {
            if (path.substr(0, r.prefix.size()) != r.prefix) continue;
            id_segment = path.substr(r.prefix.size());
            if (!id_segment.empty() && id_segment.find('/') == std::string_view::npos) {
                kind = Kind::Pool;
                pool = &r.handler;
            }
            break;
        }
    }

    HeaderDecision d;
    const auto method = req.method();
    switch (kind) {
        case Kind::None:
            d.response = empty_response(404);
            return d;
        case Kind::Rpc:
            if (method != bhttp::verb::post) {
                d.response = empty_response(405);
                d.response.set(bhttp::field::allow, "POST");
                return d;
            }
            if (auto ct = req.find(bhttp::field::content_type); ct == req.end() || !http::is_json_content_type(ct->value())) {
                d.response = text_response(415, std::string(http::TEXT_415));
                return d;
            }
            d.wants_body = true;
            return d;
        case Kind::Get:
        case Kind::Charged:
        case Kind::Pool:
            break;
    }

    if (method != bhttp::verb::get && method != bhttp::verb::head) {
        d.response = empty_response(405);
        d.response.set(bhttp::field::allow, "GET,HEAD");
        return d;
    }
    if (kind == Kind::Charged) {
        d.pool = &openrpc_route_;
        return d;
    }
    if (kind == Kind::Get) {
        d.response = get(*this);
    } else {
        std::string decoded;
        bool ok = percent_decode(id_segment, decoded);
        std::optional<uint64_t> id = ok ? netaddr::parse_u64(decoded) : std::nullopt;
        if (!id) {
            d.response = text_response(400, "Invalid URL: Cannot parse `" + (ok ? decoded : std::string(id_segment)) +
                                                "` to a `u64`");
        } else {
            d.pool = pool;
            d.id = *id;
            return d;
        }
    }
    if (method == bhttp::verb::head) {
        // The GET answer's header, Content-Length included, without its body.
        d.response.content_length(d.response.body().size());
        d.response.body().clear();
    }
    return d;
}

namespace {
// The 200 answer of the reply `call` makes, taken over as the body without a copy; a 500 for whatever
// it throws. While it runs, reads stop as soon as the client at `client` has gone.
template <class Call>
Response replied(int client, Call&& call) {
    std::optional<db::CallContext> context;
    if (client >= 0) context.emplace(http::client_gone, client);
    try {
        return json_response(200, json_text::dump(call()));
    } catch (const handlers::ProxyPlaceNeeded&) {
        throw;
    } catch (const std::exception& e) {
        logging::error(logging::ROOT, std::string("RPC request failed: ") + e.what());
    } catch (...) {
        logging::error(logging::ROOT, "RPC request failed");
    }
    return empty_response(500);
}
}  // namespace

Response Router::rpc_parsed(const PeerAddr& peer, const Request& request, nlohmann::json body, int client) const {
    return replied(client, [&] { return front::http_rpc(*state_, peer, request, std::move(body)); });
}

Response Router::rpc_prepared(front::PreparedCall call, int client) const {
    const handlers::ProxyShare proxy_share(call.share_key);
    return replied(client, [&] { return front::run(*state_, std::move(call)); });
}

namespace {
// Bodies up to this size are parsed and may run on the calling thread.
constexpr size_t INLINE_PARSE_LIMIT = front::LARGE_BODY;

// Runs `work` on the calling thread when one of the `limit` slots for work that may block there is
// free; none free, returns nothing and the work goes to the pool.
template <class Work>
auto in_inline_slot(std::atomic<unsigned>& running, unsigned limit, Work&& work) -> std::optional<decltype(work())> {
    unsigned now = running.load(std::memory_order_relaxed);
    do {
        if (now >= limit) return std::nullopt;
    } while (!running.compare_exchange_weak(now, now + 1, std::memory_order_acquire, std::memory_order_relaxed));
    struct Slot {
        std::atomic<unsigned>& running;
        ~Slot() { running.fetch_sub(1, std::memory_order_release); }
    } slot{running};
    return work();
}

// One of the places for writing calls that wait or run; given back when it goes.
class WritePlace {
public:
    static std::optional<WritePlace> take(std::atomic<unsigned>& taken, unsigned limit) {
        unsigned now = taken.load(std::memory_order_relaxed);
        do {
            if (now >= limit) return std::nullopt;
        } while (!taken.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
        return WritePlace(&taken);
    }
    WritePlace(WritePlace&& o) noexcept : taken_(std::exchange(o.taken_, nullptr)) {}
    WritePlace& operator=(WritePlace&&) = delete;
    ~WritePlace() {
        if (taken_) taken_->fetch_sub(1, std::memory_order_relaxed);
    }

private:
    explicit WritePlace(std::atomic<unsigned>* taken) : taken_(taken) {}
    std::atomic<unsigned>* taken_;
};

}  // namespace

std::optional<Response> Router::rpc_inline(const PeerAddr& peer, const Request& request,
                                           std::optional<nlohmann::json>& parsed, int client) const {
    // A large body is parsed on the pool, whose task answers running out of memory with a 500.
    if (request.body().size() > INLINE_PARSE_LIMIT) return std::nullopt;
    std::string err;
    parsed = http::parse_json_body(request.body(), &err);
    if (!parsed) return text_response(400, std::string(http::TEXT_400_PREFIX) + err);
    const auto run_here = [&] {
        Response res = rpc_parsed(peer, request, std::move(*parsed), client);
        parsed.reset();
        return res;
    };
    if (front::answers_without_blocking(*state_, peer, request, *parsed)) return run_here();

    // A write is the writer's job, which rpc() hands it.
    if (front::writes(*parsed)) return std::nullopt;
    // A hanging proxy holds its caller for seconds, and a costly read (an unbounded page, a
    // search) for as long as its answer takes: only the pool, where each caller has a share of
    // the threads, runs them. The connection's other requests wait meanwhile for their own turn.
    if (front::may_wait_on_proxy(*parsed) ||
        front::costly(*parsed, request.body().size(), state_.get(), front::known_caller(*state_, peer, request, *parsed)))
        return std::nullopt;
    return in_inline_slot(inline_running_, inline_limit_, run_here);
}

namespace {

// Runs `work` and answers 500 for whatever it throws: an exception leaving a task of the pool
// ends the process.
template <class Result, class Work>
Result guarded(std::string_view failure_text, Work& work) noexcept {
    try {
        return work();
    } catch (const std::exception& e) {
        try {
            logging::error(logging::ROOT, std::string(failure_text) + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            logging::error(logging::ROOT, std::string(failure_text) + "unknown exception");
        } catch (...) {
        }
    }
    try {
        return empty_response(500);
    } catch (...) {
        Response bare;  // no memory even for a header field
        bare.result(bhttp::status::internal_server_error);
        return bare;
    }
}

// Runs `work` on the pool under `key`'s share of its threads and completes on the caller's
// executor with its answer. Written without coroutine lambdas: GCC 12 destroys captured
// temporaries inside co_await expressions twice.
template <class Result, class Work>
asio::awaitable<Result> on_pool(rate_limit::FairShare& share, std::string key, std::string_view failure_text,
                                Work work) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [&share, failure_text](auto handler, std::string key, Work w) {
            // The share queues copyable tasks; the handler and the work move only.
            using Handler = decltype(handler);
            struct Pending {
                Handler handler;
                Work work;
            };
            auto p = std::make_shared<Pending>(Pending{std::move(handler), std::move(w)});
            share.run(key, [failure_text, p]() mutable {
                Result res = guarded<Result>(failure_text, p->work);
                try {
                    auto ex = asio::get_associated_executor(p->handler);
                    asio::post(ex, [p, res = std::move(res)]() mutable { std::move(p->handler)(std::move(res)); });
                } catch (...) {
                    // Out of memory: the handler is dropped, which ends the waiting connection.
                }
            });
        },
        asio::use_awaitable, std::move(key), std::move(work));
}

// The first piece of a file body goes out in one write with the header, so a small file costs one
// write as a string body would; the rest goes by sendfile, from the page cache to the socket.
constexpr size_t FILE_FIRST_PIECE = 65536;

// Reads the first piece of the answer's file into its string body, where the route ran (the pool,
// or an inline slot, which may block); a file that fits is closed and the answer is a plain one. A file found shorter
// than its Content-Length (or unreadable) while no byte has gone out is answered like a missing blob.
RouteResponse with_first_piece(RouteResponse res) {
    const uint64_t size = res.file.size();
    const auto first = static_cast<size_t>(std::min<uint64_t>(size, FILE_FIRST_PIECE));
    std::string& piece = res.body();
    piece.resize(first);
    size_t got = 0;
    while (got < first) {
        const ssize_t n = ::pread(res.file.fd(), piece.data() + got, first - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < first) return empty_response(404);
    if (first == size) res.file.reset();
    return res;
}

}  // namespace

namespace {

// A large body as the pool leaves it: the answer when it does not parse, else the parsed body,
// whose call goes on like a small one's.
struct PoolParse {
    PoolParse(Response res) : answer(std::move(res)) {}
    explicit PoolParse(nlohmann::json b) : body(std::move(b)) {}
    std::optional<Response> answer;
    nlohmann::json body;
};

// The awaitables below are made outside the coroutine: GCC 12 destroys a lambda temporary inside
// a co_await twice. The coroutine waiting on them keeps `peer` and `request` alive meanwhile.
// Before the parse only the transport names the caller (front::share_key): the parse is short,
// and the call itself then runs under the caller the front resolves.
asio::awaitable<PoolParse> parse_on_pool(rate_limit::FairShare& share, const AppState& state, const PeerAddr& peer,
                                         const Request& request) {
    return on_pool<PoolParse>(share, front::share_key(state, peer, request), "RPC request failed: ",
                              [&request]() -> PoolParse {
                                  std::string err;
                                  auto body = http::parse_json_body(request.body(), &err);
                                  if (!body) return text_response(400, std::string(http::TEXT_400_PREFIX) + err);
                                  return PoolParse(std::move(*body));
                              });
}

// A write whose front half has run here and whose handler runs whole on the writer thread as one
// job (front::WriteJob), so that no thread waits for it: its answer comes back to the caller's
// executor once its batch has ended (its events published by then).
asio::awaitable<Response> call_on_writer(const AppStatePtr& state, front::PreparedCall call,
                                         std::optional<WritePlace> place) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
        [&state](auto completion, front::PreparedCall call, std::optional<WritePlace> place) {
            struct Pending {
                decltype(completion) handler;
                std::optional<WritePlace> place;  // until the call is answered
                front::WriteJob job;
            };
            auto p = std::make_shared<Pending>(
                Pending{std::move(completion), std::move(place), front::WriteJob(*state, std::move(call))});
            // On the caller's executor.
            const auto answer = [p](const nlohmann::json& reply) {
                auto finish = [&] { return json_response(200, json_text::dump(reply)); };
                Response out = guarded<Response>("RPC request failed: ", finish);
                p->place.reset();
                std::move(p->handler)(std::move(out));
            };
            const auto ex = asio::get_associated_executor(p->handler);
            const bool queued = state->db->writer().submit(
                [p](db::Job& job) { p->job.run(job); },
                [p, ex, answer](std::exception_ptr failure) {
                    try {
                        asio::post(ex, [p, answer, failure = std::move(failure)] { answer(p->job.ended(failure)); });
                    } catch (...) {
                        // Out of memory: the handler is dropped, which ends the waiting connection.
                    }
                });
            if (!queued)
                asio::post(ex, [p, answer] { answer(p->job.refused(RpcError::rate_limited(WRITE_RETRY_AFTER_MS))); });
        },
        asio::use_awaitable, std::move(call), std::move(place));
}

asio::awaitable<Response> call_on_pool(rate_limit::FairShare& share, const Router& router, front::PreparedCall call,
                                       std::optional<WritePlace> place, int client) {
    // A call that waits on the identity proxy holds a thread of his share like any other.
    std::string key = call.share_key;
    return on_pool<Response>(share, std::move(key), "RPC request failed: ",
                             [&router, call = std::move(call), place = std::move(place), client]() mutable {
                                 const std::optional<WritePlace> held = std::move(place);  // until the call ends
                                 return router.rpc_prepared(std::move(call), client);
                             });
}

// A place of `key` in `cap`, waited for in the calling coroutine (no thread held) until `deadline`;
// none past it. The thread that gives a place to the waiter wakes it on its own executor.
asio::awaitable<std::optional<rate_limit::RunningCap::Place>> place_by(rate_limit::RunningCap& cap, std::string key,
                                                                       std::chrono::steady_clock::time_point deadline) {
    const auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    auto waited = cap.wait(key, [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
    if (auto* place = std::get_if<rate_limit::RunningCap::Place>(&waited)) co_return std::move(*place);
    const auto waiter = std::get<rate_limit::RunningCap::Waiting>(std::move(waited));
    boost::system::error_code ec;  // cancelled when woken, else the deadline
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return cap.stop_waiting(waiter);
}

// One run of a call that may ask the identity proxy: its answer, or none when it found no proxy
// place and ended having asked and written nothing.
struct ProxyRun {
    ProxyRun(Response res) : answer(std::move(res)) {}
    ProxyRun() = default;
    std::optional<Response> answer;
};

asio::awaitable<ProxyRun> proxy_run_on_pool(rate_limit::FairShare& share, const AppStatePtr& state,
                                            front::PreparedCall call,
                                            std::optional<rate_limit::RunningCap::Place> held, int client) {
    std::string key = call.share_key;
    return on_pool<ProxyRun>(share, std::move(key), "RPC request failed: ",
                             [&state, call = std::move(call), held = std::move(held), client]() mutable -> ProxyRun {
                                 const handlers::ProxyShare proxy_share(call.share_key, true, std::move(held));
                                 try {
                                     return replied(client, [&] { return front::run(*state, std::move(call)); });
                                 } catch (const handlers::ProxyPlaceNeeded&) {
                                     return ProxyRun();
                                 }
                             });
}

// A call that may ask the identity proxy. It runs on the pool; when it finds no lookup place, its
// thread goes back to the pool while this coroutine waits for one (up to proxy_timeout()), and it
// runs again holding it. Past the wait it is refused as a full cap is, having asked nothing.
asio::awaitable<Response> proxy_call(rate_limit::FairShare& share, AppStatePtr state, front::PreparedCall call,
                                     std::optional<WritePlace> place, int client) {
    const std::optional<WritePlace> held_write = std::move(place);  // until the call is answered
    std::optional<rate_limit::RunningCap::Place> held;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
        asio::awaitable<ProxyRun> run = proxy_run_on_pool(share, state, call, std::move(held), client);
        ProxyRun done = co_await std::move(run);
        if (done.answer) co_return std::move(*done.answer);
        if (!deadline) deadline = std::chrono::steady_clock::now() + handlers::proxy_timeout();
        asio::awaitable<std::optional<rate_limit::RunningCap::Place>> waiting =
            place_by(handlers::proxy_places(), call.share_key, *deadline);
        std::optional<rate_limit::RunningCap::Place> got = co_await std::move(waiting);
        if (got) held.emplace(std::move(*got));
        else
            co_return json_response(
                200, json_text::dump(front::refuse(*state, call, RpcError::rate_limited(handlers::PROXY_RETRY_AFTER_MS))));
    }
}

}  // namespace

asio::awaitable<Response> Router::rpc(PeerAddr peer, Request request, std::optional<nlohmann::json> parsed,
                                      int client) const {
    if (!parsed) {
        // A large body is parsed on the pool.
        asio::awaitable<PoolParse> parsing = parse_on_pool(*share_, *state_, peer, request);
        PoolParse p = co_await std::move(parsing);
        if (p.answer) co_return std::move(*p.answer);
        parsed = std::move(p.body);
    }
    const bool writes = front::writes(*parsed);
    std::optional<WritePlace> place = writes ? WritePlace::take(writes_pending_, write_limit_) : std::nullopt;
    if (writes && !place)
        co_return json_response(200, json_text::dump(front::refuse(*state_, *parsed,
                                                                   RpcError::rate_limited(WRITE_RETRY_AFTER_MS))));
    if (writes && state_->db && front::on_writer(*parsed)) {
        // The front's half here, where its reads may run; only the handler goes to the writer.
        std::variant<nlohmann::json, front::PreparedCall> prepared =
            front::prepare(*state_, peer, request, std::move(*parsed));
        if (auto* reply = std::get_if<nlohmann::json>(&prepared)) co_return json_response(200, json_text::dump(*reply));
        asio::awaitable<Response> task =
            call_on_writer(state_, std::move(std::get<front::PreparedCall>(prepared)), std::move(place));
        co_return co_await std::move(task);
    }
    // The front's half here too: the caller it resolves is whose share the handler runs under, and
    // a costly call past its cap is refused, or a list waits here, without taking a thread.
    const bool asks_proxy = front::may_wait_on_proxy(*parsed);
    std::variant<nlohmann::json, front::PreparedCall> prepared =
        front::prepare(*state_, peer, request, std::move(*parsed));
    if (auto* reply = std::get_if<nlohmann::json>(&prepared)) co_return json_response(200, json_text::dump(*reply));
    front::PreparedCall& call = std::get<front::PreparedCall>(prepared);
    if (call.waits_for_place) {
        // A caller's list beyond his costly ones in flight waits here for one of them to end.
        asio::awaitable<std::optional<rate_limit::RunningCap::Place>> waiting =
            place_by(front::costly_places(), call.share_key, std::chrono::steady_clock::now() + db::read_time_limit());
        std::optional<rate_limit::RunningCap::Place> got = co_await std::move(waiting);
        if (!got)
            co_return json_response(
                200, json_text::dump(front::refuse(*state_, call, RpcError::rate_limited(front::COSTLY_RETRY_AFTER_MS))));
        call.place = std::make_shared<rate_limit::RunningCap::Place>(std::move(*got));
        call.waits_for_place = false;
    }
    if (asks_proxy) {
        asio::awaitable<Response> task = proxy_call(*share_, state_, std::move(call), std::move(place), client);
        co_return co_await std::move(task);
    }
    asio::awaitable<Response> task = call_on_pool(*share_, *this, std::move(call), std::move(place), client);
    co_return co_await std::move(task);
}

namespace {
// A pool route's answer as it goes out: a length for every answer that has a body, and none of
// the body for HEAD.
RouteResponse pool_answer(const AppStatePtr& state, const PoolHandler& handler, uint64_t id, const Request& request,
                          const PeerAddr& peer) {
    RouteResponse res = handler(*state, id, request, peer);
    // A 304 (like a 1xx or 204) names no length: its body is none, and a length of 0 would claim
    // the resource itself is empty.
    const unsigned status = res.result_int();
    const bool bodiless = status / 100 == 1 || status == 204 || status == 304;
    if (!bodiless && !res.has_content_length() && !res.chunked()) res.prepare_payload();
    // HEAD: the GET answer's header, Content-Length included, without its body.
    if (request.method() == bhttp::verb::head) {
        res.body().clear();
        res.file.reset();
    }
    if (res.file.is_open()) return with_first_piece(std::move(res));
    return res;
}

asio::awaitable<RouteResponse> route_on_pool(rate_limit::FairShare& share, const AppStatePtr& state,
                                             const PoolHandler* handler, uint64_t id, PeerAddr peer, Request request) {
    std::string key = front::share_key(*state, peer, request);
    return on_pool<RouteResponse>(share, std::move(key), "HTTP route failed: ",
                                  [&state, handler, id, peer = std::move(peer), request = std::move(request)]() {
                                      return pool_answer(state, *handler, id, request, peer);
                                  });
}
}  // namespace

asio::awaitable<RouteResponse> Router::run_pool_route(const HeaderDecision& decision, PeerAddr peer,
                                                     Request request) const {
    const PoolHandler* handler = decision.pool;
    const uint64_t id = decision.id;
    // Like a call, a route may wait on the database; while an inline slot is free it runs
    // here and saves the two thread hops, which cost more than a small answer itself. The bytes of
    // a file go out from this thread either way, without blocking it.
    auto here = [&] { return pool_answer(state_, *handler, id, request, peer); };
    if (auto quick = in_inline_slot(inline_running_, inline_limit_,
                                    [&] { return guarded<RouteResponse>("HTTP route failed: ", here); }))
        co_return std::move(*quick);
    // Made in a statement of its own: GCC 12 destroys a lambda temporary inside a co_await twice.
    asio::awaitable<RouteResponse> task = route_on_pool(*share_, state_, handler, id, std::move(peer), std::move(request));
    co_return co_await std::move(task);
}

}  // namespace routes
