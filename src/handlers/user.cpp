/*
 * Reads, lists, creates, changes and deletes user rows, and answers who the current user is,
 * making the account on a person's first call. A row holds e-mail and alias in columns and the
 * whole record as JSON in `data`, and the writes here keep the two in step. The record contains
 * the row's own id, so a new account is inserted first and given its record by an UPDATE in the
 * same transaction. Once a write has changed whom a name may stand for, the names concerned are
 * dropped from the identity cache, after the job and not within it.
 */
#include "handlers/user.hpp"

#include <string>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "handlers/activity.hpp"
#include "handlers/handlers.hpp"
#include "handlers/params.hpp"
#include "handlers/records.hpp"
#include "handlers/inputs.hpp"
#include "handlers/permissions.hpp"
#include "handlers/presence.hpp"
#include "json_text.hpp"
#include "rpc_error.hpp"
#include "validation.hpp"

namespace handlers::user {
namespace {

using namespace handlers::params;
using namespace handlers::records;
using handlers::activity::log_activity_or_warn;
namespace perm = handlers::permissions;

constexpr const char* SELECT_USER = "SELECT data FROM users WHERE id = ?1";

std::string not_found_text(uint64_t id) { return "User " + std::to_string(id) + " not found"; }

// An absent member and one that is not a string both read as empty text, so update() has something
// to bind to the key columns whatever the record holds.
std::string text_key(const json& rec, const char* key) {
    auto it = rec.find(key);
    return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Presence in the directory follows the presence rule (presence::View), like presence.list.
json get(AppState& state, json params) {
    uint64_t id = require_id(params, "id");
    const auto caller = json_caller(params);
    return with_read(state, "user.get", [&](db::Connection& c) {
        auto text = single_text(c, SELECT_USER, id);
        if (!text) throw RpcError::not_found(not_found_text(id));
        // Kept as stored text: a record in the server's own written form gets its presence set in
        // place and is answered without being parsed.
        StoredRecord rec(std::move(*text));
        // Only text that is no JSON at all is an error here; a JSON value other than an object
        // passes. update() is stricter because it has to set members.
        if (!rec.is_json()) throw RpcError::internal("user " + std::to_string(id) + ": stored data is not JSON");
        presence::View(c, caller, presence::View::Scope::One).apply(id, rec);
        return json_text::prewritten(std::move(rec).text());
    });
}

json list(AppState& state, json params) {
    const auto caller = json_caller(params);
    return with_read(state, "user.list", [&](db::Connection& c) {
        // One view serves the whole list: it is built before the loop and applied to row after
        // row.
        presence::View view(c, caller, presence::View::Scope::Many);
        auto st = c.prepare("SELECT id, data FROM users ORDER BY created_at");
        json out = json::array();
        while (st.step()) {
            // A record that does not parse is listed as null, so one bad row does not fail the
            // directory; get() on the same id throws instead.
            json rec = parse_record(st.get_text(1)).value_or(json(nullptr));
            view.apply(st.get_u64(0), rec);
            out.push_back(std::move(rec));
        }
        return out;
    });
}

json create(AppState& state, json params) {
    // params is moved from here on, so the job takes everything, the caller's id included, from
    // rec.
    auto rec = validation::parse_input<handlers::inputs::UserCreate>(std::move(params));
    const std::string email = rec.email ? rec.email->as_str() : std::string();
    const std::string alias = rec.alias.value_or(std::string());
    json result = with_write(state, "user.create", [&](db::Connection& c) {
        perm::check_permission(c, rec.caller_id, "user.create", std::nullopt);
        const std::string now = now_text();

        // The id exists only after the INSERT, and the record must contain it. Without the
        // transaction a failure between the two statements would leave a user row without its
        // record.
        db::Transaction tx(c);
        c.prepare("INSERT INTO users (email, alias, data, created_at) VALUES (?1, ?2, ?3, ?4)")
            .bind(1, email)
            .bind(2, alias)
            .bind(3, "")
            .bind(4, now)
            .run();
        // Must be read before anything else is inserted on this connection, or it would name
        // another row.
        const uint64_t id = static_cast<uint64_t>(c.last_insert_rowid());
        // Optional inputs that were not given are stored as defaults, so a new record has all of
        // these members.
        json user = {
            {"id", id},
            {"name", rec.name.as_str()},
            {"email", email},
            {"alias", alias},
            {"avatar_url", rec.avatar_url.value_or(std::string())},
            {"color", rec.color.value_or(std::string(DEFAULT_COLOR))},
            {"status", "offline"},
            {"status_text", ""},
            {"created_at", now},
        };
        c.prepare("UPDATE users SET data = ?1 WHERE id = ?2").bind(1, dump(user)).bind_u64(2, id).run();
        tx.commit();
        return user;
    });
    // A cached name may now resolve to the new user (its e-mail) or to nobody (a shared alias).
    after_commit(state, [&state, email, alias] {
        if (!email.empty()) state.identity_cache.remove(email);
        if (!alias.empty()) state.identity_cache.remove(alias);
    });
    return result;
}

json update(AppState& state, json params) {
    auto rec = validation::parse_input<handlers::inputs::UserUpdate>(std::move(params));
    // False when there is no caller, so such a call goes through the permission check in the job.
    const bool is_self = rec.caller_id && *rec.caller_id == rec.id;
    // Filled in by the job through its reference capture and read after it, when the cache entries
    // are dropped.
    bool keys_changed = false;
    std::string new_email, new_alias;
    json result = with_write(state, "user.update", [&](db::Connection& c) {
        // Another person's record is the administrators' business.
        if (!is_self) perm::check_permission(c, rec.caller_id, "user.update", std::nullopt);

        auto text = single_text(c, SELECT_USER, rec.id);
        if (!text) throw RpcError::not_found(not_found_text(rec.id));
        auto parsed = parse_record(*text);
        if (!parsed || !parsed->is_object())
            throw RpcError::internal("user " + std::to_string(rec.id) + ": stored data is not a JSON object");
        json user = std::move(*parsed);

        // E-mail and alias are identity keys: changing even one's own needs the right.
        const std::string old_email = text_key(user, "email"), old_alias = text_key(user, "alias");
        // Sending back the stored value is no change, so people may save their own record with the
        // same e-mail and need no right. A member that is missing from the record counts as
        // changed whatever is sent.
        const bool email_change = rec.email && !(user.contains("email") && user["email"] == rec.email->as_str());
        const bool alias_change = rec.alias && !(user.contains("alias") && user["alias"] == *rec.alias);
        // Anyone but the user has already passed this check at the top of the job; only a change
        // to one's own keys is left to test.
        if (is_self && (email_change || alias_change))
            perm::check_permission(c, rec.caller_id, "user.update", std::nullopt);

        // Only the fields that were sent are replaced. The other members of the stored record are
        // kept, including ones this code does not know.
        if (rec.name) user["name"] = rec.name->as_str();
        if (rec.email) user["email"] = rec.email->as_str();
        if (rec.alias) user["alias"] = *rec.alias;
        if (rec.avatar_url) user["avatar_url"] = *rec.avatar_url;
        if (rec.color) user["color"] = *rec.color;

        // The columns are taken from the changed record, not from the request. An update of the
        // name alone therefore writes the record's e-mail and alias to them again, and columns and
        // record agree afterwards.
        new_email = text_key(user, "email");
        new_alias = text_key(user, "alias");
        c.prepare("UPDATE users SET email = ?1, alias = ?2, data = ?3 WHERE id = ?4")
            .bind(1, new_email)
            .bind(2, new_alias)
            .bind(3, dump(user))
            .bind_u64(4, rec.id)
            .run();
        keys_changed = new_email != old_email || new_alias != old_alias;
        return user;
    });
    if (keys_changed) {
        // Names that resolved to this user, or that now name it, must be looked up afresh.
        after_commit(state, [&state, id = rec.id, new_email, new_alias] {
            state.identity_cache.remove_user(id);
            if (!new_email.empty()) state.identity_cache.remove(new_email);
            if (!new_alias.empty()) state.identity_cache.remove(new_alias);
        });
    }
    return result;
}

json del(AppState& state, json params) {
    uint64_t id = require_id(params, "id");
    std::vector<std::string> keys;
    bool removed = with_write(state, "user.delete", [&](db::Connection& c) {
        perm::check_permission(c, loose_caller(params), "user.delete", std::nullopt);
        try {
            // Read before the DELETE, while the row still has its names. The external id is one of
            // them because me_by_identity() stores the identity there.
            auto st = c.prepare("SELECT external_id, email, alias FROM users WHERE id = ?1");
            st.bind_u64(1, id);
            if (st.step())
                for (int col = 0; col < 3; ++col) {
                    auto v = st.get_opt_text(col);
                    if (v && !v->empty()) keys.push_back(*v);
                }
        } catch (const db::DbError&) {
            keys.clear();  // the deletion goes on without the keys
        }
        c.prepare("DELETE FROM users WHERE id = ?1").bind_u64(1, id).run();
        // An id without a row deletes nothing, and the call then answers deleted: false rather
        // than an error.
        return c.changes() > 0;
    });
    after_commit(state, [&state, keys, id, removed] {
        for (const auto& k : keys) state.identity_cache.remove(k);
        // Done by id as well as by name: when the names could not be read, keys is empty and this
        // is the only removal from the identity cache.
        state.identity_cache.remove_user(id);
        if (removed) state.peer_cache.remove_user(id);
    });
    return json{{"deleted", removed}};
}

}  // namespace handlers::user

// ---- current user and account bootstrap ----

#include <chrono>
#include <string_view>

#include "db.hpp"
#include "handlers/federation.hpp"
#include "log.hpp"
#include "mirn_proxy_sdk/blocking.hpp"

namespace handlers::user {
namespace {

constexpr std::string_view ME_TARGET = "mirn_tavrin_server::handlers::user";

// `caller_id` counts only as a non-negative JSON integer.
std::optional<uint64_t> me_caller(const json& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("caller_id");
    if (it == params.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    // The JSON parser stores 7 as unsigned, but a value built from a signed C++ integer stays
    // signed, so both kinds are taken. -1, 7.0 and the text "7" all count as no caller.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

// `_mirn_user` counts only as non-empty text.
std::optional<std::string> me_identity(const json& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("_mirn_user");
    if (it == params.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

json signed_in(json user) { return json{{"authenticated", true}, {"user", std::move(user)}}; }

json parse_stored_user(const std::string& text, std::string_view what) {
    // With exceptions turned off a bad text comes back as a discarded value, which lets the error
    // name the user concerned. Any JSON value is accepted, an object or not.
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded()) throw RpcError::internal("user.me: stored data of " + std::string(what) + " is not JSON");
    return v;
}

// Makes the new account a member of the global 'admins' group, which holds the right 'admin'.
void grant_admin(db::Connection& c, const std::string& identity, int64_t user_id, std::string_view reason) {
    logging::info(ME_TARGET, "Granting sarvel admin to '" + identity + "' (id=" + std::to_string(user_id) +
                                 "): " + std::string(reason));
    auto find_group = [&c]() -> std::optional<int64_t> {
        auto st = c.prepare("SELECT id FROM groups WHERE name = 'admins' AND workspace_id IS NULL");
        if (!st.step()) return std::nullopt;
        return st.get_int64(0);
    };
    // Relies on the caller's open transaction: group, membership and right are separate inserts,
    // and a throw in here must undo them together with the new account.
    auto group = find_group();
    if (!group) {
        c.prepare("INSERT OR IGNORE INTO groups (workspace_id, name, data) VALUES (NULL, 'admins', '{}')").run();
        // Looked up again rather than taken from last_insert_rowid(), which still holds the id of
        // an earlier insert when this one was ignored.
        group = find_group();
        if (!group) throw RpcError::internal("user.me: the admins group could not be created");
    }
    c.prepare("INSERT OR IGNORE INTO group_members (group_id, member_id, member_type, data)\n"
              "         VALUES (?1, ?2, 'user', '{}')")
        .bind(1, *group)
        .bind(2, user_id)
        .run();
    // Run for a group that was already there too, so membership brings the right even if the group
    // was first made without it.
    c.prepare("INSERT OR IGNORE INTO group_rights (group_id, right, workspace_ids, data)\n"
              "         VALUES (?1, 'admin', '[]', '{}')")
        .bind(1, *group)
        .run();
}

// An id without a row is an error here and never creates an account; only the way by identity does
// that.
json me_by_id(AppState& state, uint64_t id) {
    auto text = handlers::with_read(state, "user.me", [&](db::Connection& c) { return single_text(c, SELECT_USER, id); });
    if (!text) throw RpcError::not_found("User " + std::to_string(id) + " not found");
    return signed_in(parse_stored_user(*text, "user " + std::to_string(id)));
}

// The stored record of the user `identity` names, if any. A failed lookup counts as nobody found.
std::optional<std::string> find_by_identity(db::Connection& c, const std::string& identity) {
    try {
        if (auto id = ::identity::resolve_name(c, identity)) return single_text(c, SELECT_USER, *id);
    } catch (const db::DbError&) {
        // nobody found
    }
    return std::nullopt;
}

// Finds the person by identity or creates the account. The proxy is asked before any job, so a
// hanging proxy stops no other call; the creation's job looks the identity up again, so two first
// calls of one person still make one account.
json me_by_identity(AppState& state, const std::string& identity) {
    const std::string who = "'" + identity + "'";
    std::optional<std::string> found;
    try {
        // The read connection's handle ends with this block, before the proxy is asked.
        // find_by_identity() catches its own database errors, so the catch here is left with a
        // failure to get the connection.
        auto r = state.db->read();
        found = find_by_identity(*r, identity);
    } catch (const db::DbError&) {
        found.reset();  // the look-up in the job decides
    }
    if (found) return signed_in(parse_stored_user(*found, who));

    // Three answers are possible: true, false, or none when the proxy could not say. The job below
    // treats false and none differently.
    const std::optional<bool> proxy_admin = query_proxy_is_admin(identity);
    const auto at = identity.find('@');
    // Cut at the first '@': user@host gives user, and an identity without one is used whole. It
    // becomes the display name and the basis of the alias.
    const std::string local_part = at == std::string::npos ? identity : identity.substr(0, at);

    struct Outcome {
        json user;
        // Tells the code after the job whether cached names have to go; alias is filled in only
        // when this is true.
        bool created = false;
        std::string alias;
    };
    Outcome out = handlers::with_write(state, "user.me", [&](db::Connection& c) -> Outcome {
        // Another first call of this person may have made the account while we asked the proxy.
        if (auto text = find_by_identity(c, identity)) return {parse_stored_user(*text, who), false, {}};

        // Checked in this hold, so no other account can take the alias between the check and the insert.
        const std::string alias = ::identity::unclaimed_alias(c, local_part);
        const std::string now = handlers::records::now_text();
        // The account and its administrator grant are written together or not at all.
        db::Transaction tx(c);
        c.prepare("INSERT OR IGNORE INTO users (email, alias, external_id, data, created_at) VALUES (?1, ?2, ?3, ?4, ?5)")
            .bind(1, identity)
            .bind(2, alias)
            .bind(3, identity)
            .bind(4, "")
            .bind(5, now)
            .run();
        // Has to be tested before last_insert_rowid() is used: after an ignored insert that still
        // gives the id of an earlier one, and the UPDATE below would overwrite that user's record.
        if (c.changes() == 0) {
            // A row already holds this identity as e-mail or external id (the lookup above failed
            // for another reason): answer with it, never touch another row.
            auto id = ::identity::resolve_name(c, identity);
            auto text = id ? single_text(c, SELECT_USER, *id) : std::nullopt;
            if (!text) throw RpcError::internal("user.me: account insert ignored but no row holds the identity");
            json existing = parse_stored_user(*text, who);
            tx.commit();
            return {std::move(existing), false, {}};
        }
        const int64_t id = c.last_insert_rowid();
        json record = {{"id", id},
                       {"name", local_part},
                       {"email", identity},
                       {"alias", alias},
                       {"external_id", identity},
                       {"avatar_url", ""},
                       {"color", DEFAULT_COLOR},
                       {"status", "offline"},
                       {"status_text", ""},
                       {"created_at", now}};
        c.prepare("UPDATE users SET data = ?1 WHERE id = ?2").bind(1, handlers::records::dump(record)).bind(2, id).run();

        // A true from the proxy grants the right. A false settles it the other way, even for the
        // very first account. Only when the proxy gave no answer does the number of other users
        // decide.
        if (proxy_admin.value_or(false)) {
            grant_admin(c, identity, id, "proxy.is_admin=1");
        } else if (!proxy_admin) {
            std::optional<int64_t> others;
            try {
                // The new row is already visible inside this transaction, so it is left out of the
                // count: 0 means this is the first account, and 1 already means no grant.
                auto st = c.prepare("SELECT COUNT(*) FROM users WHERE id != ?1");
                st.bind(1, id);
                if (st.step()) others = st.get_int64(0);
            } catch (const db::DbError&) {
                others.reset();  // no count, no grant
            }
            if (others && *others == 0) grant_admin(c, identity, id, "first user on empty DB");
        }
        tx.commit();
        return {std::move(record), true, alias};
    });
    // When an existing account was found, no name has changed its owner, so the cache stays as it
    // is.
    if (out.created) {
        // A cached name may now resolve to the new account: its identity, or an alias nobody held.
        if (!out.alias.empty()) state.identity_cache.remove(out.alias);
        state.identity_cache.remove(identity);
    }
    return signed_in(std::move(out.user));
}

}  // namespace

json me(AppState& state, json params) {
    // The id takes precedence over the identity when both are sent, and id 0 counts as a caller
    // because the optional is tested, not the number. With neither, the answer is a plain "not
    // authenticated", not an error.
    if (auto caller = me_caller(params)) return me_by_id(state, *caller);
    if (auto identity = me_identity(params)) return me_by_identity(state, *identity);
    return json{{"authenticated", false}, {"user", nullptr}};
}

// None covers a timeout, any other failed request and an identity that the proxy does not list;
// only a listed user gives true or false. The call waits for the proxy, so it belongs outside
// database jobs, as in me_by_identity().
std::optional<bool> query_proxy_is_admin(const std::string& identity) {
    auto r = ask_proxy_users();
    using S = mirn_proxy_sdk::BlockingUsersList::Status;
    if (r.status == S::TimedOut) {
        logging::warn(ME_TARGET, "proxy is_admin lookup for '" + identity + "' timed out after " +
                                     proxy_timeout_text());
        return std::nullopt;
    }
    if (r.status != S::Ok) return std::nullopt;
    // The user name must equal the identity exactly, letter case included, and the first match
    // decides.
    for (const auto& u : r.users)
        if (u.username == identity) return u.is_admin;
    return std::nullopt;
}

}  // namespace handlers::user
