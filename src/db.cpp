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
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// ---- One map of the file for every read connection ----
//
// SQLite maps the file once per connection, drops its map whenever another connection has committed,
// and each map counts in the resident size again. Here every read-only connection of one file
// shares one map for the life of the process: pages come straight from the kernel's page cache, are
// faulted in once, survive commits and count once. The VFS wraps SQLite's default one and changes
// nothing else; it is the process's default, so that every connection to a file is counted and the
// file descriptor behind the map is closed only when none is open (closing a descriptor of a file
// drops every POSIX lock this process holds on it).

namespace {

std::atomic<bool> shared_map_ready{false};

struct SharedMap {
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;               // of the map; closed once no connection has the file open
    char* base = nullptr;      // READ_MAP_BYTES reserved, PROT_READ; none when the map failed
    std::atomic<int64_t> size{0};  // bytes of the file last seen: no pointer is handed out beyond them
    int files = 0;             // connections with the file open (under shared_maps_mutex)

    void look_at_size() {
        struct stat st {};
        if (::fstat(fd, &st) == 0) size.store(st.st_size, std::memory_order_relaxed);
    }
};

std::mutex shared_maps_mutex;
std::vector<SharedMap*>& shared_maps() {
    static auto* all = new std::vector<SharedMap*>();
    return *all;
}

// The entry of the file at `path`, counted once more; mapped when `map` and not mapped yet. Null
// when the file cannot be looked at: the connection then reads as SQLite alone would.
SharedMap* share_file(const char* path, bool map) {
    struct stat st {};
    if (::stat(path, &st) != 0) return nullptr;
    std::lock_guard l(shared_maps_mutex);
    SharedMap* entry = nullptr;
    for (SharedMap* m : shared_maps())
        if (m->dev == st.st_dev && m->ino == st.st_ino) entry = m;
    if (!entry) {
        entry = new SharedMap;
        entry->dev = st.st_dev;
        entry->ino = st.st_ino;
        shared_maps().push_back(entry);
    }
    ++entry->files;
    if (map && !entry->base) {
        if (entry->fd < 0) {
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            struct stat own {};
            // Another file at the path by now: its pages must not be read as this one's.
            if (fd >= 0 && ::fstat(fd, &own) == 0 && own.st_dev == entry->dev && own.st_ino == entry->ino) entry->fd = fd;
            else if (fd >= 0) ::close(fd);  // no POSIX lock is held on a file of another inode
        }
        if (entry->fd >= 0) {
            void* p = ::mmap(nullptr, READ_MAP_BYTES, PROT_READ, MAP_SHARED, entry->fd, 0);
            if (p != MAP_FAILED) {
                entry->base = static_cast<char*>(p);
                entry->look_at_size();
            }
        }
    }
    return entry;
}

void unshare_file(SharedMap* entry) noexcept {
    if (!entry) return;
    std::lock_guard l(shared_maps_mutex);
    if (--entry->files > 0) return;
    if (entry->base) ::munmap(entry->base, READ_MAP_BYTES);
    if (entry->fd >= 0) ::close(entry->fd);
    auto& all = shared_maps();
    all.erase(std::find(all.begin(), all.end(), entry));
    delete entry;
}

// A main database file: the default VFS's file, right behind this header.
struct MapFile {
    sqlite3_file base;
    SharedMap* shared;
    bool read_only;
    int64_t limit;  // the connection's mmap_size, for a read-only file
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

MapFile* map_file(sqlite3_file* f) { return reinterpret_cast<MapFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return map_file(f)->real(); }

int mf_close(sqlite3_file* f) {
    MapFile* m = map_file(f);
    const int rc = m->real()->pMethods->xClose(m->real());
    unshare_file(m->shared);
    m->shared = nullptr;
    return rc;
}
int mf_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int mf_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int mf_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int mf_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int mf_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int mf_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int mf_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int mf_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int mf_file_control(sqlite3_file* f, int op, void* arg) {
    MapFile* m = map_file(f);
    if (op == SQLITE_FCNTL_MMAP_SIZE && m->read_only) {
        // The default file never maps: its limit stays 0 and this one serves every fetch.
        auto* limit = static_cast<sqlite3_int64*>(arg);
        const int64_t before = m->limit;
        if (*limit >= 0) m->limit = std::min<int64_t>(*limit, static_cast<int64_t>(READ_MAP_BYTES));
        *limit = before;
        return SQLITE_OK;
    }
    return m->real()->pMethods->xFileControl(m->real(), op, arg);
}
int mf_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int mf_device_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int mf_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
    return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, p);
}
int mf_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void mf_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int mf_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int mf_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
    MapFile* m = map_file(f);
    if (!m->read_only) return m->real()->pMethods->xFetch(m->real(), off, n, out);
    *out = nullptr;
    SharedMap* s = m->shared;
    // No pointer past the end of the file, where a read would fault: SQLite reads such a page itself.
    if (!s || !s->base || off < 0 || n < 0 || off + n > m->limit) return SQLITE_OK;
    if (off + n > s->size.load(std::memory_order_relaxed)) {
        s->look_at_size();
        if (off + n > s->size.load(std::memory_order_relaxed)) return SQLITE_OK;
    }
    *out = s->base + off;
    return SQLITE_OK;
}
int mf_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    MapFile* m = map_file(f);
    if (!m->read_only) return m->real()->pMethods->xUnfetch(m->real(), off, p);
    // A null page: SQLite drops its view of a file that may have changed. The map stays; only the
    // file's size is looked at again, in case a checkpoint has shrunk it.
    if (!p && m->shared && m->shared->base) m->shared->look_at_size();
    return SQLITE_OK;
}

