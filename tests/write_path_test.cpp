// The write path as a client sees it: a mixed load of writes is answered and keeps committing, a
// file that cannot be put in place after its commit is never served stale and is put there later
// (or the next start refuses to go on), one put in place whose folder cannot be synced is served
// and synced later, a failed commit is counted and logged once, a log that cannot be synced stops
// the server without a wrong answer, another process's write lock costs each call one busy timeout at most, and events
// come out in commit order. Black-box: the real server on a temporary HOME, its faults made by a
// preloaded shim (support/fault_fs.c) that follows control files.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "support/frames.hpp"
#include "support/harness.hpp"

namespace {
namespace write_path {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long one call may take to be answered. It only bounds a failing test: a loaded CI machine
// under a sanitizer may take long to answer, never this long.
constexpr std::chrono::milliseconds CALL_DEADLINE = th::kSanitized ? 180s : 60s;

// What became of one call.
struct Answer {
    bool answered = false;  // a whole HTTP response came back before the deadline
    int status = 0;
    json body;
    Clock::time_point sent, at;
    bool ok() const { return answered && status == 200 && body.is_object() && body.contains("result"); }
    int code() const { return body.is_object() && body.contains("error") ? th::code_of(body) : 0; }
    const json& result() const { return body.at("result"); }
    std::string text() const { return answered ? std::to_string(status) + " " + body.dump() : "no answer"; }
};

// One kept-alive connection to rpc.sock, as a client keeps it: calls go out one after another and
// each waits for its own answer, up to a deadline.
class Conn {
public:
    explicit Conn(std::string sock) : sock_(std::move(sock)) {}
    ~Conn() { close(); }
    Conn(const Conn&) = delete;

    Answer call(const std::string& method, const json& params) {
        json body = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", params}};
        return exchange(th::build_request("POST", "/rpc", th::JSON_CT, body.dump(), true));
    }
    Answer get(const std::string& target) { return exchange(th::build_request("GET", target, {}, "", true)); }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buf_.clear();
    }

    Answer exchange(const std::string& request) {
        Answer a;
        a.sent = Clock::now();
        if (fd_ < 0) fd_ = th::unix_connect(sock_);
        if (fd_ < 0 || !th::send_all(fd_, request)) {
            close();
            return a;
        }
        const auto deadline = a.sent + CALL_DEADLINE;
        char chunk[65536];
        for (;;) {
            if (auto whole = complete()) {
                th::HttpResponse r = th::parse_response(buf_.substr(0, *whole));
                buf_.erase(0, *whole);
                a.answered = true;
                a.at = Clock::now();
                a.status = r.status;
                a.body = json::parse(r.body, nullptr, false);
                if (a.body.is_discarded()) a.body = r.body;
                if (r.header("connection") == "close") close();
                return a;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) break;  // the server closed the connection unanswered
            buf_.append(chunk, static_cast<size_t>(n));
        }
        close();
        return a;
    }

    // The length of the first whole response in the buffer, if it is all there.
    std::optional<size_t> complete() const {
        const size_t head = buf_.find("\r\n\r\n");
        if (head == std::string::npos) return std::nullopt;
        const th::HttpResponse h = th::parse_response(buf_.substr(0, head + 4));
        const std::string length = h.header("content-length");
        if (length.empty()) return std::nullopt;  // every answer of the server has a length
        const size_t total = head + 4 + std::stoul(length);
        if (buf_.size() < total) return std::nullopt;
        return total;
    }

