#pragma once
// The development-mode switch, the permission check and the user.permissions method.
//
// Rights are held by groups, never by users: a user holds every right of every group that
// contains it, directly or through groups nested up to ten levels deep.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db.hpp"

struct AppState;

namespace handlers::permissions {

// Set exactly once at start-up; false until then.
void init_dev_mode(bool dev);
bool is_dev_mode();

// Groups nested deeper than this are not followed.
inline constexpr unsigned MAX_GROUP_DEPTH = 10;

// One right a user holds through one group.
struct ResolvedRight {
    std::string right;
    // Empty means every workspace (when scope_valid).
    std::vector<uint64_t> workspace_ids;
    // False when the stored list was unusable (not an array, or no valid id in a non-empty
    // array): such a right is scoped to no workspace at all.
    bool scope_valid = true;

    // True when the right applies to `ws` (a scoped right; the list of an unscoped right is
    // never looked at).
    bool scoped_to(uint64_t ws) const;
};

// Parses a stored `workspace_ids` text. Non-id elements are dropped; a text that is not an
// array, or a non-empty array without any id, gives scope_valid = false.
ResolvedRight parse_scope(std::string right, const std::string& workspace_ids_text);

// Depth-first walk up the membership rows: appends every group that holds `member` (a user at
// depth 0, a group deeper) to `found`, each once. Throws db::DbError.
void collect_groups(db::Connection& conn, uint64_t member, std::vector<uint64_t>& found,
                    std::unordered_set<uint64_t>& visited, unsigned depth);

// Every right the user holds, in group discovery order, not merged. Throws db::DbError.
std::vector<ResolvedRight> resolve_user_rights(db::Connection& conn, uint64_t user_id);

// Succeeds or throws RpcError: Unauthenticated without a caller (or caller 0), Internal when the
// rights cannot be read, PermissionDenied "caller '{id}' lacks permission for '{action}'".
// Reads on the connection given (a job's, or a read's). Passes everything in development mode.
void check_permission(db::Connection& conn, std::optional<uint64_t> caller, std::string_view action,
                      std::optional<uint64_t> workspace);

// The same decision as a value: true where check_permission passes, false where it would refuse
// with PermissionDenied. Without a caller outside development mode it still throws
// Unauthenticated, and Internal when the rights cannot be read.
bool permitted(db::Connection& conn, std::optional<uint64_t> caller, std::string_view action,
               std::optional<uint64_t> workspace);

// Whether `user_id` has a workspace_members row for `workspace_id`. The caller holds the database
// lock. Throws db::DbError (also for an id of 2^63 or more).
bool is_workspace_member(db::Connection& conn, uint64_t workspace_id, uint64_t user_id);

// Like check_permission, but only the `admin` right allows `action` whatever the table says.
void check_admin(db::Connection& conn, std::optional<uint64_t> caller, std::string_view action);

// True when membership of `group_id` would carry the `admin` right: the group itself or a group
// it is nested in (within the depth limit) holds it. Throws db::DbError.
bool group_confers_admin(db::Connection& conn, uint64_t group_id);

// `user.permissions`: the rights the acting user resolves to.
nlohmann::json get_user_permissions(AppState& state, nlohmann::json params);

}  // namespace handlers::permissions
