// Downloads of attachments (GET /api/attachment/{id}): next to GET /health and the 304 revalidation
// over rpc.sock, and over TCP side by side with a minimal program that sends the same file with a
// fixed header (the speed of the disk and the socket, without any server around it). Starts the
// real server itself on a temporary HOME in dev mode. See bench/README.md.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace {

constexpr const char* TOOL = "attachment_download";
constexpr size_t FILE_BYTES = 1 << 20;
constexpr size_t SMALL_BYTES = 64 << 10;
// A 1 MiB download over TCP at least this fraction of the plain sender's rate.
constexpr double TARGET_1MIB = 0.30;

struct Options {
    std::string bin = bench::default_server_bin();
    double seconds = 2.0;
    std::vector<int> conns = {1, 8, 32};
    int compare_conns = 8;
    int rounds = 3;
};

Options parse(int argc, char** argv) {
    Options o;
    bench::parse_args(TOOL,
                      "usage: attachment_download [--seconds S] [--conns 1,8,32] [--compare-conns 8] [--rounds 3] "
                      "[--bin PATH]\n",
                      argc, argv,
                      {{"--seconds", &o.seconds}, {"--bin", &o.bin}, {"--conns", &o.conns},
                       {"--compare-conns", &o.compare_conns}, {"--rounds", &o.rounds}});
    if (o.seconds <= 0) bench::die(TOOL, "--seconds must be positive");
    if (o.compare_conns <= 0 || o.rounds <= 0) bench::die(TOOL, "--compare-conns and --rounds must be positive");
    return o;
}

// `size` varied bytes, as base64.
std::string payload_base64(size_t size) {
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(size / 3 * 4 + 4);
    uint32_t x = 12345;
    auto next = [&] {
        x = x * 1103515245u + 12345u;
        return static_cast<unsigned char>(x >> 16);
    };
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        uint32_t v = (uint32_t{next()} << 16) | (uint32_t{next()} << 8) | next();
        for (int s : {18, 12, 6, 0}) out += A[(v >> s) & 0x3F];
    }
    const size_t rest = size - i;
    if (rest == 0) return out;
    uint32_t v = uint32_t{next()} << 16;
    if (rest == 2) v |= uint32_t{next()} << 8;
    out += A[(v >> 18) & 0x3F];
    out += A[(v >> 12) & 0x3F];
    out += rest == 2 ? A[(v >> 6) & 0x3F] : '=';
    out += '=';
    return out;
}

// The baseline: the same file served by a program that does nothing else. It accepts on [::1],
// serves each keep-alive connection on a thread of its own, and answers each request (whatever
// its path names among the files it was given) with a fixed header and the file by sendfile,
// opening the file per request as a plain file server does.
class PlainSender {
public:
    explicit PlainSender(std::map<std::string, std::string> files) : files_(std::move(files)) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof sa;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 128) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            bench::die(TOOL, std::string("plain sender on [::1]: ") + std::strerror(errno));
        port_ = ntohs(sa.sin6_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~PlainSender() {
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(fd_);
        std::lock_guard lock(mu_);
        for (int c : conns_) ::shutdown(c, SHUT_RDWR);
        for (auto& t : workers_) t.join();
        for (int c : conns_) ::close(c);
    }
    PlainSender(const PlainSender&) = delete;
    PlainSender& operator=(const PlainSender&) = delete;

    bench::Endpoint endpoint() const { return {"plain", "", port_}; }
    // CPU time its connection threads have used so far, in microseconds.
    double cpu_us() const { return static_cast<double>(cpu_ns_.load()) / 1000.0; }

private:
    void accept_loop() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;  // shut down
            std::lock_guard lock(mu_);
            conns_.push_back(c);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        uint64_t counted_ns = 0;
        std::string in;
        char buf[4096];
        for (;;) {
            size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) return;
                in.append(buf, static_cast<size_t>(n));
            }
            const size_t sp = in.find(' '), sp2 = in.find(' ', sp + 1);
            const std::string path = in.substr(sp + 1, sp2 - sp - 1);
            in.erase(0, end + 4);
            auto it = files_.find(path);
            const int f = it == files_.end() ? -1 : ::open(it->second.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st{};
            if (f < 0 || ::fstat(f, &st) != 0) {
                if (f >= 0) ::close(f);
                static const char nf[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                if (::send(c, nf, sizeof nf - 1, MSG_NOSIGNAL) < 0) return;
                continue;
            }
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                     std::to_string(st.st_size) + "\r\n\r\n";
            bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE) == static_cast<ssize_t>(head.size());
            off_t off = 0;
            while (ok && off < st.st_size) {
                const ssize_t n = ::sendfile(c, f, &off, static_cast<size_t>(st.st_size - off));
                if (n == 0 || (n < 0 && errno != EINTR)) ok = false;
            }
            ::close(f);
            timespec now{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
            cpu_ns_.fetch_add(ns - counted_ns);
            counted_ns = ns;
            if (!ok) return;
        }
    }

    std::map<std::string, std::string> files_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
    std::atomic<uint64_t> cpu_ns_{0};
};

