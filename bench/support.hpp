#pragma once
// What every benchmark shares: its command line, the real server on a temporary HOME, a keep-alive
// HTTP/1.1 client over rpc.sock or TCP, a timed run of N connections with the server's CPU time per
// call, and the verdict and exit status rule. Plain POSIX, independent of the server's own HTTP code.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Exit statuses: every target met and no call failed; a target missed or a call failed. A run that
// could not be made exits 1 through die().
constexpr int EXIT_MET = 0;
constexpr int EXIT_MISSED = 3;
inline int exit_status(bool all_ok) { return all_ok ? EXIT_MET : EXIT_MISSED; }

// "TOOL: msg" on stderr, exit status 1.
[[noreturn]] void die(const std::string& tool, const std::string& msg);

// The CPUs this process may run on (its affinity mask, as `nproc` counts), at least 1: a process
// pinned with taskset or limited by a container has fewer than the machine.
unsigned usable_cpus();

// ---- command line ----

// The server binary of this build, or $MIRN_TAVRIN_BIN.
std::string default_server_bin();

// "1,8,64" -> {1, 8, 64}
std::vector<int> int_list(const std::string& text);

// One option: where its value goes. A flag (no value) runs its function.
struct Option {
    using Target = std::variant<double*, int*, uint64_t*, std::string*, std::vector<int>*,
                                std::function<void(const std::string&)>, std::function<void()>>;
    const char* name;
    Target target;
};

// Reads argv against `options`; -h/--help prints `usage` and exits 0, an unknown argument or a
// missing value dies.
void parse_args(const char* tool, const char* usage, int argc, char** argv, std::initializer_list<Option> options);

// ---- the client ----

// Where a server listens: rpc.sock, or a TCP port on [::1].
struct Endpoint {
    std::string name;  // for messages
    std::string sock;
    uint16_t port = 0;

    static Endpoint unix_socket(const std::string& path, const std::string& name = "");
    int connect() const;  // -1 on failure
};

int unix_connect(const std::string& path);

// One keep-alive HTTP/1.1 connection; responses carry Content-Length, or no body (a 304, or a HEAD
// answer: pass `no_body`).
class Conn {
public:
    explicit Conn(const Endpoint& at);
    explicit Conn(const std::string& sock) : Conn(Endpoint::unix_socket(sock)) {}
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Sends the request, reads one response; returns its status, body in `body`. Throws when the
    // connection breaks.
    int roundtrip(const std::string& req, std::string& body, bool no_body = false);

private:
    void fill();
    int fd_;
    std::string buf_;
};

std::string get_request(const std::string& target, const std::string& extra_headers = "");
// POST /rpc with `body` as it is.
std::string rpc_post(const std::string& body);
// POST /rpc of a call of `method` (`params_json` is the parameters' JSON text, or empty).
std::string rpc_call(const std::string& method, const std::string& params_json = "");

// ---- the server ----

// The real server on a fresh temporary HOME, default logging filter (errors only), its log in
// HOME/server.log; killed and its directory removed at the end. With "--lorimesh-bind" among
// `args` it also waits for the TCP port. A `seed_db` is copied in as the server's database before
// it starts (a large fixture kept between runs).
struct ServerProc {
    std::string home, data_dir, db_path, sock;
    uint16_t port = 0;
    int pid = -1;

    ServerProc(const std::string& tool, const std::string& bin, const std::vector<std::string>& args,
               const std::string& seed_db = "");
    ~ServerProc();
    ServerProc(const ServerProc&) = delete;
    ServerProc& operator=(const ServerProc&) = delete;

    Endpoint rpc_endpoint() const { return Endpoint::unix_socket(sock, "unix"); }
    Endpoint tcp_endpoint() const { return {"tcp", "", port}; }
};

// User plus system CPU time the process has used, in microseconds; -1 when it cannot be read.
double cpu_us(int pid);
// Context switches (voluntary and involuntary) of the process's threads alive now, summed over
// /proc/PID/task/*/status; -1 when they cannot be read.
double context_switches(int pid);
// The calling thread's CPU time (user plus system) in microseconds and its context switches: what a
// plain program in the bench's own thread costs.
struct ThreadUsage {
    double cpu_us = 0, switches = 0;
};
ThreadUsage thread_usage();

// What a process holds in memory (/proc/PID/status), in kB; -1 when it cannot be read. `anon_kb`
// is its own heap and stacks; the rest of `rss_kb` is mapped files and shared memory.
struct Memory {
    long rss_kb = -1, anon_kb = -1;
};
Memory memory_kb(int pid);
// The database file and its write-ahead log, in kB.
long database_kb(const std::string& db_path);
// VmRSS within 2 x anonymous memory + the database's size: the file is never counted once per
// connection. Prints one line naming the figures; true when met.
bool memory_within_bound(int pid, const std::string& db_path);

// ---- bare SQLite, as the server opens it ----

// The bytes of the file a bare reader maps: none, as the server's read connections, or the 1 GiB
// the server used to map.
constexpr uint64_t NO_MAP = 0, OLD_MAP = uint64_t{1} << 30;