    std::string sock_;
    int fd_ = -1;
    std::string buf_;
    int next_id_ = 1;
};

std::string base64(const std::string& in) {
    static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += ALPHABET[(v >> s) & 63];
    }
    if (const size_t rest = in.size() - i; rest > 0) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (rest == 2 ? uint8_t(in[i + 1]) << 8 : 0);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

th::ServerOptions dev_server(const std::string& home = "") {
    th::ServerOptions opts;
    opts.args = {"--auth-mode", "dev"};
    opts.home = home;
    return opts;
}

// A call that must succeed; its result.
json must(const Answer& a) {
    EXPECT_TRUE(a.ok()) << a.text();
    return a.ok() ? a.result() : json();
}

uint64_t id_of(const Answer& a) {
    const json r = must(a);
    return r.is_object() && r.contains("id") ? r["id"].get<uint64_t>() : 0;
}

// The end of a long text, for a failure message.
std::string tail_of(const std::string& text) { return text.size() > 4000 ? text.substr(text.size() - 4000) : text; }

// ---- faults on demand ----

// The server's environment with the fault shim preloaded; its control files live in `dir`.
std::map<std::string, std::optional<std::string>> fault_env(const std::string& dir) {
    std::string preload = MIRN_FAULT_FS_LIB;
    if (const char* p = std::getenv("LD_PRELOAD"); p && *p) preload = std::string(p) + ":" + preload;
    // AddressSanitizer refuses to run when a preloaded library comes before its runtime.
    std::string asan = "verify_asan_link_order=0";
    if (const char* a = std::getenv("ASAN_OPTIONS"); a && *a) asan = std::string(a) + ":" + asan;
    return {{"LD_PRELOAD", preload}, {"MIRN_FAULT_DIR", dir}, {"ASAN_OPTIONS", asan}};
}

void set_fault(const std::string& dir, const std::string& name, bool on) {
    const fs::path p = fs::path(dir) / name;
    if (on) std::ofstream(p) << "on\n";
    else fs::remove(p);
}

// Whether the running process has the shim loaded: a fault test without it would test nothing.
bool shim_loaded(int pid) {
    const std::string maps = th::read_file("/proc/" + std::to_string(pid) + "/maps");
    return maps.find(fs::path(MIRN_FAULT_FS_LIB).filename().string()) != std::string::npos;
}

// Staged files left behind under `home` (a start replays the moves it owes and empties the folder).
size_t staged_files(const std::string& home) {
    const fs::path dir = fs::path(home) / "mirn/var/data/mirn_tavrin/files/.tmp";
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

// Ends the server with `signal` and waits for it.
void stop_with(th::Server& srv, int signal) {
    ASSERT_EQ(::kill(srv.pid(), signal), 0);
    ASSERT_TRUE(srv.wait_exit(CALL_DEADLINE).has_value()) << "the server outlived signal " << signal;
}

// ---- a mixed load never stops writes ----

TEST(WritePathLoad, MixedWritesAreAllAnsweredAndKeepCommitting) {
    constexpr int CLIENTS = 200;
    // The load goes on across this many checks, a pause apart; each wants a write answered since
    // the check before, waiting for it as long as one call may take.
    const int checks = th::kSanitized ? 4 : 6;
    constexpr auto PAUSE = 5s;
    th::ServerOptions opts = dev_server();
    opts.env["SPDLOG_LEVEL"] = "error";
    th::Server srv(opts);
    Conn admin(srv.rpc_sock);
    const uint64_t ticket = id_of(admin.call("channel.create", {{"workspace_id", 1}, {"name", "load"}}));
    ASSERT_NE(ticket, 0u);

    // The kinds of write, one per client in turn; each client is a user of its own, so the
    // per-caller limits of typing and presence hold for it alone.
    const std::vector<std::string> kinds = {"typing.relay",    "presence.set_status_text", "user.update",
                                            "message.send",    "document.update",          "attachment.upload"};
    struct Tally {
        std::map<std::string, size_t> ok_by_kind;
        size_t rate_limited = 0;
        std::vector<std::string> wrong;  // answers that are neither a result nor "rate limited"
        std::vector<std::string> unanswered;
    };
    std::mutex m;
    Tally tally;
    std::atomic<size_t> successes{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
        clients.emplace_back([&, c] {
            Conn conn(srv.rpc_sock);
            const std::string& kind = kinds[static_cast<size_t>(c) % kinds.size()];
            const std::string tag = std::to_string(c);
            const auto fail = [&](const std::string& what, const Answer& a) {
                std::lock_guard l(m);
                (a.answered ? tally.wrong : tally.unanswered).push_back(what + " of client " + tag + ": " + a.text());
            };
            Answer made = conn.call("user.create", {{"name", "load " + tag}});
            const uint64_t uid = made.ok() ? made.result()["id"].get<uint64_t>() : 0;
            uint64_t doc = 0;
            if (uid && kind == "document.update") {
                Answer d = conn.call("document.create", {{"workspace_id", 1}, {"title", "doc " + tag}, {"content", "v0"}});
                if (d.ok()) doc = d.result()["id"].get<uint64_t>();
                else fail("document.create", d);
            }
            if (!uid) fail("user.create", made);
            ++ready;
            while (!go.load() && !stop.load()) std::this_thread::sleep_for(1ms);
            if (!uid || (kind == "document.update" && !doc)) return;
            for (int i = 0; !stop.load(); ++i) {
                const std::string n = std::to_string(i);
                json params;
                if (kind == "typing.relay")
                    params = {{"caller_id", uid}, {"channel_id", ticket}, {"kind", i % 2 ? "stop" : "start"}};
                else if (kind == "presence.set_status_text")
                    params = {{"caller_id", uid}, {"user_id", uid}, {"status_text", "busy " + n}};
                else if (kind == "user.update")
                    params = {{"id", uid}, {"name", "load " + tag + " #" + n}};
                else if (kind == "message.send")
                    params = {{"channel_id", ticket}, {"user_id", uid}, {"content", "load " + tag + " #" + n}};
                else if (kind == "document.update")
                    params = {{"id", doc}, {"title", "doc " + tag + " #" + n}, {"content", "body " + tag + " #" + n}};
                else
                    params = {{"workspace_id", 1}, {"filename", "f" + tag + ".txt"}, {"data", base64("blob " + tag + " #" + n)}};
                const Answer a = conn.call(kind, params);
                if (!a.answered) {
                    fail(kind, a);
                    return;  // the connection is gone with the call
                }
                uint64_t pause_ms = 0;
                {
                    std::lock_guard l(m);
                    if (a.ok()) {
                        ++successes;
                        ++tally.ok_by_kind[kind];
                    } else if (a.code() == -32005) {
                        ++tally.rate_limited;
                        pause_ms = a.body["error"].value("data", json::object()).value("retry_after_ms", uint64_t{100});
                    } else if (tally.wrong.size() < 20) {
                        tally.wrong.push_back(kind + ": " + a.text());
                    }
                }
                // A refused client waits as told, up to a second, rather than spin on refusals.
                if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<uint64_t>(pause_ms, 1, 1000)));
            }
        });
    const bool all_ready = th::eventually([&] { return ready.load() == CLIENTS; }, CALL_DEADLINE * 2);
    go = true;
    std::vector<std::string> stalls;
    size_t at_last_check = 0;
    for (int k = 0; all_ready && k < checks; ++k) {
        std::this_thread::sleep_for(PAUSE);
        if (!th::eventually([&] { return successes.load() > at_last_check; }, CALL_DEADLINE)) {
            stalls.push_back("check " + std::to_string(k + 1) + ": no write answered after the first " +
                             std::to_string(at_last_check));
            break;
        }
        at_last_check = successes.load();
    }
    // However slow the machine, the load lasts until every kind has had its turn.
    if (all_ready && stalls.empty())
        th::eventually(
            [&] {
                std::lock_guard l(m);
                return std::all_of(kinds.begin(), kinds.end(), [&](const std::string& k) { return tally.ok_by_kind[k] > 0; });
            },
            CALL_DEADLINE);
    stop = true;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(all_ready) << ready.load() << " of " << CLIENTS << " clients set up";

    EXPECT_TRUE(tally.unanswered.empty()) << tally.unanswered.size() << " calls unanswered, e.g. "
                                          << tally.unanswered.front() << "\nthe server is "
                                          << (srv.running() ? "running" : "gone") << "; its stderr ends:\n"
                                          << tail_of(srv.err());
    EXPECT_TRUE(tally.wrong.empty()) << tally.wrong.size() << "+ wrong answers, e.g. " << tally.wrong.front();
    for (const auto& kind : kinds) EXPECT_GT(tally.ok_by_kind[kind], 0u) << kind << " never succeeded";
    EXPECT_TRUE(stalls.empty()) << stalls.front() << "; the server is " << (srv.running() ? "running" : "gone");
    std::cout << "[          ] " << successes.load() << " writes answered, " << tally.rate_limited
              << " rate limited\n";
}

// ---- a publish that fails after its commit ----

// What a document.get of `id` serves: its body, or nothing when it fails (as it must while the
// newest body is not in place).
std::optional<std::string> served_body(Conn& conn, uint64_t id) {
    const Answer a = conn.call("document.get", {{"id", id}, {"include_content", true}});
    EXPECT_TRUE(a.answered) << "document.get unanswered";
    if (!a.ok()) return std::nullopt;
    return a.result().value("content", std::string());
}

// A server on a fresh HOME with the fault shim loaded, and one document made on a connection to it.
struct FaultyDoc {
    th::TempDir home, faults;
    th::ServerOptions opts;
    std::unique_ptr<th::Server> srv;
    std::unique_ptr<Conn> conn;
    uint64_t id = 0;
    std::string key;  // the document's storage path
};

void start_with_doc(FaultyDoc& d, const std::string& content) {
    d.opts = dev_server(d.home.path);
    d.opts.env = fault_env(d.faults.path);
    d.srv = std::make_unique<th::Server>(d.opts);
    ASSERT_TRUE(shim_loaded(d.srv->pid()));
    d.conn = std::make_unique<Conn>(d.srv->rpc_sock);
    const Answer made = d.conn->call("document.create", {{"workspace_id", 1}, {"title", "doc"}, {"content", content}});
    d.id = id_of(made);
    ASSERT_NE(d.id, 0u);
    d.key = made.result()["storage_path"].get<std::string>();
}

// What a refused start says of the file at `key` it cannot put in place, or whose folder it cannot
// sync (the rename done).
std::string cannot_rename(const std::string& key) { return "Could not put the committed file " + key + " in place"; }
std::string cannot_sync(const std::string& key) { return "Could not sync the folder of the committed file " + key; }

// Stops the server with `signal` while `fault` is still on: the next start owes work on the file at
// `d.key` and cannot do it, so it must fail with `says`, which names the file. The fault is cleared
// afterwards.
void stop_and_expect_start_refused(FaultyDoc& d, int signal, const std::string& fault, const std::string& says) {
    d.conn.reset();
    stop_with(*d.srv, signal);
    d.srv.reset();
    th::ServerOptions failing = d.opts;
    failing.wait_ready = false;
    th::Server refused(failing);
    const auto status = refused.wait_exit(CALL_DEADLINE);
    ASSERT_TRUE(status.has_value()) << "the start neither failed nor stopped";
    EXPECT_NE(*status, 0);
    EXPECT_NE((refused.err() + refused.out()).find(says), std::string::npos)
        << "the start's failure does not say \"" << says << "\":\n"
        << tail_of(refused.err());
    set_fault(d.faults.path, fault, false);
}

TEST(WritePathFaults, FailedPublishNeverServesTheOlderBodyAndIsFinishedLater) {
    struct Case {
        const char* name;
        bool heals_before_stop;  // the rename works again before the server stops
        int signal;
    };
    const std::vector<Case> cases = {
        {"healed, then SIGTERM", true, SIGTERM},
        {"healed, then kill -9", true, SIGKILL},
        {"still failing at kill -9", false, SIGKILL},
        {"still failing at SIGTERM", false, SIGTERM},
    };
    const auto body = [](const std::string& v) { return "the body of " + v + "\n"; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyDoc d;
        ASSERT_NO_FATAL_FAILURE(start_with_doc(d, body("v1")));
        auto& [home, faults, opts, srv, conn, id, key] = d;
        ASSERT_EQ(served_body(*conn, id), body("v1"));

        set_fault(faults.path, "fail_rename", true);
        // Its commit is durable, so it is answered a success, though its body is not in place.
        must(conn->call("document.update", {{"id", id}, {"content", body("v2")}}));
        // Neither the body the update replaced nor an empty one a client could save back.
        EXPECT_EQ(served_body(*conn, id), std::nullopt) << "served a body while the newest is not in place";

        if (c.heals_before_stop) {
            set_fault(faults.path, "fail_rename", false);
            EXPECT_TRUE(th::eventually([&] { return served_body(*conn, id) == body("v2"); }, CALL_DEADLINE))
                << "the owed body never came into place";
            must(conn->call("document.update", {{"id", id}, {"content", body("v3")}}));
            EXPECT_EQ(served_body(*conn, id), body("v3"));
            conn.reset();
            stop_with(*srv, c.signal);
        } else {
            // A newer version owed supersedes the older one owed.
            must(conn->call("document.update", {{"id", id}, {"content", body("v3")}}));
            EXPECT_EQ(served_body(*conn, id), std::nullopt) << "served a body while the newest is not in place";
            // The start owes the file too and cannot put it in place: it refuses to go on.
            ASSERT_NO_FATAL_FAILURE(stop_and_expect_start_refused(d, c.signal, "fail_rename", cannot_rename(key)));
        }
        srv.reset();
        srv = std::make_unique<th::Server>(opts);
        Conn again(srv->rpc_sock);
        EXPECT_EQ(served_body(again, id), body("v3")) << "the newest acknowledged body is not served";
        EXPECT_EQ(staged_files(home.path), 0u);
    }
}

// A publish whose rename is done and whose folder's sync fails has put the file in place: it is
// served from then on, a later update goes over it, and only the sync is tried again (or, cut short
// by a stop, done by the next start, which refuses to go on while it cannot).
TEST(WritePathFaults, FailedFolderSyncServesTheNewBodyAndSyncsItLater) {
    struct Case {
        const char* name;
        bool heals_before_stop;  // the folder can be synced again before the server stops
        int signal;
    };
    const std::vector<Case> cases = {
        {"healed, then SIGTERM", true, SIGTERM},
        {"healed, then kill -9", true, SIGKILL},
        {"still failing at kill -9", false, SIGKILL},
    };
    const auto body = [](const std::string& v) { return "the body of " + v + "\n"; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyDoc d;
        ASSERT_NO_FATAL_FAILURE(start_with_doc(d, body("v1")));
        auto& [home, faults, opts, srv, conn, id, key] = d;

        set_fault(faults.path, "fail_dir_sync", true);
        must(conn->call("document.update", {{"id", id}, {"content", body("v2")}}));
        ASSERT_TRUE(srv->wait_for_log("could not sync the folder of a committed file")) << tail_of(srv->out());
        // In place: every read serves it, also while the sync is retried.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(served_body(*conn, id), body("v2")) << "read " << i;
        must(conn->call("document.update", {{"id", id}, {"content", body("v3")}}));
        EXPECT_EQ(served_body(*conn, id), body("v3"));
        EXPECT_EQ(staged_files(home.path), 0u) << "a renamed file is left staged";

        if (c.heals_before_stop) {
            set_fault(faults.path, "fail_dir_sync", false);
            EXPECT_TRUE(srv->wait_for_log("put a committed file in place at last", CALL_DEADLINE)) << tail_of(srv->out());
            EXPECT_EQ(served_body(*conn, id), body("v3"));
            conn.reset();
            stop_with(*srv, c.signal);
        } else {
            // The start owes the sync and cannot do it: it refuses to go on, saying so of the file.
            ASSERT_NO_FATAL_FAILURE(stop_and_expect_start_refused(d, c.signal, "fail_dir_sync", cannot_sync(key)));
        }
        srv.reset();
        srv = std::make_unique<th::Server>(opts);
        Conn again(srv->rpc_sock);
        EXPECT_EQ(served_body(again, id), body("v3")) << "the newest acknowledged body is not served";
        must(again.call("document.update", {{"id", id}, {"content", body("v4")}}));
        EXPECT_EQ(served_body(again, id), body("v4"));
        EXPECT_EQ(staged_files(home.path), 0u);
    }
}

// A rename tried again after its commit that now succeeds while the folder's sync still fails has
// put the file in place: it is served from then on, and only the sync is owed (tried again while the
// server runs, or refused by the next start, which says that the sync failed).
TEST(WritePathFaults, RetriedRenameThatSucceedsServesTheNewBodyWhileItsSyncIsOwed) {
    const auto body = [](const std::string& v) { return "the body of " + v + "\n"; };
    for (const bool heals_before_stop : {true, false}) {
        SCOPED_TRACE(heals_before_stop ? "the sync heals" : "the sync still fails at kill -9");
        FaultyDoc d;
        ASSERT_NO_FATAL_FAILURE(start_with_doc(d, body("v1")));
        auto& [home, faults, opts, srv, conn, id, key] = d;

        set_fault(faults.path, "fail_rename", true);
        set_fault(faults.path, "fail_dir_sync", true);
        must(conn->call("document.update", {{"id", id}, {"content", body("v2")}}));
        EXPECT_EQ(served_body(*conn, id), std::nullopt) << "served a body while the newest is not in place";
        set_fault(faults.path, "fail_rename", false);
        ASSERT_TRUE(th::eventually([&] { return staged_files(home.path) == 0; }, CALL_DEADLINE)) << "never renamed";
        EXPECT_TRUE(th::eventually([&] { return served_body(*conn, id) == body("v2"); }, CALL_DEADLINE))
            << "the renamed body stays withheld";
        for (int i = 0; i < 5; ++i) EXPECT_EQ(served_body(*conn, id), body("v2")) << "read " << i;
        EXPECT_EQ(srv->out().find("put a committed file in place at last"), std::string::npos)
            << "the folder was synced while its sync fails";

        if (heals_before_stop) {
            set_fault(faults.path, "fail_dir_sync", false);
            EXPECT_TRUE(srv->wait_for_log("put a committed file in place at last", CALL_DEADLINE)) << tail_of(srv->out());
            EXPECT_EQ(served_body(*conn, id), body("v2"));
            conn.reset();
            stop_with(*srv, SIGKILL);
        } else {
            ASSERT_NO_FATAL_FAILURE(stop_and_expect_start_refused(d, SIGKILL, "fail_dir_sync", cannot_sync(key)));
        }
        srv.reset();
        srv = std::make_unique<th::Server>(opts);
        Conn again(srv->rpc_sock);
        EXPECT_EQ(served_body(again, id), body("v2")) << "the newest acknowledged body is not served";
        EXPECT_EQ(staged_files(home.path), 0u);
    }
}

// A write whose batch's commit fails is answered an error and counted and logged once, as that
// error: never first as a success. Its duration is logged once its answer is known.
TEST(WritePathFaults, FailedCommitIsCountedAndLoggedOnceAsAnError) {
    struct Case {
        const char* method;  // run whole on the writer, or on the pool waiting for its job
        json params;
    };
    const std::vector<Case> cases = {
        {"user.create", {{"name", "refused"}}},
        {"channel.create", {{"workspace_id", 1}, {"name", "refused"}}},
        {"document.create", {{"workspace_id", 1}, {"title", "refused"}, {"content", "never kept"}}},
    };
    th::TempDir home, faults;
    th::ServerOptions opts = dev_server(home.path);
    opts.env = fault_env(faults.path);
    th::Server srv(opts);
    ASSERT_TRUE(shim_loaded(srv.pid()));
    Conn conn(srv.rpc_sock);
    const auto metrics = [&] { return must(conn.call("system.metrics", json::object())); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const json before = metrics();
        const size_t log_from = srv.out().size();
        set_fault(faults.path, "fail_wal_write", true);
        const Answer refused = conn.call(c.method, c.params);
        set_fault(faults.path, "fail_wal_write", false);
        ASSERT_TRUE(refused.answered);
        EXPECT_EQ(refused.code(), -32603) << refused.text();
        const json after = metrics();
        // The call, and the metrics call before it (counted once it has answered).
        EXPECT_EQ(after["rpc_calls_total"].get<uint64_t>() - before["rpc_calls_total"].get<uint64_t>(), 2u);
        EXPECT_EQ(after["rpc_errors_total"].get<uint64_t>() - before["rpc_errors_total"].get<uint64_t>(), 1u);
        const std::string name = "rpc.method=" + std::string(c.method) + " ";
        ASSERT_TRUE(th::eventually([&] { return th::count(srv.out().substr(log_from), name) >= 1; }));
        std::vector<std::string> lines;
        std::istringstream log(srv.out().substr(log_from));
        for (std::string line; std::getline(log, line);)
            if (line.find(name) != std::string::npos && line.find(" rpc.dispatch ") != std::string::npos)
                lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u) << th::json(lines).dump(1);
        EXPECT_NE(lines[0].find("rpc.duration_ms="), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("rpc.status=error rpc.error_code=-32603"), std::string::npos) << lines[0];
        // The server goes on, and nothing of the refused call stayed.
        const Answer ok = conn.call(c.method, c.params);
        EXPECT_TRUE(ok.ok()) << ok.text();
    }
}

