// What a page of comments costs the server, two cases:
//   cpu     message.list of 50 (a ticket of 10,000 comments, every tenth with an attachment) run in
//           this process on the server's own handler and read connections: CPU time and heap
//           allocations per call, beside its raw statements (the page's SELECT and the attachments'
//           SELECT, every row's text read) on a connection of their own, rounds alternating.
//   memory  the real server (--bin) with one ticket of 100,000 comments, 1,000 of them 40,000
//           characters long, written straight into the database it made (its schema and
//           triggers; records as the server writes them): 8 members each ask for the whole ticket
//           (message.list without a limit) at once. Peak VmRSS (VmHWM, reset before the calls)
//           over the idle server's VmRSS, against the size of the 8 answers (target <= 2).
// See bench/README.md.
#include <signal.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "db.hpp"
#include "handlers/message.hpp"
#include "handlers/permissions.hpp"
#include "json_text.hpp"
#include "storage.hpp"
#include "support.hpp"

// Every allocation of this process is counted, so that a call's own can be told.
namespace {
// Shared by every thread, so a call's own count is the difference of two readings taken while
// little else runs. Its constant initial value is in place before any static constructor can
// allocate.
std::atomic<uint64_t> g_allocations{0};
}
// GCC takes the replaced pair for a mismatch of malloc and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    // Relaxed order is enough: only the total matters, and no other memory is published through
    // this counter.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, but operator new must not for a size of zero. Asking for one byte
    // leaves null with a single meaning, that memory ran out.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Passes through the single-object form, so an array counts once.
void* operator new[](size_t n) { return operator new(n); }
// Pairs with the malloc in operator new. All the delete forms here must change together with it,
// or memory would go back to the wrong allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using json = nlohmann::json;
using bench::Clock;

// The cpu case reads only calls and rounds; its ticket has a fixed size. The comment, length and
// caller settings shape the memory case, which runs a fixed two rounds.
struct Options {
    std::string bin = bench::default_server_bin();
    std::string mode = "both";
    int comments = 100000;
    int long_comments = 1000;
    int long_chars = 40000;
    int callers = 8;
    int calls = 2000;
    int rounds = 5;
};

[[noreturn]] void die(const std::string& msg) { bench::die("page_bench", msg); }

// CPU time of the calling thread alone, in microseconds: 2 s and 500,000 ns give 2,000,500. Time
// spent waiting, or work done on another thread, does not show in it.
double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// UTC text of fixed width, so sorting it as text sorts by time, and when(61) is one minute after
// when(1). gmtime returns a shared static buffer, so calls from several threads at once could mix
// their results.
std::string when(int i) {
    const std::time_t t = 1767225600 + i;  // one comment a second
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
    return out;
}

