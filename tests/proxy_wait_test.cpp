// Calls that ask the identity proxy do so with no database hold: while first sign-ins (and a
// listing and a claim) wait on a proxy that does not answer, writes, reads and /health go on; once
// it answers, every person has exactly one account, also when several first calls for one name
// waited side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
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

// The server in development mode (writes need no account), its proxy lookups limited far beyond
// any test, and a stand-in proxy that holds every request until the test lets it answer: whatever
// this machine's speed, a call that asks the proxy ends only when the test says so.
struct HeldProxy {
    th::Server server{options()};
    std::optional<FakeProxy> proxy;

    static th::ServerOptions options() {
        th::ServerOptions o;
        o.args = {"--auth-mode", "dev"};
        o.env["MIRN_TAVRIN_PROXY_TIMEOUT_MS"] = "600000";
        return o;
    }
    void hold() { proxy.emplace(server.home + "/s", json{{"mode", "hold"}}); }
    // Answers the held requests and every later one with these users.
    void answer(const json& users) { proxy->set_users(users); }
    // Requests that reached the proxy (the probe connection of each lookup carries no bytes).
    size_t held_requests() const {
        size_t n = 0;
        for (const auto& c : proxy->connections()) n += !c.empty();
        return n;
    }
    // One call; a broken exchange comes back as {"thrown": ...} so that a thread never throws. The
    // client waits as long as the server's proxy limit: a held call lasts as long as the others
    // take, which on a slow or sanitized build is well past the harness's usual read limit.
    json call(const std::string& method, const json& params) const {
        try {
            const json body = {{"jsonrpc", "2.0"}, {"method", method}, {"id", 1}, {"params", params}};
            const auto request = th::build_request("POST", "/rpc", {{"Content-Type", "application/json"}}, body.dump());
            auto r = th::parse_response(th::unix_exchange(server.rpc_sock, request, std::chrono::minutes(10)));
            if (r.status != 200) throw std::runtime_error("POST /rpc answered " + std::to_string(r.status) + ": " + r.body);
            return json::parse(r.body);
        } catch (const std::exception& e) {
            return json{{"thrown", e.what()}};
        }
    }
    int64_t count(const std::string& sql, const std::string& arg = "") const {
        auto c = db::Connection::open_read_only(server.db_path);
        auto st = c.prepare(sql);
        if (!arg.empty()) st.bind(1, arg);
        st.step();
        return st.get_int64(0);
    }
    int64_t accounts(const std::string& name) const {
        return count("SELECT COUNT(*) FROM users WHERE external_id = ?1", name);
    }
};

json sign_in(const std::string& who) { return json{{"_mirn_user", who}}; }

