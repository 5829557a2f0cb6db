// Growth case of the reads whose cost must follow the answer, not the table: read.unread_counts
// (a member of 100 tickets, at most 20 unread each), thread.list (a ticket holding a tenth of all
// comments), message.search (a phrase in 1 % of the comments, and a word in all of them) and
// message.list (a page of 50), beside system.ping, at 10,000, 100,000 and 1,000,000 comments
// written straight into the server's database. For each: calls per second, latency, the server's
// CPU time per call and the same statements run directly on the database file; for search also
// the full-text ranking alone, the floor of a page in rank order. See bench/README.md.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "db.hpp"
#include "handlers/message.hpp"
#include "handlers/read.hpp"
#include "handlers/thread.hpp"

namespace {

using json = nlohmann::json;
using bench::Clock;

constexpr int TICKETS = 1000;
constexpr int BIG_TICKET = 1;        // holds every tenth comment
constexpr int MAX_THREADS = 10000;   // roots with replies in the big ticket, at most
constexpr int FIRST_SEARCHER = 3;    // users 3 to 66 are members of what user 1 is a member of
constexpr int SEARCHERS = 64;

struct Options {
    std::string bin = bench::default_server_bin();
    double seconds = 2.0;
    int conns = 8;
    std::vector<int> sizes = {10000, 100000, 1000000};
    std::string only;  // one case by name (with system.ping for the ratio), e.g. under perf
};

Options parse(int argc, char** argv) {
    Options o;
    bench::parse_args("read_bench", "usage: read_bench [--seconds S] [--conns N] [--sizes 10000,100000,1000000] [--bin PATH] [--only CASE]\n",
                      argc, argv,
                      {{"--seconds", &o.seconds}, {"--conns", &o.conns}, {"--bin", &o.bin}, {"--sizes", &o.sizes}, {"--only", &o.only}});
    if (o.seconds <= 0 || o.conns < 1 || o.sizes.empty()) bench::die("read_bench", "bad arguments");
    return o;
}

std::string when(int i) {
    const std::time_t t = 1767225600 + i;  // 2026-01-01, one comment a second
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
    return out;
}

// 1,000 tickets in workspace 1. Comment i goes to the big ticket when i % 10 == 0, else to one of
// the others. In the big ticket every second comment (i % 20 == 0) is a reply to one of the first
// min(10,000, n / 20) of its roots (ids 10, 30, 50, ...). User 1 is a member of tickets 1 to 100
// and has read all but the newest 20 comments of each; so are the searchers, users 3 to 66 (a
// caller runs at most two searches at once, so each connection of the scaling case searches as one
// of them). Every 97th comment says "printer jam"; every comment holds the word "comment".
void fill(const std::string& db_path, int n) {
    auto c = db::Connection::open_file(db_path);
    c.exec("PRAGMA busy_timeout = 10000; BEGIN;");
    c.exec("INSERT INTO users (id, email, data) VALUES (1, 'reader@example.org', '{\"id\":1}'), (2, 'writer@example.org', '{\"id\":2}');"
           "INSERT INTO workspaces (id, name, data) VALUES (1, 'bench', '{\"id\":1}');");
    auto ticket = c.prepare("INSERT INTO channels (id, workspace_id, data) VALUES (?1, 1, ?2)");
    auto member = c.prepare("INSERT INTO channel_members (channel_id, user_id, data) VALUES (?1, 1, '{}')");
    for (int t = 1; t <= TICKETS; ++t) {
        ticket.reset();
        ticket.bind(1, t)
            .bind(2, json{{"archived_at", nullptr}, {"id", t}, {"is_private", false}, {"kind", "channel"},
                          {"name", "ticket " + std::to_string(t)}, {"workspace_id", 1}}
                         .dump())
            .run();
        if (t <= 100) member.reset(), member.bind(1, t).run();
    }
    auto searcher = c.prepare("INSERT INTO users (id, email, data) VALUES (?1, ?2, json_object('id', ?1))");
    for (int u = FIRST_SEARCHER; u < FIRST_SEARCHER + SEARCHERS; ++u) {
        searcher.reset();
        searcher.bind(1, u).bind(2, "searcher" + std::to_string(u) + "@example.org").run();
    }
    c.exec("INSERT INTO channel_members (channel_id, user_id, data) SELECT cm.channel_id, u.id, '{}' FROM "
           "channel_members cm JOIN users u ON u.id >= " + std::to_string(FIRST_SEARCHER) + " WHERE cm.user_id = 1;");
    const int threads = std::max(1, std::min(MAX_THREADS, n / 20));
    auto msg = c.prepare("INSERT INTO messages (id, channel_id, thread_id, user_id, created_at, data) VALUES (?1, ?2, ?3, 2, ?4, ?5)");
    auto fts = c.prepare("INSERT INTO messages_fts (rowid, content) VALUES (?1, ?2)");
    for (int i = 1; i <= n; ++i) {
        const int t = i % 10 == 0 ? BIG_TICKET : 2 + i % (TICKETS - 1);
        const bool reply = i % 20 == 0;
        const int root = 10 * (2 * ((i / 20) % threads) + 1);
        const std::string text = "comment " + std::to_string(i) + (i % 97 == 0 ? " printer jam" : " all fine");
        const std::string at = when(i);
        msg.reset();
        msg.bind(1, i).bind(2, t);
        if (reply) msg.bind(3, root);
        else msg.bind_null(3);
        msg.bind(4, at)
            .bind(5, json{{"channel_id", t}, {"content", text}, {"created_at", at}, {"deleted_at", nullptr},
                          {"edited_at", nullptr}, {"id", i}, {"thread_id", reply ? json(root) : json(nullptr)},
                          {"updated_at", at}, {"user_id", 2}}
                         .dump())
            .run();
        fts.reset();
        fts.bind(1, i).bind(2, text).run();
    }
    c.exec("INSERT INTO read_cursors (channel_id, user_id, data) SELECT channel_id, 1, json_object('last_read_msg', "
           "(SELECT id FROM messages m WHERE m.channel_id = cm.channel_id ORDER BY id DESC LIMIT 1 OFFSET 20)) FROM "
           "channel_members cm WHERE user_id = 1; COMMIT;");
}

// Where the database of `n` comments is kept between runs ($MIRN_BENCH_FIXTURES, else /tmp): a
// million comments take minutes to write. The name changes with fill() itself.
std::string kept_fixture(int n) {
    const char* dir = std::getenv("MIRN_BENCH_FIXTURES");
    return std::string(dir && *dir ? dir : "/tmp") + "/mirn-read-fixture-v1-" + std::to_string(n) + ".db";
}

// Copies the seeded database, its log checkpointed into it, to `kept` (whole or not at all).
void keep_fixture(const std::string& db_path, const std::string& kept) {
    auto c = db::Connection::open_file(db_path);
    c.exec("PRAGMA busy_timeout = 10000;");
    auto st = c.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st.step() || st.get_int64(0) != 0) {
        std::fprintf(stderr, "fixture not kept: its log could not be checkpointed\n");
        return;
    }
    std::error_code ec;
    const std::string part = kept + ".part";
    std::filesystem::copy_file(db_path, part, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::rename(part, kept, ec);
    if (ec) std::fprintf(stderr, "fixture not kept at %s: %s\n", kept.c_str(), ec.message().c_str());
}

// The scaling search as the searcher of connection `conn`.
std::string searcher_search(int conn) {
    return bench::rpc_call("message.search", R"({"query":"printer jam","workspace_id":1,"caller_id":)" +
                                                 std::to_string(FIRST_SEARCHER + conn % SEARCHERS) + "}");
}

// One connection, calls back to back for at least 1 s and 3 calls: wall milliseconds and server CPU
// microseconds per call. Nothing waits on the lock here, and no call is half done at either end.
std::pair<double, double> one_connection(const bench::ServerProc& server, const std::string& request) {
    bench::Conn c(server.sock);
    std::string body;
    c.roundtrip(request, body);  // warm
    int calls = 0;
    const double cpu0 = bench::cpu_us(server.pid);
    const auto t0 = Clock::now();
    while (calls < 3 || Clock::now() - t0 < std::chrono::seconds(1)) {
        c.roundtrip(request, body);
        ++calls;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / calls;
    const double cpu1 = bench::cpu_us(server.pid);
    return {ms, cpu0 >= 0 && cpu1 >= 0 ? (cpu1 - cpu0) / calls : -1};
}

// Microseconds per run of `work` on its own connection to the file, over at least 0.5 s and 3 runs.
double raw_us(const std::function<void()>& work) {
    work();  // warm the cache
    int runs = 0;
    const auto t0 = Clock::now();
    while (runs < 3 || Clock::now() - t0 < std::chrono::milliseconds(500)) {
        work();
        ++runs;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / runs;
}

// Steps a statement to its end, reading column 0 as a handler would.
void drain(db::Statement& st, bool text = true) {
    while (st.step()) {
        if (text) (void)st.get_text(0);
        else (void)st.get_int64(0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    std::printf("server %s; calls/s, p50 and failures on %d connections for %.1f s a case; 1-conn ms and CPU us/call\n"
                "on one connection, calls back to back; raw = the same statements directly on sarvel.db (wall time)\n\n",
                opt.bin.c_str(), opt.conns, opt.seconds);
    std::printf("%-9s %-22s %10s %10s %10s %9s %11s %12s %12s %9s %8s\n", "comments", "case", "calls/s", "p50 us", "1-conn ms",
                "x 1-conn", "CPU us/call", "raw us/call", "raw 2MB us", "failures", "/ ping");
    bool all_ok = true;
    for (int n : opt.sizes) {
        const std::string kept = kept_fixture(n);
        const bool reuse = std::filesystem::exists(kept);
        bench::ServerProc server("read_bench", opt.bin, {"--auth-mode", "dev"}, reuse ? kept : "");
        const std::string& db_path = server.db_path;
        if (reuse) {
            std::fprintf(stderr, "%d comments from %s\n", n, kept.c_str());
        } else {
            const auto t0 = Clock::now();
            fill(db_path, n);
            std::fprintf(stderr, "%d comments seeded in %.1f s\n", n, std::chrono::duration<double>(Clock::now() - t0).count());
            keep_fixture(db_path, kept);
        }

        // The anchors: the statements on a read connection as the server opens it, and on one that
        // reads through SQLite's own page cache alone (2 MB, no map).
        auto raw = db::Connection::open_read_only(db_path);
        auto unmapped = db::Connection::open_read_only(db_path);
        unmapped.exec("PRAGMA mmap_size = 0;");
        db::Connection* anchor = &raw;  // the one the cases' raw statements run on
        auto run_sql = [&](const std::string& sql, const std::function<void(db::Statement&)>& bind, bool text = true) {
            return raw_us([&] {
                auto st = anchor->prepare(sql);
                bind(st);
                drain(st, text);
            });
        };
        const std::string list_sql =
            "SELECT data FROM messages WHERE channel_id = ?1 AND thread_id IS NULL ORDER BY created_at DESC, id DESC LIMIT ?2";
        const std::string files_sql =
            "SELECT data FROM attachments WHERE message_id IN (SELECT value FROM json_each(?1)) ORDER BY created_at";
        struct Case {
            const char* name;
            std::string request;
            std::function<double()> raw;  // none: no statement of its own
            bench::RequestFn per_conn;    // none: every connection sends `request`
        } cases[] = {
            {"system.ping", bench::rpc_call("system.ping"), nullptr},
            {"read.unread_counts", bench::rpc_call("read.unread_counts", R"({"workspace_id":1,"user_id":1})"),
             [&] { return run_sql(handlers::read::unread_counts_statement(), [](auto& st) { st.bind(1, 1).bind(2, 1); }, false); }},
            {"thread.list", bench::rpc_call("thread.list", R"({"channel_id":1})"),
             [&] { return run_sql(handlers::thread::list_statement(), [](auto& st) { st.bind(1, BIG_TICKET); }); }},
            {"search 'printer jam'", searcher_search(0),
             [&] {
                 return run_sql(handlers::message::search_statement(true, true), [](auto& st) {
                     st.bind(1, "\"printer jam\"").bind(2, 1).bind(3, 50).bind(4, FIRST_SEARCHER);
                 });
             },
             [](int conn, uint64_t) { return searcher_search(conn); }},
            {"search 'comment'", bench::rpc_call("message.search", R"({"query":"comment","workspace_id":1})"),
             [&] {
                 return run_sql(handlers::message::search_statement(true, false),
                                [](auto& st) { st.bind(1, "\"comment\"").bind(2, 1).bind(3, 50); });
             }},
            {"message.list 50", bench::rpc_call("message.list", R"({"channel_id":1,"limit":50})"),
             [&] {
                 return raw_us([&] {
                     auto st = anchor->prepare(list_sql);
                     st.bind(1, BIG_TICKET).bind(2, 50);
                     json ids = json::array();
                     while (st.step()) ids.push_back(ids.size());
                     auto files = anchor->prepare(files_sql);
                     files.bind(1, ids.dump());
                     drain(files);
                 });
             }},
        };
        double ping = 0;
        for (const auto& cs : cases) {
            if (!opt.only.empty() && cs.name != opt.only && std::string_view(cs.name) != "system.ping") continue;
            const bench::Result r = bench::run_case(
                {.at = server.rpc_endpoint(),
                 .request = cs.per_conn ? cs.per_conn : bench::same_request(cs.request),
                 .conns = opt.conns,
                 .seconds = opt.seconds});
            const auto [ms, cpu] = one_connection(server, cs.request);
            double raw_cost = -1, unmapped_cost = -1;
            if (cs.raw) {
                try {
                    anchor = &raw;
                    raw_cost = cs.raw();
                    anchor = &unmapped;
                    unmapped_cost = cs.raw();
                } catch (const db::DbError& e) {
                    std::fprintf(stderr, "%s: raw statement failed (an older layout?): %s\n", cs.name, e.what());
                }
            }
            if (ping == 0) ping = r.calls_per_sec;
            char raw_text[32] = "-", unmapped_text[32] = "-";
            if (raw_cost >= 0) std::snprintf(raw_text, sizeof raw_text, "%.0f", raw_cost);
            if (unmapped_cost >= 0) std::snprintf(unmapped_text, sizeof unmapped_text, "%.0f", unmapped_cost);
            // How the rate grows with the connections: the N-connection rate over the one-connection one.
            const double scale = ms > 0 ? r.calls_per_sec * ms / 1000 : 0;
            std::printf("%-9d %-22s %10.1f %10.0f %10.2f %9.2f %11.0f %12s %12s %9llu %8.4f\n", n, cs.name, r.calls_per_sec,
                        r.p50_us, ms, scale, cpu, raw_text, unmapped_text, static_cast<unsigned long long>(r.failures),
                        ping > 0 ? r.calls_per_sec / ping : 0);
            std::fflush(stdout);
            if (r.failures || r.calls == 0) all_ok = false;
            if (std::string_view(cs.name) == "thread.list" && raw_cost > 0) {
                // At 1M comments the ticket has 10,000 roots with replies.
                const double ratio = ms * 1000 / raw_cost;
                const bool met = ratio <= 1.5;
                std::printf("%-9s %-22s at 1 connection %.2f ms, x %.2f its raw statement (target <= 1.5 at 1M) %s\n", "",
                            cs.name, ms, ratio, n >= 1000000 ? bench::verdict(met) : "");
                if (n >= 1000000 && !met) all_ok = false;
            }
            if (std::string_view(cs.name) == "search 'printer jam'" && n >= 1000000 && opt.conns >= 8) {
                const bool met = scale >= 4;
                std::printf("%-9s %-22s at %d connections x %.2f its one-connection rate (target >= 4) %s\n", "", cs.name,
                            opt.conns, scale, bench::verdict(met));
                if (!met) all_ok = false;
            }
        }
        // The floor of a ranked page: FTS5 alone scores every match to hand over the best 50.
        const std::string rank_sql = "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rank LIMIT 50";
        for (const char* word : {"printer jam", "comment"}) {
            if (!opt.only.empty() && opt.only.rfind("search", 0) != 0) break;
            const std::string phrase = std::string("\"") + word + "\"";
            const double us = run_sql(rank_sql, [&](auto& st) { st.bind(1, phrase); }, false);
            std::printf("%-9d %-22s %10s %10s %10s %9s %11s %12.0f %9s %8s\n", n, ("ranked '" + std::string(word) + "'").c_str(),
                        "-", "-", "-", "-", "-", us, "-", "-");
            std::fflush(stdout);
        }
        if (opt.only.empty() || opt.only == "search 'printer jam'") {
            // The anchor of the scaling: the search statement on bare threads with the server's open flags.
            const auto bind = [](sqlite3_stmt* st, uint64_t) {
                sqlite3_bind_text(st, 1, "\"printer jam\"", -1, SQLITE_STATIC);
                sqlite3_bind_int64(st, 2, 1);
                sqlite3_bind_int64(st, 3, 50);
                sqlite3_bind_int64(st, 4, FIRST_SEARCHER);
            };
            const std::string sql = handlers::message::search_statement(true, true);
            const double one = bench::bare_read_rate(db_path, 1, opt.seconds, db::READ_MAP_BYTES, sql, bind);
            const double many = bench::bare_read_rate(db_path, opt.conns, opt.seconds, db::READ_MAP_BYTES, sql, bind);
            std::printf("%-9d %-22s %10.1f %10s %10.2f %9.2f   (bare SQLite, %d threads and 1)\n", n, "bare 'printer jam'", many, "-",
                        one > 0 ? 1000 / one : 0, bench::ratio(many, one), opt.conns);
        }
        if (opt.only.empty()) {
            const std::string list = bench::rpc_call("thread.list", R"({"channel_id":1})");
            // Alone, then beside one client committing group.create as fast as it is answered: every
            // commit is seen by the next read of every read connection.
            for (const auto& [name, request] : {std::pair{"thread.list", list}, std::pair{"search 'printer jam'", searcher_search(0)}}) {
                const double alone = one_connection(server, request).first;
                std::atomic<bool> stop{false};
                std::atomic<uint64_t> writes{0}, failed{0};
                std::thread writer([&] {
                    try {
                        bench::Conn c(server.sock);
                        std::string body;
                        for (uint64_t k = 0; !stop.load(); ++k) {
                            const std::string call = bench::rpc_call(
                                "group.create", R"({"name":"beside )" + std::to_string(n) + "-" + std::to_string(k) +
                                                    R"(","caller_id":)" + std::to_string(100000 + k % 4000) + "}");
                            if (c.roundtrip(call, body) != 200 || body.find("\"result\"") == std::string::npos) failed.fetch_add(1);
                            writes.fetch_add(1);
                        }
                    } catch (const std::exception&) {
                        failed.fetch_add(1);
                    }
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                const uint64_t w0 = writes.load();
                const auto t0 = Clock::now();
                const double beside = one_connection(server, request).first;
                const double written = static_cast<double>(writes.load() - w0) / std::chrono::duration<double>(Clock::now() - t0).count();
                stop = true;
                writer.join();
                const double ratio = beside > 0 ? alone / beside : 0;
                const bool met = ratio >= 0.5 && failed.load() == 0;
                std::printf("%-9d %-22s 1-conn %.2f ms alone, %.2f ms beside a writer (%.0f commits/s): rate x %.2f (target >= 0.5) %s\n",
                            n, name, alone, beside, written, ratio, bench::verdict(met));
                if (!met) all_ok = false;
            }
            // 8 clients x 20 calls of each large read at once, then what the server holds.
            std::vector<std::thread> clients;
            std::atomic<uint64_t> failed{0};
            for (int i = 0; i < 8; ++i)
                clients.emplace_back([&, i] {
                    try {
                        bench::Conn c(server.sock);
                        std::string body;
                        for (int k = 0; k < 20; ++k)
                            for (const std::string& call : {list, searcher_search(i)})
                                if (c.roundtrip(call, body) != 200 || body.find("\"result\"") == std::string::npos) failed.fetch_add(1);
                    } catch (const std::exception&) {
                        failed.fetch_add(1);
                    }
                });
            for (auto& t : clients) t.join();
            const bench::Memory m = bench::memory_kb(server.pid);
            const bool met = m.anon_kb >= 0 && m.anon_kb < 512 * 1024 && failed.load() == 0;
            std::printf("%-9d after 8 clients x 20 thread.list and 20 searches: anonymous %.1f MB (target < 512 MB), %llu failed %s\n",
                        n, m.anon_kb / 1024.0, static_cast<unsigned long long>(failed.load()), bench::verdict(met));
            if (!met) all_ok = false;
        }
        std::printf("%-9d server memory: ", n);
        if (!bench::memory_within_bound(server.pid, db_path)) all_ok = false;
        std::fflush(stdout);
    }
    std::printf("\ntargets: read.unread_counts >= 0.20 x system.ping, within 2x from 10k to 1M comments; thread.list of\n"
                "10,000 roots (1M) at 1 connection <= 1.5 x its raw statement; message.list within 1.5x its raw statements;\n"
                "search 'printer jam' at 1M and 8 or more connections >= 4 x its one-connection rate; VmRSS <= 2 x anonymous\n"
                "+ the database. Compare rows of one run.\n");
    return bench::exit_status(all_ok);
}
