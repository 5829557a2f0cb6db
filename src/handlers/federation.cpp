/*
 * Lists and claims users known to an identity proxy, and limits how lookups reach it. Every lookup
 * goes through ask_proxy_users, which needs a place under a process-wide cap and finds its caller
 * through a thread-local ProxyShare. Listing reads the local users first, then adds the proxy
 * users whose names are not yet taken, and still answers when the proxy fails. Claiming looks for
 * a local row, has the proxy confirm the name, and looks again inside the write job before it
 * inserts. The proxy is asked between database jobs, never inside one, because the lookup blocks
 * and refuses to run on the writer thread.
 */
#include "handlers/federation.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app_state.hpp"
#include "db.hpp"
#include "handlers/activity.hpp"
#include "handlers/handlers.hpp"
#include "handlers/params.hpp"
#include "handlers/records.hpp"
#include "identity.hpp"
#include "log.hpp"
#include "mirn_proxy_sdk/blocking.hpp"
#include "netaddr.hpp"
#include "rate_limit.hpp"
#include "rpc_error.hpp"
#include "validation.hpp"

namespace handlers {

namespace {
// Atomic because the limit may be set while other threads read it. Relaxed order is enough: the
// number stands alone and publishes no other data.
std::atomic<int64_t> proxy_timeout_ms{PROXY_TIMEOUT.count()};
}  // namespace

std::chrono::milliseconds proxy_timeout() {
    return std::chrono::milliseconds(proxy_timeout_ms.load(std::memory_order_relaxed));
}

void set_proxy_timeout(std::chrono::milliseconds limit) {
    proxy_timeout_ms.store(limit.count(), std::memory_order_relaxed);
}

// Whole seconds are shown as seconds, anything else as milliseconds: 5000 gives "5s" and 1500
// gives "1500ms".
std::string proxy_timeout_text() {
    const auto ms = proxy_timeout().count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

namespace {
// The innermost ProxyShare living on this thread, or null outside any. It does not own the share,
// and a lookup handed to another thread does not see it.
thread_local ProxyShare* current_share = nullptr;
}  // namespace

// One cap for the whole process, built on first use. It is never deleted, so code still running
// during static destruction can use it.
rate_limit::RunningCap& proxy_places() {
    static auto* cap = new rate_limit::RunningCap(PROXY_PER_CALLER, PROXY_LOOKUPS);
    return *cap;
}

// Carries the ordinary rate-limit error under a type of its own, so a caller that can wait for a
// place is able to catch it apart from a final refusal.
ProxyPlaceNeeded::ProxyPlaceNeeded() : RpcError(RpcError::rate_limited(PROXY_RETRY_AFTER_MS)) {}

// Remembers the share that was current before this one, which lets shares nest. The destructor
// puts it back, so shares must end on the thread that made them and in reverse order.
ProxyShare::ProxyShare(std::string key, bool waits, std::optional<rate_limit::RunningCap::Place> held)
    : key_(std::move(key)), waits_(waits), held_(std::move(held)), outer_(current_share) {
    current_share = this;
}
ProxyShare::~ProxyShare() { current_share = outer_; }

// Uses the place the current share already holds, if there is one, and otherwise asks the cap for
// one under the share's key. Calls outside a share all count under one common key. The place is a
// local variable, so it is kept until the blocking lookup has returned or thrown.
mirn_proxy_sdk::BlockingUsersList ask_proxy_users() {
    db::refuse_on_writer_thread("asking the identity proxy");
    static const std::string nobody;
    std::optional<rate_limit::RunningCap::Place> place;
    if (current_share && current_share->held_) {
        place.emplace(std::move(*current_share->held_));
        // Moving out of an optional leaves it engaged. Without the reset, a second lookup in the
        // same share would reuse the emptied place and bypass the cap.
        current_share->held_.reset();
    } else if (auto taken = proxy_places().take(current_share ? current_share->key_ : nobody)) {
        place.emplace(std::move(*taken));
    }
    if (!place) {
        // A share that waits gets the distinct type, so its owner can obtain a place and run the
        // work again; anyone else gets the plain rate-limit error.
        if (current_share && current_share->waits_) throw ProxyPlaceNeeded();
        throw RpcError::rate_limited(PROXY_RETRY_AFTER_MS);
    }
    return mirn_proxy_sdk::users_list_blocking(proxy_timeout());
}

}  // namespace handlers

namespace handlers::federation {
namespace {

constexpr std::string_view TARGET = "mirn_tavrin_server::handlers::federation";

// The username of a proxy user: its `username` when that is text, else the empty text.
std::string username_of(const json& u) {
    auto it = u.find("username");
    return it != u.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Database errors pass through here. The lookups in claim_federated_user swallow them, but the one
// after an ignored insert lets them fail the job.
std::optional<int64_t> find_by_name(db::Connection& c, const std::string& name) {
    auto id = identity::resolve_name(c, name);
    if (!id) return std::nullopt;
    return static_cast<int64_t>(*id);
}

// The local entry of one row: the stored record with id, local and the identity keys filled in.
json local_entry(int64_t id, const std::optional<std::string>& email, const std::optional<std::string>& alias,
                 const std::optional<std::string>& external_id, const std::optional<std::string>& data) {
    // Missing, unparsable or non-object data leaves an empty object, so a damaged record still
    // yields an entry with its id and names.
    json entry = json::object();
    if (data) {
        json parsed = json::parse(*data, nullptr, false);
        if (parsed.is_object()) entry = std::move(parsed);
    }
    // The row's id replaces whatever the record says, while the three names below are only filled
    // in when the key is absent. A record holding "email": null therefore keeps null, whatever the
    // column holds.
    entry["id"] = id;
    entry["local"] = true;
    if (!entry.contains("email")) entry["email"] = email.value_or("");
    if (!entry.contains("alias")) entry["alias"] = alias.value_or("");
    if (!entry.contains("external_id")) entry["external_id"] = external_id.value_or("");
    return entry;
}

}  // namespace

std::vector<json> fetch_federated_users() {
    auto r = ask_proxy_users();
    using S = mirn_proxy_sdk::BlockingUsersList::Status;
    switch (r.status) {
        case S::Ok: {
            std::vector<json> out;
            out.reserve(r.users.size());
            for (const auto& u : r.users) out.push_back(u.to_json());
            return out;
        }
        case S::TimedOut:
            throw errors::Error("mirn_proxy federation timed out after " + proxy_timeout_text());
        case S::Failed:
        // Both cases leave the switch for the throw below, which carries the lookup's own error
        // text.
        case S::NoScheduler: break;
    }
    throw errors::Error(r.error);
}

void drop_locally_known_users(std::vector<json>& users, const std::unordered_set<std::string>& known) {
    if (known.empty()) return;
    std::erase_if(users, [&](const json& u) {
        std::string name = username_of(u);
        // The comparison is exact, including case. A proxy user without a username cannot be
        // matched and stays in the list.
        return !name.empty() && known.count(name) > 0;
    });
}

json federated_user_entry(const json& proxy_user) {
    std::string username = username_of(proxy_user);
    auto id_it = proxy_user.find("id");
    json id = id_it != proxy_user.end() ? *id_it : json(nullptr);
    auto dn = proxy_user.find("display_name");
    // An empty display_name counts as text and is kept here, whereas claim_federated_user replaces
    // an empty one with the username.
    json name = dn != proxy_user.end() && dn->is_string() ? *dn : json(username);
    return json{{"alias", username}, {"email", username}, {"external_id", id},
                {"id", id},          {"local", false},    {"name", name}};
}

json users_available(AppState& state, json /*params*/) {
    std::unordered_set<std::string> known;
    json users = handlers::with_read(state, "sarvel.users.available", [&](db::Connection& c) {
        json out = json::array();
        auto st = c.prepare("SELECT id, email, alias, external_id, data FROM users");
        while (st.step()) {
            int64_t id = st.get_int64(0);
            auto email = st.get_opt_text(1), alias = st.get_opt_text(2), external_id = st.get_opt_text(3);
            auto data = st.get_opt_text(4);
            // The names come from the columns, not from the stored record. Empty ones are left
            // out, as they identify nobody.
            for (const auto* v : {&email, &alias, &external_id})
                if (*v && !(*v)->empty()) known.insert(**v);
            out.push_back(local_entry(id, email, alias, external_id, data));
        }
        return out;
    });
    // Taken before proxy users join the same array. With 3 local users and 4 from the proxy, one
    // of them known, the answer has local_count 3, federated_count 3 and 6 users.
    const size_t local_count = users.size();

    bool available = true;
    std::vector<json> proxy_users;
    try {
        proxy_users = fetch_federated_users();
    } catch (const errors::Error& e) {
        logging::warn(TARGET,
                      "mirn_proxy federation unavailable; falling back to local users only. This is expected in "
                      "standalone deployments; verify mirn_proxy socket if you're in proxy mode.",
                      {{"error", e.chain_text()}});
        // The list stays empty, so federated_count is 0; this flag tells a failed lookup from a
        // proxy that has no users.
        available = false;
    }
    drop_locally_known_users(proxy_users, known);
    for (const auto& u : proxy_users) users.push_back(federated_user_entry(u));

    return json{{"users", std::move(users)},
                {"local_count", local_count},
                {"federated_count", proxy_users.size()},
                {"federated_available", available}};
}

json claim_federated_user(AppState& state, json params) {
    std::string username;
    if (params.is_object()) {
        auto it = params.find("username");
        // Trimmed once here, so the lookups, the match and the stored row all use the same text. A
        // name of blanks only ends up empty and is refused below.
        if (it != params.end() && it->is_string()) username = std::string(validation::trim(it->get_ref<const std::string&>()));
    }
    if (username.empty()) throw RpcError::validation("username required");

    constexpr std::string_view what = "sarvel.users.claim_federated";
    auto find_claimed = [&](db::Connection& c) -> std::optional<int64_t> {
        try {
            return find_by_name(c, username);
        } catch (const db::DbError&) {
            return std::nullopt;  // a failed lookup counts as nobody found
        }
    };
    const auto existing = handlers::with_read(state, what, find_claimed);
    if (existing) return json{{"id", *existing}, {"already_existed", true}};

    std::vector<json> proxy_users;
    try {
        proxy_users = fetch_federated_users();
    } catch (const errors::Error& e) {
        logging::warn(TARGET, "claim_federated: mirn_proxy unreachable; refusing to materialise unverified user",
                      {{"error", e.chain_text()}, {"username", username}});
        throw RpcError::internal("mirn_proxy federation unavailable — cannot verify federated user");
    }

    // Points into proxy_users, which must stay unchanged while match is in use. The first exact
    // match wins.
    const json* match = nullptr;
    for (const auto& u : proxy_users) {
        auto it = u.find("username");
        if (it != u.end() && it->is_string() && it->get<std::string>() == username) {
            match = &u;
            break;
        }
    }
    if (!match) throw RpcError::not_found("federated user '" + username + "' not found in mirn_proxy");

    std::string display_name = username;
    if (auto dn = match->find("display_name"); dn != match->end() && dn->is_string() && !dn->get<std::string>().empty())
        display_name = dn->get<std::string>();
    const std::string now = handlers::records::now_text();

    // What the write job hands back. The alias is filled only for a new row, since only then are
    // cached names dropped.
    struct Claimed {
        int64_t id;
        bool created;
        std::string alias;
    };
    const Claimed claimed = handlers::with_write(state, what, [&](db::Connection& c) -> Claimed {
        // Another claim (or account) may have taken the name while we asked the proxy: answer that
        // row and leave its record alone.
        if (auto taken = find_claimed(c)) return {*taken, false, {}};

        // Checked in this hold, so no other account can take the alias between the check and the insert.
        const std::string alias = identity::unclaimed_alias(c, display_name);

        // Insert and record in one transaction: a failed record write leaves no half-made row.
        db::Transaction tx(c);
        // The id is not known until the row exists, so data starts as a placeholder and the UPDATE
        // below stores the real record. A uniqueness conflict inserts nothing instead of raising
        // an error.
        c.prepare("INSERT OR IGNORE INTO users (email, alias, external_id, data, created_at) VALUES (?1, ?2, ?3, ?4, ?5)")
            .bind(1, username)
            .bind(2, alias)
            .bind(3, username)
            .bind(4, "")
            .bind(5, now)
            .run();
        if (c.changes() == 0) {
            // A row holds the name as e-mail or external id, though the lookup above missed it.
            auto taken = find_by_name(c, username);
            if (!taken) throw RpcError::internal("sarvel.users.claim_federated: insert ignored but no row found");
            tx.commit();
            return {*taken, false, {}};
        }
        // Read only after the changes() check: an ignored insert leaves the rowid of some earlier
        // insert on this connection, and the record would be written over that row.
        int64_t id = c.last_insert_rowid();
        json record = {{"id", id},
                       {"name", display_name},
                       {"email", username},
                       {"alias", alias},
                       {"external_id", username},
                       {"avatar_url", ""},
                       {"color", "#3b82f6"},
                       {"status", "offline"},
                       {"status_text", ""},
                       {"created_at", now}};
        c.prepare("UPDATE users SET data = ?1 WHERE id = ?2")
            .bind(1, handlers::records::dump(record))
            .bind(2, id)
            .run();
        tx.commit();
        return {id, true, alias};
    });
    // Runs after the write job has returned. Dropping the names earlier would let another thread
    // cache the old answer again before the row could be seen.
    if (claimed.created) {
        // Cached names may now resolve to the new row: its username, or an alias nobody held.
        state.identity_cache.remove(username);
        if (!claimed.alias.empty()) state.identity_cache.remove(claimed.alias);
    }
    return json{{"id", claimed.id}, {"already_existed", !claimed.created}};
}

}  // namespace handlers::federation