// ---- a log sync that fails ----

TEST(WritePathFaults, FailedLogSyncStopsTheServerAndNoAnswerWasWrong) {
    constexpr int WRITERS = 8;
    constexpr int MAX_CALLS = 5000;  // per writer, far more than it gets to send
    th::TempDir home, faults;
    th::ServerOptions opts = dev_server(home.path);
    opts.env = fault_env(faults.path);
    auto srv = std::make_unique<th::Server>(opts);
    ASSERT_TRUE(shim_loaded(srv->pid()));
    Conn admin(srv->rpc_sock);
    const uint64_t uid = id_of(admin.call("user.create", {{"name", "writer"}}));
    const uint64_t ticket = id_of(admin.call("channel.create", {{"workspace_id", 1}, {"name", "sync"}}));
    ASSERT_TRUE(uid && ticket);
    must(admin.call("channel.member.add", {{"channel_id", ticket}, {"user_id", uid}}));

    enum class Kind { Send, BadSend, Upload };
    struct Call {
        Kind kind;
        std::string text;  // the comment's text, or the upload's file name
        std::string data;  // an upload's bytes
        Answer answer;
    };
    std::mutex m;
    std::vector<Call> calls;
    std::atomic<int> successes{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            Conn conn(srv->rpc_sock);
            for (int i = 0; i < MAX_CALLS && !stop.load(); ++i) {
                Call call{static_cast<Kind>(i % 3), std::to_string(w) + "-" + std::to_string(i), "", {}};
                if (call.kind == Kind::Send) {
                    call.text = "ok " + call.text;
                    call.answer = conn.call("message.send", {{"channel_id", ticket}, {"user_id", uid}, {"content", call.text}});
                } else if (call.kind == Kind::BadSend) {
                    // Inserts its comment, then fails on an upload that does not exist.
                    call.text = "bad " + call.text;
                    call.answer = conn.call("message.send", {{"channel_id", ticket},
                                                             {"user_id", uid},
                                                             {"content", call.text},
                                                             {"attachment_ids", json::array({999999})}});
                } else {
                    call.text = "f" + call.text + ".txt";
                    call.data = "the blob of " + call.text;
                    call.answer = conn.call("attachment.upload",
                                            {{"workspace_id", 1}, {"filename", call.text}, {"data", base64(call.data)}});
                }
                const bool answered = call.answer.answered;
                if (call.answer.ok()) ++successes;
                {
                    std::lock_guard l(m);
                    calls.push_back(std::move(call));
                }
                if (!answered) return;  // the server stopped
            }
        });
    EXPECT_TRUE(th::eventually([&] { return successes.load() >= 60; }, CALL_DEADLINE));
    set_fault(faults.path, "fail_wal_sync", true);
    const auto status = srv->wait_exit(CALL_DEADLINE);
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_TRUE(status.has_value()) << "the server went on after its log failed to sync";
    EXPECT_NE(*status, 0);
    EXPECT_NE((srv->out() + srv->err()).find("commit outcome unknown"), std::string::npos) << tail_of(srv->err());
    set_fault(faults.path, "fail_wal_sync", false);
    srv.reset();

    srv = std::make_unique<th::Server>(opts);
    Conn conn(srv->rpc_sock);
    std::set<std::string> stored_texts;
    std::map<std::string, uint64_t> stored_uploads;  // file name -> attachment id
    {
        auto c = db::Connection::open_read_only(srv->db_path);
        auto st = c.prepare("SELECT json_extract(data, '$.content') FROM messages WHERE channel_id = ?1");
        st.bind_u64(1, ticket);
        while (st.step()) stored_texts.insert(st.get_text(0));
        auto at = c.prepare("SELECT id, json_extract(data, '$.filename') FROM attachments");
        while (at.step()) stored_uploads[at.get_text(1)] = at.get_u64(0);
    }
    size_t answered_ok = 0, answered_error = 0, unanswered = 0;
    std::map<std::string, std::string> sent_data;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.text);
        if (call.kind == Kind::Upload) sent_data[call.text] = call.data;
        const bool stored = call.kind == Kind::Upload ? stored_uploads.count(call.text) > 0 : stored_texts.count(call.text) > 0;
        if (!call.answer.answered) {
            ++unanswered;  // its commit's outcome was unknown: either way is right
        } else if (call.answer.ok()) {
            ++answered_ok;
            EXPECT_NE(call.kind, Kind::BadSend) << call.answer.text();
            EXPECT_TRUE(stored) << "answered a success, gone after the restart";
        } else {
            ++answered_error;
            EXPECT_FALSE(stored) << "answered an error, there after the restart: " << call.answer.text();
        }
    }
    EXPECT_GT(answered_ok, 0u);
    EXPECT_GT(answered_error, 0u);
    // No row without its blob, whether or not its call was answered.
    for (const auto& [name, id] : stored_uploads) {
        SCOPED_TRACE(name);
        const Answer a = conn.call("attachment.get", {{"id", id}, {"include_data", true}});
        ASSERT_TRUE(a.ok()) << a.text();
        EXPECT_EQ(a.result().value("data", std::string()), base64(sent_data[name]));
    }
    EXPECT_EQ(staged_files(home.path), 0u);
    std::cout << "[          ] " << answered_ok << " answered a success, " << answered_error << " an error, "
              << unanswered << " unanswered\n";
}

