#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {

void die(const std::string& tool, const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), msg.c_str());
    std::exit(1);
}

// A failed query yields 1, so the result can serve as a thread count or a divisor without a check
// for zero.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

std::string default_server_bin() {
    if (const char* b = std::getenv("MIRN_TAVRIN_BIN")) return b;
    return MIRN_TAVRIN_BIN;
}

std::vector<int> int_list(const std::string& text) {
    std::vector<int> out;
    // For "1,8,64" p goes 0, 2, 4 and then to the end. Without a further comma c is npos and c - p
    // still exceeds what is left, so substr takes the remainder. Empty text gives an empty list, a
    // trailing comma adds nothing, and "1,,8" gives {1, 0, 8} because atoi of an empty string is
    // 0.
    for (size_t p = 0; p < text.size();) {
        size_t c = text.find(',', p);
        out.push_back(std::atoi(text.substr(p, c - p).c_str()));
        p = c == std::string::npos ? text.size() : c + 1;
    }
    return out;
}

void parse_args(const char* tool, const char* usage, int argc, char** argv, std::initializer_list<Option> options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::printf("%s", usage);
            std::exit(0);
        }
        // The first option with a matching name wins; names are compared whole, so "--name=value"
        // is not split.
        const auto opt = std::find_if(options.begin(), options.end(), [&](const Option& o) { return a == o.name; });
        if (opt == options.end()) die(tool, "unknown argument " + a);
        // Flags are handled before a value is looked for, so a flag may be the last argument.
        if (auto* flag = std::get_if<std::function<void()>>(&opt->target)) {
            (*flag)();
            continue;
        }
        if (i + 1 >= argc) die(tool, "missing value after " + a);
        const std::string v = argv[++i];
        // The visitor is instantiated for each alternative of the variant, including the flag's
        // function, for which no branch applies; that case has already been dealt with above.
        std::visit(
            [&](auto& t) {
                using T = std::decay_t<decltype(t)>;
                // decay_t drops the const that elements of an initializer_list carry, so T can be
                // compared with the plain pointer types. Numeric text is not validated: atof and
                // atoi give 0 for a word.
                if constexpr (std::is_same_v<T, double*>) *t = std::atof(v.c_str());
                else if constexpr (std::is_same_v<T, int*>) *t = std::atoi(v.c_str());
                else if constexpr (std::is_same_v<T, uint64_t*>) *t = std::strtoull(v.c_str(), nullptr, 10);
                else if constexpr (std::is_same_v<T, std::string*>) *t = v;
                else if constexpr (std::is_same_v<T, std::vector<int>*>) *t = int_list(v);
                else if constexpr (std::is_same_v<T, std::function<void(const std::string&)>>) t(v);
            },
            opt->target);
    }
}

// ---- the client ----

int unix_connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes. On Linux
    // sun_path has 108 bytes, so 107 characters is the longest path accepted.
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