const sqlite3_io_methods MAP_FILE_METHODS = {
    3,           mf_close,           mf_read,        mf_write,        mf_truncate,
    mf_sync,     mf_file_size,       mf_lock,        mf_unlock,       mf_check_reserved,
    mf_file_control, mf_sector_size, mf_device_characteristics, mf_shm_map, mf_shm_lock,
    mf_shm_barrier, mf_shm_unmap,    mf_fetch,       mf_unfetch,
};

int mv_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* real = static_cast<sqlite3_vfs*>(vfs->pAppData);
    // Journals, logs and temporary files are the default VFS's own, laid out where SQLite put this one.
    if (!(flags & SQLITE_OPEN_MAIN_DB) || !name) return real->xOpen(real, name, f, flags, out_flags);
    MapFile* m = map_file(f);
    m->base.pMethods = nullptr;
    m->shared = nullptr;
    m->limit = 0;
    int got = 0;
    const int rc = real->xOpen(real, name, m->real(), flags, &got);
    if (out_flags) *out_flags = got;
    if (rc != SQLITE_OK) return rc;
    m->read_only = (got & SQLITE_OPEN_READONLY) != 0;
    m->shared = share_file(name, m->read_only);
    m->base.pMethods = &MAP_FILE_METHODS;
    return SQLITE_OK;
}

int mv_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
    auto* real = static_cast<sqlite3_vfs*>(v->pAppData);
    return real->xDelete(real, name, sync_dir);
}
int mv_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
    auto* real = static_cast<sqlite3_vfs*>(v->pAppData);
    return real->xAccess(real, name, flags, out);
}
int mv_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
    auto* real = static_cast<sqlite3_vfs*>(v->pAppData);
    return real->xFullPathname(real, name, n, out);
}
void* mv_dl_open(sqlite3_vfs* v, const char* name) {
    auto* real = static_cast<sqlite3_vfs*>(v->pAppData);
    return real->xDlOpen(real, name);
}
void mv_dl_error(sqlite3_vfs* v, int n, char* out) {
    auto* real = static_cast<sqlite3_vfs*>(v->pAppData);
    real->xDlError(real, n, out);
}
void (*mv_dl_sym(sqlite3_vfs* v, void* h, const char* sym))(void) {
    auto* real = static_cast<sqlite3_vfs*>(v->pAppData);
    return real->xDlSym(real, h, sym);
}
void mv_dl_close(sqlite3_vfs* v, void* h) {
    auto* real = static_cast<sqlite3_vfs*>(v->pAppData);
    real->xDlClose(real, h);
}
int mv_randomness(sqlite3_vfs* v, int n, char* out) {
    auto* real = static_cast<sqlite3_vfs*>(v->pAppData);
    return real->xRandomness(real, n, out);
}
int mv_sleep(sqlite3_vfs* v, int us) {
    auto* real = static_cast<sqlite3_vfs*>(v->pAppData);
    return real->xSleep(real, us);
}
int mv_current_time(sqlite3_vfs* v, double* out) {
    auto* real = static_cast<sqlite3_vfs*>(v->pAppData);
    return real->xCurrentTime(real, out);
}
int mv_last_error(sqlite3_vfs* v, int n, char* out) {
    auto* real = static_cast<sqlite3_vfs*>(v->pAppData);
    return real->xGetLastError ? real->xGetLastError(real, n, out) : 0;
}
int mv_current_time_int64(sqlite3_vfs* v, sqlite3_int64* out) {
    auto* real = static_cast<sqlite3_vfs*>(v->pAppData);
    if (real->iVersion >= 2 && real->xCurrentTimeInt64) return real->xCurrentTimeInt64(real, out);
    double days = 0;
    const int rc = real->xCurrentTime(real, &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

// Registers the VFS as the default, over the one SQLite chose. False when it cannot.
bool register_shared_map_vfs() {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (!real || real->iVersion < 2) return false;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(MapFile)) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = SHARED_MAP_VFS;
    vfs.pAppData = real;
    vfs.xOpen = mv_open;
    vfs.xDelete = mv_delete;
    vfs.xAccess = mv_access;
    vfs.xFullPathname = mv_full_pathname;
    vfs.xDlOpen = mv_dl_open;
    vfs.xDlError = mv_dl_error;
    vfs.xDlSym = mv_dl_sym;
    vfs.xDlClose = mv_dl_close;
    vfs.xRandomness = mv_randomness;
    vfs.xSleep = mv_sleep;
    vfs.xCurrentTime = mv_current_time;
    vfs.xGetLastError = mv_last_error;
    vfs.xCurrentTimeInt64 = mv_current_time_int64;
    return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
}

}  // namespace

