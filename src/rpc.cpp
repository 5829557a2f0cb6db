#include "rpc.hpp"

#include <chrono>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "db.hpp"
#include "json_text.hpp"
#include "rpc_error.hpp"
// Handler modules (each adds its include here).
#include "handlers/attachment.hpp"
#include "handlers/auth.hpp"
#include "handlers/channel.hpp"
#include "handlers/document.hpp"
#include "handlers/federation.hpp"
#include "handlers/group.hpp"
#include "handlers/handlers.hpp"
#include "handlers/message.hpp"
#include "handlers/params.hpp"
#include "handlers/permissions.hpp"
#include "handlers/presence.hpp"
#include "handlers/read.hpp"
#include "handlers/thread.hpp"
#include "handlers/typing.hpp"
#include "handlers/user.hpp"
#include "handlers/workspace.hpp"

namespace rpc {
namespace {

using json = nlohmann::json;

struct Ctx {
    AppState& state;
    const std::optional<identity::CallerIdentity>& caller;
    const std::optional<identity::Ipv6>& peer;
};

using Fn = json (*)(const Ctx&, json&&);

// What a call may cost: little, much when its page is long or unbounded, much when the rows it
// answers with are many (ROW_BOUNDS), or much whatever it asks.
enum class Cost { Cheap, Page, Rows, High };

struct Row {
    std::string_view name;
    Fn fn;
    bool writes = false;  // the handler writes, in jobs of the writer
    bool waits_on_proxy = false;
    bool reads_caller = false;  // the handler reads Ctx::caller
    Cost cost = Cost::Cheap;    // costly calls: a few of one caller at once, never inline
    // A write whose handler works outside the database before its job (stages a file) or makes
    // several jobs in turn: it runs on the pool and waits for its jobs there.
    bool pooled = false;
};

constexpr bool WRITES = true;
constexpr bool PROXY = true;
constexpr bool CALLER = true;
constexpr Cost CHEAP = Cost::Cheap;
constexpr Cost PAGE = Cost::Page;
constexpr Cost ROWS = Cost::Rows;
constexpr Cost HIGH = Cost::High;
constexpr bool POOLED = true;

uint64_t uptime_secs(const AppState& s) {
    auto d = std::chrono::steady_clock::now() - s.started_at;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

json rpc_health(const Ctx& c, json&&) {
    return json{{"service", "mirn_tavrin"}, {"status", "ok"}, {"uptime_secs", uptime_secs(c.state)}};
}

json rpc_discover(const Ctx& c, json&&) {
    std::string text;
    text.reserve(c.state.openrpc_text.size() + json_text::REPLY_ROOM);
    text.append(c.state.openrpc_text);
    return json_text::prewritten(std::move(text));
}

json system_ping(const Ctx&, json&&) { return json{{"pong", true}}; }

json system_metrics(const Ctx& c, json&&) {
    static constexpr const char* COUNTS[][2] = {
        {"workspaces", "SELECT COUNT(*) FROM workspaces"}, {"users", "SELECT COUNT(*) FROM users"},
        {"channels", "SELECT COUNT(*) FROM channels"},     {"messages", "SELECT COUNT(*) FROM messages"},
        {"documents", "SELECT COUNT(*) FROM documents"},   {"groups", "SELECT COUNT(*) FROM groups"},
    };
    auto g = c.state.db->read();
    db::ReadBound bound;
    json out = json::object();
    for (const auto& [key, sql] : COUNTS) {
        try {
            auto st = g->prepare(sql);
            if (!st.step()) throw db::DbError(SQLITE_ERROR, std::string("no row from ") + sql);
            out[key] = st.get_int64(0);
        } catch (const db::DbError& e) {
            if (bound.stopped() != db::ReadStop::None) handlers::read_stopped("system.metrics", bound);
            throw RpcError::internal(e.what());
        }
    }
    uint64_t calls = c.state.rpc_calls_total.load();
    uint64_t errors = c.state.rpc_errors_total.load();
    uint64_t latency = c.state.rpc_latency_us_total.load();
    out["uptime_secs"] = uptime_secs(c.state);
    out["rpc_calls_total"] = calls;
    out["rpc_errors_total"] = errors;
    out["avg_latency_ms"] = calls == 0 ? 0.0 : static_cast<double>(latency) / static_cast<double>(calls) / 1000.0;
    return out;
}

// A handler of the common shape f(state, params).
#define PLAIN(f) [](const Ctx& c, json&& p) -> json { return f(c.state, std::move(p)); }

// The dispatch table: the one place where a method name meets its handler.
// Names without a built handler are absent and answer method-not-found.
const Row TABLE[] = {
    // ---- built-in methods ----
    {"rpc.health", rpc_health},
    {"rpc.discover", rpc_discover},
    {"system.ping", system_ping},
    {"system.metrics", system_metrics},
    // ---- directory and access ----
    {"user.get", PLAIN(handlers::user::get)},
    {"user.list", PLAIN(handlers::user::list), !WRITES, !PROXY, !CALLER, ROWS},
    {"user.create", PLAIN(handlers::user::create), WRITES},
    {"user.update", PLAIN(handlers::user::update), WRITES},
    {"user.delete", PLAIN(handlers::user::del), WRITES},
    {"user.permissions", PLAIN(handlers::permissions::get_user_permissions)},
    {"workspace.get", PLAIN(handlers::workspace::get)},
    {"workspace.list", PLAIN(handlers::workspace::list), !WRITES, !PROXY, !CALLER, ROWS},
    {"workspace.create", PLAIN(handlers::workspace::create), WRITES},
    {"workspace.update", PLAIN(handlers::workspace::update), WRITES},
    {"workspace.delete", PLAIN(handlers::workspace::del), WRITES},
    {"group.get", PLAIN(handlers::group::get)},
    {"group.list", PLAIN(handlers::group::list), !WRITES, !PROXY, !CALLER, ROWS},
    {"group.create", PLAIN(handlers::group::create), WRITES},
    {"group.update", PLAIN(handlers::group::update), WRITES},
    {"group.delete", PLAIN(handlers::group::del), WRITES},
    {"group.member.add", PLAIN(handlers::group::member_add), WRITES},
    {"group.member.remove", PLAIN(handlers::group::member_remove), WRITES},
    {"group.member.list", PLAIN(handlers::group::member_list), !WRITES, !PROXY, !CALLER, ROWS},
    {"group.members.resolve", PLAIN(handlers::group::members_resolve), !WRITES, !PROXY, !CALLER, ROWS},
    {"group.rights.set", PLAIN(handlers::group::rights_set), WRITES},
    {"group.rights.get", PLAIN(handlers::group::rights_get)},
    {"auth.request_magic_link", PLAIN(handlers::auth::request_magic_link)},  // its link is stored by a later job
    {"auth.consume_magic_link",
     [](const Ctx& c, json&& p) -> json { return handlers::auth::consume_magic_link(c.state, std::move(p), c.peer); },
     WRITES},
    {"auth.whoami", [](const Ctx& c, json&&) -> json { return handlers::auth::whoami(c.caller); }, !WRITES, !PROXY,
     CALLER},
    {"user.me", PLAIN(handlers::user::me), WRITES, PROXY},
    {"sarvel.users.available", PLAIN(handlers::federation::users_available), !WRITES, PROXY},
    {"sarvel.users.claim_federated", PLAIN(handlers::federation::claim_federated_user), WRITES, PROXY},
    // ---- conversations ----
    {"channel.create", PLAIN(handlers::channel::create), WRITES},
    {"channel.get", PLAIN(handlers::channel::get)},
    {"channel.list", PLAIN(handlers::channel::list), !WRITES, !PROXY, !CALLER, ROWS},
    {"channel.find_dm", PLAIN(handlers::channel::find_dm), WRITES},
    {"channel.update", PLAIN(handlers::channel::update), WRITES},
    {"channel.archive", PLAIN(handlers::channel::archive), WRITES},
    {"channel.delete", PLAIN(handlers::channel::del), WRITES},
    {"channel.member.add", PLAIN(handlers::channel::member_add), WRITES},
    {"channel.member.remove", PLAIN(handlers::channel::member_remove), WRITES},
    {"channel.member.list", PLAIN(handlers::channel::member_list), !WRITES, !PROXY, !CALLER, ROWS},
    {"ticket.create", PLAIN(handlers::channel::create), WRITES},
    {"ticket.get", PLAIN(handlers::channel::get)},
    {"ticket.list", PLAIN(handlers::channel::list), !WRITES, !PROXY, !CALLER, ROWS},
    {"ticket.find_dm", PLAIN(handlers::channel::find_dm), WRITES},
    {"ticket.update", PLAIN(handlers::channel::update), WRITES},
    {"ticket.archive", PLAIN(handlers::channel::archive), WRITES},
    {"ticket.delete", PLAIN(handlers::channel::del), WRITES},
    {"ticket.member.add", PLAIN(handlers::channel::member_add), WRITES},
    {"ticket.member.remove", PLAIN(handlers::channel::member_remove), WRITES},
    {"ticket.member.list", PLAIN(handlers::channel::member_list), !WRITES, !PROXY, !CALLER, ROWS},
    {"presence.mark_connection", PLAIN(handlers::presence::mark_connection), WRITES},
    {"presence.set_status_text", PLAIN(handlers::presence::set_status_text), WRITES},
    {"presence.set_viewing_ticket", PLAIN(handlers::presence::set_viewing_ticket), WRITES},
    {"presence.list", PLAIN(handlers::presence::list), !WRITES, !PROXY, !CALLER, ROWS},
    {"presence.update", PLAIN(handlers::presence::update), WRITES},
    {"typing.relay", PLAIN(handlers::typing::relay), WRITES},
    {"thread.list", PLAIN(handlers::thread::list), !WRITES, !PROXY, !CALLER, HIGH},
    {"thread.replies", PLAIN(handlers::thread::replies), !WRITES, !PROXY, !CALLER, PAGE},
    {"read.get", PLAIN(handlers::read::get)},
    {"read.mark", PLAIN(handlers::read::mark), WRITES},
    {"read.unread_counts", PLAIN(handlers::read::unread_counts), !WRITES, !PROXY, !CALLER, ROWS},
    {"message.send", PLAIN(handlers::message::send), WRITES},
    {"comment.create", PLAIN(handlers::message::send), WRITES},
    {"message.get", PLAIN(handlers::message::get)},
    {"comment.get", PLAIN(handlers::message::get)},
    {"message.list", PLAIN(handlers::message::list), !WRITES, !PROXY, !CALLER, PAGE},
    {"comment.list", PLAIN(handlers::message::list), !WRITES, !PROXY, !CALLER, PAGE},
    {"message.update", PLAIN(handlers::message::update), WRITES},
    {"comment.update", PLAIN(handlers::message::update), WRITES},
    {"message.delete", PLAIN(handlers::message::del), WRITES},
    {"comment.delete", PLAIN(handlers::message::del), WRITES},
    {"message.pin", PLAIN(handlers::message::pin), WRITES},
    {"comment.pin", PLAIN(handlers::message::pin), WRITES},
    {"message.unpin", PLAIN(handlers::message::unpin), WRITES},
    {"comment.unpin", PLAIN(handlers::message::unpin), WRITES},
    {"message.list_pinned", PLAIN(handlers::message::list_pinned)},
    {"comment.list_pinned", PLAIN(handlers::message::list_pinned)},
    {"message.search", PLAIN(handlers::message::search), !WRITES, !PROXY, !CALLER, HIGH},
    {"comment.search", PLAIN(handlers::message::search), !WRITES, !PROXY, !CALLER, HIGH},
    // ---- documents and attachments ----
    {"document.create", PLAIN(handlers::document::create), WRITES, !PROXY, !CALLER, CHEAP, POOLED},
    {"document.get", PLAIN(handlers::document::get)},
    {"document.list", PLAIN(handlers::document::list), !WRITES, !PROXY, !CALLER, ROWS},
    {"document.update", PLAIN(handlers::document::update), WRITES, !PROXY, !CALLER, CHEAP, POOLED},
    {"document.delete", PLAIN(handlers::document::del), WRITES},
    {"document.share", PLAIN(handlers::document::share), WRITES},
    {"attachment.upload", PLAIN(handlers::attachment::upload), WRITES, !PROXY, !CALLER, CHEAP, POOLED},
    {"attachment.get", PLAIN(handlers::attachment::get)},
    {"attachment.delete", PLAIN(handlers::attachment::del), WRITES},
    {"attachment.cleanup_pending", PLAIN(handlers::attachment::cleanup_pending), WRITES, !PROXY, !CALLER, CHEAP, POOLED},
    {"", nullptr},  // sentinel, never matched
};

#undef PLAIN

const std::unordered_map<std::string_view, const Row*>& index() {
    static const auto* map = [] {
        auto* m = new std::unordered_map<std::string_view, const Row*>();
        for (const auto& row : TABLE)
            if (row.fn) m->emplace(row.name, &row);
        return m;
    }();
    return *map;
}

}  // namespace

json dispatch(const std::string& method, json params, AppState& state,
              const std::optional<identity::CallerIdentity>& caller, const std::optional<identity::Ipv6>& peer_addr) {
    const auto& idx = index();
    auto it = idx.find(std::string_view(method));
    if (it == idx.end()) throw RpcError::method_not_found(method);
    Ctx ctx{state, caller, peer_addr};
    // A handler reports failures as RpcError; anything else that escapes is an internal error.
    try {
        return it->second->fn(ctx, std::move(params));
    } catch (const RpcError&) {
        throw;
    } catch (const db::DbError& e) {
        throw RpcError::internal(std::string(e.what()));
    } catch (const errors::Error& e) {
        throw RpcError::internal(e);
    } catch (const std::exception& e) {
        throw RpcError::internal(std::string(e.what()));
    } catch (...) {
        throw RpcError::internal(std::string("handler failed with an unknown exception"));
    }
}

namespace {
// A flag of the method's row; an unknown method has none.
bool row_flag(std::string_view method, bool Row::*flag) {
    const auto& idx = index();
    auto it = idx.find(method);
    return it != idx.end() && it->second->*flag;
}
}  // namespace

bool writes(std::string_view method) { return row_flag(method, &Row::writes); }

bool waits_on_proxy(std::string_view method) { return row_flag(method, &Row::waits_on_proxy); }

bool reads_caller(std::string_view method) { return row_flag(method, &Row::reads_caller); }

namespace {

// What bounds the answer of a Rows call: the rows of a table, or those of the caller (?2) in one.
// Each counts its rows up to ?1, so that a count costs no more than a small answer.
struct RowBound {
    std::string_view method;
    std::string_view count;
    bool of_caller = false;
};
constexpr RowBound ROW_BOUNDS[] = {
    {"user.list", "SELECT COUNT(*) FROM (SELECT 1 FROM users LIMIT ?1)"},
    {"presence.list", "SELECT COUNT(*) FROM (SELECT 1 FROM users LIMIT ?1)"},
    {"group.members.resolve", "SELECT COUNT(*) FROM (SELECT 1 FROM users LIMIT ?1)"},
    {"workspace.list", "SELECT COUNT(*) FROM (SELECT 1 FROM workspaces LIMIT ?1)"},
    {"group.list", "SELECT COUNT(*) FROM (SELECT 1 FROM groups LIMIT ?1)"},
    {"group.member.list", "SELECT COUNT(*) FROM (SELECT 1 FROM group_members LIMIT ?1)"},
    {"channel.list", "SELECT COUNT(*) FROM (SELECT 1 FROM channels LIMIT ?1)"},
    {"ticket.list", "SELECT COUNT(*) FROM (SELECT 1 FROM channels LIMIT ?1)"},
    {"channel.member.list", "SELECT COUNT(*) FROM (SELECT 1 FROM channel_members LIMIT ?1)"},
    {"ticket.member.list", "SELECT COUNT(*) FROM (SELECT 1 FROM channel_members LIMIT ?1)"},
    {"document.list", "SELECT COUNT(*) FROM (SELECT 1 FROM documents LIMIT ?1)"},
    // Per ticket of the caller one row: his memberships bound the answer and its cost.
    {"read.unread_counts", "SELECT COUNT(*) FROM (SELECT 1 FROM channel_members WHERE user_id = ?2 LIMIT ?1)", true},
};

// The rows of `count`, up to COSTLY_PAGE_ABOVE + 1, on this thread's read connection.
int64_t rows_up_to_bound(AppState& state, std::string_view count, std::optional<uint64_t> caller) {
    auto r = state.db->read();
    auto st = r->prepare(count);
    st.bind(1, COSTLY_PAGE_ABOVE + 1);
    if (caller) st.bind_u64(2, *caller);
    return st.step() ? st.get_int64(0) : 0;
}

// A table's count, kept for a second: the lists of one table share it, and a table grows by no
// more in that time than its writers' rate limits allow.
bool table_over_bound(AppState& state, std::string_view count) {
    const auto now = std::chrono::steady_clock::now();
    auto& kept = state.kept_rows;
    {
        std::lock_guard l(kept.mu);
        auto it = kept.tables.find(count);
        if (it != kept.tables.end() && now - it->second.second < std::chrono::seconds(1))
            return it->second.first > COSTLY_PAGE_ABOVE;
    }
    const int64_t rows = rows_up_to_bound(state, count, std::nullopt);
    std::lock_guard l(kept.mu);
    kept.tables[count] = {rows, now};
    return rows > COSTLY_PAGE_ABOVE;
}

bool rows_over_bound(AppState* state, std::string_view method, const json& params, std::optional<uint64_t> caller) {
    const RowBound* bound = nullptr;
    for (const auto& b : ROW_BOUNDS)
        if (b.method == method) bound = &b;
    if (bound && bound->of_caller) {
        // The rows of the user the handler answers for: the one named, which must be the caller.
        try {
            if (auto named = handlers::params::id_param(params, "user_id")) caller = named;
        } catch (const RpcError&) {
            return false;  // refused before it reads
        }
    }
    // Without a count to go by, the answer may be as large as any.
    if (!bound || !state || !state->db || (bound->of_caller && !caller)) return true;
    try {
        if (bound->of_caller) return rows_up_to_bound(*state, bound->count, caller) > COSTLY_PAGE_ABOVE;
        return table_over_bound(*state, bound->count);
    } catch (const db::DbError&) {
        return true;
    }
}

}  // namespace

bool costly(std::string_view method, const json& params, AppState* state, std::optional<uint64_t> caller) {
    const auto& idx = index();
    auto it = idx.find(method);
    if (it == idx.end()) return false;
    switch (it->second->cost) {
        case Cost::Cheap:
            return false;
        case Cost::High:
            return true;
        case Cost::Rows:
            return rows_over_bound(state, method, params, caller);
        case Cost::Page: {
            // The handler's own reading of the limit: a missing or unreadable one is its default page.
            const int64_t limit = handlers::params::page_limit(params);
            return limit < 0 || limit > COSTLY_PAGE_ABOVE;
        }
    }
    return true;
}

bool costly_by_rows(std::string_view method) {
    const auto& idx = index();
    auto it = idx.find(method);
    return it != idx.end() && it->second->cost == Cost::Rows;
}

bool on_writer(std::string_view method) {
    const auto& idx = index();
    auto it = idx.find(method);
    return it != idx.end() && it->second->writes && !it->second->waits_on_proxy && !it->second->pooled;
}


std::vector<std::string> method_names() {
    std::vector<std::string> out;
    for (const auto& row : TABLE)
        if (row.fn) out.emplace_back(row.name);
    return out;
}

}  // namespace rpc
