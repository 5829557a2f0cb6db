// Groups, members and rights, called directly on a database built by db::open (development mode
// off, so every change goes through the permission check with a caller who holds a right).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "directory_fixture.hpp"
#include "handlers/group.hpp"

namespace {

using dirtest::DirDb;
using dirtest::expect_error;
using json = nlohmann::json;
namespace grp = handlers::group;

// Shared setup for the direct tests: a directory database with one caller holding "admin" and one
// holding "group_manage". Each case builds its own GroupDb, and the table-driven create test
// builds one per row, so "last activity" means the last change of that case.
struct GroupDb : DirDb {
    GroupDb() : DirDb(1001) {}
    // These initialisers run after the DirDb constructor and in the order declared, so user_with
    // works on a base that is already built, and the admin account is made before the manager.
    uint64_t admin = user_with("admin");
    uint64_t manager = user_with("group_manage");

    // Takes the parameters by value, so the JSON passed in is not changed. A caller_id already
    // inside it is overwritten by the caller argument.
    json as(uint64_t caller, json params) {
        params["caller_id"] = caller;
        return params;
    }
    // Creates the group as admin through the real handler and hands back only its id. The name
    // argument is written last, so it wins over a "name" in extra.
    uint64_t create(const std::string& name, json extra = json::object()) {
        extra["name"] = name;
        return grp::create(*state, as(admin, extra))["id"].get<uint64_t>();
    }
    // Goes through the member_add handler, so the right, parameter and cycle checks apply. The
    // tests use d.member instead when they need links that these checks would refuse.
    json add(uint64_t caller, uint64_t g, uint64_t m, const std::string& type) {
        return grp::member_add(*state, as(caller, {{"group_id", g}, {"member_id", m}, {"member_type", type}}));
    }
    // Reads the row with the highest id, so call it before anything else logs. "data" comes back
    // as the stored text and must be parsed before it is compared. A NULL workspace or user is
    // turned into -1, which keeps it apart from a stored 0.
    json last_activity() {
        auto text_of = [&](const char* col) {
            return this->text(std::string("SELECT ") + col + " FROM activity_log ORDER BY id DESC LIMIT 1");
        };
        return json{{"action", text_of("action")},
                    {"data", text_of("data")},
                    {"workspace_id", scalar("SELECT IFNULL(workspace_id, -1) FROM activity_log ORDER BY id DESC LIMIT 1")},
                    {"user_id", scalar("SELECT IFNULL(user_id, -1) FROM activity_log ORDER BY id DESC LIMIT 1")}};
    }
    // Taken before and after a call to show that it logged nothing.
    int64_t activity_count() { return scalar("SELECT COUNT(*) FROM activity_log"); }
};

TEST(DirGroupCrud, CreateStoresEffectiveWorkspaceList) {
    struct Case {
        json extra;
        json list;
        // Expected value of the groups.workspace_id column: the first id of the effective list, or
        // 0 when the list is empty.
        int64_t column;
        // Expected workspace of the activity row: the first id again, but NULL (read here as -1)
        // when the list is empty.
        int64_t activity_ws;
    };
    // A single workspace_id of 5 becomes the list [5]. An explicit empty workspace_ids beats
    // workspace_id 5, giving [], column 0 and no activity workspace. [3, 7] puts 3 in both
    // columns. A workspace_id of 0 counts as none given.
    const std::vector<Case> cases = {
        {{{"workspace_id", 5}}, json::array({5}), 5, 5},
        {{{"workspace_id", 5}, {"workspace_ids", json::array()}}, json::array(), 0, -1},
        {{{"workspace_ids", {3, 7}}}, json::array({3, 7}), 3, 3},
        {{{"workspace_id", 0}}, json::array(), 0, -1},
        {json::object(), json::array(), 0, -1},
    };
    for (const auto& tc : cases) {
        GroupDb d;
        json extra = tc.extra;
        // The padding checks that the name is trimmed before it is returned, stored and logged.
        extra["name"] = "  Support  ";
        json g = grp::create(*d.state, d.as(d.admin, extra));
        EXPECT_EQ(g["workspace_ids"], tc.list) << tc.extra;
        EXPECT_EQ(g["name"], "Support");
        EXPECT_EQ(g["description"], "");
        EXPECT_EQ(g["created_by"], d.admin);
        EXPECT_EQ(g["created_at"], g["updated_at"]);
        const std::string id = std::to_string(g["id"].get<uint64_t>());
        EXPECT_EQ(d.scalar("SELECT workspace_id FROM groups WHERE id = " + id), tc.column);
        // The data column holds the full record exactly as returned, while workspace_id is a
        // derived copy of part of it. A change to one has to keep the other in step.
        EXPECT_EQ(json::parse(d.text("SELECT data FROM groups WHERE id = " + id)), g);
        json act = d.last_activity();
        EXPECT_EQ(act["action"], "group.create");
        EXPECT_EQ(act["workspace_id"], tc.activity_ws);
        EXPECT_EQ(act["user_id"], static_cast<int64_t>(d.admin));
        // Compares the whole object, so the log entry must hold these three keys and nothing more.
        EXPECT_EQ(json::parse(act["data"].get<std::string>()),
                  (json{{"id", g["id"]}, {"name", "Support"}, {"workspace_ids", tc.list}}));
    }
}

// Separates three refusals: -32002 for a known caller without the right, -32001 for no caller at
// all, and -32602 for a field that create does not know, here "color".
TEST(DirGroupCrud, CreateNeedsGroupManageAndDecodes) {
    GroupDb d;
    uint64_t nobody = d.user("nobody");
    EXPECT_EQ(expect_error([&] { grp::create(*d.state, d.as(nobody, {{"name", "x"}})); }).code(), -32002);
    EXPECT_EQ(expect_error([&] { grp::create(*d.state, json{{"name", "x"}}); }).code(), -32001);
    // group_manage is enough to create a group, and created_by is an accepted field, unlike
    // "color" below.
    EXPECT_NO_THROW(grp::create(*d.state, d.as(d.manager, {{"name", "x"}, {"created_by", 4}})));
    auto bad = expect_error([&] { grp::create(*d.state, d.as(d.admin, {{"name", "x"}, {"color", "red"}})); });
    EXPECT_EQ(bad.code(), -32602);
    // Four calls used the name x and one row exists, so the refused calls wrote nothing.
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM groups WHERE name = 'x'"), 1);
}

TEST(DirGroupCrud, GetListAndFilter) {
    GroupDb d;
    // Starts from an empty table so that the list sizes below are exact. The admin's right
    // outlives this, since the creates that follow still pass the permission check.
    d.exec("DELETE FROM groups");
    uint64_t empty = d.create("empty", {{"workspace_ids", json::array()}});
    uint64_t five_seven = d.create("five_seven", {{"workspace_ids", {5, 7}}});
    uint64_t seven = d.create("seven", {{"workspace_ids", json::array({7})}});
    // Raw inserts give row shapes that create does not produce: no fields at all, the single
    // workspace_id form, a null workspace, and text that is not JSON.
    d.exec("INSERT INTO groups (workspace_id, name, data) VALUES (NULL, 'admins', '{}')");
    d.exec("INSERT INTO groups (workspace_id, name, data) VALUES (7, 'old7', '{\"workspace_id\":7}')");
    d.exec("INSERT INTO groups (workspace_id, name, data) VALUES (NULL, 'oldnull', '{\"workspace_id\":null}')");
    d.exec("INSERT INTO groups (workspace_id, name, data) VALUES (0, 'broken', 'not json')");

    EXPECT_EQ(grp::get(*d.state, {{"id", seven}})["name"], "seven");
    // An id sent as text is treated as missing, not converted, even when its digits name an
    // existing group.
    EXPECT_EQ(expect_error([&] { grp::get(*d.state, {{"id", std::to_string(seven)}}); }).text(), "id required");
    EXPECT_EQ(expect_error([&] { grp::get(*d.state, {{"id", 4242}}); }).code(), -32603);
    // The row exists but its data cannot be parsed. get reports that as -32603, the same code as
    // for an unknown id, whereas list leaves the row out.
    EXPECT_EQ(expect_error([&] {
                  grp::get(*d.state, {{"id", d.scalar("SELECT id FROM groups WHERE name = 'broken'")}});
              }).code(),
              -32603);

    // The raw rows carry no name in their JSON, so they get a label by shape: "?" when a
    // workspace_id key is present, even if null, and "{}" when it is not.
    auto names = [](const json& list) {
        std::vector<std::string> out;
        for (const auto& g : list) out.push_back(g.value("name", g.contains("workspace_id") ? "?" : "{}"));
        return out;
    };
    json all = grp::list(*d.state, json::object());
    EXPECT_EQ(all.size(), 6u);  // the unparsable row is left out
    // A filter of 0 and a filter given as text both count as no filter, so all six parsable rows
    // return.
    EXPECT_EQ(grp::list(*d.state, {{"workspace_id", 0}}).size(), 6u);
    EXPECT_EQ(grp::list(*d.state, {{"workspace_id", "5"}}).size(), 6u);
    // Groups bound to no workspace match every filter. For 5 that means "empty", the {} row and
    // the null row join five_seven, while seven and old7 drop out. For 7, old7 matches through its
    // single workspace_id, which gives the second "?".
    EXPECT_EQ(names(grp::list(*d.state, {{"workspace_id", 5}})),
              (std::vector<std::string>{"empty", "five_seven", "{}", "?"}));
    EXPECT_EQ(names(grp::list(*d.state, {{"workspace_id", 7}})),
              (std::vector<std::string>{"empty", "five_seven", "seven", "{}", "?", "?"}));
    (void)empty, (void)five_seven;
}

TEST(DirGroupCrud, UpdatePatchesRecordAndColumns) {
    GroupDb d;
    uint64_t g = d.create("before", {{"workspace_ids", json::array({4})}});
    // An update with only an id is valid: it returns the record as it was and still writes an
    // activity row, with an empty "changed" list.
    json same = grp::update(*d.state, d.as(d.manager, {{"id", g}}));
    EXPECT_EQ(same["name"], "before");
    EXPECT_EQ(json::parse(d.last_activity()["data"].get<std::string>()), (json{{"changed", json::array()}, {"id", g}}));

    json after = grp::update(*d.state, d.as(d.manager, {{"id", g}, {"name", "after"}, {"workspace_ids", json::array()}}));
    EXPECT_EQ(after["name"], "after");
    EXPECT_EQ(after["workspace_ids"], json::array());
    const std::string id = std::to_string(g);
    EXPECT_EQ(d.text("SELECT name FROM groups WHERE id = " + id), "before");  // the column keeps the first name
    // Emptying the list resets the column from 4 to 0, so unlike the name column this one follows
    // each update of the list.
    EXPECT_EQ(d.scalar("SELECT workspace_id FROM groups WHERE id = " + id), 0);
    EXPECT_EQ(json::parse(d.text("SELECT data FROM groups WHERE id = " + id)), after);
    json act = d.last_activity();
    EXPECT_EQ(act["action"], "group.update");
    // Key order in a JSON object does not affect equality, but array order does, so "changed" must
    // list name before workspace_ids.
    EXPECT_EQ(json::parse(act["data"].get<std::string>()),
              (json{{"changed", {"name", "workspace_ids"}}, {"id", g}}));

    // The column takes the first id in the order sent, not the smallest: [9, 2] gives 9.
    grp::update(*d.state, d.as(d.manager, {{"id", g}, {"workspace_ids", {9, 2}}}));
    EXPECT_EQ(d.scalar("SELECT workspace_id FROM groups WHERE id = " + id), 9);
    EXPECT_EQ(d.last_activity()["workspace_id"], 9);

    // The manager holds the right, so -32603 here comes from the unknown id and not from the
    // permission check.
    EXPECT_EQ(expect_error([&] { grp::update(*d.state, d.as(d.manager, {{"id", 4242}})); }).code(), -32603);
    uint64_t nobody = d.user("nobody");
    EXPECT_EQ(expect_error([&] { grp::update(*d.state, d.as(nobody, {{"id", g}, {"name", "x"}})); }).code(), -32002);
}

TEST(DirGroupCrud, DeleteRemovesMembershipRowsKeepsRights) {
    GroupDb d;
    uint64_t g4 = d.create("four"), other = d.create("other");
    d.member(g4, 100);                  // (4, user 100)
    d.member(other, g4, "group");       // (other, group 4)
    uint64_t third = d.create("third");
    d.member(third, g4, "user");        // a user whose id equals the group's: stays
    // Rights are not cleaned up with the group: the count further down still finds this row after
    // the delete.
    d.right(g4, "channel_manage");
    json r = grp::del(*d.state, json{{"id", g4}, {"caller_id", std::to_string(d.manager)}});
    EXPECT_EQ(r, (json{{"deleted", true}}));
    const std::string id = std::to_string(g4);
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM groups WHERE id = " + id), 0);
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM group_members WHERE group_id = " + id), 0);
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM group_members WHERE member_id = " + id + " AND member_type = 'group'"), 0);
    // Users and groups may share a number, so the cleanup has to match member_type as well as
    // member_id. Matching on the id alone would also drop this user's membership.
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM group_members WHERE member_id = " + id + " AND member_type = 'user'"), 1);
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM group_rights WHERE group_id = " + id), 1);
    json act = d.last_activity();
    EXPECT_EQ(act["action"], "group.delete");
    EXPECT_EQ(act["user_id"], static_cast<int64_t>(d.manager));  // the caller given as decimal text

    // Deleting an unknown id succeeds with the same answer, so a repeated delete is harmless to
    // the caller. An absent id is still an error.
    EXPECT_EQ(grp::del(*d.state, d.as(d.manager, {{"id", 4242}})), (json{{"deleted", true}}));
    EXPECT_EQ(expect_error([&] { grp::del(*d.state, d.as(d.manager, json::object())); }).text(), "id required");
    // A caller that is not a number or plain digits is no caller.
    for (json bad : {json("-3"), json("3x"), json(""), json("+"), json(2.0)})
        EXPECT_EQ(expect_error([&] { grp::del(*d.state, json{{"id", other}, {"caller_id", bad}}); }).code(), -32001)
            << bad;
    // One leading plus followed by digits is accepted as a caller, although a lone "+" was refused
    // above.
    EXPECT_NO_THROW(grp::del(*d.state, json{{"id", other}, {"caller_id", "+" + std::to_string(d.manager)}}));
}

TEST(DirGroupMembers, AddChecksInOrder) {
    GroupDb d;
    uint64_t nobody = d.user("nobody");
    // The right comes before the parameters.
    EXPECT_EQ(expect_error([&] { grp::member_add(*d.state, d.as(nobody, json::object())); }).code(), -32002);
    // Calls as the manager, who passes the right check, so the errors below come from the
    // parameters. Each call supplies one more field, which shows the order: group_id, member_id,
    // then member_type.
    auto err = [&](json p) { return expect_error([&] { grp::member_add(*d.state, d.as(d.manager, p)); }); };
    EXPECT_EQ(err(json::object()).data(), (json{{"field", "group_id"}, {"reason", "missing"}}));
    EXPECT_EQ(err({{"group_id", 1}}).text(), "member_id required");
    // A member_type of the wrong JSON type gets the "required" error, while a string that is not
    // one of the two words gets its own message with the value echoed back.
    EXPECT_EQ(err({{"group_id", 1}, {"member_id", 2}, {"member_type", 1}}).text(), "member_type required");
    // The comparison is case-sensitive, so "User" is not "user".
    auto upper = err({{"group_id", 1}, {"member_id", 2}, {"member_type", "User"}});
    EXPECT_EQ(upper.text(), "member_type must be 'user' or 'group'");
    EXPECT_EQ(upper.data(), (json{{"field", "member_type"}, {"got", "User"}}));
    // Self-membership is refused only for type "group". The same pair of numbers is accepted as a
    // user further down.
    auto self = err({{"group_id", 7}, {"member_id", 7}, {"member_type", "group"}});
    EXPECT_EQ(self.text(), "a group cannot contain itself");
    EXPECT_EQ(self.data(), (json{{"field", "member_id"}, {"group_id", 7}}));
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM group_members WHERE group_id = 7"), 0);

    json added = d.add(d.manager, 7, 7, "user");  // a user may share the group's id
    EXPECT_EQ(added["member_type"], "user");
    EXPECT_EQ(json::parse(d.text("SELECT data FROM group_members WHERE group_id = 7")), added);
    json act = d.last_activity();
    EXPECT_EQ(act["action"], "group.member.add");
    EXPECT_EQ(json::parse(act["data"].get<std::string>()),
              (json{{"group_id", 7}, {"member_id", 7}, {"member_type", "user"}}));
}

TEST(DirGroupMembers, CycleRefusalWithinTenLinks) {
    GroupDb d;
    std::vector<uint64_t> g;
    // Twelve groups, g0 to g11, joined by eleven links, so the distance from g0 to g_n is n links.
    for (int i = 0; i <= 11; ++i) g.push_back(d.create("g" + std::to_string(i)));
    for (int i = 0; i < 11; ++i) d.add(d.admin, g[i], g[i + 1], "group");  // g_i holds g_(i+1)

    auto two_three = expect_error([&] { d.add(d.admin, g[2], g[1], "group"); });  // g1 already holds g2
    EXPECT_EQ(two_three.code(), -32004);
    EXPECT_EQ(two_three.text(), "adding this group would create a membership cycle");
    // The search starts at the group being added and looks for the target. From g0 to g10 is 10
    // links, which is still within reach. From g0 to g11 is 11, so that add goes through and
    // leaves a real loop in the table; code that walks memberships must therefore end on loops by
    // itself.
    EXPECT_EQ(expect_error([&] { d.add(d.admin, g[10], g[0], "group"); }).code(), -32004);  // 10 links
    EXPECT_NO_THROW(d.add(d.admin, g[11], g[0], "group"));                                  // 11 links: not seen
}

TEST(DirGroupMembers, ReAddKeepsTheRowThatIsThere) {
    GroupDb d;
    uint64_t g = d.create("g");
    json first = d.add(d.manager, g, 5, "user");
    // Counted after the first add, so an equal count later proves that the repeat logged no
    // activity.
    int64_t before = d.activity_count();
    json again = d.add(d.manager, g, 5, "user");
    EXPECT_EQ(again, first);  // the stored member, with its first time
    EXPECT_EQ(d.activity_count(), before);
    // A group holds a given member number once, whatever its type. Adding 5 as a group while user
    // 5 is there is a conflict, and the stored type stays "user".
    auto clash = expect_error([&] { d.add(d.manager, g, 5, "group"); });
    EXPECT_EQ(clash.code(), -32004);
    EXPECT_EQ(d.text("SELECT member_type FROM group_members WHERE group_id = " + std::to_string(g)), "user");
}

TEST(DirGroupMembers, RemoveAndList) {
    GroupDb d;
    uint64_t g = d.create("g"), sub = d.create("sub");
    uint64_t alice = d.user("Alice"), gone = d.user("Gone");
    d.add(d.manager, g, alice, "user");
    d.add(d.manager, g, gone, "user");
    // No account is needed to add a user id; the membership row is stored anyway.
    d.add(d.manager, g, 999, "user");
    d.add(d.manager, g, sub, "group");
    d.exec("INSERT INTO groups (workspace_id, name, data) VALUES (NULL, 'admins', '{}')");
    uint64_t admins = d.scalar("SELECT id FROM groups WHERE name = 'admins'");
    d.add(d.admin, g, admins, "group");
    // Deletes the account directly in SQL, so the membership row stays behind and points at
    // nobody.
    d.exec("DELETE FROM users WHERE id = " + std::to_string(gone));

    json list = grp::member_list(*d.state, {{"group_id", g}});
    // Members whose name cannot be found are still listed. This size check matters for the lines
    // below: by_id would create a null entry for an absent member, and contains on null is false
    // too.
    ASSERT_EQ(list.size(), 5u);
    // Keyed by id so that the checks do not depend on list order. No entry is lost, because one
    // group cannot hold the same member id twice.
    std::map<uint64_t, json> by_id;
    for (const auto& m : list) by_id[m["member_id"].get<uint64_t>()] = m;
    EXPECT_EQ(by_id[alice]["member_name"], "Alice");
    EXPECT_EQ(by_id[sub]["member_name"], "sub");
    EXPECT_FALSE(by_id[gone].contains("member_name"));
    EXPECT_FALSE(by_id[999].contains("member_name"));
    EXPECT_FALSE(by_id[admins].contains("member_name"));
    EXPECT_EQ(expect_error([&] { grp::member_list(*d.state, json::object()); }).text(), "group_id required");

    // Parameters are checked before the right.
    uint64_t nobody = d.user("nobody");
    EXPECT_EQ(expect_error([&] { grp::member_remove(*d.state, d.as(nobody, json::object())); }).text(),
              "group_id required");
    EXPECT_EQ(expect_error([&] { grp::member_remove(*d.state, d.as(nobody, {{"group_id", g}, {"member_id", 1}})); })
                  .code(),
              -32002);
    EXPECT_EQ(grp::member_remove(*d.state, d.as(d.manager, {{"group_id", g}, {"member_id", alice}})),
              (json{{"removed", true}}));
    EXPECT_EQ(grp::member_remove(*d.state, d.as(d.manager, {{"group_id", g}, {"member_id", alice}})),
              (json{{"removed", false}}));
    // The second removal found no row, yet it is logged too, with "affected" 0.
    EXPECT_EQ(json::parse(d.last_activity()["data"].get<std::string>()),
              (json{{"affected", 0}, {"group_id", g}, {"member_id", alice}}));
}

TEST(DirGroupMembers, ResolveFlattensOnceAndEndsOnLoops) {
    GroupDb d;
    uint64_t u1 = d.user("one"), u2 = d.user("two");
    uint64_t g10 = d.create("10"), g11 = d.create("11"), g12 = d.create("12");
    // Group 10 holds 11 and 12, both hold user one, and 12 also holds 10 again. That loop is
    // written directly because member_add would refuse it. User one is reached by two paths but
    // must appear once.
    d.member(g10, g11, "group");
    d.member(g10, g12, "group");
    d.member(g11, u1);
    d.member(g12, u1);
    d.member(g12, g10, "group");
    d.member(g12, u2);
    d.member(g12, 999);  // no account: left out
    json got = grp::members_resolve(*d.state, {{"group_id", g10}});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["name"], "one");
    EXPECT_EQ(got[1]["name"], "two");
    // An unknown group resolves to an empty list, not an error.
    EXPECT_EQ(grp::members_resolve(*d.state, {{"group_id", 4242}}), json::array());