void configure_library() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        // Nothing reads SQLite's memory statistics, and keeping them takes one process-wide mutex on every
        // allocation of every connection. Refused (SQLITE_MISUSE) once the library is in use, e.g. by a
        // caller of its own; reads stay right either way.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        // A job's savepoint journals the pages it changes; past SQLite's 64 KiB (a comment's full-text
        // segments flushed at its RELEASE reach that) the journal becomes a temporary file, created and
        // removed on each such call. Kept in memory up to STATEMENT_JOURNAL_BYTES, freed as each job ends.
        sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, STATEMENT_JOURNAL_BYTES);
        // Without it each read connection reads through a page cache of its own, as SQLite alone does.
        shared_map_ready.store(register_shared_map_vfs(), std::memory_order_relaxed);
    });
}

bool shared_read_map() {
    configure_library();
    return shared_map_ready.load(std::memory_order_relaxed);
}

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
sqlite3* open_raw(const std::string& path, int flags) {
    configure_library();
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
    // Does nothing on a thread without a ReadBound, so writes are never stopped.
    sqlite3_progress_handler(raw, READ_CHECK_STEPS, ReadBound::progress, nullptr);
    return raw;
}
}  // namespace

Connection Connection::open_file(const std::string& path) {
    return Connection(open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
}

Connection Connection::open_read_only(const std::string& path) {
    Connection c(open_raw(path, SQLITE_OPEN_READONLY));
    // The journal mode is the file's; these are per connection. The file's pages come from the map
    // every read connection shares (see the VFS above), so a large read needs no page cache of its
    // own, none is dropped by a commit and the resident size counts the file once.
    c.exec("PRAGMA foreign_keys = ON;\nPRAGMA mmap_size = " + std::to_string(READ_MAP_BYTES) + ";");
    sqlite3_busy_timeout(c.raw(), BUSY_TIMEOUT_MS);
    return c;
}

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
size_t Connection::statements_out() const { return cache_ ? cache_->outstanding : 0; }

// ---- Bounded reads ----

namespace {
std::atomic<int64_t> read_limit_ms{DEFAULT_READ_TIME_LIMIT.count()};
thread_local ReadBound* current_bound = nullptr;
thread_local const CallContext* current_call = nullptr;
// A look at the client is a system call: at most this often per statement.
constexpr std::chrono::milliseconds CLIENT_LOOK_EVERY{5};
}  // namespace

void set_read_time_limit(std::chrono::milliseconds limit) { read_limit_ms.store(limit.count(), std::memory_order_relaxed); }
std::chrono::milliseconds read_time_limit() {
    return std::chrono::milliseconds(read_limit_ms.load(std::memory_order_relaxed));
}

CallContext::CallContext(GoneFn gone, int arg) : gone_(gone), arg_(arg), outer_(current_call) { current_call = this; }
CallContext::~CallContext() { current_call = outer_; }
bool CallContext::client_gone() const { return gone_ && gone_(arg_); }

ReadBound::ReadBound(std::chrono::milliseconds limit)
    : outer_(current_bound), limit_(limit), deadline_(std::chrono::steady_clock::now() + limit), next_look_() {
    if (outer_ && outer_->deadline_ < deadline_) deadline_ = outer_->deadline_;
    current_bound = this;
}

ReadBound::~ReadBound() {
    current_bound = outer_;
    if (outer_ && outer_->stop_ == ReadStop::None) outer_->stop_ = stop_;
}

int ReadBound::progress(void*) {
    ReadBound* b = current_bound;
    if (!b) return 0;
    if (b->stop_ != ReadStop::None) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (now >= b->deadline_) {
        b->stop_ = ReadStop::TimeLimit;
        return 1;
    }
    if (current_call && now >= b->next_look_) {
        b->next_look_ = now + CLIENT_LOOK_EVERY;
        if (current_call->client_gone()) {
            b->stop_ = ReadStop::ClientGone;
            return 1;
        }
    }
    return 0;
}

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

// Databases alive, by serial, so that a thread that ends can close its read connections.
std::mutex live_databases_mutex;
std::vector<std::pair<uint64_t, Database*>>& live_databases() {
    static auto* all = new std::vector<std::pair<uint64_t, Database*>>();
    return *all;
}

// This thread's read connections, by database serial. A serial is never reused, so an entry of a
// database that is gone is never looked at again; those of databases still alive are closed when
// the thread ends.
struct ThreadReaders {
    std::vector<std::pair<uint64_t, ReadConnection*>> list;
    ~ThreadReaders() {
        std::lock_guard l(live_databases_mutex);
        for (const auto& [serial, rc] : list)
            for (const auto& [live, database] : live_databases())
                if (live == serial) database->forget_reader(rc);
    }
};
thread_local ThreadReaders thread_readers;

// Kept reads look at the WAL-index header themselves: only where its layout is the one known.
constexpr uint32_t WAL_INDEX_VERSION = 3007000;
bool known_wal_index() {
    const int v = sqlite3_libversion_number();
    return v >= 3007000 && v < 4000000;
}
}  // namespace

