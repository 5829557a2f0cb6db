// The user directory, called directly on a database built by db::open (development mode off):
// records, columns, the rights that creating, changing and deleting users need, and the identity
// caches that a change must clear.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "directory_fixture.hpp"
#include "handlers/user.hpp"
#include "json_text.hpp"

namespace {

using dirtest::DirDb;
using dirtest::expect_error;
using json = nlohmann::json;
namespace usr = handlers::user;

// user.get answers with the record's own text; the reply would write it out as this.
json get_user(AppState& state, json params) { return json::parse(json_text::dump(usr::get(state, std::move(params)))); }

// The admin row is written during construction, after the DirDb base it relies on, so no test
// starts with an empty users table. Compare row counts with one taken earlier rather than with
// fixed numbers.
struct UserDb : DirDb {
    uint64_t admin = user_with("admin");
    // Sets caller_id on its own copy of params, replacing one that is already there. A call meant
    // to have no caller must bypass this helper, as CreateRefusals does.
    json as(uint64_t caller, json params) {
        params["caller_id"] = caller;
        return params;
    }
    // Returns only the id. A refusal from usr::create passes straight through, so the helper can
    // stand inside expect_error for a duplicate e-mail and inside EXPECT_NO_THROW for a repeated
    // alias.
    uint64_t create(json params) { return usr::create(*state, as(admin, std::move(params)))["id"].get<uint64_t>(); }
    std::string col(const std::string& column, uint64_t id) {
        return text("SELECT " + column + " FROM users WHERE id = " + std::to_string(id));
    }
    // insert_if_current wants the generation a lookup reported, so the lookup comes first even
    // though its value is ignored. The role plays no part: the tests look only at whether an entry
    // is there.
    void cache(const std::string& key, uint64_t user_id) {
        auto hit = state->identity_cache.lookup(key);
        state->identity_cache.insert_if_current(key, {user_id, identity::Role::Customer}, hit.generation);
    }
    bool cached(const std::string& key) { return state->identity_cache.lookup(key).value.has_value(); }
};

TEST(DirUserCrud, CreateWritesRecordAndColumns) {
    UserDb d;
    json u = usr::create(*d.state, d.as(d.admin, {{"name", "  Ada  "}}));
    const uint64_t id = u["id"].get<uint64_t>();
    EXPECT_EQ(u["name"], "Ada");
    EXPECT_EQ(u["email"], "");
    EXPECT_EQ(u["alias"], "");
    EXPECT_EQ(u["avatar_url"], "");
    EXPECT_EQ(u["status_text"], "");
    EXPECT_EQ(u["color"], "#3b82f6");
    EXPECT_EQ(u["status"], "offline");
    // An unset external_id differs from an unset e-mail: it has no key in the record at all, while
    // its column still reads as empty text.
    EXPECT_FALSE(u.contains("external_id"));
    EXPECT_EQ(u["created_at"], d.col("created_at", id));
    EXPECT_EQ(json::parse(d.col("data", id)), u);
    EXPECT_EQ(d.col("email", id), "");
    EXPECT_EQ(d.col("alias", id), "");
    EXPECT_EQ(d.col("external_id", id), "");
    EXPECT_EQ(d.col("role", id), "customer");
    // Keys come out in ascending order.
    EXPECT_EQ(d.col("data", id).rfind("{\"alias\":", 0), 0u);

    json full = usr::create(*d.state, d.as(d.admin, {{"name", "Bo"}, {"email", "bo@example.org"}, {"alias", "bo"},
                                                     {"color", "not a colour"}, {"avatar_url", "x"}}));
    EXPECT_EQ(full["color"], "not a colour");
    EXPECT_EQ(d.col("email", full["id"].get<uint64_t>()), "bo@example.org");
    EXPECT_EQ(d.col("alias", full["id"].get<uint64_t>()), "bo");
}

TEST(DirUserCrud, CreateRefusals) {
    UserDb d;
    const int64_t before = d.scalar("SELECT COUNT(*) FROM users");
    uint64_t plain = d.user("plain");
    uint64_t manager = d.user_with("group_manage");
    auto refused = expect_error([&] { usr::create(*d.state, d.as(plain, {{"name", "x"}})); });
    EXPECT_EQ(refused.code(), -32002);
    EXPECT_EQ(refused.text(), "caller '" + std::to_string(plain) + "' lacks permission for 'user.create'");
    EXPECT_EQ(expect_error([&] { usr::create(*d.state, d.as(manager, {{"name", "x"}})); }).code(), -32002);
    // Called without as(), so caller_id is absent. That has its own code, -32001, apart from
    // -32002 for a known caller who lacks the right.
    EXPECT_EQ(expect_error([&] { usr::create(*d.state, json{{"name", "x"}}); }).code(), -32001);
    // Even an administrator cannot hand out a role while creating a user: role is no accepted
    // field, and an unknown field refuses the whole call instead of being skipped.
    auto unknown = expect_error([&] { usr::create(*d.state, d.as(d.admin, {{"name", "x"}, {"role", "admin"}})); });
    EXPECT_EQ(unknown.text(),
              "unknown field `role`, expected one of `name`, `email`, `avatar_url`, `color`, `alias`, `caller_id`");

    d.create({{"name", "one"}, {"email", "same@example.org"}, {"alias", "twin"}});
    // An e-mail belongs to one user, so its second use fails; an alias may be shared, so the
    // create after this one passes with twin again.
    auto dup = expect_error([&] { d.create({{"name", "two"}, {"email", "same@example.org"}}); });
    EXPECT_EQ(dup.code(), -32603);
    EXPECT_NO_THROW(d.create({{"name", "three"}, {"alias", "twin"}}));
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM users"), before + 2 + 2);  // plain, manager, one, three
    // An empty data column marks a row whose record was not written, as GetAndList makes by hand.
    // Neither the accepted nor the failed creates may leave one.
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM users WHERE data = ''"), 0);
}

TEST(DirUserCrud, GetAndList) {
    UserDb d;
    uint64_t id = d.create({{"name", "Ada"}});
    EXPECT_EQ(get_user(*d.state, {{"id", id}})["name"], "Ada");
    // An id must be a JSON integer that is not negative. Numeric text, a float with a whole value
    // and null are answered as if the field were absent, hence the reason missing.
    for (json bad : {json("5"), json(-1), json(5.0), json(nullptr)}) {
        auto e = expect_error([&] { get_user(*d.state, {{"id", bad}}); });
        EXPECT_EQ(e.text(), "id required") << bad;
        EXPECT_EQ(e.data(), (json{{"field", "id"}, {"reason", "missing"}}));
    }
    auto missing = expect_error([&] { get_user(*d.state, {{"id", 42}}); });
    EXPECT_EQ(missing.code(), -32003);
    EXPECT_EQ(missing.text(), "User 42 not found");

    // A row without record text, written by hand. Reading it alone is an internal error, -32603,
    // but list puts null in its place, so the size still equals the row count. Having the highest
    // id, it comes last.
    d.exec("INSERT INTO users (email, alias, data) VALUES ('', '', '')");
    uint64_t unfinished = d.scalar("SELECT MAX(id) FROM users");
    EXPECT_EQ(expect_error([&] { get_user(*d.state, {{"id", unfinished}}); }).code(), -32603);
    json all = usr::list(*d.state, json::object());
    EXPECT_EQ(all.size(), static_cast<size_t>(d.scalar("SELECT COUNT(*) FROM users")));
    EXPECT_TRUE(all.back().is_null());
    // Reading is open to anyone the front lets through.
    EXPECT_NO_THROW(usr::list(*d.state, {{"caller_id", 999}}));
}

TEST(DirUserUpdate, OwnRecordAndOthers) {
    UserDb d;
    uint64_t me = d.create({{"name", "Me"}, {"email", "me@example.org"}, {"alias", "me"}});
    uint64_t other = d.create({{"name", "Other"}});
    json stored = get_user(*d.state, d.as(me, {{"id", me}}));  // his own presence keys included

    // Nothing given: the record comes back unchanged, with no updated_at.
    EXPECT_EQ(usr::update(*d.state, d.as(me, {{"id", me}})), stored);
    json mine = usr::update(*d.state, d.as(me, {{"id", me}, {"name", " New "}, {"color", "red"}, {"avatar_url", "a"}}));
    EXPECT_EQ(mine["name"], "New");
    EXPECT_EQ(mine["color"], "red");
    EXPECT_FALSE(mine.contains("updated_at"));
    EXPECT_EQ(json::parse(d.col("data", me)), mine);
    // Giving the stored e-mail or alias again changes nothing and needs no right.
    EXPECT_NO_THROW(usr::update(*d.state, d.as(me, {{"id", me}, {"email", "me@example.org"}, {"alias", "me"}})));

    struct Case {
        uint64_t target;
        json fields;
    };
    // On his own record a user needs a right to change e-mail or alias, since both identify him.
    // On someone else's the right is needed whatever is sent: the last case gives no fields and is
    // still refused.
    for (const auto& tc : {Case{me, {{"email", "new@example.org"}}}, Case{me, {{"alias", "boss"}}},
                           Case{other, {{"name", "Mine now"}}}, Case{other, json::object()}}) {
        json p = tc.fields;
        p["id"] = tc.target;
        auto e = expect_error([&] { usr::update(*d.state, d.as(me, p)); });
        EXPECT_EQ(e.code(), -32002) << p;
        EXPECT_EQ(e.text(), "caller '" + std::to_string(me) + "' lacks permission for 'user.update'");
    }
    // Four refusals later the record still equals the last accepted change, so a refused update
    // writes nothing.
    EXPECT_EQ(json::parse(d.col("data", me)), mine);
    EXPECT_EQ(d.col("alias", me), "me");

    json changed = usr::update(*d.state, d.as(d.admin, {{"id", other}, {"email", "o@example.org"}, {"alias", "o"}}));
    EXPECT_EQ(changed["email"], "o@example.org");
    EXPECT_EQ(d.col("email", other), "o@example.org");
    EXPECT_EQ(d.col("alias", other), "o");

    // The address already belongs to me, so the write fails. Column and record are both checked
    // afterwards, because a change applied to just one would leave them disagreeing.
    auto taken = expect_error([&] { usr::update(*d.state, d.as(d.admin, {{"id", other}, {"email", "me@example.org"}})); });
    EXPECT_EQ(taken.code(), -32603);
    EXPECT_EQ(d.col("email", other), "o@example.org");
    EXPECT_EQ(json::parse(d.col("data", other)), changed);

    auto gone = expect_error([&] { usr::update(*d.state, d.as(d.admin, {{"id", 4242}})); });
    EXPECT_EQ(gone.text(), "User 4242 not found");
    EXPECT_EQ(expect_error([&] { usr::update(*d.state, d.as(d.admin, {{"name", "x"}})); }).text(), "missing field `id`");
}

TEST(DirUserUpdate, IdentityChangeClearsCachedNames) {
    UserDb d;
    uint64_t a = d.create({{"name", "A"}, {"email", "a@example.org"}, {"alias", "a"}});
    uint64_t b = d.create({{"name", "B"}, {"alias", "bee"}});
    // proxy-name-of-a is neither the e-mail nor the alias of A, so it has to be found through the
    // user id it resolves to. newalias is the reverse: its entry holds B's id and has to be found
    // by its text.
    d.cache("a@example.org", a);
    d.cache("proxy-name-of-a", a);
    d.cache("bee", b);
    d.cache("newalias", b);  // resolved to B before, but A is about to take the name

    // A rename leaves the identity keys alone, so cached entries may stay. Checking this first
    // also proves the entry was there before the next update removes it.
    usr::update(*d.state, d.as(a, {{"id", a}, {"name", "A2"}}));  // no identity key changes
    EXPECT_TRUE(d.cached("a@example.org"));

    usr::update(*d.state, d.as(d.admin, {{"id", a}, {"alias", "newalias"}}));
    EXPECT_FALSE(d.cached("a@example.org"));
    EXPECT_FALSE(d.cached("proxy-name-of-a"));
    EXPECT_FALSE(d.cached("newalias"));
    EXPECT_TRUE(d.cached("bee"));
}

TEST(DirUserDelete, RemovesRowAndEveryCachedIdentity) {
    UserDb d;
    uint64_t u = d.create({{"name", "U"}, {"email", "u@example.org"}, {"alias", "u"}});
    uint64_t keep = d.create({{"name", "K"}, {"alias", "k"}});
    d.exec("INSERT INTO device_bindings (lorimesh_addr, user_id, bound_at, last_seen) VALUES ('400::1', " +
           std::to_string(u) + ", 1, 1)");
    d.exec("INSERT INTO group_members (group_id, member_id, member_type, data) VALUES (77, " + std::to_string(u) +
           ", 'user', '{}')");
    d.cache("u@example.org", u);
    d.cache("u", u);
    d.cache("someone's old proxy name", u);
    d.cache("k", keep);
    netaddr::Ipv6 addr{};
    // Bytes 0 and 15 spell the address given to the binding above, whose first group 0400 is
    // written without its leading zero. The second address differs in the last byte and goes to
    // the user who stays.
    addr[0] = 4;
    addr[15] = 1;
    netaddr::Ipv6 other_addr = addr;
    other_addr[15] = 2;
    auto gen = d.state->peer_cache.lookup(addr).generation;
    d.state->peer_cache.insert_if_current(addr, {u, identity::Role::Customer}, gen);
    d.state->peer_cache.insert_if_current(other_addr, {keep, identity::Role::Customer}, gen);

    uint64_t plain = d.user("plain");
    EXPECT_EQ(expect_error([&] { usr::del(*d.state, d.as(plain, {{"id", u}})); }).text(),
              "caller '" + std::to_string(plain) + "' lacks permission for 'user.delete'");
    // A refused delete must leave the cache alone as well as the row.
    EXPECT_TRUE(d.cached("u"));

    EXPECT_EQ(usr::del(*d.state, d.as(d.admin, {{"id", u}})), (json{{"deleted", true}}));
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM users WHERE id = " + std::to_string(u)), 0);
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM device_bindings"), 0);  // bindings follow their user
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM group_members WHERE group_id = 77"), 1);  // other rows stay
    EXPECT_FALSE(d.cached("u@example.org"));
    EXPECT_FALSE(d.cached("u"));
    EXPECT_FALSE(d.cached("someone's old proxy name"));
    EXPECT_TRUE(d.cached("k"));
    EXPECT_FALSE(d.state->peer_cache.lookup(addr).value.has_value());
    EXPECT_TRUE(d.state->peer_cache.lookup(other_addr).value.has_value());

    // Deleting an id that is gone is not an error; the answer says false. An id of the wrong type
    // is one, even when its text is a number.
    EXPECT_EQ(usr::del(*d.state, d.as(d.admin, {{"id", u}})), (json{{"deleted", false}}));
    EXPECT_EQ(expect_error([&] { usr::del(*d.state, d.as(d.admin, {{"id", "1"}})); }).text(), "id required");
}

}  // namespace

