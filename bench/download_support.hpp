/*
 * Starts a server process, sends it HTTP requests over a Unix socket and times the replies. A
 * ServerProc comes first, because its constructor returns only once the socket accepts
 * connections, and it has to outlive the calls made through its socket path. run_case gives each
 * thread its own Conn and its own result slots, so the threads share little more than a few atomic
 * flags, and it merges the slots after joining. Setup errors end the process through die, while a
 * failed connection or transfer throws from Conn.
 */
#pragma once
// Pieces shared by the benchmarks that drive the real server over rpc.sock: a server process on a
// temporary HOME, a keep-alive HTTP/1.1 connection with a minimal response reader, and a timed
// run of one request on N connections with its percentiles.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

// std::exit does not run the destructors of the callers' locals, so the temporary home of a
// ServerProc stays on disk with its log.
[[noreturn]] inline void die(const char* tool, const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n", tool, msg.c_str());
    std::exit(1);
}

// Returns a connected descriptor that the caller must close, or -1.
inline int unix_connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, which the copy below includes, so a path as
    // long as the field is already too long.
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

// One keep-alive HTTP/1.1 connection; responses must carry Content-Length (or have no body, as a
// 304 or a HEAD answer: pass `no_body`).
class Conn {
public:
    explicit Conn(const std::string& sock) : fd_(unix_connect(sock)) {
        if (fd_ < 0) throw std::runtime_error("connect " + sock + ": " + std::strerror(errno));
    }
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    Conn(const Conn&) = delete;

    // Sends the request, reads one response; returns its status, body in `body`.
    int roundtrip(const std::string& req, std::string& body, bool no_body = false) {
        // send may accept only part of the request, so the loop goes on from the first unsent
        // byte. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        for (size_t off = 0; off < req.size();) {
            ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            off += static_cast<size_t>(n);
        }
        size_t head_end;
        while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
        // The status code starts at index 9, right after "HTTP/1.1 ".
        const int status = std::atoi(buf_.c_str() + 9);
        size_t len = 0;
        std::string head = buf_.substr(0, head_end);
        // Header names are case-insensitive. Only this copy of the head is lowered; the body in
        // buf_ stays as received.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading line break ties the match to the start of a header line, so a longer name
        // ending in "content-length" does not match. The whole pattern is 17 characters, the
        // offset used to reach the number.
        auto p = head.find("\r\ncontent-length:");
        // A 304 or HEAD answer may state the length of a body it does not send, and waiting for
        // that body would block.
        if (p != std::string::npos && !no_body && status != 304) len = std::strtoul(head.c_str() + p + 17, nullptr, 10);
        while (buf_.size() < head_end + 4 + len) fill();
        body.assign(buf_, head_end + 4, len);
        // Removes just this response: with the head ending at 100 and 20 bytes of body, 124 bytes
        // go. Anything after them stays for the next call.
        buf_.erase(0, head_end + 4 + len);
        return status;
    }

private:
    // Blocks until some bytes arrive. End of stream and a receive error both throw, so the loops
    // in roundtrip cannot spin.
    void fill() {
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) throw std::runtime_error("connection closed by the server");
        buf_.append(tmp, static_cast<size_t>(n));
    }
    int fd_;
    std::string buf_;
};

// Each extra header must bring its own "\r\n", because the final one added here is the blank line
// that ends the head.
inline std::string get_request(const std::string& target, const std::string& extra_headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n";
}

inline std::string rpc_request(const std::string& body) {
    return "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Result {
    double calls_per_sec = 0;
    double bytes_per_sec = 0;  // response bodies
    double p50_us = 0, p99_us = 0;
    // Failed calls are counted in calls too, and their latencies are part of the percentiles.
    uint64_t calls = 0, failures = 0;
};

