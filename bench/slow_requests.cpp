// Two ways a connection's place can be lost to others, each against its target:
// "race": one peer's share (8) used by 8 keep-alive clients that pause 0-2 ms between calls while
// newcomers of the same peer connect in a loop, each taking an idle connection's place. A call
// written into a connection the server closes before answering it is lost; target: fewer than 1 in
// 1,000 sent calls unanswered.
// "slow": loopback addresses (127.0.0.2 on) fill TCP's share with requests that send a header
// declaring 2,000,000 bytes, then one body byte every 10 s, reopened when cut; beside them fresh
// peers (127.0.1.x, one connection each) ask GET /health; target: at least 90 % answered, and a
// 1.2 MB upload at 48 KB/s and a download read at 2 KB/s beside them complete. See bench/README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using bench::Clock;
constexpr const char* TOOL = "slow_requests";

struct Options {
    std::string bin = bench::default_server_bin();
    std::string part = "all";  // "race", "slow" or both
    double seconds = 10.0;     // the race
    int clients = 8;           // the race: keep-alive clients of the one peer (its share)
    bool no_check = false;     // the race: clients send without looking whether the server closed
    double slow_seconds = 60.0;
    int max_connections = 2048;  // the slow part: TCP's share is 3/4 of it (events.sock and rpc.sock an eighth each)
    int attackers = 9;           // addresses of 256 connections each
};

Options parse(int argc, char** argv) {
    Options o;
    // The values given here are written straight into o, so the defaults in Options stand for
    // whatever is not on the command line; --no-check takes no value and only runs its function.
    bench::parse_args(TOOL,
                      "usage: slow_requests [--part all|race|slow] [--seconds S] [--clients N] [--no-check] [--slow-seconds S] "
                      "[--max-connections N] [--attackers N] [--bin PATH]\n",
                      argc, argv,
                      {{"--part", &o.part},
                       {"--seconds", &o.seconds},
                       {"--clients", &o.clients},
                       {"--no-check", std::function<void()>([&o] { o.no_check = true; })},
                       {"--slow-seconds", &o.slow_seconds},
                       {"--max-connections", &o.max_connections},
                       {"--attackers", &o.attackers},
                       {"--bin", &o.bin}});
    // Checked once here, so the code below can divide by these numbers and size its vectors from
    // them without looking again.
    if (o.seconds <= 0 || o.clients < 1 || o.slow_seconds <= 0 || o.max_connections < 16 || o.attackers < 1 ||
        (o.part != "all" && o.part != "race" && o.part != "slow"))
        bench::die(TOOL, "bad arguments");
    return o;
}

// Raises only the soft limit on open files, which a process may do without privilege up to its
// hard limit. The slow part alone opens 9 x 256 = 2304 sockets by default, more than the soft
// limit of 1024 that is common on Linux. Failure is not reported: the run goes on with the limit
// it has.
void raise_own_limit(rlim_t want) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    // setrlimit refuses a soft limit above the hard one, so the wish is cut down to what is
    // allowed.
    rlimit more{std::min(want, rl.rlim_max), rl.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &more);
}

// A TCP connection to 127.0.0.1:port from `source` (any 127/8 address), non-blocking when asked.
int connect_from(const char* source, uint16_t port, bool nonblocking) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    // The port stays 0: only the address is chosen here, and the kernel picks the port.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &src.sin_addr);
    // With this option bind fixes the address but leaves the choice of port to connect, when the
    // destination is known too. Otherwise each bind would reserve an ephemeral port at once, and
    // thousands of connections could run out of them sooner.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // Binding before connecting is what makes one process look like many peers: the server sees
    // this source address. Linux treats the whole of 127/8 as local, so the addresses need no
    // setup.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally ends with EINPROGRESS, which is no failure. Such a caller
    // gets a descriptor that may not be connected yet and learns the outcome from a later send or
    // poll.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The caller owns the descriptor and closes it; on every failure above it has been closed
    // already and -1 is returned.
    return fd;
}