Database::Database(Connection c, std::string path)
    : writer_(std::make_unique<Writer>(std::move(c))),
      path_(std::move(path)),
      serial_(next_database_serial.fetch_add(1)) {
    sqlite3_wal_hook(writer_->raw(), wal_committed, this);
    writer_->set_checkpoint([this](sqlite3* db) {
        // Passive: it waits for no reader; frames a read still needs are left for the sweeper.
        int log = 0, done = 0;
        sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &done);
        if (done < log) {
            checkpoint_owed_.store(true, std::memory_order_relaxed);
            std::lock_guard l(sweep_mutex_);
            sweep_cv_.notify_one();
        }
    });
    {
        std::lock_guard l(live_databases_mutex);
        live_databases().emplace_back(serial_, this);
    }
    sweeper_ = std::thread([this] { sweep_kept_reads(); });
}

Database::~Database() {
    // The writer first: the jobs it still runs, and its checkpoints, use what follows.
    writer_.reset();
    {
        std::lock_guard l(live_databases_mutex);
        auto& all = live_databases();
        for (auto it = all.begin(); it != all.end(); ++it)
            if (it->first == serial_) {
                all.erase(it);
                break;
            }
    }
    {
        std::lock_guard l(sweep_mutex_);
        sweep_stop_ = true;
    }
    sweep_cv_.notify_one();
    sweeper_.join();
}

void Database::forget_reader(ReadConnection* rc) noexcept {
    std::lock_guard l(readers_mutex_);
    for (auto it = readers_.begin(); it != readers_.end(); ++it)
        if (it->get() == rc) {
            if (rc->kept) kept_reads_.fetch_sub(1, std::memory_order_relaxed);
            readers_.erase(it);
            return;
        }
}

size_t Database::read_connections() {
    std::lock_guard l(readers_mutex_);
    return readers_.size();
}

uint64_t Database::commits() const { return writer_->commits(); }

ReadConnection* Database::thread_reader() const {
    for (const auto& [serial, conn] : thread_readers.list)
        if (serial == serial_) return conn;
    return nullptr;
}

void Database::refuse_inside_read() const {
    // A write decided on inside a read would rest on that read's older snapshot.
    if (const ReadConnection* rc = thread_reader(); rc && rc->depth > 0) {
        static constexpr const char* TEXT = "a write asked for while this thread has a read open";
        logging::error("mirn_tavrin_server::db", TEXT);
        throw LockError(TEXT);
    }
}