// Ticket 1 in workspace 1 with members 1..members and `n` comments by user 1, comment i of
// `long_every`-th long; every tenth comment has one attachment. Records as the server writes them.
void fill(const std::string& db_path, int n, int members, int long_every, int long_chars) {
    // Creates no tables, so the server or db::open must have made the schema first. The ids are
    // fixed, which means a second fill of the same database would collide with the first.
    auto c = db::Connection::open_file(db_path);
    c.exec("PRAGMA busy_timeout = 10000;");
    db::Transaction tx(c);
    c.exec(R"(INSERT INTO workspaces (id, name, data) VALUES (1, 'bench', '{"id":1}');)"
           R"(INSERT INTO channels (id, workspace_id, data) VALUES (1, 1, '{"archived_at":null,"id":1,"is_private":false,"kind":"channel","name":"printers","workspace_id":1}');)");
    auto user = c.prepare("INSERT INTO users (id, email, data) VALUES (?1, ?2, ?3)");
    auto member = c.prepare("INSERT INTO channel_members (channel_id, user_id, data) VALUES (1, ?1, '{}')");
    auto ws_member = c.prepare("INSERT INTO workspace_members (workspace_id, user_id, data) VALUES (1, ?1, '{}')");
    // These ids run from 1 without gaps because the memory case uses them again as caller_id. User
    // 1 also writes all the comments, so at least one member is needed.
    for (int u = 1; u <= members; ++u) {
        // A statement that has run must be reset before SQLite accepts new bindings. On the first
        // pass the reset has nothing to undo.
        user.reset();
        user.bind(1, u).bind(2, "u" + std::to_string(u) + "@example.org").bind(3, json_text::dump(json{{"id", u}})).run();
        member.reset();
        member.bind(1, u).run();
        ws_member.reset();
        ws_member.bind(1, u).run();
    }
    auto msg = c.prepare("INSERT INTO messages (id, channel_id, thread_id, user_id, created_at, data) VALUES (?1, 1, NULL, 1, ?2, ?3)");
    auto fts = c.prepare("INSERT INTO messages_fts (rowid, content) VALUES (?1, ?2)");
    auto att = c.prepare("INSERT INTO attachments (message_id, data, created_at) VALUES (?1, ?2, ?3)");
    // Built once and reused for all the long comments. Whole phrases are added until the text is
    // long enough, then it is cut: 755 copies of 53 characters make 40,015, cut to 40,000. The
    // phrase is plain ASCII, so characters and bytes are the same number.
    const std::string long_text = [&] {
        std::string t;
        const std::string words = "the printer on the second floor jams again, tray two ";
        while (t.size() < static_cast<size_t>(long_chars)) t += words;
        t.resize(static_cast<size_t>(long_chars));
        return t;
    }();
    for (int i = 1; i <= n; ++i) {
        const std::string at = when(i);
        // Zero turns long comments off, and testing it first keeps the remainder from dividing by
        // zero. With 100, comments 100, 200, 300 and so on are long.
        const std::string text = long_every > 0 && i % long_every == 0 ? long_text : "comment " + std::to_string(i) + " about the printer";
        const json rec = {{"channel_id", 1}, {"content", text}, {"created_at", at}, {"deleted_at", nullptr}, {"edited_at", nullptr},
                          {"id", i}, {"thread_id", nullptr}, {"updated_at", at}, {"user_id", 1}};
        msg.reset();
        msg.bind(1, i).bind(2, at).bind(3, json_text::dump(rec)).run();
        // The index row takes the comment's id as its rowid, which is what ties a search hit back
        // to its message.
        fts.reset();
        fts.bind(1, i).bind(2, text).run();
        // Comment 10 gets attachment 1, comment 20 gets attachment 2. The insert itself passes no
        // id, so the record agrees with its row only while the table also numbers from 1.
        if (i % 10 == 0) {
            const json a = {{"created_at", at}, {"filename", "log.txt"}, {"id", i / 10}, {"message_id", i},
                            {"mime_type", "text/plain"}, {"size_bytes", 100}, {"storage_path", "attachments/1/x/log.txt"},
                            {"uploaded_by", 1}, {"workspace_id", 1}};
            att.reset();
            att.bind(1, i).bind(2, json_text::dump(a)).bind(3, at).run();
        }
    }
    // Other connections see none of the rows before this point, and the whole seed costs one
    // commit instead of one per comment.
    tx.commit();
}

