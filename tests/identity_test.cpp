// Caller identity: roles, the identity headers, peer addresses, the look-ups by id and by proxy
// header, device bindings and the identity caches.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>

#include "db.hpp"
#include "identity.hpp"
#include "support/state.hpp"

using identity::CallerIdentity;
using identity::Ipv6;
using identity::Role;

namespace {

namespace ip = boost::asio::ip;

// Bytes come out in network order, so "400::1" gives 04 00, thirteen zero bytes, then 01. Boost
// throws on text that is not an IPv6 address, so a typo ends the test instead of producing a zero
// address.
Ipv6 v6(const char* text) { return ip::make_address_v6(text).to_bytes(); }

// The two tables the lookups read, in the layout the migrations leave them, in a file of their own.
std::unique_ptr<th::ScratchDb> users_db() {
    auto scratch = std::make_unique<th::ScratchDb>();
    scratch->conn.exec(
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT DEFAULT '', alias TEXT DEFAULT '',"
        " data TEXT NOT NULL, created_at TEXT DEFAULT (datetime('now')), external_id TEXT DEFAULT '',"
        " role TEXT NOT NULL DEFAULT 'customer');"
        "CREATE TABLE device_bindings (lorimesh_addr TEXT PRIMARY KEY,"
        " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, device_label TEXT,"
        " bound_at INTEGER NOT NULL, last_seen INTEGER NOT NULL);");
    return scratch;
}

}  // namespace

TEST(IdentRole, FromTextAndBack) {
    EXPECT_EQ(identity::role_from_text(std::string("admin")), Role::Admin);
    EXPECT_EQ(identity::role_from_text(std::string("support")), Role::Support);
    // Matching is exact: another case, a trailing blank or an empty string falls back to Customer
    // and raises no error. A misspelt role therefore never yields Admin or Support.
    for (const char* t : {"customer", "Admin", "superuser", "", "admin "})
        EXPECT_EQ(identity::role_from_text(std::string(t)), Role::Customer) << t;
    EXPECT_EQ(identity::role_from_text(std::nullopt), Role::Customer);
    EXPECT_STREQ(identity::role_text(Role::Customer), "customer");
    EXPECT_STREQ(identity::role_text(Role::Support), "support");
    EXPECT_STREQ(identity::role_text(Role::Admin), "admin");
}

