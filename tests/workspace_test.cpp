// Workspaces, called directly on a database built by db::open (development mode off).
#include <gtest/gtest.h>

#include <string>

#include "directory_fixture.hpp"
#include "handlers/workspace.hpp"

namespace {

using dirtest::DirDb;
using dirtest::expect_error;
using json = nlohmann::json;
namespace wsp = handlers::workspace;

// Each test builds its own WsDb, calls the handlers directly with JSON parameters, then checks
// both the returned JSON and the rows behind it.
struct WsDb : DirDb {
    // Initialised after the DirDb base is constructed, so the database is already there when this
    // user is added.
    uint64_t manager = user_with("workspace_manage", "[99]");  // its list does not matter
    // Takes params by value, so the caller's JSON stays untouched, and overwrites any caller_id
    // already in it. A braced list such as {{"name", "x"}} arrives as an object, because each
    // element is a pair that starts with a string.
    json as(uint64_t caller, json params) {
        params["caller_id"] = caller;
        return params;
    }
    // Picks the newest entry by highest id, with one query per column, so nothing may write to the
    // log between them. A NULL workspace or user reads as -1, which no real id equals.
    json last_activity() {
        return json{{"action", text("SELECT action FROM activity_log ORDER BY id DESC LIMIT 1")},
                    {"data", json::parse(text("SELECT data FROM activity_log ORDER BY id DESC LIMIT 1"))},
                    {"workspace_id", scalar("SELECT IFNULL(workspace_id, -1) FROM activity_log ORDER BY id DESC LIMIT 1")},
                    {"user_id", scalar("SELECT IFNULL(user_id, -1) FROM activity_log ORDER BY id DESC LIMIT 1")}};
    }
};

TEST(DirWorkspaceCrud, CreateWritesRowMemberAndActivity) {
    WsDb d;
    json ws = wsp::create(*d.state, d.as(d.manager, {{"name", " Help desk "}}));
    const uint64_t id = ws["id"].get<uint64_t>();
    const std::string sid = std::to_string(id);
    // The name was sent with a space at each end and comes back trimmed.
    EXPECT_EQ(ws["name"], "Help desk");
    EXPECT_EQ(ws["description"], "");
    EXPECT_EQ(ws["avatar_url"], "");
    EXPECT_EQ(ws["created_at"], ws["updated_at"]);
    // The data column holds the same JSON that the call returned, while name and created_at are
    // also kept in columns of their own, so the copies must agree.
    EXPECT_EQ(json::parse(d.text("SELECT data FROM workspaces WHERE id = " + sid)), ws);
    EXPECT_EQ(d.text("SELECT name FROM workspaces WHERE id = " + sid), "Help desk");
    EXPECT_EQ(d.text("SELECT created_at FROM workspaces WHERE id = " + sid), ws["created_at"]);
    // The creator becomes a member of the new workspace.
    EXPECT_EQ(d.scalar("SELECT user_id FROM workspace_members WHERE workspace_id = " + sid),
              static_cast<int64_t>(d.manager));
    EXPECT_EQ(d.text("SELECT data FROM workspace_members WHERE workspace_id = " + sid), "{}");
    EXPECT_EQ(d.last_activity(), (json{{"action", "workspace.create"},
                                       {"data", {{"id", id}, {"name", "Help desk"}}},
                                       {"workspace_id", id},
                                       {"user_id", d.manager}}));

    uint64_t plain = d.user("plain");
    uint64_t other_rights = d.user_with("channel_manage");
    EXPECT_EQ(expect_error([&] { wsp::create(*d.state, d.as(plain, {{"name", "x"}})); }).text(),
              "caller '" + std::to_string(plain) + "' lacks permission for 'workspace.create'");
    EXPECT_EQ(expect_error([&] { wsp::create(*d.state, d.as(other_rights, {{"name", "x"}})); }).code(), -32002);
    // With no caller_id at all the code is -32001, distinct from the -32002 of a known caller
    // without the right.
    EXPECT_EQ(expect_error([&] { wsp::create(*d.state, json{{"name", "x"}}); }).code(), -32001);
    EXPECT_EQ(expect_error([&] { wsp::create(*d.state, d.as(d.manager, {{"name", "x"}, {"color", "red"}})); }).code(),
              -32602);
    // Still the one row from the start: none of the four refused calls left anything behind.
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM workspaces"), 1);
}

TEST(DirWorkspaceCrud, GetAndList) {
    WsDb d;
    EXPECT_EQ(wsp::list(*d.state, json::object()), json::array());
    // Rows are inserted directly to fix their created_at. Ids run 1, 2, 3 for 2020, 2030, 2025, so
    // neither id order matches the expected newest-first order of 2030, 2025, 2020.
    d.exec("INSERT INTO workspaces (name, data, created_at) VALUES ('old', '{\"name\":\"old\"}', '2020-01-01 00:00:00')");
    d.exec("INSERT INTO workspaces (name, data, created_at) VALUES ('new', '{\"name\":\"new\"}', '2030-01-01 00:00:00')");
    d.exec("INSERT INTO workspaces (name, data, created_at) VALUES ('', '', '2025-01-01 00:00:00')");
    json all = wsp::list(*d.state, json::object());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["name"], "new");
    // A row with empty data is listed as null and keeps its place, while get on the same row fails
    // with -32603.
    EXPECT_TRUE(all[1].is_null());
    EXPECT_EQ(all[2]["name"], "old");