static int tcp6_connect(uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    // Only the IPv6 loopback is dialled, so the caller passes no more than a port.
    sa.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    // Without TCP_NODELAY a small segment could be held back until earlier data is acknowledged,
    // and that wait would show up as latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The path doubles as the name in error messages when none is given; port 0 marks the endpoint as
// a Unix socket.
Endpoint Endpoint::unix_socket(const std::string& path, const std::string& name) {
    return {name.empty() ? path : name, path, 0};
}

// A non-zero port decides for TCP, whatever sock holds.
int Endpoint::connect() const { return port ? tcp6_connect(port) : unix_connect(sock); }

Conn::Conn(const Endpoint& at) : fd_(at.connect()) {
    // Nothing leaks when this throws, since there is no descriptor to close at that point.
    if (fd_ < 0) throw std::runtime_error("connect " + at.name + ": " + std::strerror(errno));
}

Conn::~Conn() {
    if (fd_ >= 0) ::close(fd_);
}

// One request is outstanding at a time: the whole request is written before the response is read,
// and buf_ carries any bytes beyond this response to the next call.
int Conn::roundtrip(const std::string& req, std::string& body, bool no_body) {
    for (size_t off = 0; off < req.size();) {
        // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; otherwise SIGPIPE would by default end the whole
        // bench.
        ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        off += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 200 OK" the status digits start at offset
    // 9.
    const int status = std::atoi(buf_.c_str() + 9);
    size_t len = 0;
    std::string head = buf_.substr(0, head_end);
    // Header names are case-insensitive, so the search runs on a lower-cased copy, which leaves
    // the body in buf_ untouched.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto p = head.find("\r\ncontent-length:");
    // The searched text is 17 characters long, CR and LF included, and strtoul skips the blank
    // after the colon. A HEAD answer or a 304 may state a length without sending a body; waiting
    // for those bytes would block.
    if (p != std::string::npos && !no_body && status != 304) len = std::strtoul(head.c_str() + p + 17, nullptr, 10);
    while (buf_.size() < head_end + 4 + len) fill();
    body.assign(buf_, head_end + 4, len);
    // The 4 is the blank line that ends the head: with a head of 80 bytes and a body of 20, 104
    // bytes go. Leaving them would make the next call read this response again.
    buf_.erase(0, head_end + 4 + len);
    return status;
}

// Appends whatever a single recv delivers, which may be less or more than one response; roundtrip
// calls it until it has enough. An orderly close (0) and an error (-1) both throw, so those loops
// cannot spin on a dead connection.
void Conn::fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) throw std::runtime_error("connection closed by the server");
    buf_.append(tmp, static_cast<size_t>(n));
}

std::string get_request(const std::string& target, const std::string& extra_headers) {
    // Each line in extra_headers must bring its own CRLF, because only the blank line that ends
    // the head is added after them.
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n";
}

std::string rpc_post(const std::string& body) {
    return "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The method is pasted in without escaping and params_json must already be valid JSON. With empty
// params_json the "params" member is left out altogether.
std::string rpc_call(const std::string& method, const std::string& params_json) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
    if (!params_json.empty()) body += ",\"params\":" + params_json;
    body += "}";
    return rpc_post(body);
}

// ---- the server ----

static std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The port of "[::1]:port" in the server's TCP sentinel, 0 while it is not there.
static uint16_t tcp_port(const std::string& sentinel) {
    const std::string text = read_file(sentinel);
    // The last colon is the one before the port, as the address has colons of its own: in
    // "[::1]:8080" it is at index 5 and the digits start at 6.
    auto colon = text.rfind(':');
    const bool loopback = text.rfind("[::1]", 0) == 0 || text.rfind("127.", 0) == 0;
    // A sentinel that does not exist yet reads as empty text and ends here too, so ServerProc sees
    // 0 and polls again.
    if (colon == std::string::npos || !loopback) return 0;
    return static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
}

