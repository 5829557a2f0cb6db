#include "support/state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>

namespace th {

SocketDirEnv::SocketDirEnv(const std::string& dir) {
    if (const char* v = std::getenv("MIRN_SOCKET_DIR")) old = v;
    ::setenv("MIRN_SOCKET_DIR", dir.c_str(), 1);
}

SocketDirEnv::~SocketDirEnv() {
    if (old) ::setenv("MIRN_SOCKET_DIR", old->c_str(), 1);
    else ::unsetenv("MIRN_SOCKET_DIR");
}

std::shared_ptr<AppState> local_state(const std::string& db_path) {
    auto state = std::make_shared<AppState>(db::open(db_path), nullptr, nlohmann::json::object(),
                                            rate_limit::RateLimiter::new_tiered(1000, 1000, 1000, 1000),
                                            std::make_shared<fanout::EventBus>(16), std::chrono::steady_clock::now(),
                                            false, false);
    state->sign_in_links.set_max(1000);
    return state;
}

int64_t insert_user(db::Connection& c, const std::string& email, const std::string& alias,
                    const std::string& external_id, const std::string& role) {
    c.prepare("INSERT INTO users (email, alias, external_id, role, data) VALUES (?1, ?2, ?3, ?4, '{}')")
        .bind(1, email)
        .bind(2, alias)
        .bind(3, external_id)
        .bind(4, role)
        .run();
    return c.last_insert_rowid();
}

}  // namespace th