// ---- another process holds the write lock ----

TEST(WritePathLock, AnotherProcessesLockCostsEachCallOneBusyTimeoutAtMost) {
    constexpr int SENDERS = 16;
    constexpr int MAX_TRIES = 100;  // per sender; it stops at its first success
    const auto hold_at_least = 12s;
    const auto busy = std::chrono::milliseconds(db::BUSY_TIMEOUT_MS);
    const auto slack = 20s;
    th::ServerOptions opts = dev_server();
    opts.env["SPDLOG_LEVEL"] = "error";
    th::Server srv(opts);
    Conn admin(srv.rpc_sock);
    const uint64_t uid = id_of(admin.call("user.create", {{"name", "sender"}}));
    const uint64_t ticket = id_of(admin.call("channel.create", {{"workspace_id", 1}, {"name", "locked"}}));
    ASSERT_TRUE(uid && ticket);
    must(admin.call("channel.member.add", {{"channel_id", ticket}, {"user_id", uid}}));

    // Another process's hold of the write lock, as the sqlite3 shell would take it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(srv.db_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, static_cast<int>(std::chrono::milliseconds(CALL_DEADLINE).count()));
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    const Clock::time_point locked = Clock::now();

    struct Sent {
        std::string who;
        Answer answer;
    };
    std::mutex m;
    std::vector<Sent> sends, reads;
    std::atomic<int> senders_failed{0}, reads_while_held{0}, health_while_held{0};
    std::atomic<bool> held{true}, stop_reading{false}, reader_gave_up{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < SENDERS; ++s)
        threads.emplace_back([&, s] {
            Conn conn(srv.rpc_sock);
            for (int i = 0; i < MAX_TRIES; ++i) {
                const std::string text = "sender " + std::to_string(s) + " try " + std::to_string(i);
                Answer a = conn.call("message.send", {{"channel_id", ticket}, {"user_id", uid}, {"content", text}});
                const bool done = !a.answered || a.ok();
                if (i == 0 && a.answered && !a.ok()) ++senders_failed;
                {
                    std::lock_guard l(m);
                    sends.push_back({text, std::move(a)});
                }
                if (done) return;
            }
        });
    threads.emplace_back([&] {
        Conn conn(srv.rpc_sock);
        while (!stop_reading.load()) {
            for (const bool health : {false, true}) {
                Answer a = health ? conn.get("/health") : conn.call("user.get", {{"id", uid}});
                const bool good = health ? a.answered && a.status == 200 : a.ok();
                if (good && held.load()) ++(health ? health_while_held : reads_while_held);
                std::lock_guard l(m);
                reads.push_back({health ? "GET /health" : "user.get", std::move(a)});
                if (!good) {
                    reader_gave_up = true;
                    return;
                }
            }
            std::this_thread::sleep_for(5ms);  // steady reads, without crowding out the senders
        }
    });
    // Held until every sender's first call has failed (each waits out a timeout of its own, so they
    // fail together; one after another they would take a timeout each) and reads were answered
    // meanwhile, however slow the machine is; and long enough that failed calls are sent again.
    const bool seen = th::eventually(
        [&] {
            return reader_gave_up.load() ||
                   (Clock::now() - locked >= hold_at_least && senders_failed.load() == SENDERS &&
                    reads_while_held.load() >= 3 && health_while_held.load() >= 3);
        },
        hold_at_least + CALL_DEADLINE);
    held = false;
    const Clock::time_point released = Clock::now();
    EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    for (size_t t = 0; t + 1 < threads.size(); ++t) threads[t].join();
    stop_reading = true;
    threads.back().join();

    EXPECT_TRUE(seen) << senders_failed.load() << " first calls failed, " << reads_while_held.load() << " reads and "
                      << health_while_held.load() << " health checks answered while the lock was held";
    size_t succeeded = 0;
    for (const Sent& s : sends) {
        SCOPED_TRACE(s.who);
        const Answer& a = s.answer;
        ASSERT_TRUE(a.answered) << "a call was never answered";
        if (a.ok()) {
            ++succeeded;
            EXPECT_GE(a.at, released) << "committed while another process held the write lock";
            continue;
        }
        EXPECT_EQ(a.code(), -32603) << a.text();
        // One busy timeout of its own, never the sum of the calls' before it.
        EXPECT_LE(a.at - a.sent, busy + slack) << "failed after " << (a.at - a.sent) / 1ms << " ms";
        // It failed because the lock was held: a call sent once the lock was gone never fails.
        EXPECT_LT(a.sent, released) << "a call sent after the other process let the lock go failed";
    }
    EXPECT_EQ(succeeded, static_cast<size_t>(SENDERS)) << "every sender succeeds once the lock is gone";
    for (const Sent& r : reads) {
        SCOPED_TRACE(r.who);
        EXPECT_TRUE(r.who == "GET /health" ? r.answer.answered && r.answer.status == 200 : r.answer.ok()) << r.answer.text();
    }
}

