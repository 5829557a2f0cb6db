// The JSON-RPC front of POST /rpc: who is calling, what the handler may trust, and one count and log
// line per call, once its answer is known.
#include "front.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db.hpp"
#include "handlers/federation.hpp"
#include "handlers/handlers.hpp"
#include "identity.hpp"
#include "log.hpp"
#include "netaddr.hpp"
#include "rpc.hpp"
#include "rpc_error.hpp"
#include "validation.hpp"

namespace front {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view TARGET = logging::ROOT;

// Built-in methods that read nothing: with the caller known from the caches they cannot block.
bool reads_nothing(std::string_view method) {
    return method == "system.ping" || method == "rpc.health" || method == "rpc.discover";
}

constexpr std::string_view OPEN_METHODS[] = {
    "rpc.health", "rpc.discover", "system.ping", "auth.whoami", "user.me", "auth.request_magic_link",
    "auth.consume_magic_link",
};

bool open_without_caller(std::string_view method) {
    for (auto m : OPEN_METHODS)
        if (m == method) return true;
    return false;
}

// The first occurrence of a header, when its bytes are usable.
std::optional<std::string> header(const http::Request& req, std::string_view name) {
    auto it = req.find(boost::beast::string_view(name.data(), name.size()));
    if (it == req.end()) return std::nullopt;
    auto v = it->value();
    std::string_view value(v.data(), v.size());
    if (!identity::header_value_usable(value)) return std::nullopt;
    return std::string(value);
}

// Some("...") / None. A header value holds only tabs and visible ASCII (see header()), so only
// quotes, backslashes and tabs are escaped.
std::string debug_opt(const std::optional<std::string>& s) {
    return s ? "Some(" + validation::quote_bytes(*s, validation::C1::Escape) + ")" : "None";
}

// Method names come from the client: keep control characters from breaking the log line.
std::string log_safe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Sets a key of params; null params become an object. False when params cannot hold keys.
void inject(json& params, const char* key, json value) {
    if (params.is_null()) params = json::object();
    if (!params.is_object())
        throw RpcError::invalid_field("params must be an object to carry the caller", "params", "missing_or_wrong_type");
    params[key] = std::move(value);
}

std::optional<uint64_t> unsigned_caller_id(const json& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("caller_id");
    if (it == params.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

json success_reply(const json& id, json result) {
    json reply = json::object();
    reply["id"] = id;
    reply["jsonrpc"] = "2.0";
    reply["result"] = std::move(result);
    return reply;
}

// Counts and logs one call that reached the front.
void count_and_log(AppState& state, Clock::time_point start, std::string_view method_name,
                   std::optional<int> error_code) {
    auto elapsed = Clock::now() - start;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    state.rpc_calls_total.fetch_add(1);
    if (error_code) state.rpc_errors_total.fetch_add(1);
    state.add_latency_us(us < 0 ? 0 : static_cast<uint64_t>(us));
    if (!logging::enabled(logging::Level::Info)) return;
    logging::Fields f{{"rpc.method", log_safe(method_name)},
                      {"rpc.duration_ms", std::to_string(us < 0 ? 0 : us / 1000)},
                      {"rpc.status", error_code ? "error" : "ok"}};
    if (error_code) f.emplace_back("rpc.error_code", std::to_string(*error_code));
    logging::info(TARGET, "rpc.dispatch", f);
}

// The read of the caller lookups of one call: begun at the first lookup that needs it, one
// snapshot for the rest, ended before the handler runs. Lookups only read: they need no job.
class LookupRead {
public:
    explicit LookupRead(AppState& state) : state_(state) {}
    db::Connection& conn() {
        if (!read_) read_.emplace(state_.db->read());
        return **read_;
    }
    void release() { read_.reset(); }

private:
    AppState& state_;
    std::optional<db::Database::Reader> read_;
};

// A device address that the cache knows to be unbound counts as such only for methods that read nothing;
// a call that goes to the database anyway reads the binding afresh (it may have been written by hand).
std::optional<identity::CallerIdentity> caller_from_peer(AppState& state, const identity::Ipv6& addr,
                                                         bool trust_absent, LookupRead& read) {
    auto hit = state.peer_cache.lookup(addr);
    if (hit.value) return identity::CallerIdentity{hit.value->user_id, hit.value->role, addr};
    if (hit.absent && trust_absent) return std::nullopt;
    std::optional<uint64_t> user;
    std::optional<identity::CallerIdentity> found;
    try {
        db::Connection& conn = read.conn();
        user = identity::bound_user(addr, conn);
        if (user) found = identity::CallerIdentity::lookup_by_id(*user, conn);
    } catch (const RpcError& e) {
        logging::error(TARGET, "DB error resolving peer_addr", {{"error", e.debug()}, {"peer", netaddr::format_ipv6(addr)}});
        throw RpcError::internal(std::string("identity resolution failed"));
    }
    // A change since the look-up (sign-in, user deleted, device rebound) bumped the generation: do not store.
    if (found) {
        found->device_addr = addr;
        state.peer_cache.insert_if_current(addr, {found->user_id, found->role}, hit.generation);
    } else if (!user) {
        state.peer_cache.insert_absent_if_current(addr, hit.generation);
    }
    return found;
}

std::optional<identity::CallerIdentity> caller_from_header(AppState& state, const std::string& user, LookupRead& read) {
    auto hit = state.identity_cache.lookup(user);
    if (hit.value) return identity::CallerIdentity{hit.value->user_id, hit.value->role, std::nullopt};
    std::optional<identity::CallerIdentity> found;
    try {
        found = identity::CallerIdentity::from_proxy_header(user, read.conn());
    } catch (const RpcError& e) {
        logging::error(TARGET, "DB error resolving caller_id", {{"error", e.debug()}, {"user", user}});
        throw RpcError::internal(std::string("identity resolution failed"));
    }
    if (found) state.identity_cache.insert_if_current(user, {found->user_id, found->role}, hit.generation);
    return found;
}

// The one caller look-up of every route: the device first (both modes), then in proxy mode the
// person the user header names.
std::optional<identity::CallerIdentity> resolve(AppState& state, const std::optional<identity::Ipv6>& device,
                                                const std::optional<std::string>& user_header, bool trust_absent,
                                                LookupRead& read) {
    if (device)
        if (auto caller = caller_from_peer(state, *device, trust_absent, read)) return caller;
    if (!state.dev_mode && user_header) return caller_from_header(state, *user_header, read);
    return std::nullopt;
}

// Without a caller the sign-in methods and the large document are charged to the peer, so they
// cannot be flooded.
bool charged_to_peer(std::string_view method) {
    return method == "auth.request_magic_link" || method == "auth.consume_magic_link" || method == "rpc.discover";
}

}  // namespace

std::string peer_key(const http::PeerAddr& peer) {
    if (!peer) return "unix";
    auto a = peer->address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return netaddr::format_ip(a);
}

// Costly calls running at once, per caller: one account cannot take every thread that answers
// reads, whatever it sends.
rate_limit::RunningCap& costly_places() {
    static auto* cap = new rate_limit::RunningCap(COSTLY_PER_CALLER);
    return *cap;
}

namespace {

// A reply, and its error's code when it is one: what the call is counted and logged as.
struct Answer {
    json reply;
    std::optional<int> error;
};

// Runs `step` of `call`: what it throws becomes the call's error reply, which is returned, not yet
// counted; nothing when the step went through.
template <class Step>
std::optional<Answer> error_answer(const PreparedCall& call, Step&& step) {
    try {
        try {
            step();
        } catch (const RpcError&) {
            throw;
        } catch (const std::exception& e) {
            throw RpcError::internal(std::string(e.what()));
        }
    } catch (const handlers::ProxyPlaceNeeded&) {
        throw;  // the router runs the call again once it holds a place
    } catch (const RpcError& e) {
        return Answer{e.into_response(call.id, log_safe(call.method)), e.code()};
    }
    return std::nullopt;
}

// Everything before the handler: the caller looked up and injected, the rate limits charged.
// Returns the reply when the call ends here.
std::variant<json, PreparedCall> prepare_rpc(AppState& state, json body, std::optional<std::string> user_header,
                                             const std::optional<identity::Ipv6>& peer_addr, const http::PeerAddr& peer,
                                             size_t body_bytes) {
    PreparedCall call;
    call.start = Clock::now();
    call.peer = peer;
    call.peer_addr = peer_addr;
    std::optional<std::string> method;
    call.params = json::object();
    if (body.is_object()) {
        if (auto it = body.find("id"); it != body.end()) call.id = std::move(*it);
        if (auto it = body.find("method"); it != body.end() && it->is_string()) method = it->get<std::string>();
        if (auto it = body.find("params"); it != body.end()) call.params = std::move(*it);
    }
    call.method = method ? *method : std::string("<missing>");

    // Everything the call must pass before its handler, in order.
    const auto checks = [&] {
        if (state.dev_mode && user_header) {
            if (logging::enabled(logging::Level::Debug))
                logging::debug(TARGET, "auth_mode=dev — ignoring X-Mirn-User='" + *user_header +
                                           "' (set --auth-mode=proxy to honor it)");
            user_header.reset();
        }
        if (!state.dev_mode && call.params.is_object()) {
            // Only the front sets these.
            call.params.erase("caller_id");
            call.params.erase("_mirn_user");
        }

        // Every look-up of the caller reads one snapshot, ended before dispatch.
        LookupRead read(state);
        std::optional<identity::CallerIdentity>& caller = call.caller;
        caller = resolve(state, peer_addr, user_header, reads_nothing(call.method), read);
        if (caller) inject(call.params, "caller_id", caller->user_id);
        if (!state.dev_mode && user_header && !(caller && caller->device_addr)) {
            inject(call.params, "_mirn_user", *user_header);
            if (!caller && call.method != "user.me")
                throw RpcError::permission_denied("No mirn_tavrin account for '" + *user_header +
                                                  "' — call user.me first to create one");
        }

        // Only a handler that shows the caller's record needs it: for the others the look-up
        // would be a read whose answer nobody uses.
        if (state.dev_mode && !caller && rpc::reads_caller(call.method)) {
            if (auto cid = unsigned_caller_id(call.params)) {
                try {
                    caller = identity::CallerIdentity::lookup_by_id(*cid, read.conn());
                } catch (const RpcError&) {
                    // Development mode trusts the client's caller_id; a failed look-up just leaves no record.
                }
            }
        }
        read.release();

        if (!state.dev_mode && !caller && !open_without_caller(call.method)) throw RpcError::unauthenticated();

        call.caller_id = unsigned_caller_id(call.params);
        const auto& cid = call.caller_id;
        if (cid) {
            if (auto refusal = state.rate_limiter.check_method(*cid, call.method))
                throw RpcError::rate_limited(refusal->retry_after_ms);
        } else if (charged_to_peer(call.method)) {
            if (auto refusal = state.rate_limiter.check_peer(peer_key(peer), call.method))
                throw RpcError::rate_limited(refusal->retry_after_ms);
        }
        // Keyed as the limiter keys the caller; calls without one share their peer's places, except
        // a first sign-in, which takes the places of the person it names.
        call.share_key = share_key(cid, peer);
        if (!cid && call.params.is_object())
            if (auto it = call.params.find("_mirn_user"); it != call.params.end() && it->is_string() &&
                                                          !it->get_ref<const std::string&>().empty())
                call.share_key = "user " + it->get<std::string>();
        // Told once the caller is known, as costly() tells it: a list may be costly by his own rows.
        if (method && !rpc::writes(*method) &&
            (body_bytes > LARGE_BODY || rpc::costly(*method, call.params, &state, cid))) {
            if (auto place = costly_places().take(call.share_key))
                call.place = std::make_shared<rate_limit::RunningCap::Place>(std::move(*place));
            else if (body_bytes <= LARGE_BODY && rpc::costly_by_rows(*method))
                call.waits_for_place = true;
            else
                throw RpcError::rate_limited(COSTLY_RETRY_AFTER_MS);
        }

        if (!method) throw RpcError::invalid_request("missing method");
    };
    if (auto refused = error_answer(call, checks)) {
        count_and_log(state, call.start, call.method, refused->error);
        return std::move(refused->reply);
    }
    return call;
}

// The handler of a prepared call, and its reply, not yet counted.
Answer answer(AppState& state, PreparedCall& call) {
    json reply;
    if (auto error = error_answer(call, [&] {
            reply = success_reply(call.id, rpc::dispatch(call.method, std::move(call.params), state, call.caller,
                                                         call.peer_addr));
        }))
        return std::move(*error);
    return Answer{std::move(reply), std::nullopt};
}

json run_prepared(AppState& state, PreparedCall call) {
    Answer a = answer(state, call);
    count_and_log(state, call.start, call.method, a.error);
    return std::move(a.reply);
}

// The IPv6 peer that identifies a device: none over rpc.sock, for IPv4 peers, and for addresses
// outside the overlay range when the listener is overlay-only (`filtered` then).
std::optional<identity::Ipv6> device_address(const AppState& state, const http::PeerAddr& peer,
                                             bool* filtered = nullptr) {
    std::optional<identity::Ipv6> addr = identity::peer_ipv6(peer);
    if (addr && state.overlay_only && !identity::in_overlay_range(*addr)) {
        if (filtered) *filtered = true;
        addr.reset();
    }
    return addr;
}

// The first usable X-Mirn-User header; an empty one counts as absent.
std::optional<std::string> user_header(const http::Request& headers) {
    auto user = header(headers, "X-Mirn-User");
    if (user && user->empty()) user.reset();
    return user;
}


}  // namespace

std::optional<identity::CallerIdentity> caller_of(AppState& state, const http::PeerAddr& peer,
                                                  const http::Request& headers) {
    LookupRead read(state);
    // Over TCP the identity headers are the client's own words; only the bound device counts.
    const std::optional<std::string> user = peer ? std::nullopt : user_header(headers);
    return resolve(state, device_address(state, peer), user, false, read);
}

bool answers_without_blocking(const AppState& state, const http::PeerAddr& peer, const http::Request& headers,
                              const json& body) {
    if (!body.is_object()) return false;
    auto m = body.find("method");
    if (m == body.end() || !m->is_string() || !reads_nothing(m->get_ref<const std::string&>())) return false;
    bool caller_known = false;
    if (auto addr = device_address(state, peer)) {
        // A device is resolved from the peer cache, or on a miss from the database.
        auto hit = state.peer_cache.lookup(*addr);
        if (!hit.known()) return false;
        caller_known = hit.value.has_value();
    }
    if (state.dev_mode) {
        // A client caller_id is looked up in the database unless the device already named the caller.
        auto p = body.find("params");
        return caller_known || p == body.end() || !p->is_object() || !unsigned_caller_id(*p);
    }
    // Over TCP the identity headers count as absent; locally a user header is resolved through the
    // cache or, on a miss, the database.
    if (peer) return true;
    auto user = header(headers, "X-Mirn-User");
    return !user || user->empty() || state.identity_cache.lookup(*user).value.has_value();
}

namespace {
// The call names a method, and `flag` holds for it.
bool method_flag(const json& body, bool (*flag)(std::string_view)) {
    if (!body.is_object()) return false;
    auto m = body.find("method");
    return m != body.end() && m->is_string() && flag(m->get_ref<const std::string&>());
}
}  // namespace

bool may_wait_on_proxy(const json& body) { return method_flag(body, rpc::waits_on_proxy); }
bool costly(const json& body, size_t body_bytes, AppState* state, std::optional<uint64_t> caller) {
    if (!body.is_object() || writes(body)) return false;
    if (body_bytes > LARGE_BODY) return true;
    auto m = body.find("method");
    if (m == body.end() || !m->is_string()) return false;
    auto p = body.find("params");
    static const json none;
    return rpc::costly(m->get_ref<const std::string&>(), p == body.end() ? none : *p, state, caller);
}

std::optional<uint64_t> known_caller(const AppState& state, const http::PeerAddr& peer, const http::Request& headers,
                                     const json& body) {
    if (auto addr = device_address(state, peer))
        if (auto hit = state.peer_cache.lookup(*addr); hit.value) return hit.value->user_id;
    if (state.dev_mode) {
        auto p = body.is_object() ? body.find("params") : body.end();
        return p != body.end() ? unsigned_caller_id(*p) : std::nullopt;
    }
    if (peer) return std::nullopt;
    auto user = user_header(headers);
    if (!user) return std::nullopt;
    auto hit = state.identity_cache.lookup(*user);
    return hit.value ? std::optional<uint64_t>(hit.value->user_id) : std::nullopt;
}

std::string share_key(const std::optional<uint64_t>& caller_id, const http::PeerAddr& peer) {
    return caller_id ? "caller " + std::to_string(*caller_id) : "peer " + peer_key(peer);
}

std::string share_key(const AppState& state, const http::PeerAddr& peer, const http::Request& headers) {
    if (!peer && !state.dev_mode)
        if (auto user = user_header(headers)) return "user " + *user;
    return share_key(std::nullopt, peer);
}
bool writes(const json& body) { return method_flag(body, rpc::writes); }
bool on_writer(const json& body) { return method_flag(body, rpc::on_writer); }

json refuse(AppState& state, const json& body, const RpcError& error) {
    try {
        const auto start = Clock::now();
        json id;
        std::string method = "<missing>";
        if (body.is_object()) {
            if (auto it = body.find("id"); it != body.end()) id = *it;
            if (auto it = body.find("method"); it != body.end() && it->is_string()) method = it->get<std::string>();
        }
        json reply = error.into_response(id, log_safe(method));
        count_and_log(state, start, method, error.code());
        return reply;
    } catch (const std::exception& e) {
        return RpcError::internal(std::string(e.what())).into_response(json());
    }
}

json refuse(AppState& state, const PreparedCall& call, const RpcError& error) {
    try {
        json reply = error.into_response(call.id, log_safe(call.method));
        count_and_log(state, call.start, call.method, error.code());
        return reply;
    } catch (const std::exception& e) {
        return RpcError::internal(std::string(e.what())).into_response(json());
    }
}

std::variant<json, PreparedCall> prepare(AppState& state, const http::PeerAddr& peer, const http::Request& headers,
                                         json body) {
    try {
        bool filtered = false;
        std::optional<identity::Ipv6> peer_addr = device_address(state, peer, &filtered);
        if (filtered && logging::enabled(logging::Level::Debug))
            logging::debug(TARGET, "non-overlay peer_addr filtered (D-08)",
                           {{"peer", netaddr::format_ipv6(*identity::peer_ipv6(peer))}});

        // Identity headers come from the local proxy only: over the overlay listener they count as absent.
        std::optional<std::string> user, context, claims;
        if (!peer) {
            user = user_header(headers);
            context = header(headers, "X-Mirn-Context");
            claims = header(headers, "X-Mirn-Claims");
        }
        uint64_t ctx = context ? identity::parse_context(*context) : 0;
        if (user || claims) {
            logging::info(TARGET, "Auth headers: X-Mirn-User=" + debug_opt(user) + " X-Mirn-Context=" +
                                      std::to_string(ctx) + " X-Mirn-Claims=" + (claims ? "present" : "absent") +
                                      " (claims NOT yet honored by permission layer — Plan-1H follow-up)");
        }
        return prepare_rpc(state, std::move(body), std::move(user), peer_addr, peer, headers.body().size());
    } catch (const std::exception& e) {
        // Never reached in practice; the reply must still be a JSON-RPC error.
        return RpcError::internal(std::string(e.what())).into_response(json());
    }
}

json run(AppState& state, PreparedCall call) {
    try {
        return run_prepared(state, std::move(call));
    } catch (const handlers::ProxyPlaceNeeded&) {
        throw;
    } catch (const std::exception& e) {
        return RpcError::internal(std::string(e.what())).into_response(json());
    }
}

WriteJob::WriteJob(AppState& state, PreparedCall call) : state_(state), call_(std::move(call)) {}

void WriteJob::run(db::Job& job) noexcept {
    ran_ = true;
    try {
        Answer a = answer(state_, call_);
        reply_ = std::move(a.reply);
        error_ = a.error;
        what_ = job.name();
    } catch (const std::exception& e) {
        fail(RpcError::internal(std::string(e.what())));
    }
}

void WriteJob::fail(const RpcError& error) {
    reply_ = error.into_response(call_.id, log_safe(call_.method));
    error_ = error.code();
}

json WriteJob::ended(std::exception_ptr failure) noexcept {
    try {
        // A call that wrote nothing keeps its reply: the batch took nothing of it.
        if (failure && (!ran_ || !what_.empty())) {
            try {
                std::rethrow_exception(failure);
            } catch (const db::DbError& e) {
                try {
                    handlers::db_failure(ran_ ? what_ : call_.method, e);
                } catch (const RpcError& refusal) {
                    fail(refusal);
                }
            } catch (...) {
                fail(RpcError::internal(std::string("the call could not run")));
            }
        }
        // Counted once its answer is known, with its commit inside its duration.
        count_and_log(state_, call_.start, call_.method, error_);
        return std::move(reply_);
    } catch (const std::exception& e) {
        return RpcError::internal(std::string(e.what())).into_response(json());
    }
}

json WriteJob::refused(const RpcError& error) noexcept {
    try {
        fail(error);
        count_and_log(state_, call_.start, call_.method, error_);
        return std::move(reply_);
    } catch (const std::exception& e) {
        return RpcError::internal(std::string(e.what())).into_response(json());
    }
}

json http_rpc(AppState& state, const http::PeerAddr& peer, const http::Request& headers, json body) {
    auto prepared = prepare(state, peer, headers, std::move(body));
    if (json* reply = std::get_if<json>(&prepared)) return std::move(*reply);
    return run(state, std::move(std::get<PreparedCall>(prepared)));
}

}  // namespace front
