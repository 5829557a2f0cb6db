#include "db.hpp"

#include "fsutil.hpp"
#include "log.hpp"
#include "validation.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <cerrno>

namespace db {
namespace {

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

// Some PRAGMAs compute their rows when prepared, so a kept statement would answer from an old schema.
bool cacheable(std::string_view sql) {
    size_t i = 0;
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
    constexpr std::string_view PRAGMA = "pragma";
    if (sql.size() - i < PRAGMA.size()) return true;
    for (size_t k = 0; k < PRAGMA.size(); ++k) {
        char c = sql[i + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != PRAGMA[k]) return true;
    }
    return false;
}

struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// One entry per SQL text: at most one idle statement, and how many of that text are handed out.
struct StatementSlot {
    sqlite3_stmt* idle = nullptr;
    uint32_t out = 0;
    uint64_t last_used = 0;
};

struct StatementCache {
    std::unordered_map<std::string, StatementSlot, SqlHash, std::equal_to<>> slots;
    size_t idle_count = 0;
    size_t outstanding = 0;  // statements handed out and not yet returned
    uint64_t tick = 0;
    bool closed = false;  // the connection is gone; the last statement returned frees the cache

    // Finalizes the least recently used idle statement.
    void evict_one() {
        auto victim = slots.end();
        for (auto it = slots.begin(); it != slots.end(); ++it)
            if (it->second.idle && (victim == slots.end() || it->second.last_used < victim->second.last_used))
                victim = it;
        if (victim == slots.end()) return;
        sqlite3_finalize(victim->second.idle);
        victim->second.idle = nullptr;
        --idle_count;
        if (victim->second.out == 0) slots.erase(victim);
    }

    void finalize_idle() {
        for (auto it = slots.begin(); it != slots.end();) {
            if (it->second.idle) {
                sqlite3_finalize(it->second.idle);
                it->second.idle = nullptr;
            }
            // Entries of statements still out stay: those statements point at them.
            if (it->second.out == 0) it = slots.erase(it);
            else ++it;
        }
        idle_count = 0;
    }
};

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), cache_(o.cache_), slot_(o.slot_) {
    o.stmt_ = nullptr;
    o.cache_ = nullptr;
    o.slot_ = nullptr;
}
Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        release();
        db_ = o.db_;
        stmt_ = o.stmt_;
        cache_ = o.cache_;
        slot_ = o.slot_;
        o.stmt_ = nullptr;
        o.cache_ = nullptr;
        o.slot_ = nullptr;
    }
    return *this;
}
Statement::~Statement() { release(); }

