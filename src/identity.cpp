/*
 * Turns an overlay device address or the name in a proxy header into a user id, and that id into a
 * caller with a role. Both routes end in lookup_by_id, which reads the role from the users table,
 * so a binding or a name without a user row yields no caller. Binding writes go to the
 * device_bindings table that bound_user reads. Database errors leave as RpcError through fail,
 * except from resolve_name and unclaimed_alias, which let db::DbError through. The request checks
 * at the end touch no database.
 */
#include "identity.hpp"

#include "log.hpp"

namespace identity {
namespace {

// The lookups only read; a failure is the internal error with the routine's prefix and the database's text.
[[noreturn]] void fail(const char* prefix, const std::exception& e) { throw RpcError::internal(std::string(prefix) + e.what()); }

}  // namespace

// The match is exact and case-sensitive, so "Admin" gives Customer: unknown text falls to the role
// with the least standing.
Role role_from_text(const std::optional<std::string>& text) {
    if (!text) return Role::Customer;
    if (*text == "admin") return Role::Admin;
    if (*text == "support") return Role::Support;
    return Role::Customer;
}

const char* role_text(Role r) {
    switch (r) {
        case Role::Customer: return "customer";
        case Role::Support: return "support";
        case Role::Admin: return "admin";
    }
    return "customer";
}

std::optional<CallerIdentity> CallerIdentity::lookup_by_id(uint64_t user_id, db::Connection& conn) {
    try {
        auto st = conn.prepare("SELECT role FROM users WHERE id = ?1");
        st.bind_u64(1, user_id);
        if (!st.step()) return std::nullopt;
        CallerIdentity c;
        c.user_id = user_id;
        c.role = role_from_text(st.get_opt_text(0));
        return c;
    } catch (const db::DbError& e) {
        fail("identity lookup_by_id failed: ", e);
    }
}

std::optional<uint64_t> resolve_name(db::Connection& conn, const std::string& name) {
    if (name.empty()) return std::nullopt;
    // Order decides a clash: a name that is one user's external_id and another's email gives the
    // first user, and the alias is not tried.
    for (const char* sql : {"SELECT id FROM users WHERE external_id = ?1", "SELECT id FROM users WHERE email = ?1"}) {
        auto st = conn.prepare(sql);
        st.bind(1, name);
        if (st.step()) return st.get_u64(0);
    }
    // Two rows are enough to tell a shared alias from a unique one.
    auto st = conn.prepare("SELECT id FROM users WHERE alias = ?1 LIMIT 2");
    st.bind(1, name);
    if (!st.step()) return std::nullopt;
    const uint64_t id = st.get_u64(0);
    // The second step tells the cases apart: a single row with id 7 returns 7, while rows 7 and 9
    // fall through to the warning.
    if (!st.step()) return id;
    logging::warn("mirn_tavrin_server::identity", "alias held by several users names nobody", {{"alias", name}});
    return std::nullopt;
}

std::string unclaimed_alias(db::Connection& conn, const std::string& wanted) {
    if (wanted.empty()) return wanted;
    auto st = conn.prepare("SELECT 1 FROM users WHERE alias = ?1 LIMIT 1");
    st.bind(1, wanted);
    return st.step() ? std::string() : wanted;
}

std::optional<uint64_t> bound_user(const Ipv6& addr, db::Connection& conn) {
    try {
        auto st = conn.prepare("SELECT user_id FROM device_bindings WHERE lorimesh_addr = ?1");
        // Reads and writes both key the row by format_ipv6 text, so the two must keep using the
        // same form to meet.
        st.bind(1, netaddr::format_ipv6(addr));
        if (!st.step()) return std::nullopt;
        return st.get_u64(0);
    } catch (const db::DbError& e) {
        fail("from_peer_addr lookup failed: ", e);
    }
}

std::optional<CallerIdentity> CallerIdentity::from_peer_addr(const Ipv6& addr, db::Connection& conn) {
    auto user = bound_user(addr, conn);
    if (!user) return std::nullopt;
    auto c = lookup_by_id(*user, conn);
    if (c) c->device_addr = addr;
    return c;
}

std::optional<CallerIdentity> CallerIdentity::from_proxy_header(const std::string& header, db::Connection& conn) {
    std::optional<uint64_t> id;
    try {
        id = resolve_name(conn, header);
    } catch (const db::DbError& e) {
        fail("identity resolution failed: ", e);
    }
    if (!id) return std::nullopt;
    return lookup_by_id(*id, conn);
}

// A conflict on the address changes only the user and last_seen. An address bound to user 7 at 100
// and written for user 9 at 200 ends with user_id 9, last_seen 200 and bound_at still 100.
void write_device_binding(db::Connection& conn, const Ipv6& addr, uint64_t user_id, int64_t now) {
    try {
        conn.prepare(
                "INSERT INTO device_bindings (lorimesh_addr, user_id, device_label, bound_at, last_seen) "
                "VALUES (?1, ?2, NULL, ?3, ?3) "
                "ON CONFLICT(lorimesh_addr) DO UPDATE SET user_id   = excluded.user_id, last_seen = excluded.last_seen")
            .bind(1, netaddr::format_ipv6(addr))
            .bind_u64(2, user_id)
            .bind(3, now)
            .run();
    } catch (const db::DbError& e) {
        fail("device_binding upsert failed: ", e);
    }
}

void write_device_binding(db::Connection& conn, PeerCache& cache, const Ipv6& addr, uint64_t user_id, int64_t now) {
    write_device_binding(conn, addr, user_id, now);
    // Must follow the write: removing first would let a concurrent lookup read the old row and
    // cache it again. If the write throws, the cache is left as it was.
    cache.remove(addr);
}

std::optional<Ipv6> peer_ipv6(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
    if (!peer) return std::nullopt;
    auto a = peer->address();
    if (!a.is_v6()) return std::nullopt;
    auto v6 = a.to_v6();
    // A dual-stack listener shows IPv4 clients as ::ffff:a.b.c.d; they are IPv4 peers, not devices.
    if (v6.is_v4_mapped()) return std::nullopt;
    return v6.to_bytes();
}

// The mask ignores the lowest bit of the first byte, so 0x04 and 0x05 match and 0x06 does not.
bool in_overlay_range(const Ipv6& addr) { return (addr[0] & 0xFE) == 0x04; }

// The unsigned type makes bytes from 0x80 up compare above 0x7E instead of as negative numbers. An
// empty value passes.
bool header_value_usable(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// A sent "0" and unparsable text give the same result, so callers cannot tell them apart.
uint64_t parse_context(std::string_view value) { return netaddr::parse_u64(value).value_or(0); }

}  // namespace identity