TEST(ProxyWait, WritesReadsAndHealthGoOnWhileFirstSignInsWait) {
    HeldProxy h;
    // Someone to read, made before any proxy listens.
    json boss = h.call("user.me", sign_in("boss@example.org"));
    ASSERT_EQ(boss.at("result").at("authenticated"), true) << boss.dump();
    const int64_t boss_id = boss["result"]["user"]["id"].get<int64_t>();
    h.hold();

    const std::vector<std::string> people = {"p0@example.org", "p1@example.org", "p2@example.org", "p3@example.org"};
    std::vector<json> firsts(people.size());
    json listing, claim;
    std::atomic<int> waiting_answered{0};
    std::vector<std::thread> waiting;
    for (size_t i = 0; i < people.size(); ++i)
        waiting.emplace_back([&, i] {
            firsts[i] = h.call("user.me", sign_in(people[i]));
            ++waiting_answered;
        });
    waiting.emplace_back([&] {
        listing = h.call("sarvel.users.available", json::object());
        ++waiting_answered;
    });
    waiting.emplace_back([&] {
        claim = h.call("sarvel.users.claim_federated", {{"username", "agent7"}});
        ++waiting_answered;
    });
    // Each of them has passed its own look-up and waits on the proxy, all at once. (Without that
    // the writes below would only run into their time-outs: the proxy is released either way.)
    const bool all_waiting = th::eventually([&] { return h.held_requests() == waiting.size(); });
    EXPECT_TRUE(all_waiting) << h.held_requests() << " of " << waiting.size() << " calls reached the proxy";

    const int clients = all_waiting ? 16 : 0, rounds = 4;
    std::vector<std::vector<std::string>> failures(clients);
    std::vector<std::thread> others;
    for (int c = 0; c < clients; ++c)
        others.emplace_back([&, c] {
            auto expect_result = [&](const char* what, const json& reply) {
                if (!reply.contains("result")) failures[c].push_back(std::string(what) + ": " + reply.dump());
            };
            for (int r = 0; r < rounds; ++r) {
                const std::string tag = std::to_string(c) + "-" + std::to_string(r);
                expect_result("group.create", h.call("group.create", {{"name", "g" + tag}}));
                expect_result("workspace.create", h.call("workspace.create", {{"name", "w" + tag}}));
                expect_result("user.get", h.call("user.get", {{"id", boss_id}}));
                try {
                    const int status = h.server.http("GET", "/health").status;
                    if (status != 200) failures[c].push_back("GET /health: " + std::to_string(status));
                } catch (const std::exception& e) {
                    failures[c].push_back(std::string("GET /health: ") + e.what());
                }
            }
        });
    for (auto& t : others) t.join();
    EXPECT_EQ(waiting_answered.load(), 0) << "a call waiting on the proxy answered before it did";
    for (int c = 0; c < clients; ++c)
        for (const auto& f : failures[c]) ADD_FAILURE() << "client " << c << ": " << f;
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM groups WHERE name LIKE 'g%'"), clients * rounds);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM workspaces WHERE name LIKE 'w%'"), clients * rounds);

    h.answer(json::array({FakeProxy::user(1, "p0@example.org", "P0", true), FakeProxy::user(2, "agent7", "Agent Seven")}));
    for (auto& t : waiting) t.join();

    std::vector<int64_t> ids;
    for (size_t i = 0; i < people.size(); ++i) {
        SCOPED_TRACE(people[i]);
        ASSERT_TRUE(firsts[i].contains("result")) << firsts[i].dump();
        ASSERT_EQ(firsts[i]["result"]["authenticated"], true) << firsts[i].dump();
        ids.push_back(firsts[i]["result"]["user"]["id"].get<int64_t>());
        EXPECT_EQ(firsts[i]["result"]["user"]["email"], people[i]);
        EXPECT_EQ(h.accounts(people[i]), 1);
    }
    std::vector<int64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "two people share an account";
    // The proxy's answer decided, with the others already there: only the one it marks is admin.
    EXPECT_TRUE(h.server.wait_for_log("Granting sarvel admin to 'p0@example.org' (id=" + std::to_string(ids[0]) +
                                      "): proxy.is_admin=1"));
    for (size_t i = 1; i < people.size(); ++i)
        EXPECT_EQ(h.server.out().find("Granting sarvel admin to '" + people[i] + "'"), std::string::npos);

    ASSERT_TRUE(listing.contains("result")) << listing.dump();
    EXPECT_EQ(listing["result"]["federated_available"], true);
    ASSERT_TRUE(claim.contains("result")) << claim.dump();
    EXPECT_EQ(claim["result"]["already_existed"], false);
    EXPECT_EQ(h.accounts("agent7"), 1);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM users"), 1 + int64_t(people.size()) + 1);
}

