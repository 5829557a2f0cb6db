// Ticket reads under load: channel.get and channel.list of a workspace with 1,000 tickets, next to
// system.ping in the same run, over rpc.sock of the real server (development mode). See bench/README.md.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "support.hpp"

namespace {

constexpr const char* TOOL = "channel_bench";

struct Options {
    std::string bin = bench::default_server_bin();
    double seconds = 2.0;
    int tickets = 1000;
    std::vector<int> conns = {1, 8};
};

Options parse(int argc, char** argv) {
    Options o;
    bench::parse_args(TOOL, "usage: channel_bench [--seconds S] [--conns 1,8] [--tickets N] [--bin PATH]\n", argc, argv,
                      {{"--seconds", &o.seconds}, {"--tickets", &o.tickets}, {"--bin", &o.bin}, {"--conns", &o.conns}});
    // At least one ticket is required because the first one created becomes the target of the
    // channel.get cases.
    if (o.seconds <= 0 || o.tickets < 1) bench::die(TOOL, "--seconds and --tickets must be positive");
    return o;
}

// Wraps a method and its parameters in a JSON-RPC 2.0 envelope and an HTTP POST. The id is the
// same in each request. The member cases call this from their request functions, so building the
// JSON is part of the client's work there.
std::string call(const std::string& method, const nlohmann::json& params) {
    return bench::rpc_post(nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump());
}

// Callers rotate so that no one of them runs out of its 600 reads a minute.
constexpr uint64_t MEMBER_CALLERS = 4096;
// At 600 reads a minute each, 64 callers allow 38,400 channel.list calls a minute in total,
// against 2,457,600 for the 4,096 callers of channel.get. A smaller pool lowers the rate at which
// the limiter starts to answer instead of the method.
constexpr uint64_t WORKSPACE_CALLERS = 64;

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    bench::ServerProc server(TOOL, opt.bin, {"--auth-mode", "dev"});

    // The workspace: tickets made through the API, people and memberships written beside the server.
    uint64_t target = 0;
    {
        // The block closes this connection before the database is opened directly.
        bench::Conn c(server.sock);
        std::string body;
        for (int i = 0; i < opt.tickets; ++i) {
            if (c.roundtrip(call("channel.create", {{"workspace_id", 1}, {"name", "ticket " + std::to_string(i)},
                                                    {"description", "printer on floor " + std::to_string(i % 7)}}),
                            body) != 200)
                bench::die(TOOL, "channel.create failed: " + body);
            // Only the first ticket's id is kept: it gets the members below and is the one
            // channel.get reads.
            if (i == 0) target = nlohmann::json::parse(body)["result"]["id"].get<uint64_t>();
        }
    }
    std::vector<uint64_t> members, workspace_people;
    try {
        auto conn = db::Connection::open_file(server.db_path);
        // The running server has the same database open. SQLite then waits up to 10 seconds for a
        // lock instead of failing at once as busy.
        conn.exec("PRAGMA busy_timeout = 10000;");
        // One transaction covers all 4,160 people and their memberships, which saves a commit per
        // row and makes them visible to the server together.
        db::Transaction tx(conn);
        // Indexes 0 to 4095 become members of the target ticket, and 4096 to 4159 become members
        // of workspace 1. No person gets both memberships.
        for (uint64_t i = 0; i < MEMBER_CALLERS + WORKSPACE_CALLERS; ++i) {
            const std::string name = "u" + std::to_string(i) + "@example.org";
            conn.prepare("INSERT INTO users (email, alias, external_id, data) VALUES (?1, ?1, ?1, '{}')").bind(1, name).run();
            // Has to be read before the membership insert, which would replace the connection's
            // last row id. The user's JSON holds this id, which is why the row starts as '{}' and
            // is updated afterwards.
            const auto id = static_cast<uint64_t>(conn.last_insert_rowid());
            conn.prepare("UPDATE users SET data = ?1 WHERE id = ?2")
                .bind(1, nlohmann::json{{"id", id}, {"name", name}}.dump())
                .bind_u64(2, id)
                .run();
            if (i < MEMBER_CALLERS) {
                members.push_back(id);
                conn.prepare("INSERT INTO channel_members (channel_id, user_id, data) VALUES (?1, ?2, '{}')")
                    .bind_u64(1, target)
                    .bind_u64(2, id)
                    .run();
            } else {
                workspace_people.push_back(id);
                conn.prepare("INSERT INTO workspace_members (workspace_id, user_id, data) VALUES (1, ?1, '{}')")
                    .bind_u64(1, id)
                    .run();
            }
        }
        tx.commit();
    } catch (const std::exception& e) {
        bench::die(TOOL, std::string("setup: ") + e.what());
    }
    {
        bench::Conn c(server.sock);
        std::string body;
        // Asks as someone who belongs to the workspace but was not added to any ticket, which
        // shows that the server sees the rows written beside it. An error reply has no "result",
        // counts as 0 tickets and stops the run.
        c.roundtrip(call("channel.list", {{"workspace_id", 1}, {"caller_id", workspace_people[0]}}), body);
        const auto listed = nlohmann::json::parse(body)["result"].size();
        if (listed != static_cast<size_t>(opt.tickets))
            bench::die(TOOL, "channel.list answered " + std::to_string(listed) + " tickets");
    }

