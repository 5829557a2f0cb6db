#include "support/state.hpp"

#include "support/harness.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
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

Hold::Hold(db::Database& d) : conn_(db::Connection::open_file(d.path())) {
    conn_->exec("PRAGMA foreign_keys = ON");
    sqlite3_busy_timeout(conn_->raw(), db::BUSY_TIMEOUT_MS);
    conn_->exec("BEGIN IMMEDIATE");
}

Hold::~Hold() {
    if (!conn_) return;
    if (std::uncaught_exceptions() > exceptions_) {
        conn_.reset();  // closing rolls back
        return;
    }
    try {
        unlock();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "commit failed: " << e.what();
    }
}

void Hold::unlock() {
    if (!conn_) return;
    try {
        conn_->exec("COMMIT");
    } catch (...) {
        conn_.reset();  // a refused COMMIT (a deferred foreign-key violation) is rolled back on close
        throw;
    }
    conn_.reset();
}

WriterBlock::WriterBlock(db::Writer& w) {
    auto running = std::make_shared<std::atomic<bool>>(false);
    // The job keeps its own share of the future: it may still be waking when this is gone.
    EXPECT_TRUE(w.submit(
        [running, released = released_](db::Job&) {
            *running = true;
            released.wait();
        },
        [](std::exception_ptr) {}));
    EXPECT_TRUE(eventually([&] { return running->load(); }));
}

void WriterBlock::release() {
    if (!open_) return;
    open_ = false;
    release_.set_value();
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
