/*
 * Turns loosely typed JSON parameters into typed values for the handlers. Keyed readers look the
 * value up through find_key and pass it to as_id or id_from_json, which alone decide what counts
 * as an id. Absent and wrongly typed values both come back as none, and the require functions turn
 * that none into an error.
 */
#include "handlers/params.hpp"

#include <limits>
#include <string>

#include "netaddr.hpp"
#include "rpc_error.hpp"

namespace handlers::params {

std::optional<uint64_t> as_id(const json& v) {
    // Parsed input holds non-negative integers as unsigned; values built in code may hold them signed.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // A signed -1 fails here and gives none, and so does 3.0, which JSON holds as a float.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

std::optional<uint64_t> id_from_json(const json& v) {
    if (v.is_string()) return netaddr::parse_u64(v.get_ref<const std::string&>());
    return as_id(v);
}

namespace {
// The pointer aims into `params`, so use it only while that object lives unchanged.
const json* find_key(const json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}
}  // namespace

std::optional<uint64_t> id_param(const json& params, std::string_view key) {
    const json* v = find_key(params, key);
    return v ? as_id(*v) : std::nullopt;
}

std::optional<uint64_t> loose_id_param(const json& params, std::string_view key) {
    const json* v = find_key(params, key);
    return v ? id_from_json(*v) : std::nullopt;
}

std::optional<std::string> text_param(const json& params, std::string_view key) {
    const json* v = find_key(params, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

uint64_t require_id(const json& params, std::string_view key) {
    if (auto v = id_param(params, key)) return *v;
    throw RpcError::invalid_field(std::string(key) + " required", std::string(key), "missing");
}

uint64_t require_u64(const json& params, std::string_view key) {
    if (auto v = id_param(params, key)) return *v;
    throw RpcError::invalid_field(std::string(key) + " is required and must be an integer", std::string(key),
                                  "missing_or_wrong_type");
}

std::optional<uint64_t> loose_caller(const json& params) { return loose_id_param(params, "caller_id"); }

std::optional<uint64_t> json_caller(const json& params) { return id_param(params, "caller_id"); }

int64_t page_limit(const json& params, std::string_view key, int64_t fallback) {
    const json* v = find_key(params, key);
    if (!v) return fallback;
    // Unsigned is tested first because is_number_integer() is also true for unsigned values.
    // Without the range check, 2^63 would turn negative and lift the limit instead of giving
    // `fallback`.
    if (v->is_number_unsigned())
        return v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? v->get<int64_t>()
                                                                                                 : fallback;
    if (v->is_number_integer()) return v->get<int64_t>();
    return fallback;
}

std::optional<uint64_t> ws_id_u64(const json& record) { return loose_id_param(record, "workspace_id"); }

// For example, 2^64 - 1 is bound as -1.
void bind_id_bits(db::Statement& st, int idx, uint64_t id) { st.bind(idx, static_cast<int64_t>(id)); }

}  // namespace handlers::params
