// Load generator for the RPC front: N keep-alive connections over rpc.sock and over the overlay TCP
// listener on [::1] calling GET /health, system.ping, rpc.health, user.get, user.list, channel.get and
// document.get; then user.get beside clients looping a big thread.list; user.get, channel.get and
// message.list beside clients writing group.create (one at 1,000 a second, 1 and 8 looping it); workspace.create and
// group.create and channel.create at 1, 8, 64 and 256 connections (rate, CPU and context switches a call) next to the same statements committed by a plain program
// on the same database file, a write's tail at 256 clients of three kinds, writes at 64 connections by
// 1, 4 and 64 callers at once and one TCP peer's 32 connections, another caller's write beside one
// caller's bursts of large document.update; an unrelated call while lookups hang on a stand-in identity proxy; last 10,000
// idle keep-alive connections and the server's resident memory. Starts the real server itself on a
// temporary HOME in dev mode. See bench/README.md.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using bench::Clock;
using bench::Conn;
using bench::Endpoint;
using bench::Result;
using bench::get_request;
using bench::rpc_call;

constexpr const char* TOOL = "rpc_load";

struct Options {
    std::string bin = bench::default_server_bin();
    double seconds = 2.0;
    int idle = 10000;
    std::vector<int> conns = {1, 8, 64};
    bool unix_socket = true, tcp = true, writes = true;
    std::string only;  // run just this case (for profiling)
    std::string sock;  // an already running server (for profiling); only rpc.sock cases then
    int hang_lookups = 100;
    int slow_readers = 2;    // clients looping the big thread.list beside user.get
    int thread_roots = 10000;  // threads of the big ticket
};

[[noreturn]] void die(const std::string& msg) { bench::die(TOOL, msg); }

// Builds the request of the k-th call of a case; `caller` is a caller id fresh for the rate limiter.
using CallerFn = std::function<std::string(uint64_t caller, uint64_t k)>;

// Callers are rotated so that no caller's bucket runs dry: every case gets its own range, and a
// connection walks its own slice of it.
constexpr uint64_t CALLERS_PER_CONN = 4000;
std::atomic<uint64_t> next_caller_base{1000};

int g_server_pid = -1;

Result run_case(const Endpoint& target, const CallerFn& make, bool is_rpc, int nconn, double seconds) {
    const uint64_t base = next_caller_base.fetch_add(CALLERS_PER_CONN * static_cast<uint64_t>(nconn));
    return bench::run_case({.at = target,
                            .request =
                                [&](int i, uint64_t k) {
                                    const uint64_t first = base + CALLERS_PER_CONN * static_cast<uint64_t>(i);
                                    return make(first + k % CALLERS_PER_CONN, k);
                                },
                            .ok = is_rpc ? bench::CheckFn(bench::rpc_ok) : bench::CheckFn(bench::http_ok),
                            .conns = nconn,
                            .seconds = seconds,
                            .cpu_pid = g_server_pid});
}

// ---- the plain program: the statements of one write call, one transaction per call (or per group) ----

void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        die(std::string("baseline ") + what + ": " + sqlite3_errmsg(db));
}

struct Plain {
    sqlite3* db = nullptr;
    std::map<std::string, sqlite3_stmt*> stmts;

    explicit Plain(const std::string& path) {
        check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), "open");
        // The server's connection settings; `synchronous` is left at its default, as the server leaves it.
        check(db, sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;", nullptr, nullptr, nullptr),
              "pragmas");
    }
    ~Plain() {
        for (auto& [k, s] : stmts) sqlite3_finalize(s);
        sqlite3_close(db);
    }
    // Prepared once, as a plain program would.
    sqlite3_stmt* st(const std::string& sql) {
        auto& s = stmts[sql];
        if (!s) check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), sql.c_str());
        sqlite3_reset(s);
        return s;
    }
    void text(sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT); }
    void done(sqlite3_stmt* s, const char* what) {
        int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) check(db, rc == SQLITE_ROW ? SQLITE_ERROR : rc, what);
    }

    std::string now() {
        std::time_t t = std::time(nullptr);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
        return buf;
    }

    // What workspace.create writes for one call with a caller.
    void workspace_create(uint64_t caller, uint64_t k) {
        const std::string now_s = now(), name = "bench ws " + std::to_string(k);
        auto s = st("INSERT INTO workspaces (name, data, created_at) VALUES (?1, ?2, ?3)");
        text(s, 1, "");
        text(s, 2, "");
        text(s, 3, now_s);
        done(s, "insert workspace");
        int64_t id = sqlite3_last_insert_rowid(db);
        std::string data = R"({"avatar_url":"","created_at":")" + now_s + R"(","description":"","id":)" +
                           std::to_string(id) + R"(,"name":")" + name + R"(","updated_at":")" + now_s + "\"}";
        s = st("UPDATE workspaces SET name = ?1, data = ?2 WHERE id = ?3");
        text(s, 1, name);
        text(s, 2, data);
        sqlite3_bind_int64(s, 3, id);
        done(s, "update workspace");
        s = st("INSERT OR IGNORE INTO workspace_members (workspace_id, user_id, data) VALUES (?1, ?2, '{}')");
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int64(s, 2, static_cast<int64_t>(caller));
        done(s, "insert member");
        activity(id, caller, "workspace.create", R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + "\"}");
    }

    // What group.create writes for one call with a caller and no workspace.
    void group_create(uint64_t caller, uint64_t k) {
        const std::string now_s = now(), name = "bench group " + std::to_string(k);
        auto s = st("INSERT INTO groups (workspace_id, name, data, created_at) VALUES (?1, ?2, ?3, ?4)");
        sqlite3_bind_int64(s, 1, 0);
        text(s, 2, name);
        text(s, 3, "");
        text(s, 4, now_s);
        done(s, "insert group");
        int64_t id = sqlite3_last_insert_rowid(db);
        std::string data = R"({"created_at":")" + now_s + R"(","created_by":)" + std::to_string(caller) +
                           R"(,"description":"","id":)" + std::to_string(id) + R"(,"name":")" + name +
                           R"(","updated_at":")" + now_s + R"(","workspace_ids":[]})";
        s = st("UPDATE groups SET data = ?1 WHERE id = ?2");
        text(s, 1, data);
        sqlite3_bind_int64(s, 2, id);
        done(s, "update group");
        activity(-1, caller, "group.create",
                 R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","workspace_ids":[]})");
    }

    // What channel.create writes for one call with a caller, in workspace `ws`.
    void channel_create(int64_t ws, uint64_t caller, uint64_t k) {
        const std::string now_s = now(), name = "bench ticket " + std::to_string(k);
        auto s = st("INSERT INTO channels (workspace_id, data, created_at) VALUES (?1, ?2, ?3)");
        sqlite3_bind_int64(s, 1, ws);
        text(s, 2, "");
        text(s, 3, now_s);
        done(s, "insert ticket");
        int64_t id = sqlite3_last_insert_rowid(db);
        std::string data = R"({"archived_at":null,"created_at":")" + now_s + R"(","created_by":)" +
                           std::to_string(caller) + R"(,"description":"","id":)" + std::to_string(id) +
                           R"(,"is_private":false,"kind":"channel","name":")" + name + R"(","updated_at":")" + now_s +
                           R"(","workspace_id":)" + std::to_string(ws) + "}";
        s = st("UPDATE channels SET data = ?1 WHERE id = ?2");
        text(s, 1, data);
        sqlite3_bind_int64(s, 2, id);
        done(s, "update ticket");
        s = st("INSERT OR IGNORE INTO channel_members (channel_id, user_id, data) VALUES (?1, ?2, ?3)");
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int64(s, 2, static_cast<int64_t>(caller));
        text(s, 3, R"({"channel_id":)" + std::to_string(id) + R"(,"joined_at":")" + now_s +
                       R"(","muted":false,"role":"admin","user_id":)" + std::to_string(caller) + "}");
        done(s, "insert member");
        activity(ws, caller, "channel.create",
                 R"({"id":)" + std::to_string(id) + R"(,"kind":"channel","name":")" + name + "\"}");
    }

    void activity(int64_t ws, uint64_t caller, const char* action, const std::string& data) {
        auto s = st("INSERT INTO activity_log (workspace_id, user_id, action, data) VALUES (?1, ?2, ?3, ?4)");
        if (ws >= 0) sqlite3_bind_int64(s, 1, ws);
        else sqlite3_bind_null(s, 1);
        sqlite3_bind_int64(s, 2, static_cast<int64_t>(caller));
        text(s, 3, action);
        text(s, 4, data);
        done(s, "insert activity");
    }
};

