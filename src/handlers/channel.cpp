#include "handlers/channel.hpp"

#include <string>

#include "app_state.hpp"
#include "handlers/permissions.hpp"
#include "handlers/records.hpp"
#include "rpc_error.hpp"

namespace handlers::channel {
namespace {

namespace perm = handlers::permissions;

bool is_member(db::Connection& conn, uint64_t channel_id, uint64_t user_id) {
    auto st = conn.prepare("SELECT 1 FROM channel_members WHERE channel_id = ?1 AND user_id = ?2");
    st.bind_u64(1, channel_id).bind_u64(2, user_id);
    return st.step();
}

bool is_workspace_member(db::Connection& conn, uint64_t workspace_id, uint64_t user_id) {
    auto st = conn.prepare("SELECT 1 FROM workspace_members WHERE workspace_id = ?1 AND user_id = ?2");
    st.bind_u64(1, workspace_id).bind_u64(2, user_id);
    return st.step();
}

// Private tickets and direct conversations are for their members only.
bool open_to_workspace(const json& record) {
    auto priv = record.find("is_private");
    if (priv != record.end() && priv->is_boolean() && priv->get<bool>()) return false;
    auto kind = record.find("kind");
    if (kind != record.end() && kind->is_string()) {
        const auto& k = kind->get_ref<const std::string&>();
        if (k == "dm" || k == "group_dm") return false;
    }
    return true;
}

}  // namespace

bool may_read(db::Connection& conn, std::optional<uint64_t> caller, uint64_t channel_id, const json& record) {
    caller = params::nonzero(caller);
    if (!caller) {
        if (perm::is_dev_mode()) return true;
        throw RpcError::unauthenticated();
    }
    if (is_member(conn, channel_id, *caller)) return true;
    const auto ws = ws_id_u64(record);
    if (ws && open_to_workspace(record) && is_workspace_member(conn, *ws, *caller)) return true;
    return perm::permitted(conn, caller, "channel.update", ws);
}

void require_read(db::Connection& conn, std::optional<uint64_t> caller, uint64_t channel_id, const json& record) {
    if (!may_read(conn, caller, channel_id, record))
        throw RpcError::permission_denied("caller '" + std::to_string(caller.value_or(0)) + "' may not read ticket " +
                                          std::to_string(channel_id));
}

std::optional<json> load(db::Connection& conn, uint64_t id) {
    return records::read_object(conn, "SELECT data FROM channels WHERE id = ?1", id, "ticket");
}

json read_checked(db::Connection& conn, std::optional<uint64_t> caller, uint64_t id) {
    auto rec = load(conn, id);
    if (!rec) throw RpcError::not_found("Ticket " + std::to_string(id) + " not found");
    require_read(conn, caller, id, *rec);
    return std::move(*rec);
}

}  // namespace handlers::channel