void Statement::release() noexcept {
    sqlite3_stmt* st = stmt_;
    StatementCache* cache = cache_;
    StatementSlot* slot = slot_;
    stmt_ = nullptr;
    cache_ = nullptr;
    slot_ = nullptr;
    if (!st) return;
    if (!cache) {
        sqlite3_finalize(st);
        return;
    }
    --slot->out;
    --cache->outstanding;
    if (cache->closed) {
        sqlite3_finalize(st);
        if (cache->outstanding == 0) delete cache;
        return;
    }
    if (slot->idle) {
        // A twin from nested use: one idle statement per text is enough.
        sqlite3_finalize(st);
        return;
    }
    // Reset also ends the read transaction of a statement left with rows pending.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    slot->idle = st;
    slot->last_used = ++cache->tick;
    if (++cache->idle_count > STATEMENT_CACHE_LIMIT) cache->evict_one();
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
    // A null data pointer would bind NULL; an empty view is the empty text.
    const char* p = v.data() ? v.data() : "";
    int rc = sqlite3_bind_text64(stmt_, idx, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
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

std::string Statement::get_text(int col) const { return std::string(get_text_view(col)); }

std::string_view Statement::get_text_view(int col) const {
    int t = column_type(col);
    if (t != SQLITE_TEXT) wrong_type(col, t, "Text");
    auto* p = sqlite3_column_text(stmt_, col);
    size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
    const std::string_view text(reinterpret_cast<const char*>(p), n);
    if (!validation::valid_utf8(text)) throw DbError(SQLITE_MISMATCH, "invalid utf-8 sequence in column " + std::to_string(col));
    return text;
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

Connection::Connection(sqlite3* db) : db_(db), cache_(new StatementCache) {}

void Connection::close() noexcept {
    if (cache_) {
        cache_->finalize_idle();
        if (cache_->outstanding == 0) delete cache_;
        else cache_->closed = true;
        cache_ = nullptr;
    }
    // Statements still out keep the handle alive until they are finalized.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

namespace {
// The part of the file a read connection maps; pages past it are read as usual.
constexpr uint64_t READ_MAP_BYTES = uint64_t{1} << 30;

sqlite3* open_raw(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        if (raw) sqlite3_close(raw);
        throw DbError(rc, msg);
    }
    sqlite3_extended_result_codes(raw, 0);
    // Large IN (...) lists fail the way callers expect.
    sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, 32766);
    return raw;
}
}  // namespace

Connection Connection::open_file(const std::string& path) {
    return Connection(open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
}

Connection Connection::open_read_only(const std::string& path) {
    Connection c(open_raw(path, SQLITE_OPEN_READONLY));
    // The journal mode is the file's; these are per connection. Reads map the file instead of copying
    // its pages into a cache of each connection's own: the pages are the kernel's, shared by all.
    c.exec("PRAGMA foreign_keys = ON;\nPRAGMA busy_timeout = 5000;\nPRAGMA mmap_size = " + std::to_string(READ_MAP_BYTES) + ";");
    return c;
}

Connection Connection::open_memory() { return open_file(":memory:"); }

Connection::Connection(Connection&& o) noexcept : db_(o.db_), cache_(o.cache_) {
    o.db_ = nullptr;
    o.cache_ = nullptr;
}
Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = o.db_;
        cache_ = o.cache_;
        o.db_ = nullptr;
        o.cache_ = nullptr;
    }
    return *this;
}
Connection::~Connection() { close(); }

Statement Connection::prepare(std::string_view sql) {
    auto compile = [&](unsigned flags) {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &s, nullptr);
        if (rc != SQLITE_OK) throw DbError(rc, sqlite3_errmsg(db_));
        return s;
    };
    if (!cache_ || !cacheable(sql)) return Statement(db_, compile(0), nullptr, nullptr);

    auto it = cache_->slots.find(sql);
    if (it == cache_->slots.end()) it = cache_->slots.emplace(std::string(sql), StatementSlot{}).first;
    StatementSlot& slot = it->second;
    sqlite3_stmt* s = slot.idle;
    if (s) {
        slot.idle = nullptr;
        --cache_->idle_count;
    } else {
        try {
            s = compile(SQLITE_PREPARE_PERSISTENT);
        } catch (...) {
            if (slot.out == 0) cache_->slots.erase(it);
            throw;
        }
    }
    ++slot.out;
    ++cache_->outstanding;
    return Statement(db_, s, cache_, &slot);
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

namespace {
// Deferred foreign-key violations open in the connection's transaction.
int deferred_violations(Connection& c) {
    int now = 0, high = 0;
    sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_DEFERRED_FKS, &now, &high, 0);
    return now;
}

const DbError FOREIGN_KEY_FAILURE(SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed");
}  // namespace

Transaction::Transaction(Connection& c, const char* begin) : conn_(c), nested_(c.in_transaction()) {
    conn_.prepare(nested_ ? "SAVEPOINT tx" : begin).run();
    if (nested_) deferred_fks_ = deferred_violations(conn_);
}

Transaction::~Transaction() {
    if (done_) return;
    // Never leave a transaction open on the shared connection, nor this scope's writes in one.
    if (nested_) sqlite3_exec(conn_.raw(), "ROLLBACK TO tx; RELEASE tx", nullptr, nullptr, nullptr);
    else sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    if (nested_) {
        if (deferred_violations(conn_) > deferred_fks_) throw FOREIGN_KEY_FAILURE;
        conn_.prepare("RELEASE tx").run();
    } else {
        conn_.prepare("COMMIT").run();
    }
    done_ = true;
}

// ---- Database ----

struct Database::Group {
    size_t holds = 0;  // ended so far
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;                // committed or rolled back
    std::optional<DbError> failure;  // why nothing of it stayed
};

int Database::veto_commit(void* self) { return static_cast<Database*>(self)->committing_ ? 0 : 1; }

Database::Guard Database::lock() {
    // Only this thread can have stored its own id, so the check needs no ordering.
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        static constexpr const char* TEXT = "database lock taken twice on one thread";
        logging::error("mirn_tavrin_server::db", TEXT);
        throw LockError(TEXT);
    }
    waiting_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> l(mutex_);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    try {
        if (!group_) {
            // The write lock from the start: a read transaction that must upgrade later, with an
            // earlier hold's reads in it, would be refused at once while another process writes.
            conn_.prepare("BEGIN IMMEDIATE").run();
            group_ = std::make_shared<Group>();
        }
        conn_.prepare("SAVEPOINT hold").run();
    } catch (const DbError& e) {
        if (group_) close_group(e);
        throw;
    }
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return Guard(this, std::move(l), std::uncaught_exceptions());
}

void Database::close_group(const std::optional<DbError>& failure) noexcept {
    std::shared_ptr<Group> group = std::move(group_);
    std::optional<DbError> outcome = failure;
    if (!outcome) {
        committing_ = true;
        try {
            conn_.prepare("COMMIT").run();
        } catch (const DbError& e) {
            outcome = e;
        }
        committing_ = false;
    }
    if (outcome) {
        if (conn_.in_transaction()) sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        try {
            logging::error("mirn_tavrin_server::db", "commit failed: every call of the group fails",
                           {{"calls", std::to_string(group->holds)}, {"error", outcome->what()}});
        } catch (...) {
        }
    }
    commits_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard gl(group->mutex);
        group->done = true;
        group->failure = std::move(outcome);
    }
    group->ended.notify_all();
}

std::optional<DbError> Database::Guard::end(bool keep) noexcept {
    Database& d = *std::exchange(owner_, nullptr);
    Connection& c = d.conn_;
    std::shared_ptr<Group> group = d.group_;
    std::optional<DbError> own;     // this part failed alone
    std::optional<DbError> broken;  // the group's transaction is lost
    if (keep && deferred_violations(c) > 0) {
        own = FOREIGN_KEY_FAILURE;
        keep = false;
    }
    // SQLite ends a transaction by itself on some errors: the earlier holds went with it.
    if (!c.in_transaction()) {
        broken = DbError(SQLITE_ABORT, "the transaction was rolled back before its commit");
    } else {
        try {
            if (!keep) c.prepare("ROLLBACK TO hold").run();
            c.prepare("RELEASE hold").run();
        } catch (const DbError& e) {
            broken = e;
        }
    }
    ++group->holds;
    if (broken || d.waiting_.load(std::memory_order_relaxed) == 0 || group->holds >= GROUP_LIMIT)
        d.close_group(broken);
    d.owner_.store(std::thread::id{}, std::memory_order_relaxed);
    lock_.unlock();

    std::unique_lock gl(group->mutex);
    group->ended.wait(gl, [&] { return group->done; });
    if (group->failure) return group->failure;
    return own;
}