ServerProc::ServerProc(const std::string& tool, const std::string& bin, const std::vector<std::string>& args,
                       const std::string& seed_db) {
    // $TMPDIR picks the disk the database is on (e.g. /dev/shm, where a sync costs nothing).
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/mt-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so afterwards tmpl is the name of the new
    // directory.
    if (!mkdtemp(tmpl.data())) die(tool, "mkdtemp in " + tmpl + " failed");
    home = tmpl;
    data_dir = home + "/mirn/var/data/mirn_tavrin";
    db_path = data_dir + "/sarvel.db";
    const std::string sockroot = home + "/s";
    sock = sockroot + "/mirn_tavrin/rpc.sock";
    if (!seed_db.empty()) {
        // One error code serves both steps: the copy is skipped when the directory could not be
        // made, and the message then tells the first failure.
        std::error_code ec;
        std::filesystem::create_directories(data_dir, ec);
        if (!ec) std::filesystem::copy_file(seed_db, db_path, ec);
        if (ec) die(tool, "cannot copy " + seed_db + " to " + db_path + ": " + ec.message());
    }
    // The environment goes through a map so that the settings below replace inherited ones;
    // appending them to a copy of environ could leave two entries of the same name.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = home;
    env["MIRN_SOCKET_DIR"] = sockroot;
    env["NO_COLOR"] = "1";
    // These are dropped so that settings in the caller's shell do not reach the server and change
    // what is measured.
    env.erase("SARVEL_AUTH_MODE");
    env.erase("MIRN_TAVRIN_LORIMESH_BIND");
    env.erase("SPDLOG_LEVEL");
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    // Pointers are taken only after envs is complete: growing the vector moves its strings, which
    // would leave earlier pointers dangling. The argv vectors below follow the same order.
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {bin};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool tcp = std::find(args.begin(), args.end(), "--lorimesh-bind") != args.end();
    const std::string log = home + "/server.log";
    // All strings and arrays are built before the fork. In a program with several threads the
    // child may only make async-signal-safe calls until exec, since another thread may have held
    // the allocator's lock.
    pid = fork();
    if (pid == 0) {
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        execve(bin.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which exit
        // would run and flush a second time. The parent then finds the child gone in its start-up
        // loop.
        _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        int st;
        // Looked at before each connection attempt, so that a server that fails at once is
        // reported at once and not after the full 20 seconds.
        if (waitpid(pid, &st, WNOHANG) == pid) {
            // The child has been reaped, so its number may be given to another process and must
            // not be signalled any more.
            pid = -1;
            // The home directory stays behind on this path, because exit runs no destructor for
            // it, and so the log named in the message can still be read.
            die(tool, "server exited during start-up; see " + log);
        }
        // The probe connection sends nothing and is closed as soon as it has shown that the server
        // listens.
        int fd = unix_connect(sock);
        if (fd >= 0) {
            ::close(fd);
            if (!tcp) return;
            // The socket may be up before the sentinel is written; a port of 0 falls through to
            // the sleep and another round.
            port = tcp_port(sockroot + "/mirn_tavrin/tcp.addr");
            if (port) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // die() runs no destructor: the server would outlive the bench.
    ::kill(pid, SIGKILL);
    // Reaps the killed child, so that it is gone before the message is printed.
    waitpid(pid, nullptr, 0);
    die(tool, "server did not become ready");
}

ServerProc::~ServerProc() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int st;
        // Waiting comes before the removal below, so that the server can no longer create files in
        // the directory while it is being deleted.
        waitpid(pid, &st, 0);
    }
    // With an error code a failed removal is ignored; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

double cpu_us(int pid) {
    if (pid <= 0) return -1;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself hold blanks and
    // parentheses. Only the last ')' ends it for certain, so counting fields from the start of the
    // text would go wrong.
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // close + 2 steps over ") ", so the first word read is field 3. User time is field 14 and
    // system time field 15, both in clock ticks.
    int i = 3;
    for (; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // i reaches 16 only when field 15 was read; a truncated or empty text leaves it lower.
    if (i <= 15) return -1;
    // At 100 ticks a second, 150 user and 50 system ticks give 200 * 1e6 / 100 = 2,000,000 us. One
    // tick is then 10,000 us, so short runs give coarse figures.
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A thread that has ended takes its counts with it, so the difference of two readings covers the
// server's work only as far as its threads live through both.
double context_switches(int pid) {
    if (pid <= 0) return -1;
    std::error_code ec;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
    if (ec) return -1;
    double total = 0;
    // A thread that ends between the listing and the opening of its status file yields no lines
    // and adds nothing.
    for (const auto& task : tasks) {
        std::ifstream f(task.path() / "status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
    return total;
}

ThreadUsage thread_usage() {
    rusage ru{};
    // RUSAGE_THREAD covers the calling thread alone, so two readings can be subtracted only when
    // the same thread took both.
    getrusage(RUSAGE_THREAD, &ru);
    const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return {us(ru.ru_utime) + us(ru.ru_stime), static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

Memory memory_kb(int pid) {
    Memory m;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        // The offset is the length of the label; strtol skips the padding after it and stops
        // before " kB". A label that does not turn up leaves its field at -1.
        if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
        if (line.rfind("RssAnon:", 0) == 0) m.anon_kb = std::strtol(line.c_str() + 8, nullptr, 10);
    }
    return m;
}

long database_kb(const std::string& db_path) {
    long kb = 0;
    // A file that does not exist, such as an absent write-ahead log, adds nothing. Each size is
    // cut to whole kB by itself: 4096 and 1500 bytes give 4 + 1 = 5.
    for (const char* suffix : {"", "-wal"}) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(db_path + suffix, ec);
        if (!ec) kb += static_cast<long>(size / 1024);
    }
    return kb;
}

bool memory_within_bound(int pid, const std::string& db_path) {
    const Memory m = memory_kb(pid);
    const long file = database_kb(db_path);
    // With 30,000 kB anonymous and a database of 20,000 kB the bound is 80,000 kB, so a resident
    // size of 75,000 kB meets it.
    const long bound = 2 * m.anon_kb + file;
    // The checks for negative values keep an unreadable process from passing: a resident size of
    // -1 would otherwise lie below nearly any bound.
    const bool met = m.rss_kb >= 0 && m.anon_kb >= 0 && m.rss_kb <= bound;
    std::printf("VmRSS %.1f MB, anonymous %.1f MB, database %.1f MB: bound 2 x anonymous + database = %.1f MB %s\n",
                m.rss_kb / 1024.0, m.anon_kb / 1024.0, file / 1024.0, bound / 1024.0, verdict(met, "ABOVE BOUND"));
    return met;
}

namespace {
// SQLite hands back a handle even when opening fails, and the handle holds the message; it is null
// only when there was no memory for it.
[[noreturn]] void bare_fail(sqlite3* db, const char* what) {
    die("bare sqlite", std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// SQLITE_OPEN_NOMUTEX leaves out the connection's own locking, so a handle from here must not be
// used by two threads at once. SQLITE_OPEN_URI lets db_path be a "file:" URI as well as a plain
// path.
sqlite3* bare_open(const std::string& db_path, int flags, uint64_t map) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        bare_fail(db, "open");
    // The busy timeout makes a statement wait up to 5000 ms for a lock before it fails with
    // SQLITE_BUSY, which here would end the program. An mmap_size of 0 turns mapping off.
    const std::string pragmas = "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000; PRAGMA mmap_size = " + std::to_string(map);
    if (sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) bare_fail(db, "pragmas");
    return db;
}

// For statements that return no rows: a row would come back as SQLITE_ROW and count as a failure.
// The reset makes the statement ready to run again.
void bare_exec(sqlite3* db, sqlite3_stmt* st, const char* what) {
    if (sqlite3_step(st) != SQLITE_DONE) bare_fail(db, what);
    sqlite3_reset(st);
}
}  // namespace

double bare_read_rate(const std::string& db_path, int threads, double seconds, uint64_t map, const std::string& sql,
                      const std::function<void(sqlite3_stmt*, uint64_t)>& bind) {
    std::atomic<bool> measuring{false}, stop{false};
    std::atomic<int> ready{0};
    // Each thread increments its own slot, so counting needs no atomics; the slots are summed once
    // the threads have been joined.
    std::vector<uint64_t> counts(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            sqlite3* db = bare_open(db_path, SQLITE_OPEN_READONLY, map);
            sqlite3_stmt *begin = nullptr, *commit = nullptr, *st = nullptr;
            sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
            sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK || !begin || !commit)
                bare_fail(db, "prepare");
            // Announced only after opening and preparing, so that neither falls into the measured
            // time.
            ready.fetch_add(1);
            // n also runs through the warm-up, so the first measured call usually has a number
            // well above 0; bind must not rely on seeing 0 inside the measurement.
            for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                bare_exec(db, begin, "begin");
                bind(st, n);
                int rc;
                while ((rc = sqlite3_step(st)) == SQLITE_ROW)
                    if (sqlite3_column_type(st, 0) == SQLITE_TEXT) (void)sqlite3_column_text(st, 0);
                if (rc != SQLITE_DONE) bare_fail(db, "step");
                // Needed before the next bind, since SQLite refuses to bind to a statement that
                // has been stepped and not reset.
                sqlite3_reset(st);
                bare_exec(db, commit, "commit");
                // A call counts when it finishes inside the window: one begun during the warm-up
                // can count, and one still running at the end does not.
                if (measuring.load(std::memory_order_relaxed)) ++counts[static_cast<size_t>(i)];
            }
            // The statements go first, because sqlite3_close refuses to close a connection that
            // still has prepared statements.
            sqlite3_finalize(st);
            sqlite3_finalize(begin);
            sqlite3_finalize(commit);
            sqlite3_close(db);
        });
    while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Warm-up: the threads already run their loops but nothing is counted yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    measuring = true;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    // The sleep may overrun, so the rate is divided by the time that really passed: 500,000 calls
    // in 2.5 s give 200,000 a second.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto& t : pool) t.join();
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    return static_cast<double>(total) / elapsed;
}

BareWriter::BareWriter(const std::string& db_path) {
    // Opened on the caller's thread, so a database that cannot be opened is reported before the
    // constructor returns. The new thread is then the handle's only user and closes it.
    sqlite3* db = bare_open(db_path, SQLITE_OPEN_READWRITE, NO_MAP);
    thread_ = std::thread([this, db] {
        sqlite3_stmt *begin = nullptr, *insert = nullptr, *commit = nullptr;
        // IMMEDIATE takes the write lock at the start, so any wait for another writer happens here
        // under the busy timeout and not halfway through, when the insert needs the lock.
        sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO activity_log (workspace_id, user_id, action, data) VALUES (NULL, 1, 'bench.write', '{}')",
                           -1, &insert, nullptr);
        sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
        if (!begin || !insert || !commit) bare_fail(db, "prepare writer");
        while (!stop_.load(std::memory_order_relaxed)) {
            bare_exec(db, begin, "begin");
            bare_exec(db, insert, "insert");
            bare_exec(db, commit, "commit");
            // Counted after the commit has returned, so the figure never includes a transaction
            // still open.
            commits_.fetch_add(1, std::memory_order_relaxed);
        }
        sqlite3_finalize(begin);
        sqlite3_finalize(insert);
        sqlite3_finalize(commit);
        sqlite3_close(db);
    });
}

BareWriter::~BareWriter() {
    // The flag is looked at between transactions, so the last one is committed whole. The join has
    // to come before the members the thread uses are destroyed.
    stop_ = true;
    thread_.join();
}

// ---- timed runs ----

namespace {

// A stand-in proxy's listener at `path`, in place of an earlier stand-in's socket.
int listen_unix(const std::string& tool, const std::string& path, const std::string& what) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) die(tool, what + ": cannot make a socket");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    // bind refuses a path that already exists, even a socket file nobody listens on any more,
    // hence the unlink before it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0)
        die(tool, what + ": cannot listen on " + path + ": " + std::strerror(errno));
    return fd;
}

}  // namespace

size_t sockets_of(int pid) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // Socket descriptors show up as links such as "socket:[12345]". A descriptor closed during
        // the listing sets rec, reads as an empty path and is not counted.
        std::error_code rec;
        if (std::filesystem::read_symlink(e.path(), rec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

namespace {
// Hands each accepted connection to `take` until the listener is shut down.
void accept_each(int lfd, const std::function<void(int)>& take) {
    for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Both errors concern a single attempt, so the loop goes on. Any other error ends it,
            // and that is how shutting down the listener from a destructor stops the accept
            // thread.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // From here on take owns the descriptor and has to see that it is closed.
        take(fd);
    }
}
}  // namespace

HangingProxy::HangingProxy(const std::string& tool, const std::string& path) {
    // lfd_ must be set before the thread starts, as the thread reads it without a lock.
    lfd_ = listen_unix(tool, path, "hanging proxy");
    thread_ = std::thread([this] {
        accept_each(lfd_, [this](int fd) {
            held_.push_back(fd);
            accepted_.fetch_add(1);
        });
    });
}

HangingProxy::~HangingProxy() {
    ::shutdown(lfd_, SHUT_RDWR);
    // Shutting the listener down wakes the blocked accept; the descriptor is closed only after the
    // join, so its number cannot be reused while the thread may still call accept on it.
    thread_.join();
    ::close(lfd_);
    // No lock is needed, because the only thread that appended to held_ has ended.
    for (int fd : held_) ::close(fd);
}

SlowProxy::SlowProxy(const std::string& tool, const std::string& path, std::chrono::milliseconds delay,
                     std::string users_json)
    : delay_(delay), users_(std::move(users_json)) {
    lfd_ = listen_unix(tool, path, "slow proxy");
    thread_ = std::thread([this] {
        accept_each(lfd_, [this](int fd) {
            // Guards the list of serving threads while a new one is added; the accept loop returns
            // at once to take the next connection while serve runs.
            std::lock_guard l(mu_);
            serving_.emplace_back([this, fd] { serve(fd); });
        });
    });
}

void SlowProxy::serve(int fd) {
    // One request: the head, then its Content-Length body. The probe connection sends nothing.
    std::string data;
    // head_end stays npos until the blank line has arrived; want stays 0 when the head states no
    // body length, and the request is then complete with its head.
    size_t head_end = std::string::npos, want = 0;
    char buf[4096];
    for (;;) {
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            std::string head = data.substr(0, head_end);
            for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos)
                want = std::strtoul(head.c_str() + p + 17, nullptr, 10);
        }
        // The 4 is the blank line: with head_end at 100 and a body of 50 the request is complete
        // at 154 bytes.
        if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
        pollfd p{fd, POLLIN, 0};
        if (stop_.load()) {
            ::close(fd);
            return;
        }
        // Waking every 50 ms lets an idle connection notice stop_; a plain blocking recv would
        // keep the destructor waiting for as long as the client stays connected.
        if (::poll(&p, 1, 50) == 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A peer that closes before its request is complete ends here, so a bare probe is neither
        // delayed nor counted as answered.
        if (n <= 0) {
            ::close(fd);
            return;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    // The delay starts once the whole request is in. It is slept in 5 ms steps so that destruction
    // cuts it short, in which case the answer goes out early.
    const auto until = Clock::now() + delay_;
    while (!stop_.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // With exceptions turned off, malformed text gives a discarded value that is not an object,
    // and the answer then carries a null id.
    const auto request = nlohmann::json::parse(data.substr(head_end + 4, want), nullptr, false);
    const nlohmann::json id = request.is_object() && request.contains("id") ? request["id"] : nlohmann::json(nullptr);
    // dump keeps the type of the id, so 7 stays a number and "7" a string. For id 7 and the
    // default users the body is {"jsonrpc":"2.0","id":7,"result":{"users":[]}}. users_ is pasted
    // in as it is and must be valid JSON.
    const std::string body = R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{"users":)" + users_ + "}}";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    answered_.fetch_add(1);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

SlowProxy::~SlowProxy() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
    // serving_ can be walked without the mutex, because the accept thread, the only one that adds
    // to it, has already been joined.
    for (auto& t : serving_) t.join();
}

RequestFn same_request(std::string req) {
    // The closure owns the text and returns a copy per call, ignoring both arguments, so several
    // connections can use it at once.
    return [req = std::move(req)](int, uint64_t) { return req; };
}

bool http_ok(int status, const std::string&) { return status == 200; }

bool rpc_ok(int status, const std::string& body) {
    // A plain text search, which costs less than parsing each response between calls. The quoted
    // word counts wherever it stands in the body.
    return status == 200 && body.find("\"result\"") != std::string::npos;
}

Result run_case(const Load& load) {
    const auto nconn = static_cast<size_t>(load.conns);
    // Latencies, failures and bytes have one slot per connection, written by that connection's
    // thread alone and merged after the join.
    std::vector<std::vector<uint32_t>> lat(nconn);
    std::vector<uint64_t> failures(nconn, 0), bytes(nconn, 0);
    std::vector<std::string> first_fail(nconn);
    std::atomic<bool> measuring{false}, stop{false};
    std::atomic<size_t> ready{0};
    std::mutex error_mu;
    std::string error;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < nconn; ++i) {
        threads.emplace_back([&, i] {
            // Tells the handler below whether this thread has already reported itself ready. A
            // connection that fails before that must still be counted, or the wait for all of them
            // would never end.
            bool counted = false;
            try {
                Conn c(load.at);
                std::string body;
                auto& mine = lat[i];
                // Room for 200,000 latencies up front keeps reallocation, and the copying it
                // brings, out of the call loop until that many have been recorded.
                mine.reserve(200000);
                ready.fetch_add(1);
                counted = true;
                for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                    // Built before the clock is read, so the cost of making the request is not
                    // part of the latency.
                    const std::string req = load.request(static_cast<int>(i), n);
                    auto t0 = Clock::now();
                    int status = c.roundtrip(req, body);
                    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
                    if (!measuring.load(std::memory_order_relaxed)) continue;
                    // A failed call still goes into the latencies and the call count below; only
                    // the first failing body of each connection is kept.
                    if (!load.ok(status, body) && failures[i]++ == 0) first_fail[i] = body.substr(0, 200);
                    bytes[i] += body.size();
                    mine.push_back(static_cast<uint32_t>(us));
                }
            } catch (const std::exception& e) {
                // The first error is the one reported. Setting stop ends the other connections
                // after their current call, while the main thread still sits out its sleeps before
                // it throws.
                std::lock_guard lock(error_mu);
                if (error.empty()) error = e.what();
                stop = true;
                if (!counted) ready.fetch_add(1);
            }
        });
    }
    while (ready.load() < nconn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Read as close to the window as possible, so that warm-up work stays out of the difference;
    // the second reading is taken before the connections are told to stop.
    const double cpu0 = cpu_us(load.cpu_pid), switches0 = context_switches(load.cpu_pid);
    measuring = true;
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(load.seconds));
    measuring = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = cpu_us(load.cpu_pid), switches1 = context_switches(load.cpu_pid);
    stop = true;
    for (auto& t : threads) t.join();
    // Thrown only after the joins, since destroying a thread that is still joinable would
    // terminate the program.
    if (!error.empty()) throw std::runtime_error(error);

    std::vector<uint32_t> all;
    Result r;
    uint64_t total_bytes = 0;
    for (size_t i = 0; i < nconn; ++i) {
        all.insert(all.end(), lat[i].begin(), lat[i].end());
        r.failures += failures[i];
        total_bytes += bytes[i];
        if (r.first_failure.empty()) r.first_failure = first_fail[i];
    }
    std::sort(all.begin(), all.end());
    r.calls = all.size();
    r.calls_per_sec = static_cast<double>(all.size()) / elapsed;
    r.bytes_per_sec = static_cast<double>(total_bytes) / elapsed;
    // The figure stays at -1 when either reading failed or no call was recorded, which also avoids
    // dividing by zero.
    if (cpu0 >= 0 && cpu1 >= 0 && r.calls > 0) r.cpu_us_per_call = (cpu1 - cpu0) / static_cast<double>(r.calls);
    if (switches0 >= 0 && switches1 >= 0 && r.calls > 0)
        r.switches_per_call = (switches1 - switches0) / static_cast<double>(r.calls);
    if (!all.empty()) {
        // Percentiles are picked by index from the sorted latencies without interpolation: of 200
        // samples p50 is element 100 and p99 element 198; a single sample serves as both.
        r.p50_us = all[all.size() / 2];
        r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return r;
}

Result user_gets(const ServerProc& server, int conns, double seconds) {
    Load load;
    load.at = server.rpc_endpoint();
    load.conns = conns;
    load.seconds = seconds;
    load.cpu_pid = server.pid;
    // Static, so the numbering goes on across calls within this process, whichever server they
    // address.
    static std::atomic<uint64_t> runs{0};
    const uint64_t base = ++runs * 100000000;
    load.request = [base](int conn, uint64_t call) {
        // In the first run, call 1200 of connection 2 has caller 100,000,000 + 2,000,000 + 2 =
        // 102,000,002. The ranges stay apart while a run has at most 100 connections and each
        // makes fewer than 500 million calls.
        const uint64_t caller = base + static_cast<uint64_t>(conn) * 1000000 + call / 500;
        return rpc_call("user.get",
                        R"({"id":)" + std::to_string(1 + call % 4) + R"(,"caller_id":)" + std::to_string(caller) + "}");
    };
    return run_case(load);
}

void print_user_gets(int conns, double seconds, std::initializer_list<std::pair<const char*, const Result*>> rows) {
    std::printf("user.get at %d connections, %.1f s a case: calls/s, p50 us, p99 us, server CPU us/call\n", conns,
                seconds);
    for (const auto& [name, r] : rows)
        std::printf("  %-34s %9.0f %9.0f %9.0f %9.0f  failures %llu\n", name, r->calls_per_sec, r->p50_us, r->p99_us,
                    r->cpu_us_per_call, static_cast<unsigned long long>(r->failures));
}

void seed_users(sqlite3* db, std::optional<uint64_t> member) {
    std::vector<uint64_t> users{1, 2, 3, 4};
    // The member has to be outside 1 to 4, or the loop below would insert that user a second time.
    if (member) users.push_back(*member);
    sqlite3_stmt* user = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO users (id, email, data) VALUES (?1, ?2, ?3)", -1, &user, nullptr) != SQLITE_OK)
        die("bench", std::string("seed: ") + sqlite3_errmsg(db));
    for (uint64_t id : users) {
        const std::string email = "u" + std::to_string(id) + "@example.org";
        const std::string data = "{\"id\":" + std::to_string(id) + "}";
        // Needed from the second user on, because the previous step left the statement finished
        // and it would refuse new bindings; on the first pass it does nothing.
        sqlite3_reset(user);
        sqlite3_bind_int64(user, 1, static_cast<sqlite3_int64>(id));
        // SQLITE_TRANSIENT makes SQLite copy the text.
        sqlite3_bind_text(user, 2, email.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(user, 3, data.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(user) != SQLITE_DONE) die("bench", std::string("seed: ") + sqlite3_errmsg(db));
    }
    sqlite3_finalize(user);
    if (!member) return;
    sqlite3_stmt* st = nullptr;
    // sqlite3_exec runs both inserts in order, so the workspace exists before the channel that
    // names it, and the channel before the membership row added next.
    const char* ticket =
        "INSERT INTO workspaces (id, name, data) VALUES (1, 'bench', '{\"id\":1}');"
        "INSERT INTO channels (id, workspace_id, data) VALUES (1, 1, '{\"id\":1,\"kind\":\"channel\",\"name\":\"t\","
        "\"workspace_id\":1,\"is_private\":false,\"archived_at\":null}');";
    if (sqlite3_exec(db, ticket, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "INSERT INTO channel_members (channel_id, user_id, data) VALUES (1, ?1, '{}')", -1, &st,
                           nullptr) != SQLITE_OK)
        die("bench", std::string("seed: ") + sqlite3_errmsg(db));
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(*member));
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) die("bench", std::string("seed: ") + sqlite3_errmsg(db));
}