struct Upload {
    uint64_t id = 0;
    std::string path;  // the blob's file
};

// Uploads `size` bytes as caller 1 and checks that the route hands them back.
Upload upload(const bench::ServerProc& server, size_t size, const std::string& name) {
    nlohmann::json call = {{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "attachment.upload"},
                           {"params", {{"caller_id", 1}, {"filename", name}, {"data", payload_base64(size)}}}};
    std::string body;
    Upload u;
    try {
        bench::Conn c(server.sock);
        int status = c.roundtrip(bench::rpc_post(call.dump()), body);
        auto reply = nlohmann::json::parse(body, nullptr, false);
        if (status != 200 || !reply.contains("result")) bench::die(TOOL, "upload failed: " + body.substr(0, 300));
        u.id = reply["result"]["id"].get<uint64_t>();
        u.path = server.data_dir + "/files/" + reply["result"]["storage_path"].get<std::string>();
        status = c.roundtrip(bench::get_request("/api/attachment/" + std::to_string(u.id), "X-Mirn-User: 1\r\n"), body);
        if (status == 404) bench::die(TOOL, "GET /api/attachment/{id} answers 404: the route is not registered");
        if (status != 200 || body.size() != size)
            bench::die(TOOL, "download answered " + std::to_string(status) + " with " + std::to_string(body.size()) + " bytes");
    } catch (const std::exception& e) {
        bench::die(TOOL, e.what());
    }
    return u;
}

