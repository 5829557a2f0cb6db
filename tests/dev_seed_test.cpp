// Development seed, black-box: the real binary with --seed-dev-users on a temporary HOME, checked
// through its database file and its log.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "db.hpp"
#include "dev_seed.hpp"
#include "support/harness.hpp"

namespace {

using json = nlohmann::json;

// Starts the server binary on scratch homes and checks the development seed from outside, through
// its log, its exit status and the database file it leaves. read_seed loads the seeded rows into
// one SeedRows value and compares the columns with the JSON stored beside them; expect_fixtures
// then compares that value with the complete expected records. Tests that need an earlier database
// start a first server, stop it, and pass its home to a second one, so both work on the same file.
// The server is killed or has exited before the file is opened.
const std::vector<std::string> kDevSeed = {"--auth-mode", "dev", "--seed-dev-users"};
const std::vector<std::string> kDev = {"--auth-mode", "dev"};

// wait_ready stays true where the server is expected to come up. Tests whose start must fail pass
// false, so that they reach wait_exit instead of waiting for readiness.
th::ServerOptions options(std::vector<std::string> args, std::string home = "", bool wait_ready = true) {
    th::ServerOptions o;
    o.args = std::move(args);
    o.home = std::move(home);
    o.wait_ready = wait_ready;
    return o;
}

// COUNT(*) yields one row even for an empty table, so step() has to succeed and a result of 0
// means the table exists and is empty. A table name cannot be bound as a parameter, hence the
// concatenation.
int64_t count(db::Connection& c, const std::string& table) {
    auto st = c.prepare("SELECT COUNT(*) FROM " + table);  // fixed table names from this file only
    EXPECT_TRUE(st.step());
    return st.get_int64(0);
}

// The vectors are filled in user id order, so index i means the same person in user_ids, users,
// ws_members and ch_members. expect_fixtures depends on that.
struct SeedRows {
    std::vector<int64_t> user_ids;
    std::vector<json> users;
    json workspace, channel;
    std::vector<json> ws_members, ch_members;  // with workspace_id/channel_id and user_id added
    std::set<std::string> created_at;          // every created_at column seen
};

// Each query has its own block, so its statement is gone before the next one is prepared. The
// checks are EXPECT and not ASSERT because gtest's ASSERT macros need a function returning void.
SeedRows read_seed(const std::string& db_path) {
    auto c = db::Connection::open_file(db_path);
    SeedRows r;
    {
        auto st = c.prepare("SELECT id, email, alias, external_id, data, created_at FROM users ORDER BY id");
        while (st.step()) {
            r.user_ids.push_back(st.get_int64(0));
            json u = json::parse(st.get_text(4));
            // The id, e-mail, alias and external id are stored twice, as columns and inside data.
            // A record written with another id than its row received would show here.
            EXPECT_EQ(u.at("id"), st.get_int64(0));
            EXPECT_EQ(u.at("email"), st.get_text(1));
            EXPECT_EQ(u.at("alias"), st.get_text(2));
            EXPECT_EQ(u.at("external_id"), st.get_text(3));
            r.created_at.insert(st.get_text(5));
            r.users.push_back(u);
        }
    }
    {
        auto st = c.prepare("SELECT id, name, data, created_at FROM workspaces");
        EXPECT_TRUE(st.step());
        r.workspace = json::parse(st.get_text(2));
        EXPECT_EQ(r.workspace.at("id"), st.get_int64(0));
        EXPECT_EQ(st.get_text(1), "General");
        r.created_at.insert(st.get_text(3));
        // A second step that finds nothing proves there was exactly one row, which is also why the
        // query needs no ORDER BY.
        EXPECT_FALSE(st.step()) << "one workspace";
    }
    {
        auto st = c.prepare("SELECT id, workspace_id, data, created_at FROM channels");
        EXPECT_TRUE(st.step());
        r.channel = json::parse(st.get_text(2));
        EXPECT_EQ(r.channel.at("id"), st.get_int64(0));
        EXPECT_EQ(r.channel.at("workspace_id"), st.get_int64(1));
        r.created_at.insert(st.get_text(3));
        EXPECT_FALSE(st.step()) << "one channel";
    }
    {
        auto st = c.prepare("SELECT workspace_id, user_id, data FROM workspace_members ORDER BY user_id");
        while (st.step()) {
            json m = json::parse(st.get_text(2));
            // The workspace member record carries no ids of its own, so the columns are added
            // under names with a leading underscore, which cannot be mistaken for stored keys. The
            // expected object in expect_fixtures lists them too.
            m["_workspace_id"] = st.get_int64(0);
            m["_user_id"] = st.get_int64(1);
            r.ws_members.push_back(m);
        }
    }
    {
        auto st = c.prepare("SELECT channel_id, user_id, data FROM channel_members ORDER BY user_id");
        while (st.step()) {
            json m = json::parse(st.get_text(2));
            // Unlike workspace members, channel members repeat both ids in their record, so these
            // are compared here and nothing is added.
            EXPECT_EQ(m.at("channel_id"), st.get_int64(0));
            EXPECT_EQ(m.at("user_id"), st.get_int64(1));
            r.ch_members.push_back(m);
        }
    }
    return r;
}

// Checks the fixtures as a whole, for users whose ids are `ids` in list order.
void expect_fixtures(const SeedRows& r, const std::vector<int64_t>& ids) {
    const std::vector<std::string> names = {"Ada", "Bram", "Cleo", "Dara"};
    // ASSERT stops this helper before users[0] is read from a list that is too short. It leaves
    // only the helper: the calling test goes on.
    ASSERT_EQ(r.user_ids, ids);
    ASSERT_EQ(r.users.size(), 4u);
    // The time of seeding is not known in advance, so the first user's time serves as the
    // reference for all others.
    const std::string now = r.users[0].at("created_at");
    for (size_t i = 0; i < 4; ++i) {
        const json& u = r.users[i];
        // Ten keys: the six compared below besides alias, external_id and e-mail, plus the id
        // compared in read_seed. An extra key would raise the count even though no line names it.
        EXPECT_EQ(u.size(), 10u) << u.dump();
        EXPECT_EQ(u.at("name"), names[i]);
        EXPECT_EQ(u.at("alias"), names[i]);
        const std::string email = u.at("email");
        EXPECT_EQ(email.substr(email.find('@')), std::string("@") + dev_seed::SEED_EMAIL_DOMAIN);
        // The .invalid top-level domain is reserved and never resolves, so mail to a seeded
        // address cannot reach anyone.
        EXPECT_TRUE(email.ends_with(".invalid")) << email;
        EXPECT_EQ(u.at("external_id"), email);
        EXPECT_EQ(u.at("avatar_url"), "");
        EXPECT_EQ(u.at("color"), "#3b82f6");
        EXPECT_EQ(u.at("status"), "offline");
        EXPECT_EQ(u.at("status_text"), "");
        EXPECT_EQ(u.at("created_at"), now);
    }
    // The id is taken from the record itself and so is not tested here; read_seed has compared it
    // with the column. The other keys must match exactly, with none missing or added.
    EXPECT_EQ(r.workspace, (json{{"id", r.workspace.at("id")},
                                 {"name", "General"},
                                 {"description", "Default workspace (dev seed)"},
                                 {"avatar_url", ""},
                                 {"created_at", now},
                                 {"updated_at", now}}));
    EXPECT_EQ(r.channel, (json{{"id", r.channel.at("id")},
                               {"workspace_id", r.workspace.at("id")},
                               {"name", "general"},
                               {"description", "General discussion (dev seed)"},
                               {"kind", "channel"},
                               {"is_private", false},
                               {"created_by", ids[0]},
                               {"created_at", now},
                               {"updated_at", now},
                               {"archived_at", nullptr}}));
    ASSERT_EQ(r.ws_members.size(), 4u);
    ASSERT_EQ(r.ch_members.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.ws_members[i], (json{{"role", "member"},
                                         {"joined_at", now},
                                         {"_workspace_id", r.workspace.at("id")},
                                         {"_user_id", ids[i]}}));
        // The first user is admin of the channel but a plain member of the workspace, as the
        // previous check requires.
        EXPECT_EQ(r.ch_members[i], (json{{"channel_id", r.channel.at("id")},
                                         {"user_id", ids[i]},
                                         {"role", i == 0 ? "admin" : "member"},
                                         {"muted", false},
                                         {"joined_at", now}}));
    }
    // The set also holds the created_at columns of users, workspaces and channels, so one element
    // means that columns and records share a single time.
    EXPECT_EQ(r.created_at, std::set<std::string>{now}) << "one seed time everywhere";
}

