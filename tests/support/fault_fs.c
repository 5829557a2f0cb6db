// Preloaded into the server (LD_PRELOAD) by tests that need its file calls to fail on demand. The
// faults follow control files in the folder named by MIRN_FAULT_DIR, so a test turns them on and
// off while the server runs, without telling it:
//   fail_rename     rename/renameat/renameat2 of a file in a staging folder ("/.tmp/") fail ENOSPC
//   fail_wal_sync   fsync/fdatasync of a write-ahead log ("...-wal") fail EIO
//   fail_wal_write  write/pwrite of a write-ahead log fail EIO (a commit that fails before its end)
//   fail_dir_sync   fsync/fdatasync of a folder of blobs (under ".../files/", the staging folder
//                   aside) fail EIO
// Everything else goes through to the next definition (the sanitizer's, or the C library's).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
typedef int (*sync_fn)(int);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void*, size_t, off64_t);

// Looked up once; a race only looks it up twice, to the same value.
static void* next_symbol(void** slot, const char* name) {
    void* f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!f) {
        f = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, f, __ATOMIC_RELEASE);
    }
    return f;
}

// Checked on every call, so that a control file made or removed counts from the next call on.
static int fault_on(const char* name) {
    const char* dir = getenv("MIRN_FAULT_DIR");
    if (!dir || !*dir) return 0;
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || (size_t)n >= sizeof path) return 0;
    int saved = errno;
    int on = access(path, F_OK) == 0;
    errno = saved;
    return on;
}

// The path a descriptor stands for ("" when it cannot be told).
static void fd_path(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int saved = errno;
    ssize_t n = readlink(link, out, size - 1);
    errno = saved;
    out[n > 0 ? (size_t)n : 0] = '\0';
}

// Whether `path`, taken relative to `dirfd` as the *at calls take it, lies in a staging folder.
static int staged_source(int dirfd, const char* path) {
    if (!path) return 0;
    if (path[0] == '/') return strstr(path, "/.tmp/") != NULL;
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        int saved = errno;
        if (!getcwd(base, sizeof base)) base[0] = '\0';
        errno = saved;
    } else {
        fd_path(dirfd, base, sizeof base);
    }
    char full[2 * PATH_MAX + 2];
    snprintf(full, sizeof full, "%s/%s", base, path);
    return strstr(full, "/.tmp/") != NULL;
}

static int rename_fails(int dirfd, const char* from) { return staged_source(dirfd, from) && fault_on("fail_rename"); }

static int is_wal(const char* path) {
    size_t n = strlen(path);
    return n >= 4 && strcmp(path + n - 4, "-wal") == 0;
}

static int is_blob_folder(int fd, const char* path) {
    struct stat st;
    int saved = errno;
    int dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    errno = saved;
    size_t n = strlen(path);
    return dir && strstr(path, "/files/") != NULL && !(n >= 5 && strcmp(path + n - 5, "/.tmp") == 0);
}

static int sync_fails(int fd) {
    char path[PATH_MAX];
    fd_path(fd, path, sizeof path);
    return (is_wal(path) && fault_on("fail_wal_sync")) || (is_blob_folder(fd, path) && fault_on("fail_dir_sync"));
}

static int write_fails(int fd) {
    if (!fault_on("fail_wal_write")) return 0;
    char path[PATH_MAX];
    fd_path(fd, path, sizeof path);
    return is_wal(path);
}

static void* next_rename, *next_renameat, *next_renameat2, *next_fsync, *next_fdatasync;
static void* next_write, *next_pwrite, *next_pwrite64;

int rename(const char* from, const char* to) {
    if (rename_fails(AT_FDCWD, from)) {
        errno = ENOSPC;
        return -1;
    }
    return ((rename_fn)next_symbol(&next_rename, "rename"))(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (rename_fails(from_dir, from)) {
        errno = ENOSPC;
        return -1;
    }
    return ((renameat_fn)next_symbol(&next_renameat, "renameat"))(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    if (rename_fails(from_dir, from)) {
        errno = ENOSPC;
        return -1;
    }
    renameat2_fn next = (renameat2_fn)next_symbol(&next_renameat2, "renameat2");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(from_dir, from, to_dir, to, flags);
}

int fsync(int fd) {
    if (sync_fails(fd)) {
        errno = EIO;
        return -1;
    }
    return ((sync_fn)next_symbol(&next_fsync, "fsync"))(fd);
}

int fdatasync(int fd) {
    if (sync_fails(fd)) {
        errno = EIO;
        return -1;
    }
    return ((sync_fn)next_symbol(&next_fdatasync, "fdatasync"))(fd);
}

ssize_t write(int fd, const void* buf, size_t n) {
    if (write_fails(fd)) {
        errno = EIO;
        return -1;
    }
    return ((write_fn)next_symbol(&next_write, "write"))(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    if (write_fails(fd)) {
        errno = EIO;
        return -1;
    }
    return ((pwrite_fn)next_symbol(&next_pwrite, "pwrite"))(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
    if (write_fails(fd)) {
        errno = EIO;
        return -1;
    }
    return ((pwrite64_fn)next_symbol(&next_pwrite64, "pwrite64"))(fd, buf, n, at);
}
