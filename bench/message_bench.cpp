// Cost of posting and reading comments: message.send and message.list (50 per page of a ticket
// holding 10,000 comments) through the real server, beside system.ping in the same run, and
// message.send beside the same SQLite commits made directly on the same database file, and the
// temporary files the server creates per message.send.
// Starts the server itself on a temporary HOME in dev mode. See bench/README.md.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "db.hpp"

namespace {

using json = nlohmann::json;
using bench::Clock;

struct Options {
    std::string bin = bench::default_server_bin();
    double seconds = 2.0;
    std::vector<int> conns = {1, 8};
    int comments = 10000;
    int rounds = 3;
};

[[noreturn]] void die(const std::string& msg) { bench::die("message_bench", msg); }

Options parse(int argc, char** argv) {
    Options o;
    bench::parse_args("message_bench",
                      "usage: message_bench [--seconds S] [--conns 1,8] [--comments N] [--rounds R] [--bin PATH]\n", argc,
                      argv,
                      {{"--seconds", &o.seconds},
                       {"--comments", &o.comments},
                       {"--rounds", &o.rounds},
                       {"--bin", &o.bin},
                       {"--conns", &o.conns}});
    if (o.seconds <= 0 || o.comments < 0 || o.rounds < 1 || o.conns.empty()) die("bad arguments");
    return o;
}

struct Fixture {
    uint64_t user = 0, list_ticket = 0, send_ticket = 0, first_comment = 0;
};

uint64_t insert_ticket(db::Connection& c, uint64_t ws, uint64_t member) {
    c.prepare("INSERT INTO channels (workspace_id, data, created_at) VALUES (?1, '', '2024-01-01 00:00:00')")
        .bind_u64(1, ws)
        .run();
    const auto id = static_cast<uint64_t>(c.last_insert_rowid());
    json rec = {{"archived_at", nullptr}, {"created_at", "2024-01-01 00:00:00"}, {"created_by", member},
                {"description", ""},      {"id", id},                            {"is_private", false},
                {"kind", "channel"},      {"name", "bench " + std::to_string(id)},
                {"updated_at", "2024-01-01 00:00:00"}, {"workspace_id", ws}};
    c.prepare("UPDATE channels SET data = ?1 WHERE id = ?2").bind(1, rec.dump()).bind_u64(2, id).run();
    c.prepare("INSERT INTO channel_members (channel_id, user_id, data) VALUES (?1, ?2, '{}')")
        .bind_u64(1, id)
        .bind_u64(2, member)
        .run();
    return id;
}

// The record and the full-text row of a comment just inserted, as the server writes them.
void store_comment(db::Statement& data, db::Statement& fts, uint64_t ticket, uint64_t id, uint64_t user,
                   const std::string& text, const std::string& when) {
    json rec = {{"channel_id", ticket}, {"content", text}, {"created_at", when}, {"deleted_at", nullptr},
                {"edited_at", nullptr}, {"id", id},        {"thread_id", nullptr}, {"updated_at", when},
                {"user_id", user}};
    data.reset();
    data.bind(1, rec.dump()).bind_u64(2, id).run();
    fts.reset();
    fts.bind_u64(1, id).bind(2, text).run();
}

// One person, one workspace, two tickets; `n` comments in the first (every tenth with a claimed
// attachment), written straight into the server's database in one transaction.
Fixture seed(const std::string& db_path, int n) {
    auto c = db::Connection::open_file(db_path);
    c.exec("PRAGMA busy_timeout = 10000;");
    db::Transaction tx(c);
    Fixture f;
    c.prepare("INSERT INTO users (email, alias, data) VALUES ('bench@example.org', '', '{}')").run();
    f.user = static_cast<uint64_t>(c.last_insert_rowid());
    c.prepare("INSERT INTO workspaces (name, data) VALUES ('bench', '{}')").run();
    const auto ws = static_cast<uint64_t>(c.last_insert_rowid());
    f.list_ticket = insert_ticket(c, ws, f.user);
    f.send_ticket = insert_ticket(c, ws, f.user);
    auto msg = c.prepare("INSERT INTO messages (channel_id, thread_id, user_id, created_at, data) VALUES (?1, NULL, ?2, ?3, '')");
    auto data = c.prepare("UPDATE messages SET data = ?1 WHERE id = ?2");
    auto fts = c.prepare("INSERT INTO messages_fts(rowid, content) VALUES (?1, ?2)");
    auto att = c.prepare("INSERT INTO attachments (message_id, data, created_at) VALUES (?1, ?2, ?3)");
    for (int i = 0; i < n; ++i) {
        // One comment a second, so the page boundaries are the realistic ones.
        const auto t = std::chrono::system_clock::time_point{} + std::chrono::seconds(1704067200 + i);
        const std::time_t tt = std::chrono::system_clock::to_time_t(t);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&tt));
        msg.reset();
        msg.bind_u64(1, f.list_ticket).bind_u64(2, f.user).bind(3, when).run();
        const auto id = static_cast<uint64_t>(c.last_insert_rowid());
        if (i == 0) f.first_comment = id;
        const std::string text = "comment number " + std::to_string(i) + " about the printer on the second floor";
        store_comment(data, fts, f.list_ticket, id, f.user, text, when);
        if (i % 10 == 0) {
            json a = {{"created_at", when}, {"filename", "log.txt"}, {"id", i}, {"message_id", id},
                      {"mime_type", "text/plain"}, {"size_bytes", 100}, {"storage_path", "attachments/0/x/log.txt"},
                      {"uploaded_by", f.user}, {"workspace_id", ws}};
            att.reset();
            att.bind_u64(1, id).bind(2, a.dump()).bind(3, when).run();
        }
    }
    tx.commit();
    return f;
}