// Decimal digits with at most one leading plus parse to a uint64_t, and all else gives 0. The text
// "0" and a failure thus look the same to a caller. The largest value is 2^64-1; one more gives 0
// rather than wrapping or clamping.
TEST(IdentHeaders, ContextParse) {
    struct Case {
        const char* text;
        uint64_t value;
    };
    const Case cases[] = {
        {"7", 7},         {"+7", 7},          {"0", 0},   {"007", 7}, {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},          {"-1", 0},  {"", 0},    {"+", 0},
        {"++7", 0},       {"7a", 0},          {"a", 0},   {" 7", 0},  {"7 ", 0},
        {"99999999999999999999", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(identity::parse_context(c.text), c.value) << c.text;
}

TEST(IdentHeaders, ValueBytes) {
    EXPECT_TRUE(identity::header_value_usable("alice@example.com"));
    // Tab is the control byte that passes here, and '~' (0x7e) is the last printable ASCII
    // character.
    EXPECT_TRUE(identity::header_value_usable("a\tb ~"));
    EXPECT_TRUE(identity::header_value_usable(""));
    // The UTF-8 form of the umlaut is two bytes above 0x7f, so text that is valid elsewhere is
    // still refused as a header value.
    EXPECT_FALSE(identity::header_value_usable("J\xc3\xbcrgen"));
    // 0x7f and 0x1f sit just outside the printable range 0x20 to 0x7e, one on each side.
    EXPECT_FALSE(identity::header_value_usable("a\x7f"));
    EXPECT_FALSE(identity::header_value_usable("a\x1f"));
    // The explicit length keeps the zero byte and the 'b' after it. Built from the bare literal,
    // the string would end at "a" and the check would test nothing.
    EXPECT_FALSE(identity::header_value_usable(std::string("a\0b", 3)));
}

TEST(IdentPeer, AddressFormsAndOverlayRange) {
    using ep = ip::tcp::endpoint;
    EXPECT_FALSE(identity::peer_ipv6(std::nullopt));
    EXPECT_FALSE(identity::peer_ipv6(ep(ip::make_address("192.0.2.1"), 1)));
    // An IPv4-mapped address is an IPv6 object to Boost, yet it counts as IPv4 here and gives no
    // result.
    EXPECT_FALSE(identity::peer_ipv6(ep(ip::make_address("::ffff:192.0.2.1"), 1)));
    auto got = identity::peer_ipv6(ep(ip::make_address("400::1"), 1));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, v6("400::1"));
    // Loopback is a real IPv6 peer, so it is returned. Whether an address belongs to the overlay
    // is a separate question, answered by in_overlay_range, which refuses it below.
    EXPECT_TRUE(identity::peer_ipv6(ep(ip::make_address("::1"), 1)));

    // The accepted samples have 0x04 or 0x05 as their first byte, which is the prefix 400::/7. The
    // refused neighbours 3ff::1 and 600::1 begin with 0x03 and 0x06, one step outside on either
    // side.
    EXPECT_TRUE(identity::in_overlay_range(v6("400::1")));
    EXPECT_TRUE(identity::in_overlay_range(v6("5ff::1")));
    EXPECT_TRUE(identity::in_overlay_range(v6("0400::")));
    EXPECT_FALSE(identity::in_overlay_range(v6("600::1")));
    EXPECT_FALSE(identity::in_overlay_range(v6("3ff::1")));
    EXPECT_FALSE(identity::in_overlay_range(v6("fe80::1")));
    EXPECT_FALSE(identity::in_overlay_range(v6("::1")));
}

TEST(IdentLookup, ById) {
    auto scratch = users_db();
    auto& c = scratch->conn;
    auto a = th::insert_user(c, "a@x", "", "", "admin");
    auto s = th::insert_user(c, "s@x", "", "", "support");
    // The capital letter is deliberate: role text read from the database goes through the same
    // exact match, so this user comes back as Customer.
    auto u = th::insert_user(c, "u@x", "", "", "Admin");
    auto ra = CallerIdentity::lookup_by_id(a, c);
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->user_id, static_cast<uint64_t>(a));
    EXPECT_EQ(ra->role, Role::Admin);
    // An id says nothing about a device, so the address stays empty; from_peer_addr is the look-up
    // that fills it.
    EXPECT_FALSE(ra->device_addr);
    EXPECT_EQ(CallerIdentity::lookup_by_id(s, c)->role, Role::Support);
    EXPECT_EQ(CallerIdentity::lookup_by_id(u, c)->role, Role::Customer);
    // An unknown id is an empty result, not an error. The exception below is kept for failures of
    // the query itself.
    EXPECT_FALSE(CallerIdentity::lookup_by_id(999, c));
    // Above 2^63-1 the bind fails: the internal error, not a silent wrap.
    try {
        CallerIdentity::lookup_by_id(18446744073709551615ull, c);
        FAIL() << "expected an internal error";
    } catch (const RpcError& e) {
        EXPECT_EQ(e.kind(), rpc_error::Kind::Internal);
        // rfind with position 0 can match only at the start, so this is a prefix test. The
        // database's own wording after the prefix may change freely.
        EXPECT_EQ(e.cause().message.rfind("identity lookup_by_id failed: ", 0), 0u) << e.cause().message;
    }
}

