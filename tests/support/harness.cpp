/*
 * Runs the server binary as a child process for tests and talks to it over Unix and TCP sockets. A
 * Server builds its paths and environment under one home directory, spawns the child with its
 * output going to files, and waits until the RPC socket accepts a connection. Requests are built
 * as text, exchanged over a fresh connection and parsed back into an HttpResponse. Successful RPC
 * replies are also checked against the schema document the server itself serves. Process state
 * hangs on pid_, which becomes -1 once the child has been reaped, so no later call signals or
 * waits for a stale pid.
 */
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/schema_check.hpp"

extern char** environ;

namespace th {

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/mt-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    // With an error_code, a failed removal is ignored instead of throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

int unix_connect(const std::string& sock) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit together with its terminating zero: with a 108-byte sun_path, 107
    // characters is the longest accepted.
    if (sock.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return -1;
    }
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes, then collects the reply until the peer closes, an error occurs or the time is
// up. A time-out is not reported: the caller gets what had arrived. On a connection the server
// keeps open, this waits for the full timeout.
std::string unix_exchange(const std::string& sock, const std::string& bytes, std::chrono::milliseconds timeout) {
    int fd = unix_connect(sock);
    if (fd < 0) throw std::runtime_error("connect to " + sock + " failed: " + std::strerror(errno));
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        // A failed send does not end the exchange, since the server may have answered and closed
        // before reading everything.
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Turns raw reply bytes into status, headers and body. Without a complete header block only `raw`
// is filled in, so a caller sees an unanswered request as a response without a parsed status.
HttpResponse parse_response(const std::string& raw) {
    HttpResponse r;
    r.raw = raw;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return r;
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the three digits start at offset 9, so the line needs at least 12
    // characters.
    if (line.rfind("HTTP/1.", 0) == 0 && line.size() >= 12) r.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        // getline splits at the line feed and leaves the carriage return on the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Names are stored in lower case, and the first of several equal headers wins.
        if (!r.headers.count(name)) r.headers[name] = value;
    }
    std::string rest = raw.substr(head_end + 4);
    auto cl = r.headers.find("content-length");
    if (cl != r.headers.end()) {
        size_t n = std::stoul(cl->second);
        // A reply cut short yields the part that arrived; bytes beyond the declared length are
        // left out of the body.
        r.body = rest.substr(0, std::min(n, rest.size()));
    } else if (r.header("transfer-encoding") == "chunked") {
        // Each chunk is a hexadecimal size line, the data and a line end. For
        // "5\r\nhello\r\n0\r\n", eol is 1, the data starts at 3 and the next size line at 1 + 2 +
        // 5 + 2 = 10, where size 0 ends the loop.
        size_t pos = 0;
        while (pos < rest.size()) {
            auto eol = rest.find("\r\n", pos);
            if (eol == std::string::npos) break;
            size_t n = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
            if (n == 0) break;
            r.body += rest.substr(eol + 2, n);
            pos = eol + 2 + n + 2;
        }
    } else {
        // With neither header, the body is everything up to the close of the connection.
        r.body = rest;
    }
    return r;
}

std::string build_request(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                          bool keep_alive) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!keep_alive) req += "Connection: close\r\n";
    bool has_len = false;
    for (const auto& [k, v] : headers) {
        req += k + ": " + v + "\r\n";
        // A caller's own length or transfer header suppresses the computed one, so a test can send
        // a chunked body or a length that does not match.
        if (strcasecmp(k.c_str(), "content-length") == 0 || strcasecmp(k.c_str(), "transfer-encoding") == 0)
            has_len = true;
    }
    // A POST with an empty body still announces length 0, while other methods without a body send
    // no length.
    if (!has_len && (!body.empty() || method == "POST")) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return req;
}

HttpResponse http_request(const std::string& sock, const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    return parse_response(unix_exchange(sock, build_request(method, target, headers, body)));
}

