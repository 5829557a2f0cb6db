#pragma once
// Starts and steers the stand-in identity proxy (the fake_proxy executable) from tests.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace th {

inline const char* fake_proxy_bin() { return MIRN_FAKE_PROXY_BIN; }

class FakeProxy {
public:
    // Listens on socket_root + "/mirn_proxy/rpc.sock" (socket_root stands for $MIRN_SOCKET_DIR).
    explicit FakeProxy(const std::string& socket_root, const json& config = json{{"mode", "ok"}});
    ~FakeProxy();
    FakeProxy(const FakeProxy&) = delete;

    // Takes effect from the next request.
    void configure(const json& config);
    // Answers users.list with these users.
    void set_users(const json& users) { configure(json{{"mode", "ok"}, {"users", users}}); }
    // Ends the process and removes the socket: the proxy is absent.
    void stop();

    // The bytes received on each accepted connection, in accept order.
    std::vector<std::string> connections() const;
    // Waits until at least n connections were accepted.
    bool wait_connections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // A well-formed users.list user.
    static json user(int64_t id, const std::string& username, const std::string& display_name, bool is_admin = false);

    std::string socket_path;

private:
    TempDir dir_;
    int pid_ = -1;
};

}  // namespace th