TEST(IdentLookup, ByProxyHeader) {
    auto scratch = users_db();
    auto& c = scratch->conn;
    // The three strings after the connection are the e-mail, the alias and the external id, so
    // each of these users can be found through one column only.
    auto by_alias = th::insert_user(c, "", "carol", "");
    auto by_email = th::insert_user(c, "dave@x", "", "");
    auto by_ext = th::insert_user(c, "", "", "carol-ext");
    // A name that is one user's external id and another's e-mail resolves to the external id.
    auto shadow = th::insert_user(c, "ext-first", "", "");
    // This row is newer than the one holding the same text as its e-mail, so a query that merely
    // took the oldest match would return the wrong user.
    auto ext_first = th::insert_user(c, "", "", "ext-first");
    (void)shadow;

    EXPECT_EQ(CallerIdentity::from_proxy_header("carol", c)->user_id, static_cast<uint64_t>(by_alias));
    EXPECT_EQ(CallerIdentity::from_proxy_header("dave@x", c)->user_id, static_cast<uint64_t>(by_email));
    EXPECT_EQ(CallerIdentity::from_proxy_header("carol-ext", c)->user_id, static_cast<uint64_t>(by_ext));
    EXPECT_EQ(CallerIdentity::from_proxy_header("ext-first", c)->user_id, static_cast<uint64_t>(ext_first));
    // The name is neither case-folded nor trimmed before it is compared.
    EXPECT_FALSE(CallerIdentity::from_proxy_header("Carol", c));
    EXPECT_FALSE(CallerIdentity::from_proxy_header("carol ", c));
    // Users without e-mail or alias hold '' there; the empty name still names nobody.
    EXPECT_FALSE(CallerIdentity::from_proxy_header("", c));
    EXPECT_FALSE(CallerIdentity::from_proxy_header("nobody", c));

    // An e-mail wins over another user's alias, even an older one.
    th::insert_user(c, "", "erin@x", "");
    auto erin = th::insert_user(c, "erin@x", "", "");
    EXPECT_EQ(CallerIdentity::from_proxy_header("erin@x", c)->user_id, static_cast<uint64_t>(erin));
    // A second holder of an alias: the alias names nobody, not the first holder; full names still resolve.
    auto evil = th::insert_user(c, "carol@evil.example", "carol", "carol@evil.example");
    // Two rows now hold the alias "carol", so it is ambiguous and resolves to nobody, although the
    // same call succeeded at the start of this test.
    EXPECT_FALSE(CallerIdentity::from_proxy_header("carol", c));
    EXPECT_FALSE(identity::resolve_name(c, "carol"));
    // The same row matches by both e-mail and external id. That is one user, not an ambiguity.
    EXPECT_EQ(CallerIdentity::from_proxy_header("carol@evil.example", c)->user_id, static_cast<uint64_t>(evil));
}

TEST(IdentLookup, ProxyHeaderErrorsAreInternal) {
    th::ScratchDb scratch;  // no users table
    auto& c = scratch.conn;
    try {
        CallerIdentity::from_proxy_header("x", c);
        FAIL() << "expected an internal error";
    } catch (const RpcError& e) {
        EXPECT_EQ(e.kind(), rpc_error::Kind::Internal);
        EXPECT_EQ(e.cause().message.rfind("identity resolution failed: ", 0), 0u) << e.cause().message;
    }
    try {
        // The bindings table is missing too. This path has its own prefix, which tells a failed
        // address look-up from a failed name look-up.
        CallerIdentity::from_peer_addr(v6("400::1"), c);
        FAIL() << "expected an internal error";
    } catch (const RpcError& e) {
        EXPECT_EQ(e.cause().message.rfind("from_peer_addr lookup failed: ", 0), 0u) << e.cause().message;
    }
}