    EXPECT_EQ(wsp::get(*d.state, {{"id", 1}})["name"], "old");
    // Row 1 exists, but an id sent as a string counts as missing.
    EXPECT_EQ(expect_error([&] { wsp::get(*d.state, {{"id", "1"}}); }).text(), "id required");
    EXPECT_EQ(expect_error([&] { wsp::get(*d.state, {{"id", 77}}); }).text(), "Workspace 77 not found");
    EXPECT_EQ(expect_error([&] { wsp::get(*d.state, {{"id", 3}}); }).code(), -32603);
    // This is 2^63, one more than the largest signed 64-bit integer SQLite can store, and it gives
    // an internal error rather than "not found".
    EXPECT_EQ(expect_error([&] { wsp::get(*d.state, {{"id", 9223372036854775808ull}}); }).code(), -32603);
}

TEST(DirWorkspaceCrud, UpdatePatchesAndLogsChangedKeys) {
    WsDb d;
    json ws = wsp::create(*d.state, d.as(d.manager, {{"name", "Desk"}, {"description", "d"}}));
    const uint64_t id = ws["id"].get<uint64_t>();
    // An update carrying only the id succeeds and is still logged, with an empty list of changed
    // keys.
    json same = wsp::update(*d.state, d.as(d.manager, {{"id", id}}));
    EXPECT_EQ(same["name"], "Desk");
    EXPECT_EQ(d.last_activity()["data"], (json{{"changed", json::array()}, {"id", id}}));

    json changed =
        wsp::update(*d.state, d.as(d.manager, {{"id", id}, {"name", "Counter"}, {"avatar_url", "pic"}, {"description", "d"}}));
    EXPECT_EQ(changed["name"], "Counter");
    EXPECT_EQ(changed["avatar_url"], "pic");
    EXPECT_EQ(d.text("SELECT name FROM workspaces WHERE id = " + std::to_string(id)), "Counter");
    EXPECT_EQ(json::parse(d.text("SELECT data FROM workspaces WHERE id = " + std::to_string(id))), changed);
    // The list names the keys that were sent, not the values that differ: description was "d"
    // before and after. Its order is neither that of the call nor alphabetical.
    EXPECT_EQ(d.last_activity()["data"], (json{{"changed", {"name", "description", "avatar_url"}}, {"id", id}}));
    EXPECT_EQ(d.last_activity()["workspace_id"], id);

    // The right is checked before the row is looked up.
    uint64_t plain = d.user("plain");
    EXPECT_EQ(expect_error([&] { wsp::update(*d.state, d.as(plain, {{"id", 4242}})); }).code(), -32002);
    EXPECT_EQ(expect_error([&] { wsp::update(*d.state, d.as(d.manager, {{"id", 4242}})); }).text(),
              "Workspace 4242 not found");
    EXPECT_EQ(expect_error([&] { wsp::update(*d.state, d.as(d.manager, {{"id", id}, {"color", "x"}})); }).code(), -32602);
}

TEST(DirWorkspaceCrud, DeleteRemovesOnlyTheRow) {
    WsDb d;
    json ws = wsp::create(*d.state, d.as(d.manager, {{"name", "Desk"}}));
    const uint64_t id = ws["id"].get<uint64_t>();
    // Counted after the create, so only what the deletes add shows up below.
    const int64_t acts = d.scalar("SELECT COUNT(*) FROM activity_log");
    uint64_t plain = d.user("plain");
    EXPECT_EQ(expect_error([&] { wsp::del(*d.state, d.as(plain, {{"id", id}})); }).code(), -32002);
    // The caller has no right either, yet the missing id is what gets reported, so the id is
    // checked first.
    EXPECT_EQ(expect_error([&] { wsp::del(*d.state, d.as(plain, json::object())); }).text(), "id required");

    // Unlike id, caller_id is accepted as a string of digits.
    EXPECT_EQ(wsp::del(*d.state, json{{"id", id}, {"caller_id", std::to_string(d.manager)}}), (json{{"deleted", true}}));
    EXPECT_EQ(d.last_activity(), (json{{"action", "workspace.delete"}, {"data", {{"id", id}}}, {"workspace_id", id},
                                       {"user_id", d.manager}}));
    // The creator's membership row outlives the workspace.
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM workspace_members WHERE workspace_id = " + std::to_string(id)), 1);
    // Deleting a missing workspace is not an error: it answers false and adds no activity, hence
    // acts + 1 after two permitted deletes.
    EXPECT_EQ(wsp::del(*d.state, d.as(d.manager, {{"id", id}})), (json{{"deleted", false}}));
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM activity_log"), acts + 1);
    EXPECT_EQ(expect_error([&] { wsp::get(*d.state, {{"id", id}}); }).code(), -32003);
}

}  // namespace