Database::Guard::~Guard() {
    if (owner_) end(std::uncaught_exceptions() <= exceptions_);
}

void Database::Guard::unlock() {
    if (!owner_) return;
    if (auto failure = end(true)) throw *failure;
}

namespace {
// Words of the first copy of the WAL-index header, at the start of the -shm file (12 x u32: version,
// change counter, frame count, salts, checksums). Every commit rewrites it, from any process.
constexpr size_t WAL_HEADER_WORDS = 12;
constexpr int WAL_INDEX_REGION = 32768;

// The connection's mapping of the WAL index, when it has one (a read of a WAL file is open on it).
const volatile uint32_t* wal_index(sqlite3* db) {
    if (sqlite3_txn_state(db, "main") != SQLITE_TXN_READ) return nullptr;
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
        f->pMethods->iVersion < 2 || !f->pMethods->xShmMap)
        return nullptr;
    void volatile* p = nullptr;
    if (f->pMethods->xShmMap(f, 0, WAL_INDEX_REGION, 0, &p) != SQLITE_OK || !p) return nullptr;
    return static_cast<const volatile uint32_t*>(p);
}

// Ends a read-only transaction; there is nothing to keep. The COMMIT is a cached statement like
// BEGIN: parsing it anew on every read cost more than the commit.
void end_transaction(Connection& c) noexcept {
    try {
        c.prepare("COMMIT").run();
    } catch (...) {
        if (c.in_transaction()) sqlite3_exec(c.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}
}  // namespace

// A read connection and what its thread's reads left on it. Its owner holds `use` from the
// outermost read's begin to its end; the sweeper touches it only with `use` taken.
struct ReadConnection {
    explicit ReadConnection(Connection c) : conn(std::move(c)) {}
    Connection conn;
    bool wal = false;  // the file is in WAL mode, so a kept read can be checked for commits since
    std::mutex use;
    int depth = 0;      // Readers open on it; the outermost began (or took over) the read transaction
    bool kept = false;  // a read transaction is open from an earlier read
    uint64_t last_epoch = 0;
    const volatile uint32_t* header = nullptr;  // the WAL index header, once mapped
    bool noted = false;                          // `seen` was taken before this transaction's snapshot
    uint32_t seen[WAL_HEADER_WORDS] = {};

    void note_header() {
        noted = header != nullptr;
        for (size_t i = 0; noted && i < WAL_HEADER_WORDS; ++i) seen[i] = header[i];
    }
    // No commit since `seen`: the snapshot, taken after `seen`, still holds every committed write.
    bool unchanged() const {
        if (!noted) return false;
        for (size_t i = 0; i < WAL_HEADER_WORDS; ++i)
            if (header[i] != seen[i]) return false;
        return true;
    }
};

namespace {
std::atomic<uint64_t> next_database_serial{1};

// This thread's read connections, by database serial. A serial is never reused, so an entry of a
// database that is gone is never looked at again.
thread_local std::vector<std::pair<uint64_t, ReadConnection*>> thread_readers;
}  // namespace

Database::Database(Connection c) : conn_(std::move(c)) { sqlite3_commit_hook(conn_.raw(), veto_commit, this); }

Database::Database(Connection c, std::string path)
    : conn_(std::move(c)), path_(std::move(path)), serial_(next_database_serial.fetch_add(1)) {
    sqlite3_commit_hook(conn_.raw(), veto_commit, this);
    sqlite3_wal_hook(conn_.raw(), wal_committed, this);
    sweeper_ = std::thread([this] { sweep_kept_reads(); });
}

Database::~Database() {
    if (!sweeper_.joinable()) return;
    {
        std::lock_guard l(sweep_mutex_);
        sweep_stop_ = true;
    }
    sweep_cv_.notify_one();
    sweeper_.join();
}

Database::Reader Database::read() {
    if (path_.empty()) {
        auto g = lock();
        return Reader(&conn_, std::move(g), this, nullptr);
    }
    // A read on the thread that holds the lock would miss its own uncommitted writes: the same fault as a second lock.
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) lock();
    ReadConnection* rc = nullptr;
    for (const auto& [serial, conn] : thread_readers)
        if (serial == serial_) rc = conn;
    if (!rc) {
        auto fresh = std::make_unique<ReadConnection>(Connection::open_read_only(path_));
        {
            auto mode = fresh->conn.prepare("PRAGMA journal_mode");
            fresh->wal = mode.step() && mode.column_type(0) == SQLITE_TEXT && mode.get_text(0) == "wal";
        }
        rc = fresh.get();
        {
            std::lock_guard l(readers_mutex_);
            readers_.push_back(std::move(fresh));
        }
        thread_readers.emplace_back(serial_, rc);
    }
    if (rc->depth == 0) {
        rc->use.lock();
        try {
            begin_read(*rc);
        } catch (...) {
            rc->use.unlock();
            throw;
        }
    }
    ++rc->depth;
    return Reader(&rc->conn, std::nullopt, this, rc);
}

void Database::begin_read(ReadConnection& rc) {
    if (rc.kept) {
        // One snapshot for the whole read, so that its statements agree with each other; the
        // kept one serves when nothing was committed since it began.
        if (rc.conn.in_transaction() && rc.unchanged()) return;
        end_kept(rc);
    }
    rc.note_header();
    rc.conn.prepare("BEGIN").run();
}