TEST(IdentBinding, WriteMoveAndResolve) {
    auto scratch = users_db();
    auto& c = scratch->conn;
    auto a = th::insert_user(c, "a@x", "", "");
    auto b = th::insert_user(c, "b@x", "", "", "support");
    // The leading zeros are there on purpose: the stored key must be the canonical "400::1",
    // whatever spelling the bytes came from.
    auto addr = v6("0400:0000::0001");

    // A first write uses the given time for both bound_at and last_seen.
    identity::write_device_binding(c, addr, a, 1000);
    auto st = c.prepare("SELECT lorimesh_addr, user_id, device_label, bound_at, last_seen FROM device_bindings");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text(0), "400::1");
    EXPECT_EQ(st.get_int64(1), a);
    EXPECT_TRUE(st.is_null(2));
    EXPECT_EQ(st.get_int64(3), 1000);
    EXPECT_EQ(st.get_int64(4), 1000);
    // The reset makes the next step run the query afresh. Otherwise it would carry on after the
    // row already read and miss the change made by the second write.
    st.reset();

    auto who = CallerIdentity::from_peer_addr(addr, c);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->user_id, static_cast<uint64_t>(a));
    ASSERT_TRUE(who->device_addr);
    EXPECT_EQ(*who->device_addr, addr);

    // Moving the address to another user updates the one row: bound_at stays 1000, last_seen
    // becomes 2000, and no second row appears.
    identity::write_device_binding(c, addr, b, 2000);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_int64(1), b);
    EXPECT_EQ(st.get_int64(3), 1000);
    EXPECT_EQ(st.get_int64(4), 2000);
    EXPECT_FALSE(st.step());
    st.reset();
    EXPECT_EQ(CallerIdentity::from_peer_addr(addr, c)->role, Role::Support);

    // A binding written by hand in a non-canonical form is never found.
    c.exec("INSERT INTO device_bindings VALUES ('0400::2', 1, NULL, 1, 1)");
    EXPECT_FALSE(CallerIdentity::from_peer_addr(v6("400::2"), c));
    // Deleting the user removes its bindings.
    c.prepare("DELETE FROM users WHERE id = ?1").bind(1, b).run();
    EXPECT_FALSE(CallerIdentity::from_peer_addr(addr, c));
    EXPECT_FALSE(CallerIdentity::from_peer_addr(v6("400::9"), c));
}

TEST(IdentBinding, UpsertFailureIsInternal) {
    auto scratch = users_db();
    auto& c = scratch->conn;
    try {
        identity::write_device_binding(c, v6("400::1"), 42, 1);  // no user 42: the foreign key refuses
        FAIL() << "expected an internal error";
    } catch (const RpcError& e) {
        EXPECT_EQ(e.cause().message.rfind("device_binding upsert failed: ", 0), 0u) << e.cause().message;
    }
}

TEST(IdentCache, RemovalBetweenLookupAndInsertWins) {
    identity::ProxyNameCache cache;
    auto miss = cache.lookup("alice");
    EXPECT_FALSE(miss.value);
    // Nothing is cached for user 3 yet, so the removal has no entry to erase. It must still
    // advance the generation, as that alone makes the insert below fail.
    cache.remove_user(3);  // e.g. user.delete while the database lookup ran
    EXPECT_FALSE(cache.insert_if_current("alice", {3, Role::Customer}, miss.generation));
    EXPECT_FALSE(cache.lookup("alice").value);

    // A new look-up supplies the current generation; the one taken before the removal can no
    // longer be used.
    auto again = cache.lookup("alice");
    EXPECT_TRUE(cache.insert_if_current("alice", {3, Role::Admin}, again.generation));
    auto hit = cache.lookup("alice");
    ASSERT_TRUE(hit.value);
    EXPECT_EQ(hit.value->role, Role::Admin);

    identity::PeerCache peers;
    auto p = peers.lookup(v6("400::1"));
    EXPECT_TRUE(peers.insert_if_current(v6("400::1"), {3, Role::Customer}, p.generation));
    peers.remove(v6("400::1"));
    EXPECT_FALSE(peers.lookup(v6("400::1")).value);
}

