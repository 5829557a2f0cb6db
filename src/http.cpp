#include "http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "front.hpp"
#include "handlers/attachment_http.hpp"
#include "fsutil.hpp"
#include "json_text.hpp"
#include "log.hpp"
#include "netaddr.hpp"
#include "validation.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

#include "openrpc_doc.inc"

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

Response empty_response(unsigned status) {
    Response res;
    res.result(status);
    res.content_length(0);
    return res;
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

std::string_view openrpc_text() { return {reinterpret_cast<const char*>(kEmbedded), sizeof kEmbedded}; }

Response http_health() {
    nlohmann::json doc = {{"service", "mirn_tavrin"}, {"status", "ok"}, {"version", "0.5.0"}};
    return json_response(200, doc.dump());
}

Response http_manifest(const AppState& state) {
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

Response http_openrpc() {
    // Parsed anew each time: the served text is the embedded one re-serialised with sorted keys.
    auto doc = nlohmann::json::parse(openrpc_text(), nullptr, false);
    if (doc.is_discarded()) doc = nlohmann::json::object();
    return json_response(200, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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

// ---------------------------------------------------------------------------------------------
// Router

Router::Router(AppStatePtr state, std::shared_ptr<asio::thread_pool> rpc_pool, unsigned inline_limit)
    : state_(std::move(state)), pool_(std::move(rpc_pool)), inline_limit_(inline_limit) {
    // Downloads may wait on the database lock (a caller look-up): they run where such a call runs.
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
    enum class Kind { None, Get, Rpc, Pool };
    std::string_view path = path_of(req.target());
    Kind kind = Kind::None;
    Response (*get)(const Router&) = nullptr;
    const PoolHandler* pool = nullptr;
    std::string_view id_segment;
    if (path == "/health") {
        kind = Kind::Get;
        get = [](const Router&) { return http_health(); };
    } else if (path == "/.well-known/mirnservice.json") {
        kind = Kind::Get;
        get = [](const Router& r) { return http_manifest(*r.state_); };
    } else if (path == "/openrpc.json") {
        kind = Kind::Get;
        get = [](const Router&) { return http_openrpc(); };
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
            if (auto ct = req.find(bhttp::field::content_type); ct == req.end() || !is_json_content_type(ct->value())) {
                d.response = text_response(415, std::string(TEXT_415));
                return d;
            }
            d.wants_body = true;
            return d;
        case Kind::Get:
        case Kind::Pool:
            break;
    }

    if (method != bhttp::verb::get && method != bhttp::verb::head) {
        d.response = empty_response(405);
        d.response.set(bhttp::field::allow, "GET,HEAD");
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

Response Router::rpc_sync(const PeerAddr& peer, const Request& request) const {
    std::string err;
    auto body = parse_json_body(request.body(), &err);
    if (!body) return text_response(400, std::string(TEXT_400_PREFIX) + err);
    return rpc_parsed(peer, request, std::move(*body));
}

Response Router::rpc_parsed(const PeerAddr& peer, const Request& request, nlohmann::json body) const {
    try {
        nlohmann::json reply = front::http_rpc(*state_, peer, request, std::move(body));
        return json_response(200, json_text::dump(reply));
    } catch (const std::exception& e) {
        logging::error(logging::ROOT, std::string("RPC request failed: ") + e.what());
    } catch (...) {
        logging::error(logging::ROOT, "RPC request failed");
    }
    return empty_response(500);
}

namespace {
// Bodies up to this size are parsed and may run on the calling thread.
constexpr size_t INLINE_PARSE_LIMIT = 4096;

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
}  // namespace

std::optional<Response> Router::rpc_inline(const PeerAddr& peer, const Request& request,
                                           std::optional<nlohmann::json>& parsed) const {
    // A large body is parsed on the pool, whose task answers running out of memory with a 500.
    if (request.body().size() > INLINE_PARSE_LIMIT) return std::nullopt;
    std::string err;
    parsed = parse_json_body(request.body(), &err);
    if (!parsed) return text_response(400, std::string(TEXT_400_PREFIX) + err);
    if (front::answers_without_blocking(*state_, peer, request, *parsed)) {
        Response res = rpc_parsed(peer, request, std::move(*parsed));
        parsed.reset();
        return res;
    }

    // A hanging proxy holds its caller for seconds: only the pool, which caps such waits, may wait on it.
    if (front::may_wait_on_proxy(*parsed)) return std::nullopt;
    return in_inline_slot(inline_running_, inline_limit_, [&] {
        Response res = rpc_parsed(peer, request, std::move(*parsed));
        parsed.reset();
        return res;
    });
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

// Runs `work` on the pool and completes on the caller's executor with its answer. Written without
// coroutine lambdas: GCC 12 destroys captured temporaries inside co_await expressions twice.
template <class Result, class Work>
asio::awaitable<Result> on_pool(asio::thread_pool& pool, std::string_view failure_text, Work work) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [&pool, failure_text](auto handler, Work w) {
            asio::post(pool, [failure_text, handler = std::move(handler), w = std::move(w)]() mutable {
                Result res = guarded<Result>(failure_text, w);
                try {
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [handler = std::move(handler), res = std::move(res)]() mutable {
                        std::move(handler)(std::move(res));
                    });
                } catch (...) {
                    // Out of memory: the handler is dropped, which ends the waiting connection.
                }
            });
        },
        asio::use_awaitable, std::move(work));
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

asio::awaitable<Response> Router::rpc(PeerAddr peer, Request request, std::optional<nlohmann::json> parsed) const {
    return on_pool<Response>(*pool_, "RPC request failed: ",
                   [this, peer = std::move(peer), request = std::move(request), parsed = std::move(parsed)]() mutable {
                       return parsed ? rpc_parsed(peer, request, std::move(*parsed)) : rpc_sync(peer, request);
                   });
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

asio::awaitable<RouteResponse> route_on_pool(asio::thread_pool& pool, const AppStatePtr& state,
                                             const PoolHandler* handler, uint64_t id, PeerAddr peer, Request request) {
    return on_pool<RouteResponse>(pool, "HTTP route failed: ",
                                  [&state, handler, id, peer = std::move(peer), request = std::move(request)]() {
                                      return pool_answer(state, *handler, id, request, peer);
                                  });
}
}  // namespace

asio::awaitable<RouteResponse> Router::run_pool_route(const HeaderDecision& decision, PeerAddr peer,
                                                     Request request) const {
    const PoolHandler* handler = decision.pool;
    const uint64_t id = decision.id;
    // Like a call, a route may block on the database lock; while an inline slot is free it runs
    // here and saves the two thread hops, which cost more than a small answer itself. The bytes of
    // a file go out from this thread either way, without blocking it.
    auto here = [&] { return pool_answer(state_, *handler, id, request, peer); };
    if (auto quick = in_inline_slot(inline_running_, inline_limit_,
                                    [&] { return guarded<RouteResponse>("HTTP route failed: ", here); }))
        co_return std::move(*quick);
    // Made in a statement of its own: GCC 12 destroys a lambda temporary inside a co_await twice.
    asio::awaitable<RouteResponse> task = route_on_pool(*pool_, state_, handler, id, std::move(peer), std::move(request));
    co_return co_await std::move(task);
}

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

using Clock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::string_body>;

// Set by the tests only, to shorten the stall limit; no user setting.
Clock::duration stall_timeout() {
    static const Clock::duration value = [] {
        Clock::duration d = STALL_TIMEOUT;
        if (const char* env = std::getenv("MIRN_TAVRIN_STALL_TIMEOUT_MS")) {
            auto ms = netaddr::parse_u64(env);
            if (ms && *ms > 0 && *ms < static_cast<uint64_t>(STALL_TIMEOUT.count())) d = std::chrono::milliseconds(*ms);
        }
        return d;
    }();
    return value;
}

// Identity headers belong to the local proxy on rpc.sock; over TCP anyone could send them.
constexpr std::string_view IDENTITY_HEADERS[] = {"X-Mirn-User", "X-Mirn-Context", "X-Mirn-Claims"};

enum class ReadUntil { Header, Message };

// Reads into `parser` until its header, or its whole message, is in. The parser is fed here rather
// than inside Beast's read operations, so that what it throws reaches this connection (a chunked
// trailer field over Beast's 64 KiB field limit throws std::length_error). The first read of a
// request waits however long (an idle keep-alive connection) and costs no timer; after its first
// byte the header must be complete within the stall limit, and the body must never go that long
// without a byte.
template <class Stream>
asio::awaitable<error_code> read_part(Stream& stream, beast::flat_buffer& buffer, Parser& parser, ReadUntil until,
                                      asio::steady_timer& timer) {
    std::optional<Clock::time_point> header_deadline;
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

        std::optional<Clock::time_point> deadline;
        if (until == ReadUntil::Message) {
            deadline = Clock::now() + stall_timeout();
        } else if (buffer.size() > 0 || parser.got_some()) {
            if (!header_deadline) header_deadline = Clock::now() + stall_timeout();
            deadline = header_deadline;
        }

        const size_t size = beast::read_size(buffer, 65536);
        if (size == 0) co_return bhttp::error::buffer_overflow;
        const auto space = buffer.prepare(size);
        error_code rec;
        size_t n = 0;
        if (!deadline) {
            std::tie(rec, n) = co_await stream.async_read_some(space, use_tuple);
        } else {
            if (Clock::now() >= *deadline) co_return beast::error::timeout;
            timer.expires_at(*deadline);
            // Whichever ends first cancels the other; a read cancelled so means the timer struck.
            auto [order, read_ec, read_n, timer_ec] =
                co_await asio::experimental::make_parallel_group(stream.async_read_some(space, asio::deferred),
                                                                 timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            if (read_ec == asio::error::operation_aborted) co_return beast::error::timeout;
            rec = read_ec;
            n = read_n;
        }
        buffer.commit(n);
        if (rec == asio::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            error_code ec;
            parser.put_eof(ec);
            co_return ec;
        }
        if (rec) co_return rec;
    }
}

bool expects_continue(const Request& req) {
    auto it = req.find(bhttp::field::expect);
    return it != req.end() && req.version() >= 11 && iequals(it->value(), "100-continue");
}

// Parse errors of the request are answered (when the peer is still there to read it) before the
// connection is dropped.
template <class Stream>
asio::awaitable<void> answer_parse_error(Stream& stream, const error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) co_return;
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) co_return;
    Response res = empty_response(ec == bhttp::error::header_limit ? 431 : 400);
    res.keep_alive(false);
    co_await bhttp::async_write(stream, res, use_tuple);
}

// A reader as fast as the disk could keep sendfile going through a whole large file; after this
// many bytes the connection lets the other tasks of its thread run.
constexpr uint64_t FILE_YIELD_BYTES = uint64_t{4} << 20;

// The bytes [offset, end) of `fd` to the socket. The descriptor is made non-blocking and a full
// socket waits here without holding the thread, however slow its reader. sendfile raises no
// SIGPIPE flag of its own; the server ignores that signal.
template <class Stream>
asio::awaitable<error_code> send_file_range(Stream& stream, int fd, uint64_t offset, uint64_t end) {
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
        auto [wec] = co_await stream.async_wait(Stream::wait_write, use_tuple);
        if (wec) co_return wec;
    }
    co_return error_code{};
}

// Sends a response whose body is its first piece followed by the rest of its open file (see
// with_first_piece). A failure once the header is out is returned and ends the connection: the
// client sees a body cut short of its Content-Length, never bytes that are not the file's.
template <class Stream>
asio::awaitable<error_code> write_file_response(Stream& stream, RouteResponse& res) {
    const storage::OpenBlob file = std::move(res.file);
    auto [ec, n] = co_await bhttp::async_write(stream, static_cast<Response&>(res), use_tuple);
    if (ec) co_return ec;
    co_return co_await send_file_range(stream, file.fd(), res.body().size(), file.size());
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
                                        const Router& router, asio::steady_timer& timer) {
    const Request& head = parser.get();
    auto decision = router.route(head);
    // The router's own refusals (404, 405, 415, a bad path id) are answered whatever the body.
    const bool refusal = !decision.wants_body && !decision.pool && decision.response.result_int() >= 400;
    Outcome out;
    auto too_large = [&] {
        out.res = refusal ? std::move(decision.response) : text_response(413, std::string(TEXT_413));
        out.close_after = true;  // the rest of the body is left unread
    };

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
            if (expects_continue(head)) {
                bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
                auto [wec, wn] = co_await bhttp::async_write(stream, cont, use_tuple);
                if (wec) {
                    out.error = wec;
                    co_return out;
                }
            }
            // Counts a chunked body as it arrives; a body we do not need is read past to keep the connection.
            parser.body_limit(RPC_BODY_LIMIT);
            parser.eager(true);
            auto rec = co_await read_part(stream, buffer, parser, ReadUntil::Message, timer);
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

    if (decision.wants_body) {
        Request request = parser.release();
        std::optional<nlohmann::json> parsed;
        if (auto quick = router.rpc_inline(peer, request, parsed)) out.res = std::move(*quick);
        else out.res = co_await router.rpc(peer, std::move(request), std::move(parsed));
    } else if (decision.pool) {
        out.res = co_await router.run_pool_route(decision, peer, parser.release());
    } else {
        out.res = std::move(decision.response);
    }
    co_return out;
}

// What a connection holds only while a request is in progress.
struct PendingRequest {
    explicit PendingRequest(const asio::any_io_executor& ex) : timer(ex) {}
    Parser parser;
    asio::steady_timer timer;  // bounds the reads of the request once it has begun
};

template <class Stream>
asio::awaitable<void> serve(Stream& stream, PeerAddr peer, RouterPtr router, std::string_view error_prefix) {
    beast::flat_buffer buffer;
    auto fail = [&](const error_code& ec) { logging::error(logging::ROOT, std::string(error_prefix) + error_text(ec)); };
    for (;;) {
        if (buffer.size() == 0) {
            // Idle between requests: nothing is held but the socket until the next request's first
            // byte (thousands of idle keep-alive connections are normal). A failed wait shows in the read.
            buffer.shrink_to_fit();
            co_await stream.async_wait(Stream::wait_read, use_tuple);
        }
        auto pending = std::make_unique<PendingRequest>(stream.get_executor());
        Parser& parser = pending->parser;
        asio::steady_timer& timer = pending->timer;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);  // the declared length is checked by route, once the header is known

        auto ec = co_await read_part(stream, buffer, parser, ReadUntil::Header, timer);
        if (ec == bhttp::error::end_of_stream) co_return;  // closed between requests
        if (ec) {
            co_await answer_parse_error(stream, ec);
            fail(ec);
            co_return;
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
            out = co_await answer_request(stream, buffer, parser, peer, *router, timer);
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
            co_await answer_parse_error(stream, out.error);
            fail(out.error);
            co_return;
        }

        if (head_request && !out.res.body().empty()) {
            // A refusal of a HEAD request (413) keeps its Content-Length and leaves out its text.
            out.res.content_length(out.res.body().size());
            out.res.body().clear();
        }
        const bool keep_alive = client_keep_alive && !out.close_after;
        out.res.version(version);
        out.res.keep_alive(keep_alive);
        error_code wec;
        if (out.res.file.is_open()) wec = co_await write_file_response(stream, out.res);
        else std::tie(wec, std::ignore) = co_await bhttp::async_write(stream, static_cast<Response&>(out.res), use_tuple);
        if (wec) {
            fail(wec);
            co_return;
        }
        if (!keep_alive) {
            close_stream(stream);
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> serve_unix_connection(asio::local::stream_protocol::socket socket, RouterPtr router) {
    try {
        co_await serve(socket, std::nullopt, std::move(router), "HTTP connection error: ");
    } catch (const std::exception& e) {
        logging::error(logging::ROOT, std::string("HTTP connection error: ") + e.what());
    }
}

asio::awaitable<void> serve_tcp_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote,
                                           RouterPtr router) {
    try {
        co_await serve(socket, PeerAddr(remote), std::move(router), "HTTP TCP connection error: ");
    } catch (const std::exception& e) {
        logging::error(logging::ROOT, std::string("HTTP TCP connection error: ") + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Listeners

namespace {

template <class Acceptor>
asio::awaitable<void> pause_after(Acceptor& acceptor, const error_code& ec) {
    if (!resource_exhausted(ec)) co_return;
    asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(100));
    co_await t.async_wait(use_tuple);
}

}  // namespace

asio::awaitable<void> rpc_accept_loop(UnixListener listener, RouterPtr router) {
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(use_tuple);
        if (ec) {
            logging::error(logging::ROOT, "Socket accept error: " + error_text(ec));
            co_await pause_after(listener, ec);
            continue;
        }
        asio::co_spawn(listener.get_executor(), serve_unix_connection(std::move(socket), router), asio::detached);
    }
}

asio::awaitable<void> tcp_accept_loop(TcpListener listener, RouterPtr router) {
    for (;;) {
        asio::ip::tcp::endpoint remote;
        auto [ec, socket] = co_await listener.async_accept(remote, use_tuple);
        if (ec) {
            logging::error(logging::ROOT, "TCP accept error: " + error_text(ec));
            co_await pause_after(listener, ec);
            continue;
        }
        asio::co_spawn(listener.get_executor(), serve_tcp_connection(std::move(socket), remote, router),
                       asio::detached);
    }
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

void setup_overlay_listener(const asio::any_io_executor& ex, const std::string& text, const std::string& socket_dir,
                            RouterPtr router) {
    int fd = -1;
    bool v6 = true;
    if (text.size() >= 5 && text.compare(0, 5, "auto:") == 0) {
        std::string perr;
        auto port = netaddr::parse_u16(std::string_view(text).substr(5), &perr);
        if (!port) throw errors::Error("invalid --lorimesh-bind '" + text + "': port suffix not u16: " + perr);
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
        sa.sin6_port = htons(*port);
        sa.sin6_addr = in6addr_any;
        std::string addr_text = "[::]:" + std::to_string(*port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("TCP bind to " + addr_text + " failed: ");
        if (::listen(fd, 1024) != 0) fail("TCP listen on " + addr_text + " failed: ");
    } else {
        std::string perr;
        auto ep = netaddr::parse_socket_addr(text, &perr);
        if (!ep) throw errors::Error("invalid --lorimesh-bind '" + text + "': " + perr);
        v6 = ep->address().is_v6();
        std::string addr_text = netaddr::format_endpoint(*ep);
        auto fail = [&]() {
            int e = errno;
            if (fd >= 0) ::close(fd);
            throw errors::Error("TCP bind to " + addr_text + " failed: " + errors::os_error_text(e));
        };
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) fail();
        int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail();
        if (::bind(fd, ep->data(), static_cast<socklen_t>(ep->size())) != 0) fail();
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
    asio::co_spawn(ex, tcp_accept_loop(std::move(listener), std::move(router)), asio::detached);
}

}  // namespace http