void Database::end_read(ReadConnection& rc) noexcept {
    // Beginning and ending a WAL read take the shared-memory lock, a system call each whenever no
    // other connection of the process holds it; a read left open skips both on the next read.
    // Only while nothing is being written: a kept read holds a slot of the WAL index, and while
    // any slot is held a writer cannot start the log over, so under steady writes it would grow.
    if (rc.wal && !rc.header) rc.header = wal_index(rc.conn.raw());
    const auto since_commit = std::chrono::steady_clock::now().time_since_epoch().count() -
                              last_commit_.load(std::memory_order_relaxed);
    if (rc.noted && rc.conn.in_transaction() && since_commit >= keep_after_commit_.load(std::memory_order_relaxed)) {
        rc.last_epoch = read_epoch_.load(std::memory_order_relaxed);
        if (!rc.kept) {
            rc.kept = true;
            if (kept_reads_.fetch_add(1, std::memory_order_relaxed) == 0) {
                std::lock_guard l(sweep_mutex_);
                sweep_cv_.notify_one();
            }
        }
    } else if (rc.kept) {
        end_kept(rc);
    } else {
        end_transaction(rc.conn);
    }
    rc.use.unlock();
}

void Database::end_kept(ReadConnection& rc) noexcept {
    end_transaction(rc.conn);
    rc.kept = false;
    kept_reads_.fetch_sub(1, std::memory_order_relaxed);
}

int Database::wal_committed(void* self, sqlite3* db, const char* name, int frames) {
    static_cast<Database*>(self)->last_commit_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                                     std::memory_order_relaxed);
    // What SQLite's default hook does: a passive checkpoint once the log holds this many frames.
    constexpr int AUTO_CHECKPOINT_FRAMES = 1000;
    if (frames < AUTO_CHECKPOINT_FRAMES) return SQLITE_OK;
    int log = 0, done = 0;
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
    // Reads kept open at an older snapshot stop it short; without another commit nothing would finish it.
    if (done < log) {
        auto* d = static_cast<Database*>(self);
        d->checkpoint_owed_.store(true, std::memory_order_relaxed);
        std::lock_guard l(d->sweep_mutex_);
        d->sweep_cv_.notify_one();
    }
    return SQLITE_OK;
}

void Database::sweep_kept_reads() {
    // Ticks a held-back checkpoint is retried; a read of another process may hold it back for longer.
    constexpr int CHECKPOINT_TRIES = 50;
    int tries = 0;
    std::unique_lock l(sweep_mutex_);
    for (;;) {
        sweep_cv_.wait(l, [&] {
            return sweep_stop_ || kept_reads_.load(std::memory_order_relaxed) > 0 ||
                   checkpoint_owed_.load(std::memory_order_relaxed);
        });
        if (sweep_cv_.wait_for(l, KEPT_READ_TICK, [&] { return sweep_stop_; })) return;
        const uint64_t now = read_epoch_.fetch_add(1, std::memory_order_relaxed) + 1;
        l.unlock();
        std::vector<ReadConnection*> all;
        {
            std::lock_guard r(readers_mutex_);
            for (const auto& rc : readers_) all.push_back(rc.get());
        }
        // A connection in use is its owner's; the owner ends or renews its read itself.
        for (ReadConnection* rc : all) {
            std::unique_lock use(rc->use, std::try_to_lock);
            if (use && rc->kept && (rc->last_epoch + 1 < now || !rc->unchanged())) end_kept(*rc);
        }
        if (checkpoint_owed_.exchange(false, std::memory_order_relaxed)) {
            // Passive: it waits for no reader or writer; frames a read still needs stay for the next tick.
            int log = 0, done = 0;
            try {
                if (!checkpointer_) {
                    checkpointer_.emplace(Connection::open_file(path_));
                    checkpointer_->exec("SELECT COUNT(*) FROM sqlite_master");
                }
                sqlite3_wal_checkpoint_v2(checkpointer_->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &done);
            } catch (const DbError&) {
                log = 0;  // no connection for it; the next commit's checkpoint catches up
            }
            if (done < log && ++tries < CHECKPOINT_TRIES) checkpoint_owed_.store(true, std::memory_order_relaxed);
            else tries = 0;
        }
        l.lock();
    }
}

Database::Reader::Reader(Reader&& o) noexcept
    : conn_(o.conn_), guard_(std::move(o.guard_)), owner_(o.owner_), rc_(std::exchange(o.rc_, nullptr)) {
    o.guard_.reset();
}

Database::Reader::~Reader() { unlock(); }

void Database::Reader::unlock() {
    guard_.reset();
    if (!rc_) return;
    if (--rc_->depth == 0) owner_->end_read(*rc_);
    rc_ = nullptr;
}

// ---- schema and migrations ----