    std::printf("server: %s (--auth-mode dev), %d tickets in the workspace, %.1f s per case\n\n", opt.bin.c_str(),
                opt.tickets, opt.seconds);
    std::printf("%-24s %5s %12s %10s %10s %9s\n", "case", "conns", "calls/s", "p50 us", "p99 us", "failures");

    // These three requests are the same for each call, so they are built once and the request
    // functions only return them.
    const std::string ping = call("system.ping", nlohmann::json::object());
    const std::string get_anon = call("channel.get", {{"id", target}});
    const std::string list_anon = call("channel.list", {{"workspace_id", 1}});
    struct Case {
        const char* name;
        bench::RequestFn next;
    };
    // The request functions capture this by reference. It has to hold the connection count of the
    // case being run, and it changes only between cases.
    int nconn_now = 1;
    const Case cases[] = {
        {"system.ping", [&](int, uint64_t) { return ping; }},
        {"channel.get (no caller)", [&](int, uint64_t) { return get_anon; }},
        {"channel.get (member)",
         [&](int i, uint64_t n) {
             // With i as the connection and n as its call number, the connections take different
             // members: of 8, connection 3 uses indexes 3, 11, 19 and so on, and the pool repeats
             // after 512 calls on each.
             return call("channel.get", {{"id", target}, {"caller_id", members[(n * nconn_now + i) % members.size()]}});
         }},
        {"channel.list (no caller)", [&](int, uint64_t) { return list_anon; }},
        {"channel.list (ws member)",
         [&](int i, uint64_t n) {
             // The same rotation over 64 people: with 8 connections each one cycles through 8
             // callers of its own.
             return call("channel.list",
                         {{"workspace_id", 1}, {"caller_id", workspace_people[(n * nconn_now + i) % workspace_people.size()]}});
         }},
    };

    bool all_ok = true;
    struct Ratio {
        int n;
        double anon, member;
    };
    std::vector<Ratio> ratios;
    for (int n : opt.conns) {
        nconn_now = n;
        // Reset for each connection count, so a ratio compares only rates measured at the same
        // concurrency.
        double ping_rate = 0, get_anon_rate = 0, get_member_rate = 0;
        for (const auto& k : cases) {
            bench::Result r;
            try {
                r = bench::run_case({.at = server.rpc_endpoint(), .request = k.next, .conns = n, .seconds = opt.seconds});
            } catch (const std::exception& e) {
                bench::die(TOOL, std::string(k.name) + " with " + std::to_string(n) + " connections: " + e.what());
            }
            std::printf("%-24s %5d %12.0f %10.0f %10.0f %9llu\n", k.name, n, r.calls_per_sec, r.p50_us, r.p99_us,
                        static_cast<unsigned long long>(r.failures));
            std::fflush(stdout);
            if (r.failures) all_ok = false;
            // The rates are picked out by case name, so these strings must match the table above
            // exactly; after a rename the rate would stay 0. The std::string makes the comparison
            // one of text, not of pointers.
            const std::string name = k.name;
            if (name == "system.ping") ping_rate = r.calls_per_sec;
            if (name == "channel.get (no caller)") get_anon_rate = r.calls_per_sec;
            if (name == "channel.get (member)") get_member_rate = r.calls_per_sec;
        }
        ratios.push_back({n, bench::ratio(get_anon_rate, ping_rate), bench::ratio(get_member_rate, ping_rate)});
    }
    std::printf("\nratio channel.get / system.ping (target >= 0.50 at 8 connections):\n");
    for (const auto& r : ratios) {
        // Only the row for 8 connections is held to the target. If --conns leaves out 8, the
        // ratios are printed without a verdict and the exit status depends on failed calls alone.
        const bool gated = r.n == 8;
        std::printf("  N=%-3d no caller %.2f, member %.2f %s\n", r.n, r.anon, r.member,
                    !gated ? "" : bench::verdict(r.anon >= 0.5 && r.member >= 0.5));
        // Both ratios have to reach the target: 0.62 without a caller and 0.48 for a member fails
        // the run.
        if (gated && (r.anon < 0.5 || r.member < 0.5)) all_ok = false;
    }
    return bench::exit_status(all_ok);
}