// One write call of the plain program: (program, caller, call number).
using PlainCall = std::function<void(Plain&, uint64_t caller, uint64_t k)>;

// The plain program's rate, and its CPU time and context switches a call.
struct PlainRun {
    double calls_per_sec = 0, cpu_us_per_call = 0, switches_per_call = 0;
};

// The plain program committing every `per_commit` calls as one transaction.
PlainRun run_plain(const std::string& db_path, const PlainCall& call, double seconds, uint64_t per_commit = 1) {
    Plain p(db_path);
    uint64_t caller = next_caller_base.fetch_add(CALLERS_PER_CONN);
    auto body = [&](uint64_t k) {
        if (k % per_commit == 0) p.done(p.st("BEGIN"), "begin");
        call(p, caller, k);
        if ((k + 1) % per_commit == 0) p.done(p.st("COMMIT"), "commit");
    };
    auto warm = Clock::now() + std::chrono::milliseconds(200);
    uint64_t k = 0;
    while (Clock::now() < warm) body(k++);
    uint64_t calls = 0;
    const bench::ThreadUsage u0 = bench::thread_usage();
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        body(k++);
        ++calls;
    }
    PlainRun r;
    r.calls_per_sec = static_cast<double>(calls) / std::chrono::duration<double>(Clock::now() - t0).count();
    const bench::ThreadUsage u1 = bench::thread_usage();
    if (calls) {
        r.cpu_us_per_call = (u1.cpu_us - u0.cpu_us) / static_cast<double>(calls);
        r.switches_per_call = (u1.switches - u0.switches) / static_cast<double>(calls);
    }
    if (k % per_commit != 0) p.done(p.st("COMMIT"), "commit");
    return r;
}

