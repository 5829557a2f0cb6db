// A short write beside first sign-ins that wait on a hanging identity proxy: group.create at a few
// connections alone, then while --waiters clients call user.me for people without an account
// against a stand-in proxy that takes every connection and never answers (each client asks again,
// for another new person, as soon as its call ends at the proxy limit). Starts the real server
// itself on a temporary HOME in dev mode. See bench/README.md.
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

struct Options {
    std::string bin = bench::default_server_bin();
    double seconds = 5.0;
    std::vector<int> conns = {1, 4, 16};
    int waiters = 4;
};

[[noreturn]] void die(const std::string& msg) { bench::die(TOOL, msg); }

Options parse(int argc, char** argv) {
    Options o;
    bench::parse_args(TOOL, "usage: proxy_wait [--seconds S] [--conns 1,4,16] [--waiters N] [--bin PATH]\n", argc, argv,
                      {{"--seconds", &o.seconds}, {"--conns", &o.conns}, {"--waiters", &o.waiters}, {"--bin", &o.bin}});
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
    return bench::exit_status(all_ok);
}