// ---- over rpc.sock, behind the identity proxy ----
namespace {

using dirtest::code_of;
using dirtest::message_of;
using dirtest::ServerDb;

TEST(DirUserServer, ChangedAndDeletedIdentitiesAreNotServedFromTheCache) {
    th::Server srv;
    // Opens the server's own database file, so rows can be set up and inspected without passing
    // through the server's methods.
    ServerDb db(srv.db_path);
    uint64_t root = db.person("root@example.org");
    db.grant(root, "admin");
    uint64_t pat = db.person("pat@example.org", "pat");
    uint64_t sam = db.person("sam@example.org");
    const std::string pat_id = std::to_string(pat);

    // Both callers are resolved once, so the front has cached them.
    ASSERT_EQ(code_of(srv.rpc_as("pat@example.org", "user.get", {{"id", pat}})), 0);
    ASSERT_EQ(code_of(srv.rpc_as("sam@example.org", "user.list")), 0);

    // Own name, yes; own alias or another person's record, no.
    EXPECT_EQ(srv.rpc_as("pat@example.org", "user.update", {{"id", pat}, {"name", "Pat"}})["result"]["name"], "Pat");
    EXPECT_EQ(message_of(srv.rpc_as("pat@example.org", "user.update", {{"id", pat}, {"alias", "root"}})),
              "caller '" + pat_id + "' lacks permission for 'user.update'");
    EXPECT_EQ(code_of(srv.rpc_as("pat@example.org", "user.update", {{"id", sam}, {"name", "x"}})), -32002);
    EXPECT_EQ(code_of(srv.rpc_as("pat@example.org", "user.delete", {{"id", sam}})), -32002);
    EXPECT_EQ(code_of(srv.rpc_as("pat@example.org", "user.create", {{"name", "n"}})), -32002);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM users"), 3);

    // The administrator moves pat's e-mail: the old header text names nobody any more.
    json moved = srv.rpc_as("root@example.org", "user.update", {{"id", pat}, {"email", "pat2@example.org"}});
    ASSERT_EQ(code_of(moved), 0) << moved;
    EXPECT_EQ(db.text("SELECT email FROM users WHERE id = " + pat_id), "pat2@example.org");
    // Written directly to the row. With the e-mail moved and external_id blank, neither column can
    // still match the old header text, so an accepted call could only come from a remembered
    // identity.
    db.c.exec("UPDATE users SET external_id = '' WHERE id = " + pat_id);
    EXPECT_EQ(code_of(srv.rpc_as("pat@example.org", "user.list")), -32002);
    EXPECT_EQ(code_of(srv.rpc_as("pat2@example.org", "user.list")), 0);

    EXPECT_EQ(srv.rpc_as("root@example.org", "user.delete", {{"id", sam}})["result"], (json{{"deleted", true}}));
    // sam was resolved and cached earlier, so a refusal here means the delete dropped that entry.
    EXPECT_EQ(code_of(srv.rpc_as("sam@example.org", "user.list")), -32002);
    EXPECT_EQ(srv.rpc_as("root@example.org", "user.delete", {{"id", sam}})["result"], (json{{"deleted", false}}));
    EXPECT_EQ(srv.rpc_as("root@example.org", "user.get", {{"id", sam}})["error"]["message"],
              "User " + std::to_string(sam) + " not found");
}

// Every I/O thread keeps its read open between calls while nothing is committed. Several keep-alive
// connections read pat (so their threads hold reads), pat's name changes (acknowledged by the server,
// or written by hand into the file through another connection), and every connection must answer
// the new name at once.
TEST(DirUserServer, EveryConnectionReadsEachAcknowledgedAndHandWrittenChange) {
    th::Server srv;
    ServerDb db(srv.db_path);
    uint64_t root = db.person("root@example.org");
    db.grant(root, "admin");
    uint64_t pat = db.person("pat@example.org");
    const std::string get = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "user.get"}, {"params", {{"id", pat}}}}.dump();
    const std::string request =
        th::build_request("POST", "/rpc", {{"Content-Type", "application/json"}, {"X-Mirn-User", "root@example.org"}},
                          get, true);
    std::vector<int> conns;
    for (int i = 0; i < 8; ++i) {
        conns.push_back(th::unix_connect(srv.rpc_sock));
        ASSERT_GE(conns.back(), 0);
    }
    // The reply text that names pat as `name`; a stale read never sends it and the wait runs out.
    auto read_on_all = [&](const std::string& name) {
        const std::string needle = "\"name\":\"" + name + "\"";
        for (size_t i = 0; i < conns.size(); ++i) {
            ASSERT_TRUE(th::send_all(conns[i], request));
            std::string reply = th::recv_until(conns[i], needle);
            ASSERT_NE(reply.find(needle), std::string::npos) << "connection " << i << ": " << reply;
        }
    };
    // pat's name is still his e-mail address here. This first pass makes each connection read the
    // old record before anything changes.
    read_on_all("pat@example.org");
    for (int round = 0; round < 10; ++round) {
        // Each round changes the name twice, through the server as rpc0 and then in the file as
        // hand0. No name is used again, so a match cannot come from an earlier change.
        for (const bool by_hand : {false, true}) {
            const std::string name = std::string(by_hand ? "hand" : "rpc") + std::to_string(round);
            SCOPED_TRACE(name);
            if (by_hand) {
                // json_set replaces just the name inside the stored record. The server is not told
                // of this write and has to notice the commit by itself.
                db.c.prepare("UPDATE users SET data = json_set(data, '$.name', ?1) WHERE id = ?2")
                    .bind(1, name)
                    .bind_u64(2, pat)
                    .run();
            } else {
                json r = srv.rpc_as("root@example.org", "user.update", {{"id", pat}, {"name", name}});
                ASSERT_EQ(code_of(r), 0) << r;
            }
            read_on_all(name);
            // A failed ASSERT inside read_on_all leaves only the lambda, so the test has to look
            // for it and stop here.
            if (HasFatalFailure()) return;
        }
    }
    for (int fd : conns) ::close(fd);
}

}  // namespace