// Repeats send until all bytes are handed over, since one call may take only part of them. True
// means the kernel has accepted the bytes, not that the server has read them. Meant for blocking
// sockets: on a non-blocking one a full buffer would end it with false.
bool send_all(int fd, const std::string& s) {
    for (size_t off = 0; off < s.size();) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Set only where recv fails in read_answer, and 0 otherwise, as when the deadline passes. Each
// client thread has its own copy, which it uses as the index into failures_by and then puts back
// to 0, so that an old reason is not counted for the next call.
thread_local int last_failure = 0;  // 1 EOF, 2 reset, 3 another error
std::atomic<uint64_t> failures_by[4];

// One whole answer (Content-Length) read by `deadline`; false when the connection ends first.
bool read_answer(int fd, std::string& buf, Clock::time_point deadline, bool* closed_after = nullptr) {
    char tmp[65536];
    for (;;) {
        // The buffer is searched before the socket is read, because it may already hold a whole
        // answer left over from the previous read.
        const size_t head = buf.find("\r\n\r\n");
        if (head != std::string::npos) {
            std::string lower = buf.substr(0, head);
            // Header names may come in any case, so a lowered copy is searched. The cast to
            // unsigned char is needed because tolower is undefined for negative values.
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto p = lower.find("\r\ncontent-length:");
            // The 17 is the length of the searched text, line break included; strtoul skips the
            // blank after it and stops at the end of the line. The leading line break keeps the
            // name from matching in the middle of another header. Without the header the body
            // counts as empty.
            const size_t len = p == std::string::npos ? 0 : std::strtoul(lower.c_str() + p + 17, nullptr, 10);
            // The 4 is the blank line's two line breaks: with the header ending at 100 and a
            // length of 20, the answer is whole once 124 bytes are there.
            if (buf.size() >= head + 4 + len) {
                if (closed_after) *closed_after = lower.find("\r\nconnection: close") != std::string::npos;
                // Only this answer is removed; bytes after it stay in the buffer for the next call
                // on the same connection.
                buf.erase(0, head + 4 + len);
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // Waits at most a second at a time. A timeout or an interrupted poll only leads back to
        // the deadline check above, so neither is taken for a failure.
        if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 1000))) <= 0) continue;
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) {
            last_failure = n == 0 ? 1 : (errno == ECONNRESET ? 2 : 3);
            return false;
        }
        buf.append(tmp, static_cast<size_t>(n));
    }
}

// Whether the server has closed the idle connection: what a connection pool checks before reuse.
bool dropped(int fd) {
    // A zero timeout makes this a look without waiting. It holds only between calls, when no
    // answer is outstanding: then anything readable counts as the end of the connection. Hang-ups
    // and errors are reported by poll without being asked for.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0;
}

// ---- the race -----------------------------------------------------------------------------------