TEST(DevSeed, SeedsAFreshDatabaseAndSkipsOnRestart) {
    th::Server first(options(kDevSeed));
    EXPECT_TRUE(first.wait_for_log(
        "dev-seed: inserted 4 users + 1 workspace + 1 channel. IDs are deterministic: Ada=1, Bram=2, Cleo=3, Dara=4. "
        "This runs ONLY on empty DBs in dev mode; restart-safe."))
        << first.out();
    // The log must also carry the count as a field of its own, apart from the sentence above.
    EXPECT_NE(first.out().find("users=4"), std::string::npos);
    first.kill();
    {
        SCOPED_TRACE("first start");
        // A table that never held a row hands out ids from 1, which gives the ids named in the log
        // line.
        expect_fixtures(read_seed(first.db_path), {1, 2, 3, 4});
    }
    const auto before = read_seed(first.db_path);

    th::Server second(options(kDevSeed, first.home));
    EXPECT_TRUE(second.wait_for_log("dev-seed: users table non-empty, skipping seed (this is normal on restart)"))
        << second.out();
    EXPECT_NE(second.out().find("existing=4"), std::string::npos);
    // The skip message alone would not rule out a seed that ran as well, so the insert message
    // must be absent.
    EXPECT_EQ(second.out().find("dev-seed: inserted"), std::string::npos);
    second.kill();
    const auto after = read_seed(first.db_path);
    EXPECT_EQ(after.users, before.users);
    EXPECT_EQ(after.ch_members, before.ch_members);
}

