#pragma once
// Black-box test harness: starts the real server binary on a temporary HOME and talks to it over
// its Unix sockets with plain POSIX calls (independent of the server's own HTTP code).
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/patience.hpp"

namespace th {

// Whether this build runs under a sanitizer: its shadow memory and quarantine change what a
// process's memory figures and limits mean.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

using json = nlohmann::json;

// A fresh directory under /tmp with a short name (socket paths are limited to 107 bytes).
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string raw;
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Sends raw bytes on a new connection to a Unix socket, half-closes nothing, reads until the peer
// closes or `timeout` passes. Returns what was read.
std::string unix_exchange(const std::string& sock, const std::string& bytes,
                          std::chrono::milliseconds timeout = th::PATIENCE);
// Parses one HTTP/1.1 response (Content-Length or read-to-close bodies).
HttpResponse parse_response(const std::string& raw);
// One request with "Connection: close".
HttpResponse http_request(const std::string& sock, const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& body = "");
// Connects to a Unix socket; returns the fd or -1.
int unix_connect(const std::string& sock);

// The request text http_request sends (Host, "Connection: close" unless `keep_alive`, Content-Length
// for a body or a POST unless a Content-Length or Transfer-Encoding header is given).
std::string build_request(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& body = "", bool keep_alive = false);
// Sends all of `bytes` on a connected socket; false when the peer is gone.
bool send_all(int fd, const std::string& bytes);
// Reads until `needle` has arrived (returns everything read so far), the peer closes or `timeout` passes.
std::string recv_until(int fd, const std::string& needle, std::chrono::milliseconds timeout = th::PATIENCE);

// TCP, for the overlay listener: `host` is an IPv4 or IPv6 literal (without brackets).
int tcp_connect(const std::string& host, uint16_t port);
// Whether the server has closed `fd` (end of stream or a reset is waiting), without waiting; answers
// already sent are read past.
bool closed_by_server(int fd);
// Waits until the server closes `fd` (end of stream or a reset); answers on the way are read past.
bool closed_within(int fd, std::chrono::milliseconds timeout = th::PATIENCE);
// One keep-alive GET /health on an open connection; the status it gets (0 for none).
int health_on(int fd);
std::string tcp_exchange(const std::string& host, uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout = th::PATIENCE);
// A successful POST /rpc result is checked as Server::http checks it.
HttpResponse tcp_http_request(const std::string& host, uint16_t port, const std::string& method,
                              const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& body = "");
// Splits "a.b.c.d:port" / "[v6]:port" (the tcp.addr form) into host and port; false when malformed.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port);
// Whether this machine can listen and connect on [::1].
bool ipv6_loopback_available();

// Runs a binary to completion; returns its exit status (or -signal).
struct RunResult {
    int status = -1;
    std::string out, err;
};
// `cwd` (when not empty) is the working directory of the child.
RunResult run_binary(const std::string& bin, const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env,
                     std::chrono::milliseconds timeout = th::PATIENCE, const std::string& cwd = "");

struct ServerOptions {
    std::vector<std::string> args;
    // Added to (or, with nullopt, removed from) the inherited environment. HOME, MIRN_SOCKET_DIR,
    // NO_COLOR and SPDLOG_LEVEL=debug are set by default.
    std::map<std::string, std::optional<std::string>> env;
    bool wait_ready = true;  // wait until rpc.sock answers GET /health
    std::string home;        // reuse an existing home directory (empty: a new temporary one)
    std::string cwd;         // working directory of the server (empty: the test's)
    std::optional<rlimit> nofile;  // the server's descriptor limit (soft, hard); unset: the test's
};

class Server {
public:
    explicit Server(ServerOptions opts = {});
    ~Server();
    Server(const Server&) = delete;

    std::string home, socket_dir, data_dir, rpc_sock, events_sock, db_path;

    bool running();
    int pid() const { return pid_; }  // -1 once it has exited
    // Waits for exit; returns the status, or nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = th::PATIENCE);
    void kill();
    std::string out() const;  // standard output so far (the log)
    std::string err() const;
    bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout = th::PATIENCE) const;

    // Every successful result that a POST /rpc through this object (http, rpc, rpc_as) brings back is
    // checked against the result schema of its method in the OpenRPC document the server serves; a
    // mismatch fails the test. Off for tests whose calls are deliberately odd.
    bool check_results = true;

    HttpResponse http(const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& body = "") const;
    // POST /rpc with a JSON-RPC 2.0 call; returns the parsed reply (throws on non-200).
    json rpc(const std::string& method, const json& params = json::object(),
             const std::vector<std::pair<std::string, std::string>>& headers = {}, const json& id = 1) const;
    // rpc() with "X-Mirn-User: user".
    json rpc_as(const std::string& user, const std::string& method, const json& params = json::object()) const;

private:
    std::optional<TempDir> tmp_;
    int pid_ = -1;
    std::string out_path_, err_path_;
};

std::string read_file(const std::string& path);

// The overlay TCP listener of a server started with --lorimesh-bind, as its log and tcp.addr give it.
struct TcpAddr {
    std::string host;
    uint16_t port = 0;
    int connect() const { return tcp_connect(host, port); }
};
TcpAddr tcp_of(Server& srv);

// How often `needle` occurs in `hay`.
size_t count(const std::string& hay, const std::string& needle);

// The sockets a process holds open. Other descriptors do not count: the server creates some of
// its own lazily (a worker pool's event loop at its first timer, a thread's read connection), and on
// a busy machine that can happen after any baseline a test takes.
size_t open_sockets(int pid);

// The error code of a JSON-RPC reply, 0 for a result.
inline int code_of(const json& reply) {
    auto e = reply.find("error");
    return e == reply.end() ? 0 : e->at("code").get<int>();
}

inline const std::string PING = R"({"jsonrpc":"2.0","id":1,"method":"system.ping"})";
inline const std::vector<std::pair<std::string, std::string>> JSON_CT = {{"Content-Type", "application/json"}};

// Polls `pred` until it holds or `timeout` passes; the deadline is generous because it only bounds
// a failing test (a busy machine may take long to get where the test waits for).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = th::PATIENCE) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Waits until `count` reaches `target`. It gives up only once `count` has stood still for
// PATIENCE, so a slow machine makes the wait longer but never fails it.
bool reaches(const std::atomic<size_t>& count, size_t target);

// Where the binaries are.
inline const char* server_bin() { return MIRN_TAVRIN_BIN; }

}  // namespace th