long vm_rss_kb(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

Options parse(int argc, char** argv) {
    Options o;
    bench::parse_args(
        TOOL,
        "usage: rpc_load [--seconds S] [--conns 1,8,64] [--transport unix|tcp|both] [--no-writes] [--hang-lookups N]\n"
        "                [--idle N] [--slow-readers N] [--thread-roots N] [--only CASE] [--bin PATH | --sock RPC_SOCK]\n",
        argc, argv,
        {{"--seconds", &o.seconds},
         {"--idle", &o.idle},
         {"--bin", &o.bin},
         {"--hang-lookups", &o.hang_lookups},
         {"--slow-readers", &o.slow_readers},
         {"--thread-roots", &o.thread_roots},
         {"--sock", &o.sock},
         {"--conns", &o.conns},
         {"--transport",
          [&](const std::string& t) {
              if (t != "unix" && t != "tcp" && t != "both") die("--transport must be unix, tcp or both");
              o.unix_socket = t != "tcp";
              o.tcp = t != "unix";
          }},
         {"--no-writes", [&] { o.writes = false; }},
         {"--only", &o.only}});
    if (o.seconds <= 0) die("--seconds must be positive");
    if (o.hang_lookups < 0) die("--hang-lookups must not be negative");
    if (!o.sock.empty()) {
        o.unix_socket = true;
        o.tcp = false;
        o.writes = false;
    }
    return o;
}

// The server on a temporary HOME in dev mode with the seeded users, and the TCP listener on [::1]
// when asked for.
std::vector<std::string> server_args(bool tcp) {
    std::vector<std::string> args = {"--auth-mode", "dev", "--seed-dev-users"};
    if (tcp) args.insert(args.end(), {"--lorimesh-bind", "[::1]:0"});
    return args;
}

// One call on a fresh connection; dies unless it answers a result. Returns the reply body.
std::string call_or_die(const Endpoint& t, const std::string& req, const char* what) {
    Conn c(t);
    std::string body;
    if (c.roundtrip(req, body) != 200 || body.find("\"result\"") == std::string::npos)
        die(std::string("setup ") + what + ": " + body.substr(0, 200));
    return body;
}

// The first "id" of a reply body.
uint64_t result_id(const std::string& body) {
    auto p = body.find("\"id\":", body.find("\"result\""));
    if (p == std::string::npos) die("no id in " + body.substr(0, 200));
    return std::strtoull(body.c_str() + p + 5, nullptr, 10);
}

// The read fixtures: a ticket, a document of 4 KiB and a ticket of `roots` threads (one reply each)
// written straight into the database file.
struct Fixtures {
    uint64_t workspace = 0, ticket = 0, document = 0, big_ticket = 0;
};

Fixtures make_fixtures(const Endpoint& t, const std::string& db_path, int roots) {
    Fixtures f;
    f.workspace =
        result_id(call_or_die(t, rpc_call("workspace.create", R"({"name":"reads","caller_id":1})"), "workspace.create"));
    const std::string ws = std::to_string(f.workspace);
    f.ticket = result_id(call_or_die(
        t, rpc_call("channel.create", R"({"workspace_id":)" + ws + R"(,"name":"reads","caller_id":1})"), "channel.create"));
    f.big_ticket = result_id(call_or_die(
        t, rpc_call("channel.create", R"({"workspace_id":)" + ws + R"(,"name":"threads","caller_id":1})"), "channel.create"));
    f.document = result_id(call_or_die(t,
                                       rpc_call("document.create", R"({"workspace_id":)" + ws +
                                                                          R"(,"title":"four KiB","content":")" +
                                                                          std::string(4096, 'x') + R"(","caller_id":1})"),
                                       "document.create"));
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) die("open " + db_path);
    sqlite3_busy_timeout(db, 5000);
    check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    sqlite3_stmt* ins = nullptr;
    check(db, sqlite3_prepare_v2(db, "INSERT INTO messages (channel_id, thread_id, user_id, created_at, data) VALUES (?1, ?2, 1, ?3, ?4)", -1, &ins, nullptr), "prepare");
    auto insert = [&](sqlite3_int64 thread, int k) {
        char when[32];
        std::snprintf(when, sizeof when, "2026-01-01 %02d:%02d:%02d", k / 3600 % 24, k / 60 % 60, k % 60);
        sqlite3_int64 id = 0;
        sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(f.big_ticket));
        if (thread) sqlite3_bind_int64(ins, 2, thread);
        else sqlite3_bind_null(ins, 2);
        sqlite3_bind_text(ins, 3, when, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 4, "{}", -1, SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE) die(std::string("insert comment: ") + sqlite3_errmsg(db));
        sqlite3_reset(ins);
        sqlite3_clear_bindings(ins);
        id = sqlite3_last_insert_rowid(db);
        const std::string data = R"({"channel_id":)" + std::to_string(f.big_ticket) + R"(,"content":"comment )" +
                                 std::to_string(k) + R"(","created_at":")" + when + R"(","id":)" + std::to_string(id) +
                                 R"(,"thread_id":)" + (thread ? std::to_string(thread) : "null") + R"(,"user_id":1})";
        sqlite3_stmt* up = nullptr;
        sqlite3_prepare_v2(db, "UPDATE messages SET data = ?1 WHERE id = ?2", -1, &up, nullptr);
        sqlite3_bind_text(up, 1, data.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(up, 2, id);
        if (sqlite3_step(up) != SQLITE_DONE) die(std::string("update comment: ") + sqlite3_errmsg(db));
        sqlite3_finalize(up);
        return id;
    };
    for (int k = 0; k < roots; ++k) insert(insert(0, 2 * k), 2 * k + 1);
    sqlite3_finalize(ins);
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    sqlite3_close(db);
    return f;
}

struct Ratio {
    std::string transport, what;
    int n;
    double value, target;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    // As the server: the bare programs below keep no memory statistics either.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Room for the idle connections on both ends (the server inherits the limit).
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    std::optional<bench::ServerProc> own;
    std::vector<Endpoint> targets;
    int pid = -1;
    if (opt.sock.empty()) {
        own.emplace(TOOL, opt.bin, server_args(opt.tcp));
        pid = own->pid;
        g_server_pid = pid;
        if (opt.unix_socket) targets.push_back({"unix", own->sock, 0});
        if (opt.tcp) targets.push_back({"tcp", "", own->port});
        std::printf("server: %s (pid %d, --auth-mode dev --seed-dev-users%s), %.1f s per case, %u CPUs\n\n",
                    opt.bin.c_str(), pid, opt.tcp ? " --lorimesh-bind [::1]:0" : "", opt.seconds,
                    bench::usable_cpus());
    } else {
        targets.push_back({"unix", opt.sock, 0});
        std::printf("server: already running at %s, %.1f s per case\n\n", opt.sock.c_str(), opt.seconds);
    }
    Fixtures fx;
    if (own) fx = make_fixtures(targets.front(), own->db_path, opt.thread_roots);
    std::fflush(stdout);
    std::printf("%-9s %-18s %5s %12s %10s %10s %9s %12s\n", "transport", "case", "conns", "calls/s", "p50 us",
                "p99 us", "failures", "cpu us/call");

