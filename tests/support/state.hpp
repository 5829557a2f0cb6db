#pragma once
// In-process helpers for tests that call handlers on an application state of their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "db.hpp"

#include <gtest/gtest.h>

#include <exception>

namespace th {

// MIRN_SOCKET_DIR for one scope, so a handler finds the stand-in proxy.
struct SocketDirEnv {
    std::optional<std::string> old;
    explicit SocketDirEnv(const std::string& dir);
    ~SocketDirEnv();
    SocketDirEnv(const SocketDirEnv&) = delete;
    SocketDirEnv& operator=(const SocketDirEnv&) = delete;
};

// A hold of the write lock for test set-up: it keeps its writes when it ends without an exception
// in flight (statements declared after it are gone by then); a failed commit fails the test.
class Hold {
public:
    explicit Hold(db::Database& d) : g_(d.lock()) {}
    Hold(const Hold&) = delete;
    ~Hold() {
        if (std::uncaught_exceptions() > exceptions_) return;
        try {
            g_.unlock();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "commit failed: " << e.what();
        }
    }
    db::Connection& operator*() const { return *g_; }
    db::Connection* operator->() const { return &*g_; }
    void unlock() { g_.unlock(); }

private:
    db::WriteGuard g_;
    int exceptions_ = std::uncaught_exceptions();
};
inline Hold hold(db::Database& d) { return Hold(d); }

// A state over the database file at `db_path`, with limits high enough never to get in the way.
std::shared_ptr<AppState> local_state(const std::string& db_path);

// Inserts a user row with empty data; returns its id.
int64_t insert_user(db::Connection& c, const std::string& email, const std::string& alias,
                    const std::string& external_id, const std::string& role = "customer");

}  // namespace th