// The write transaction of one post, made directly: comment row, its record, its index row,
// the activity row, commit. Statements prepared once; the server prepares its own per call.
double raw_commits_per_sec(const std::string& db_path, const Fixture& f, double seconds) {
    auto c = db::Connection::open_file(db_path);
    c.exec("PRAGMA busy_timeout = 10000;");
    auto msg = c.prepare("INSERT INTO messages (channel_id, thread_id, user_id, created_at, data) VALUES (?1, ?2, ?3, ?4, ?5)");
    auto data = c.prepare("UPDATE messages SET data = ?1 WHERE id = ?2");
    auto fts = c.prepare("INSERT OR REPLACE INTO messages_fts(rowid, content) VALUES (?1, ?2)");
    auto act = c.prepare("INSERT INTO activity_log (workspace_id, user_id, action, data) VALUES (?1, ?2, ?3, ?4)");
    const std::string text = "benchmark comment about the printer";
    const std::string when = "2024-06-01 12:00:00";
    uint64_t n = 0;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        db::Transaction tx(c);
        msg.reset();
        msg.bind_u64(1, f.send_ticket).bind_null(2).bind_u64(3, f.user).bind(4, when).bind(5, "").run();
        const auto id = static_cast<uint64_t>(c.last_insert_rowid());
        store_comment(data, fts, f.send_ticket, id, f.user, text, when);
        act.reset();
        act.bind_u64(1, 1).bind_u64(2, f.user).bind(3, "message.send")
            .bind(4, json{{"channel_id", f.send_ticket}, {"id", id}, {"thread_id", nullptr}}.dump())
            .run();
        tx.commit();
        ++n;
    }
    return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Files created in `dir` while `calls` message.send calls run one after another on one connection,
