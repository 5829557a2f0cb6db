#include "db.hpp"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <limits>

namespace db {
namespace {

bool valid_utf8(const unsigned char* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) { ++i; continue; }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

[[noreturn]] void wrong_type(int col, int actual, const char* wanted) {
    throw DbError(SQLITE_MISMATCH, std::string("Invalid column type ") + type_name(actual) + " at index: " +
                                       std::to_string(col) + ", expected " + wanted);
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = o.db_;
        stmt_ = o.stmt_;
        o.stmt_ = nullptr;
    }
    return *this;
}
Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::fail(int rc) const { throw DbError(rc, sqlite3_errmsg(db_)); }

Statement& Statement::bind(int idx, int64_t v) {
    int rc = sqlite3_bind_int64(stmt_, idx, v);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind_u64(int idx, uint64_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw DbError(SQLITE_RANGE, "integer " + std::to_string(v) + " is out of range for a 64-bit SQL integer");
    return bind(idx, static_cast<int64_t>(v));
}

Statement& Statement::bind(int idx, double v) {
    int rc = sqlite3_bind_double(stmt_, idx, v);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind(int idx, std::string_view v) {
    int rc = sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind_null(int idx) {
    int rc = sqlite3_bind_null(stmt_, idx);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind_opt(int idx, const std::optional<std::string>& v) {
    return v ? bind(idx, std::string_view(*v)) : bind_null(idx);
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
bool Statement::is_null(int col) const { return column_type(col) == SQLITE_NULL; }

int64_t Statement::get_int64(int col) const {
    int t = column_type(col);
    if (t != SQLITE_INTEGER) wrong_type(col, t, "Integer");
    return sqlite3_column_int64(stmt_, col);
}

uint64_t Statement::get_u64(int col) const {
    int64_t v = get_int64(col);
    if (v < 0) throw DbError(SQLITE_MISMATCH, "Integer " + std::to_string(v) + " out of range at index " + std::to_string(col));
    return static_cast<uint64_t>(v);
}

double Statement::get_double(int col) const {
    int t = column_type(col);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) wrong_type(col, t, "Real");
    return sqlite3_column_double(stmt_, col);
}

std::string Statement::get_text(int col) const {
    int t = column_type(col);
    if (t != SQLITE_TEXT) wrong_type(col, t, "Text");
    auto* p = sqlite3_column_text(stmt_, col);
    size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
    if (!valid_utf8(p, n)) throw DbError(SQLITE_MISMATCH, "invalid utf-8 sequence in column " + std::to_string(col));
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::optional<std::string> Statement::get_opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_text(col);
}

std::optional<int64_t> Statement::get_opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_int64(col);
}

// ---- Connection ----

Connection Connection::open_file(const std::string& path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        if (raw) sqlite3_close(raw);
        throw DbError(rc, msg);
    }
    sqlite3_extended_result_codes(raw, 0);
    // Large IN (...) lists fail the way callers expect.
    sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, 32766);
    return Connection(raw);
}

Connection Connection::open_memory() { return open_file(":memory:"); }

Connection::Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = o.db_;
        o.db_ = nullptr;
    }
    return *this;
}
Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK) throw DbError(rc, sqlite3_errmsg(db_));
    return Statement(db_, s);
}

void Connection::exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw DbError(rc, msg);
    }
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

Transaction::Transaction(Connection& c, const char* begin) : conn_(c) { conn_.exec(begin); }

Transaction::~Transaction() {
    if (!done_) {
        // Never leave a transaction open on the shared connection.
        sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit() {
    conn_.exec("COMMIT");
    done_ = true;
}

// ---- Database ----

Database::Guard Database::lock() {
#ifndef NDEBUG
    assert(owner_.load() != std::this_thread::get_id() && "database lock taken twice on one thread");
#endif
    std::unique_lock<std::mutex> l(mutex_);
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id());
#endif
    return Guard(this, std::move(l));
}

Database::Guard::~Guard() { unlock(); }

void Database::Guard::unlock() {
    if (owner_ && lock_.owns_lock()) {
#ifndef NDEBUG
        owner_->owner_.store(std::thread::id{});
#endif
        lock_.unlock();
    }
}

// ---- schema and migrations ----
// (db::open and add_user_column_if_missing follow)

}  // namespace db
