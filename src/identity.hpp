#pragma once
// Caller identity: who is calling, from a user id, an overlay device address or the proxy's user header.
// Also the two identity caches of the application state.
#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db.hpp"
#include "netaddr.hpp"
#include "rpc_error.hpp"

namespace identity {

enum class Role { Customer = 0, Support = 1, Admin = 2 };

// "admin" -> Admin, "support" -> Support, anything else (NULL included) -> Customer.
Role role_from_text(const std::optional<std::string>& text);
const char* role_text(Role r);

using Ipv6 = netaddr::Ipv6;


struct CallerIdentity {
    uint64_t user_id = 0;
    Role role = Role::Customer;
    std::optional<Ipv6> device_addr;

    // Callers hold AppState::db for the call. Nothing found is an empty result; only a failed
    // statement throws (RpcError::Internal).
    static std::optional<CallerIdentity> lookup_by_id(uint64_t user_id, db::Connection& conn);
    static std::optional<CallerIdentity> from_peer_addr(const Ipv6& addr, db::Connection& conn);
    static std::optional<CallerIdentity> from_proxy_header(const std::string& header, db::Connection& conn);
};

// The user a person's name (an identity text) names: the row whose `external_id` is the name, else
// the row whose `email` is, else the one row whose `alias` is. An alias held by several users names
// nobody (and logs a warning naming it), so a self-made account cannot take the calls of another
// holder of its alias. Empty names nobody. The caller holds AppState::db. Throws db::DbError.
std::optional<uint64_t> resolve_name(db::Connection& conn, const std::string& name);

// The alias an account that makes itself (user.me, the federation claim) may take: `wanted` when
// no account holds it as its alias, compared as resolve_name compares aliases (byte for byte),
// else none (the empty text). A second holder would make the name of the first name nobody.
// The caller holds AppState::db and inserts the account in the same hold. Throws db::DbError.
std::string unclaimed_alias(db::Connection& conn, const std::string& wanted);

// The user a device address is bound to; none when it is unbound. The caller holds AppState::db.
// Throws RpcError::Internal.
std::optional<uint64_t> bound_user(const Ipv6& addr, db::Connection& conn);

// ---- what the front reads from a request ----

// The IPv6 address of a TCP peer; none for an IPv4 peer, an IPv4-mapped IPv6 peer and no peer.
std::optional<Ipv6> peer_ipv6(const std::optional<boost::asio::ip::tcp::endpoint>& peer);
// True for addresses in 400::/7, the overlay range.
bool in_overlay_range(const Ipv6& addr);
// A header value counts only when each byte is a tab or lies in 0x20..0x7E.
bool header_value_usable(std::string_view value);
// X-Mirn-Context: a decimal unsigned 64-bit number with an optional leading '+'; 0 for anything else.
uint64_t parse_context(std::string_view value);

struct CachedIdentity {
    uint64_t user_id = 0;
    Role role = Role::Customer;
};

struct Ipv6Hash {
    size_t operator()(const Ipv6& a) const noexcept {
        size_t h = 1469598103934665603ull;
        for (auto b : a) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

// A reader-writer-locked map from a key to the caller it names, or to "names nobody" (absent).
// Inserts carry the generation seen before the database lookup: a removal in between bumps the
// generation and the stale result is not stored. Whoever writes or removes what a key resolves to
// removes the key (or the user) after the change.
template <class Key, class Hash = std::hash<Key>>
class IdentityCache {
public:
    // Absent entries kept at most; past that they are all dropped, so unknown keys cannot grow the map.
    static constexpr size_t ABSENT_LIMIT = 4096;

    struct Hit {
        std::optional<CachedIdentity> value;
        uint64_t generation;
        bool absent = false;  // known to name nobody
        bool known() const { return value || absent; }
    };

    Hit lookup(const Key& k) const {
        std::shared_lock l(mu_);
        auto it = map_.find(k);
        if (it == map_.end()) return {std::nullopt, generation_, false};
        return {it->second, generation_, !it->second};
    }
    // Stores unless a removal happened since `seen_generation`.
    bool insert_if_current(const Key& k, CachedIdentity v, uint64_t seen_generation) {
        std::unique_lock l(mu_);
        if (generation_ != seen_generation) return false;
        auto [it, fresh] = map_.try_emplace(k, v);
        if (!fresh) {
            if (!it->second) --absent_;
            it->second = v;
        }
        return true;
    }
    // Remembers that `k` names nobody, unless a removal happened since `seen_generation`.
    bool insert_absent_if_current(const Key& k, uint64_t seen_generation) {
        std::unique_lock l(mu_);
        if (generation_ != seen_generation) return false;
        if (absent_ >= ABSENT_LIMIT) drop_absent();
        auto it = map_.find(k);
        if (it == map_.end()) {
            map_.emplace(k, std::nullopt);
            ++absent_;
        } else if (it->second) {
            it->second.reset();
            ++absent_;
        }
        return true;
    }
    void remove(const Key& k) {
        std::unique_lock l(mu_);
        ++generation_;
        auto it = map_.find(k);
        if (it == map_.end()) return;
        if (!it->second) --absent_;
        map_.erase(it);
    }
    // Drops the entries naming `user_id`; absent entries stay (removing a user binds nobody).
    void remove_user(uint64_t user_id) {
        std::unique_lock l(mu_);
        ++generation_;
        for (auto it = map_.begin(); it != map_.end();) {
            if (it->second && it->second->user_id == user_id) it = map_.erase(it);
            else ++it;
        }
    }
    size_t size() const {
        std::shared_lock l(mu_);
        return map_.size();
    }

private:
    // Call with mu_ held.
    void drop_absent() {
        for (auto it = map_.begin(); it != map_.end();) {
            if (!it->second) it = map_.erase(it);
            else ++it;
        }
        absent_ = 0;
    }
    mutable std::shared_mutex mu_;
    std::unordered_map<Key, std::optional<CachedIdentity>, Hash> map_;
    size_t absent_ = 0;
    uint64_t generation_ = 0;
};

using ProxyNameCache = IdentityCache<std::string>;
using PeerCache = IdentityCache<Ipv6, Ipv6Hash>;

// Binds (or moves) a device address to a user: the row alone. Throws RpcError::Internal.
void write_device_binding(db::Connection& conn, const Ipv6& addr, uint64_t user_id, int64_t now);
// The same, then drops the address from `cache` so that its next call is resolved afresh. Inside a
// write job the row is durable only once the batch commits: there, drop the cache after it
// (db::Job::after_commit).
void write_device_binding(db::Connection& conn, PeerCache& cache, const Ipv6& addr, uint64_t user_id, int64_t now);

}  // namespace identity