bool run_race(const Options& o) {
    // The share is set to the number of clients, so that they can fill it by themselves and a
    // newcomer has to take a place from one of them. Port 0 lets the system choose a free port,
    // which is then read from server.port.
    bench::ServerProc server(TOOL, o.bin,
                             {"--lorimesh-bind", "127.0.0.1:0", "--max-connections-per-peer", std::to_string(o.clients)});
    const std::string ping = bench::rpc_call("system.ping");
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0}, answered{0}, lost{0}, refused_clients{0}, reconnects{0}, newcomers{0}, refused{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < o.clients; ++c)
        threads.emplace_back([&, c] {
            // A fixed seed for each client (1, 7920, 15839 and so on) gives each its own sequence
            // of pauses, the same in every run.
            std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 1);
            std::uniform_int_distribution<int> pause_us(0, 2000);
            int fd = -1;
            bool reused = false;  // the connection has had an answer: not a newcomer the server may refuse
            std::string buf;
            while (!stop) {
                // This look narrows the race but cannot end it: the server may still close the
                // connection between the look and the send. With --no-check the look is left out
                // and the loss shows in full.
                if (fd >= 0 && !o.no_check && dropped(fd)) {
                    ::close(fd);
                    fd = -1;
                }
                if (fd < 0) {
                    fd = connect_from("127.0.0.1", server.port, false);
                    // Bytes from the old connection would otherwise be read as the start of an
                    // answer on the new one.
                    buf.clear();
                    reused = false;
                    reconnects.fetch_add(1);
                    if (fd < 0) continue;
                }
                // Counted before the send, and each pass then ends in exactly one of answered,
                // lost or refused_clients, so after the join these three add up to sent.
                sent.fetch_add(1);
                bool closed_after = false;
                if (send_all(fd, ping) && read_answer(fd, buf, Clock::now() + std::chrono::seconds(10), &closed_after)) {
                    answered.fetch_add(1);
                    reused = true;
                    // The server has announced that it will close, so the connection is given up
                    // now; sending on it again would count as a lost call that no race caused.
                    if (closed_after) {
                        ::close(fd);
                        fd = -1;
                    }
                } else {
                    (reused ? lost : refused_clients).fetch_add(1);
                    failures_by[last_failure].fetch_add(1);
                    last_failure = 0;
                    ::close(fd);
                    fd = -1;
                }
                // During this pause the connection is idle, and that is when a newcomer can take
                // its place.
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
            }
            if (fd >= 0) ::close(fd);
        });
    // One newcomer at a time, without a pause: it connects, makes one call and closes, so places
    // are asked for again and again throughout the race.
    threads.emplace_back([&] {
        std::string buf;
        while (!stop) {
            int fd = connect_from("127.0.0.1", server.port, false);
            if (fd < 0) continue;
            buf.clear();
            newcomers.fetch_add(1);
            if (!send_all(fd, ping) || !read_answer(fd, buf, Clock::now() + std::chrono::seconds(10))) refused.fetch_add(1);
            ::close(fd);
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    stop = true;
    // The threads use this function's locals by reference, so they must end before it returns. A
    // thread waiting for an answer sees stop only after its wait, which can take up to 10 s.
    for (auto& t : threads) t.join();
    // A call on a connection refused at its accept (the share held no idle one) is the refusal a
    // newcomer may meet; what must not happen is a call lost on a connection that was being served.
    const double ratio = sent ? static_cast<double>(lost) / static_cast<double>(sent) : 1.0;
    // A run that sent nothing does not pass. Of 50,000 sent calls 49 lost meet the target
    // (0.00098), 50 do not (0.001).
    const bool met = sent > 0 && ratio < 0.001;
    std::printf("race: %d keep-alive clients of one peer (its share), pausing 0-2 ms, %s, and newcomers in a loop, %.1f s\n",
                o.clients, o.no_check ? "sending without a look at the connection" : "each looking before it sends",
                o.seconds);
    std::printf("  calls sent %llu, answered %llu; unanswered on a connection already served %llu (%.4f %%; target "
                "< 0.1 %%) %s; on a new connection the share refused %llu\n",
                static_cast<unsigned long long>(sent.load()), static_cast<unsigned long long>(answered.load()),
                static_cast<unsigned long long>(lost.load()), 100.0 * ratio, bench::verdict(met),
                static_cast<unsigned long long>(refused_clients.load()));
    std::printf("  lost calls saw: no answer in time %llu, the server's close %llu, a reset %llu, another error %llu\n",
                static_cast<unsigned long long>(failures_by[0].load()), static_cast<unsigned long long>(failures_by[1].load()),
                static_cast<unsigned long long>(failures_by[2].load()), static_cast<unsigned long long>(failures_by[3].load()));
    std::printf("  client connections opened %llu; newcomers %llu, of which closed unanswered %llu\n",
                static_cast<unsigned long long>(reconnects.load()), static_cast<unsigned long long>(newcomers.load()),
                static_cast<unsigned long long>(refused.load()));
    return met;
}

// ---- slow requests ------------------------------------------------------------------------------

struct Attacker {
    // A value of -1 marks a free slot, which the next pass of the attack loop fills with a new
    // connection.
    int fd = -1;
    int addr = 0;
    bool headed = false;
    // When the next body byte is due; it has a meaning only once the header is out.
    Clock::time_point next{};
};

bool run_slow(const Options& o) {
    bench::ServerProc server(TOOL, o.bin,
                             {"--lorimesh-bind", "127.0.0.1:0", "--max-connections", std::to_string(o.max_connections)});
    // With 2048 this is 2048 - 2 x 256 = 1536. The eighths are rounded down first, so for a number
    // not divisible by 8 the share comes out slightly above three quarters.
    const int tcp_share = o.max_connections - 2 * (o.max_connections / 8);
    const int per_addr = 256;
    // By default 9 x 256 = 2304 slots for a share of 1536, so there are more connections asking
    // than places, and a freed place is soon wanted again.
    const int slots = o.attackers * per_addr;
    // At one byte every 10 s a body of this declared length never gets complete within the run, so
    // the server is left waiting for the rest.
    const std::string head =
        "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n";
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> opened{0}, cut{0};
    std::atomic<int> holding{0};

    // All attackers in one thread: non-blocking connects, a header once connected, then a byte every 10 s.
    std::thread attack([&] {
        std::vector<Attacker> a(static_cast<size_t>(slots));
        for (size_t i = 0; i < a.size(); ++i) a[i].addr = 2 + static_cast<int>(i) / per_addr;
        char drain[4096];
        while (!stop) {
            const auto now = Clock::now();
            std::vector<pollfd> p;
            std::vector<size_t> which;
            int held = 0;
            for (size_t i = 0; i < a.size(); ++i) {
                Attacker& x = a[i];
                if (x.fd < 0) {
                    const std::string src = "127.0.0." + std::to_string(x.addr);
                    x.fd = connect_from(src.c_str(), server.port, true);
                    x.headed = false;
                    x.next = now;
                    if (x.fd >= 0) opened.fetch_add(1);
                    continue;
                }
                if (!x.headed) {
                    // While the connection is still being set up the send fails, headed stays
                    // false, and the next pass tries again. No separate wait for the end of the
                    // connect is needed.
                    if (::send(x.fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                        static_cast<ssize_t>(head.size())) {
                        x.headed = true;
                        x.next = now + std::chrono::seconds(10);
                    }
                } else if (now >= x.next) {
                    ::send(x.fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    x.next = now + std::chrono::seconds(10);
                }
                if (x.headed) ++held;
                p.push_back({x.fd, POLLIN | POLLRDHUP, 0});
                // Slots without a connection are left out of p, so its positions differ from those
                // in a; which[k] leads from p[k] back to its slot.
                which.push_back(i);
            }
            // Published once per pass, as a whole count, because the main thread waits on it
            // before it starts the fresh peers.
            holding = held;
            ::poll(p.data(), p.size(), 20);
            for (size_t k = 0; k < p.size(); ++k) {
                if (!(p[k].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) continue;
                Attacker& x = a[which[k]];
                const ssize_t n = ::recv(x.fd, drain, sizeof drain, MSG_DONTWAIT);
                // Data alone does not end the connection. An end of stream, an error or a hang-up
                // falls through to the close, and the slot is opened again in the next pass.
                if (n > 0 && !(p[k].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;  // an answer; the close follows
                ::close(x.fd);
                x.fd = -1;
                cut.fetch_add(1);
            }
        }
        for (auto& x : a)
            if (x.fd >= 0) ::close(x.fd);
    });

    // A 1.2 MB upload at 48 KB/s and a download read at 2 KB/s, beside the attack.
    std::atomic<int> upload_status{0}, download_ok{0};
    std::thread upload([&] {
        // The delay lets the attack start taking its places first. This upload and the download
        // below use addresses of their own, apart from the attacking and the fresh ones.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // The JSON text is 47 bytes long, and the blanks fill the body up to exactly 1,200,000.
        // JSON allows white space after the value, so it remains a valid call.
        const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"system.ping"})" + std::string(1200000 - 47, ' ');
        int fd = connect_from("127.0.2.1", server.port, false);
        if (fd < 0) return;
        const std::string req = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n";
        bool ok = send_all(fd, req);
        const auto t0 = Clock::now();
        // 4800 bytes every 100 ms make 48 KB/s: 250 pieces in 25 s. Each wake-up is reckoned from
        // t0 and not from the last send, so delays do not add up and lower the rate.
        for (size_t off = 0; ok && off < body.size(); off += 4800) {
            ok = send_all(fd, body.substr(off, 4800));
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100) * static_cast<int>(off / 4800 + 1));
        }
        std::string buf;
        if (ok && read_answer(fd, buf, Clock::now() + std::chrono::seconds(30))) upload_status = 200;
        ::close(fd);
    });
    std::thread download([&] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        int fd = connect_from("127.0.2.2", server.port, false);
        if (fd < 0) return;
        // A small receive buffer keeps the kernel from taking in much of the answer ahead of the
        // slow reads, so that the server itself feels the slow reader.
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (!send_all(fd, bench::get_request("/openrpc.json"))) return;
        std::string buf;
        char tmp[200];
        // The full size of the answer, header included; 0 until the header is complete and its
        // length is known.
        size_t need = 0;
        // One read of at most 200 bytes every 100 ms gives at most about 240,000 bytes in these
        // 120 s, so a larger answer could not complete.
        for (const auto until = Clock::now() + std::chrono::seconds(120); Clock::now() < until;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) break;
            buf.append(tmp, static_cast<size_t>(n));
            if (!need) {
                const size_t h = buf.find("\r\n\r\n");
                // Here the name is matched exactly as spelled, unlike in read_answer; the 16 is
                // its length with colon and blank.
                const auto cl = buf.find("Content-Length: ");
                if (h != std::string::npos && cl != std::string::npos) need = h + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
            }
            if (need && buf.size() >= need) {
                download_ok = static_cast<int>(buf.size());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 2 KB/s
        }
        ::close(fd);
    });

    // Fresh peers once the attack holds its places, each its own address, one every 200 ms.
    for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until && holding < tcp_share;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Taken before the first fresh peer connects, whether the share was filled or the 30 s ran
    // out, so the report shows how far the attack had got.
    const size_t held_at_start = bench::sockets_of(server.pid);
    uint64_t tried = 0, answered = 0;
    const auto t0 = Clock::now();
    int next_addr = 0;
    std::vector<std::thread> fresh;
    std::atomic<uint64_t> ok{0};
    while (Clock::now() - t0 < std::chrono::duration<double>(o.slow_seconds)) {
        const int n = next_addr++;
        ++tried;
        // Each peer has its own thread, so a slow answer does not delay the next one. The number
        // is captured by value because next_addr moves on while the thread runs.
        fresh.emplace_back([&, n] {
            const std::string src = "127.0.1." + std::to_string(1 + n % 250);
            int fd = connect_from(src.c_str(), server.port, false);
            // A failed connect leaves ok as it is, but was already counted in tried, so it lowers
            // the share.
            if (fd < 0) return;
            std::string buf;
            if (send_all(fd, bench::get_request("/health")) && read_answer(fd, buf, Clock::now() + std::chrono::seconds(10)))
                ok.fetch_add(1);
            ::close(fd);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (auto& t : fresh) t.join();
    answered = ok;
    upload.join();
    download.join();
    // The attack is stopped only after the fresh peers, the upload and the download have ended;
    // stopping it sooner would let the last of them run without the load they are measured under.
    stop = true;
    attack.join();

    const double share = tried ? static_cast<double>(answered) / static_cast<double>(tried) : 0;
    // All three must hold. With 300 fresh peers, about what 60 s at one every 200 ms gives, at
    // least 270 must be answered.
    const bool met = share >= 0.9 && upload_status == 200 && download_ok > 0;
    std::printf("slow requests: %d addresses x %d connections (TCP's share %d of %d), a header of 2,000,000 declared "
                "bytes then a byte every 10 s, reopened when cut; the server held %zu sockets when the fresh peers began\n",
                o.attackers, per_addr, tcp_share, o.max_connections, held_at_start);
    std::printf("  attack connections opened %llu, cut by the server %llu\n",
                static_cast<unsigned long long>(opened.load()), static_cast<unsigned long long>(cut.load()));
    std::printf("  fresh peers answered %llu of %llu in %.0f s (%.1f %%; target >= 90 %%)\n",
                static_cast<unsigned long long>(answered), static_cast<unsigned long long>(tried), o.slow_seconds,
                100.0 * share);
    // The string built for the byte count is a temporary that lives until printf has returned, so
    // its c_str stays valid for the call.
    std::printf("  1.2 MB upload at 48 KB/s: %s; /openrpc.json read at 2 KB/s: %s\n",
                upload_status == 200 ? "answered" : "NOT answered",
                download_ok > 0 ? ("complete, " + std::to_string(download_ok.load()) + " bytes").c_str() : "NOT complete");
    std::printf("  %s\n", bench::verdict(met));
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // A write to a closed pipe or socket then returns an error instead of ending the program, also
    // where MSG_NOSIGNAL is not given.
    signal(SIGPIPE, SIG_IGN);
    // Done before either part starts its server, since a child process inherits the limit and
    // needs descriptors for the same connections.
    raise_own_limit(65536);
    bool met = true;
    if (o.part != "slow") met = run_race(o) && met;
    // The part stands on the left of the && so that it runs even when the race has missed its
    // target; the other way round it would be skipped.
    if (o.part != "race") met = run_slow(o) && met;
    return bench::exit_status(met);
}