    struct Kind {
        const char* name;
        CallerFn make;
        bool rpc;
    };
    const std::string health = get_request("/health"), ping = rpc_call("system.ping"),
                      rhealth = rpc_call("rpc.health");
    const Kind kinds[] = {
        {"GET /health", [&](uint64_t, uint64_t) { return health; }, false},
        {"system.ping", [&](uint64_t, uint64_t) { return ping; }, true},
        {"rpc.health", [&](uint64_t, uint64_t) { return rhealth; }, true},
        {"user.get",
         [](uint64_t caller, uint64_t k) {
             return rpc_call("user.get", R"({"id":)" + std::to_string(1 + k % 4) + R"(,"caller_id":)" +
                                                std::to_string(caller) + "}");
         },
         true},
        {"user.list",
         [](uint64_t caller, uint64_t) { return rpc_call("user.list", R"({"caller_id":)" + std::to_string(caller) + "}"); },
         true},
        // Without a caller: no rate limit, and dev mode lets anyone read.
        {"channel.get",
         [&](uint64_t, uint64_t) { return rpc_call("channel.get", R"({"id":)" + std::to_string(fx.ticket) + "}"); },
         true},
        {"document.get",
         [&](uint64_t, uint64_t) {
             return rpc_call("document.get", R"({"id":)" + std::to_string(fx.document) + R"(,"include_content":true})");
         },
         true},
        // The same two reads without a caller and with a fresh one per call: what the caller's share
        // of the front and the handler (rate limiter, permission reads) costs.
        {"user.get nocaller",
         [](uint64_t, uint64_t k) { return rpc_call("user.get", R"({"id":)" + std::to_string(1 + k % 4) + "}"); }, true},
        {"channel.get caller",
         [&](uint64_t caller, uint64_t) {
             return rpc_call("channel.get", R"({"id":)" + std::to_string(fx.ticket) + R"(,"caller_id":)" + std::to_string(caller) + "}");
         },
         true},
    };
    std::vector<Ratio> ratios;
    bool all_ok = true;
    for (const auto& target : targets) {
        for (int n : opt.conns) {
            std::map<std::string, double> rate;
            for (const auto& k : kinds) {
                if (!opt.only.empty() && opt.only != k.name) continue;
                Result r;
                try {
                    r = run_case(target, k.make, k.rpc, n, opt.seconds);
                } catch (const std::exception& e) {
                    die(target.name + " " + k.name + " with " + std::to_string(n) + " connections: " + e.what());
                }
                std::printf("%-9s %-18s %5d %12.0f %10.0f %10.0f %9llu %12.1f\n", target.name.c_str(), k.name, n,
                            r.calls_per_sec, r.p50_us, r.p99_us, static_cast<unsigned long long>(r.failures),
                            r.cpu_us_per_call);
                if (r.failures) std::printf("          first failure: %s\n", r.first_failure.c_str());
                std::fflush(stdout);
                if (r.failures) all_ok = false;
                rate[k.name] = r.calls_per_sec;
            }
            auto ratio = [&](const char* a, const char* b) { return bench::ratio(rate[a], rate[b]); };
            // Over rpc.sock the ping target holds at every N; over TCP at the full 64 connections.
            double ping_target = target.name == "unix" || n >= 64 ? 0.8 : 0;
            ratios.push_back({target.name, "system.ping / GET /health", n, ratio("system.ping", "GET /health"), ping_target});
            ratios.push_back({target.name, "user.get / system.ping", n, ratio("user.get", "system.ping"), n >= 8 ? 0.6 : 0});
            ratios.push_back({target.name, "user.get nocaller / ping", n, ratio("user.get nocaller", "system.ping"), 0});
            ratios.push_back({target.name, "user.list / system.ping", n, ratio("user.list", "system.ping"), 0});
            // Cheap reads at the connection counts that load the server.
            const double read_target = n >= 8 ? 0.6 : 0;
            if (fx.ticket) {
                ratios.push_back({target.name, "channel.get / system.ping", n, ratio("channel.get", "system.ping"), read_target});
                ratios.push_back({target.name, "document.get / system.ping", n, ratio("document.get", "system.ping"), read_target});
                ratios.push_back({target.name, "channel.get caller / ping", n, ratio("channel.get caller", "system.ping"), 0});
            }
        }
    }
    if (!opt.only.empty()) ratios.clear();
    std::printf("\nratios, same run:\n");
    for (const auto& r : ratios) {
        const char* verdict = r.target == 0 ? "" : bench::verdict(r.value >= r.target);
        std::string target = r.target == 0 ? "" : "(target >= " + std::to_string(r.target).substr(0, 4) + ")";
        std::printf("  %-5s %-26s N=%-3d %5.2f %-16s %s\n", r.transport.c_str(), r.what.c_str(), r.n, r.value,
                    target.c_str(), verdict);
        if (r.target != 0 && r.value < r.target) all_ok = false;
    }

    if (pid < 0) return bench::exit_status(all_ok);