    // A long chain needs no deep recursion.
    d.exec("CREATE TEMP TABLE n(i INTEGER)");
    // Builds 50000 links, from 100001 holding 100002 up to 150000 holding 150001. The only user
    // sits in the last group, so finding it means the whole chain was walked, with no depth limit
    // like the one in the cycle check.
    d.exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 50000) "
           "INSERT INTO group_members (group_id, member_id, member_type, data) "
           "SELECT 100000 + i, 100001 + i, 'group', '{}' FROM c");
    d.member(150001, u2);
    json deep = grp::members_resolve(*d.state, {{"group_id", 100001}});
    ASSERT_EQ(deep.size(), 1u);
    EXPECT_EQ(deep[0]["name"], "two");
}

TEST(DirGroupRights, SetStoresListsAndReplacesWhole) {
    GroupDb d;
    uint64_t g = d.create("g");
    // Covers how workspace lists are read: in a mixed list the text, negative and fractional items
    // are dropped and repeats are kept, so the first becomes [3, 3]. An absent or null list is
    // stored as []. The last two items name the same right.
    json set = grp::rights_set(*d.state, d.as(d.admin, {{"group_id", g}, {"rights", json::parse(R"([
        {"right": "channel_manage", "workspace_ids": [3, "4", -1, 2.5, 3]},
        {"right": "group_manage"},
        {"right": "workspace_admin", "workspace_ids": null},
        {"right": "workspace_manage", "workspace_ids": [1]},
        {"right": "workspace_manage", "workspace_ids": [2]}])")}}));
    // The reply echoes each item sent, five here, while the table keeps one row per right and so
    // ends with four. The later workspace_manage wins, leaving [2].
    ASSERT_EQ(set.size(), 5u);
    EXPECT_EQ(set[0], (json{{"group_id", g}, {"right", "channel_manage"}, {"workspace_ids", json::array({3, 3})}}));
    const std::string id = std::to_string(g);
    EXPECT_EQ(d.text("SELECT workspace_ids FROM group_rights WHERE right = 'channel_manage' AND group_id = " + id),
              "[3,3]");
    EXPECT_EQ(d.text("SELECT workspace_ids FROM group_rights WHERE right = 'group_manage' AND group_id = " + id), "[]");
    EXPECT_EQ(d.text("SELECT workspace_ids FROM group_rights WHERE right = 'workspace_manage' AND group_id = " + id),
              "[2]");
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM group_rights WHERE group_id = " + id), 4);
    json act = d.last_activity();
    EXPECT_EQ(act["action"], "group.rights.set");
    // The logged count is that of the items sent, not of the rows stored.
    EXPECT_EQ(json::parse(act["data"].get<std::string>())["rights_count"], 5);
    EXPECT_EQ(grp::rights_get(*d.state, {{"group_id", g}}).size(), 4u);

    // Setting replaces the whole set, so an empty array is the way to clear a group's rights.
    EXPECT_EQ(grp::rights_set(*d.state, d.as(d.admin, {{"group_id", g}, {"rights", json::array()}})), json::array());
    EXPECT_EQ(grp::rights_get(*d.state, {{"group_id", g}}), json::array());
    EXPECT_EQ(json::parse(d.last_activity()["data"].get<std::string>())["rights_count"], 0);
}

TEST(DirGroupRights, BadItemsLeaveThePreviousRights) {
    GroupDb d;
    uint64_t g = d.create("g");
    // The state that each refused call below must leave untouched.
    grp::rights_set(*d.state, d.as(d.admin, {{"group_id", g}, {"rights", json::array({json{{"right", "admin"}}})}}));
    int64_t acts = d.activity_count();
    struct Case {
        json rights;
        int code;
        // Null means that the error's data is not compared for this case.
        json data;
    };
    const json ws_invalid = {{"field", "rights[].workspace_ids"}, {"reason", "invalid"}};
    const json right_missing = {{"field", "rights[].right"}, {"reason", "missing"}};
    // Names must match exactly, so "Admin" and "admin " are unknown rights. A list that loses all
    // its items is refused, because storing [] would make it equal to no list given. Two cases put
    // a valid item first, to show that nothing is written before the whole array is checked.
    const std::vector<Case> cases = {
        {json::parse(R"([{"right": "group_manage"}, {"right": "Admin"}])"), -32603, nullptr},
        {json::parse(R"([{"right": "admin "}])"), -32603, nullptr},
        {json::parse(R"([{"right": 5}])"), -32602, right_missing},
        {json::parse(R"([{"right": "group_manage"}, "admin"])"), -32602, right_missing},
        {json::parse(R"([{"right": "workspace_admin", "workspace_ids": "3"}])"), -32602, ws_invalid},
        {json::parse(R"([{"right": "workspace_admin", "workspace_ids": ["4"]}])"), -32602, ws_invalid},
        {json::parse(R"([{"right": "workspace_admin", "workspace_ids": [-1, 2.5]}])"), -32602, ws_invalid},
        {json::parse(R"([{"right": "workspace_admin", "workspace_ids": {"a": 1}}])"), -32602, ws_invalid},
    };
    for (const auto& tc : cases) {
        auto e = expect_error([&] { grp::rights_set(*d.state, d.as(d.admin, {{"group_id", g}, {"rights", tc.rights}})); });
        EXPECT_EQ(e.code(), tc.code) << tc.rights;
        if (!tc.data.is_null()) {
            EXPECT_EQ(e.data(), tc.data) << tc.rights;
        }
        // The cases share one database, so this runs after each of them: a leak from one would
        // otherwise show up only in a later case.
        EXPECT_EQ(grp::rights_get(*d.state, {{"group_id", g}}),
                  json::array({json{{"group_id", g}, {"right", "admin"}, {"workspace_ids", json::array()}}}))
            << tc.rights;
    }
    EXPECT_EQ(d.activity_count(), acts);
}

TEST(DirGroupRights, OnlyAdminsSetRightsAndParametersComeFirst) {
    GroupDb d;
    uint64_t g = d.create("g");
    uint64_t nobody = d.user("nobody");
    // This caller has no rights at all but still gets the parameter error, as with member_remove
    // and unlike member_add.
    EXPECT_EQ(expect_error([&] { grp::rights_set(*d.state, d.as(nobody, {{"group_id", g}, {"rights", json::object()}})); })
                  .text(),
              "rights array required");
    EXPECT_EQ(expect_error([&] { grp::rights_set(*d.state, d.as(nobody, {{"rights", json::array()}})); }).text(),
              "group_id required");
    // group_manage is not enough here. The message carries the method name, so the text depends on
    // both the caller and the action.
    auto refused = expect_error(
        [&] { grp::rights_set(*d.state, d.as(d.manager, {{"group_id", g}, {"rights", json::array()}})); });
    EXPECT_EQ(refused.text(), "caller '" + std::to_string(d.manager) + "' lacks permission for 'group.rights.set'");

    // Admin through a nested group is admin.
    uint64_t top = d.create("top"), mid = d.create("mid");
    // The right sits on top, mid is a member of top, and the user belongs only to mid. The check
    // must climb two levels to find it.
    d.right(top, "admin");
    d.member(top, mid, "group");
    uint64_t nested = d.user("nested");
    d.member(mid, nested);
    EXPECT_NO_THROW(grp::rights_set(*d.state, d.as(nested, {{"group_id", g}, {"rights", json::array()}})));
    EXPECT_EQ(grp::rights_get(*d.state, {{"group_id", 4242}}), json::array());
}

// A group manager who could join or edit such a group could gain the admin right that way. The
// refusal covers groups holding the right and groups nested inside them.
TEST(DirGroupAdminGroups, GroupManagersCannotTouchAdministratorGroups) {
    GroupDb d;
    uint64_t admins = d.create("admins"), inner = d.create("inner"), plain = d.create("plain");
    d.right(admins, "admin");
    d.add(d.admin, admins, inner, "group");  // members of inner are administrators too
    // Two groups by four actions gives eight refusals, each expected to name its own action.
    for (uint64_t g : {admins, inner}) {
        for (const char* action : {"group.member.add", "group.member.remove", "group.update", "group.delete"}) {
            auto e = expect_error([&] {
                std::string a = action;
                json p = d.as(d.manager, {{"group_id", g}, {"member_id", d.manager}, {"member_type", "user"}, {"id", g}});
                if (a == "group.member.add") grp::member_add(*d.state, p);
                else if (a == "group.member.remove") grp::member_remove(*d.state, {{"group_id", g}, {"member_id", 1}, {"caller_id", d.manager}});
                else if (a == "group.update") grp::update(*d.state, d.as(d.manager, {{"id", g}, {"name", "mine"}}));
                else grp::del(*d.state, d.as(d.manager, {{"id", g}}));
            });
            EXPECT_EQ(e.code(), -32002) << action;
            EXPECT_EQ(e.text(), "caller '" + std::to_string(d.manager) + "' lacks permission for '" + action + "'");
        }
    }
    // Confirms in the table that none of the refused adds left the manager in either group.
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM group_members WHERE member_id = " + std::to_string(d.manager) +
                       " AND group_id IN (" + std::to_string(admins) + "," + std::to_string(inner) + ")"),
              0);
    // Administrators may; ordinary groups stay open to group managers.
    EXPECT_NO_THROW(d.add(d.admin, admins, d.user("new admin"), "user"));
    // plain holds no admin right and sits in no group that does, so group_manage is enough, even
    // for managers adding themselves.
    EXPECT_NO_THROW(d.add(d.manager, plain, d.manager, "user"));
    EXPECT_NO_THROW(grp::update(*d.state, d.as(d.manager, {{"id", plain}, {"name", "renamed"}})));
}

}  // namespace

