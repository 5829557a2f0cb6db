/*
 * Wraps SQLite's default VFS so that a test can make writes to write-ahead logs fail on demand,
 * while other file operations pass through. vfs() copies the default VFS and swaps in its own
 * open, and f_open puts a forwarding method table on the files it opens. SQLite's later calls on
 * such a file land in the small forwarders, where f_write checks the shared flag first. The
 * default VFS must be looked up before the wrapper becomes the default, or the wrapper would find
 * itself.
 */
#include "support/fault_vfs.hpp"

#include <sqlite3.h>

namespace th {

std::atomic<bool> fail_wal_writes{false};

namespace {

sqlite3_vfs* base_vfs = nullptr;

// `base` must stay the first member: SQLite holds a plain sqlite3_file pointer, and the casts rely
// on both addresses being equal.
struct FaultFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool wal;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int f_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int f_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); }
int f_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    // The flag is read on each write, so changing it also affects logs that are already open. A
    // refused write never reaches the real file.
    if (reinterpret_cast<FaultFile*>(f)->wal && fail_wal_writes.load()) return SQLITE_IOERR_WRITE;
    return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int f_truncate(sqlite3_file* f, sqlite3_int64 n) { return real_of(f)->pMethods->xTruncate(real_of(f), n); }
int f_sync(sqlite3_file* f, int fl) { return real_of(f)->pMethods->xSync(real_of(f), fl); }
int f_size(sqlite3_file* f, sqlite3_int64* n) { return real_of(f)->pMethods->xFileSize(real_of(f), n); }
int f_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int f_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int f_reserved(sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); }
int f_control(sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); }
int f_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int f_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int f_shm_map(sqlite3_file* f, int i, int n, int w, void volatile** p) {
    return real_of(f)->pMethods->xShmMap(real_of(f), i, n, w, p);
}
int f_shm_lock(sqlite3_file* f, int o, int n, int fl) { return real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl); }
void f_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int f_shm_unmap(sqlite3_file* f, int d) { return real_of(f)->pMethods->xShmUnmap(real_of(f), d); }
int f_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real_of(f)->pMethods->xFetch(real_of(f), o, n, p); }
int f_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); }

const sqlite3_io_methods FAULT_METHODS = {3,        f_close,     f_read,       f_write,         f_truncate,  f_sync,
                                          f_size,   f_lock,      f_unlock,     f_reserved,      f_control,   f_sector,
                                          f_device, f_shm_map,   f_shm_lock,   f_shm_barrier,   f_shm_unmap, f_fetch,
                                          f_unfetch};

int f_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
    auto* ff = reinterpret_cast<FaultFile*>(file);
    // The real file object sits directly behind the wrapper, in the one block SQLite allocates;
    // szOsFile is enlarged in vfs() to make room for both.
    ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
    ff->wal = (flags & SQLITE_OPEN_WAL) != 0;
    int rc = base_vfs->xOpen(base_vfs, name, ff->real, flags, out);
    // SQLite calls xClose even after a failed open if pMethods is set, so the table goes in only
    // when the base open set its own.
    ff->base.pMethods = ff->real->pMethods ? &FAULT_METHODS : nullptr;
    return rc;
}

sqlite3_vfs& vfs() {
    static sqlite3_vfs v = [] {
        base_vfs = sqlite3_vfs_find(nullptr);
        sqlite3_vfs made = *base_vfs;
        made.szOsFile = static_cast<int>(sizeof(FaultFile)) + base_vfs->szOsFile;
        made.zName = "fault_wal";
        made.xOpen = f_open;
        made.pNext = nullptr;
        return made;
    }();
    return v;
}

}  // namespace

const char* fault_vfs() {
    static const int registered = sqlite3_vfs_register(&vfs(), 0);
    return registered == SQLITE_OK ? vfs().zName : "";
}

bool use_fault_vfs() { return *fault_vfs() != '\0' && sqlite3_vfs_register(&vfs(), 1) == SQLITE_OK; }

}  // namespace th
