// Aliases of accounts that make themselves, black-box through the server in proxy mode: a first
// user.me and sarvel.users.claim_federated never take an alias another account holds, so a name
// that resolves to a person keeps resolving to that person; an administrator may still give one
// alias to two accounts.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db.hpp"
#include "support/fake_proxy.hpp"
#include "support/harness.hpp"

namespace {

using json = nlohmann::json;
using th::FakeProxy;

using th::code_of;

// The server on a home of the test's own (so that it can start again on the same database, with
// empty caches), its first account (the administrator, by the first-user rule) and a stand-in
// proxy listing the people a claim may materialise.
struct Directory {
    th::TempDir home;
    std::unique_ptr<th::Server> srv;
    FakeProxy proxy{home.path + "/s", json{{"users", json::array({FakeProxy::user(1, "mallory", "carol"),
                                                                   FakeProxy::user(2, "trent", "Carol"),
                                                                   FakeProxy::user(3, "peggy", "peggy"),
                                                                   FakeProxy::user(4, "victor", "Vic")})}}};
    const std::string root = "root@corp.example";

    Directory() {
        start();
        json me = srv->rpc_as(root, "user.me");
        EXPECT_EQ(code_of(me), 0) << me.dump();
    }
    void start() {
        srv.reset();
        th::ServerOptions o;
        o.home = home.path;
        srv = std::make_unique<th::Server>(o);
    }
    json call(const std::string& method, const json& params) const {
        json r = srv->rpc_as(root, method, params);
        EXPECT_EQ(code_of(r), 0) << method << " " << r.dump();
        return r["result"];
    }
    json create(const std::string& name, const std::string& email, const std::string& alias) const {
        return call("user.create", {{"name", name}, {"email", email}, {"alias", alias}})["id"];
    }
    // Whom `name` names now: a user id, or null for nobody.
    json whom(const std::string& name) const {
        json r = srv->rpc_as(name, "auth.whoami");
        if (code_of(r) == -32002) return nullptr;
        EXPECT_EQ(code_of(r), 0) << r.dump();
        return r["result"]["user_id"];
    }
    // The account's alias column and stored record agree, and user.get shows the record.
    void expect_row(const json& id, const std::string& alias, const std::string& name) const {
        auto c = db::Connection::open_read_only(srv->db_path);
        auto st = c.prepare("SELECT alias, data FROM users WHERE id = ?1");
        st.bind(1, id.get<int64_t>());
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_text(0), alias);
        const json rec = json::parse(st.get_text(1));
        EXPECT_EQ(rec.at("alias"), alias);
        EXPECT_EQ(rec.at("name"), name);
        EXPECT_EQ(rec.at("id"), id);
        const json got = call("user.get", {{"id", id}});  // with the presence a caller may see
        for (const char* key : {"alias", "email", "id", "name"}) EXPECT_EQ(got.at(key), rec.at(key)) << key;
    }
};