// Members who loop proxy-waiting calls on many connections, with a proxy that takes a second per
// answer, hold two lookups each at a time and wait for them without a thread: other people's first
// sign-ins still reach the proxy (a freed place goes first to whoever holds none) and are made
// administrators as it lists them, and another member's listing still has the proxy's users.
TEST(ProxyWait, MembersLoopsLeaveOthersTheirLookups) {
    struct Row {
        const char* what;
        int members, connections;
    };
    const Row rows[] = {{"one member on 16 connections", 1, 16}, {"four members on 8 each", 4, 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HeldProxy h;
        const auto account = [&](const std::string& who) {
            json me = h.call("user.me", sign_in(who));  // made before any proxy listens
            EXPECT_EQ(me.at("result").at("authenticated"), true) << me.dump();
            return me["result"]["user"]["id"].get<int64_t>();
        };
        std::vector<int64_t> members;
        for (int m = 0; m < row.members; ++m) members.push_back(account("member" + std::to_string(m) + "@example.org"));
        const int64_t other = account("other@example.org");
        const std::vector<std::string> people = {"n0@example.org", "n1@example.org", "n2@example.org"};
        json listed = json::array();
        for (size_t i = 0; i < people.size(); ++i) listed.push_back(FakeProxy::user(int64_t(i) + 1, people[i], "N", true));
        h.proxy.emplace(h.server.home + "/s", json{{"mode", "ok"}, {"users", listed}, {"delay_ms", 1000}});

        std::atomic<bool> stop{false};
        std::atomic<int> listings{0};
        std::vector<std::string> wrong;
        std::mutex wrong_m;
        std::vector<std::thread> loop;
        for (int c = 0; c < row.members * row.connections; ++c)
            loop.emplace_back([&, member = members[size_t(c % row.members)]] {
                while (!stop) {
                    const json r = h.call("sarvel.users.available", {{"caller_id", member}});
                    if (r.contains("result") && r["result"]["federated_available"] == true) {
                        ++listings;
                    } else {
                        std::lock_guard l(wrong_m);
                        wrong.push_back(r.dump().substr(0, 300));
                    }
                }
            });
        EXPECT_TRUE(th::eventually([&] { return h.held_requests() >= 2; })) << "the members' loops reached the proxy";

        std::vector<json> firsts(people.size());
        std::vector<std::thread> signing;
        for (size_t i = 0; i < people.size(); ++i)
            signing.emplace_back([&, i] { firsts[i] = h.call("user.me", sign_in(people[i])); });
        for (auto& t : signing) t.join();
        const json theirs = h.call("sarvel.users.available", {{"caller_id", other}});
        stop = true;
        for (auto& t : loop) t.join();

        for (size_t i = 0; i < people.size(); ++i) {
            SCOPED_TRACE(people[i]);
            ASSERT_EQ(firsts[i].at("result").at("authenticated"), true) << firsts[i].dump();
            EXPECT_TRUE(h.server.wait_for_log("Granting sarvel admin to '" + people[i] + "' (id=" +
                                              std::to_string(firsts[i]["result"]["user"]["id"].get<int64_t>()) +
                                              "): proxy.is_admin=1"));
        }
        ASSERT_TRUE(theirs.contains("result")) << theirs.dump();
        EXPECT_EQ(theirs["result"]["federated_available"], true);
        EXPECT_GT(listings.load(), 0);
        for (const auto& w : wrong) ADD_FAILURE() << "a member's own call: " << w;
    }
}

// More members than the pool has threads each wait for two lookups on a proxy that does not answer:
// eight are in the proxy, the rest wait without a thread, so another person's pooled read (a
// search) and /health are answered meanwhile; once the proxy answers, every lookup is.
TEST(ProxyWait, APooledReadIsAnsweredWhileLookupsWaitOnAHangingProxy) {
    HeldProxy h;
    const int members = 16, each = 2;
    std::vector<int64_t> ids;
    for (int m = 0; m <= members; ++m) {
        json me = h.call("user.me", sign_in("m" + std::to_string(m) + "@example.org"));
        ASSERT_EQ(me.at("result").at("authenticated"), true) << me.dump();
        ids.push_back(me["result"]["user"]["id"].get<int64_t>());
    }
    const int64_t reader = ids.back();
    h.hold();
    std::vector<json> lookups(size_t(members * each));
    std::atomic<int> answered{0};
    std::vector<std::thread> waiting;
    for (size_t i = 0; i < lookups.size(); ++i)
        waiting.emplace_back([&, i] {
            lookups[i] = h.call("sarvel.users.available", {{"caller_id", ids[i / each]}});
            ++answered;
        });
    EXPECT_TRUE(th::eventually([&] { return h.held_requests() == 8; })) << h.held_requests();

    const json found = h.call("message.search", {{"caller_id", reader}, {"query", "nothing here"}});
    EXPECT_TRUE(found.contains("result")) << found.dump().substr(0, 300);
    EXPECT_EQ(h.server.http("GET", "/health").status, 200);
    EXPECT_EQ(answered.load(), 0) << "a lookup answered before the proxy did";
    EXPECT_EQ(h.held_requests(), 8u) << "more lookups than their places reached the proxy";

    h.answer(json::array({FakeProxy::user(1, "agent7", "Agent Seven")}));
    for (auto& t : waiting) t.join();
    for (const auto& l : lookups) {
        ASSERT_TRUE(l.contains("result")) << l.dump();
        EXPECT_EQ(l["result"]["federated_available"], true);
    }
}

// First calls for one name that all passed their look-up before any of them wrote: the first to
// take the lock makes the row, the others find it there and answer with it. One person's first
// sign-ins hold two lookup places: a third waits for one of them.
TEST(ProxyWait, FirstCallsForOneNameMakeOneAccount) {
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, json>> calls;
        json proxy_users;  // the proxy's answer once released
        size_t grants;     // administrator grants made
        size_t at_proxy;   // calls the proxy holds at once
    };
    const json me = sign_in("agent7");
    const json claim = {{"username", "agent7"}};
    const json listed = json::array({FakeProxy::user(10, "agent7", "Agent Seven")});
    const std::vector<Row> rows = {
        // Not listed, on an empty database: the account's maker counts the others under the lock.
        {"three sign-ins", {{"user.me", me}, {"user.me", me}, {"user.me", me}}, json::array(), 1, 2},
        {"a sign-in and a claim", {{"user.me", me}, {"sarvel.users.claim_federated", claim}}, listed, 0, 2},
        {"two claims", {{"sarvel.users.claim_federated", claim}, {"sarvel.users.claim_federated", claim}}, listed, 0,
         2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HeldProxy h;
        h.hold();
        std::vector<json> answers(row.calls.size());
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < row.calls.size(); ++i)
            threads.emplace_back([&, i] {
                answers[i] = h.call(row.calls[i].first, row.calls[i].second);
                ++answered;
            });
        EXPECT_TRUE(th::eventually([&] { return h.held_requests() == row.at_proxy; })) << h.held_requests();
        EXPECT_EQ(answered.load(), 0);
        h.answer(row.proxy_users);
        for (auto& t : threads) t.join();

        std::optional<int64_t> id;
        int made_by_claim = 0, claims = 0;
        for (size_t i = 0; i < answers.size(); ++i) {
            ASSERT_TRUE(answers[i].contains("result")) << answers[i].dump();
            const json& r = answers[i]["result"];
            const bool is_claim = std::string(row.calls[i].first) != "user.me";
            const int64_t got = (is_claim ? r.at("id") : r.at("user").at("id")).get<int64_t>();
            if (!id) id = got;
            EXPECT_EQ(got, *id) << answers[i].dump();
            if (is_claim) {
                ++claims;
                made_by_claim += r.at("already_existed") == false;
            }
        }
        EXPECT_EQ(h.accounts("agent7"), 1);
        EXPECT_EQ(h.count("SELECT COUNT(*) FROM users"), 1);
        if (claims == int(answers.size())) {
            EXPECT_EQ(made_by_claim, 1);
        } else {
            EXPECT_LE(made_by_claim, 1);
        }
        if (row.grants) {
            EXPECT_TRUE(h.server.wait_for_log("Granting sarvel admin to 'agent7'"));
        }
        const size_t grants = [&] {
            const std::string out = h.server.out(), needle = "Granting sarvel admin to 'agent7'";
            size_t n = 0;
            for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
            return n;
        }();
        EXPECT_EQ(grants, row.grants);
        EXPECT_EQ(h.count("SELECT COUNT(*) FROM group_members"), int64_t(row.grants));
    }
}

}  // namespace
