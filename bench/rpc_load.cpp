// Load generator for the RPC front: N keep-alive connections over rpc.sock calling GET /health,
// system.ping and rpc.health; an unrelated call while lookups hang on a stand-in identity proxy;
// then 1,000 idle keep-alive connections and the server's resident memory.
// Starts the real server itself on a temporary HOME in dev mode. See bench/README.md.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string bin = MIRN_TAVRIN_BIN;
    double seconds = 2.0;
    int idle = 1000;
    std::vector<int> conns = {1, 8, 64};
    int hang_lookups = 100;
    std::string sock;  // an already running server (for profiling); no memory step then
};

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "rpc_load: %s\n", msg.c_str());
    std::exit(1);
}

int unix_connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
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

// One keep-alive HTTP/1.1 connection with a minimal response reader (Content-Length bodies).
class Conn {
public:
    explicit Conn(const std::string& sock) : fd_(unix_connect(sock)) {
        if (fd_ < 0) throw std::runtime_error("connect " + sock + ": " + std::strerror(errno));
    }
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    Conn(const Conn&) = delete;

    // Sends the request, reads one response; returns its status, body in `body`.
    int roundtrip(const std::string& req, std::string& body) {
        size_t off = 0;
        while (off < req.size()) {
            ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            off += static_cast<size_t>(n);
        }
        size_t head_end;
        while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
        int status = std::atoi(buf_.c_str() + 9);
        size_t len = 0;
        std::string head = buf_.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto p = head.find("\r\ncontent-length:");
        if (p != std::string::npos) len = std::strtoul(head.c_str() + p + 17, nullptr, 10);
        while (buf_.size() < head_end + 4 + len) fill();
        body.assign(buf_, head_end + 4, len);
        buf_.erase(0, head_end + 4 + len);
        return status;
    }

private:
    void fill() {
        char tmp[16384];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) throw std::runtime_error("connection closed by the server");
        buf_.append(tmp, static_cast<size_t>(n));
    }
    int fd_;
    std::string buf_;
};

std::string get_request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

std::string rpc_request(const std::string& method) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"}";
    return "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Result {
    double calls_per_sec = 0;
    double p50_us = 0, p99_us = 0;
    uint64_t calls = 0, failures = 0;
};

Result run_case(const std::string& sock, const std::string& req, bool is_rpc, int nconn, double seconds) {
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(nconn));
    std::vector<uint64_t> failures(static_cast<size_t>(nconn), 0);
    std::atomic<bool> measuring{false}, stop{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < nconn; ++i) {
        threads.emplace_back([&, i] {
            Conn c(sock);
            std::string body;
            auto& mine = lat[static_cast<size_t>(i)];
            mine.reserve(200000);
            ready.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) {
                auto t0 = Clock::now();
                int status = c.roundtrip(req, body);
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
                bool ok = status == 200 && (!is_rpc || body.find("\"result\"") != std::string::npos);
                if (!measuring.load(std::memory_order_relaxed)) continue;
                if (!ok) ++failures[static_cast<size_t>(i)];
                mine.push_back(static_cast<uint32_t>(us));
            }
        });
    }
    while (ready.load() < nconn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // warm-up, not recorded
    measuring = true;
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto& t : threads) t.join();

    std::vector<uint32_t> all;
    Result r;
    for (size_t i = 0; i < lat.size(); ++i) {
        all.insert(all.end(), lat[i].begin(), lat[i].end());
        r.failures += failures[i];
    }
    std::sort(all.begin(), all.end());
    r.calls = all.size();
    r.calls_per_sec = static_cast<double>(all.size()) / elapsed;
    if (!all.empty()) {
        r.p50_us = all[all.size() / 2];
        r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return r;
}

long vm_rss_kb(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// A stand-in identity proxy that takes every connection and never answers; it holds them until
// it is destroyed.
class HangingProxy {
public:
    explicit HangingProxy(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (lfd_ < 0 || path.size() >= sizeof addr.sun_path) die("hanging proxy: cannot make a socket");
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd_, SOMAXCONN) != 0)
            die("hanging proxy: cannot listen on " + path + ": " + std::strerror(errno));
        thread_ = std::thread([this] {
            for (;;) {
                int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;  // the listener was shut down
                }
                held_.push_back(fd);
                accepted_.fetch_add(1);
            }
        });
    }
    ~HangingProxy() {
        ::shutdown(lfd_, SHUT_RDWR);
        thread_.join();
        ::close(lfd_);
        for (int fd : held_) ::close(fd);
    }
    HangingProxy(const HangingProxy&) = delete;
    uint64_t accepted() const { return accepted_.load(); }

