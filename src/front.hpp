#pragma once
// The JSON-RPC front: caller identity, injection, rate limiting, dispatch, counting and logging.
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "http.hpp"

namespace front {

// Handles one POST /rpc whose body the HTTP layer has already parsed. Returns the reply object
// that goes out with status 200. Never throws.
nlohmann::json http_rpc(AppState& state, const http::PeerAddr& peer, const http::Request& headers, nlohmann::json body);

// True when the call cannot wait on a lock or the identity proxy: a lock-free built-in method whose
// caller needs no database look-up (none to resolve, a cached user header, or a device the peer
// cache knows, bound or not). The HTTP layer may then answer it on the I/O thread without the hop
// to the worker pool.
bool answers_without_blocking(const AppState& state, const http::PeerAddr& peer, const http::Request& headers,
                              const nlohmann::json& body);

// True when the call names a method whose handler may wait on the identity proxy.
bool may_wait_on_proxy(const nlohmann::json& body);

}  // namespace front
