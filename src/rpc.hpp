#pragma once
// Method dispatch: the one table where a method name meets its handler, and the built-in methods.
#include <nlohmann/json.hpp>

#include <cstdint>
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

// A page longer than this counts as costly.
inline constexpr int64_t COSTLY_PAGE_ABOVE = 200;

// True for a read that may cost much, told before it runs: a search, thread.list, a page with no
// bound (a negative limit) or a limit over COSTLY_PAGE_ABOVE, read as the handler reads it, and a
// list whose length the caller cannot bound once its rows may be more than COSTLY_PAGE_ABOVE: the
// whole directory's, a workspace's tickets, a group's members and the like, by the rows of their
// table (counted on this thread's read connection, kept a second in AppState::kept_rows), and
// read.unread_counts by the tickets of the user it answers for (its user_id, else `caller`): small
// ones run inline, as cheaply as any read. Without `state` (or the user the count needs) such a
// list counts as costly. The front lets only a few of one caller run at once, and never on a connection thread.
bool costly(std::string_view method, const nlohmann::json& params, AppState* state = nullptr,
            std::optional<uint64_t> caller = std::nullopt);
// True for a list that is costly only by the rows it may hold (the lists above, not a search or a
// page): its caller may wait for his turn to run it instead of being refused.
bool costly_by_rows(std::string_view method);


// Every name of the dispatch table, in table order.
std::vector<std::string> method_names();

}  // namespace rpc