bool send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Returns whatever was read when the needle appears, the stream ends or the time runs out, so
// callers must inspect the text. It may hold bytes past the needle. An empty needle means reading
// until close or time-out.
std::string recv_until(int fd, const std::string& needle, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (needle.empty() || out.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Looks without waiting: pending data is read and thrown away until either nothing is left,
// meaning still open, or the end of the stream shows. A hard error such as a reset counts as
// closed.
bool closed_by_server(int fd) {
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

TcpAddr tcp_of(Server& srv) {
    TcpAddr t;
    // The address file is read only after the listener has been logged. Both expectations are
    // non-fatal, so after a failure the caller still receives a TcpAddr.
    EXPECT_TRUE(srv.wait_for_log("INFO mirn_tavrin_server: Lorimesh TCP listener: ")) << srv.out();
    EXPECT_TRUE(split_host_port(read_file(srv.socket_dir + "/tcp.addr"), t.host, t.port));
    return t;
}

bool closed_within(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        // Waiting in slices of 100 ms lets the deadline be checked regularly; the call can overrun
        // it by about one slice.
        pollfd p{fd, POLLIN, 100};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
    return false;
}

// Asks for /health on a connection that stays open, so the end of the reply has to be recognised
// by its text. If the server's version changes, this needle must change too, or the read waits for
// its time-out. A failed send gives 0.
int health_on(int fd) {
    if (!send_all(fd, build_request("GET", "/health", {}, "", true))) return 0;
    return parse_response(recv_until(fd, R"("version":"0.5.0"})")).status;
}

int tcp_connect(const std::string& host, uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // inet_pton takes numeric addresses only, so a name such as "localhost" matches neither family
    // and gives -1.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        family = AF_INET;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    } else {
        return -1;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string tcp_exchange(const std::string& host, uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout) {
    int fd = tcp_connect(host, port);
    if (fd < 0) throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + " failed: " + std::strerror(errno));
    // The result is ignored on purpose of reading on: a reply may be waiting even if the send
    // broke off.
    send_all(fd, bytes);
    std::string out = recv_until(fd, "", timeout);
    ::close(fd);
    return out;
}

namespace {

// The served OpenRPC document, fetched from the first server asked and kept for the process: every
// server a test starts is the same binary. Null while no fetch has succeeded.
json served_document(const std::function<HttpResponse()>& fetch) {
    static std::mutex mu;
    static json doc;
    std::lock_guard<std::mutex> lock(mu);
    // The lock is held during the fetch, so parallel callers wait for one download; a failed one
    // is tried again on the next call. `fetch` must not lead back here, because the mutex is not
    // recursive. The GET requests passed in never trigger a result check.
    if (doc.is_null()) {
        auto r = fetch();
        if (r.status == 200) {
            json d = json::parse(r.body, nullptr, false);
            if (d.is_object()) doc = std::move(d);
        }
    }
    return doc;
}

// Checks each result in `reply_body` against the schema of the method its id was sent with. Calls
// sharing an id, notifications and errors are not checked: no result can be told apart for them.
void check_rpc_results(const std::function<HttpResponse()>& fetch_document, const std::string& call_body,
                       const std::string& reply_body) {
    // Parsing without exceptions lets tests send malformed bodies on purpose; such exchanges are
    // simply not checked.
    json calls = json::parse(call_body, nullptr, false);
    json replies = json::parse(reply_body, nullptr, false);
    if (calls.is_discarded() || replies.is_discarded()) return;
    // A single call becomes a batch of one, so the loops below handle both forms.
    if (!calls.is_array()) calls = json::array({calls});
    if (!replies.is_array()) replies = json::array({replies});
    std::map<std::string, std::optional<std::string>> method_of;  // id text -> method, nullopt if shared
    for (const auto& c : calls) {
        if (!c.is_object() || !c.contains("id")) continue;
        auto m = c.find("method");
        // The dumped text keeps the number 1 and the string "1" apart as ids.
        const std::string id = c.at("id").dump();
        if (method_of.count(id) || m == c.end() || !m->is_string()) method_of[id] = std::nullopt;
        else method_of[id] = m->get<std::string>();
    }
    bool any = false;
    // Skips fetching the document when the reply holds nothing that could be checked.
    for (const auto& r : replies) any = any || (r.is_object() && r.contains("result"));
    if (!any) return;
    const json doc = served_document(fetch_document);
    if (doc.is_null()) return;
    for (const auto& r : replies) {
        if (!r.is_object() || !r.contains("result") || !r.contains("id")) continue;
        auto m = method_of.find(r.at("id").dump());
        if (m == method_of.end() || !m->second) continue;
        // A mismatch is recorded as a non-fatal failure, so the test goes on and still gets its
        // response.
        if (auto e = result_mismatch(doc, *m->second, r.at("result")))
            ADD_FAILURE() << "answer does not match the served schema: " << *e;
    }
}

}  // namespace

HttpResponse tcp_http_request(const std::string& host, uint16_t port, const std::string& method,
                              const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body) {
    HttpResponse r = parse_response(tcp_exchange(host, port, build_request(method, target, headers, body)));
    // The document is fetched through this same function, but as a GET, so the recursion ends
    // after one step.
    if (method == "POST" && target == "/rpc" && r.status == 200)
        check_rpc_results([&] { return tcp_http_request(host, port, "GET", "/openrpc.json"); }, body, r.body);
    return r;
}

bool split_host_port(const std::string& text, std::string& host, uint16_t& port) {
    // The last colon separates the port, since IPv6 hosts contain colons: "[::1]:8080" gives host
    // "::1" and port 8080. A missing port or one above 65535 returns false, though `host` may
    // already have been overwritten by then.
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    try {
        unsigned long p = std::stoul(text.substr(colon + 1));
        if (p > 65535) return false;
        port = static_cast<uint16_t>(p);
    } catch (...) {
        return false;
    }
    return true;
}

bool ipv6_loopback_available() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    // Binding to port 0 lets the kernel pick a free port, so this tests that the loopback address
    // is usable, not just that IPv6 sockets can be created.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // Advancing by one character counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Waits for the counter to reach the target for as long as it keeps changing. The deadline is
// renewed at each observed change, so a slow machine passes and only a standstill of PATIENCE
// fails.
bool reaches(const std::atomic<size_t>& count, size_t target) {
    size_t seen = count.load();
    auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    for (;;) {
        const size_t now = count.load();
        if (now >= target) return true;
        if (now != seen) {
            seen = now;
            deadline = std::chrono::steady_clock::now() + PATIENCE;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

size_t open_sockets(int pid) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
    return n;
}

namespace {

std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Overrides win over the inherited environment; nullopt removes a variable, which differs from
    // setting it to an empty value.
    for (const auto& [k, v] : overrides) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

int spawn(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::string& out_path, const std::string& err_path, const std::string& cwd = "",
          const std::optional<rlimit>& nofile = std::nullopt) {
    // The argument arrays are built before the fork: in a process with threads, the child should
    // not allocate memory between fork and exec. The pointers borrow from the parameters, which
    // outlive the call.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The output files are opened before the directory changes, so their relative paths refer
        // to the parent's directory, while a relative `bin` is looked up from `cwd`. Exit code 126
        // marks a failed set-up and 127 a failed exec.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (nofile && setrlimit(RLIMIT_NOFILE, &*nofile) != 0) _exit(126);
        execve(bin.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// An exit code is returned as it is and a signal as its negative number, so a child ended by
// SIGKILL gives -9.
int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return -WTERMSIG(st);
    return -1;
}

}  // namespace

RunResult run_binary(const std::string& bin, const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env, std::chrono::milliseconds timeout,
                     const std::string& cwd) {
    // Output goes to files, so a talkative child cannot block on a full pipe while the parent only
    // polls for its exit. They are read before `io` is destroyed and removes them.
    TempDir io;
    std::string out_path = io.path + "/out", err_path = io.path + "/err";
    int pid = spawn(bin, args, build_env(env), out_path, err_path, cwd);
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    for (;;) {
        int w = waitpid(pid, &st, WNOHANG);
        if (w == pid) {
            r.status = decode_status(st);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            // The killed child must still be reaped, or it would stay a zombie. The status -999
            // lies outside the range of exit codes and negated signals.
            waitpid(pid, &st, 0);
            r.status = -999;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

Server::Server(ServerOptions opts) {
    // Without a given home the server owns a temporary one that goes away with it. Passing a home
    // lets a later server start on the data of an earlier one.
    if (opts.home.empty()) {
        tmp_.emplace();
        home = tmp_->path;
    } else {
        home = opts.home;
    }
    std::string sockroot = home + "/s";
    socket_dir = sockroot + "/mirn_tavrin";
    data_dir = home + "/mirn/var/data/mirn_tavrin";
    rpc_sock = socket_dir + "/rpc.sock";
    events_sock = socket_dir + "/events.sock";
    db_path = data_dir + "/sarvel.db";
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home}, {"MIRN_SOCKET_DIR", sockroot}, {"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "debug"},
        {"SARVEL_AUTH_MODE", std::nullopt}, {"MIRN_TAVRIN_LORIMESH_BIND", std::nullopt}};
    // Applied last, so a test can replace the defaults above, including the two variables that are
    // otherwise removed.
    for (const auto& [k, v] : opts.env) env[k] = v;
    static int counter = 0;
    // The process id and a counter give each server its own log files, so a second server in the
    // same home does not truncate the logs of the first.
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
    out_path_ = home + "/server-" + tag + ".out";
    err_path_ = home + "/server-" + tag + ".err";
    pid_ = spawn(server_bin(), opts.args, build_env(env), out_path_, err_path_, opts.cwd, opts.nofile);
    if (!opts.wait_ready) return;
    auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) throw std::runtime_error("server exited during start-up: " + err());
        // Ready means that a connection is accepted; a socket file alone could be left over from
        // an earlier run. The probe closes without sending anything.
        int fd = unix_connect(rpc_sock);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("server did not become ready: " + err());
}

Server::~Server() { kill(); }

// Reaps the child if it has ended and drops its status, so a wait_exit() after a false result
// returns nullopt.
bool Server::running() {
    if (pid_ <= 0) return false;
    int st;
    int w = waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Returns the decoded exit status. nullopt means either a time-out or that the child had already
// been reaped.
std::optional<int> Server::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int st;
        int w = waitpid(pid_, &st, WNOHANG);
        if (w == pid_) {
            pid_ = -1;
            return decode_status(st);
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

// Ends the server with no chance to clean up, and returns only after it is reaped, so it no longer
// holds its files and sockets. Calling it again does nothing.
void Server::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
}

std::string Server::out() const { return read_file(out_path_); }
std::string Server::err() const { return read_file(err_path_); }

// Searches standard output from the start of the run on each try, so a line logged before the call
// matches at once. Even a timeout of zero makes one search.
bool Server::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (out().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

HttpResponse Server::http(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body) const {
    HttpResponse r = http_request(rpc_sock, method, target, headers, body);
    // Only successful RPC posts are checked, and a test can turn that off through check_results.
    if (check_results && method == "POST" && target == "/rpc" && r.status == 200)
        check_rpc_results([&] { return http_request(rpc_sock, "GET", "/openrpc.json"); }, body, r.body);
    return r;
}

json Server::rpc(const std::string& method, const json& params,
                 const std::vector<std::pair<std::string, std::string>>& headers, const json& id) const {
    json call = {{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
    // Null params are left out of the call altogether, not sent as null.
    if (!params.is_null()) call["params"] = params;
    auto h = headers;
    h.emplace_back("Content-Type", "application/json");
    auto r = http("POST", "/rpc", h, call.dump());
    // Only an HTTP status other than 200 throws; a JSON-RPC error in a 200 reply is returned for
    // the test to examine.
    if (r.status != 200) throw std::runtime_error("POST /rpc answered " + std::to_string(r.status) + ": " + r.body);
    return json::parse(r.body);
}

json Server::rpc_as(const std::string& user, const std::string& method, const json& params) const {
    return rpc(method, params, {{"X-Mirn-User", user}});
}

}  // namespace th
