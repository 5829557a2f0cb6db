// One TCP peer ([::1]) opens many connections and sends nothing on them; another account's user.get
// over rpc.sock must keep at least half of its rate alone, /health on a new rpc.sock connection must
// answer, and the server should hold no more of the peer's connections than its cap. Then a share
// full of idle keep-alive connections: a fresh connection's system.ping beside them must keep at
// least half of its rate alone (each one takes an idle connection's place). See bench/README.md.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "support.hpp"

namespace {

using json = nlohmann::json;
using bench::Clock;

struct Options {
    std::string bin = bench::default_server_bin();
    double seconds = 3.0;
    int conns = 8;       // user.get connections
    int idle = 20000;    // idle TCP connections opened by the one peer
    int server_nofile = 0;  // the server's descriptor limit once it is up; 0: the bench's less 2,048
    int fresh = 4;       // clients opening a fresh connection for every system.ping
    std::string part = "all";  // "flood", "fresh", both, or "memory" alone
    int memory_idle = 10000;   // the memory part: idle keep-alive connections on each listener
};

Options parse(int argc, char** argv) {
    Options o;
    bench::parse_args("idle_connections", "usage: idle_connections [--seconds S] [--conns N] [--idle N] [--server-nofile N] "
                      "[--fresh N] [--part all|flood|fresh|memory] [--memory-idle N] [--bin PATH]\n",
                      argc, argv,
                      {{"--seconds", &o.seconds},
                       {"--conns", &o.conns},
                       {"--idle", &o.idle},
                       {"--server-nofile", &o.server_nofile},
                       {"--fresh", &o.fresh},
                       {"--part", &o.part},
                       {"--memory-idle", &o.memory_idle},
                       {"--bin", &o.bin}});
    if (o.seconds <= 0 || o.conns < 1 || o.idle < 1 || o.fresh < 1 ||
        o.memory_idle < 1 || (o.part != "all" && o.part != "flood" && o.part != "fresh" && o.part != "memory"))
        bench::die("idle_connections", "bad arguments");
    return o;
}

void fill(const std::string& db_path) {
    auto c = db::Connection::open_file(db_path);
    c.exec("PRAGMA busy_timeout = 10000; BEGIN;");
    bench::seed_users(c.raw());
    c.exec("COMMIT;");
}

// The bench holds every idle connection and its own: as many descriptors as the system lets it.
// Returns the limit it got.
rlim_t raise_own_limit(rlim_t want) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    rlimit more{want, want};
    if (::setrlimit(RLIMIT_NOFILE, &more) == 0) return want;
    more = {rl.rlim_max, rl.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &more) == 0) return rl.rlim_max;
    return rl.rlim_cur;
}


