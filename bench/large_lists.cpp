// Whole lists of a large directory beside everyone else: user.list of 5,000 users in 16 loops at
// once (one member on all of them, then 16 members one each), each call sent again as soon as its
// answer is in; a fresh connection's system.ping (a new connection per call) must keep at least
// half of its rate alone, measured in the same run. Then user.list of a small directory (50 users)
// at 8 keep-alive connections, the figure to compare between two builds (--bin). Last, a client
// loading its lists in parallel on a directory just past the costly bound (250 users): user.list,
// presence.list twice and user.list at once, round after round; none may be refused. See
// bench/README.md.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "support.hpp"

namespace {

using json = nlohmann::json;
using bench::Clock;

// The first part of main uses users, loops and pingers, the second small and conns, the third mid
// and rounds; seconds sets the length of each timed run in the first two.
struct Options {
    std::string bin = bench::default_server_bin();
    double seconds = 3.0;
    int users = 5000;  // of the large directory
    int loops = 16;    // connections listing it
    int pingers = 4;   // threads opening a connection per ping
    int small = 50;    // users of the small directory
    int conns = 8;     // connections listing the small one
    int mid = 250;     // users of the directory a client loads in parallel
    int rounds = 30;   // of its four lists at once
};

Options parse(int argc, char** argv) {
    Options o;
    bench::parse_args("large_lists",
                      "usage: large_lists [--seconds S] [--users N] [--loops N] [--pingers N] [--small N] [--conns N] "
                      "[--mid N] [--rounds N] [--bin PATH]\n",
                      argc, argv,
                      {{"--seconds", &o.seconds},
                       {"--users", &o.users},
                       {"--loops", &o.loops},
                       {"--pingers", &o.pingers},
                       {"--small", &o.small},
                       {"--conns", &o.conns},
                       {"--mid", &o.mid},
                       {"--rounds", &o.rounds},
                       {"--bin", &o.bin}});
    // The lower bounds keep later arithmetic defined: seconds divides the ping count, loops
    // becomes the divisor that picks a caller, and with no rounds there would be no median or
    // maximum to print.
    if (o.seconds <= 0 || o.users < 1 || o.loops < 1 || o.pingers < 1 || o.small < 1 || o.conns < 1 || o.mid < 1 ||
        o.rounds < 1)
        bench::die("large_lists", "bad arguments");
    return o;
}

// Users 1 to n, with records of the size the server writes.
void fill(const std::string& db_path, int n) {
    // This writes straight into the database file of a server that is already running, so the busy
    // timeout lets it wait up to 10 s for a lock. The single transaction makes all n users appear
    // at once and spares a commit per row.
    auto c = db::Connection::open_file(db_path);
    c.exec("PRAGMA busy_timeout = 10000; BEGIN;");
    // ?2 fills both email and external_id, so four bindings cover five columns.
    auto user = c.prepare("INSERT INTO users (id, email, alias, external_id, data) VALUES (?1, ?2, ?3, ?2, ?4)");
    for (int i = 1; i <= n; ++i) {
        const std::string email = "person" + std::to_string(i) + "@example.org";
        const std::string alias = "person" + std::to_string(i);
        // The one prepared statement serves every row, and SQLite refuses new bindings on a
        // statement that has been stepped and not reset.
        user.reset();
        // Ids run from 1 without gaps, which lets the callers below be picked by plain arithmetic.
        // The JSON record repeats the id, alias and email of the columns, so the two must be
        // changed together.
        user.bind(1, i)
            .bind(2, email)
            .bind(3, alias)
            .bind(4, json{{"alias", alias}, {"avatar_url", ""}, {"color", "#5b8def"}, {"created_at", "2026-01-01 00:00:00"},
                          {"email", email}, {"external_id", email}, {"id", i}, {"name", alias}, {"status", "offline"},
                          {"status_text", ""}}
                         .dump())
            .run();
    }
    c.exec("COMMIT;");
}

// The caller is named in the parameters: list_as(3) sends {"caller_id":3}.
std::string list_as(uint64_t caller) { return bench::rpc_call("user.list", json{{"caller_id", caller}}.dump()); }

// system.ping, each on a connection of its own, from `threads` threads for `seconds`.
struct Pings {
    // The rate and the times cover every attempt, failed ones included, so a good rate means
    // little unless failures is also zero.
    double per_sec = 0, p50_ms = 0, max_ms = 0;
    uint64_t failures = 0;
};
// Each thread appends to its own vector in ms, so the samples need no lock; they are merged only
// after the joins. The deadline is checked between pings, so a ping begun just before it still
// finishes and counts. 12,000 samples over 3 s give 4,000 a second.
Pings fresh_pings(const bench::ServerProc& server, int threads, double seconds) {
    const std::string ping = bench::rpc_call("system.ping");
    std::vector<std::vector<double>> ms(threads);
    std::atomic<uint64_t> failures{0};
    // The cast turns fractional seconds into the clock's own ticks, so that end has the type
    // Clock::now() returns.
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            std::string body;
            while (Clock::now() < end) {
                // The clock starts before the connect, and the connection's scope ends before the
                // sample is taken, so a sample spans connect, ping and close.
                const auto t0 = Clock::now();
                try {
                    bench::Conn c(server.sock);
                    if (c.roundtrip(ping, body) != 200 || body.find("\"pong\"") == std::string::npos) ++failures;
                } catch (const std::exception&) {
                    // A failed connect or round trip is counted here, because an exception leaving
                    // a thread's function would end the whole bench.
                    ++failures;
                }
                ms[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });
    for (auto& t : ts) t.join();
    std::vector<double> all;
    for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Pings p;
    p.per_sec = static_cast<double>(all.size()) / seconds;
    // This takes the upper middle of the sorted samples: of 4, the third. Without samples both
    // figures stay 0.
    p.p50_ms = all.empty() ? 0 : all[all.size() / 2];
    p.max_ms = all.empty() ? 0 : all.back();
    p.failures = failures.load();
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // A write to a connection the server has closed then returns an error instead of killing the
    // bench.
    signal(SIGPIPE, SIG_IGN);
    std::printf("server %s\n", o.bin.c_str());
    bool all_ok = true;
    {
        // Each of the three parts starts its own server, since fill numbers its users from 1 every
        // time and each part needs a directory of a different size.
        bench::ServerProc server("large_lists", o.bin, {"--auth-mode", "dev", "--read-timeout-ms", "600000"});
        fill(server.db_path, o.users);
        double list_ms = 0;
        {
            // The inner scope closes this connection before the pings are measured. The one timed
            // call also sets how long the loops get to warm up below.
            bench::Conn c(server.sock);
            std::string body;
            const auto t0 = Clock::now();
            c.roundtrip(list_as(1), body);
            list_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (body.find("\"result\"") == std::string::npos) bench::die("large_lists", "the list alone failed: " + body.substr(0, 200));
        }
        std::printf("user.list of %d users alone: %.1f ms\n\n", o.users, list_ms);
        std::printf("%-36s %12s %9s %9s %9s %22s\n", "fresh-connection system.ping", "calls/s", "p50 ms", "max ms", "ratio",
                    "lists answered/refused");
        // This runs before any loop starts and is the baseline for both cases.
        const Pings alone = fresh_pings(server, o.pingers, o.seconds);
        std::printf("%-36s %12.0f %9.2f %9.1f %9s\n", "alone", alone.per_sec, alone.p50_ms, alone.max_ms, "1.00");
        struct Case {
            const char* name;
            // Loop i lists as user 1 + i % callers: with 1 every loop is user 1, with 16 loops and
            // 16 callers they are users 1 to 16.
            int callers;
            bool target;  // the ratio must reach 0.5
        } cases[] = {
            {"beside one member's loops", 1, true},
            {"beside one loop each of many members", o.loops, false},
        };
        for (const auto& cs : cases) {
            // The loops thread holds n and stop by reference, so it must be joined before this
            // pass of the for ends.
            bench::LoopCounts n;
            std::atomic<bool> stop{false};
            std::thread loops([&] {
                bench::request_loops(
                    server, o.loops, [&](int i) { return list_as(1 + static_cast<uint64_t>(i % cs.callers)); }, stop, n);
            });
            // The wait lets the lists get under way before the pings start. A list of 40 ms gives
            // 280 ms; from 900 ms upwards the wait stays at 2 s.
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(std::min(2000.0, list_ms * 2 + 200))));
            const Pings beside = fresh_pings(server, o.pingers, o.seconds);
            // The loops run until the pings are done, and the counts are read after the join, when
            // they no longer change. They include the lists of the warm-up.
            stop.store(true);
            loops.join();
            const double r = bench::ratio(beside.per_sec, alone.per_sec);
            // A case without a target always passes. In the other, refused lists are printed but
            // do not fail it; errors, failed pings or a ratio under 0.5 do.
            const bool met = !cs.target || (r >= 0.5 && beside.failures == 0 && n.errors.load() == 0);
            all_ok = all_ok && met;
            char counts[48];
            // Two 20-digit numbers, the slash and the terminator take 42 bytes, so 48 hold any
            // pair of counts.
            std::snprintf(counts, sizeof counts, "%llu/%llu", static_cast<unsigned long long>(n.answered.load()),
                          static_cast<unsigned long long>(n.refused.load()));
            std::printf("%-36s %12.0f %9.2f %9.1f %9.2f %22s %s\n", cs.name, beside.per_sec, beside.p50_ms, beside.max_ms, r,
                        counts, cs.target ? bench::verdict(met) : "");
        }
    }
    {
        bench::ServerProc server("large_lists", o.bin, {"--auth-mode", "dev"});
        fill(server.db_path, o.small);
        // A caller per connection, changed every 500 calls, so that no read bucket runs dry.
        const int conns = o.conns;
        const bench::Result r = bench::run_case(
            {.at = server.rpc_endpoint(),
             .request = [conns](int conn, uint64_t call) {
                 // With 8 connections, connection 0 is user 1 for calls 0 to 499 and user 9 from
                 // call 500. Connections never share a caller, as their ids differ modulo conns;
                 // the ids start over after 500,000 calls.
                 return list_as(1 + static_cast<uint64_t>(conn) + static_cast<uint64_t>(conns) * (call / 500 % 1000));
             },
             .conns = conns,
             .seconds = o.seconds,
             .cpu_pid = server.pid});
        std::printf("\nuser.list of %d users at %d connections: %.0f calls/s, p50 %.0f us, server CPU %.0f us a call, %llu "
                    "failures (compare between builds: within 10 %%)\n",
                    o.small, conns, r.calls_per_sec, r.p50_us, r.cpu_us_per_call,
                    static_cast<unsigned long long>(r.failures));
        // Only failures affect the exit status here; the speed is printed for comparison and not
        // judged.
        if (r.failures) all_ok = false;
    }
    {
        bench::ServerProc server("large_lists", o.bin, {"--auth-mode", "dev"});
        fill(server.db_path, o.mid);
        const char* const lists[] = {"user.list", "presence.list", "presence.list", "user.list"};
        std::vector<std::unique_ptr<bench::Conn>> conns;
        // The four connections stay open for all rounds. Thread i uses only connection i, and a
        // round's threads are joined before the next round starts, so no connection is shared.
        for (size_t i = 0; i < std::size(lists); ++i) conns.push_back(std::make_unique<bench::Conn>(server.sock));
        uint64_t answered = 0, refused = 0, other = 0;
        std::vector<double> round_ms;
        for (int round = 0; round < o.rounds; ++round) {
            std::vector<int> outcome(std::size(lists), 0);
            std::vector<std::thread> ts;
            // Taken before the threads start, so a round's time runs until the slowest of its four
            // lists is done.
            const auto t0 = Clock::now();
            for (size_t i = 0; i < std::size(lists); ++i)
                ts.emplace_back([&, i] {
                    try {
                        std::string body;
                        const int status =
                            conns[i]->roundtrip(bench::rpc_call(lists[i], json{{"caller_id", 1}}.dump()), body);
                        // 1 is answered, 2 refused, 3 anything else. The refusal is recognised by
                        // its error code in the body, whatever the HTTP status. Each thread writes
                        // only its own element.
                        outcome[i] = status == 200 && body.find("\"result\"") != std::string::npos ? 1
                                     : body.find("-32005") != std::string::npos                  ? 2
                                                                                                 : 3;
                    } catch (const std::exception&) {
                        outcome[i] = 3;
                    }
                });
            for (auto& t : ts) t.join();
            round_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            for (int v : outcome) {
                // Each comparison adds 0 or 1, so the three totals together make four per round:
                // 120 for 30 rounds.
                answered += v == 1;
                refused += v == 2;
                other += v == 3;
            }
        }
        // Sorting puts the median at size / 2, the 16th shortest of 30 rounds, and the longest at
        // the back.
        std::sort(round_ms.begin(), round_ms.end());
        const bool met = refused == 0 && other == 0;
        all_ok = all_ok && met;
        std::printf("\none client's user.list, presence.list x2 and user.list at once on %d users, %d rounds: %llu "
                    "answered, %llu refused, %llu failed; a round p50 %.1f ms, max %.1f ms  (target: none refused) %s\n",
                    o.mid, o.rounds, static_cast<unsigned long long>(answered), static_cast<unsigned long long>(refused),
                    static_cast<unsigned long long>(other), round_ms[round_ms.size() / 2], round_ms.back(),
                    bench::verdict(met));
    }
    return bench::exit_status(all_ok);
}