// Takes its own copy, so the caller's order of rounds survives the sort. An even count gives the
// upper of the two middle values: 1, 2, 3, 4 gives 3. Empty gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool run_cpu(const Options& o) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/page_bench.XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp failed");
    const std::string dir = tmpl;
    handlers::permissions::init_dev_mode(true);
    // Far above the calls made, so the limiter never refuses one: by default the handler runs 5 x
    // (50 + 2,000) = 10,250 times.
    constexpr uint64_t unlimited = 1'000'000'000;
    // db::open comes before fill, which needs the tables to exist.
    auto state = std::make_shared<AppState>(db::open(dir + "/sarvel.db"), storage::build_backend(dir), json::object(),
                                            rate_limit::RateLimiter::new_tiered(unlimited, unlimited, unlimited, unlimited),
                                            std::make_shared<fanout::EventBus>(1024), Clock::now(), true, false);
    fill(dir + "/sarvel.db", 10000, 1, 0, 0);
    auto raw = db::Connection::open_file(dir + "/sarvel.db");
    const json params = {{"channel_id", 1}, {"limit", 50}};
    size_t answer_bytes = 0;
    // Building and serialising the reply is part of the measured cost. answer_bytes keeps the size
    // of the latest reply for the report.
    const auto handler = [&] {
        // As the front makes the reply and the route its body.
        json reply = json::object();
        reply["id"] = 1;
        reply["jsonrpc"] = "2.0";
        reply["result"] = handlers::message::list(*state, params);
        const std::string text = json_text::dump(std::move(reply));
        answer_bytes = text.size();
    };
    // As read_bench's anchor: the statements prepared per call, every row's text read.
    const auto statements = [&] {
        // Newest first, with the id deciding between comments of the same second. Preparing inside
        // the lambda charges the parse and plan to every call.
        auto st = raw.prepare("SELECT data FROM messages WHERE channel_id = ?1 AND thread_id IS NULL ORDER BY created_at DESC, id DESC LIMIT ?2");
        st.bind(1, 1).bind(2, 50);
        json ids = json::array();
        while (st.step()) {
            (void)st.get_text(0);
            ids.push_back(ids.size());
        }
        // json_each unpacks one bound JSON array into rows, so a single parameter serves a list of
        // any length.
        auto files = raw.prepare("SELECT data FROM attachments WHERE message_id IN (SELECT value FROM json_each(?1)) ORDER BY created_at");
        files.bind(1, ids.dump());
        while (files.step()) (void)files.get_text(0);
    };
    struct Measured {
        double cpu_us, allocations;
    };
    // The first 50 calls warm caches and are left out of both figures. The rest are averaged:
    // 2,000 calls with 100,000 allocations between them report 50 per call. Work must stay on this
    // thread to appear in the CPU time.
    const auto measure = [&](const std::function<void()>& work) {
        for (int i = 0; i < 50; ++i) work();
        const uint64_t a0 = g_allocations.load();
        const double t0 = thread_cpu_us();
        for (int i = 0; i < o.calls; ++i) work();
        return Measured{(thread_cpu_us() - t0) / o.calls, static_cast<double>(g_allocations.load() - a0) / o.calls};
    };
    std::vector<double> handler_us, raw_us, ratio;
    double handler_allocs = 0, raw_allocs = 0;
    for (int r = 0; r < o.rounds; ++r) {
        // Declared in this order, the two run one after the other, so a round's ratio compares
        // figures taken under similar conditions and slow drift of the machine largely cancels
        // out.
        const Measured h = measure(handler), s = measure(statements);
        handler_us.push_back(h.cpu_us);
        raw_us.push_back(s.cpu_us);
        ratio.push_back(h.cpu_us / s.cpu_us);
        // Overwritten each round: the report shows the last round's allocations, while its times
        // are medians.
        handler_allocs = h.allocations;
        raw_allocs = s.allocations;
    }
    // The state is released before its folder is deleted. The handler lambda refers to it and must
    // not be called after this.
    state.reset();
    std::filesystem::remove_all(dir);
    const double q = median(ratio);
    std::printf("cpu: message.list of 50 (%zu bytes) in process, %d calls x %d rounds, thread CPU time, medians\n"
                "  handler and reply text  %8.1f us/call  %6.0f allocations/call\n"
                "  raw statements          %8.1f us/call  %6.0f allocations/call\n"
                "  ratio %.2f (target <= 1.50) %s\n",
                answer_bytes, o.calls, o.rounds, median(handler_us), handler_allocs, median(raw_us), raw_allocs, q,
                bench::verdict(q <= 1.5));
    return q <= 1.5;
}

// In kB, as the kernel reports them. A field stays -1 when its line is absent or the process is
// gone.
struct Status {
    long rss_kb = -1, hwm_kb = -1;
};
Status status_of(int pid) {
    Status s;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        // Skips the six characters of the label; strtol then passes over the blanks and stops at
        // the unit, so "VmRSS:  2048 kB" gives 2048.
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
        if (line.rfind("VmHWM:", 0) == 0) s.hwm_kb = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return s;
}

