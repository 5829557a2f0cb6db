// Events socket throughput and fan-out cost, in process: the real accept loop and writers on a
// multi-threaded io_context, clients on events.sock reading frames with plain POSIX calls.
//
//   events_bench [--envelopes N] [--dispatches N]
//
// 1. Envelopes per second delivered to 1, 10 and 100 subscribers (the publisher stays at most 512
//    envelopes ahead of the slowest client, so nobody lags and every frame is counted).
// 2. The cost of one fanout::dispatch to a ticket's members next to the database work it needs
//    (lock + member query), printed as a ratio.
// 3. 100 subscribers behind a publisher sending typing.start as fast as it can for --lag-seconds:
//    the "lagged" lines the writers log (at most one a second per subscriber) and the envelopes
//    they count, beside what the clients actually missed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "db.hpp"
#include "events.hpp"
#include "fanout.hpp"
#include "support.hpp"

namespace asio = boost::asio;
using bench::Clock;
using fanout::Audience;
using fanout::UserEvent;

namespace {

// Reads frames from every client until each has seen `target` of them (with no target: until it goes).
class Readers {
public:
    explicit Readers(std::vector<int> fds, uint64_t target = UINT64_MAX) : fds_(std::move(fds)), target_(target), counts_(fds_.size()) {
        thread_ = std::thread([this] { run(); });
    }
    ~Readers() {
        stop_ = true;
        thread_.join();
    }
    uint64_t min_count() const { return min_.load(std::memory_order_acquire); }
    uint64_t total() const { return total_.load(std::memory_order_relaxed); }

private:
    void run() {
        std::vector<std::string> bufs(fds_.size());
        std::vector<pollfd> pfds;
        for (int fd : fds_) pfds.push_back({fd, POLLIN, 0});
        std::vector<char> tmp(1 << 20);
        while (!stop_) {
            if (::poll(pfds.data(), pfds.size(), 50) <= 0) continue;
            for (size_t i = 0; i < pfds.size(); ++i) {
                if (!(pfds[i].revents & POLLIN)) continue;
                ssize_t n = ::recv(pfds[i].fd, tmp.data(), tmp.size(), 0);
                if (n <= 0) {
                    pfds[i].fd = -1;
                    continue;
                }
                auto& b = bufs[i];
                b.append(tmp.data(), static_cast<size_t>(n));
                size_t off = 0;
                while (b.size() - off >= 4) {
                    auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(b[off + k])); };
                    size_t len = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
                    if (b.size() - off - 4 < len) break;
                    off += 4 + len;
                    ++counts_[i];
                    total_.fetch_add(1, std::memory_order_relaxed);
                }
                b.erase(0, off);
            }
            min_.store(*std::min_element(counts_.begin(), counts_.end()), std::memory_order_release);
            if (min_.load() >= target_) return;
        }
    }

    std::vector<int> fds_;
    uint64_t target_;
    std::vector<uint64_t> counts_;
    std::atomic<uint64_t> min_{0};
    std::atomic<uint64_t> total_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Rig {
    std::filesystem::path dir;
    std::string sock_path;
    std::shared_ptr<fanout::EventBus> bus = std::make_shared<fanout::EventBus>(1024);
    std::unique_ptr<AppState> state;
    asio::io_context ioc;
    std::vector<std::thread> threads;

    Rig() {
        char tmpl[] = "/tmp/mt-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        sock_path = (dir / "events.sock").string();

        const std::string db_path = (dir / "bench.db").string();
        auto conn = db::Connection::open_file(db_path);
        conn.exec(
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE channel_members (channel_id INTEGER NOT NULL, user_id INTEGER NOT NULL, "
            "data TEXT NOT NULL, PRIMARY KEY (channel_id, user_id));");
        {
            db::Transaction tx(conn);
            // Tickets 1, 10 and 100 have that many members.
            for (int64_t ch : {1, 10, 100})
                for (int64_t u = 1; u <= ch; ++u)
                    conn.prepare("INSERT INTO channel_members VALUES (?1, ?2, '{\"role\":\"member\"}')")
                        .bind(1, ch)
                        .bind(2, u)
                        .run();
            tx.commit();
        }
        state = std::make_unique<AppState>(std::make_unique<db::Database>(std::move(conn), db_path), nullptr,
                                           nlohmann::json::object(),
                                           rate_limit::RateLimiter::new_tiered(600, 600, 600, 600), bus, Clock::now(),
                                           true, false);

        events::Listener listener(ioc);
        listener.open();
        listener.bind(asio::local::stream_protocol::endpoint(sock_path));
        listener.listen(asio::socket_base::max_listen_connections);
        events::start_accept_loop(std::move(listener), bus);
        unsigned n = std::max(2u, bench::usable_cpus());  // as the server sizes its connection threads
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
    }

    ~Rig() {
        ioc.stop();
        for (auto& t : threads) t.join();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::vector<int> connect_clients(size_t n) {
        std::vector<int> fds;
        for (size_t i = 0; i < n; ++i) {
            int fd = bench::unix_connect(sock_path);
            if (fd < 0) {
                std::perror("connect");
                std::exit(1);
            }
            fds.push_back(fd);
        }
        while (bus->subscriber_count() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return fds;
    }

    // Closes the clients; their writers end at the next write.
    void disconnect(std::vector<int>& fds) {
        for (int fd : fds) ::close(fd);
        fds.clear();
        while (bus->subscriber_count() > 0) {
            bus->send(fanout::Envelope{{1}, UserEvent::ChannelRemoved{0}});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A comment as the conversation handlers would publish it.
nlohmann::json sample_message(uint64_t id) {
    return {{"id", id},
            {"channel_id", 10},
            {"user_id", 3},
            {"content", "The printer on the second floor prints every page twice since this morning."},
            {"created_at", "2026-01-02 03:04:05"},
            {"updated_at", nullptr},
            {"thread_id", nullptr},
            {"pinned", false}};
}

void bench_throughput(Rig& rig, uint64_t envelopes) {
    std::printf("delivery: %llu envelopes (message.created, ~%zu bytes each), window 512\n",
                static_cast<unsigned long long>(envelopes),
                fanout::Envelope{{1, 2, 3}, UserEvent::MessageCreated{sample_message(1)}}.serialize().size());
    std::printf("  %-12s %16s %18s\n", "subscribers", "envelopes/s", "frames written/s");
    for (size_t subs : {size_t{1}, size_t{10}, size_t{100}}) {
        auto fds = rig.connect_clients(subs);
        auto start = Clock::now();
        {
            Readers readers(fds, envelopes);
            for (uint64_t i = 0; i < envelopes; ++i) {
                while (i - std::min(i, readers.min_count()) >= 512) std::this_thread::yield();
                fanout::dispatch(*rig.state, Audience::Users{{1, 2, 3}}, UserEvent::MessageCreated{sample_message(i)});
            }
            while (readers.min_count() < envelopes) std::this_thread::yield();
        }
        double secs = seconds_since(start);
        std::printf("  %-12zu %16.0f %18.0f\n", subs, envelopes / secs, envelopes * subs / secs);
        rig.disconnect(fds);
    }
}

void bench_dispatch_cost(Rig& rig, uint64_t n) {
    std::printf("\ndispatch to a ticket vs. its database work (%llu calls each, one subscriber reading)\n",
                static_cast<unsigned long long>(n));
    std::printf("  %-8s %14s %14s %8s\n", "members", "db work (us)", "dispatch (us)", "ratio");
    auto fds = rig.connect_clients(1);
    // Drains the client so its writer keeps up where it can; lagging is fine here.
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        std::vector<char> tmp(1 << 20);
        while (!stop) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && ::recv(fds[0], tmp.data(), tmp.size(), 0) <= 0) return;
        }
    });
    for (uint64_t i = 0; i < n / 10; ++i)  // warm-up
        fanout::dispatch(*rig.state, Audience::Channel{1}, UserEvent::MessageDeleted{i, 1});
    for (uint64_t ch : {1, 10, 100}) {
        auto t0 = Clock::now();
        size_t sink = 0;
        for (uint64_t i = 0; i < n; ++i) {
            auto r = rig.state->db->read();
            sink += fanout::channel_members(*r, ch).size();
        }
        double db_us = seconds_since(t0) * 1e6 / n;

        auto t1 = Clock::now();
        for (uint64_t i = 0; i < n; ++i)
            fanout::dispatch(*rig.state, Audience::Channel{ch}, UserEvent::MessageDeleted{i, ch});
        double dispatch_us = seconds_since(t1) * 1e6 / n;
        std::printf("  %-8llu %14.2f %14.2f %8.2f\n", static_cast<unsigned long long>(ch), db_us, dispatch_us,
                    dispatch_us / db_us);
        if (sink == 0) std::printf("(no members?)\n");
    }
    stop = true;
    drain.join();
    rig.disconnect(fds);
}

// Returns whether the writers kept to one line a second per subscriber.
bool bench_lag_log(Rig& rig, double seconds) {
    constexpr size_t SUBS = 100;
    std::printf("\nlag log: %zu subscribers, typing.start published as fast as one thread can for %.1f s\n", SUBS,
                seconds);
    std::fflush(stdout);
    // The log goes to standard output: to a file for the run, to be counted.
    char path[] = "/tmp/mt-bench-lag-XXXXXX";
    const int log_fd = ::mkstemp(path);
    if (log_fd < 0) std::abort();
    const int saved = ::dup(1);
    ::dup2(log_fd, 1);
    auto fds = rig.connect_clients(SUBS);
    uint64_t sent = 0, received = 0;
    double secs = 0;
    {
        Readers drain(fds);
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < end)
            for (int k = 0; k < 256; ++k, ++sent)
                rig.bus->send(fanout::Envelope{{1, 2}, UserEvent::TypingStart{10, 3, "Dana"}});
        secs = seconds_since(start);
        // The lines still owed come within a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        received = drain.total();
    }
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string text;
    {
        char buf[65536];
        for (off_t off = 0;;) {
            ssize_t n = ::pread(log_fd, buf, sizeof buf, off);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            off += n;
        }
    }
    ::close(log_fd);
    ::unlink(path);
    const std::string needle = "events.sock subscriber lagged dropped=";
    uint64_t lines = 0, counted = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) {
        ++lines;
        counted += std::strtoull(text.c_str() + p + needle.size(), nullptr, 10);
    }
    rig.disconnect(fds);
    const uint64_t missed = sent * SUBS - std::min(sent * SUBS, received);
    // One line a second per subscriber, and one more each for the start and the end of the run.
    const double limit = SUBS * (seconds + 2);
    std::printf("  published %llu (%.0f/s), frames read %llu, missed %llu\n", static_cast<unsigned long long>(sent),
                sent / secs, static_cast<unsigned long long>(received), static_cast<unsigned long long>(missed));
    std::printf("  lagged lines %llu (%.0f/s; at most %.0f) counting %llu envelopes %s\n",
                static_cast<unsigned long long>(lines), lines / secs, limit, static_cast<unsigned long long>(counted),
                bench::verdict(lines <= limit, "ABOVE TARGET"));
    return lines <= limit;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t envelopes = 20000, dispatches = 20000;
    double lag_seconds = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--envelopes") envelopes = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--dispatches") dispatches = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--lag-seconds") lag_seconds = std::strtod(argv[i + 1], nullptr);
        else {
            std::fprintf(stderr, "usage: %s [--envelopes N] [--dispatches N] [--lag-seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (envelopes == 0 || dispatches == 0 || !(lag_seconds > 0)) {
        std::fprintf(stderr, "counts must be positive\n");
        return 2;
    }
    // Warnings reach the log, plain, for the lag case to count.
    ::setenv("SPDLOG_LEVEL", "warn", 1);
    ::setenv("NO_COLOR", "1", 1);
    Rig rig;
    bench_throughput(rig, envelopes);
    bench_dispatch_cost(rig, dispatches);
    return bench::exit_status(bench_lag_log(rig, lag_seconds));
}