    if (opt.slow_readers > 0 && opt.only.empty()) {
        // A slow read must not stop cheap ones: user.get at 8 connections alone, then beside clients
        // looping thread.list of the big ticket.
        const int conns = 8;
        const Endpoint& t = targets.front();
        auto user_get = [](uint64_t caller, uint64_t k) {
            return rpc_call("user.get", R"({"id":)" + std::to_string(1 + k % 4) + R"(,"caller_id":)" +
                                               std::to_string(caller) + "}");
        };
        const std::string big = rpc_call("thread.list", R"({"channel_id":)" + std::to_string(fx.big_ticket) + "}");
        Result alone, beside;
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> slow_calls{0}, slow_failures{0};
        std::vector<std::thread> slow;
        try {
            alone = run_case(t, user_get, true, conns, opt.seconds);
            for (int i = 0; i < opt.slow_readers; ++i)
                slow.emplace_back([&] {
                    try {
                        Conn c(t);
                        std::string body;
                        while (!stop.load()) {
                            if (c.roundtrip(big, body) != 200 || body.find("\"result\"") == std::string::npos)
                                slow_failures.fetch_add(1);
                            slow_calls.fetch_add(1);
                        }
                    } catch (const std::exception&) {
                        slow_failures.fetch_add(1);
                    }
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            beside = run_case(t, user_get, true, conns, opt.seconds);
        } catch (const std::exception& e) {
            die(std::string("slow-read case: ") + e.what());
        }
        stop = true;
        for (auto& th : slow) th.join();
        const double ratio = bench::ratio(beside.calls_per_sec, alone.calls_per_sec);
        std::printf("\nuser.get at %d connections over %s beside %d clients looping thread.list of %d threads "
                    "(%llu such calls):\n",
                    conns, t.name.c_str(), opt.slow_readers, opt.thread_roots,
                    static_cast<unsigned long long>(slow_calls.load()));
        for (auto [name, r] : {std::pair{"alone", alone}, std::pair{"beside", beside}})
            std::printf("  %-7s %12.0f calls/s  p50 %6.0f us  p99 %8.0f us  %llu failures\n", name, r.calls_per_sec,
                        r.p50_us, r.p99_us, static_cast<unsigned long long>(r.failures));
        std::printf("ratio beside / alone (target >= 0.50): %.2f %s\n", ratio, bench::verdict(ratio >= 0.5));
        if (ratio < 0.5 || alone.failures || beside.failures || slow_failures.load()) all_ok = false;
    }

    if (opt.writes && (opt.only.empty() || opt.only == "beside writers")) {
        // Cheap reads beside a steady writer: alone, then beside one client writing group.create 1,000
        // times a second, and beside 1 and 8 clients looping it, each write its own commit. Every commit is seen by the next read of every read connection,
        // so what a commit costs the readers shows here. The anchor: bare SQLite readers with the
        // server's open flags beside a bare writer, with the file mapped as the server used to map it
        // and unmapped as it reads now.
        const Endpoint& t = targets.front();
        const std::string list = rpc_call("message.list", R"({"channel_id":)" + std::to_string(fx.big_ticket) + R"(,"limit":50})");
        const Kind reads[] = {kinds[3], kinds[5], {"message.list", [&](uint64_t, uint64_t) { return list; }, true}};
        const CallerFn group_create = [](uint64_t caller, uint64_t k) {
            return rpc_call("group.create", R"({"name":"beside )" + std::to_string(caller) + "-" + std::to_string(k) +
                                                R"(","caller_id":)" + std::to_string(caller) + "}");
        };
        std::printf("\nreads over %s beside clients writing group.create (one commit per call), ratio to the read alone "
                    "(target >= 0.50):\n",
                    t.name.c_str());
        std::printf("  %-13s %5s %10s %12s %9s %12s %9s %12s %9s %9s\n", "case", "conns", "alone/s", "1k writes/s",
                    "ratio", "1 writer/s", "ratio", "8 writers/s", "ratio", "writes/s");
        for (int n : {8, 64}) {
            for (const auto& k : reads) {
                Result alone = run_case(t, k.make, k.rpc, n, opt.seconds);
                // Beside one client writing 1,000 times a second, one writing as fast as it is answered,
                // and eight of those.
                double beside[3] = {0, 0, 0}, written = 0;
                uint64_t failures = alone.failures;
                for (int w = 0; w < 3; ++w) {
                    const int writers = w == 2 ? 8 : 1;
                    const bool paced = w == 0;
                    std::atomic<bool> stop{false};
                    std::atomic<uint64_t> writes{0}, write_failures{0};
                    std::vector<std::thread> pool;
                    for (int i = 0; i < writers; ++i)
                        pool.emplace_back([&] {
                            const uint64_t caller = next_caller_base.fetch_add(CALLERS_PER_CONN);
                            try {
                                Conn c(t);
                                std::string body;
                                auto next = Clock::now();
                                for (uint64_t j = 0; !stop.load(); ++j) {
                                    if (paced) {
                                        next += std::chrono::milliseconds(1);
                                        std::this_thread::sleep_until(next);
                                    }
                                    if (c.roundtrip(group_create(caller + j % CALLERS_PER_CONN, j), body) != 200 ||
                                        body.find("\"result\"") == std::string::npos)
                                        write_failures.fetch_add(1);
                                    writes.fetch_add(1);
                                }
                            } catch (const std::exception&) {
                                write_failures.fetch_add(1);
                            }
                        });
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    const uint64_t w0 = writes.load();
                    const auto t0 = Clock::now();
                    Result r = run_case(t, k.make, k.rpc, n, opt.seconds);
                    if (w == 2) written = static_cast<double>(writes.load() - w0) / std::chrono::duration<double>(Clock::now() - t0).count();
                    stop = true;
                    for (auto& th : pool) th.join();
                    beside[w] = r.calls_per_sec;
                    failures += r.failures + write_failures.load();
                }
                double ratios[3];
                std::printf("  %-13s %5d %10.0f", k.name, n, alone.calls_per_sec);
                for (int w = 0; w < 3; ++w) {
                    ratios[w] = bench::ratio(beside[w], alone.calls_per_sec);
                    std::printf(" %12.0f %5.2f %-3s", beside[w], ratios[w], bench::verdict(ratios[w] >= 0.5, "LOW"));
                }
                std::printf(" %9.0f\n", written);
                if (failures) std::printf("        %llu failed calls\n", static_cast<unsigned long long>(failures));
                std::fflush(stdout);
                if (*std::min_element(ratios, ratios + 3) < 0.5 || failures) all_ok = false;
            }
        }
        std::printf("  server: ");
        if (!bench::memory_within_bound(pid, own->db_path)) all_ok = false;
        // The anchor, the server idle meanwhile: user.get's statement on bare threads.
        std::printf("  anchor, bare SQLite readers of user.get's statement, alone and beside one bare writer:\n");
        std::printf("  %-16s %5s %10s %10s %7s\n", "map", "conns", "alone/s", "beside/s", "ratio");
        const auto user_bind = [](sqlite3_stmt* st, uint64_t k) { sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(1 + k % 4)); };
        for (int n : {8, 64})
            for (uint64_t map : {bench::OLD_MAP, bench::NO_MAP}) {
                const std::string sql = "SELECT data FROM users WHERE id = ?1";
                const double alone = bench::bare_read_rate(own->db_path, n, opt.seconds, map, sql, user_bind);
                double beside = 0;
                {
                    bench::BareWriter writer(own->db_path);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    beside = bench::bare_read_rate(own->db_path, n, opt.seconds, map, sql, user_bind);
                }
                std::printf("  %-16s %5d %10.0f %10.0f %7.2f\n", map ? "1 GiB (before)" : "none (server)", n, alone, beside,
                            bench::ratio(beside, alone));
                std::fflush(stdout);
            }
    }

    if (opt.hang_lookups > 0) {
        // workspace.list runs on the RPC pool like the lookups; with them held by a proxy that never
        // answers it must keep its pace. The lookup clients ask again 100 ms after each answer, so
        // their load is waiting, not CPU.
        const int conns = 8;
        Endpoint unix_target{"unix", own->sock, 0};
        const std::string unrelated = rpc_call("workspace.list");
        Result base, held;
        uint64_t answered = 0, proxy_conns = 0;
        std::atomic<uint64_t> lookup_failures{0};
        try {
            base = run_case(unix_target, [&](uint64_t, uint64_t) { return unrelated; }, true, conns, opt.seconds);
            bench::HangingProxy proxy(TOOL, own->home + "/s/mirn_proxy/rpc.sock");
            std::atomic<bool> stop{false};
            std::atomic<uint64_t> done{0};
            std::vector<std::thread> lookups;
            for (int i = 0; i < opt.hang_lookups; ++i)
                lookups.emplace_back([&] {
                    try {
                        Conn c(unix_target);
                        std::string body;
                        const auto req = rpc_call("sarvel.users.available");
                        while (!stop.load()) {
                            if (c.roundtrip(req, body) != 200) lookup_failures.fetch_add(1);
                            done.fetch_add(1);
                            std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        }
                    } catch (const std::exception&) {
                        lookup_failures.fetch_add(1);
                    }
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const uint64_t done_before = done.load();
            held = run_case(unix_target, [&](uint64_t, uint64_t) { return unrelated; }, true, conns, opt.seconds);
            answered = done.load() - done_before;
            proxy_conns = proxy.accepted();
            stop = true;
            for (auto& t : lookups) t.join();  // the last ones end with the 3-second proxy limit
        } catch (const std::exception& e) {
            die(std::string("hanging-proxy case: ") + e.what());
        }
        const double ratio = bench::ratio(held.calls_per_sec, base.calls_per_sec);
        std::printf("\nworkspace.list with %d lookup clients on a proxy that never answers (%llu lookups answered, "
                    "%llu proxy connections):\n",
                    opt.hang_lookups, static_cast<unsigned long long>(answered),
                    static_cast<unsigned long long>(proxy_conns));
        std::printf("%-14s %5s %12s %10s %10s %9s\n", "case", "conns", "calls/s", "p50 us", "p99 us", "failures");
        for (auto [name, r] : {std::pair{"no proxy", base}, std::pair{"proxy hangs", held}})
            std::printf("%-14s %5d %12.0f %10.0f %10.0f %9llu\n", name, conns, r.calls_per_sec, r.p50_us, r.p99_us,
                        static_cast<unsigned long long>(r.failures));
        std::printf("ratio proxy hangs / no proxy (target >= 0.50): %.2f %s\n", ratio,
                    bench::verdict(ratio >= 0.5));
        if (lookup_failures.load()) std::printf("failed lookup calls: %llu\n", static_cast<unsigned long long>(lookup_failures.load()));
        if (ratio < 0.5 || base.failures || held.failures || lookup_failures.load()) all_ok = false;
    }

    if (opt.writes) {
        // The server at 1, 8 and 64 connections, each beside the plain program on the same database
        // file, run right before and right after it with the server idle meanwhile: a sync's time
        // drifts by a fifth within a run on this disk, and a third between runs. Concurrent calls
        // share commits, so only many connections can beat one commit per call.
        constexpr uint64_t PLAIN_GROUP = 64;
        std::printf("\nwrites over rpc.sock, against the same statements committed by a plain program on the same "
                    "database file,\none transaction per call (and, shown without a target, %llu calls per "
                    "transaction):\n",
                    static_cast<unsigned long long>(PLAIN_GROUP));
        Endpoint unix_target{"unix", own->sock, 0};
        struct Write {
            const char* name;
            PlainCall plain;
            CallerFn make;
        };
        const auto ws = static_cast<int64_t>(fx.workspace);
        const Write writes[] = {
            {"workspace.create", [](Plain& p, uint64_t caller, uint64_t k) { p.workspace_create(caller, k); },
             [](uint64_t caller, uint64_t k) {
                 return rpc_call("workspace.create", R"({"name":"bench ws )" + std::to_string(k) + R"(","caller_id":)" +
                                                            std::to_string(caller) + "}");
             }},
            {"group.create", [](Plain& p, uint64_t caller, uint64_t k) { p.group_create(caller, k); },
             [](uint64_t caller, uint64_t k) {
                 return rpc_call("group.create", R"({"name":"bench group )" + std::to_string(k) +
                                                        R"(","caller_id":)" + std::to_string(caller) + "}");
             }},
            {"channel.create", [ws](Plain& p, uint64_t caller, uint64_t k) { p.channel_create(ws, caller, k); },
             [ws](uint64_t caller, uint64_t k) {
                 return rpc_call("channel.create", R"({"workspace_id":)" + std::to_string(ws) +
                                                          R"(,"name":"bench ticket )" + std::to_string(k) +
                                                          R"(","caller_id":)" + std::to_string(caller) + "}");
             }},
        };
        // Server rate / plain one-commit-per-call rate, by connections; 0 for no target.
        const std::pair<int, double> targets[] = {{1, 0.80}, {8, 0}, {64, 2.00}, {256, 0}};
        // One call at a time cannot beat one request and answer over the socket plus the plain call:
        // system.ping at one connection measures that exchange, for the bound shown (no target).
        const std::string ping = rpc_call("system.ping");
        const double exchanges = run_case(unix_target, [&](uint64_t, uint64_t) { return ping; }, true, 1, opt.seconds).calls_per_sec;
        for (const auto& w : writes) {
            if (!opt.only.empty() && opt.only != w.name) continue;
            const double grouped = run_plain(own->db_path, w.plain, opt.seconds, PLAIN_GROUP).calls_per_sec;
            std::printf("  %s: plain grouped %.0f calls/s; system.ping at 1 connection %.0f calls/s, so one call at "
                        "a time can reach at most 1 / (1 / plain + 1 / ping) calls/s (the bound)\n",
                        w.name, grouped, exchanges);
            std::printf("  %5s %10s %8s %8s %12s %9s %9s %9s %12s %9s %7s\n", "conns", "calls/s", "p50 us", "p99 us",
                        "cpu us/call", "cs/call", "failures", "plain/s", "plain cpu us", "plain cs", "ratio");
            for (const auto& [conns, target] : targets) {
                const PlainRun before = run_plain(own->db_path, w.plain, opt.seconds / 2);
                Result r = run_case(unix_target, w.make, true, conns, opt.seconds);
                const PlainRun after = run_plain(own->db_path, w.plain, opt.seconds / 2);
                const double plain = (before.calls_per_sec + after.calls_per_sec) / 2;
                const double ratio = bench::ratio(r.calls_per_sec, plain);
                std::printf("  %5d %10.0f %8.0f %8.0f %12.0f %9.1f %9llu %9.0f %12.0f %9.1f %7.2f", conns,
                            r.calls_per_sec, r.p50_us, r.p99_us, r.cpu_us_per_call, r.switches_per_call,
                            static_cast<unsigned long long>(r.failures), plain,
                            (before.cpu_us_per_call + after.cpu_us_per_call) / 2,
                            (before.switches_per_call + after.switches_per_call) / 2, ratio);
                if (target > 0) std::printf(" (target >= %.2f) %s", target, bench::verdict(ratio >= target));
                if (conns == 1 && plain > 0 && exchanges > 0) {
                    const double bound = 1.0 / (1.0 / plain + 1.0 / exchanges);
                    std::printf("; bound %.2f x plain, %.2f of it", bench::ratio(bound, plain), r.calls_per_sec / bound);
                }
                std::printf("\n");
                if (r.failures) std::printf("        first failure: %s\n", r.first_failure.c_str());
                std::fflush(stdout);
                if (r.failures || (target > 0 && ratio < target)) all_ok = false;
            }
        }
        if (opt.only.empty() || opt.only == "mixed writes") {
            // Writes of several kinds queueing together for the one writer: 256 clients, each call the next
            // of three kinds, one of them an update of one shared document (its body a staged file). Callers
            // rotate as elsewhere, so that no rate limit answers instead. The figure is a write's tail.
            const std::string doc = std::to_string(fx.document);
            const CallerFn mixed = [&](uint64_t caller, uint64_t k) {
                const std::string who = std::to_string(caller), n = std::to_string(k);
                switch (k % 3) {
                    case 0: return rpc_call("workspace.create", R"({"name":"mixed )" + n + R"(","caller_id":)" + who + "}");
                    case 1: return rpc_call("group.create", R"({"name":"mixed )" + n + R"(","caller_id":)" + who + "}");
                    default:
                        return rpc_call("document.update",
                                        R"({"id":)" + doc + R"(,"content":"mixed )" + n + R"(","caller_id":)" + who + "}");
                }
            };
            Result r = run_case(unix_target, mixed, true, 256, opt.seconds);
            std::printf("\nmixed writes at 256 connections (workspace.create, group.create, document.update in turn): "
                        "%.0f calls/s, p50 %.0f us, p99 %.0f us, %llu failures (no target)\n",
                        r.calls_per_sec, r.p50_us, r.p99_us, static_cast<unsigned long long>(r.failures));
            if (r.failures) std::printf("        first failure: %s\n", r.first_failure.c_str());
            std::fflush(stdout);
        }
        if (opt.only.empty() || opt.only == "writes by callers") {
            // 64 connections whose writes come from 1, 4 or 64 callers at a time (the connections of
            // one caller take a fresh one together every 50 calls, below a caller's bucket of 60),
            // and one TCP peer's 32 connections without a caller: what batches split by caller would
            // cost writes that wait together. No target.
            constexpr uint64_t PER_CALLER = 50;
            const std::string ws = std::to_string(fx.workspace);
            std::printf("\nwrites by callers writing at once (no target):\n  %-15s %-24s %5s %10s %8s %8s %12s %9s\n",
                        "method", "callers", "conns", "calls/s", "p50 us", "p99 us", "cpu us/call", "failures");
            const auto body_of = [&](const char* method, uint64_t n, std::optional<uint64_t> caller) {
                std::string params = R"({"name":"by callers )" + std::to_string(n) + "\"";
                if (std::string_view(method) == "channel.create") params += R"(,"workspace_id":)" + ws;
                if (caller) params += R"(,"caller_id":)" + std::to_string(*caller);
                return rpc_call(method, params + "}");
            };
            const auto line = [](const char* method, const std::string& who, int conns, const Result& r) {
                std::printf("  %-15s %-24s %5d %10.0f %8.0f %8.0f %12.0f %9llu\n", method, who.c_str(), conns,
                            r.calls_per_sec, r.p50_us, r.p99_us, r.cpu_us_per_call,
                            static_cast<unsigned long long>(r.failures));
                if (r.failures) std::printf("        first failure: %s\n", r.first_failure.c_str());
                std::fflush(stdout);
            };
            std::atomic<uint64_t> names{0};
            for (const char* method : {"group.create", "channel.create"}) {
                for (const int callers : {1, 4, 64}) {
                    constexpr int CONNS = 64;
                    // Caller ids: base + g + callers * (the group's call number / PER_CALLER).
                    const uint64_t base = next_caller_base.fetch_add(uint64_t{1} << 32);
                    std::vector<std::atomic<uint64_t>> calls(static_cast<size_t>(callers));
                    Result r = bench::run_case({.at = unix_target,
                                                .request =
                                                    [&](int i, uint64_t) {
                                                        const auto g = static_cast<uint64_t>(i % callers);
                                                        const uint64_t k = calls[g].fetch_add(1);
                                                        return body_of(method, names.fetch_add(1),
                                                                       base + g + static_cast<uint64_t>(callers) * (k / PER_CALLER));
                                                    },
                                                .conns = CONNS,
                                                .seconds = opt.seconds,
                                                .cpu_pid = g_server_pid});
                    line(method, std::to_string(callers) + (callers == 1 ? " caller" : " callers"), CONNS, r);
                }
            }
            if (opt.tcp) {
                const Endpoint tcp_target{"tcp", "", own->port};
                Result r = bench::run_case({.at = tcp_target,
                                            .request = [&](int, uint64_t) {
                                                return body_of("group.create", names.fetch_add(1), std::nullopt);
                                            },
                                            .conns = 32,
                                            .seconds = opt.seconds,
                                            .cpu_pid = g_server_pid});
                line("group.create", "one TCP peer, no caller", 32, r);
            }
        }
        if (opt.only.empty() || opt.only == "beside large writes") {
            // Another member's message.send sent 10 ms into bursts of one member's 16 largest document.update
            // (499,000 characters, one a connection, all at once: what his write bucket lets through),
            // a burst a second, against the same write in rounds without bursts: what his queue of large
            // jobs holds the other back by. No target.
            constexpr int FLOODERS = 16;
            const int rounds = std::max(4, static_cast<int>(opt.seconds * 2));
            const std::string flood = rpc_call("document.update", R"({"id":)" + std::to_string(fx.document) +
                                                                      R"(,"content":")" + std::string(499000, 'y') +
                                                                      R"(","caller_id":1})");
            // The other member: user 2 of the seeded ones, in the ticket of the fixtures.
            call_or_die(unix_target,
                        rpc_call("channel.member.add", R"({"channel_id":)" + std::to_string(fx.ticket) +
                                                           R"(,"user_id":2,"caller_id":1})"),
                        "channel.member.add");
            const auto other_writes = [&](bool bursts) {
                const auto start = Clock::now() + std::chrono::milliseconds(300);
                const auto round_at = [&](int r) { return start + std::chrono::seconds(1) * r; };
                std::atomic<uint64_t> updates{0};
                std::vector<std::thread> pool;
                for (int i = 0; i < FLOODERS && bursts; ++i)
                    pool.emplace_back([&] {
                        try {
                            Conn c(unix_target);
                            std::string body;
                            for (int r = 0; r < rounds; ++r) {
                                std::this_thread::sleep_until(round_at(r));
                                if (c.roundtrip(flood, body) == 200 && body.find("\"result\"") != std::string::npos)
                                    updates.fetch_add(1);
                            }
                        } catch (const std::exception&) {
                        }
                    });
                std::vector<double> ms;
                uint64_t failures = 0;
                try {
                    Conn c(unix_target);
                    std::string body;
                    for (int r = 0; r < rounds; ++r) {
                        std::this_thread::sleep_until(round_at(r) + std::chrono::milliseconds(10));
                        const auto t0 = Clock::now();
                        const int status = c.roundtrip(rpc_call("message.send", R"({"channel_id":)" +
                                                                                    std::to_string(fx.ticket) +
                                                                                    R"(,"content":"beside large )" +
                                                                                    std::to_string(r) + R"(","caller_id":2})"),
                                                       body);
                        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                        if (!bench::rpc_ok(status, body)) ++failures;
                    }
                } catch (const std::exception& e) {
                    die(std::string("beside large writes: ") + e.what());
                }
                for (auto& t : pool) t.join();
                std::sort(ms.begin(), ms.end());
                std::printf("  %-22s %5d %10.1f %10.1f %12llu %9llu\n", bursts ? "beside the bursts" : "alone", rounds,
                            ms[ms.size() / 2], ms.back(), static_cast<unsigned long long>(updates.load()),
                            static_cast<unsigned long long>(failures));
            };
            std::printf("\nanother member's message.send 10 ms into bursts of one member's %d document.update of "
                        "499,000 characters (no target):\n  %-22s %5s %10s %10s %12s %9s\n",
                        FLOODERS, "case", "rounds", "p50 ms", "max ms", "updates", "failures");
            other_writes(false);
            other_writes(true);
            std::fflush(stdout);
        }
    }

    // On a fresh server, so that what the cases above left in its heap does not count.
    own.reset();
    own.emplace(TOOL, opt.bin, server_args(false));
    pid = own->pid;
    long before = vm_rss_kb(pid);
    std::vector<std::unique_ptr<Conn>> idle;
    idle.reserve(static_cast<size_t>(opt.idle));
    Endpoint unix_target{"unix", own->sock, 0};
    try {
        std::string body;
        auto req = get_request("/health");
        for (int i = 0; i < opt.idle; ++i) {
            idle.push_back(std::make_unique<Conn>(unix_target));
            if (idle.back()->roundtrip(req, body) != 200) die("idle connection setup: GET /health failed");
        }
    } catch (const std::exception& e) {
        die("opening idle connections (" + std::to_string(idle.size()) + " open): " + e.what());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = vm_rss_kb(pid);
    // The target is set for 10,000 connections.
    const long limit_kb = 48 * 1024;
    std::printf("\nresident memory (VmRSS) of a fresh server: %.1f MB before, %.1f MB with %d idle keep-alive connections (%.2f kB each; "
                "target <= 48 MB at 10,000) %s\n",
                before / 1024.0, after / 1024.0, opt.idle, opt.idle ? (after - before) / static_cast<double>(opt.idle) : 0.0,
                bench::verdict(after >= 0 && after <= limit_kb, "ABOVE TARGET"));
    if (after < 0 || after > limit_kb) all_ok = false;
    idle.clear();
    return bench::exit_status(all_ok);
}
