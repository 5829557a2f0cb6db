#pragma once
// Federation with the identity proxy: the local users joined with the proxy's users, and the claim
// of a local account for a proxy user name. Also the proxy lookups that handlers make.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "error.hpp"
#include "mirn_proxy_sdk/blocking.hpp"
#include "rate_limit.hpp"
#include "rpc_error.hpp"

struct AppState;

namespace handlers {

// Limit of each proxy lookup from a handler, from its start to the whole answer, unless the
// --proxy-timeout-ms setting gives another.
inline constexpr std::chrono::milliseconds PROXY_TIMEOUT{3000};
// The limit in force; set once at start, before any call.
std::chrono::milliseconds proxy_timeout();
void set_proxy_timeout(std::chrono::milliseconds limit);
// The limit as the logs give it ("3s", or "1500ms").
std::string proxy_timeout_text();
// The proxy's users.list within proxy_timeout(): the one way a handler asks the proxy. It waits, so
// it is refused on the writer thread (db::refuse_on_writer_thread), where only a write whose method
// row forgot that it asks the proxy would run it.
mirn_proxy_sdk::BlockingUsersList ask_proxy_users();

// Proxy lookups waiting at once: at most PROXY_PER_CALLER of one caller's share and PROXY_LOOKUPS in
// all, so neither a hanging proxy nor one caller's loop holds the places other people's first
// sign-ins need. A lookup never waits for a place on its thread: it takes one at once or ends its
// call (ProxyPlaceNeeded, or the refusal), and the router waits for one in the connection's coroutine.
inline constexpr unsigned PROXY_PER_CALLER = 2;
inline constexpr unsigned PROXY_LOOKUPS = 8;
inline constexpr uint64_t PROXY_RETRY_AFTER_MS = 1000;
// The places of the lookups, keyed by share (front::share_key).
rate_limit::RunningCap& proxy_places();

// Thrown by ask_proxy_users() when it finds no place and the share lets its call wait for one: the
// router then waits for a place without a thread and runs the call again with it held. The handlers
// that ask the proxy do so before any write, so a call that ends this way has changed nothing. Seen
// anywhere else it is the refusal it derives from.
class ProxyPlaceNeeded : public RpcError {
public:
    ProxyPlaceNeeded();
};

// While alive, names the share (front::share_key) whose places the proxy lookups of this thread
// take; the router sets it around the call it runs. Without one, lookups share the place set "".
// Made with `waits`, a lookup that finds no place throws ProxyPlaceNeeded; the first lookup uses
// `held`, a place the router has waited for, when there is one.
class ProxyShare {
public:
    explicit ProxyShare(std::string key, bool waits = false,
                        std::optional<rate_limit::RunningCap::Place> held = std::nullopt);
    ~ProxyShare();
    ProxyShare(const ProxyShare&) = delete;
    ProxyShare& operator=(const ProxyShare&) = delete;

private:
    std::string key_;
    bool waits_;
    std::optional<rate_limit::RunningCap::Place> held_;
    ProxyShare* outer_;
    friend mirn_proxy_sdk::BlockingUsersList ask_proxy_users();
};

// users.list from the proxy (mirn_proxy_sdk::users_list_blocking, bounded by proxy_timeout()) in a
// place of the current share, taken without waiting. Without one it throws ProxyPlaceNeeded (a
// share that waits) or RpcError::rate_limited(PROXY_RETRY_AFTER_MS): a place our own cap keeps busy
// is not the proxy failing, and nothing was asked.
mirn_proxy_sdk::BlockingUsersList ask_proxy_users();

}  // namespace handlers

namespace handlers::federation {

using json = nlohmann::json;

// Both ask the proxy before any job and outside any read: a hanging proxy delays only their own calls.
// sarvel.users.available: every local user (one read), then the proxy's users without a local account.
json users_available(AppState& state, json params);
// sarvel.users.claim_federated: the local account of a proxy user name the proxy confirms. The name
// is looked up again in the job that makes the row, so concurrent claims share one row.
// Its alias is the display name unless another account holds that alias; then it has none
// (identity::unclaimed_alias), and its name is the display name all the same.
json claim_federated_user(AppState& state, json params);

// The proxy's users as JSON objects (created_at, display_name, id, is_admin, notes, username), in
// the proxy's order; one fresh client per call, bounded by proxy_timeout(). Logs nothing.
// Throws errors::Error with the failure's text, and RpcError as ask_proxy_users() does.
std::vector<json> fetch_federated_users();

// Removes every proxy user whose username is one of `known` (exact comparison), keeping order.
void drop_locally_known_users(std::vector<json>& users, const std::unordered_set<std::string>& known);
// The listing entry of one proxy user: alias, email, external_id, id, local false, name.
json federated_user_entry(const json& proxy_user);

}  // namespace handlers::federation