bool run_memory(const Options& o) {
    bench::ServerProc srv("page_bench", o.bin, {"--auth-mode", "dev"});
    const auto t0 = Clock::now();
    // Turns a count of long comments into a spacing: 100,000 / 1,000 makes every 100th one long.
    // Zero long comments gives spacing 0, which fill takes as none.
    fill(srv.db_path, o.comments, o.callers, o.long_comments > 0 ? o.comments / o.long_comments : 0, o.long_chars);
    std::printf("memory: server %s (pid %d); %d comments (%d of %d characters) seeded in %.1f s; database %.1f MB\n", o.bin.c_str(),
                srv.pid, o.comments, o.long_comments, o.long_chars, std::chrono::duration<double>(Clock::now() - t0).count(),
                bench::database_kb(srv.db_path) / 1024.0);
    const auto page = [](int caller) {
        return bench::rpc_call("message.list", json{{"channel_id", 1}, {"limit", -1}, {"caller_id", caller}}.dump());
    };
    // Opened once and used in both rounds, so connection setup stays out of the measured growth.
    // Holding pointers lets the vector grow without moving a Conn.
    std::vector<std::unique_ptr<bench::Conn>> conns;
    for (int i = 0; i < o.callers; ++i) {
        conns.push_back(std::make_unique<bench::Conn>(srv.sock));
        std::string body;
        // Each connection and the read connections are open before the idle figure.
        if (conns.back()->roundtrip(bench::rpc_call("message.list", json{{"channel_id", 1}, {"limit", 1}, {"caller_id", i + 1}}.dump()), body) != 200)
            die("message.list failed: " + body.substr(0, 200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bool all_ok = true;
    for (int round = 1; round <= 2; ++round) {
        // Read anew each round, before the peak is reset and the calls start. Memory the server
        // still holds from round 1 therefore counts as idle in round 2.
        const Status idle = status_of(srv.pid);
        // 5 resets the peak to the current figure.
        std::ofstream("/proc/" + std::to_string(srv.pid) + "/clear_refs") << "5";
        // Sized before the threads start, and each thread writes only its own element, so no lock
        // is needed.
        std::vector<size_t> sizes(o.callers, 0);
        std::vector<int> statuses(o.callers, 0);
        std::atomic<long> sampled{0};
        std::atomic<bool> done{false};
        // A second source for the peak beside VmHWM; sampling every 2 ms can miss a short spike.
        // Only this thread writes sampled, so a separate load and store lose no update.
        std::thread sampler([&] {
            while (!done.load()) {
                sampled = std::max(sampled.load(), status_of(srv.pid).rss_kb);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const auto c0 = Clock::now();
        std::vector<std::thread> clients;
        for (int i = 0; i < o.callers; ++i)
            clients.emplace_back([&, i] {
                std::string body;
                // Members are numbered from 1, threads from 0.
                statuses[i] = conns[i]->roundtrip(page(i + 1), body);
                sizes[i] = body.size();
                // A JSON-RPC error can arrive with HTTP status 200, so the body must also hold a
                // result array. Anything else becomes -1 and fails the run below.
                if (statuses[i] != 200 || body.find("\"result\":[") == std::string::npos) statuses[i] = -1;
            });
        for (auto& t : clients) t.join();
        const double secs = std::chrono::duration<double>(Clock::now() - c0).count();
        // Must come before the join, since the sampler loops until it sees this flag.
        done = true;
        sampler.join();
        const Status after = status_of(srv.pid);
        size_t total = 0;
        for (int i = 0; i < o.callers; ++i) {
            total += sizes[i];
            if (statuses[i] != 200) {
                std::printf("  caller %d: status %d\n", i + 1, statuses[i]);
                all_ok = false;
            }
        }
        // Divides by 1,048,576 to match the kB / 1024 figures below.
        const double answers_mb = static_cast<double>(total) / (1 << 20);
        const double peak_mb = std::max(after.hwm_kb, sampled.load()) / 1024.0, idle_mb = idle.rss_kb / 1024.0;
        // Growth per byte answered: idle 100 MB, peak 400 MB and 200 MB of answers give 1.50,
        // within the target.
        const double q = (peak_mb - idle_mb) / answers_mb;
        std::printf("  round %d: %d answers of %.1f MB each (%.1f MB) in %.2f s; VmRSS idle %.1f MB, peak %.1f MB (VmHWM %.1f, "
                    "sampled %.1f), after %.1f MB\n"
                    "    (peak - idle) / answers = %.2f (target <= 2.00) %s\n",
                    round, o.callers, answers_mb / o.callers, answers_mb, secs, idle_mb, peak_mb, after.hwm_kb / 1024.0,
                    sampled.load() / 1024.0, after.rss_kb / 1024.0, q, bench::verdict(q <= 2.0));
        if (q > 2.0) all_ok = false;
        std::fflush(stdout);
    }
    return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bench::parse_args("page_bench",
                      "usage: page_bench [--mode cpu|memory|both] [--bin PATH] [--comments N] [--long N] [--chars N]\n"
                      "                  [--callers N] [--calls N] [--rounds R]\n",
                      argc, argv,
                      {{"--mode", &o.mode},
                       {"--bin", &o.bin},
                       {"--comments", &o.comments},
                       {"--long", &o.long_comments},
                       {"--chars", &o.long_chars},
                       {"--callers", &o.callers},
                       {"--calls", &o.calls},
                       {"--rounds", &o.rounds}});
    // Calls and callers are divisors later on, and an empty set of rounds would leave no figures.
    // Zero long comments or zero characters are valid.
    if (o.comments < 1 || o.callers < 1 || o.calls < 1 || o.rounds < 1 || o.long_comments < 0 || o.long_chars < 0)
        die("bad arguments");
    // Writing to a connection the server has closed then returns an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    bool ok = true;
    // The run stands left of && so that it happens whatever ok already holds: a missed cpu target
    // does not skip the memory case.
    if (o.mode == "cpu" || o.mode == "both") ok = run_cpu(o) && ok;
    if (o.mode == "memory" || o.mode == "both") ok = run_memory(o) && ok;
    return bench::exit_status(ok);
}