// Blocks until every connection has ended, so stop has to be set from elsewhere, such as another
// thread or the request function. The counters are added to and not cleared, so one LoopCounts can
// sum several runs.
void request_loops(const ServerProc& server, int conns, const std::function<std::string(int conn)>& request,
                   std::atomic<bool>& stop, LoopCounts& n) {
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i)
        threads.emplace_back([&, i] {
            Conn c(server.sock);
            const std::string req = request(i);
            std::string body;
            while (!stop.load()) {
                c.roundtrip(req, body);
                n.bytes.fetch_add(body.size());
                // The body decides, not the HTTP status, and the result is looked for first: an
                // answer with a result counts as answered even if the refusal code also occurs in
                // its text.
                if (body.find("\"result\"") != std::string::npos) {
                    n.answered.fetch_add(1);
                } else if (body.find("-32005") != std::string::npos) {
                    n.refused.fetch_add(1);
                    const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
                    // Used when the reply cannot be parsed or gives no retry time. A reply whose
                    // error has "data":{"retry_after_ms":250} makes this connection wait 250 ms
                    // instead.
                    uint64_t wait = 100;
                    if (reply.is_object() && reply.contains("error"))
                        wait = reply["error"].value("data", nlohmann::json::object()).value("retry_after_ms", wait);
                    // The sleep does not look at stop, so the function may return later than the
                    // flag is set by up to the retry time.
                    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                } else {
                    n.errors.fetch_add(1);
                }
            }
        });
    for (auto& t : threads) t.join();
}

}  // namespace bench
