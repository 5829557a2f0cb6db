#pragma once
// The parameter readers of every handler. A handler reads its own parameters only through these,
// so that "an id" means the same thing in every method.
//
// Three kinds of id:
// - a JSON id: a JSON number holding a non-negative integer (no text, no fraction, no exponent);
// - a loose id: a JSON id, or decimal text with at most one leading "+" that fits in 64 bits;
// - anything else is no id. Readers never throw unless their name says "require".
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db.hpp"

namespace handlers::params {

using json = nlohmann::json;

// The value of a JSON id; none for anything else.
std::optional<uint64_t> as_id(const json& v);
// The value of a loose id; none for anything else.
std::optional<uint64_t> id_from_json(const json& v);

// as_id of params[key]; none when params is not an object, lacks the key or holds null.
std::optional<uint64_t> id_param(const json& params, std::string_view key);
// id_from_json of params[key]; none likewise.
std::optional<uint64_t> loose_id_param(const json& params, std::string_view key);

// params[key] when it is a JSON string; none for anything else.
std::optional<std::string> text_param(const json& params, std::string_view key);

// id_param, or RpcError::validation "{key} required" {"field": key, "reason": "missing"}.
uint64_t require_id(const json& params, std::string_view key);
// id_param, or RpcError::validation "{key} is required and must be an integer"
// {"field": key, "reason": "missing_or_wrong_type"}.
uint64_t require_u64(const json& params, std::string_view key);

// The caller as a handler that reads it itself counts it: a loose id ...
std::optional<uint64_t> loose_caller(const json& params);
// ... or, where a method accepts only a JSON integer, a JSON id.
std::optional<uint64_t> json_caller(const json& params);
// For the methods where caller 0 means "no caller".
inline std::optional<uint64_t> nonzero(std::optional<uint64_t> id) {
    return id && *id != 0 ? id : std::nullopt;
}

// Page size under `key`: a JSON integer that fits in a signed 64-bit integer is taken as it is
// (0 answers nothing, a negative value means no limit, as SQLite's LIMIT reads it); anything
// else, absent included, is `fallback`.
int64_t page_limit(const json& params, std::string_view key = "limit", int64_t fallback = 50);

// The workspace of a stored record: its `workspace_id` read as a loose id.
std::optional<uint64_t> ws_id_u64(const json& record);

// The two ways an id is bound. The checked bind (db::Statement::bind_u64) fails the statement
// for an id of 2^63 or more, which the handler answers with the internal error. This one binds
// the signed integer of the same bits, so such an id matches nothing.
void bind_id_bits(db::Statement& st, int idx, uint64_t id);

}  // namespace handlers::params
