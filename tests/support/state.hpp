#pragma once
// In-process helpers for tests that call handlers on an application state of their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "db.hpp"
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <future>

namespace th {

// MIRN_SOCKET_DIR for one scope, so a handler finds the stand-in proxy.
struct SocketDirEnv {
    std::optional<std::string> old;
    explicit SocketDirEnv(const std::string& dir);
    ~SocketDirEnv();
    SocketDirEnv(const SocketDirEnv&) = delete;
    SocketDirEnv& operator=(const SocketDirEnv&) = delete;
};

// A read-write connection of its own to the database's file for test set-up, inside a transaction
// that holds the file's write lock (BEGIN IMMEDIATE), as another process would. It keeps its writes
// when it ends without an exception in flight (statements declared after it are gone by then); a
// failed commit fails the test. Jobs that begin meanwhile wait for its lock, so its thread must not
// wait for one (a handler's write).
class Hold {
public:
    explicit Hold(db::Database& d);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();
    db::Connection& operator*() { return *conn_; }
    db::Connection* operator->() { return &*conn_; }
    // Commits and closes the connection; throws DbError when the commit fails (rolled back).
    void unlock();

private:
    std::optional<db::Connection> conn_;
    int exceptions_ = std::uncaught_exceptions();
};
inline Hold hold(db::Database& d) { return Hold(d); }

// Keeps the writer thread inside one job until released (or gone), so that the jobs submitted
// meanwhile all wait for the next batch. Test-only: a real job never waits.
class WriterBlock {
public:
    // Returns once the writer runs the blocking job.
    explicit WriterBlock(db::Writer& w);
    ~WriterBlock() { release(); }
    WriterBlock(const WriterBlock&) = delete;
    WriterBlock& operator=(const WriterBlock&) = delete;
    void release();

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool open_ = true;
};

// A connection to a new database file in a temporary folder of its own, both removed when it goes.
struct ScratchDb {
    TempDir dir;
    std::string path = dir.path + "/scratch.db";
    db::Connection conn = db::Connection::open_file(path);
};

// A state over the database file at `db_path`, with limits high enough never to get in the way.
std::shared_ptr<AppState> local_state(const std::string& db_path);

// Inserts a user row with empty data; returns its id.
int64_t insert_user(db::Connection& c, const std::string& email, const std::string& alias,
                    const std::string& external_id, const std::string& role = "customer");

}  // namespace th
