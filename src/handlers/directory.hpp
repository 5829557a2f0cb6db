#pragma once
// Row readers and parameter readers shared by the user, workspace and group handlers.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"

namespace handlers::directory {

using json = nlohmann::json;

// ---- parameters ----

// The value of a JSON number holding a non-negative integer (no text, no fraction, no exponent);
// none for anything else.
std::optional<uint64_t> as_id(const json& v);
// as_id of params[key]; none when params is not an object or lacks the key.
std::optional<uint64_t> id_param(const json& params, std::string_view key);
// id_param, or the invalid-parameters error "{key} required" {"field": key, "reason": "missing"}.
uint64_t require_id(const json& params, std::string_view key);
// The caller as the handlers that read it themselves count it: a non-negative JSON integer, or
// decimal digits with at most one leading "+" that fit in 64 bits. Anything else is no caller.
std::optional<uint64_t> loose_caller(const json& params);
// Decimal digits with one optional leading "+", within 64 bits.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// ---- rows ----

// Text of column 0 of the first row of `sql` with ?1 bound to `id`; nullopt when there is no row.
// Throws db::DbError.
std::optional<std::string> single_text(db::Connection& conn, std::string_view sql, uint64_t id);
// Column 0 of every row as text, in row order. Throws db::DbError.
std::vector<std::string> text_list(db::Connection& conn, std::string_view sql);
std::vector<std::string> text_list(db::Connection& conn, std::string_view sql, uint64_t id);

// Parses each text; an unparsable one becomes null (keep_bad) or is left out.
json parse_list(const std::vector<std::string>& texts, bool keep_bad);
// Parses stored JSON; nullopt when it does not parse.
std::optional<json> parse_record(const std::string& text);

// ---- writing ----

// Compact JSON text of a record, invalid UTF-8 replaced.
std::string dump(const json& value);
// The current UTC time as "%Y-%m-%d %H:%M:%S".
std::string now_text();
// Appends an activity row; never fails the caller.
void log_activity(db::Connection& conn, std::optional<uint64_t> workspace_id, std::optional<uint64_t> user_id,
                  std::string_view action, const json& data);

// The internal error for a failed statement of `what`.
[[noreturn]] void db_failure(std::string_view what, const db::DbError& e);

// Runs a handler body; a database error that escapes it becomes the internal error of `what`.
template <class F>
auto guarded(std::string_view what, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const db::DbError& e) {
        db_failure(what, e);
    }
}
}  // namespace handlers::directory