TEST(DevSeed, AnyExistingUserPreventsTheSeed) {
    th::Server first(options(kDev));
    first.kill();  // the schema exists now
    {
        auto c = db::Connection::open_file(first.db_path);
        // A row with an empty record is enough: existing=1 below shows that rows are counted,
        // whatever they contain.
        c.prepare("INSERT INTO users (email, data) VALUES ('x@example.invalid', '{}')").run();
    }
    th::Server second(options(kDevSeed, first.home));
    EXPECT_TRUE(second.wait_for_log("skipping seed")) << second.out();
    EXPECT_NE(second.out().find("existing=1"), std::string::npos);
    second.kill();
    auto c = db::Connection::open_file(first.db_path);
    EXPECT_EQ(count(c, "users"), 1);
    // Skipping covers the whole seed, so no workspace or channel appears beside the existing user.
    EXPECT_EQ(count(c, "workspaces"), 0);
    EXPECT_EQ(count(c, "channels"), 0);
}

// A users table that is empty but once held rows hands out higher ids: every reference follows them.
TEST(DevSeed, UsesTheIdsItsInsertsReturn) {
    th::Server first(options(kDev));
    first.kill();  // the schema exists now
    {
        auto c = db::Connection::open_file(first.db_path);
        // This row takes id 1, and deleting it does not give the number back. The first seeded
        // user therefore gets 2, and the four run from 2 to 5.
        c.prepare("INSERT INTO users (email, data) VALUES ('gone@example.invalid', '{}')").run();
        c.prepare("DELETE FROM users").run();
    }
    th::Server second(options(kDevSeed, first.home));
    EXPECT_TRUE(second.wait_for_log("Ada=2, Bram=3, Cleo=4, Dara=5.")) << second.out();
    second.kill();
    expect_fixtures(read_seed(first.db_path), {2, 3, 4, 5});
}

TEST(DevSeed, AFailingStepLeavesNoFixture) {
    th::Server first(options(kDev));
    first.kill();  // the schema exists now
    {
        auto c = db::Connection::open_file(first.db_path);
        // The trigger refuses the channel insert in the middle of the seed. Rows inserted before
        // it would show in the counts below if the steps were not undone together.
        c.exec("CREATE TRIGGER no_tickets BEFORE INSERT ON channels BEGIN SELECT RAISE(ABORT, 'tickets refused'); END;");
    }
    th::Server second(options(kDevSeed, first.home, false));
    EXPECT_EQ(second.wait_exit(), 1);
    const std::string err = second.err();
    // rfind with position 0 can match only at the start, so this tests a prefix: the failing step
    // must open the error output, with SQLite's cause somewhere after it.
    EXPECT_EQ(err.rfind("Error: seed: insert channel\n", 0), 0u) << err;
    EXPECT_NE(err.find("tickets refused"), std::string::npos) << err;
    auto c = db::Connection::open_file(first.db_path);
    EXPECT_EQ(count(c, "users"), 0);
    EXPECT_EQ(count(c, "workspaces"), 0);
    EXPECT_EQ(count(c, "workspace_members"), 0);
}

TEST(DevSeed, RefusedInProxyMode) {
    // No --auth-mode is given, so the server is not in development mode and must refuse the seed
    // flag.
    th::Server s(options({"--seed-dev-users"}, "", false));
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_NE(s.err().find("Error: --seed-dev-users is dev-only; either drop the flag or set --auth-mode=dev"),
              std::string::npos)
        << s.err();
    // Refused before the database is created, so nothing is seeded.
    EXPECT_FALSE(std::filesystem::exists(s.db_path));
}

TEST(DevSeed, HelpTextNamesTheSeedUsers) {
    auto r = th::run_binary(th::server_bin(), {"--help"}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string("4 users (") + dev_seed::SEED_FIRST_NAMES + ")"), std::string::npos) << r.out;
    // Pins the constant itself, which ties the help text to the names expect_fixtures looks for.
    EXPECT_EQ(std::string(dev_seed::SEED_FIRST_NAMES), "Ada, Bram, Cleo, Dara");
}

}  // namespace