// `threads` threads, each with a read-only connection of its own opened as the server opens its read
// connections (`map` bytes mapped) and `sql` prepared once, run BEGIN, `bind` (statement, call
// number), every row stepped with column 0 read, COMMIT, in a loop for `seconds` after a warm-up;
// calls per second of them all. Dies when a connection cannot be opened or a statement fails.
double bare_read_rate(const std::string& db_path, int threads, double seconds, uint64_t map, const std::string& sql,
                      const std::function<void(sqlite3_stmt*, uint64_t call)>& bind);

// A bare writer beside bare readers: a thread of its own with a read-write connection committing
// one small insert per transaction (a row of the activity log), as fast as the disk lets it.
class BareWriter {
public:
    explicit BareWriter(const std::string& db_path);
    ~BareWriter();
    BareWriter(const BareWriter&) = delete;
    BareWriter& operator=(const BareWriter&) = delete;
    uint64_t commits() const { return commits_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> commits_{0};
    std::thread thread_;
};

// The sockets process `pid` holds.
size_t sockets_of(int pid);

// A stand-in identity proxy on the Unix socket `path` (the server's is
// $MIRN_SOCKET_DIR/mirn_proxy/rpc.sock) that takes every connection and never answers; it holds
// them until it is destroyed. Dies (as `tool`) when it cannot listen.
class HangingProxy {
public:
    HangingProxy(const std::string& tool, const std::string& path);
    ~HangingProxy();
    HangingProxy(const HangingProxy&) = delete;
    HangingProxy& operator=(const HangingProxy&) = delete;
    // Connections taken so far (each lookup is a probe and a request).
    uint64_t accepted() const { return accepted_.load(); }

private:
    int lfd_ = -1;
    std::thread thread_;
    std::vector<int> held_;  // touched by the accept thread only until it has been joined
    std::atomic<uint64_t> accepted_{0};
};

// A stand-in identity proxy on the Unix socket `path` that answers every users.list with `users_json`
// (a JSON array) `delay` after it has read the request, each connection on a thread of its own.
// Dies (as `tool`) when it cannot listen.
class SlowProxy {
public:
    SlowProxy(const std::string& tool, const std::string& path, std::chrono::milliseconds delay,
              std::string users_json = "[]");
    ~SlowProxy();
    SlowProxy(const SlowProxy&) = delete;
    SlowProxy& operator=(const SlowProxy&) = delete;
    // Requests answered so far.
    uint64_t answered() const { return answered_.load(); }

private:
    void serve(int fd);
    int lfd_ = -1;
    std::chrono::milliseconds delay_;
    std::string users_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> answered_{0};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> serving_;  // joined on destruction
};

// ---- timed runs ----

// The request a connection sends next: (connection index, its call number) -> request bytes.
using RequestFn = std::function<std::string(int conn, uint64_t call)>;
// Whether a response counts as a success: (status, body).
using CheckFn = std::function<bool(int status, const std::string& body)>;

RequestFn same_request(std::string req);
bool http_ok(int status, const std::string& body);  // status 200
bool rpc_ok(int status, const std::string& body);   // status 200 with a "result"

struct Load {
    Endpoint at;
    RequestFn request;
    CheckFn ok = rpc_ok;
    int conns = 1;
    double seconds = 1;
    int cpu_pid = -1;  // the server whose CPU time per call is taken; -1: none
};

struct Result {
    double calls_per_sec = 0;
    double bytes_per_sec = 0;  // response bodies
    double p50_us = 0, p99_us = 0;
    double cpu_us_per_call = -1;  // the server's, a figure other load on the machine barely moves
    double switches_per_call = -1;  // the server's context switches
    uint64_t calls = 0, failures = 0;
    std::string first_failure;  // its first 200 bytes
};

// `conns` connections, one thread each, call for `seconds` after a 200 ms warm-up that is not
// recorded. Throws when a connection cannot be opened or breaks.
Result run_case(const Load& load);

// user.get of users 1 to 4 over `conns` connections of `server`'s rpc.sock for `seconds`: each run takes
// a range of callers of its own and each connection a new caller every 500 calls, so that no run finds a
// bucket an earlier one drained and no caller's bucket runs dry.
Result user_gets(const ServerProc& server, int conns, double seconds);

// Prints the user_gets results `rows` (a name each) as one table.
void print_user_gets(int conns, double seconds, std::initializer_list<std::pair<const char*, const Result*>> rows);

// Writes users 1 to 4 (whom user_gets asks for) into `db`, an open transaction on the server's
// database; with `member`, also that user, workspace 1 and its ticket 1 with him as its one member.
void seed_users(sqlite3* db, std::optional<uint64_t> member = std::nullopt);

// What loops of one request got back: answers with a result, refusals (-32005), other answers, and
// the bytes of them all.
struct LoopCounts {
    std::atomic<uint64_t> answered{0}, refused{0}, errors{0}, bytes{0};
};

// `conns` connections to `server`'s rpc.sock until `stop`, connection i sending `request(i)` again as
// soon as its answer is in; a refused call waits the retry time it is given, as a client of the
// server is told to.
void request_loops(const ServerProc& server, int conns, const std::function<std::string(int conn)>& request,
                   std::atomic<bool>& stop, LoopCounts& n);

// ---- verdicts ----

inline double ratio(double a, double b) { return b > 0 ? a / b : 0; }
inline const char* verdict(bool met, const char* missed = "BELOW TARGET") { return met ? "ok" : missed; }

}  // namespace bench
