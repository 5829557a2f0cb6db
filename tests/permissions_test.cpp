// The permission check: rights gathered through nested groups, the action table, scopes, and
// user.permissions. Called directly on a database built by db::open (development mode is off).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory_fixture.hpp"
#include "handlers/permissions.hpp"
#include "support/state.hpp"

namespace {

using dirtest::DirDb;
using dirtest::expect_error;
using json = nlohmann::json;
namespace perm = handlers::permissions;

// One right given to one group. The list is kept as raw text so that malformed lists can be stored
// too.
struct Grant {
    std::string right;
    std::string ws;  // stored workspace_ids text
};

// One call of check_permission and its expected outcome. An empty `workspace` means the call names
// none.
struct Case {
    std::vector<Grant> rights;
    std::string action;
    std::optional<uint64_t> workspace;
    bool allowed;
};

// Every right used in these tests other than admin, each with the empty list that stands for all
// workspaces. An action refused to this set is therefore open to admin alone.
const std::vector<Grant> ALL_BUT_ADMIN = {
    {"workspace_manage", "[]"}, {"channel_manage", "[]"}, {"workspace_admin", "[]"}, {"group_manage", "[]"}};

TEST(DirPermTable, ActionsRightsAndScopes) {
    // For scoped rights, "[]" covers all workspaces, while a list that yields no usable id covers
    // none, so "[-1]" and "not json" must not be read like "[]". A call without a workspace is
    // matched as workspace 0: a list of [0] allows it and [3] does not. In a mixed list the usable
    // ids still count, so [3,"4"] allows 3 and refuses 4.
    const std::vector<Case> cases = {
        // admin allows everything, whatever its list
        {{{"admin", "[5]"}}, "channel.update", 9, true},
        {{{"admin", "[5]"}}, "some.other.action", std::nullopt, true},
        {{{"admin", "[5]"}}, "group.rights.set", std::nullopt, true},
        {{{"admin", "[]"}}, "user.delete", std::nullopt, true},
        // unscoped rights ignore their list
        {{{"workspace_manage", "[5]"}}, "workspace.update", std::nullopt, true},
        {{{"workspace_manage", "[5]"}}, "workspace.create", 9, true},
        {{{"workspace_manage", "[5]"}}, "workspace.delete", std::nullopt, true},
        {{{"workspace_manage", "[]"}}, "channel.update", 5, false},
        {{{"workspace_manage", "not json"}}, "workspace.create", std::nullopt, true},
        {{{"group_manage", "[5]"}}, "group.member.add", std::nullopt, true},
        {{{"group_manage", "[]"}}, "group.create", std::nullopt, true},
        {{{"group_manage", "[]"}}, "group.update", std::nullopt, true},
        {{{"group_manage", "[]"}}, "group.delete", std::nullopt, true},
        {{{"group_manage", "[]"}}, "group.member.remove", std::nullopt, true},
        {{{"group_manage", "[]"}}, "group.rights.set", std::nullopt, false},
        {{{"group_manage", "[]"}}, "workspace.create", std::nullopt, false},
        // ticket actions: workspace_admin or channel_manage scoped to the workspace
        {{{"channel_manage", "[]"}}, "channel.update", 3, true},
        {{{"channel_manage", "[1,3]"}}, "channel.update", 3, true},
        {{{"channel_manage", "[1,2]"}}, "channel.update", 3, false},
        {{{"channel_manage", "[]"}}, "channel.create", 1, true},
        {{{"channel_manage", "[]"}}, "channel.archive", 1, true},
        {{{"channel_manage", "[]"}}, "channel.delete", 1, true},
        {{{"workspace_admin", "[3]"}}, "channel.update", 3, true},
        {{{"workspace_admin", "[3]"}}, "channel.update", 4, false},
        {{{"channel_manage", "[3]"}}, "channel.create", std::nullopt, false},
        {{{"channel_manage", "[0]"}}, "channel.create", std::nullopt, true},
        // comment and document actions: workspace_admin only
        {{{"workspace_admin", "[]"}}, "message.send", std::nullopt, true},
        {{{"workspace_admin", "[4]"}}, "message.send", std::nullopt, false},
        {{{"workspace_admin", "[3]"}}, "message.update", 3, true},
        {{{"workspace_admin", "[3]"}}, "message.delete", 3, true},
        {{{"workspace_admin", "[3]"}}, "document.update", 3, true},
        {{{"workspace_admin", "[3]"}}, "document.delete", 3, true},
        {{{"workspace_admin", "[3]"}}, "document.share", 3, true},
        {{{"channel_manage", "[]"}}, "message.send", 1, false},
        // not in the table: admin only
        {ALL_BUT_ADMIN, "group.rights.set", std::nullopt, false},
        {ALL_BUT_ADMIN, "attachment.cleanup_pending", std::nullopt, false},
        {ALL_BUT_ADMIN, "document.create", 1, false},
        {ALL_BUT_ADMIN, "user.create", std::nullopt, false},
        {ALL_BUT_ADMIN, "user.update", std::nullopt, false},
        {ALL_BUT_ADMIN, "user.delete", std::nullopt, false},
        {ALL_BUT_ADMIN, "room.create", 1, false},
        {{{"channel_manage", "[]"}}, "Channel.update", 1, false},
        {{{"channel_manage", "[]"}}, "channel.update ", 1, false},
        // stored lists that name no usable workspace apply to none
        {{{"workspace_admin", "[-1]"}}, "message.send", 1, false},
        {{{"workspace_admin", "[-1]"}}, "message.send", std::nullopt, false},
        {{{"workspace_admin", "not json"}}, "message.send", 1, false},
        {{{"workspace_admin", "{\"a\":1}"}}, "message.send", 1, false},
        {{{"channel_manage", "[2.5]"}}, "channel.update", 1, false},
        {{{"workspace_admin", "[3,\"4\"]"}}, "message.send", 3, true},
        {{{"workspace_admin", "[3,\"4\"]"}}, "message.send", 4, false},
        // a second right can allow what the first does not
        {{{"channel_manage", "[1]"}, {"workspace_admin", "[2]"}}, "channel.update", 2, true},
    };
    // A new database for each case keeps the rights of one from reaching the next.
    for (const auto& tc : cases) {
        DirDb d;
        uint64_t u = d.user("u");
        // Each right sits in a group of its own, so a case with two rights also shows that they
        // are gathered across groups.
        for (const auto& grant : tc.rights) {
            uint64_t g = d.group("g");
            d.member(g, u);
            d.right(g, grant.right, grant.ws);
        }
        std::string label = tc.action + " ws=" + (tc.workspace ? std::to_string(*tc.workspace) : "none") + " with " +
                            tc.rights.front().right + " " + tc.rights.front().ws;
        // The guard is taken once the fixture's rows are in; check_permission works on the
        // connection it holds.
        auto g = th::hold(*d.state->db);
        if (tc.allowed) {
            EXPECT_NO_THROW(perm::check_permission(*g, u, tc.action, tc.workspace)) << label;
        } else {
            try {
                perm::check_permission(*g, u, tc.action, tc.workspace);
                ADD_FAILURE() << "allowed: " << label;
            } catch (const RpcError& e) {
                EXPECT_EQ(e.code(), -32002) << label;
                // The refusal names the caller and the action but not the workspace or the missing
                // right, and the text is compared in full.
                EXPECT_EQ(e.text(), "caller '" + std::to_string(u) + "' lacks permission for '" + tc.action + "'")
                    << label;
            }
        }
    }
}

TEST(DirPermCheck, NoCallerOrCallerZeroIsUnauthenticated) {
    DirDb d;
    // Rights held by a "user 0" do not make caller 0 a caller.
    uint64_t g = d.group("zero");
    // The group has a member with id 0 and holds admin, so if 0 were looked up like other ids the
    // check would pass.
    d.member(g, 0);
    d.right(g, "admin");
    auto guard = th::hold(*d.state->db);
    for (std::optional<uint64_t> caller : {std::optional<uint64_t>{}, std::optional<uint64_t>{0}}) {
        try {
            perm::check_permission(*guard, caller, "workspace.create", std::nullopt);
            ADD_FAILURE() << "allowed";
        } catch (const RpcError& e) {
            // -32001 means that nobody is identified. It is kept apart from -32002, which refuses
            // a known caller.
            EXPECT_EQ(e.code(), -32001);
        }
    }
}

TEST(DirPermCheck, UserInNoGroupIsRefusedEverything) {
    DirDb d;
    uint64_t u = d.user("loner");
    auto g = th::hold(*d.state->db);
    // "x" is in no table of actions and is refused with the same text as the known ones.
    for (const char* action : {"workspace.create", "group.create", "channel.create", "message.send", "x"}) {
        try {
            perm::check_permission(*g, u, action, 1);
            ADD_FAILURE() << action;
        } catch (const RpcError& e) {
            EXPECT_EQ(e.text(), "caller '" + std::to_string(u) + "' lacks permission for '" + action + "'");
        }
    }
}

TEST(DirPermCheck, DatabaseFailureIsInternal) {
    DirDb d;
    uint64_t u = d.user("u");
    // Without this table the lookup of the caller's groups fails, and that must surface as an
    // internal error, neither as a grant nor as a plain refusal.
    d.exec("DROP TABLE group_members");
    auto g = th::hold(*d.state->db);
    try {
        perm::check_permission(*g, u, "workspace.create", std::nullopt);
        ADD_FAILURE();
    } catch (const RpcError& e) {
        EXPECT_EQ(e.code(), -32603);
        // The cause chain, checked separately from the code, has to say which step failed.
        EXPECT_NE(e.cause().chain_text().find("resolve_user_rights failed: "), std::string::npos);
    }
}

// A chain user -> G1 -> G2 -> ... -> G11, with `right_at` holding admin.
bool admin_through_chain(int right_at) {
    DirDb d;
    uint64_t u = d.user("u");
    std::vector<uint64_t> groups;
    for (int i = 1; i <= 11; ++i) groups.push_back(d.group("G" + std::to_string(i)));
    d.member(groups[0], u);
    // Each group becomes a member of the next, so rights held by a later group flow back to the
    // user in G1. G1 is level 1 and G11 level 11.
    for (size_t i = 0; i + 1 < groups.size(); ++i) d.member(groups[i + 1], groups[i], "group");
    // `right_at` counts from 1, hence the index one lower.
    d.right(groups[right_at - 1], "admin");
    auto g = th::hold(*d.state->db);
    try {
        // This action is open to admin alone, so the result depends on nothing but whether the
        // admin group was reached.
        perm::check_permission(*g, u, "group.rights.set", std::nullopt);
        return true;
    } catch (const RpcError&) {
        return false;
    }
}

// Checks both sides of the depth limit: admin held by G10 still reaches the user, admin held by
// G11 does not.
TEST(DirPermNesting, TenLevelsCountTheEleventhDoesNot) {
    EXPECT_TRUE(admin_through_chain(1));
    EXPECT_TRUE(admin_through_chain(10));
    EXPECT_FALSE(admin_through_chain(11));
}

TEST(DirPermNesting, CycleResolvesEachGroupOnce) {
    DirDb d;
    uint64_t u = d.user("u");
    uint64_t g1 = d.group("G1"), g2 = d.group("G2");
    d.member(g1, u);
    d.member(g2, g1, "group");
    // Closes the circle G1 -> G2 -> G1; without the visited set the walk would come back to G1.
    d.member(g1, g2, "group");
    d.right(g1, "group_manage");
    d.right(g2, "group_manage", "[7]");
    auto g = th::hold(*d.state->db);
    std::vector<uint64_t> found;
    std::unordered_set<uint64_t> visited;
    // The walk starts at depth 0 with both containers empty and appends groups in the order it
    // reaches them, so the user's own group comes first.
    perm::collect_groups(*g, u, found, visited, 0);
    EXPECT_EQ(found, (std::vector<uint64_t>{g1, g2}));
    auto rights = perm::resolve_user_rights(*g, u);
    // The same right from two groups stays as two entries, each with its own scope: one for all
    // workspaces, one for workspace 7.
    ASSERT_EQ(rights.size(), 2u);  // not merged
    EXPECT_EQ(rights[1].workspace_ids, (std::vector<uint64_t>{7}));
}

// A1 to A9 take levels 1 to 9, which puts X at level 10, where its own parents are no longer
// followed. X is then already visited when the walk arrives through B1, so Y is never reached,
// although by that way it would be at level 3. The result depends on A1 being walked before B1.
TEST(DirPermNesting, GroupFirstReachedAtLevelTenIsNotFollowedLater) {
    DirDb d;
    uint64_t u = d.user("u");
    std::vector<uint64_t> a;
    for (int i = 1; i <= 9; ++i) a.push_back(d.group("A" + std::to_string(i)));
    uint64_t b1 = d.group("B1"), x = d.group("X"), y = d.group("Y");
    d.member(a[0], u);  // reached first
    d.member(b1, u);
    for (size_t i = 0; i + 1 < a.size(); ++i) d.member(a[i + 1], a[i], "group");
    d.member(x, a.back(), "group");  // X at level 10 through A
    d.member(x, b1, "group");        // X at level 2 through B
    d.member(y, x, "group");
    // Admin is put on Y alone, so a refusal shows that Y was not reached.
    d.right(y, "admin");
    auto g = th::hold(*d.state->db);
    EXPECT_THROW(perm::check_permission(*g, u, "group.rights.set", std::nullopt), RpcError);
}

TEST(DirPermNesting, UserIdsAndGroupIdsAreCountedApart) {
    DirDb d;
    uint64_t u1 = d.user("u1");   // user 1
    uint64_t g1 = d.group("G1");  // group 1
    // The test proves something only if both ids are equal; with different numbers a mix-up of
    // users and groups would go unnoticed.
    ASSERT_EQ(u1, g1);
    uint64_t u2 = d.user("u2");
    uint64_t admins = d.group("admins");
    d.right(admins, "admin");
    d.member(admins, g1, "group");  // group 1 is in admins; user 1 is not
    auto guard = th::hold(*d.state->db);
    // Were the member type ignored, user 1 would match the membership of group 1 and become an
    // administrator.
    EXPECT_THROW(perm::check_permission(*guard, u1, "x", std::nullopt), RpcError);
    guard.unlock();

    // The mirror image in a second database: here the user with the shared number holds the
    // membership, and the group must not inherit it.
    DirDb e;
    uint64_t v1 = e.user("v1");
    uint64_t h1 = e.group("H1");
    ASSERT_EQ(v1, h1);
    uint64_t v2 = e.user("v2");
    uint64_t top = e.group("top");
    e.right(top, "admin");
    e.member(top, v1, "user");  // user 1 is in top; group 1 is not
    e.member(h1, v2, "user");
    auto g2 = th::hold(*e.state->db);
    EXPECT_NO_THROW(perm::check_permission(*g2, v1, "x", std::nullopt));
    // v2 belongs to group 1. If that group were taken for user 1, v2 would get admin through
    // `top`.
    EXPECT_THROW(perm::check_permission(*g2, v2, "x", std::nullopt), RpcError);
    (void)u2;
}

TEST(DirPermAdminGroups, MembershipThatCarriesAdmin) {
    DirDb d;
    uint64_t admins = d.group("admins"), inner = d.group("inner"), plain = d.group("plain");
    d.right(admins, "admin");
    d.right(plain, "group_manage");
    // inner holds no right itself, but its members gain admin by nesting, so joining it weighs as
    // much as joining admins.
    d.member(admins, inner, "group");
    auto g = th::hold(*d.state->db);
    EXPECT_TRUE(perm::group_confers_admin(*g, admins));
    EXPECT_TRUE(perm::group_confers_admin(*g, inner));
    EXPECT_FALSE(perm::group_confers_admin(*g, plain));
    // A group that does not exist confers nothing and raises no error.
    EXPECT_FALSE(perm::group_confers_admin(*g, 999));
}

TEST(DirPermListing, UserPermissions) {
    DirDb d;
    uint64_t u = d.user("u");
    uint64_t g1 = d.group("G1"), g2 = d.group("G2"), g3 = d.group("G3");
    d.member(g1, u);
    d.member(g2, u);
    d.member(g3, u);
    d.right(g1, "channel_manage", "[1,2]");
    d.right(g2, "channel_manage", "[]");
    d.right(g3, "workspace_admin", "[-1]");  // names no usable workspace: grants nothing, not listed
    d.right(g3, "group_manage", "garbage");  // unscoped: still held
    json got = perm::get_user_permissions(*d.state, json{{"caller_id", u}});
    // Entries follow the user's groups, and channel_manage appears twice because scopes are not
    // merged. The unreadable list of group_manage is shown as [], since that right is held
    // whatever its list says.
    EXPECT_EQ(got, json::parse(R"([{"right":"channel_manage","workspace_ids":[1,2]},
                                   {"right":"channel_manage","workspace_ids":[]},
                                   {"right":"group_manage","workspace_ids":[]}])"));

    uint64_t loner = d.user("loner");
    EXPECT_EQ(perm::get_user_permissions(*d.state, json{{"caller_id", loner}}), json::array());
    // Naming oneself in user_id is accepted and gives the same three entries.
    EXPECT_EQ(perm::get_user_permissions(*d.state, json{{"caller_id", u}, {"user_id", u}}).size(), 3u);

    // A user can list only their own rights: a user_id that differs from the caller is refused,
    // not answered for the other user.
    auto e = expect_error([&] { perm::get_user_permissions(*d.state, json{{"caller_id", u}, {"user_id", loner}}); });
    EXPECT_EQ(e.code(), -32002);
    EXPECT_EQ(e.text(), "user_id (" + std::to_string(loner) + ") does not match authenticated identity (" +
                            std::to_string(u) + ")");
    // With neither a caller nor a user_id there is nobody to list, which counts as a parameter
    // error (-32602) and not as a refusal.
    auto missing = expect_error([&] { perm::get_user_permissions(*d.state, json::object()); });
    EXPECT_EQ(missing.code(), -32602);
    EXPECT_EQ(missing.text(), "user_id required");
}

}  // namespace