void Database::run(const std::function<void(Job&)>& body) {
    if (!writer_->here()) refuse_inside_read();
    writer_->run(body);
}

Database::Reader Database::read() {
    // A job reads its own batch's writes, which no other connection sees before the commit.
    if (writer_->here()) return Reader(&writer_->conn(), this, nullptr);
    ReadConnection* rc = thread_reader();
    if (!rc) {
        auto fresh = std::make_unique<ReadConnection>(Connection::open_read_only(path_));
        {
            auto mode = fresh->conn.prepare("PRAGMA journal_mode");
            fresh->wal = known_wal_index() && mode.step() && mode.column_type(0) == SQLITE_TEXT &&
                         mode.get_text(0) == "wal";
        }
        rc = fresh.get();
        {
            std::lock_guard l(readers_mutex_);
            readers_.push_back(std::move(fresh));
        }
        thread_readers.list.emplace_back(serial_, rc);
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
    return Reader(&rc->conn, this, rc);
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
    // Not while the log waits to be checkpointed and started over: a kept read holds a slot of the
    // WAL index, and while any slot is held a writer cannot start the log over, so it would grow
    // with every commit. A short log is never started over, so reads are kept beside steady writes.
    if (rc.wal && !rc.header) {
        rc.header = wal_index(rc.conn.raw());
        // A header of another layout cannot tell whether anything was committed since.
        if (rc.header && rc.header[0] != WAL_INDEX_VERSION) {
            rc.header = nullptr;
            rc.wal = false;
        }
    }
    const auto since_commit = std::chrono::steady_clock::now().time_since_epoch().count() -
                              last_commit_.load(std::memory_order_relaxed);
    const bool keep = !log_full_.load(std::memory_order_relaxed) ||
                      since_commit >= keep_after_commit_.load(std::memory_order_relaxed);
    if (rc.noted && rc.conn.in_transaction() && keep) {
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

int Database::wal_committed(void* self, sqlite3*, const char*, int frames) {
    auto* d = static_cast<Database*>(self);
    d->last_commit_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // SQLite's default policy: a passive checkpoint once the log holds this many frames.
    constexpr int AUTO_CHECKPOINT_FRAMES = 1000;
    if (frames < AUTO_CHECKPOINT_FRAMES) {
        d->log_full_.store(false, std::memory_order_relaxed);
        return SQLITE_OK;
    }
    // Reads kept from here on would keep the log from being started over: the ones kept so far end
    // now, not at the sweeper's next tick. The checkpoint runs after the batch has been answered, not
    // inside its commit, so no answer and no read waits for its I/O.
    if (!d->log_full_.exchange(true, std::memory_order_relaxed) && d->kept_reads_.load(std::memory_order_relaxed) > 0) {
        std::lock_guard l(d->sweep_mutex_);
        d->sweep_now_ = true;
        d->sweep_cv_.notify_one();
    }
    d->writer_->checkpoint_after_batch();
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
        sweep_cv_.wait_for(l, KEPT_READ_TICK, [&] { return sweep_stop_ || sweep_now_; });
        if (sweep_stop_) return;
        const bool all = std::exchange(sweep_now_, false);
        const uint64_t now = read_epoch_.fetch_add(1, std::memory_order_relaxed) + 1;
        l.unlock();
        {
            // Held throughout: a thread that ends closes its connection under it.
            std::lock_guard r(readers_mutex_);
            // A connection in use is its owner's; the owner ends or renews its read itself.
            for (const auto& rc : readers_) {
                std::unique_lock use(rc->use, std::try_to_lock);
                if (use && rc->kept && (all || rc->last_epoch + 1 < now || !rc->unchanged())) end_kept(*rc);
            }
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

Database::Reader::Reader(Connection* c, Database* d, ReadConnection* rc) : conn_(c), owner_(d), rc_(rc) {}

Database::Reader::Reader(Reader&& o) noexcept
    : conn_(o.conn_), owner_(o.owner_), rc_(std::exchange(o.rc_, nullptr)) {}

Database::Reader::~Reader() { unlock(); }

void Database::Reader::unlock() {
    if (!rc_) return;
    if (--rc_->depth == 0) owner_->end_read(*rc_);
    rc_ = nullptr;
}

}  // namespace db
