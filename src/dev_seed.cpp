/*
 * Fills an empty database with a small fixed data set: users, one workspace that holds them and
 * one channel with the same people as members. seed_dev_fixtures counts the users inside a write
 * job and goes on to insert_fixtures only when it finds none. The inserts run parents first,
 * because the membership rows and the channel need ids that exist only after the earlier inserts.
 * Users, the workspace and the channel keep their own id inside their JSON, so each is inserted
 * first and updated once the id is known. The ids come back in one result and are logged after the
 * job has returned.
 */
#include "dev_seed.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "error.hpp"
#include "fsutil.hpp"
#include "handlers/handlers.hpp"
#include "log.hpp"
#include "rpc_error.hpp"

namespace dev_seed {
namespace {

using json = nlohmann::json;

constexpr std::string_view TARGET = "mirn_tavrin_server::dev_seed";

constexpr std::array<std::string_view, 4> FIRST_NAMES = {"Ada", "Bram", "Cleo", "Dara"};

// The help text shows SEED_FIRST_NAMES; keep it equal to the list actually seeded.
constexpr bool help_names_match() {
    // The text is eaten from the front. After "Ada" the rest is ", Bram, Cleo, Dara": the
    // separator goes, then the name, and so on until nothing is left.
    std::string_view joined = SEED_FIRST_NAMES;
    for (size_t i = 0; i < FIRST_NAMES.size(); ++i) {
        if (i) {
            if (!joined.starts_with(", ")) return false;
            joined.remove_prefix(2);
        }
        // This test also guards the remove_prefix after it, which is undefined when asked to drop
        // more characters than remain.
        if (!joined.starts_with(FIRST_NAMES[i])) return false;
        joined.remove_prefix(FIRST_NAMES[i].size());
    }
    // Left-over text means the help names someone who is not seeded.
    return joined.empty();
}
static_assert(help_names_match(), "SEED_FIRST_NAMES must list FIRST_NAMES joined by \", \"");

// Bytes that are not valid UTF-8 are replaced; with the library's default handler dump would throw
// instead.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Changes only the ASCII letters A to Z, whatever the locale; other bytes pass through untouched.
std::string lower_ascii(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// The database's own text becomes the cause and ctx the message, so the chain reads from the
// seeding step down to the detail.
errors::Error with_context(const db::DbError& e, std::string ctx) { return errors::Error(e.what()).context(std::move(ctx)); }

// user_ids follows the order of FIRST_NAMES, and the final log line pairs the two by index. Keep
// that order when changing the loops.
struct Seeded {
    std::vector<int64_t> user_ids;
    int64_t workspace_id = 0;
    int64_t channel_id = 0;
};

// Must run inside the caller's write job: it has no rollback of its own, and an exception half-way
// leaves the undoing to that job. All rows share the one timestamp passed in.
Seeded insert_fixtures(db::Connection& c, const std::string& now) {
    Seeded out;

    for (std::string_view name_sv : FIRST_NAMES) {
        const std::string name(name_sv);
        // "Ada" gives the local part "ada". The same address also serves as the external id.
        const std::string email = lower_ascii(name) + "@" + SEED_EMAIL_DOMAIN;
        json rec = {{"name", name},         {"email", email},       {"alias", name},
                    {"external_id", email}, {"avatar_url", ""},     {"color", "#3b82f6"},
                    {"status", "offline"},  {"status_text", ""},    {"created_at", now}};
        int64_t id = 0;
        try {
            c.prepare("INSERT INTO users (email, alias, external_id, data, created_at) VALUES (?1, ?2, ?3, ?4, ?5)")
                .bind(1, email)
                .bind(2, name)
                .bind(3, email)
                .bind(4, dump(rec))
                .bind(5, now)
                .run();
            // Read straight after the insert, because the next insert on this connection would
            // change the value.
            id = c.last_insert_rowid();
        } catch (const db::DbError& e) {
            throw with_context(e, fmt::format("seed: insert user '{}'", name));
        }
        // The JSON stored above could not yet hold the id. The second write completes it, so the
        // column and the JSON agree.
        rec["id"] = id;
        c.prepare("UPDATE users SET data = ?1 WHERE id = ?2").bind(1, dump(rec)).bind(2, id).run();
        out.user_ids.push_back(id);
    }

    try {
        c.prepare("INSERT INTO workspaces (name, data, created_at) VALUES (?1, ?2, ?3)")
            .bind(1, "General")
            .bind(2, "")
            .bind(3, now)
            .run();
        out.workspace_id = c.last_insert_rowid();
    } catch (const db::DbError& e) {
        throw with_context(e, "seed: insert workspace");
    }
    // Built only now because it contains the new workspace id; the UPDATE below puts it in place
    // of the data given at the insert.
    const json ws = {{"id", out.workspace_id},  {"name", "General"},  {"description", "Default workspace (dev seed)"},
                     {"avatar_url", ""},        {"created_at", now},  {"updated_at", now}};
    c.prepare("UPDATE workspaces SET name = ?1, data = ?2 WHERE id = ?3")
        .bind(1, "General")
        .bind(2, dump(ws))
        .bind(3, out.workspace_id)
        .run();

    const std::string ws_member = dump(json{{"role", "member"}, {"joined_at", now}});
    for (int64_t uid : out.user_ids) {
        try {
            // OR IGNORE turns a duplicate membership into a statement that changes no row. The
            // check of changes() below relies on this and has to come before any other write on
            // the connection.
            c.prepare("INSERT OR IGNORE INTO workspace_members (workspace_id, user_id, data) VALUES (?1, ?2, ?3)")
                .bind(1, out.workspace_id)
                .bind(2, uid)
                .bind(3, ws_member)
                .run();
        } catch (const db::DbError& e) {
            throw with_context(e, fmt::format("seed: workspace-add user {}", uid));
        }
        // A row left behind by hand for this new workspace id stays as it is; say so.
        if (c.changes() == 0)
            logging::warn(TARGET, "dev-seed: workspace membership already present, kept as is",
                          {{"workspace_id", std::to_string(out.workspace_id)}, {"user_id", std::to_string(uid)}});
    }

    // front() needs at least one user. FIRST_NAMES is not empty, and a failed insert would have
    // thrown before this point.
    const int64_t creator = out.user_ids.front();
    try {
        c.prepare("INSERT INTO channels (workspace_id, data, created_at) VALUES (?1, ?2, ?3)")
            .bind(1, out.workspace_id)
            .bind(2, "")
            .bind(3, now)
            .run();
        out.channel_id = c.last_insert_rowid();
    } catch (const db::DbError& e) {
        throw with_context(e, "seed: insert channel");
    }
    const json ch = {{"id", out.channel_id},
                     {"workspace_id", out.workspace_id},
                     {"name", "general"},
                     {"description", "General discussion (dev seed)"},
                     {"kind", "channel"},
                     {"is_private", false},
                     {"created_by", creator},
                     {"created_at", now},
                     {"updated_at", now},
                     {"archived_at", nullptr}};
    // Outside any try block here, so a DbError goes up without a step name and is converted by
    // seed_dev_fixtures.
    c.prepare("UPDATE channels SET data = ?1 WHERE id = ?2").bind(1, dump(ch)).bind(2, out.channel_id).run();

    for (int64_t uid : out.user_ids) {
        // The first seeded user, who is also the channel's created_by, becomes admin and the
        // others become members.
        const json member = {{"channel_id", out.channel_id},
                             {"user_id", uid},
                             {"role", uid == creator ? "admin" : "member"},
                             {"muted", false},
                             {"joined_at", now}};
        try {
            // A plain INSERT, unlike the one for the workspace: a membership that already exists
            // breaks a uniqueness rule, if the table has one, and ends the seed with an error.
            c.prepare("INSERT INTO channel_members (channel_id, user_id, data) VALUES (?1, ?2, ?3)")
                .bind(1, out.channel_id)
                .bind(2, uid)
                .bind(3, dump(member))
                .run();
        } catch (const db::DbError& e) {
            throw with_context(e, fmt::format("seed: channel-add user {}", uid));
        }
    }
    return out;
}

}  // namespace

void seed_dev_fixtures(AppState& state) {
    // The count decides the seed: both are one job.
    struct Outcome {
        // Above zero, seeding was skipped and seeded holds only its defaults.
        int64_t existing = 0;
        Seeded seeded;
    };
    Outcome out;
    try {
        out = handlers::with_write(state, "seed: commit tx", [](db::Connection& c) {
            Outcome o;
            try {
                auto st = c.prepare("SELECT COUNT(*) FROM users");
                if (st.step()) o.existing = st.get_int64(0);
            } catch (const db::DbError& e) {
                throw with_context(e, "seed: count users");
            }
            // Returns before any insert, so one existing user is enough to leave the database as
            // it was.
            if (o.existing > 0) return o;
            try {
                o.seeded = insert_fixtures(c, fsutil::utc_now_text());
            } catch (const db::DbError& e) {
                // The UPDATE statements report the database error as it is.
                throw errors::Error(e.what());
            }
            return o;
        });
    } catch (const RpcError& e) {
        // What the commit (or the job's refusal) said, as "seed: commit tx: {error}".
        throw errors::Error(e.cause().chain_text());
    }
    // Has to come before user_ids is used: it is empty after a skipped seed, and the loop below
    // indexes it once for each first name.
    if (out.existing > 0) {
        logging::info(TARGET, "dev-seed: users table non-empty, skipping seed (this is normal on restart)",
                      {{"existing", std::to_string(out.existing)}});
        return;
    }
    const Seeded& s = out.seeded;

    std::string people;
    // With ids 1 to 4 this gives "Ada=1, Bram=2, Cleo=3, Dara=4".
    for (size_t i = 0; i < FIRST_NAMES.size(); ++i) {
        if (i) people += ", ";
        people += fmt::format("{}={}", FIRST_NAMES[i], s.user_ids[i]);
    }
    logging::info(TARGET,
                  fmt::format("dev-seed: inserted {} users + 1 workspace + 1 channel. IDs are deterministic: {}. "
                              "This runs ONLY on empty DBs in dev mode; restart-safe.",
                              FIRST_NAMES.size(), people),
                  {{"users", std::to_string(FIRST_NAMES.size())},
                   {"workspace_id", std::to_string(s.workspace_id)},
                   {"channel_id", std::to_string(s.channel_id)}});
}

}  // namespace dev_seed