// ---- over rpc.sock in development mode ----
namespace {

using dirtest::code_of;
using dirtest::ServerDb;

TEST(DirGroupServer, DevelopmentModeRoutesEveryMethodWithoutACaller) {
    th::ServerOptions opts;
    opts.args = {"--auth-mode", "dev"};
    th::Server srv(opts);
    // Opens the running server's own database file, so the test can check rows that the replies do
    // not show.
    ServerDb db(srv.db_path);

    json ws = srv.rpc("workspace.create", {{"name", "W"}});
    // An assertion that stops the test, because the next lines read the id out of the result.
    ASSERT_EQ(code_of(ws), 0) << ws;
    const std::string ws_id = std::to_string(ws["result"]["id"].get<uint64_t>());
    // With no caller there is nobody to enrol, so the workspace starts without members. With
    // caller 5 below, user 5 becomes its member.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM workspace_members WHERE workspace_id = " + ws_id), 0);
    json ws2 = srv.rpc("workspace.create", {{"name", "W2"}, {"caller_id", 5}});
    EXPECT_EQ(db.scalar("SELECT user_id FROM workspace_members WHERE workspace_id = " +
                        std::to_string(ws2["result"]["id"].get<uint64_t>())),
              5);

    json g = srv.rpc("group.create", {{"name", "G"}, {"created_by", 4}})["result"];
    // With no caller, created_by is taken from the parameters. A caller overrides it, so 9 beats
    // 4, and with neither it is null.
    EXPECT_EQ(g["created_by"], 4);
    EXPECT_EQ(srv.rpc("group.create", {{"name", "G"}, {"created_by", 4}, {"caller_id", 9}})["result"]["created_by"], 9);
    EXPECT_TRUE(srv.rpc("group.create", {{"name", "H"}})["result"]["created_by"].is_null());
    const uint64_t gid = g["id"].get<uint64_t>();

    json u = srv.rpc("user.create", {{"name", "U"}, {"caller_id", 77}});  // a caller without rights passes too
    ASSERT_EQ(code_of(u), 0) << u;
    const uint64_t uid = u["result"]["id"].get<uint64_t>();

    // The order matters: the member is added before the list, resolve and remove calls, and the
    // deletes come last because earlier calls need those ids.
    const std::vector<std::pair<std::string, json>> calls = {
        {"user.get", {{"id", uid}}},
        {"user.list", json::object()},
        {"user.update", {{"id", uid}, {"alias", "u"}}},
        {"user.permissions", {{"user_id", uid}}},
        {"workspace.get", {{"id", ws["result"]["id"]}}},
        {"workspace.list", json::object()},
        {"workspace.update", {{"id", ws["result"]["id"]}, {"name", "W!"}}},
        {"group.get", {{"id", gid}}},
        {"group.list", {{"workspace_id", 3}}},
        {"group.update", {{"id", gid}, {"description", "d"}}},
        {"group.member.add", {{"group_id", gid}, {"member_id", uid}, {"member_type", "user"}}},
        {"group.member.list", {{"group_id", gid}}},
        {"group.members.resolve", {{"group_id", gid}}},
        {"group.rights.set", {{"group_id", gid}, {"rights", json::parse(R"([{"right": "admin"}])")}}},
        {"group.rights.get", {{"group_id", gid}}},
        {"group.member.remove", {{"group_id", gid}, {"member_id", uid}}},
        {"group.delete", {{"id", gid}, {"caller_id", "12"}}},
        {"workspace.delete", {{"id", ws["result"]["id"]}}},
        {"user.delete", {{"id", uid}}},
    };
    for (const auto& [method, params] : calls) {
        json r = srv.rpc(method, params);
        EXPECT_EQ(code_of(r), 0) << method << ": " << r;
    }
    // The caller was sent as the text "12" and is stored as a number.
    EXPECT_EQ(db.scalar("SELECT user_id FROM activity_log WHERE action = 'group.delete'"), 12);
    // A caller beyond the SQL integer range: the change stands, its activity row is not written
    // with a wrapped id.
    json big = srv.rpc("group.delete", {{"id", 4242}, {"caller_id", "9223372036854775808"}});
    EXPECT_EQ(big["result"], (json{{"deleted", true}})) << big;
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM activity_log WHERE user_id < 0"), 0);
    // The user was deleted in the loop above; asking for the permissions of a missing user gives
    // an empty list, not an error.
    EXPECT_EQ(srv.rpc("user.permissions", {{"user_id", uid}})["result"], json::array());

    json bad = srv.rpc("group.get", {{"id", "1"}});
    EXPECT_EQ(bad["error"]["code"], -32602);
    // Over the socket the structured error data arrives too, and an id of the wrong type is
    // reported as missing.
    EXPECT_EQ(bad["error"]["data"], (json{{"field", "id"}, {"reason", "missing"}}));
    EXPECT_EQ(srv.rpc("group.member.add", {{"group_id", 1}, {"member_id", 1}, {"member_type", "group"}})["error"]["message"],
              "a group cannot contain itself");
}

}  // namespace