TEST(IdentCache, AbsentEntries) {
    identity::PeerCache cache;
    const auto a = v6("400::1"), b = v6("400::2");
    auto miss = cache.lookup(a);
    // An entry is known when it holds a caller or is marked absent. Code that checks only value
    // cannot tell "unbound" from "never looked up" and would query the database again.
    EXPECT_FALSE(miss.known());
    EXPECT_TRUE(cache.insert_absent_if_current(a, miss.generation));
    auto hit = cache.lookup(a);
    EXPECT_TRUE(hit.absent);
    EXPECT_TRUE(hit.known());
    EXPECT_FALSE(hit.value);

    // Removing a user binds nobody: absent entries stay. Removing the address forgets it.
    cache.remove_user(0);
    EXPECT_TRUE(cache.lookup(a).absent);
    cache.remove(a);
    EXPECT_FALSE(cache.lookup(a).known());

    // A binding written while the look-up ran wins over the stale "unbound".
    auto before = cache.lookup(b);
    // The address is not cached at this point, yet removing it still invalidates generations
    // handed out earlier.
    cache.remove(b);
    EXPECT_FALSE(cache.insert_absent_if_current(b, before.generation));
    EXPECT_FALSE(cache.lookup(b).known());

    // A found caller replaces "unbound", and the reverse.
    auto g = cache.lookup(a).generation;
    cache.insert_absent_if_current(a, g);
    cache.insert_if_current(a, {7, Role::Support}, g);
    ASSERT_TRUE(cache.lookup(a).value);
    EXPECT_FALSE(cache.lookup(a).absent);
    cache.insert_absent_if_current(a, g);
    EXPECT_TRUE(cache.lookup(a).absent);
}

TEST(IdentCache, AbsentEntriesAreBounded) {
    identity::PeerCache cache;
    const auto bound = v6("400::ffff");
    auto g = cache.lookup(bound).generation;
    cache.insert_if_current(bound, {1, Role::Customer}, g);
    // The loop runs ABSENT_LIMIT + 1 times, one more than the limit. The index is spread over the
    // last two bytes, so 258 becomes 400::102. The limit must stay below 65535, as that index
    // would produce the address of the found caller.
    for (size_t i = 0; i <= identity::PeerCache::ABSENT_LIMIT; ++i) {
        Ipv6 addr = v6("400::");
        addr[14] = static_cast<uint8_t>(i >> 8);
        addr[15] = static_cast<uint8_t>(i);
        cache.insert_absent_if_current(addr, g);
    }
    // Past the limit the unbound addresses were dropped; found callers stay.
    EXPECT_LE(cache.size(), identity::PeerCache::ABSENT_LIMIT + 1);
    EXPECT_TRUE(cache.lookup(bound).value);
}

TEST(IdentBinding, WritingDropsTheAddressFromTheCache) {
    auto scratch = users_db();
    auto& c = scratch->conn;
    auto a = th::insert_user(c, "a@x", "", "");
    identity::PeerCache cache;
    const auto addr = v6("400::1"), other = v6("400::2");
    auto g = cache.lookup(addr).generation;
    cache.insert_absent_if_current(addr, g);
    cache.insert_absent_if_current(other, g);

    // This overload also takes the cache and forgets just the address it wrote, so the other
    // "unbound" mark survives.
    identity::write_device_binding(c, cache, addr, a, 1000);
    EXPECT_FALSE(cache.lookup(addr).known());
    EXPECT_TRUE(cache.lookup(other).absent);
    EXPECT_EQ(identity::bound_user(addr, c), std::optional<uint64_t>(a));
    EXPECT_EQ(identity::bound_user(other, c), std::nullopt);

    // A failed write leaves the cache alone.
    cache.insert_if_current(addr, {static_cast<uint64_t>(a), Role::Customer}, cache.lookup(addr).generation);
    // No user 42 exists, so the foreign key refuses the row. The binding to the first user still
    // stands, and the cached caller still agrees with the database.
    EXPECT_THROW(identity::write_device_binding(c, cache, addr, 42, 2000), RpcError);
    EXPECT_TRUE(cache.lookup(addr).value);
}