namespace {

// The tables as the first layout declared them; later columns come from the migrations below.
const char* const SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS workspaces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT DEFAULT '',
    alias TEXT DEFAULT '',
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS workspace_members (
    workspace_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    PRIMARY KEY (workspace_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_workspace_members_user ON workspace_members(user_id);
CREATE TABLE IF NOT EXISTS channels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_channels_workspace ON channels(workspace_id);
CREATE TABLE IF NOT EXISTS channel_members (
    channel_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    PRIMARY KEY (channel_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_channel_members_user ON channel_members(user_id);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    channel_id INTEGER NOT NULL,
    thread_id INTEGER,
    user_id INTEGER NOT NULL,
    created_at TEXT DEFAULT (datetime('now')),
    data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_channel ON messages(channel_id, created_at);
CREATE INDEX IF NOT EXISTS idx_messages_thread ON messages(thread_id, created_at);
CREATE INDEX IF NOT EXISTS idx_messages_user ON messages(user_id);
CREATE TABLE IF NOT EXISTS attachments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);
CREATE TABLE IF NOT EXISTS documents (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_documents_workspace ON documents(workspace_id);
CREATE TABLE IF NOT EXISTS document_collaborators (
    document_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    PRIMARY KEY (document_id, user_id)
);
CREATE TABLE IF NOT EXISTS read_cursors (
    channel_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    data TEXT NOT NULL,
    PRIMARY KEY (channel_id, user_id)
);
CREATE TABLE IF NOT EXISTS activity_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id INTEGER,
    user_id INTEGER,
    action TEXT NOT NULL,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_activity_workspace ON activity_log(workspace_id);
CREATE INDEX IF NOT EXISTS idx_activity_created ON activity_log(created_at);
CREATE TABLE IF NOT EXISTS groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id INTEGER,
    name TEXT NOT NULL,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_groups_workspace ON groups(workspace_id);
CREATE TABLE IF NOT EXISTS group_members (
    group_id INTEGER NOT NULL,
    member_id INTEGER NOT NULL,
    member_type TEXT NOT NULL CHECK(member_type IN ('user', 'group')),
    data TEXT NOT NULL,
    PRIMARY KEY (group_id, member_id)
);
CREATE INDEX IF NOT EXISTS idx_group_members_member ON group_members(member_id);
CREATE TABLE IF NOT EXISTS group_rights (
    group_id INTEGER NOT NULL,
    right TEXT NOT NULL CHECK(right IN ('admin', 'workspace_manage', 'channel_manage', 'workspace_admin', 'group_manage')),
    workspace_ids TEXT NOT NULL DEFAULT '[]',
    data TEXT NOT NULL,
    PRIMARY KEY (group_id, right)
);
CREATE INDEX IF NOT EXISTS idx_group_rights_group ON group_rights(group_id);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(content, content_rowid='id');
)SQL";

// Drops NOT NULL from attachments.message_id (pending uploads have no comment yet). The
// sqlite_sequence lines carry the id high-water mark over, so ids of deleted rows stay unused.
const char* const ATTACHMENTS_REBUILD_SQL = R"SQL(
BEGIN TRANSACTION;
CREATE TABLE IF NOT EXISTS attachments_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id INTEGER,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
INSERT INTO attachments_new SELECT * FROM attachments;
INSERT INTO sqlite_sequence(name, seq) SELECT 'attachments_new', 0 WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'attachments_new');
UPDATE sqlite_sequence SET seq = (SELECT MAX(seq) FROM sqlite_sequence WHERE name IN ('attachments', 'attachments_new')) WHERE name = 'attachments_new';
DROP TABLE attachments;
ALTER TABLE attachments_new RENAME TO attachments;
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);
COMMIT;
)SQL";

const char* const DEVICE_BINDINGS_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS device_bindings (
    lorimesh_addr TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_label TEXT,
    bound_at INTEGER NOT NULL,
    last_seen INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_device_bindings_user ON device_bindings(user_id);
)SQL";

// First column of the one row as a 64-bit integer; any failure counts as 0.
int64_t count_or_zero(Connection& c, const char* sql) {
    try {
        auto st = c.prepare(sql);
        if (!st.step()) return 0;
        return st.get_int64(0);
    } catch (const DbError&) {
        return 0;
    }
}

// Column names of `users` from PRAGMA table_info; rows that cannot be read are skipped.
bool users_has_column(Connection& c, std::string_view name) {
    auto st = c.prepare("PRAGMA table_info(users)");
    while (st.step()) {
        try {
            if (st.get_text(1) == name) return true;
        } catch (const DbError&) {
        }
    }
    return false;
}

// Runs a batch that may open a transaction; on failure nothing stays open on the connection.
void exec_batch_atomic(Connection& c, const char* sql) {
    try {
        c.exec(sql);
    } catch (...) {
        if (c.in_transaction()) sqlite3_exec(c.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// A set of tables kept by triggers in the transaction of every write (the server's and anyone
// else's). `pieces` name everything the set consists of as sqlite_master does ("table x",
// "index y", "trigger z"); `sql` creates all of them and fills the tables from the rows already
// there. REPLACE on a watched table would skip its delete triggers; nothing writes that way.
struct KeptTables {
    std::vector<std::string> pieces;
    std::string sql;
};

// The four triggers on `messages` that keep a count of the rows for which `counted(row)` holds:
// `add` runs for a row that becomes counted, `remove` for one that stops being counted. An update
// of `columns` that leaves a counted row counted under the same key (`same_key`) changes nothing.
std::string count_triggers(const std::string& name, const std::function<std::string(const std::string&)>& counted,
                           const std::string& columns, const std::string& same_key, const std::string& add,
                           const std::string& remove) {
    const std::string update = " AFTER UPDATE OF " + columns + " ON messages WHEN ";
    return "CREATE TRIGGER " + name + "_insert AFTER INSERT ON messages WHEN " + counted("new") + " BEGIN\n" + add +
           "END;\nCREATE TRIGGER " + name + "_delete AFTER DELETE ON messages WHEN " + counted("old") + " BEGIN\n" +
           remove + "END;\nCREATE TRIGGER " + name + "_update_old" + update + counted("old") + " AND NOT (" + same_key +
           " AND " + counted("new") + ") BEGIN\n" + remove + "END;\nCREATE TRIGGER " + name + "_update_new" + update +
           counted("new") + " AND NOT (" + same_key + " AND " + counted("old") + ") BEGIN\n" + add + "END;\n";
}

// Reply counts for thread.list: per root and ticket of the replies, the live replies and the
// root's created_at, so that the list walks only the roots that have replies, in its own order,
// and counts nothing. A row goes when its count reaches 0.
KeptTables thread_replies() {
    auto reply = [](const std::string& row) { return row + ".thread_id IS NOT NULL AND " + live_comment(row); };
    const std::string same_key = "old.thread_id IS new.thread_id AND old.channel_id IS new.channel_id";
    const std::string add =
        "INSERT INTO thread_replies (root_id, channel_id, created_at, replies)\n"
        "    VALUES (new.thread_id, new.channel_id, (SELECT created_at FROM messages WHERE id = new.thread_id), 1)\n"
        "    ON CONFLICT (root_id, channel_id) DO UPDATE SET replies = replies + 1;\n";
    const std::string remove =
        "UPDATE thread_replies SET replies = replies - 1 WHERE root_id = old.thread_id AND channel_id = old.channel_id;\n"
        "DELETE FROM thread_replies WHERE root_id = old.thread_id AND channel_id = old.channel_id AND replies <= 0;\n";
    std::string sql =
        "CREATE TABLE thread_replies (\n"
        "    root_id INTEGER NOT NULL,\n"
        "    channel_id INTEGER NOT NULL,\n"
        "    created_at,\n"  // the root's, as stored: no affinity, so the order is the root's own
        "    replies INTEGER NOT NULL,\n"
        "    PRIMARY KEY (root_id, channel_id)\n"
        ") WITHOUT ROWID;\n"
        "CREATE INDEX idx_thread_replies_order ON thread_replies(channel_id, created_at, root_id, replies);\n";
    sql += count_triggers("thread_replies", reply, "data, thread_id, channel_id", same_key, add, remove);
    // The root's created_at follows the row that holds its id (the look-up first: most new rows are no root yet).
    sql += "CREATE TRIGGER thread_replies_root_insert AFTER INSERT ON messages\n"
           "    WHEN EXISTS (SELECT 1 FROM thread_replies WHERE root_id = new.id) BEGIN\n"
           "UPDATE thread_replies SET created_at = new.created_at WHERE root_id = new.id;\nEND;\n";
    sql += "CREATE TRIGGER thread_replies_root_update AFTER UPDATE OF id, created_at ON messages BEGIN\n"
           "UPDATE thread_replies SET created_at = NULL WHERE root_id = old.id AND old.id IS NOT new.id;\n"
           "UPDATE thread_replies SET created_at = new.created_at WHERE root_id = new.id;\nEND;\n";
    // The counts of the comments already there.
    sql += "INSERT INTO thread_replies (root_id, channel_id, created_at, replies)\n"
           "    SELECT l.thread_id, l.channel_id, (SELECT r.created_at FROM messages r WHERE r.id = l.thread_id), COUNT(*)\n"
           "      FROM messages l INDEXED BY idx_messages_live\n"
           "     WHERE l.thread_id IS NOT NULL AND " + live_comment("l") + "\n"
           "     GROUP BY l.channel_id, l.thread_id;\n";
    return {{"table thread_replies", "index idx_thread_replies_order", "trigger thread_replies_insert",
             "trigger thread_replies_delete", "trigger thread_replies_update_old", "trigger thread_replies_update_new",
             "trigger thread_replies_root_insert", "trigger thread_replies_root_update"},
            sql};
}

// Unread counts without counting: per ticket the live top-level comments (`live`, and how many of
// them have an id of 0 or below, which no cursor of 0 has read), and per read cursor its
// `last_read` (the cursor's last_read_msg as the count reads it; NULL when its record is not JSON)
// and `read_live`, the live top-level comments with an id up to it. Unread is then live minus
// read_live. A new comment moves only the cursors past it, so a post costs the same however many
// members its ticket has; a cursor moved counts only the comments after it.
KeptTables unread_counts() {
    auto top = [](const std::string& row) { return row + ".thread_id IS NULL AND " + live_comment(row); };
    const std::string same_key = "old.id IS new.id AND old.channel_id IS new.channel_id";
    auto change = [](const std::string& row, const char* op) {
        return std::string("INSERT INTO channel_top_counts (channel_id, live, nonpositive)\n"
                           "    VALUES (") + row + ".channel_id, " + op + "1, " + op + "(" + row + ".id <= 0))\n"
               "    ON CONFLICT (channel_id) DO UPDATE SET live = live + excluded.live,\n"
               "        nonpositive = nonpositive + excluded.nonpositive;\n"
               "UPDATE read_cursor_counts SET read_live = read_live " + op + " 1\n"
               "    WHERE channel_id = " + row + ".channel_id AND last_read >= " + row + ".id;\n";
    };
    const std::string add = change("new", "+"), remove = change("old", "-");
    // The counted comments of cursor row p with last_read p.l: from the end for a cursor past 0
    // (most cursors sit near the newest comment), from the start for one at 0 or below.
    auto counted = [](const char* cmp) {
        return std::string("(SELECT COUNT(*) FROM messages m INDEXED BY idx_messages_live\n"
                           "      WHERE m.channel_id = p.channel_id AND m.thread_id IS NULL AND m.id ") + cmp +
               " p.l AND " + live_comment("m") + ")";
    };
    auto cursors_from = [&](const std::string& source) {
        return "INSERT INTO read_cursor_counts (user_id, channel_id, last_read, read_live)\n"
               "    SELECT p.user_id, p.channel_id, p.l,\n"
               "           CASE WHEN p.l IS NULL THEN NULL WHEN p.l <= 0 THEN " + counted("<=") + "\n"
               "                ELSE COALESCE((SELECT live FROM channel_top_counts WHERE channel_id = p.channel_id), 0) - " +
               counted(">") + " END\n"
               "      FROM (SELECT user_id, channel_id, CASE WHEN json_valid(data) THEN\n"
               "                   COALESCE(CAST(json_extract(data, '$.last_read_msg') AS INTEGER), 0) END AS l\n"
               "              FROM " + source + ") p;\n";
    };
    const std::string put = cursors_from("(SELECT new.user_id AS user_id, new.channel_id AS channel_id, new.data AS data)");
    auto drop = [](const char* row) {
        return std::string("DELETE FROM read_cursor_counts WHERE user_id = ") + row + ".user_id AND channel_id = " + row +
               ".channel_id;\n";
    };
    std::string sql =
        "CREATE TABLE channel_top_counts (\n"
        "    channel_id INTEGER NOT NULL PRIMARY KEY,\n"
        "    live INTEGER NOT NULL,\n"
        "    nonpositive INTEGER NOT NULL\n"
        ") WITHOUT ROWID;\n"
        "CREATE TABLE read_cursor_counts (\n"
        "    user_id INTEGER NOT NULL,\n"
        "    channel_id INTEGER NOT NULL,\n"
        "    last_read INTEGER,\n"
        "    read_live INTEGER,\n"
        "    PRIMARY KEY (user_id, channel_id)\n"
        ") WITHOUT ROWID;\n"
        "CREATE INDEX idx_read_cursor_counts_channel ON read_cursor_counts(channel_id, last_read);\n";
    sql += count_triggers("channel_top_counts", top, "id, data, thread_id, channel_id", same_key, add, remove);
    sql += "CREATE TRIGGER read_cursor_counts_insert AFTER INSERT ON read_cursors BEGIN\n" + drop("new") + put + "END;\n";
    sql += "CREATE TRIGGER read_cursor_counts_update AFTER UPDATE ON read_cursors BEGIN\n" + drop("old") + drop("new") +
           put + "END;\n";
    sql += "CREATE TRIGGER read_cursor_counts_delete AFTER DELETE ON read_cursors BEGIN\n" + drop("old") + "END;\n";
    // The counts of the comments and cursors already there, the comments first: the cursors use them.
    sql += "INSERT INTO channel_top_counts (channel_id, live, nonpositive)\n"
           "    SELECT channel_id, COUNT(*), SUM(id <= 0) FROM messages l INDEXED BY idx_messages_live\n"
           "     WHERE l.thread_id IS NULL AND " + live_comment("l") + " GROUP BY channel_id;\n";
    sql += cursors_from("read_cursors");
    return {{"table channel_top_counts", "table read_cursor_counts", "index idx_read_cursor_counts_channel",
             "trigger channel_top_counts_insert", "trigger channel_top_counts_delete",
             "trigger channel_top_counts_update_old", "trigger channel_top_counts_update_new",
             "trigger read_cursor_counts_insert", "trigger read_cursor_counts_update",
             "trigger read_cursor_counts_delete"},
            sql};
}

// Builds a set of kept tables, filled from the rows already there, when any piece is missing: a
// database from before them, or one whose triggers were dropped (its counts cannot be trusted).
// One transaction, so an interrupted start leaves the old state and the next start does it again.
void ensure_kept(Connection& c, const KeptTables& kept) {
    std::set<std::string> present;
    {
        auto st = c.prepare("SELECT type || ' ' || name FROM sqlite_master");
        while (st.step()) present.insert(st.get_text(0));
    }
    bool complete = true;
    for (const auto& piece : kept.pieces) complete = complete && present.count(piece);
    if (complete) return;

    std::string sql = "BEGIN;\n";
    for (const auto& piece : kept.pieces) {
        const auto space = piece.find(' ');
        sql += "DROP " + piece.substr(0, space) + " IF EXISTS " + piece.substr(space + 1) + ";\n";
    }
    sql += kept.sql + "COMMIT;\n";
    exec_batch_atomic(c, sql.c_str());
}

std::string duplicate_email_message(const std::vector<std::pair<std::string, int64_t>>& rows) {
    std::string items;
    for (size_t i = 0; i < rows.size() && i < 5; ++i) {
        if (i) items += ", ";
        items += "'" + rows[i].first + "'\u00D7" + std::to_string(rows[i].second);
    }
    return "L-04 migration aborted: " + std::to_string(rows.size()) +
           " email value(s) appear on more than one row (e.g. " + items +
           "). Resolve by collapsing duplicates before restart \u2014 e.g. SELECT id, email, alias, role FROM users "
           "WHERE email IN (SELECT email FROM users WHERE email != '' GROUP BY email HAVING COUNT(*) > 1) ORDER BY "
           "email, id; \u2014 then DELETE the dupes, re-run startup.";
}

void open_steps(Connection& c) {
    // Settings.
    c.exec("PRAGMA journal_mode = WAL;\nPRAGMA foreign_keys = ON;\nPRAGMA busy_timeout = 5000;");

    // Schema.
    c.exec(SCHEMA_SQL);

    // Full-text backfill: best effort, failures are dropped.
    if (count_or_zero(c, "SELECT COUNT(*) FROM messages_fts") < count_or_zero(c, "SELECT COUNT(*) FROM messages")) {
        try {
            c.exec(
                "INSERT OR IGNORE INTO messages_fts(rowid, content) SELECT id, json_extract(data, '$.content') FROM "
                "messages WHERE json_extract(data, '$.deleted_at') IS NULL AND id NOT IN (SELECT rowid FROM "
                "messages_fts);");
        } catch (const DbError&) {
        }
    }

    // users.alias.
    if (!users_has_column(c, "alias")) c.exec("ALTER TABLE users ADD COLUMN alias TEXT DEFAULT '';");

    // users.external_id with its partial unique index.
    if (!users_has_column(c, "external_id"))
        exec_batch_atomic(c,
                          "ALTER TABLE users ADD COLUMN external_id TEXT DEFAULT '';\nCREATE UNIQUE INDEX IF NOT "
                          "EXISTS idx_users_external_id ON users(external_id) WHERE external_id != '';");

    // attachments.message_id becomes NULL-able.
    bool rebuild = false;
    {
        auto st = c.prepare("PRAGMA table_info(attachments)");
        while (st.step()) {
            try {
                std::string name = st.get_text(1);
                int64_t notnull = st.get_int64(3);
                if (name == "message_id" && notnull == 1) rebuild = true;
            } catch (const DbError&) {
            }
        }
    }
    if (rebuild) exec_batch_atomic(c, ATTACHMENTS_REBUILD_SQL);

    add_user_column_if_missing(c, "role", "TEXT NOT NULL DEFAULT 'customer'");
    add_user_column_if_missing(c, "status", "TEXT NOT NULL DEFAULT 'active'");
    add_user_column_if_missing(c, "magic_token_hash", "TEXT");
    add_user_column_if_missing(c, "magic_token_expires_at", "INTEGER");
    add_user_column_if_missing(c, "email_verified_at", "INTEGER");
    add_user_column_if_missing(c, "display_name", "TEXT");

    // Refuse to enforce unique e-mails over rows that already break the rule.
    std::vector<std::pair<std::string, int64_t>> dups;
    {
        auto st = c.prepare(
            "SELECT email, COUNT(*) AS n FROM users WHERE email IS NOT NULL AND email != '' GROUP BY email HAVING n > 1");
        while (st.step()) {
            try {
                dups.emplace_back(st.get_text(0), st.get_int64(1));
            } catch (const DbError&) {
            }
        }
    }
    if (!dups.empty()) throw errors::Error(duplicate_email_message(dups));

    c.exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_users_email ON users(email) WHERE email != '';");

    exec_batch_atomic(c, DEVICE_BINDINGS_SQL);

    // Read paths: the live comments of a ticket, top-level ones (thread_id NULL) by id and replies
    // by root. Unread counts walk (channel_id, NULL, rowid) from the cursor on from the index alone,
    // so their cost follows the counted rows; the reply counts are filled from it. It replaces the
    // plain index on channel_id that the unread counts used before.
    c.exec("CREATE INDEX IF NOT EXISTS idx_messages_live ON messages(channel_id, thread_id) WHERE " +
           live_comment("") + ";\nDROP INDEX IF EXISTS idx_messages_channel_id;");
    ensure_kept(c, thread_replies());
    ensure_kept(c, unread_counts());
    // The tickets not archived, for the unread counts. A record that is not JSON counts as open.
    c.exec("CREATE INDEX IF NOT EXISTS idx_channels_open ON channels(id, workspace_id) WHERE " + open_channel("") + ";");
    // The pins of a ticket. The expression must stay the one the pin statements repeat (a partial
    // index is used only then); json_valid keeps the empty placeholder of a new row insertable.
    c.exec(
        "CREATE INDEX IF NOT EXISTS idx_messages_pinned ON messages(channel_id, created_at) WHERE CASE WHEN "
        "json_valid(data) THEN json_extract(data, '$.pinned') = 1 AND json_extract(data, '$.deleted_at') IS NULL ELSE 0 "
        "END;");
}

}  // namespace

std::string live_comment(const std::string& alias) {
    const std::string data = alias.empty() ? "data" : alias + ".data";
    return "CASE WHEN json_valid(" + data + ") THEN json_type(" + data + ", '$.deleted_at') IS NOT 'text' ELSE 0 END";
}

std::string open_channel(const std::string& alias) {
    const std::string data = alias.empty() ? "data" : alias + ".data";
    return "CASE WHEN json_valid(" + data + ") THEN json_extract(" + data + ", '$.archived_at') IS NULL ELSE 1 END";
}

std::unique_ptr<Database> open(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (int e = fsutil::create_dir_all(path.substr(0, slash)); e != 0) throw errors::os_error(e);
    }
    try {
        Connection c = Connection::open_file(path);
        open_steps(c);
        // An in-memory or URI-named database keeps its reads on the one connection.
        const bool plain_file = path != ":memory:" && path.rfind("file:", 0) != 0;
        return plain_file ? std::make_unique<Database>(std::move(c), path) : std::make_unique<Database>(std::move(c));
    } catch (const DbError& e) {
        throw errors::Error(e.what());
    }
}

void add_user_column_if_missing(Connection& conn, const std::string& name, const std::string& type) {
    if (users_has_column(conn, name)) return;
    conn.exec("ALTER TABLE users ADD COLUMN " + name + " " + type + ";");
}

}  // namespace db
