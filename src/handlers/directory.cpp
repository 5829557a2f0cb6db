/*
 * Turns request parameters into unsigned ids and query results into strings or JSON. The parameter
 * readers all rest on as_id and answer a bad value with nullopt; only require_id turns that into
 * an error. The row readers prepare, bind and step a statement on the caller's connection, and
 * their texts can go on to parse_list or parse_record. Nothing is kept between calls, so the
 * caller decides which connection and transaction the work belongs to.
 */
#include "handlers/directory.hpp"

#include <ctime>
#include <limits>

#include "fsutil.hpp"
#include "rpc_error.hpp"

#include "handlers/activity.hpp"
#include "log.hpp"

namespace handlers::directory {

std::optional<uint64_t> as_id(const json& v) {
    // Parsed input holds non-negative integers as unsigned; values built in code may hold them signed.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // The sign is tested before the cast, since -1 would otherwise become 18446744073709551615. A
    // float such as 5.0 is not an integer to the JSON library and gives none.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

std::optional<uint64_t> id_param(const json& params, std::string_view key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return as_id(*it);
}

uint64_t require_id(const json& params, std::string_view key) {
    if (auto v = id_param(params, key)) return *v;
    throw RpcError::invalid_field(std::string(key) + " required", std::string(key), "missing");
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
    // Only one sign is dropped: "+7" gives 7, "+" alone is empty and gives none, and "++7" fails
    // at the second sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit 5
        // still fits and gives UINT64_MAX, while 6 lowers the limit to 1844674407370955160 and
        // gives none.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<uint64_t> loose_caller(const json& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("caller_id");
    if (it == params.end()) return std::nullopt;
    if (auto id = as_id(*it)) return id;
    if (it->is_string()) return parse_decimal_u64(it->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::string> single_text(db::Connection& conn, std::string_view sql, uint64_t id) {
    auto st = conn.prepare(sql);
    st.bind_u64(1, id);
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
}

namespace {
// Runs the statement to its end, so parameters must be bound before the call.
std::vector<std::string> collect(db::Statement& st) {
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.get_text(0));
    return out;
}
}  // namespace

std::vector<std::string> text_list(db::Connection& conn, std::string_view sql) {
    auto st = conn.prepare(sql);
    return collect(st);
}

std::vector<std::string> text_list(db::Connection& conn, std::string_view sql, uint64_t id) {
    auto st = conn.prepare(sql);
    st.bind_u64(1, id);
    return collect(st);
}

std::optional<json> parse_record(const std::string& text) {
    // The false argument makes a syntax error come back as a discarded value instead of an
    // exception. The stored text "null" is valid JSON, so parse_list keeps it even when keep_bad
    // is false.
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

json parse_list(const std::vector<std::string>& texts, bool keep_bad) {
    json out = json::array();
    for (const auto& t : texts) {
        auto v = parse_record(t);
        if (v) out.push_back(std::move(*v));
        else if (keep_bad) out.push_back(nullptr);
    }
    return out;
}

// The default error handler would throw on invalid UTF-8, so one bad byte in a title would fail
// the whole write.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string now_text() { return fsutil::utc_now_text(); }

void log_activity(db::Connection& conn, std::optional<uint64_t> workspace_id, std::optional<uint64_t> user_id,
                  std::string_view action, const json& data) {
    // An id beyond the signed 64-bit range cannot be bound: like any failed activity insert it is
    // only logged, and no row with a wrapped (negative) id is written.
    constexpr uint64_t MAX_SQL_ID = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    auto show = [](std::optional<uint64_t> v) { return v ? "Some(" + std::to_string(*v) + ")" : std::string("None"); };
    // Both ids are checked before anything is written; the first one out of range ends the call.
    for (auto v : {workspace_id, user_id}) {
        if (v && *v > MAX_SQL_ID) {
            logging::warn("mirn_tavrin_server::handlers::activity", "activity_log insert failed",
                          {{"error", "integer " + std::to_string(*v) + " is out of range for a 64-bit SQL integer"},
                           {"action", std::string(action)},
                           {"workspace_id", show(workspace_id)},
                           {"user_id", show(user_id)}});
            return;
        }
    }
    // The loop above has ruled out values past the signed range, so this cast cannot wrap. An
    // absent id stays absent.
    auto as_signed = [](std::optional<uint64_t> v) -> std::optional<int64_t> {
        if (!v) return std::nullopt;
        return static_cast<int64_t>(*v);
    };
    handlers::activity::log_activity_or_warn(conn, as_signed(workspace_id), as_signed(user_id), action, data);
}

void db_failure(std::string_view what, const db::DbError& e) {
    throw RpcError::internal(errors::Error(std::string(what), {e.what()}));
}

}  // namespace handlers::directory