// `nconn` threads, one keep-alive connection each, send `req` in a loop: 200 ms warm-up, then
// `seconds` measured. `ok(status, body)` decides what counts as a failure.
inline Result run_case(const std::string& sock, const std::string& req, int nconn, double seconds,
                       const std::function<bool(int, const std::string&)>& ok) {
    // Each thread writes only its own index in these vectors, so they need no lock; they are read
    // after the joins.
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(nconn));
    std::vector<uint64_t> failures(static_cast<size_t>(nconn), 0), bytes(static_cast<size_t>(nconn), 0);
    std::atomic<bool> measuring{false}, stop{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < nconn; ++i) {
        threads.emplace_back([&, i] {
            Conn c(sock);
            std::string body;
            auto& mine = lat[static_cast<size_t>(i)];
            // Room for 200,000 samples up front, so that growing the vector does not disturb the
            // timed loop before that.
            mine.reserve(200000);
            // Counted only after connecting, so the warm-up starts when all connections are open.
            ready.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) {
                auto t0 = Clock::now();
                int status = c.roundtrip(req, body);
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
                // Tested when the reply is in: a call begun in the warm-up but answered during the
                // measurement counts, and one answered after it is dropped.
                if (!measuring.load(std::memory_order_relaxed)) continue;
                if (!ok(status, body)) ++failures[static_cast<size_t>(i)];
                bytes[static_cast<size_t>(i)] += body.size();
                mine.push_back(static_cast<uint32_t>(us));
            }
        });
    }
    while (ready.load() < nconn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    measuring = true;
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    // The rates divide by the time that really passed, since a sleep may last longer than asked.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto& t : threads) t.join();

    std::vector<uint32_t> all;
    Result r;
    uint64_t total_bytes = 0;
    for (size_t i = 0; i < lat.size(); ++i) {
        all.insert(all.end(), lat[i].begin(), lat[i].end());
        r.failures += failures[i];
        total_bytes += bytes[i];
    }
    std::sort(all.begin(), all.end());
    r.calls = all.size();
    r.calls_per_sec = static_cast<double>(all.size()) / elapsed;
    r.bytes_per_sec = static_cast<double>(total_bytes) / elapsed;
    // The samples are sorted, so an index is a rank: of 1,000 samples, p50 is index 500 and p99 is
    // index 990. Without samples both stay 0.
    if (!all.empty()) {
        r.p50_us = all[all.size() / 2];
        r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return r;
}

// The server binary on a fresh temporary HOME (removed at the end), its log in HOME/server.log.
struct ServerProc {
    std::string home, sock;
    int pid = -1;

    ServerProc(const char* tool, const std::string& bin, const std::vector<std::string>& args) {
        // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/mt-bench-XXXXXX";
        if (!mkdtemp(tmpl)) die(tool, "mkdtemp failed");
        home = tmpl;
        const std::string sockroot = home + "/s";
        // Must agree with the MIRN_SOCKET_DIR passed below. The short root under /tmp keeps the
        // path at 43 characters, well within a socket address.
        sock = sockroot + "/mirn_tavrin/rpc.sock";
        // A map, so that the settings below replace inherited ones instead of adding duplicates.
        // Entries are split at the first '=', as a value may contain more.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env["HOME"] = home;
        env["MIRN_SOCKET_DIR"] = sockroot;
        env["NO_COLOR"] = "1";
        // Settings from the caller's shell must not leak into the measured server.
        env.erase("SARVEL_AUTH_MODE");
        env.erase("MIRN_TAVRIN_LORIMESH_BIND");
        std::vector<std::string> envs;
        for (auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> envp;
        // These pointers refer into envs, which must not change from here until execve. The arrays
        // are built before the fork, so the child only has to open the log and execute the binary.
        for (auto& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text = {bin};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string log = home + "/server.log";
        pid = fork();
        if (pid == 0) {
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            execve(bin.c_str(), argv.data(), envp.data());
            // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied
            // from the parent.
            _exit(127);
        }
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                // waitpid has already reaped the child, so its pid must not be signalled or waited
                // for again.
                pid = -1;
                die(tool, "server exited during start-up; see " + log);
            }
            // Being able to connect is the sign of readiness; the probe connection is closed at
            // once.
            int fd = unix_connect(sock);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        die(tool, "server did not become ready");
    }
    ~ServerProc() {
        // The guard matters because kill with -1 would signal every process the user may signal.
        // Waiting for the child ensures it has ended before its home is removed.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int st;
            waitpid(pid, &st, 0);
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    ServerProc(const ServerProc&) = delete;
};

}  // namespace bench
