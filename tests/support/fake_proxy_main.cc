// Stand-in for the identity proxy in tests: listens on its Unix socket, answers users.list the way
// its configuration file says (re-read for every request), and records the bytes of every
// connection it accepts.
//
//   fake_proxy [--socket PATH] [--config FILE] [--record-dir DIR]
//
// PATH defaults to $MIRN_SOCKET_DIR/mirn_proxy/rpc.sock. With --record-dir, connection N (from 1)
// is recorded as DIR/conn-N.bin and DIR/ready appears once the socket listens.
//
// Configuration (JSON object; a missing or unreadable file means {"mode": "ok"}):
//   "mode": "ok"        200, {"jsonrpc":"2.0","id":<request id>,"result":{"users": <users>}}
//                       ("result" replaces the whole result when given)
//           "rpc_error" 200, {"jsonrpc":"2.0","id":<request id>,"error": <error>}
//           "status"    HTTP <status> (default 500) with <body> (default a JSON-RPC error object)
//           "body"      200 with <body> as the body (or the bytes of <body_hex>)
//           "raw"       the bytes of <raw> (or <raw_hex>) as the whole answer, then close
//           "hang"      read the request, never answer, keep the connection until the client goes
//           "hold"      read the request, then wait (the client going ends it) until the configuration
//                       names another mode, and answer as that one says: a hang the test ends
//           "close"     read the request, close without answering
//   "delay_ms": wait this long after reading the request, before answering (any mode)
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;

std::string g_config_path;
std::string g_record_dir;
std::atomic<unsigned> g_conn_counter{0};

json load_config() {
    if (g_config_path.empty()) return json::object();
    std::ifstream in(g_config_path, std::ios::binary);
    if (!in) return json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    json cfg = json::parse(ss.str(), nullptr, false);
    return cfg.is_object() ? cfg : json::object();
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string text_or_hex(const json& cfg, const char* key, const char* hex_key, const std::string& dflt) {
    if (auto it = cfg.find(hex_key); it != cfg.end() && it->is_string()) return from_hex(it->get<std::string>());
    if (auto it = cfg.find(key); it != cfg.end()) {
        if (it->is_string()) return it->get<std::string>();
        return it->dump();
    }
    return dflt;
}

bool write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

struct Recorder {
    FILE* f = nullptr;
    explicit Recorder(unsigned n) {
        if (g_record_dir.empty()) return;
        std::string path = g_record_dir + "/conn-" + std::to_string(n) + ".bin";
        f = std::fopen(path.c_str(), "wb");
    }
    void add(const char* p, size_t n) {
        if (!f) return;
        std::fwrite(p, 1, n, f);
        std::fflush(f);
    }
    ~Recorder() {
        if (f) std::fclose(f);
    }
};

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads one request (head, then a Content-Length body). False when the peer went away first.
bool read_request(int fd, Recorder& rec, std::string& body) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::string head = lower(data.substr(0, head_end));
                auto p = head.find("\r\ncontent-length:");
                if (p != std::string::npos) want = std::strtoul(head.c_str() + p + 17, nullptr, 10);
            }
        }
        if (head_end != std::string::npos && data.size() >= head_end + 4 + want) {
            body = data.substr(head_end + 4, want);
            return true;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rec.add(buf, static_cast<size_t>(n));
        data.append(buf, static_cast<size_t>(n));
    }
}

std::string http_answer(int status, const std::string& body) {
    std::string reason = status == 200 ? "OK" : status == 500 ? "Internal Server Error" : "Status";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

void drain_until_close(int fd, Recorder& rec) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rec.add(buf, static_cast<size_t>(n));
    }
}

// Waits until the configuration leaves "hold"; false when the client went away first.
bool hold(int fd, Recorder& rec, json& cfg) {
    char buf[4096];
    while (cfg.value("mode", std::string("ok")) == "hold") {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EINTR)) return false;
            if (n > 0) rec.add(buf, static_cast<size_t>(n));
        }
        cfg = load_config();
    }
    return true;
}

void serve(int fd, unsigned n) {
    Recorder rec(n);
    std::string body;
    if (!read_request(fd, rec, body)) {
        ::close(fd);
        return;
    }
    json cfg = load_config();
    if (!hold(fd, rec, cfg)) {
        ::close(fd);
        return;
    }
    std::string mode = cfg.value("mode", std::string("ok"));
    json req = json::parse(body, nullptr, false);
    json id = req.is_object() && req.contains("id") ? req["id"] : json(nullptr);
    if (int delay = cfg.value("delay_ms", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    if (mode == "hang") {
        drain_until_close(fd, rec);
    } else if (mode == "close") {
        // nothing
    } else if (mode == "raw") {
        write_all(fd, text_or_hex(cfg, "raw", "raw_hex", ""));
    } else if (mode == "body") {
        write_all(fd, http_answer(200, text_or_hex(cfg, "body", "body_hex", "")));
    } else if (mode == "status") {
        int status = cfg.value("status", 500);
        std::string dflt = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom"}})";
        write_all(fd, http_answer(status, text_or_hex(cfg, "body", "body_hex", dflt)));
    } else if (mode == "rpc_error") {
        json err = cfg.contains("error") ? cfg["error"] : json{{"code", -32000}, {"message", "proxy failure"}};
        json out = {{"jsonrpc", "2.0"}, {"id", id}, {"error", err}};
        write_all(fd, http_answer(200, out.dump()));
    } else {
        json result = cfg.contains("result") ? cfg["result"]
                                             : json{{"users", cfg.contains("users") ? cfg["users"] : json::array()}};
        json out = {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
        write_all(fd, http_answer(200, out.dump()));
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void make_parents(const std::string& path) {
    for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; ++p) ::mkdir(path.substr(0, p).c_str(), 0755);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string socket_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--socket") socket_path = argv[i + 1];
        else if (a == "--config") g_config_path = argv[i + 1];
        else if (a == "--record-dir") g_record_dir = argv[i + 1];
        else {
            std::fprintf(stderr, "fake_proxy: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (socket_path.empty()) {
        const char* dir = std::getenv("MIRN_SOCKET_DIR");
        if (!dir) {
            std::fprintf(stderr, "fake_proxy: no --socket and MIRN_SOCKET_DIR unset\n");
            return 2;
        }
        socket_path = std::string(dir) + "/mirn_proxy/rpc.sock";
    }
    make_parents(socket_path);
    ::unlink(socket_path.c_str());

    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "fake_proxy: socket path too long\n");
        return 1;
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, SOMAXCONN) != 0) {
        std::fprintf(stderr, "fake_proxy: cannot listen on %s: %s\n", socket_path.c_str(), std::strerror(errno));
        return 1;
    }
    if (!g_record_dir.empty()) {
        std::ofstream(g_record_dir + "/ready") << socket_path << "\n";
    }
    for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::fprintf(stderr, "fake_proxy: accept: %s\n", std::strerror(errno));
            return 1;
        }
        unsigned n = ++g_conn_counter;
        std::thread(serve, fd, n).detach();
    }
}
