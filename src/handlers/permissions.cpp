/*
 * Decides whether a caller may perform an action, from the rights of the groups that contain the
 * caller. Both permitted and check_admin start in rights_or_pass, which lets development mode
 * through, demands a caller and loads the rights. Loading walks the memberships upward with
 * collect_groups, then reads each group's rights and parses their workspace lists. permitted then
 * matches those rights against the rule of the action, and check_permission turns a false answer
 * into an error. The development switch is shared by the whole process and must be set before it
 * can open anything.
 */
#include "handlers/permissions.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app_state.hpp"
#include "handlers/handlers.hpp"
#include "rpc_error.hpp"

namespace handlers::permissions {
namespace {
// 0 = not set, 1 = false, 2 = true.
std::atomic<int> DEV_MODE{0};

using json = nlohmann::json;

// Names which rights besides `admin` open an action; `admin` is accepted before the rule is looked
// at.
enum class Rule { WorkspaceAdmin, ChannelManage, WorkspaceManage, GroupManage, AdminOnly };

Rule rule_of(std::string_view action) {
    static constexpr std::string_view WORKSPACE_ADMIN[] = {"message.send",    "message.update",  "message.delete",
                                                           "document.update", "document.delete", "document.share"};
    static constexpr std::string_view CHANNEL[] = {"channel.create", "channel.update", "channel.delete",
                                                   "channel.archive"};
    static constexpr std::string_view WORKSPACE[] = {"workspace.create", "workspace.update", "workspace.delete"};
    static constexpr std::string_view GROUP[] = {"group.create", "group.update", "group.delete", "group.member.add",
                                                 "group.member.remove"};
    auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), action) != std::end(list); };
    if (in(WORKSPACE_ADMIN)) return Rule::WorkspaceAdmin;
    if (in(CHANNEL)) return Rule::ChannelManage;
    if (in(WORKSPACE)) return Rule::WorkspaceManage;
    if (in(GROUP)) return Rule::GroupManage;
    // An action in none of the lists lands here, so a new or misspelt name is refused to callers
    // without `admin` until it is listed above.
    return Rule::AdminOnly;
}

// Ignores the workspace list, so a right looked up this way counts even when its stored list is
// unusable.
bool holds(const std::vector<ResolvedRight>& rights, std::string_view name) {
    return std::any_of(rights.begin(), rights.end(), [&](const ResolvedRight& r) { return r.right == name; });
}

// Name and workspace must match on the same entry: a scope held through one group does not widen
// the same right held through another.
bool holds_scoped(const std::vector<ResolvedRight>& rights, std::string_view name, uint64_t ws) {
    return std::any_of(rights.begin(), rights.end(),
                       [&](const ResolvedRight& r) { return r.right == name && r.scoped_to(ws); });
}

RpcError refusal(uint64_t caller, std::string_view action) {
    return RpcError::permission_denied("caller '" + std::to_string(caller) + "' lacks permission for '" +
                                       std::string(action) + "'");
}

// Steps shared by both checks: development mode, the caller, the rights.
std::optional<std::vector<ResolvedRight>> rights_or_pass(db::Connection& conn, std::optional<uint64_t> caller) {
    // No value means "let it pass", unlike an empty vector, which means the caller holds no
    // rights. This comes before the caller test, so development mode also accepts calls without a
    // caller.
    if (is_dev_mode()) return std::nullopt;
    if (!caller || *caller == 0) throw RpcError::unauthenticated();
    try {
        return resolve_user_rights(conn, *caller);
    } catch (const db::DbError& e) {
        // A failed read must surface as an error, not be mistaken for a caller without rights.
        throw RpcError::internal(std::string("resolve_user_rights failed: ") + e.what());
    }
}

}  // namespace

void init_dev_mode(bool dev) {
    int expected = 0;
    // The exchange succeeds only from 0, so a second call aborts the process even when it repeats
    // the same value.
    if (!DEV_MODE.compare_exchange_strong(expected, dev ? 2 : 1)) {
        std::fputs("permissions::init_dev_mode called twice — bug in boot path\n", stderr);
        std::abort();
    }
}

bool is_dev_mode() { return DEV_MODE.load(std::memory_order_acquire) == 2; }

bool ResolvedRight::scoped_to(uint64_t ws) const {
    // Must come before the empty-list test: an unusable list also leaves `workspace_ids` empty and
    // would otherwise match every workspace.
    if (!scope_valid) return false;
    return workspace_ids.empty() || std::find(workspace_ids.begin(), workspace_ids.end(), ws) != workspace_ids.end();
}

ResolvedRight parse_scope(std::string right, const std::string& text) {
    ResolvedRight r;
    r.right = std::move(right);
    // With exceptions turned off, malformed text yields a discarded value, which the array test
    // below rejects.
    json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_array()) {
        r.scope_valid = false;
        return r;
    }
    // For example, [3, "4", -1] keeps only 3, ["4"] becomes unusable, and [] stays valid for every
    // workspace. Text ids are not accepted here.
    for (const auto& el : parsed)
        if (el.is_number_unsigned()) r.workspace_ids.push_back(el.get<uint64_t>());
    // A list that named workspaces, none of them usable, must not widen to "every workspace".
    if (!parsed.empty() && r.workspace_ids.empty()) r.scope_valid = false;
    return r;
}

