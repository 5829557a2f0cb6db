#pragma once
// The JSON-RPC front: caller identity, injection, rate limiting, dispatch, counting and logging.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app_state.hpp"
#include "http.hpp"
#include "rpc_error.hpp"

namespace db {
class Job;
}

namespace front {

// Costly calls (costly()) of one caller running at once. One more list that is costly by its rows
// (rpc::costly_by_rows: what a UI loads in parallel) waits for one of his own to end, up to the read
// time limit (PreparedCall::waits_for_place, the router's wait); any other (a search, a long page, a
// large body) is refused at once with RpcError::rate_limited(COSTLY_RETRY_AFTER_MS). A caller is the
// resolved identity the rate limiter charges (a development-mode caller_id included); calls without
// one share the places of their peer (a TCP address; all of rpc.sock is one peer). share_key()
// names the same caller.
inline constexpr unsigned COSTLY_PER_CALLER = 2;
inline constexpr uint64_t COSTLY_RETRY_AFTER_MS = 100;
// The places of costly calls, keyed by share_key().
rate_limit::RunningCap& costly_places();

// A body larger than this is parsed off the connection thread, and a read it carries is costly.
inline constexpr size_t LARGE_BODY = 4096;

// Handles one POST /rpc whose body the HTTP layer has already parsed. Returns the reply object
// that goes out with status 200. Never throws. It is prepare() and then run().
nlohmann::json http_rpc(AppState& state, const http::PeerAddr& peer, const http::Request& headers, nlohmann::json body);

// A call the front has checked, resolved and charged, for its handler to run.
struct PreparedCall {
    std::chrono::steady_clock::time_point start;
    nlohmann::json id;
    std::string method;
    nlohmann::json params;  // with the caller injected
    std::optional<identity::CallerIdentity> caller;
    std::optional<identity::Ipv6> peer_addr;
    std::optional<uint64_t> caller_id;  // whom the rate limiter charged
    http::PeerAddr peer;
    std::shared_ptr<rate_limit::RunningCap::Place> place;  // a costly call's, while it runs
    bool waits_for_place = false;  // a costly list with no place yet: the router waits for one
    std::string share_key;  // the caller, as the pool shares its threads out (share_key()), or the
                            // person a first sign-in names ("user NAME")
};
// The first half of http_rpc: the caller looked up and injected, the rate limits charged, a costly
// call's place taken (when its caller has none left, a costly list is marked waits_for_place and
// any other costly call refused). Returns the reply when the call ends there (an error), else the
// call. Never throws.
std::variant<nlohmann::json, PreparedCall> prepare(AppState& state, const http::PeerAddr& peer,
                                                   const http::Request& headers, nlohmann::json body);
// The second half: the handler, counting and logging, and the reply. Throws nothing but
// handlers::ProxyPlaceNeeded, and that only inside a handlers::ProxyShare that waits: the call is
// then neither counted nor answered, to be run again.
nlohmann::json run(AppState& state, PreparedCall call);
// The reply to a prepared call turned away before its handler ran (no place came in time),
// counted and logged. Never throws.
nlohmann::json refuse(AppState& state, const PreparedCall& call, const RpcError& error);

// The second half for a write that runs whole as one job of the writer (rpc::on_writer). run() is
// the job's body, on the writer thread: the handler, its reply kept. ended() follows once the job's
// batch has ended, told its failure (Writer::Done), on the caller's thread: the reply, or when the
// batch kept nothing of a call that wrote, the internal error of its writes (db::Job::name), counted
// and logged then. So a call is counted once, as what it was answered, with its commit inside its
// duration. refused() instead, when the job could not be queued. None of them throws.
class WriteJob {
public:
    WriteJob(AppState& state, PreparedCall call);
    void run(db::Job& job) noexcept;
    nlohmann::json ended(std::exception_ptr failure) noexcept;
    nlohmann::json refused(const RpcError& error) noexcept;

private:
    void fail(const RpcError& error);
    AppState& state_;
    PreparedCall call_;
    bool ran_ = false;
    nlohmann::json reply_;
    std::optional<int> error_;
    std::string what_;  // the name of the call's writes; empty when it wrote nothing
};

// Who is calling, looked up the one way for every route: over TCP the device bound to the peer's
// overlay address (both modes); on rpc.sock in proxy mode the person the first usable X-Mirn-User
// header names (identity::resolve_name, through the proxy-name cache). None when nothing names a
// caller. Reads the database on a cache miss (a read of its own, so never inside a job). Throws
// RpcError::Internal when a look-up fails.
std::optional<identity::CallerIdentity> caller_of(AppState& state, const http::PeerAddr& peer,
                                                  const http::Request& headers);

// True when the call cannot wait on the database or the identity proxy: a built-in method whose
// caller needs no database look-up (none to resolve, a cached user header, or a device the peer
// cache knows, bound or not). The HTTP layer may then answer it on the I/O thread without the hop
// to the worker pool.
bool answers_without_blocking(const AppState& state, const http::PeerAddr& peer, const http::Request& headers,
                              const nlohmann::json& body);

// True when the call names a method whose handler may wait on the identity proxy.
bool may_wait_on_proxy(const nlohmann::json& body);

// True when the call is a read that may cost much: rpc::costly for its method and params (a list
// by the rows it may hold, counted in `state`, some by those of `caller`), or any read whose body
// is over LARGE_BODY bytes. Without `state` it looks at the body only.
bool costly(const nlohmann::json& body, size_t body_bytes, AppState* state = nullptr,
            std::optional<uint64_t> caller = std::nullopt);

// The caller the caches name before the call is prepared (a device the peer cache binds, a
// development-mode caller_id, a user header the name cache knows); none without a look-up.
std::optional<uint64_t> known_caller(const AppState& state, const http::PeerAddr& peer, const http::Request& headers,
                                     const nlohmann::json& body);

// The key a caller's calls share the pool's threads under: "caller N" for the identity the rate
// limiter charges, else "peer P". Before a body is parsed (or for a download) only the transport
// names the caller: the TCP peer, or on rpc.sock in proxy mode the X-Mirn-User header.
std::string share_key(const std::optional<uint64_t>& caller_id, const http::PeerAddr& peer);
// The rate-limit key of a call without a caller: the TCP peer's address, or one key for rpc.sock.
std::string peer_key(const http::PeerAddr& peer);
std::string share_key(const AppState& state, const http::PeerAddr& peer, const http::Request& headers);

// True when the call names a method whose handler writes (rpc::writes), and one that runs whole on
// the writer thread (rpc::on_writer).
bool writes(const nlohmann::json& body);
bool on_writer(const nlohmann::json& body);

// The reply to a call turned away before it ran (a full write queue): `error` with the body's id,
// counted and logged like any call that reached the front. Never throws.
nlohmann::json refuse(AppState& state, const nlohmann::json& body, const RpcError& error);

}  // namespace front