// Self-made accounts one after another on one directory: what alias each gets, and whom the names
// concerned name afterwards (by label: the administrator's Carol and Peggy, or an earlier row's).
TEST(AliasClaim, SelfMadeAccountsNeverTakeAHeldAlias) {
    Directory d;
    std::map<std::string, json> ids = {{"Carol", d.create("Carol", "carol@corp.example", "carol")},
                                       {"Peggy", d.create("Peggy", "peggy@corp.example", "peggy-p")}};
    struct Row {
        std::string what;
        bool claim;       // sarvel.users.claim_federated of `who`, else user.me as `who`
        std::string who;
        std::string label;
        std::string alias, name;
        std::vector<std::pair<std::string, std::string>> names;  // name -> label of whom it names
    };
    const std::vector<Row> rows = {
        {"the local part is another's alias", false, "carol@evil.example", "evil", "", "carol", {{"carol", "Carol"}}},
        {"a second self-made account with it", false, "carol@other.example", "other", "", "carol", {{"carol", "Carol"}}},
        {"a free local part", false, "dave@a.example", "dave-a", "dave", "dave", {{"dave", "dave-a"}}},
        {"the local part a self-made account took", false, "dave@b.example", "dave-b", "", "dave", {{"dave", "dave-a"}}},
        {"another case is another name", false, "Carol@c.example", "Carol-c", "Carol", "Carol",
         {{"Carol", "Carol-c"}, {"carol", "Carol"}}},
        {"claim: the display name is another's alias", true, "mallory", "mallory", "", "carol",
         {{"carol", "Carol"}, {"mallory", "mallory"}}},
        {"claim: the display name a self-made account took", true, "trent", "trent", "", "Carol",
         {{"Carol", "Carol-c"}}},
        {"claim: a display name only like another's alias", true, "peggy", "peggy", "peggy", "peggy",
         {{"peggy", "peggy"}, {"peggy-p", "Peggy"}}},
        {"claim: a free display name", true, "victor", "victor", "Vic", "Vic", {{"Vic", "victor"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json id;
        if (row.claim) {
            json claimed = d.call("sarvel.users.claim_federated", {{"username", row.who}});
            EXPECT_EQ(claimed["already_existed"], false);
            id = claimed["id"];
        } else {
            json me = d.srv->rpc_as(row.who, "user.me");
            ASSERT_EQ(code_of(me), 0) << me.dump();
            id = me["result"]["user"]["id"];
            EXPECT_EQ(me["result"]["user"]["alias"], row.alias);
        }
        ASSERT_TRUE(id.is_number_integer()) << id;
        ids[row.label] = id;
        d.expect_row(id, row.alias, row.name);
        EXPECT_EQ(d.whom(row.who), id);  // found by its identity, whatever its alias
        for (const auto& [name, label] : row.names) EXPECT_EQ(d.whom(name), ids.at(label)) << name;
    }

    // The same from the database alone, with every cache empty.
    d.start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto& [name, label] : row.names) EXPECT_EQ(d.whom(name), ids.at(label)) << name;
    }
    // Carol signs in by her alias and finds her own account, not a fresh one; a name claimed is
    // local from then on.
    EXPECT_EQ(d.srv->rpc_as("carol", "user.me")["result"]["user"]["id"], ids.at("Carol"));
    EXPECT_EQ(d.srv->rpc_as("peggy-p", "user.me")["result"]["user"]["id"], ids.at("Peggy"));
    EXPECT_EQ(d.call("sarvel.users.claim_federated", {{"username", "victor"}}),
              (json{{"already_existed", true}, {"id", ids.at("victor")}}));
    EXPECT_EQ(d.call("sarvel.users.available", json::object())["federated_count"], 0);
}

// An administrator's user.create and user.update may still give two accounts one alias, which then
// names nobody; a self-made account that comes later takes none of it.
TEST(AliasClaim, AdministratorsMayStillShareAnAlias) {
    Directory d;
    const json erin = d.create("Erin", "erin@corp.example", "erin");
    const json twin = d.create("Twin", "twin@corp.example", "twin");
    EXPECT_EQ(d.whom("erin"), erin);
    EXPECT_EQ(d.call("user.update", {{"id", twin}, {"alias", "erin"}})["alias"], "erin");
    EXPECT_EQ(d.whom("erin"), nullptr);
    d.expect_row(d.create("Third", "third@corp.example", "erin"), "erin", "Third");

    json me = d.srv->rpc_as("erin@evil.example", "user.me");
    ASSERT_EQ(code_of(me), 0) << me.dump();
    d.expect_row(me["result"]["user"]["id"], "", "erin");
    EXPECT_EQ(d.whom("erin@corp.example"), erin);
    EXPECT_EQ(d.whom("twin@corp.example"), twin);
}

// First calls of people with one local part at the same time: the check and the insert are one
// hold, so exactly one of them gets the alias, and it names that one.
TEST(AliasClaim, ConcurrentFirstCallsLeaveOneHolder) {
    Directory d;
    const std::vector<std::string> people = {"frank@a.example", "frank@b.example", "frank@c.example",
                                             "frank@d.example"};
    std::vector<json> answers(people.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < people.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = d.srv->rpc_as(people[i], "user.me"); });
    for (auto& t : threads) t.join();
    json holder;
    int holders = 0;
    for (const auto& a : answers) {
        ASSERT_EQ(code_of(a), 0) << a.dump();
        const json& user = a["result"]["user"];
        EXPECT_EQ(user["name"], "frank");
        if (user["alias"] == "frank") {
            ++holders;
            holder = user["id"];
        } else {
            EXPECT_EQ(user["alias"], "");
        }
    }
    EXPECT_EQ(holders, 1);
    EXPECT_EQ(d.whom("frank"), holder);
}

}  // namespace