bench::Result run(const char* what, const bench::Load& load) {
    try {
        return bench::run_case(load);
    } catch (const std::exception& e) {
        bench::die(TOOL, std::string(what) + " with " + std::to_string(load.conns) + " connections: " + e.what());
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    bench::ServerProc server(TOOL, opt.bin, {"--auth-mode", "dev", "--lorimesh-bind", "[::1]:0"});
    const Upload big = upload(server, FILE_BYTES, "blob.bin");
    const Upload small = upload(server, SMALL_BYTES, "small.bin");

    std::printf("server: %s (pid %d, --auth-mode dev), attachments of %zu and %zu bytes, %.1f s per case\n\n",
                opt.bin.c_str(), server.pid, FILE_BYTES, SMALL_BYTES, opt.seconds);
    std::printf("%-22s %5s %10s %10s %10s %10s %11s %9s\n", "case (rpc.sock)", "conns", "req/s", "MB/s", "p50 us",
                "p99 us", "CPU us/req", "failures");

    const std::string target = "/api/attachment/" + std::to_string(big.id);
    struct Kind {
        const char* name;
        std::string req;
        bench::CheckFn ok;
    };
    const std::vector<Kind> kinds = {
        {"GET /health", bench::get_request("/health"), bench::http_ok},
        {"GET attachment 1 MiB", bench::get_request(target, "X-Mirn-User: 1\r\n"),
         [](int s, const std::string& b) { return s == 200 && b.size() == FILE_BYTES; }},
        {"GET attachment 304", bench::get_request(target, "X-Mirn-User: 1\r\nIf-None-Match: \"" + std::to_string(big.id) + "\"\r\n"),
         [](int s, const std::string&) { return s == 304; }},
    };
    bool all_ok = true;
    for (int n : opt.conns) {
        for (const auto& k : kinds) {
            const bench::Result r = run(k.name, {.at = server.rpc_endpoint(), .request = bench::same_request(k.req),
                                                 .ok = k.ok, .conns = n, .seconds = opt.seconds, .cpu_pid = server.pid});
            std::printf("%-22s %5d %10.0f %10.1f %10.0f %10.0f %11.0f %9llu\n", k.name, n, r.calls_per_sec,
                        r.bytes_per_sec / 1e6, r.p50_us, r.p99_us, r.cpu_us_per_call,
                        static_cast<unsigned long long>(r.failures));
            std::fflush(stdout);
            if (r.failures) all_ok = false;
        }
        std::printf("\n");
    }

    // Over TCP, the server against the plain sender serving the same files, in alternating rounds so
    // that other load on the machine weighs on both sides of each ratio alike.
    PlainSender plain({{"/big", big.path}, {"/small", small.path}});
    std::printf("TCP [::1], %d connections, %d rounds: server vs a plain sendfile program on the same file\n",
                opt.compare_conns, opt.rounds);
    std::printf("%-10s %14s %14s %11s %11s %8s %8s %s\n", "file", "server req/s", "plain req/s", "server CPU",
                "plain CPU", "ratio", "target", "verdict");
    struct Compared {
        const char* name;
        const Upload& file;
        size_t size;
        std::string plain_path;
        double target;  // 0: shown, not judged
    };
    const std::vector<Compared> compared = {{"1 MiB", big, FILE_BYTES, "/big", TARGET_1MIB},
                                            {"64 KiB", small, SMALL_BYTES, "/small", 0}};
    for (const auto& c : compared) {
        const auto ok = [size = c.size](int s, const std::string& b) { return s == 200 && b.size() == size; };
        const std::string req = bench::get_request("/api/attachment/" + std::to_string(c.file.id));
        std::vector<double> ratios, server_rates, plain_rates, cpu, plain_cpu;
        for (int round = 0; round < opt.rounds; ++round) {
            const bench::Result s = run(c.name, {.at = server.tcp_endpoint(), .request = bench::same_request(req),
                                                 .ok = ok, .conns = opt.compare_conns, .seconds = opt.seconds,
                                                 .cpu_pid = server.pid});
            const double plain_cpu0 = plain.cpu_us();
            const bench::Result p = run(c.name, {.at = plain.endpoint(), .request = bench::same_request(bench::get_request(c.plain_path)),
                                                 .ok = ok, .conns = opt.compare_conns, .seconds = opt.seconds});
            // Includes the warm-up and the last calls after the measured time: an estimate.
            plain_cpu.push_back((plain.cpu_us() - plain_cpu0) / static_cast<double>(std::max<uint64_t>(p.calls, 1)));
            if (s.failures || p.failures) all_ok = false;
            server_rates.push_back(s.calls_per_sec);
            plain_rates.push_back(p.calls_per_sec);
            cpu.push_back(s.cpu_us_per_call);
            ratios.push_back(bench::ratio(s.calls_per_sec, p.calls_per_sec));
        }
        const double r = median(ratios);
        const bool met = c.target == 0 || r >= c.target;
        if (!met) all_ok = false;
        char target_text[16] = "-";
        if (c.target > 0) std::snprintf(target_text, sizeof target_text, ">= %.2f", c.target);
        std::printf("%-10s %14.0f %14.0f %11.0f %11.0f %8.2f %8s %s\n", c.name, median(server_rates),
                    median(plain_rates), median(cpu), median(plain_cpu), r, target_text,
                    c.target > 0 ? bench::verdict(met) : "(shown)");
        std::fflush(stdout);
    }
    return bench::exit_status(all_ok);
}