private:
    int lfd_ = -1;
    std::thread thread_;
    std::vector<int> held_;  // touched by the accept thread only until it has been joined
    std::atomic<uint64_t> accepted_{0};
};

struct ServerProc {
    std::string home, sock;
    int pid = -1;

    ServerProc(const std::string& bin) {
        char tmpl[] = "/tmp/mt-bench-XXXXXX";
        if (!mkdtemp(tmpl)) die("mkdtemp failed");
        home = tmpl;
        std::string sockroot = home + "/s";
        sock = sockroot + "/mirn_tavrin/rpc.sock";
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env["HOME"] = home;
        env["MIRN_SOCKET_DIR"] = sockroot;
        env["NO_COLOR"] = "1";
        env.erase("SARVEL_AUTH_MODE");
        env.erase("MIRN_TAVRIN_LORIMESH_BIND");
        std::vector<std::string> envs;
        for (auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string log = home + "/server.log";
        pid = fork();
        if (pid == 0) {
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            const char* argv[] = {bin.c_str(), "--auth-mode", "dev", nullptr};
            execve(bin.c_str(), const_cast<char**>(argv), envp.data());
            _exit(127);
        }
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                die("server exited during start-up; see " + log);
            }
            int fd = unix_connect(sock);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        die("server did not become ready");
    }
    ~ServerProc() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int st;
            waitpid(pid, &st, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
};

Options parse(int argc, char** argv) {
    Options o;
    if (const char* b = std::getenv("MIRN_TAVRIN_BIN")) o.bin = b;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--seconds") o.seconds = std::atof(next().c_str());
        else if (a == "--idle") o.idle = std::atoi(next().c_str());
        else if (a == "--bin") o.bin = next();
        else if (a == "--hang-lookups") o.hang_lookups = std::atoi(next().c_str());
        else if (a == "--sock") o.sock = next();
        else if (a == "--conns") {
            o.conns.clear();
            std::string list = next();
            for (size_t p = 0; p < list.size();) {
                size_t c = list.find(',', p);
                o.conns.push_back(std::atoi(list.substr(p, c - p).c_str()));
                p = c == std::string::npos ? list.size() : c + 1;
            }
        } else if (a == "-h" || a == "--help") {
            std::printf("usage: rpc_load [--seconds S] [--conns 1,8,64] [--hang-lookups N] [--idle N] "
                        "[--bin PATH | --sock RPC_SOCK]\n");
            std::exit(0);
        } else {
            die("unknown argument " + a);
        }
    }
    if (o.seconds <= 0) die("--seconds must be positive");
    if (o.hang_lookups < 0) die("--hang-lookups must not be negative");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    // Room for the idle connections on both ends (the server inherits the limit).
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    std::optional<ServerProc> own;
    std::string sock = opt.sock;
    int pid = -1;
    if (sock.empty()) {
        own.emplace(opt.bin);
        sock = own->sock;
        pid = own->pid;
        std::printf("server: %s (pid %d, --auth-mode dev), %.1f s per case\n\n", opt.bin.c_str(), pid, opt.seconds);
    } else {
        std::printf("server: already running at %s, %.1f s per case\n\n", sock.c_str(), opt.seconds);
    }
    std::printf("%-14s %5s %12s %10s %10s %9s\n", "case", "conns", "calls/s", "p50 us", "p99 us", "failures");

    struct Kind {
        const char* name;
        std::string req;
        bool rpc;
    };
    const Kind kinds[] = {
        {"GET /health", get_request("/health"), false},
        {"system.ping", rpc_request("system.ping"), true},
        {"rpc.health", rpc_request("rpc.health"), true},
    };
    std::vector<std::pair<int, double>> ratios;
    bool all_ok = true;
    for (int n : opt.conns) {
        double health = 0, ping = 0;
        for (const auto& k : kinds) {
            Result r;
            try {
                r = run_case(sock, k.req, k.rpc, n, opt.seconds);
            } catch (const std::exception& e) {
                die(std::string(k.name) + " with " + std::to_string(n) + " connections: " + e.what());
            }
            std::printf("%-14s %5d %12.0f %10.0f %10.0f %9llu\n", k.name, n, r.calls_per_sec, r.p50_us, r.p99_us,
                        static_cast<unsigned long long>(r.failures));
            std::fflush(stdout);
            if (r.failures) all_ok = false;
            if (std::string(k.name) == "GET /health") health = r.calls_per_sec;
            if (std::string(k.name) == "system.ping") ping = r.calls_per_sec;
        }
        ratios.emplace_back(n, health > 0 ? ping / health : 0);
    }
    std::printf("\nratio system.ping / GET /health (target >= 0.80):\n");
    for (auto [n, r] : ratios) {
        std::printf("  N=%-3d %.2f %s\n", n, r, r >= 0.8 ? "ok" : "BELOW TARGET");
        if (r < 0.8) all_ok = false;
    }

