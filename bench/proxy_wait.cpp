// A short write beside first sign-ins that wait on a hanging identity proxy: group.create at a few
// connections alone, then while --waiters clients call user.me for people without an account
// against a stand-in proxy that takes every connection and never answers (each client asks again,
// for another new person, as soon as its call ends at the proxy limit). Then another person's pooled
// read (message.search) alone and beside 16 members looping 2 lookups each against that proxy, and
// new people's first user.me beside 4 members looping lookups on 8 connections each against a
// proxy that answers in 2.5 s. Starts the real server itself on a temporary HOME in dev mode. See
// bench/README.md.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using bench::Clock;
using bench::Conn;
using bench::Endpoint;
using bench::Result;
using bench::rpc_call;

constexpr const char* TOOL = "proxy_wait";
// The slowest writes beside the waiting sign-ins, as a multiple of the slowest alone. A sign-in
// that holds the database while it waits makes this the proxy limit over a write's time (~1000).
constexpr double P99_RATIO_TARGET = 3.0;
// Another person's pooled read beside lookups that wait for a place: its mean time (one connection,
// so the run's length over its calls) as a multiple of that alone. Reads that find every pool thread
// held stall for the proxy limit while those in the gaps stay quick, so the median hides the stalls.
constexpr double POOLED_TIME_RATIO_TARGET = 4.0;

struct Options {
    std::string bin = bench::default_server_bin();
    double seconds = 5.0;
    std::vector<int> conns = {1, 4, 16};
    int waiters = 4;
    int members = 16;     // looping 2 lookups each against the hanging proxy
    int loopers = 4;      // members looping against the slow proxy
    int newcomers = 14;   // first sign-ins beside them
    int at_once = 2;      // of those, sent together
};

[[noreturn]] void die(const std::string& msg) { bench::die(TOOL, msg); }

Options parse(int argc, char** argv) {
    Options o;
    bench::parse_args(TOOL,
                      "usage: proxy_wait [--seconds S] [--conns 1,4,16] [--waiters N] [--members N] [--loopers N] "
                      "[--newcomers N] [--at-once N] [--bin PATH]\n",
                      argc, argv,
                      {{"--seconds", &o.seconds},
                       {"--conns", &o.conns},
                       {"--waiters", &o.waiters},
                       {"--members", &o.members},
                       {"--loopers", &o.loopers},
                       {"--newcomers", &o.newcomers},
                       {"--at-once", &o.at_once},
                       {"--bin", &o.bin}});
    if (o.members < 1 || o.loopers < 1 || o.newcomers < 1 || o.at_once < 1)
        die("--members, --loopers, --newcomers and --at-once must be at least 1");
    if (o.seconds <= 0) die("--seconds must be positive");
    if (o.waiters < 1) die("--waiters must be at least 1");
    if (o.conns.empty()) die("--conns must name at least one count");
    return o;
}

// group.create without a caller (dev mode lets anyone, and no rate limit applies), a fresh name
// per call.
Result writes(const Endpoint& at, const std::string& tag, int conns, double seconds, int server_pid) {
    return bench::run_case({.at = at,
                            .request =
                                [tag](int conn, uint64_t k) {
                                    return rpc_call("group.create", R"({"name":"bench )" + tag + "-" +
                                                                        std::to_string(conn) + "-" + std::to_string(k) +
                                                                        R"("})");
                                },
                            .conns = conns,
                            .seconds = seconds,
                            .cpu_pid = server_pid});
}

