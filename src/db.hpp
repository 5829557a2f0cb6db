#pragma once
// The SQLite store: a thin wrapper (prepared statements, strict typed reads, checked binds,
// RAII transactions) and db::open, which creates the schema and runs the migrations.
//
// A connection and every statement prepared on it are used by one thread at a time: the writer
// thread, or (for a read connection) the thread it belongs to. Statements are cached per
// connection by their SQL text; a Statement must not outlive the job or the Reader it was
// prepared under.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "error.hpp"

namespace db {

// A failed SQLite call, or a strict read that met the wrong type. what() is the database's text.
class DbError : public std::runtime_error {
public:
    DbError(int code, const std::string& msg) : std::runtime_error(msg), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// A write asked for where it cannot run (inside a read of the same thread). Not a DbError, so no
// handler mistakes it for a failed statement.
class LockError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// How long a statement waits for another process's lock before it fails with SQLITE_BUSY.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// Settings of the SQLite library itself, which hold only before its first connection opens: its
// memory statistics are off (nothing reads them, and keeping them takes one process-wide mutex on
// every allocation of every connection), and a statement's journal stays in memory up to
// STATEMENT_JOURNAL_BYTES before it goes to a temporary file. Runs once; every open calls it
// first, so start-up may too.
void configure_library() noexcept;
inline constexpr int STATEMENT_JOURNAL_BYTES = 4 << 20;

// Read-only connections of one file share one read-only map of it for as long as any connection of
// this process has the file open, through a VFS that configure_library() makes the default
// ("mirn-shared-map"; it changes nothing for other files and connections). Every connection of this
// process to a database file must go through it: the map's descriptor is closed when the last of
// them closes, and closing a descriptor drops the process's POSIX locks on the file. Pages past
// READ_MAP_BYTES are read as usual. False when the VFS could not be registered.
bool shared_read_map();
inline constexpr uint64_t READ_MAP_BYTES = 0x7fff0000;  // SQLite's own ceiling on mmap_size
inline constexpr const char* SHARED_MAP_VFS = "mirn-shared-map";

class Connection;
struct ReadConnection;
struct StatementCache;
struct StatementSlot;

// Most prepared statements a connection keeps for reuse; the least recently used goes first.
inline constexpr size_t STATEMENT_CACHE_LIMIT = 128;

// A prepared statement. One handed out by Connection::prepare goes back to the connection's cache
// on destruction, reset and with its bindings cleared.
class Statement {
public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1. Unsigned values above 2^63-1 throw DbError.
    Statement& bind(int idx, int64_t v);
    Statement& bind_u64(int idx, uint64_t v);
    Statement& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
    Statement& bind(int idx, double v);
    Statement& bind(int idx, std::string_view v);
    Statement& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
    Statement& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
    Statement& bind_null(int idx);
    Statement& bind_opt(int idx, const std::optional<std::string>& v);

    // Steps once: true when a row is ready, false when done.
    bool step();
    // Runs to completion, ignoring rows.
    void run();
    void reset();

    int column_count() const;
    int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...
    bool is_null(int col) const;
    // Strict reads: wrong storage class or invalid UTF-8 throws DbError.
    int64_t get_int64(int col) const;
    uint64_t get_u64(int col) const;  // negative values throw
    double get_double(int col) const;
    std::string get_text(int col) const;
    // get_text() without the copy: valid until the statement steps, resets or goes.
    std::string_view get_text_view(int col) const;
    std::optional<std::string> get_opt_text(int col) const;  // NULL -> nullopt
    std::optional<int64_t> get_opt_int64(int col) const;

    sqlite3_stmt* raw() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* s, StatementCache* cache, StatementSlot* slot)
        : db_(db), stmt_(s), cache_(cache), slot_(slot) {}
    [[noreturn]] void fail(int rc) const;
    // Returns the statement to its cache, or finalizes it.
    void release() noexcept;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    StatementCache* cache_ = nullptr;
    StatementSlot* slot_ = nullptr;  // the cache's entry for this SQL text
};

class Connection {
public:
    // Opens read-write, creating the file, URI names allowed, no SQLite mutex.
    static Connection open_file(const std::string& path);
    // Opens an existing file read-only, with the settings of the server's connection.
    static Connection open_read_only(const std::string& path);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    ~Connection();