    if (pid < 0) return all_ok ? 0 : 3;

    if (opt.hang_lookups > 0) {
        // workspace.list runs on the RPC pool like the lookups; with them held by a proxy that never
        // answers it must keep its pace. The lookup clients ask again 100 ms after each answer, so
        // their load is waiting, not CPU.
        const int conns = 8;
        const std::string unrelated = rpc_request("workspace.list");
        Result base, held;
        uint64_t answered = 0, proxy_conns = 0;
        std::atomic<uint64_t> lookup_failures{0};
        try {
            base = run_case(sock, unrelated, true, conns, opt.seconds);
            HangingProxy proxy(own->home + "/s/mirn_proxy/rpc.sock");
            std::atomic<bool> stop{false};
            std::atomic<uint64_t> done{0};
            std::vector<std::thread> lookups;
            for (int i = 0; i < opt.hang_lookups; ++i)
                lookups.emplace_back([&] {
                    try {
                        Conn c(sock);
                        std::string body;
                        const auto req = rpc_request("sarvel.users.available");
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
            held = run_case(sock, unrelated, true, conns, opt.seconds);
            answered = done.load() - done_before;
            proxy_conns = proxy.accepted();
            stop = true;
            for (auto& t : lookups) t.join();  // the last ones end with the 3-second proxy limit
        } catch (const std::exception& e) {
            die(std::string("hanging-proxy case: ") + e.what());
        }
        const double ratio = base.calls_per_sec > 0 ? held.calls_per_sec / base.calls_per_sec : 0;
        std::printf("\nworkspace.list with %d lookup clients on a proxy that never answers (%llu lookups answered, "
                    "%llu proxy connections):\n",
                    opt.hang_lookups, static_cast<unsigned long long>(answered),
                    static_cast<unsigned long long>(proxy_conns));
        std::printf("%-14s %5s %12s %10s %10s %9s\n", "case", "conns", "calls/s", "p50 us", "p99 us", "failures");
        for (auto [name, r] : {std::pair{"no proxy", base}, std::pair{"proxy hangs", held}})
            std::printf("%-14s %5d %12.0f %10.0f %10.0f %9llu\n", name, conns, r.calls_per_sec, r.p50_us, r.p99_us,
                        static_cast<unsigned long long>(r.failures));
        std::printf("ratio proxy hangs / no proxy (target >= 0.50): %.2f %s\n", ratio,
                    ratio >= 0.5 ? "ok" : "BELOW TARGET");
        if (lookup_failures.load()) std::printf("failed lookup calls: %llu\n", static_cast<unsigned long long>(lookup_failures.load()));
        if (ratio < 0.5 || base.failures || held.failures || lookup_failures.load()) all_ok = false;
    }

    long before = vm_rss_kb(pid);
    std::vector<std::unique_ptr<Conn>> idle;
    idle.reserve(static_cast<size_t>(opt.idle));
    try {
        std::string body;
        auto req = get_request("/health");
        for (int i = 0; i < opt.idle; ++i) {
            idle.push_back(std::make_unique<Conn>(sock));
            if (idle.back()->roundtrip(req, body) != 200) die("idle connection setup: GET /health failed");
        }
    } catch (const std::exception& e) {
        die("opening idle connections (" + std::to_string(idle.size()) + " open): " + e.what());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = vm_rss_kb(pid);
    std::printf("\nresident memory (VmRSS): %.1f MB before, %.1f MB with %d idle keep-alive connections (target < 64 MB) %s\n",
                before / 1024.0, after / 1024.0, opt.idle, after >= 0 && after < 64 * 1024 ? "ok" : "ABOVE TARGET");
    if (after < 0 || after >= 64 * 1024) all_ok = false;
    idle.clear();
    return all_ok ? 0 : 3;
}