// Clients that keep one user.me of a new person waiting each; stopped and joined on destruction.
class Waiters {
public:
    Waiters(const Endpoint& at, int n) {
        for (int w = 0; w < n; ++w)
            threads_.emplace_back([this, at, w] {
                try {
                    Conn c(at);
                    std::string body;
                    for (uint64_t k = 0; !stop_.load(); ++k) {
                        const std::string who = "waiter" + std::to_string(w) + "-" + std::to_string(k) + "@example.org";
                        const int status = c.roundtrip(rpc_call("user.me", R"({"_mirn_user":")" + who + R"("})"), body);
                        if (status != 200 || body.find("\"authenticated\":true") == std::string::npos) failures_++;
                        answered_++;
                    }
                } catch (const std::exception&) {
                    failures_++;
                }
            });
    }
    ~Waiters() { stop(); }
    Waiters(const Waiters&) = delete;
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    uint64_t answered() const { return answered_.load(); }
    uint64_t failures() const { return failures_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> answered_{0}, failures_{0};
    std::vector<std::thread> threads_;
};

// message.search of a person who asks the proxy nothing, a caller per connection changed every 500
// calls so that no read bucket runs dry: a read that always runs on the pool.
Result pooled_reads(const Endpoint& at, double seconds, int server_pid, uint64_t first_caller) {
    return bench::run_case({.at = at,
                            .request =
                                [first_caller](int conn, uint64_t k) {
                                    const uint64_t caller = first_caller + static_cast<uint64_t>(conn) + k / 500;
                                    return rpc_call("message.search", R"({"query":"nothing here","caller_id":)" +
                                                                          std::to_string(caller) + "}");
                                },
                            .conns = 1,
                            .seconds = seconds,
                            .cpu_pid = server_pid});
}

// sarvel.users.available of `members` members (caller ids 1 to members), `each` connections per
// member, looping until stopped.
struct LookupLoops {
    LookupLoops(const bench::ServerProc& server, int members, int each) {
        thread_ = std::thread([&, members, each] {
            bench::request_loops(
                server, members * each,
                [members](int i) {
                    return rpc_call("sarvel.users.available", R"({"caller_id":)" + std::to_string(1 + i % members) + "}");
                },
                stop_, counts_);
        });
    }
    ~LookupLoops() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bench::LoopCounts counts_;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One user.me each of `n` new people, `at_once` together, each group once the last is answered: how
// many were signed in, refused (-32005) or failed, and the slowest in ms.
struct FirstSignIns {
    int signed_in = 0, refused = 0, failed = 0;
    double max_ms = 0;
};
FirstSignIns first_sign_ins(const Endpoint& at, int n, int at_once, const std::string& tag) {
    std::vector<int> outcome(static_cast<size_t>(n), 0);
    std::vector<double> ms(static_cast<size_t>(n), 0);
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
        if (i % at_once == 0) {
            for (auto& t : ts) t.join();
            ts.clear();
        }
        ts.emplace_back([&, i] {
            const auto t0 = Clock::now();
            try {
                Conn c(at);
                std::string body;
                const std::string who = tag + std::to_string(i) + "@example.org";
                const int status = c.roundtrip(rpc_call("user.me", R"({"_mirn_user":")" + who + R"("})"), body);
                outcome[size_t(i)] = status == 200 && body.find("\"authenticated\":true") != std::string::npos ? 1
                                     : body.find("-32005") != std::string::npos                             ? 2
                                                                                                            : 3;
            } catch (const std::exception&) {
                outcome[size_t(i)] = 3;
            }
            ms[size_t(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        });
    }
    for (auto& t : ts) t.join();
    FirstSignIns r;
    for (int i = 0; i < n; ++i) {
        r.signed_in += outcome[size_t(i)] == 1;
        r.refused += outcome[size_t(i)] == 2;
        r.failed += outcome[size_t(i)] == 3;
        r.max_ms = std::max(r.max_ms, ms[size_t(i)]);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    bench::ServerProc server(TOOL, opt.bin, {"--auth-mode", "dev"});
    const Endpoint at = server.rpc_endpoint();

    std::vector<Result> alone, beside;
    for (int n : opt.conns) alone.push_back(writes(at, "alone" + std::to_string(n), n, opt.seconds, server.pid));

    uint64_t proxy_conns = 0, signed_in = 0, waiter_failures = 0;
    {
        // Destroyed before the waiters are joined: the held lookups then fail at once.
        std::optional<bench::HangingProxy> proxy(std::in_place, TOOL, server.home + "/s/mirn_proxy/rpc.sock");
        Waiters waiters(at, opt.waiters);
        // Every waiter's lookup reaches the proxy (a probe and a request each), unless the server
        // makes them queue for something else; then the first one has to do.
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (proxy->accepted() < 2u * static_cast<unsigned>(opt.waiters) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (proxy->accepted() == 0) die("no user.me call reached the stand-in proxy");
        const uint64_t answered_before = waiters.answered();
        for (int n : opt.conns) beside.push_back(writes(at, "beside" + std::to_string(n), n, opt.seconds, server.pid));
        signed_in = waiters.answered() - answered_before;
        proxy_conns = proxy->accepted();
        proxy.reset();
        waiters.stop();
        waiter_failures = waiters.failures();
    }

    bool all_ok = waiter_failures == 0;
    std::printf("group.create alone, then beside %d user.me calls of new people waiting on a proxy that never answers\n"
                "(%llu sign-ins ended at the proxy limit meanwhile, %llu proxy connections):\n",
                opt.waiters, static_cast<unsigned long long>(signed_in), static_cast<unsigned long long>(proxy_conns));
    std::printf("%5s | %10s %9s %9s | %10s %9s %9s | %9s %9s | %8s\n", "conns", "alone /s", "p50 us", "p99 us",
                "beside /s", "p50 us", "p99 us", "p50 x", "p99 x", "failures");
    for (size_t i = 0; i < opt.conns.size(); ++i) {
        const Result &a = alone[i], &b = beside[i];
        const double p50x = bench::ratio(b.p50_us, a.p50_us), p99x = bench::ratio(b.p99_us, a.p99_us);
        const uint64_t failures = a.failures + b.failures;
        std::printf("%5d | %10.0f %9.0f %9.0f | %10.0f %9.0f %9.0f | %9.2f %9.2f | %8llu  (target p99 x <= %.2f) %s\n",
                    opt.conns[i], a.calls_per_sec, a.p50_us, a.p99_us, b.calls_per_sec, b.p50_us, b.p99_us, p50x,
                    p99x, static_cast<unsigned long long>(failures), P99_RATIO_TARGET,
                    bench::verdict(p99x <= P99_RATIO_TARGET && b.calls > 0, "ABOVE TARGET"));
        if (b.calls == 0) std::printf("      beside: no call answered within the run\n");
        if (failures) std::printf("      first failure: %s\n", (a.failures ? a : b).first_failure.c_str());
        if (failures || b.calls == 0 || p99x > P99_RATIO_TARGET) all_ok = false;
    }
    if (waiter_failures)
        std::printf("failed user.me calls: %llu\n", static_cast<unsigned long long>(waiter_failures));

    {
        // Callers far above the members' ids: the reader shares no place with them.
        const Result read_alone = pooled_reads(at, opt.seconds, server.pid, 1'000'000);
        Result read_beside;
        uint64_t answered = 0, refused = 0, at_proxy = 0;
        {
            std::optional<bench::HangingProxy> proxy(std::in_place, TOOL, server.home + "/s/mirn_proxy/rpc.sock");
            LookupLoops loops(server, opt.members, 2);
            const auto deadline = Clock::now() + std::chrono::seconds(2);
            while (proxy->accepted() < 16 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            read_beside = pooled_reads(at, opt.seconds, server.pid, 2'000'000);
            at_proxy = proxy->accepted();
            proxy.reset();
            loops.stop();
            answered = loops.counts_.answered.load();
            refused = loops.counts_.refused.load();
        }
        const auto mean_us = [](const Result& r) { return r.calls_per_sec > 0 ? 1e6 / r.calls_per_sec : 0; };
        const double timex = read_beside.calls > 0 ? bench::ratio(mean_us(read_beside), mean_us(read_alone)) : 1e9;
        const bool met = timex <= POOLED_TIME_RATIO_TARGET && read_beside.failures == 0 && read_alone.failures == 0;
        all_ok = all_ok && met;
        std::printf("\nanother person's message.search (pooled) alone, then beside %d members x 2 lookups looping on a "
                    "proxy that never answers\n(%llu lookups ended, %llu refused, %llu proxy connections):\n",
                    opt.members, static_cast<unsigned long long>(answered), static_cast<unsigned long long>(refused),
                    static_cast<unsigned long long>(at_proxy));
        std::printf("%-8s %10s %10s %10s %10s %9s\n", "", "calls/s", "mean us", "p50 us", "p99 us", "failures");
        std::printf("%-8s %10.0f %10.0f %10.0f %10.0f %9llu\n", "alone", read_alone.calls_per_sec, mean_us(read_alone),
                    read_alone.p50_us, read_alone.p99_us, static_cast<unsigned long long>(read_alone.failures));
        std::printf("%-8s %10.0f %10.0f %10.0f %10.0f %9llu  mean x %.2f (target <= %.2f) %s\n", "beside",
                    read_beside.calls_per_sec, mean_us(read_beside), read_beside.p50_us, read_beside.p99_us,
                    static_cast<unsigned long long>(read_beside.failures), timex, POOLED_TIME_RATIO_TARGET,
                    bench::verdict(met, "ABOVE TARGET"));
    }

    {
        FirstSignIns firsts;
        uint64_t listings = 0, refused = 0;
        {
            bench::SlowProxy proxy(TOOL, server.home + "/s/mirn_proxy/rpc.sock", std::chrono::milliseconds(2500));
            LookupLoops loops(server, opt.loopers, 8);
            // The loops' first lookups have reached the proxy and all its places are taken.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            firsts = first_sign_ins(at, opt.newcomers, opt.at_once, "newcomer");
            loops.stop();
            listings = loops.counts_.answered.load();
            refused = loops.counts_.refused.load();
        }
        const bool met = firsts.signed_in == opt.newcomers;
        all_ok = all_ok && met;
        std::printf("\nfirst user.me of %d new people, %d at a time, beside %d members looping lookups on 8 "
                    "connections each, the proxy answering in 2.5 s\n(the members' loops: %llu answered, %llu "
                    "refused):\nsigned in %d, refused %d, failed %d, slowest %.0f ms  (target: every one signed in) %s\n",
                    opt.newcomers, opt.at_once, opt.loopers, static_cast<unsigned long long>(listings),
                    static_cast<unsigned long long>(refused), firsts.signed_in, firsts.refused, firsts.failed,
                    firsts.max_ms, bench::verdict(met));
    }
    return bench::exit_status(all_ok);
}