// One caller's writes that wait together, with nobody else writing, are committed together: a
// burst queued behind another process's write lock goes in one batch once the lock is gone, the
// writes that run whole on the writer and those that run on the pool alike. The server's log tells
// the jobs queued and each batch's size (the writer's finest levels).
TEST(WritePathLock, OneCallersBurstIsCommittedTogetherWhenHeIsAlone) {
    struct Case {
        const char* name;
        int burst;  // the pool lets one caller run 8 calls at once, the first of them included
        std::function<json(uint64_t doc, int k)> params;
        const char* method;
    };
    const std::vector<Case> cases = {
        {"group.create", 16, [](uint64_t, int k) { return json{{"name", "burst " + std::to_string(k)}}; }, "group.create"},
        {"document.update", 6,
         [](uint64_t doc, int k) { return json{{"id", doc}, {"content", "burst " + std::to_string(k)}}; },
         "document.update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        th::ServerOptions opts = dev_server();
        opts.env["SPDLOG_LEVEL"] = "error,mirn_tavrin_server::db=trace";
        th::Server srv(opts);
        Conn admin(srv.rpc_sock);
        const uint64_t doc =
            id_of(admin.call("document.create", {{"workspace_id", 1}, {"title", "burst"}, {"content", "v0"}}));
        ASSERT_NE(doc, 0u);
        const auto call_of = [&](int k) {
            json params = c.params(doc, k);
            params["caller_id"] = 1;
            return params;
        };

        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open_v2(srv.db_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(other, static_cast<int>(std::chrono::milliseconds(CALL_DEADLINE).count()));
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
        // The log from here on only.
        const size_t from = srv.out().size();
        const auto logged = [&](const std::string& line) {
            return th::eventually([&] { return srv.out().find(line + "\n", from) != std::string::npos; }, CALL_DEADLINE);
        };
        std::vector<Answer> answers(static_cast<size_t>(c.burst) + 1);
        std::vector<std::thread> threads;
        const auto send = [&](int k) {
            threads.emplace_back([&, k] {
                Conn conn(srv.rpc_sock);
                answers[static_cast<size_t>(k)] = conn.call(c.method, call_of(k));
            });
        };
        // The first write is taken alone and waits for the lock; the burst queues behind it.
        send(0);
        const bool first_waits = logged("write batch jobs=1");
        if (first_waits)
            for (int k = 1; k <= c.burst; ++k) send(k);
        const bool all_queued = first_waits && logged("write job queued waiting=" + std::to_string(c.burst));
        EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        for (auto& t : threads) t.join();
        ASSERT_TRUE(first_waits) << tail_of(srv.out());
        ASSERT_TRUE(all_queued) << tail_of(srv.out());
        for (const Answer& a : answers) EXPECT_TRUE(a.ok()) << a.text();
        EXPECT_TRUE(logged("write batch jobs=" + std::to_string(c.burst)))
            << "the burst was not one batch:\n" << tail_of(srv.out().substr(from));
    }
}

// ---- events in commit order ----

TEST(WritePathEvents, CommentsAndEditsArePublishedInCommitOrder) {
    constexpr int SENDERS = 16, EDITORS = 2;
    const int each = th::kSanitized ? 20 : 40;
    th::ServerOptions opts = dev_server();
    opts.env["SPDLOG_LEVEL"] = "error";
    th::Server srv(opts);
    Conn admin(srv.rpc_sock);
    const uint64_t uid = id_of(admin.call("user.create", {{"name", "talker"}}));
    const uint64_t ticket = id_of(admin.call("channel.create", {{"workspace_id", 1}, {"name", "ordered"}}));
    const uint64_t other = id_of(admin.call("channel.create", {{"workspace_id", 1}, {"name", "pokes"}}));
    ASSERT_TRUE(uid && ticket && other);
    must(admin.call("channel.member.add", {{"channel_id", ticket}, {"user_id", uid}}));
    must(admin.call("channel.member.add", {{"channel_id", other}, {"user_id", uid}}));
    const uint64_t shared =
        id_of(admin.call("message.send", {{"channel_id", ticket}, {"user_id", uid}, {"content", "edit me"}}));
    ASSERT_NE(shared, 0u);

    // Subscribed for sure once a comment of the other ticket has come through.
    th::EventsClient events = th::subscribed_events(
        srv.events_sock,
        [&] { must(admin.call("message.send", {{"channel_id", other}, {"user_id", uid}, {"content", "poke"}})); },
        "message.created");

    std::mutex m;
    std::set<uint64_t> acked_ids;
    std::map<int, int> acked_edits;  // editor -> edits answered
    std::vector<std::string> wrong;
    // What the subscriber saw, in arrival order.
    std::vector<uint64_t> created;
    std::vector<std::string> edits;
    std::atomic<size_t> want_created{SIZE_MAX}, want_edits{SIZE_MAX};
    std::thread reader([&] {
        const auto quiet_deadline = [] { return Clock::now() + CALL_DEADLINE; };
        auto deadline = quiet_deadline();
        while (Clock::now() < deadline && (created.size() < want_created.load() || edits.size() < want_edits.load())) {
            auto frame = events.next_json(200ms);
            if (!frame) continue;
            deadline = quiet_deadline();  // a deadline for the stream's silence, not for its length
            const auto& ev = (*frame)["event"];
            const std::string type = ev.value("type", "");
            if (!ev.contains("message") || ev["message"].value("channel_id", uint64_t{0}) != ticket) continue;
            if (type == "message.created") created.push_back(ev["message"]["id"].get<uint64_t>());
            else if (type == "message.updated" && ev["message"]["id"].get<uint64_t>() == shared)
                edits.push_back(ev["message"]["content"].get<std::string>());
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < SENDERS; ++w)
        writers.emplace_back([&, w] {
            Conn conn(srv.rpc_sock);
            for (int i = 0; i < each; ++i) {
                const Answer a = conn.call("message.send", {{"channel_id", ticket},
                                                            {"user_id", uid},
                                                            {"content", "c" + std::to_string(w) + "-" + std::to_string(i)}});
                std::lock_guard l(m);
                if (a.ok()) acked_ids.insert(a.result()["id"].get<uint64_t>());
                else wrong.push_back(a.text());
            }
        });
    for (int e = 0; e < EDITORS; ++e)
        writers.emplace_back([&, e] {
            Conn conn(srv.rpc_sock);
            for (int i = 0; i < each; ++i) {
                const Answer a =
                    conn.call("message.update", {{"id", shared}, {"content", "e" + std::to_string(e) + "-" + std::to_string(i)}});
                std::lock_guard l(m);
                if (a.ok()) ++acked_edits[e];
                else wrong.push_back(a.text());
            }
        });
    for (auto& t : writers) t.join();
    want_edits = static_cast<size_t>(acked_edits[0] + acked_edits[1]);
    want_created = acked_ids.size();
    reader.join();

    EXPECT_TRUE(wrong.empty()) << wrong.size() << " calls failed, e.g. " << wrong.front();
    // Ids are handed out in commit order, so events in commit order carry them rising.
    for (size_t i = 1; i < created.size(); ++i)
        ASSERT_LT(created[i - 1], created[i]) << "comment " << created[i] << " published after " << created[i - 1];
    EXPECT_EQ(std::set<uint64_t>(created.begin(), created.end()), acked_ids);
    EXPECT_EQ(created.size(), acked_ids.size());
    ASSERT_EQ(edits.size(), want_edits.load());
    // Each editor waits for its answer before the next edit: its own edits come out in its order.
    std::map<char, int> last_of_editor;
    for (const auto& text : edits) {
        const int i = std::stoi(text.substr(text.find('-') + 1));
        auto [at, fresh] = last_of_editor.emplace(text[1], i);
        EXPECT_TRUE(fresh || at->second < i) << text << " published after e" << text[1] << "-" << at->second;
        at->second = i;
    }
    // The last edit published is the one that committed last: what the comment holds now.
    const Answer now = admin.call("message.get", {{"id", shared}});
    ASSERT_TRUE(now.ok()) << now.text();
    ASSERT_FALSE(edits.empty());
    EXPECT_EQ(edits.back(), now.result()["content"].get<std::string>());
}

}  // namespace write_path
}  // namespace