// per call: SQLite creates its temporary files in $SQLITE_TMPDIR and removes them at once, so they
// are counted as they appear (inotify), not looked for afterwards.
double files_per_send(const bench::ServerProc& srv, const std::string& dir, const std::string& send, int calls) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_CREATE) < 0) die("inotify on " + dir + " failed");
    bench::Conn c(srv.rpc_endpoint());
    std::string body;
    for (int i = 0; i < calls; ++i)
        if (c.roundtrip(send, body) != 200) die("message.send failed: " + body.substr(0, 300));
    long created = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) ++created;
    close(fd);
    return static_cast<double>(created) / calls;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    // The server's SQLite temporary files go to a folder of their own, where they can be counted.
    const char* tmp = std::getenv("TMPDIR");
    std::string temp_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/mt-sqlite-tmp-XXXXXX";
    if (!mkdtemp(temp_dir.data())) die("mkdtemp " + temp_dir + " failed");
    setenv("SQLITE_TMPDIR", temp_dir.c_str(), 1);
    bench::ServerProc srv("message_bench", opt.bin, {"--auth-mode", "dev"});
    const std::string& db_path = srv.db_path;
    const auto seed_t0 = Clock::now();
    const Fixture f = seed(db_path, opt.comments);
    const double slice = opt.seconds / opt.rounds;
    std::printf("server: %s (pid %d, --auth-mode dev); %d comments seeded in %.1f s\n"
                "each case %d rounds of %.2f s, the cases of one round back to back; medians of the rounds\n\n",
                opt.bin.c_str(), srv.pid, opt.comments, std::chrono::duration<double>(Clock::now() - seed_t0).count(),
                opt.rounds, slice);

    // Without caller_id (development mode): the sender is user_id, and no rate limit applies.
    const std::string ping = bench::rpc_call("system.ping");
    // One comment: the fixed cost of a call that reaches a handler, beside which the page's own cost shows.
    const std::string get = bench::rpc_call("message.get", json{{"id", f.first_comment}}.dump());
    const std::string list =
        bench::rpc_call("message.list", json{{"channel_id", f.list_ticket}, {"limit", 50}}.dump());
    const std::string send = bench::rpc_call(
        "message.send",
        json{{"channel_id", f.send_ticket}, {"user_id", f.user}, {"content", "benchmark comment about the printer"}}.dump());

    // The page must really be 50 comments with their attachment lists.
    {
        bench::Conn c(srv.sock);
        std::string body;
        if (c.roundtrip(list, body) != 200) die("message.list failed");
        json page = json::parse(body).value("result", json());
        if (!page.is_array() || page.size() != 50 || !page[0].contains("attachments"))
            die("message.list did not answer a page of 50: " + body.substr(0, 300));
    }

    enum Kind { PING, GET, LIST, SEND, RAW, KINDS };
    const char* names[KINDS] = {"system.ping", "message.get", "message.list", "message.send", "raw commits"};
    const std::string* reqs[RAW] = {&ping, &get, &list, &send};
    std::printf("%-14s %5s %12s %10s %10s %9s\n", "case", "conns", "calls/s", "p50 us", "p99 us", "failures");
    bool all_ok = true;
    std::vector<std::pair<int, double>> list_ratio, send_ratio;
    for (int n : opt.conns) {
        std::vector<double> rate[KINDS], p50[KINDS], p99[KINDS], lr, sr;
        uint64_t failures[KINDS] = {};
        for (int round = 0; round < opt.rounds; ++round) {
            for (int k = PING; k < RAW; ++k) {
                bench::Result r;
                try {
                    r = bench::run_case({.at = srv.rpc_endpoint(), .request = bench::same_request(*reqs[k]), .conns = n, .seconds = slice});
                } catch (const std::exception& e) {
                    die(std::string(names[k]) + " with " + std::to_string(n) + " connections: " + e.what());
                }
                rate[k].push_back(r.calls_per_sec);
                p50[k].push_back(r.p50_us);
                p99[k].push_back(r.p99_us);
                failures[k] += r.failures;
            }
            // The server is idle now; its database file takes the direct commits, one writer.
            rate[RAW].push_back(raw_commits_per_sec(db_path, f, slice));
            lr.push_back(rate[LIST].back() / rate[PING].back());
            sr.push_back(rate[SEND].back() / rate[RAW].back());
        }
        for (int k = PING; k < KINDS; ++k) {
            if (k == RAW) {
                std::printf("%-14s %5d %12.0f   (the write transaction of a post, directly on sarvel.db)\n", names[k], 1,
                            median(rate[k]));
                continue;
            }
            std::printf("%-14s %5d %12.0f %10.0f %10.0f %9llu\n", names[k], n, median(rate[k]), median(p50[k]),
                        median(p99[k]), static_cast<unsigned long long>(failures[k]));
            if (failures[k]) all_ok = false;
        }
        std::fflush(stdout);
        list_ratio.emplace_back(n, median(lr));
        send_ratio.emplace_back(n, median(sr));
    }

    std::printf("\nratio message.list / system.ping (target >= 0.30), median of the rounds:\n");
    for (auto [n, q] : list_ratio) {
        std::printf("  N=%-3d %.2f %s\n", n, q, bench::verdict(q >= 0.3));
        if (q < 0.3) all_ok = false;
    }
    std::printf("ratio message.send / raw commits (target >= 0.50), median of the rounds:\n");
    for (auto [n, q] : send_ratio) {
        std::printf("  N=%-3d %.2f %s\n", n, q, bench::verdict(q >= 0.5));
        if (q < 0.5) all_ok = false;
    }
    constexpr int COUNTED_SENDS = 500;
    const double files = files_per_send(srv, temp_dir, send, COUNTED_SENDS);
    std::printf("temporary files created per message.send (%d calls, target 0): %.3f %s\n", COUNTED_SENDS, files,
                bench::verdict(files == 0));
    if (files != 0) all_ok = false;
    rmdir(temp_dir.c_str());
    return bench::exit_status(all_ok);
}
