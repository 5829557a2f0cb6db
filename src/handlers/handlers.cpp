#include "handlers/handlers.hpp"

#include <optional>
#include <string>

#include "error.hpp"
#include "handlers/params.hpp"

namespace handlers {

uint64_t resolve_self_user_id(const nlohmann::json& p) {
    std::optional<uint64_t> caller;
    std::optional<uint64_t> user;
    if (p.is_object()) {
        caller = params::id_param(p, "caller_id");
        user = params::id_param(p, "user_id");
    }
    if (user && caller && *user != *caller)
        throw RpcError::permission_denied("user_id (" + std::to_string(*user) + ") does not match authenticated identity (" +
                                          std::to_string(*caller) + ")");
    if (user) return *user;  // without a caller only in development mode
    if (caller) return *caller;
    throw RpcError::invalid_field("user_id required", "user_id", "missing");
}

void db_failure(std::string_view what, const db::DbError& e) {
    throw RpcError::internal(errors::Error(std::string(what), {e.what()}));
}

void Events::publish(AppState& state) {
    // With nobody subscribed the bus would discard the envelope: the audience's read is spared.
    if (!state.bus || state.bus->subscriber_count() == 0) {
        pending_.clear();
        return;
    }
    for (auto& [audience, event] : pending_) fanout::dispatch(state, std::move(audience), std::move(event));
    pending_.clear();
}

}  // namespace handlers
