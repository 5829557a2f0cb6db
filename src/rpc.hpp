#pragma once
// Method dispatch: the one table where a method name meets its handler, and the built-in methods.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "identity.hpp"

namespace rpc {

// Throws RpcError (MethodNotFound for a name outside the table).
nlohmann::json dispatch(const std::string& method, nlohmann::json params, AppState& state,
                        const std::optional<identity::CallerIdentity>& caller,
                        const std::optional<identity::Ipv6>& peer_addr);

// True for the methods whose handler writes.
bool writes(std::string_view method);
// True for the writes that run whole on the writer thread as one job (db::Writer). The others wait
// outside the database first (the identity proxy, a file to stage) or make several jobs in turn: they
// run on the pool and wait for their jobs there.
bool on_writer(std::string_view method);

// True for the methods whose handler may wait on the identity proxy (for up to its time limit).
bool waits_on_proxy(std::string_view method);

// True for the methods whose answer shows the caller's own record (its role), which the front then
// looks up even for a caller it did not resolve itself (a development-mode caller_id). No other
// handler reads the caller passed to dispatch.
bool reads_caller(std::string_view method);

// True for the methods whose cost follows their input rather than the data they answer (a
// full-text search): the front lets only a few of one caller run at once.
bool capped(std::string_view method);


// Every name of the dispatch table, in table order.
std::vector<std::string> method_names();

}  // namespace rpc
