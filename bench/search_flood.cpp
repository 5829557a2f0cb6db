// One account floods message.search with the costliest query the server accepts and abandons each
// call after a second; another account's user.get must keep at least half of its rate alone,
// measured in the same run. The comments are written straight into the server's database: long
// ones made of one word repeated (the worst for a phrase of that word) and many short ones that
// hold it once. See bench/README.md.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr uint64_t FLOODER = 7;   // the account that floods, a member of the ticket
constexpr int TICKET = 1;

struct Options {
    std::string bin = bench::default_server_bin();
    double seconds = 3.0;
    int conns = 8;           // user.get connections
    int flood = 60;          // searches sent at once, each on a connection of its own
    int abandon_ms = 1000;   // how long the flooder waits for an answer before it closes
    int long_comments = 100; // comments of 40,000 bytes: the word and a blank, repeated
    int short_comments = 100000;
    int words = 0;           // the phrase's words; 0: the most the server takes, found by asking
};

Options parse(int argc, char** argv) {
    Options o;
    bench::parse_args("search_flood",
                      "usage: search_flood [--seconds S] [--conns N] [--flood N] [--abandon-ms MS] [--long N] "
                      "[--short N] [--words N] [--bin PATH]\n",
                      argc, argv,
                      {{"--seconds", &o.seconds},
                       {"--conns", &o.conns},
                       {"--flood", &o.flood},
                       {"--abandon-ms", &o.abandon_ms},
                       {"--long", &o.long_comments},
                       {"--short", &o.short_comments},
                       {"--words", &o.words},
                       {"--bin", &o.bin}});
    if (o.seconds <= 0 || o.conns < 1 || o.flood < 1 || o.abandon_ms < 1) bench::die("search_flood", "bad arguments");
    return o;
}