// A non-blocking connect to [::1]:port; -1 when no descriptor or the connect failed at once.
int start_connect(uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Where the peer's connections stand: held by the server (connected, nothing to read), closed or
// reset by it, or still waiting in the kernel for the server to take them.
struct Standing {
    size_t held = 0, closed = 0, connecting = 0;
};
Standing standing(const std::vector<int>& fds) {
    std::vector<pollfd> p(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN | POLLOUT | POLLRDHUP, 0};
    ::poll(p.data(), p.size(), 0);
    Standing s;
    for (const auto& e : p) {
        if (e.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) ++s.closed;
        else if (e.revents & POLLOUT) ++s.held;
        else ++s.connecting;
    }
    return s;
}

// GET /health on a new rpc.sock connection within `timeout`; the milliseconds it took, -1 for no answer.
double health_ms(const std::string& sock, std::chrono::milliseconds timeout) {
    const auto t0 = Clock::now();
    int fd = bench::unix_connect(sock);
    if (fd < 0) return -1;
    const std::string req = bench::get_request("/health");
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return -1;
    }
    std::string got;
    char buf[4096];
    while (Clock::now() - t0 < timeout && got.find("\"version\"") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---- a fresh connection beside a full share of idle ones ----

// Whether the server has closed `fd`, without waiting.
bool closed_by_server(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Sends `req` and reads until the end of the answer's header and `needle` (or the peer closes, or
// 5 s pass); whether the answer was a 200 holding the needle.
bool ask(int fd, const std::string& req, const std::string& needle) {
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    std::string got;
    char buf[4096];
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (got.find(needle) == std::string::npos && Clock::now() < until) {
        pollfd p{fd, POLLIN, 50};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got.rfind("HTTP/1.1 200", 0) == 0 && got.find(needle) != std::string::npos;
}

struct Fresh {
    double per_sec = 0;  // pings answered
    uint64_t served = 0, refused = 0;
    double p50_us = 0, p99_us = 0;  // connect and ping
};

// `clients` threads, each opening a new TCP connection for every system.ping, for `seconds`. With
// `keep`, a served connection stays open and idle like the share's others, and is closed here
// once the server has closed it: the share stays full, so every newcomer needs an idle one's place.
Fresh fresh_pings(uint16_t port, int clients, double seconds, bool keep) {
    const std::string ping = bench::rpc_call("system.ping");
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(clients));
    std::vector<uint64_t> served(lat.size(), 0), refused(lat.size(), 0);
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < lat.size(); ++i) {
        threads.emplace_back([&, i] {
            std::deque<int> kept;
            while (Clock::now() < until) {
                const auto t0 = Clock::now();
                const int fd = bench::Endpoint{"tcp", "", port}.connect();
                if (fd < 0) {
                    ++refused[i];
                    continue;
                }
                const bool ok = ask(fd, ping, "\"result\"");
                if (ok) {
                    ++served[i];
                    lat[i].push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
                } else {
                    ++refused[i];
                }
                if (keep && ok) kept.push_back(fd);
                else ::close(fd);
                // The server gives back the longest idle first: this client's oldest.
                while (!kept.empty() && (kept.size() > 8192 || closed_by_server(kept.front()))) {
                    ::close(kept.front());
                    kept.pop_front();
                }
            }
            for (int fd : kept) ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    Fresh f;
    std::vector<uint32_t> all;
    for (size_t i = 0; i < lat.size(); ++i) {
        f.served += served[i];
        f.refused += refused[i];
        all.insert(all.end(), lat[i].begin(), lat[i].end());
    }
    f.per_sec = static_cast<double>(f.served) / seconds;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        f.p50_us = all[all.size() / 2];
        f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return f;
}

// A share of the places, filled with idle keep-alive connections (each has had one GET /health
// answered), next to a fresh connection's system.ping.
struct ShareCase {
    const char* name;
    std::vector<std::string> args;
    int share;  // idle connections that fill it
};

bool run_fresh(const Options& o) {
    const ShareCase cases[] = {
        {"the peer's share (256, the default)", {}, 256},
        // One peer address is all there is here: TCP's share is filled from it.
        {"TCP's share (1,536 of 2,048)", {"--max-connections", "2048", "--max-connections-per-peer", "1000000"}, 1536},
    };
    std::printf("\nsystem.ping, each on a fresh TCP connection from [::1], %d clients, %.1f s a case: answered/s, "
                "p50 us, p99 us (connect and ping), refused\n",
                o.fresh, o.seconds);
    bool met = true;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--auth-mode", "dev", "--lorimesh-bind", "[::1]:0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        bench::ServerProc server("idle_connections", o.bin, args);
        const Fresh alone = fresh_pings(server.port, o.fresh, o.seconds, false);
        std::vector<int> idle;
        const std::string health = bench::get_request("/health");
        for (int i = 0; i < c.share; ++i) {
            const int fd = bench::Endpoint{"tcp", "", server.port}.connect();
            if (fd < 0 || !ask(fd, health, "\"version\"")) bench::die("idle_connections", "cannot fill the share");
            idle.push_back(fd);
        }
        const Fresh beside = fresh_pings(server.port, o.fresh, o.seconds, true);
        size_t given_back = 0;
        for (int fd : idle) {
            if (closed_by_server(fd)) ++given_back;
            ::close(fd);
        }
        std::printf("  %s\n", c.name);
        auto row = [](const char* name, const Fresh& f) {
            std::printf("    %-32s %9.0f %9.0f %9.0f  refused %llu\n", name, f.per_sec, f.p50_us, f.p99_us,
                        static_cast<unsigned long long>(f.refused));
        };
        row("alone (free places)", alone);
        row("beside the full share", beside);
        const double r = bench::ratio(beside.per_sec, alone.per_sec);
        const bool ok = r >= 0.5 && alone.refused == 0;
        met = met && ok;
        std::printf("    the share's own %d idle connections closed for newcomers: %zu\n", c.share, given_back);
        std::printf("    fresh system.ping beside the full share / alone: %.2f (target >= 0.50) %s\n", r,
                    bench::verdict(ok));
    }
    return met;
}

long vm_rss_kb(int pid) { return bench::memory_kb(pid).rss_kb; }

// What an idle keep-alive connection costs the server: a fresh server, N connections each served
// one GET /health and left idle, over rpc.sock and then over TCP; its resident memory before and
// with them.
bool run_memory(const Options& o) {
    std::printf("\nidle keep-alive connections (each served one GET /health) on a fresh server: resident memory "
                "(VmRSS) before and with them\n");
    bool met = true;
    for (const bool tcp : {false, true}) {
        bench::ServerProc server("idle_connections", o.bin,
                                 {"--lorimesh-bind", "[::1]:0", "--max-connections-per-peer", "1000000"});
        const bench::Endpoint at = tcp ? server.tcp_endpoint() : server.rpc_endpoint();
        const long before = vm_rss_kb(server.pid);
        std::vector<std::unique_ptr<bench::Conn>> idle;
        idle.reserve(static_cast<size_t>(o.memory_idle));
        std::string body;
        const std::string req = bench::get_request("/health");
        try {
            for (int i = 0; i < o.memory_idle; ++i) {
                idle.push_back(std::make_unique<bench::Conn>(at));
                if (idle.back()->roundtrip(req, body) != 200) bench::die("idle_connections", "GET /health failed");
            }
        } catch (const std::exception& e) {
            bench::die("idle_connections", std::string("opening idle connections: ") + e.what());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long after = vm_rss_kb(server.pid);
        const double each = (after - before) / static_cast<double>(o.memory_idle);
        // 10,000 idle connections cost 3.6 kB each before the gate kept a record of them.
        const bool ok = before > 0 && after > 0 && each <= 3.6;
        met = met && ok;
        std::printf("  %-9s %.1f MB before, %.1f MB with %d (%.2f kB each; target <= 3.60) %s\n",
                    tcp ? "TCP" : "rpc.sock", before / 1024.0, after / 1024.0, o.memory_idle, each, bench::verdict(ok));
    }
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    if (o.part == "memory") {
        raise_own_limit(static_cast<rlim_t>(o.memory_idle) + 4096);
        return bench::exit_status(run_memory(o));
    }
    if (o.part == "fresh") {
        raise_own_limit(16384);
        return bench::exit_status(run_fresh(o));
    }
    // The server keeps the descriptor limit it was given; the bench then takes more for itself.
    bench::ServerProc server("idle_connections", o.bin, {"--auth-mode", "dev", "--lorimesh-bind", "[::1]:0"});
    fill(server.db_path);
    const rlim_t own = raise_own_limit(static_cast<rlim_t>(o.idle) + 4096);
    // The peer must be able to open more than the server may hold, whatever the machine lets the
    // bench have: the server's limit goes below the bench's.
    const rlim_t server_limit = o.server_nofile > 0 ? static_cast<rlim_t>(o.server_nofile) : own - std::min<rlim_t>(own / 2, 2048);
    const rlimit lowered{server_limit, server_limit};
    if (::prlimit(server.pid, RLIMIT_NOFILE, &lowered, nullptr) != 0)
        bench::die("idle_connections", "cannot set the server's open file limit");
    // Descriptors left for the bench's own connections when it cannot get more.
    const int idle_count = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(o.idle), own > 512 ? own - 512 : 0));
    std::printf("server %s; open file limit of the server %llu (set once it is up), of the bench %llu\n\n",
                o.bin.c_str(), static_cast<unsigned long long>(server_limit), static_cast<unsigned long long>(own));

    const bench::Result alone = bench::user_gets(server, o.conns, o.seconds);

    // The peer's connections, about as fast as the server takes them; a connect that fails at once
    // is counted and the next one tried.
    const size_t sockets_before = bench::sockets_of(server.pid);
    const auto t0 = Clock::now();
    std::vector<int> idle;
    idle.reserve(static_cast<size_t>(idle_count));
    int failed = 0;
    for (int i = 0; i < idle_count; ++i) {
        int fd = start_connect(server.port);
        if (fd < 0) ++failed;
        else idle.push_back(fd);
        // A backlog overrun drops handshakes the kernel retries only seconds later, or never: a
        // moment now and then lets the server take what came.
        if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the server has taken what it will take
    const double health = health_ms(server.sock, std::chrono::seconds(5));
    // The client waits for every answer: against a server that no longer answers rpc.sock the run
    // would never end.
    bench::Result beside;
    if (health >= 0) beside = bench::user_gets(server, o.conns, o.seconds);
    // A connect that met a full backlog looks connected to the bench while the kernel retries its
    // handshake, seconds apart, before the server can take it: wait until what the server holds
    // stops changing (a server without a first-byte limit keeps them all; one with it drops its
    // own 30 s after their accept).
    size_t server_sockets = bench::sockets_of(server.pid), peak = server_sockets;
    auto last_change = Clock::now();
    for (const auto until = Clock::now() + std::chrono::seconds(60);
         Clock::now() < until && Clock::now() - last_change < std::chrono::seconds(10);) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const size_t now = bench::sockets_of(server.pid);
        if (now != server_sockets) last_change = Clock::now();
        server_sockets = now;
        peak = std::max(peak, now);
    }
    const double settled_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const Standing st = standing(idle);
    const double health_after = health_ms(server.sock, std::chrono::seconds(5));
    for (int fd : idle) ::close(fd);

    std::printf("user.get at %d connections over rpc.sock, %.1f s a case: calls/s, p50 us, p99 us, server CPU us/call\n",
                o.conns, o.seconds);
    auto row = [](const char* name, const bench::Result& r) {
        std::printf("  %-34s %9.0f %9.0f %9.0f %9.0f  failures %llu\n", name, r.calls_per_sec, r.p50_us, r.p99_us,
                    r.cpu_us_per_call, static_cast<unsigned long long>(r.failures));
    };
    row("alone", alone);
    if (health >= 0) row("beside the idle connections", beside);
    else std::printf("  %-34s not run: /health on rpc.sock got no answer\n", "beside the idle connections");
    std::printf("idle TCP connections from [::1]: %d tried in %.1f s, %d failed at once; as the bench sees them: "
                "%zu open (the kernel's backlog and handshakes it retries included), %zu closed by the server, %zu "
                "still connecting\n",
                idle_count, open_s, failed, st.held, st.closed, st.connecting);
    std::printf("sockets the server holds (its accepted connections): %zu before, at most %zu with the idle "
                "connections, %zu %.0f s after the first of them\n",
                sockets_before, peak, server_sockets, settled_s);
    auto health_text = [](double ms) {
        return ms < 0 ? std::string("no answer in 5 s") : "answered in " + std::to_string(static_cast<int>(ms)) + " ms";
    };
    std::printf("/health on a new rpc.sock connection: %s before the user.get run, %s once the figures settled\n",
                health_text(health).c_str(), health_text(health_after).c_str());
    const double r = bench::ratio(beside.calls_per_sec, alone.calls_per_sec);
    bool met = r >= 0.5 && health >= 0 && health_after >= 0 && alone.failures == 0 && beside.failures == 0;
    std::printf("\nuser.get beside the idle connections / alone: %.2f (target >= 0.50) %s\n", r, bench::verdict(met));
    if (o.part == "all") met = run_fresh(o) && met;
    return bench::exit_status(met);
}