// ---- over rpc.sock, behind the identity proxy ----
namespace {

using dirtest::code_of;
using dirtest::message_of;
using dirtest::ServerDb;

TEST(DirPermServer, RightsComeFromGroupsNotFromTheRequest) {
    th::Server srv;
    // Opens the running server's own database file, which is how the first administrator comes to
    // exist: group.rights.set needs an admin caller, so none could be made by request.
    ServerDb db(srv.db_path);
    uint64_t root = db.person("root@example.org");
    db.grant(root, "admin");
    uint64_t pat = db.person("pat@example.org", "pat");
    const std::string pat_id = std::to_string(pat);

    auto as_root = [&](const std::string& m, json p) { return srv.rpc_as("root@example.org", m, p); };
    auto as_pat = [&](const std::string& m, json p) { return srv.rpc_as("pat", m, p); };

    json r = as_pat("workspace.create", {{"name", "W"}});
    EXPECT_EQ(code_of(r), -32002);
    EXPECT_EQ(message_of(r), "caller '" + pat_id + "' lacks permission for 'workspace.create'");
    // A caller_id in the request is the front's to set, not the client's.
    EXPECT_EQ(message_of(as_pat("workspace.create", {{"name", "W"}, {"caller_id", root}})),
              "caller '" + pat_id + "' lacks permission for 'workspace.create'");
    // A call that carries no identity is turned away as unauthenticated, even for a listing of
    // one's own rights.
    EXPECT_EQ(code_of(srv.rpc("user.permissions")), -32001);

    uint64_t helpers = as_root("group.create", {{"name", "helpers"}})["result"]["id"].get<uint64_t>();
    // The right is given without workspace_ids, and the listing further down shows it with an
    // empty list.
    EXPECT_EQ(code_of(as_root("group.rights.set",
                              {{"group_id", helpers}, {"rights", json::parse(R"([{"right": "group_manage"}])")}})),
              0);
    EXPECT_EQ(code_of(as_root("group.member.add", {{"group_id", helpers}, {"member_id", pat}, {"member_type", "user"}})),
              0);

    EXPECT_EQ(as_pat("user.permissions", json::object())["result"],
              json::parse(R"([{"right": "group_manage", "workspace_ids": []}])"));
    EXPECT_EQ(message_of(as_pat("user.permissions", {{"user_id", root}})),
              "user_id (" + std::to_string(root) + ") does not match authenticated identity (" + pat_id + ")");
    EXPECT_EQ(code_of(as_pat("group.create", {{"name", "pat's own"}})), 0);
    // group_manage lets pat create groups but not hand out rights, not even to the group pat
    // belongs to.
    EXPECT_EQ(message_of(as_pat("group.rights.set", {{"group_id", helpers}, {"rights", json::array()}})),
              "caller '" + pat_id + "' lacks permission for 'group.rights.set'");
    // A group manager cannot make itself an administrator.
    const int64_t admins = db.scalar("SELECT group_id FROM group_rights WHERE right = 'admin'");
    // group_manage normally allows group.member.add. It is refused here because the target group
    // carries admin, and the error is the same as for a missing right.
    EXPECT_EQ(message_of(as_pat("group.member.add", {{"group_id", admins}, {"member_id", pat}, {"member_type", "user"}})),
              "caller '" + pat_id + "' lacks permission for 'group.member.add'");
    // The one remaining member is root, so the refused call left no row behind.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM group_members WHERE group_id = " + std::to_string(admins)), 1);

    // Rights are read afresh on every call.
    EXPECT_EQ(as_root("group.member.remove", {{"group_id", helpers}, {"member_id", pat}})["result"],
              (json{{"removed", true}}));
    // The call that succeeded a moment ago is refused as soon as the membership is gone, with no
    // new session or restart in between.
    EXPECT_EQ(code_of(as_pat("group.create", {{"name", "again"}})), -32002);
    EXPECT_EQ(as_pat("user.permissions", json::object())["result"], json::array());
}

}  // namespace
