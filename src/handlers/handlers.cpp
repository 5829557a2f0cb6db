/*
 * Implements the shared parts of a handler call that need no template: choosing the acting user,
 * turning database failures and stopped reads into RpcErrors, and holding work back until a
 * commit. guarded() and with_read() end in the error functions here, while with_write() hands
 * collected events to Events::publish through the job's after-commit hook.
 */
#include "handlers/handlers.hpp"

#include <optional>
#include <string>

#include "error.hpp"
#include "handlers/params.hpp"
#include "log.hpp"

namespace handlers {
namespace {
constexpr std::string_view TARGET = "mirn_tavrin_server::handlers";
using json = nlohmann::json;
}  // namespace

uint64_t resolve_self_user_id(const nlohmann::json& p) {
    std::optional<uint64_t> caller;
    std::optional<uint64_t> user;
    // Parameters that are no object leave both ids absent and end in the "user_id required" error.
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

void read_stopped(std::string_view what, const db::ReadBound& bound, std::string_view field) {
    // A departed client is ordinary and logged as info; a read that ran too long is a warning and
    // also carries its limit.
    const bool gone = bound.stopped() == db::ReadStop::ClientGone;
    const std::string reason = gone ? "client_gone" : "too_slow";
    const std::string ms = std::to_string(bound.limit().count());
    // Only the stop is logged: its text is the database's "interrupted", which says nothing more.
    logging::Fields f{{"rpc.method", std::string(what)}, {"reason", reason}};
    if (!gone) f.emplace_back("limit_ms", ms);
    if (gone) logging::info(TARGET, "read stopped", f);
    else logging::warn(TARGET, "read stopped", f);
    json data = {{"reason", reason}};
    if (!field.empty()) data["field"] = std::string(field);
    if (gone) throw RpcError::validation(std::string(what) + " was stopped: its client has gone", std::move(data));
    data["limit_ms"] = bound.limit().count();
    throw RpcError::validation(std::string(what) + " took longer than the read time limit of " + ms + " ms",
                               std::move(data));
}

void after_commit(AppState& state, std::function<void()> work) {
    // current() yields a job only while one is running here; without one there is no commit to
    // wait for.
    if (db::Job* job = state.db->writer().current()) job->after_commit(std::move(work));
    else work();
}

void Events::publish(AppState& state) {
    // With nobody subscribed the bus would discard the envelope: the audience's read is spared.
    if (!state.bus || state.bus->subscriber_count() == 0) {
        pending_.clear();
        return;
    }
    // Each pair is moved out, so the list is cleared afterwards and a second publish sends nothing
    // twice.
    for (auto& [audience, event] : pending_) fanout::dispatch(state, std::move(audience), std::move(event));
    pending_.clear();
}

}  // namespace handlers