// Users 1 to 4 and the flooder, one workspace, one ticket the flooder is a member of, and the comments.
void fill(const std::string& db_path, const Options& o) {
    auto c = db::Connection::open_file(db_path);
    c.exec("PRAGMA busy_timeout = 10000; BEGIN;");
    bench::seed_users(c.raw(), 7);
    auto msg = c.prepare("INSERT INTO messages (id, channel_id, thread_id, user_id, created_at, data) VALUES (?1, 1, NULL, 7, ?2, ?3)");
    auto fts = c.prepare("INSERT INTO messages_fts (rowid, content) VALUES (?1, ?2)");
    std::string repeated;
    while (repeated.size() < 40000) repeated += "a ";
    const int n = o.long_comments + o.short_comments;
    for (int i = 1; i <= n; ++i) {
        const std::string text = i <= o.long_comments ? repeated : "comment " + std::to_string(i) + " a fine day";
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

std::string search_request(int words) {
    std::string q;
    for (int i = 0; i < words; ++i) q += i ? " a" : "a";
    return bench::rpc_call("message.search", json{{"query", q}, {"caller_id", FLOODER}}.dump());
}

struct Probe {
    int words = 0;
    double ms = 0, cpu_ms = 0;  // the accepted search alone: wall time, server CPU
};

// The phrase of the most words the server takes: 512 (1,023 bytes) and down by halves until one is
// not refused as invalid, each asked alone and waited for however long it takes.
Probe worst_accepted(const bench::ServerProc& server) {
    for (int words = 512; words >= 1; words /= 2) {
        bench::Conn c(server.sock);
        std::string body;
        const double cpu0 = bench::cpu_us(server.pid);
        const auto t0 = Clock::now();
        c.roundtrip(search_request(words), body);
        const json reply = json::parse(body, nullptr, false);
        if (!reply.is_object() || !reply.contains("error") || reply["error"].value("code", 0) != -32602)
            return {words, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
                    (bench::cpu_us(server.pid) - cpu0) / 1000};
    }
    bench::die("search_flood", "every search was refused");
}

struct FloodCounts {
    std::atomic<uint64_t> sent{0}, answered{0}, refused{0}, errors{0}, abandoned{0}, rounds{0};
};

// Rounds until `stop`: `flood` connections each send the search, the answers that come within
// `abandon_ms` are read, then every connection is closed, answered or not.
void flood(const std::string& sock, const std::string& request, const Options& o, std::atomic<bool>& stop,
           FloodCounts& n) {
    while (!stop.load()) {
        std::vector<int> fds;
        for (int i = 0; i < o.flood; ++i) {
            const int fd = bench::unix_connect(sock);
            if (fd < 0) continue;
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                fds.push_back(fd);
                n.sent.fetch_add(1);
            } else {
                ::close(fd);
            }
        }
        std::vector<std::string> got(fds.size());
        std::vector<bool> done(fds.size(), false);
        const auto until = Clock::now() + std::chrono::milliseconds(o.abandon_ms);
        size_t left = fds.size();
        while (left > 0 && Clock::now() < until) {
            std::vector<pollfd> p;
            std::vector<size_t> which;
            for (size_t i = 0; i < fds.size(); ++i)
                if (!done[i]) p.push_back({fds[i], POLLIN, 0}), which.push_back(i);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (::poll(p.data(), p.size(), static_cast<int>(std::max<int64_t>(1, ms))) <= 0) continue;
            for (size_t k = 0; k < p.size(); ++k) {
                if (!p[k].revents) continue;
                const size_t i = which[k];
                char buf[65536];
                const ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
                if (r > 0) got[i].append(buf, static_cast<size_t>(r));
                // The answers are small: a header and its body in one piece, or the end of the stream.
                const auto head_end = got[i].find("\r\n\r\n");
                if (r <= 0 || (head_end != std::string::npos && got[i].find('}', head_end) != std::string::npos)) {
                    done[i] = true;
                    --left;
                    if (got[i].find("\"result\"") != std::string::npos) n.answered.fetch_add(1);
                    else if (got[i].find("-32005") != std::string::npos) n.refused.fetch_add(1);
                    else n.errors.fetch_add(1);
                }
            }
        }
        n.abandoned.fetch_add(left);
        for (int fd : fds) ::close(fd);
        n.rounds.fetch_add(1);
    }
}


}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    bench::ServerProc server("search_flood", o.bin, {"--auth-mode", "dev"});
    const auto t0 = Clock::now();
    fill(server.db_path, o);
    std::fprintf(stderr, "%d long and %d short comments seeded in %.1f s\n", o.long_comments, o.short_comments,
                 std::chrono::duration<double>(Clock::now() - t0).count());

    // Without a search alone when the words are given: a server without bounds takes minutes for it.
    const Probe worst = o.words > 0 ? Probe{o.words} : worst_accepted(server);
    const std::string request = search_request(worst.words);
    std::printf("server %s\nphrase: %d words", o.bin.c_str(), worst.words);
    if (o.words == 0) std::printf(" (the most accepted); that search alone: %.0f ms, server CPU %.0f ms", worst.ms, worst.cpu_ms);
    std::printf("\n\n");

    const bench::Result alone = bench::user_gets(server, o.conns, o.seconds);
    FloodCounts n;
    std::atomic<bool> stop{false};
    std::thread flooder([&] { flood(server.sock, request, o, stop, n); });
    std::this_thread::sleep_for(std::chrono::milliseconds(o.abandon_ms));  // the first round is in
    const bench::Result beside = bench::user_gets(server, o.conns, o.seconds);
    stop.store(true);
    flooder.join();

    // Work left behind by the flood shows as user.get still slowed once it has stopped.
    const bench::Result after = bench::user_gets(server, o.conns, o.seconds);

    bench::print_user_gets(o.conns, o.seconds,
                           {{"alone", &alone}, {"beside the flood", &beside}, {"after the flood", &after}});
    std::printf("flood: %d searches at once, abandoned after %d ms: %llu rounds, %llu sent, %llu answered, "
                "%llu refused (-32005), %llu other errors, %llu abandoned\n",
                o.flood, o.abandon_ms, static_cast<unsigned long long>(n.rounds.load()),
                static_cast<unsigned long long>(n.sent.load()), static_cast<unsigned long long>(n.answered.load()),
                static_cast<unsigned long long>(n.refused.load()), static_cast<unsigned long long>(n.errors.load()),
                static_cast<unsigned long long>(n.abandoned.load()));
    const double r = bench::ratio(beside.calls_per_sec, alone.calls_per_sec);
    const double r_after = bench::ratio(after.calls_per_sec, alone.calls_per_sec);
    const bool met = r >= 0.5 && alone.failures == 0 && beside.failures == 0;
    std::printf("\nuser.get beside the flood / alone: %.2f (target >= 0.50) %s; after / alone: %.2f\n", r,
                bench::verdict(met), r_after);
    return bench::exit_status(met);
}