    // A statement for `sql`: from the cache when one for the same text is idle, else prepared
    // (persistently). A statement in use is never handed out twice: nested use of the same text
    // gets a fresh one. PRAGMA statements are never cached (some compute their rows when prepared).
    Statement prepare(std::string_view sql);
    // Runs a multi-statement script.
    void exec(const std::string& sql);
    int64_t changes() const;
    int64_t last_insert_rowid() const;
    bool in_transaction() const;
    // Cached statements handed out and not yet returned.
    size_t statements_out() const;
    sqlite3* raw() const { return db_; }

private:
    explicit Connection(sqlite3* db);
    void close() noexcept;
    sqlite3* db_ = nullptr;
    StatementCache* cache_ = nullptr;  // owned; outlives the connection while statements are out
};

// ---- Bounded reads ----
//
// No read may run without end. While a ReadBound lives on a thread, every statement that thread
// steps on a connection opened here is interrupted once the bound's time is up or the client of the
// thread's call (CallContext) has gone, and fails with DbError SQLITE_INTERRUPT. SQLite's progress
// handler looks every READ_CHECK_STEPS steps of its engine, so a statement shorter than that is
// never stopped. An interrupted read leaves its connection and read transaction as they were.
// Writes run under no ReadBound: they are checked before they run.

inline constexpr int READ_CHECK_STEPS = 100;
inline constexpr std::chrono::milliseconds DEFAULT_READ_TIME_LIMIT{10000};

// How long a bounded read may take in this process (DEFAULT_READ_TIME_LIMIT until set at start-up).
void set_read_time_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds read_time_limit();

// Why a bound stopped a statement.
enum class ReadStop { None, TimeLimit, ClientGone };

// The call this thread runs, as its transport knows it: `gone(arg)` tells, cheaply and without
// blocking, whether the client has left. Lives for the call on the thread that runs it; nests (the
// innermost counts).
class CallContext {
public:
    using GoneFn = bool (*)(int arg);
    CallContext(GoneFn gone, int arg);
    ~CallContext();
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;
    bool client_gone() const;

private:
    GoneFn gone_;
    int arg_;
    const CallContext* outer_;
};

// Bounds what this thread steps while it lives: to `limit` from its making, and to the client of the
// thread's call being there. Nests: an inner bound keeps an outer one's sooner deadline, and a stop
// under it shows on the outer one too. Stays on the thread that made it.
class ReadBound {
public:
    explicit ReadBound(std::chrono::milliseconds limit = read_time_limit());
    ~ReadBound();
    ReadBound(const ReadBound&) = delete;
    ReadBound& operator=(const ReadBound&) = delete;
    // Why a statement under this bound was stopped; None while none was.
    ReadStop stopped() const { return stop_; }
    std::chrono::milliseconds limit() const { return limit_; }
    // The progress handler of every connection: non-zero stops the statement.
    static int progress(void*);

private:
    ReadBound* outer_;
    std::chrono::milliseconds limit_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point next_look_;  // when the client is next looked at
    ReadStop stop_ = ReadStop::None;
};

// All or nothing for the statements of its scope. On a connection outside a transaction it is
// BEGIN ... COMMIT; inside one (a job's body always is) it is a savepoint of its
// own, released by commit(). Rolled back on destruction unless commit() ran. commit() refuses a
// foreign-key violation left deferred by the scope, as COMMIT would.
class Transaction {
public:
    explicit Transaction(Connection& c, const char* begin = "BEGIN");
    Transaction(const Transaction&) = delete;
    ~Transaction();
    void commit();

private:
    Connection& conn_;
    bool nested_;          // a savepoint inside an open transaction
    int deferred_fks_ = 0;  // deferred violations open when the savepoint began
    bool done_ = false;
};

class Writer;
class Job;

// The store: the one read-write connection, owned by the writer thread (see writer.hpp: jobs,
// batches, after-commit work), and read-only connections (one per thread) for pure reads beside it.
// run() on a thread that has a read open logs an error and throws LockError: a write decided on
// inside a read would rest on that read's older snapshot.
class Database {
public:
    // The write connection `c` of the database file at `path`; reads get read-only connections to
    // it of their own.
    Database(Connection c, std::string path);
    ~Database();
    Database(const Database&) = delete;

    // Runs `body` as a write job and returns once it has ended (Writer::run: at once inside a job on
    // the writer thread, else the caller waits). Throws as Writer::run does, and LockError while this
    // thread has a read open.
    void run(const std::function<void(Job&)>& body);
    Writer& writer() { return *writer_; }
    const std::string& path() const { return path_; }

