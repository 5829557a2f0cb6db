// One member asks for every comment of a long ticket (message.list with limit -1) on 8 connections
// at once, again as soon as each answer is in; another account's user.get must keep at least half
// of its rate alone, measured in the same run. The comments are written straight into the
// server's database: many short ones and some long ones, as any member may post. See
// bench/README.md.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "support.hpp"

namespace {

using json = nlohmann::json;
using bench::Clock;

constexpr uint64_t FLOODER = 7;  // the member who asks for the pages
constexpr int TICKET = 1;

struct Options {
    std::string bin = bench::default_server_bin();
    double seconds = 3.0;
    int conns = 8;                // user.get connections
    int flood = 8;                // the member's connections, each asking for the whole ticket
    int short_comments = 100000;  // of a few words
    int long_comments = 1000;     // of 40,000 characters
};

Options parse(int argc, char** argv) {
    Options o;
    bench::parse_args("unbounded_pages",
                      "usage: unbounded_pages [--seconds S] [--conns N] [--flood N] [--short N] [--long N] [--bin PATH]\n",
                      argc, argv,
                      {{"--seconds", &o.seconds},
                       {"--conns", &o.conns},
                       {"--flood", &o.flood},
                       {"--short", &o.short_comments},
                       {"--long", &o.long_comments},
                       {"--bin", &o.bin}});
    if (o.seconds <= 0 || o.conns < 1 || o.flood < 1 || o.short_comments < 0 || o.long_comments < 0)
        bench::die("unbounded_pages", "bad arguments");
    return o;
}

// Users 1 to 4 and the member, one workspace, one ticket the member belongs to, and its comments,
// the long ones spread among the short.
void fill(const std::string& db_path, const Options& o) {
    auto c = db::Connection::open_file(db_path);
    c.exec("PRAGMA busy_timeout = 10000; BEGIN;");
    bench::seed_users(c.raw(), 7);
    auto msg = c.prepare("INSERT INTO messages (id, channel_id, thread_id, user_id, created_at, data) VALUES (?1, 1, NULL, 7, ?2, ?3)");
    auto fts = c.prepare("INSERT INTO messages_fts (rowid, content) VALUES (?1, ?2)");
    std::string long_text;
    while (long_text.size() < 40000) long_text += "the printer on the third floor jams again ";
    long_text.resize(40000);
    const int n = o.long_comments + o.short_comments;
    const int every = o.long_comments > 0 ? n / o.long_comments : 0;
    for (int i = 1; i <= n; ++i) {
        const bool is_long = every > 0 && i % every == 0;
        const std::string text = is_long ? long_text : "comment " + std::to_string(i) + " a fine day";
        const std::string at = "2026-01-01 00:00:00";
        msg.reset();
        msg.bind(1, i)
            .bind(2, at)
            .bind(3, json{{"channel_id", TICKET}, {"content", text}, {"created_at", at}, {"deleted_at", nullptr},
                          {"edited_at", nullptr}, {"id", i}, {"thread_id", nullptr}, {"updated_at", at}, {"user_id", FLOODER}}
                         .dump())
            .run();
        fts.reset();
        fts.bind(1, i).bind(2, text).run();
    }
    c.exec("COMMIT;");
}

const std::string PAGE = bench::rpc_call(
    "message.list", json{{"channel_id", TICKET}, {"limit", -1}, {"caller_id", FLOODER}}.dump());

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    bench::ServerProc server("unbounded_pages", o.bin, {"--auth-mode", "dev", "--read-timeout-ms", "600000"});
    const auto t0 = Clock::now();
    fill(server.db_path, o);
    std::fprintf(stderr, "%d short and %d long comments seeded in %.1f s\n", o.short_comments, o.long_comments,
                 std::chrono::duration<double>(Clock::now() - t0).count());

    // One whole page alone: its size and time.
    double page_ms = 0;
    size_t page_bytes = 0;
    {
        bench::Conn c(server.sock);
        std::string body;
        const auto p0 = Clock::now();
        c.roundtrip(PAGE, body);
        page_ms = std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
        page_bytes = body.size();
        if (body.find("\"result\"") == std::string::npos) bench::die("unbounded_pages", "the page alone failed: " + body.substr(0, 200));
    }
    std::printf("server %s\nticket: %d comments; the whole page alone: %.1f MB in %.0f ms\n\n", o.bin.c_str(),
                o.short_comments + o.long_comments, static_cast<double>(page_bytes) / 1e6, page_ms);

    const bench::Result alone = bench::user_gets(server, o.conns, o.seconds);
    bench::LoopCounts n;
    std::atomic<bool> stop{false};
    std::thread flooder([&] { bench::request_loops(server, o.flood, [](int) { return PAGE; }, stop, n); });
    // The first pages are under way before the measurement starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(std::min(2000.0, page_ms + 200))));
    const bench::Memory during = bench::memory_kb(server.pid);
    const bench::Result beside = bench::user_gets(server, o.conns, o.seconds);
    stop.store(true);
    flooder.join();
    const bench::Result after = bench::user_gets(server, o.conns, o.seconds);

    bench::print_user_gets(o.conns, o.seconds,
                           {{"alone", &alone}, {"beside the unbounded pages", &beside}, {"after them", &after}});
    std::printf("pages: %d connections: %llu answered, %llu refused (-32005), %llu other errors, %.1f MB of answers; "
                "server RSS during %ld MB\n",
                o.flood, static_cast<unsigned long long>(n.answered.load()),
                static_cast<unsigned long long>(n.refused.load()), static_cast<unsigned long long>(n.errors.load()),
                static_cast<double>(n.bytes.load()) / 1e6, during.rss_kb / 1024);
    const double r = bench::ratio(beside.calls_per_sec, alone.calls_per_sec);
    const double r_after = bench::ratio(after.calls_per_sec, alone.calls_per_sec);
    const bool met = r >= 0.5 && alone.failures == 0 && beside.failures == 0 && n.errors.load() == 0;
    std::printf("\nuser.get beside the pages / alone: %.2f (target >= 0.50) %s; after / alone: %.2f\n", r,
                bench::verdict(met), r_after);
    return bench::exit_status(met);
}
