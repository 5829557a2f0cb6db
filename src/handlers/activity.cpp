/*
 * Appends one activity_log row per call, and turns any standard exception on the way, from dumping
 * the JSON to running the insert, into one logged warning, so that a failed log entry does not
 * undo the caller's own change. Absent ids are bound as NULL and shown as None in the warning.
 */
#include "handlers/activity.hpp"

#include <string>

#include "log.hpp"

namespace handlers::activity {
namespace {

constexpr std::string_view TARGET = "mirn_tavrin_server::handlers::activity";

std::string show(const std::optional<uint64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

void bind_opt_id(db::Statement& st, int idx, const std::optional<uint64_t>& v) {
    if (v)
        st.bind_u64(idx, *v);  // an id past 2^63-1 fails here: logged below, never stored wrapped
    else
        st.bind_null(idx);
}

}  // namespace

void log_activity_or_warn(db::Connection& conn, std::optional<uint64_t> workspace_id, std::optional<uint64_t> user_id,
                          std::string_view action, const nlohmann::json& data) {
    try {
        // The replace handler swaps invalid UTF-8 for U+FFFD where the default would throw, so a
        // bad byte in `data` does not cost the row.
        std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        auto st = conn.prepare("INSERT INTO activity_log (workspace_id, user_id, action, data) VALUES (?1, ?2, ?3, ?4)");
        bind_opt_id(st, 1, workspace_id);
        bind_opt_id(st, 2, user_id);
        st.bind(3, action);
        st.bind(4, text);
        st.run();
    } catch (const std::exception& e) {
        // The change itself stands; inside a transaction SQLite undid only this statement.
        logging::warn(TARGET, "activity_log insert failed",
                      {{"error", e.what()},
                       {"action", std::string(action)},
                       {"workspace_id", show(workspace_id)},
                       {"user_id", show(user_id)}});
    }
}

}  // namespace handlers::activity