    // The connection of one pure read: one snapshot of the database for as long as it lives (the
    // outermost Reader of a thread begins a read transaction, or takes over the one the previous
    // read left open when nothing has been committed since).
    class Reader {
    public:
        Connection& operator*() const { return *conn_; }
        Connection* operator->() const { return conn_; }
        Reader(Reader&& o) noexcept;
        Reader(const Reader&) = delete;
        ~Reader();
        // Ends the read early.
        void unlock();

    private:
        friend class Database;
        Reader(Connection* c, Database* d, ReadConnection* rc);
        Connection* conn_;
        Database* owner_;
        ReadConnection* rc_;  // this thread's read connection, none for the write connection
    };

    // A connection for a pure read: this thread's read-only connection. It sees every write committed
    // before (every acknowledged write): its snapshot is taken at the first statement, or is the one
    // the thread's previous read left open when the WAL index shows no commit since (by this process
    // or any other). Never write through it, nor decide a write on what it read: that belongs in a
    // job. On the writer thread inside a job it is the write connection itself, so a job reads its
    // batch's own writes. Throws DbError when the read connection cannot be opened or its read cannot begin.
    Reader read();

    // How often read transactions left open are looked at: one that is out of date, or unused
    // since the look before, is ended then, so that none holds back a checkpoint for long.
    static constexpr std::chrono::milliseconds KEPT_READ_TICK{100};
    // Reads are kept open while the log is shorter than the size at which a commit checkpoints it,
    // and, with a longer log, once this long has passed since this process's last commit (1 s;
    // tests set their own).
    void keep_reads_after_commit(std::chrono::milliseconds quiet) {
        keep_after_commit_.store(std::chrono::steady_clock::duration(quiet).count(), std::memory_order_relaxed);
    }
    // Read connections holding a read transaction left open for the next read.
    unsigned kept_reads() const { return kept_reads_.load(std::memory_order_relaxed); }
    // Read connections open, one per thread that has read and not yet ended.
    size_t read_connections();

    // Batches committed or failed so far.
    uint64_t commits() const;

    // Closes the read connection of a thread that ends (the thread's own list calls it).
    void forget_reader(ReadConnection* rc) noexcept;

private:
    // This thread's read connection, if it has one.
    ReadConnection* thread_reader() const;
    // Throws LockError when this thread has a read open.
    void refuse_inside_read() const;
    // The outermost read on `rc` begins and ends; `rc.use` is held in between.
    void begin_read(ReadConnection& rc);
    void end_read(ReadConnection& rc) noexcept;
    // Ends the read transaction left open on `rc` (its `use` held).
    void end_kept(ReadConnection& rc) noexcept;
    // The sweeper's loop: ends kept reads that are out of date or unused for a tick, then runs a
    // checkpoint that they held back.
    void sweep_kept_reads();
    // SQLite's own checkpoint policy after a commit; notes a checkpoint that readers held back.
    static int wal_committed(void* self, sqlite3* db, const char* name, int frames);

    std::unique_ptr<Writer> writer_;
    // Read connections. Each belongs to the thread that opened it (found
    // through a thread-local list keyed by `serial_`); the list here only owns them.
    std::string path_;
    uint64_t serial_ = 0;
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<ReadConnection>> readers_;
    // Read transactions kept open between reads, and the thread that ends the stale ones. The
    // epoch counts the sweeper's ticks; a read notes it when it ends.
    std::atomic<unsigned> kept_reads_{0};
    std::atomic<uint64_t> read_epoch_{0};
    std::mutex sweep_mutex_;
    std::condition_variable sweep_cv_;
    bool sweep_stop_ = false;  // under sweep_mutex_
    // A commit's checkpoint left frames behind for readers; the sweeper's own connection finishes it.
    std::atomic<bool> checkpoint_owed_{false};
    // The last commit left the log at its checkpoint size or longer: until the log has been started
    // over, a kept read would hold a slot of the WAL index that the restart needs free.
    std::atomic<bool> log_full_{false};
    bool sweep_now_ = false;  // under sweep_mutex_: the log filled up, end every kept read now
    // steady_clock ticks: the writer's last commit, and how long after it reads are not kept.
    std::atomic<int64_t> last_commit_{0};
    std::atomic<int64_t> keep_after_commit_{std::chrono::steady_clock::duration(std::chrono::seconds(1)).count()};
    std::optional<Connection> checkpointer_;  // the sweeper's
    std::thread sweeper_;
};

}  // namespace db

// The write side and the schema, for every user of the store.
#include "schema.hpp"
#include "writer.hpp"
