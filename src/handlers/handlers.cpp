#include "handlers/handlers.hpp"

#include <optional>
#include <string>

namespace handlers {
namespace {

// Only a JSON integer in 0..2^64-1 counts; text, fractions (also 5.0), negatives and null do not.
std::optional<uint64_t> id_key(const nlohmann::json& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer()) {
        int64_t v = it->get<int64_t>();
        if (v >= 0) return static_cast<uint64_t>(v);
    }
    return std::nullopt;
}

}  // namespace

uint64_t resolve_self_user_id(const nlohmann::json& params) {
    std::optional<uint64_t> caller;
    std::optional<uint64_t> user;
    if (params.is_object()) {
        caller = id_key(params, "caller_id");
        user = id_key(params, "user_id");
    }
    if (user && caller && *user != *caller)
        throw RpcError::permission_denied("user_id (" + std::to_string(*user) + ") does not match authenticated identity (" +
                                          std::to_string(*caller) + ")");
    if (user) return *user;  // without a caller only in development mode
    if (caller) return *caller;
    throw RpcError::invalid_field("user_id required", "user_id", "missing");
}

}  // namespace handlers
