// Whether a sign-in request tells, by its own time or by the time of the request after it, that the
// address before it was known. Pairs of auth.request_magic_link on one keep-alive connection in four
// orders taken in turn (known or unknown, then known or unknown). The second request of a pair (the
// follow-up) goes out as soon as the first is answered; the medians of the same follow-up after a
// known and after an unknown address are compared. Between pairs the link of a
// known address is waited for, so that no pair sees the work of the one before. Starts the real
// server itself on a temporary HOME in dev mode. See bench/README.md.
#include <sys/types.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using bench::Clock;
using bench::Conn;
using bench::rpc_call;

constexpr const char* TOOL = "signin_timing";
// The follow-up's median after a known address over that after an unknown one: at most this far from 1.
constexpr double MEDIAN_SPREAD_TARGET = 0.25;

struct Options {
    std::string bin = bench::default_server_bin();
    int pairs = 60;
};

[[noreturn]] void die(const std::string& msg) { bench::die(TOOL, msg); }

Options parse(int argc, char** argv) {
    Options o;
    bench::parse_args(TOOL, "usage: signin_timing [--pairs N] [--bin PATH]\n", argc, argv,
                      {{"--pairs", &o.pairs}, {"--bin", &o.bin}});
    if (o.pairs < 1) die("--pairs must be at least 1");
    return o;
}

// Files in the outbox, written and not (a missing folder has none).
size_t outbox_count(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind("magic-link-", 0) == 0) ++n;
        ::closedir(d);
    }
    return n;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

class Signer {
public:
    Signer(const bench::Endpoint& at) : conn_(at) {}
    // One request as its own caller (dev mode: each caller_id has buckets of its own, so the
    // per-peer limit of 60 a minute never answers instead); its round trip in microseconds.
    double request(const std::string& email) {
        const std::string params = R"({"caller_id":)" + std::to_string(++caller_) + R"(,"email":")" + email + "\"}";
        const std::string req = rpc_call("auth.request_magic_link", params);
        std::string body;
        const auto t0 = Clock::now();
        const int status = conn_.roundtrip(req, body);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (status != 200 || body.find("\"token_logged\":false") == std::string::npos)
            die("auth.request_magic_link answered " + std::to_string(status) + ": " + body.substr(0, 200));
        return us;
    }

private:
    Conn conn_;
    uint64_t caller_ = 1000000;
};

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    bench::ServerProc server(TOOL, opt.bin, {"--auth-mode", "dev"});
    const std::string outbox = server.data_dir + "/outbox";

    // One known account per known request (at most 3 links an account in 15 minutes), warm-up included.
    constexpr int WARM_UP_PAIRS = 4;
    const int known_needed = WARM_UP_PAIRS + 4 * opt.pairs;
    {
        Conn c(server.rpc_endpoint());
        std::string body;
        for (int i = 0; i < known_needed; ++i) {
            const std::string params = R"({"name":"Known )" + std::to_string(i) + R"(","email":"known)" +
                                       std::to_string(i) + R"(@example.org"})";
            if (c.roundtrip(rpc_call("user.create", params), body) != 200 || body.find("\"result\"") == std::string::npos)
                die("user.create failed: " + body.substr(0, 200));
        }
    }

    Signer s(server.rpc_endpoint());
    int known_next = 0, unknown_next = 0;
    auto known = [&] { return "known" + std::to_string(known_next++) + "@example.org"; };
    auto unknown = [&] { return "nobody" + std::to_string(unknown_next++) + "@example.org"; };
    // The links asked for so far have all been written: the server is idle again.
    auto settle = [&] {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (outbox_count(outbox) < static_cast<size_t>(known_next))
            if (Clock::now() > deadline)
                die("sign-in links were not written within 30 s (" + std::to_string(outbox_count(outbox)) + " of " +
                    std::to_string(known_next) + " in " + outbox + ")");
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };

    // A few pairs of each order first, to warm the connections and caches; not recorded.
    for (int i = 0; i < WARM_UP_PAIRS; ++i) {
        s.request(i % 2 ? known() : unknown());
        s.request(i % 2 ? unknown() : known());
        settle();
    }

    // The four orders, one round each in turn; [first known][follow-up known].
    struct Order {
        std::vector<double> first, follow_up;
    };
    Order orders[2][2];
    for (int i = 0; i < opt.pairs; ++i)
        for (int first_known : {1, 0})
            for (int follow_known : {0, 1}) {
                Order& o = orders[first_known][follow_known];
                o.first.push_back(s.request(first_known ? known() : unknown()));
                o.follow_up.push_back(s.request(follow_known ? known() : unknown()));
                settle();
            }

    auto med = [&](int first_known, int follow_known) { return median(orders[first_known][follow_known].follow_up); };
    std::printf("auth.request_magic_link, %d pairs of each order on one connection (medians, ms):\n", opt.pairs);
    std::printf("  %-22s %10s %10s\n", "order", "first", "follow-up");
    for (int first_known : {1, 0})
        for (int follow_known : {0, 1})
            std::printf("  %-22s %10.3f %10.3f\n",
                        (std::string(first_known ? "known" : "unknown") + ", then " + (follow_known ? "known" : "unknown"))
                            .c_str(),
                        median(orders[first_known][follow_known].first) / 1000, med(first_known, follow_known) / 1000);

    // The tracker's pairs compare an unknown follow-up after a known address with a known one after
    // an unknown address, so they also hold what a known request costs more than an unknown one;
    // the same follow-up after either address shows what the first request leaves behind.
    const double mixed = bench::ratio(med(1, 0), med(0, 1));
    const double unknown_follow = bench::ratio(med(1, 0), med(0, 0)), known_follow = bench::ratio(med(1, 1), med(0, 1));
    const bool met = std::fabs(unknown_follow - 1) <= MEDIAN_SPREAD_TARGET &&
                     std::fabs(known_follow - 1) <= MEDIAN_SPREAD_TARGET;
    int slower = 0;  // pairs whose unknown follow-up after a known address was the slower
    for (int i = 0; i < opt.pairs; ++i)
        if (orders[1][0].follow_up[static_cast<size_t>(i)] > orders[0][0].follow_up[static_cast<size_t>(i)]) ++slower;
    std::printf("the follow-up after a known address over that after an unknown one (target %.2f..%.2f):\n",
                1 - MEDIAN_SPREAD_TARGET, 1 + MEDIAN_SPREAD_TARGET);
    std::printf("  an unknown follow-up         %.2f  (slower after a known address in %d of %d pairs)\n",
                unknown_follow, slower, opt.pairs);
    std::printf("  a known follow-up            %.2f\n", known_follow);
    std::printf("  unknown after known / known after unknown  %.2f  (also a known request's own extra cost)\n", mixed);
    std::printf("%s\n", bench::verdict(met, "OUTSIDE TARGET"));
    return bench::exit_status(met);
}