void collect_groups(db::Connection& conn, uint64_t member, std::vector<uint64_t>& found,
                    std::unordered_set<uint64_t>& visited, unsigned depth) {
    // A user starts at depth 0, so the last query runs at depth 9 and finds groups ten memberships
    // away.
    if (depth >= MAX_GROUP_DEPTH) return;
    // The parents are collected first so that the statement is closed before the recursion opens
    // the next one.
    std::vector<uint64_t> parents;
    {
        auto st = conn.prepare("SELECT group_id FROM group_members WHERE member_id = ?1 AND member_type = ?2");
        // User and group ids share the `member_id` column, so the type keeps user 5 apart from
        // group 5.
        st.bind_u64(1, member).bind(2, depth == 0 ? "user" : "group");
        while (st.step()) parents.push_back(st.get_u64(0));
    }
    for (uint64_t g : parents) {
        // Skipping visited groups ends membership cycles and keeps a group reached by two paths
        // from being listed twice.
        if (!visited.insert(g).second) continue;
        found.push_back(g);
        collect_groups(conn, g, found, visited, depth + 1);
    }
}

std::vector<ResolvedRight> resolve_user_rights(db::Connection& conn, uint64_t user_id) {
    std::vector<uint64_t> groups;
    std::unordered_set<uint64_t> visited;
    collect_groups(conn, user_id, groups, visited, 0);
    std::vector<ResolvedRight> out;
    if (groups.empty()) return out;
    auto st = conn.prepare("SELECT right, workspace_ids FROM group_rights WHERE group_id = ?1");
    for (uint64_t g : groups) {
        st.reset();
        st.bind_u64(1, g);
        while (st.step()) out.push_back(parse_scope(st.get_text(0), st.get_text(1)));
    }
    return out;
}

bool permitted(db::Connection& conn, std::optional<uint64_t> caller, std::string_view action,
               std::optional<uint64_t> workspace) {
    auto rights = rights_or_pass(conn, caller);
    if (!rights) return true;
    if (holds(*rights, "admin")) return true;
    // Without a workspace the check uses 0, which a scoped right matches only if its list is empty
    // or names 0.
    const uint64_t ws = workspace.value_or(0);
    switch (rule_of(action)) {
        case Rule::WorkspaceAdmin: return holds_scoped(*rights, "workspace_admin", ws);
        case Rule::ChannelManage:
            return holds_scoped(*rights, "workspace_admin", ws) || holds_scoped(*rights, "channel_manage", ws);
        case Rule::WorkspaceManage: return holds(*rights, "workspace_manage");
        case Rule::GroupManage: return holds(*rights, "group_manage");
        case Rule::AdminOnly: return false;
    }
    return false;
}

void check_permission(db::Connection& conn, std::optional<uint64_t> caller, std::string_view action,
                      std::optional<uint64_t> workspace) {
    // `*caller` is set here: permitted returns false only after rights_or_pass has thrown for a
    // missing caller.
    if (!permitted(conn, caller, action, workspace)) throw refusal(*caller, action);
}

bool is_workspace_member(db::Connection& conn, uint64_t workspace_id, uint64_t user_id) {
    auto st = conn.prepare("SELECT 1 FROM workspace_members WHERE workspace_id = ?1 AND user_id = ?2");
    st.bind_u64(1, workspace_id).bind_u64(2, user_id);
    return st.step();
}

void check_admin(db::Connection& conn, std::optional<uint64_t> caller, std::string_view action) {
    auto rights = rights_or_pass(conn, caller);
    if (!rights) return;
    if (!holds(*rights, "admin")) throw refusal(*caller, action);
}

bool group_confers_admin(db::Connection& conn, uint64_t group_id) {
    // A direct member of the group reaches it at level 1 and its ancestors above it, exactly as
    // the permission check walks them.
    std::vector<uint64_t> groups{group_id};
    std::unordered_set<uint64_t> visited{group_id};
    // Starting at depth 1 makes the walk look the id up as a group, not as a user. Seeding both
    // containers with the group itself includes its own rights and stops a cycle from adding it
    // again.
    collect_groups(conn, group_id, groups, visited, 1);
    auto st = conn.prepare("SELECT 1 FROM group_rights WHERE group_id = ?1 AND right = 'admin'");
    for (uint64_t g : groups) {
        st.reset();
        st.bind_u64(1, g);
        if (st.step()) return true;
    }
    return false;
}

json get_user_permissions(AppState& state, json params) {
    const uint64_t user = handlers::resolve_self_user_id(params);
    std::vector<ResolvedRight> rights;
    try {
        // The read handle is released at the end of the try block, before the answer is built.
        auto r = state.db->read();
        rights = resolve_user_rights(*r, user);
    } catch (const db::DbError& e) {
        throw RpcError::internal(std::string(e.what()));
    }
    json out = json::array();
    for (const auto& r : rights) {
        // A scoped right whose stored list is unusable grants nothing, so it is not listed.
        if (!r.scope_valid && (r.right == "workspace_admin" || r.right == "channel_manage")) continue;
        // Other rights are listed even with an unusable list, then with empty `workspace_ids`,
        // because the checks ignore their scope.
        out.push_back(json{{"right", r.right}, {"workspace_ids", r.workspace_ids}});
    }
    return out;
}

}  // namespace handlers::permissions
