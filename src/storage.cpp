#include "storage.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <string_view>

#include "fsutil.hpp"
#include "log.hpp"
#include "validation.hpp"
#include "writer.hpp"

namespace storage {
namespace {

constexpr std::string_view TARGET = "mirn_tavrin_server::storage";
constexpr int MAX_LINK_HOPS = 40;

using Parts = std::vector<std::string>;

[[noreturn]] void throw_os(int e) { throw errors::os_error(e); }

Parts split(std::string_view p) {
    Parts out;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (j > i) out.emplace_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::string join(const Parts& parts, bool absolute) {
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    if (out.empty()) out = ".";
    return out;
}

// Resolves "." and ".." against the parts before them, without touching the file system.
Parts lexical(const Parts& in, bool absolute) {
    Parts out;
    for (const auto& p : in) {
        if (p == ".") continue;
        if (p == "..") {
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (!absolute) out.push_back(p);
            continue;
        }
        out.push_back(p);
    }
    return out;
}

bool starts_with(const Parts& path, const Parts& prefix) {
    if (prefix.size() > path.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (path[i] != prefix[i]) return false;
    return true;
}

Parts cwd_parts() {
    std::string buf(4096, '\0');
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) throw_os(errno);
        buf.resize(buf.size() * 2);
    }
    return split(buf.c_str());
}

// The absolute path with every link resolved, as the kernel would resolve it. Parts that do not
// exist are appended as written, and a link is followed even when what it names is missing, so a
// dangling link that points out of a directory is seen as pointing out. Returns 0 or an errno.
int resolve_links(const Parts& in, bool absolute, Parts& out) {
    out = absolute ? Parts{} : cwd_parts();
    std::deque<std::string> pending(in.begin(), in.end());
    bool missing = false;
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        if (missing) {
            out.push_back(std::move(part));
            continue;
        }
        out.push_back(part);
        std::string here = join(out, true);
        struct stat st{};
        if (::lstat(here.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                missing = true;
                continue;
            }
            return errno;
        }
        if (!S_ISLNK(st.st_mode)) continue;
        if (++hops > MAX_LINK_HOPS) return ELOOP;
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n;
        for (;;) {
            n = ::readlink(here.c_str(), link.data(), link.size());
            if (n < 0) return errno;
            if (static_cast<size_t>(n) < link.size()) break;
            link.resize(link.size() * 2);
        }
        link.resize(static_cast<size_t>(n));
        out.pop_back();
        if (!link.empty() && link[0] == '/') out.clear();
        Parts target = split(link);
        pending.insert(pending.begin(), target.begin(), target.end());
    }
    return 0;
}

// A relative key of ordinary parts only: resolved by the kernel it names the same file as the
// lexical join (a ".." after a link would climb from the link's target, not from its name).
bool plain_key(std::string_view key) {
    if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos) return false;
    for (size_t i = 0; i <= key.size();) {
        size_t j = std::min(key.find('/', i), key.size());
        std::string_view part = key.substr(i, j - i);
        if (part == "." || part == "..") return false;
        i = j + 1;
    }
    return true;
}

// Opens a plain key for reading in one resolution beneath `dir` that the kernel keeps beneath it,
// links included, so the part-by-part check is not needed. -1 whenever it cannot say yes (a step
// out, an absolute or magic link, a missing file, no openat2): the caller then runs the full check,
// which gives the same answer and the error a client would see.
int open_beneath(int dir, const std::string& key, int flags) {
    struct open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dir, key.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::string lexical_text(const std::filesystem::path& root) {
    const std::string text = root.string();
    const bool absolute = !text.empty() && text[0] == '/';
    return join(lexical(split(text), absolute), absolute);
}

}  // namespace

LocalBackend::LocalBackend(std::filesystem::path root_path)
    : root(std::move(root_path)), lexical_root_(lexical_text(root)) {}

LocalBackend::~LocalBackend() {
    for (const auto& d : root_dirs_) ::close(d->fd);
}

std::filesystem::path LocalBackend::full_path(const std::string& key) const {
    const std::string root_text = root.string();
    bool absolute = !key.empty() && key[0] == '/';
    bool root_absolute = !root_text.empty() && root_text[0] == '/';
    Parts root_parts = lexical(split(root_text), root_absolute);

    // The join: an absolute key replaces the root.
    Parts joined = absolute ? Parts{} : split(root_text);
    for (auto& p : split(key)) joined.push_back(std::move(p));
    bool target_absolute = absolute || root_absolute;
    Parts target = lexical(joined, target_absolute);

    // Canonical root; when it cannot be resolved, the root as written.
    Parts canon_root;
    if (resolve_links(root_parts, root_absolute, canon_root) != 0) {
        canon_root = root_absolute ? root_parts : cwd_parts();
        if (!root_absolute)
            for (const auto& p : root_parts) canon_root.push_back(p);
    }
    auto refuse = [&] {
        using validation::quote_bytes;
        return errors::Error("Path traversal detected: " + quote_bytes(key, validation::C1::Escape) + " escapes " +
                             quote_bytes(join(canon_root, true), validation::C1::Escape));
    };

    // Lexical check (the root is compared in its lexical form, so a root with ".." parts still matches).
    if (!starts_with(target, root_parts)) throw refuse();

    // Link check: follow every link the kernel would follow, dangling ones included.
    Parts canon_target;
    if (int e = resolve_links(target, target_absolute, canon_target); e != 0) throw_os(e);
    if (!starts_with(canon_target, canon_root)) throw refuse();

    return std::filesystem::path(join(target, target_absolute));
}

void LocalBackend::put(const std::string& key, const Bytes& data) {
    std::string path = full_path(key).string();
    // A key that resolves to the root itself names a directory, not a blob.
    if (split(path) == lexical(split(root.string()), !root.empty() && root.string()[0] == '/')) throw_os(EISDIR);
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    if (int e = fsutil::create_dir_all(dir, true); e != 0) throw_os(e);
    fsutil::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0666,
                              staging());
    sync_root();
}

// Reads open blobs beneath a kept descriptor of the root, which must be the directory that the
// root's path names for the path-based code. The server never removes, renames or makes the root
// once build_backend made it, but a backend may be built before its root exists, and someone may
// replace the root under it. So this, which keeps the directory the path names now (or none), runs
// after every write, so that a read after a write looks where the write went, and after every read
// that missed: a removed root stays empty, so one removed and made again is found on the next read.
// Left: a root moved aside (not removed) behind the server's back answers from the moved directory,
// which holds what the server wrote, until the next write or miss; checking the path on every read
// would cost most of what the kept descriptor saves. Descriptors are closed only with the backend,
// so a read on another thread never uses a closed one, and a held inode's number is not reused, so
// an equal (st_dev, st_ino) is the same directory.
const LocalBackend::RootDir* LocalBackend::sync_root() {
    std::lock_guard lock(root_dirs_mu_);
    const RootDir* kept = root_dir_.load(std::memory_order_relaxed);
    int fd = ::open(lexical_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st{};
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        root_dir_.store(nullptr, std::memory_order_release);
        return nullptr;
    }
    if (kept && kept->dev == st.st_dev && kept->ino == st.st_ino) {
        ::close(fd);
        return kept;
    }
    root_dirs_.push_back(std::make_unique<RootDir>(RootDir{fd, st.st_dev, st.st_ino}));
    root_dir_.store(root_dirs_.back().get(), std::memory_order_release);
    return root_dirs_.back().get();
}

// A blob opened for reading: one kernel resolution beneath the kept root when the key is plain,
// else the full check.
int LocalBackend::open_blob(const std::string& key, int flags) {
    if (plain_key(key)) {
        const RootDir* dir = root_dir_.load(std::memory_order_acquire);
        int fd = dir ? open_beneath(dir->fd, key, flags) : -1;
        if (fd >= 0) return fd;
        if (const RootDir* now = sync_root(); now && now != dir) {
            fd = open_beneath(now->fd, key, flags);
            if (fd >= 0) return fd;
        }
    }
    std::string path = full_path(key).string();
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) throw_os(errno);
    return fd;
}

void StorageBackend::withhold(const std::string& key) {
    std::lock_guard l(withheld_mutex_);
    withheld_.insert(key);
    withheld_count_.store(withheld_.size(), std::memory_order_release);
}

void StorageBackend::release_withheld(const std::string& key) {
    std::lock_guard l(withheld_mutex_);
    withheld_.erase(key);
    withheld_count_.store(withheld_.size(), std::memory_order_release);
}

void StorageBackend::check_not_withheld(const std::string& key) const {
    // A key is withheld under the file gate held exclusively, so a reader holding it shared sees
    // the count; a reader that does not hold it gets no stronger promise from the mutex either.
    if (withheld_count_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard l(withheld_mutex_);
    if (withheld_.count(key) != 0)
        throw errors::Error("storage read failed: " + key, {"the newest version of the file is not in place yet"});
}

Bytes LocalBackend::get(const std::string& key) {
    // Opened as for sending, so a FIFO or any other non-file is refused without waiting.
    return open_read(key).read_all();
}

namespace {
// The rest of the file at `fd`, up to `size` bytes (fewer when it has shrunk since).
template <class Buffer>
Buffer read_up_to(int fd, uint64_t size) {
    Buffer out(static_cast<size_t>(size), 0);
    size_t have = 0;
    while (have < out.size()) {
        ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os(errno);
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    out.resize(have);
    return out;
}
}  // namespace

Bytes OpenBlob::read_all() const { return read_up_to<Bytes>(fd_, size_); }

std::string OpenBlob::read_text() const { return read_up_to<std::string>(fd_, size_); }

void OpenBlob::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

OpenBlob LocalBackend::open_read(const std::string& key) {
    check_not_withheld(key);
    // Non-blocking so that a FIFO under the key is refused instead of waiting for a writer.
    int fd = open_blob(key, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st{};
    int e = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (e != 0) {
        ::close(fd);
        throw_os(e);
    }
    return OpenBlob(fd, stamp_of(st));
}

std::optional<FileStamp> LocalBackend::stamp(const std::string& key) {
    // Links are followed: wherever the path leads now, only the very file that open_read stamped
    // gives an equal stamp.
    const RootDir* dir = root_dir_.load(std::memory_order_acquire);
    if (!dir || !plain_key(key)) return std::nullopt;
    struct stat st{};
    if (::fstatat(dir->fd, key.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stamp_of(st);
}

void LocalBackend::del(const std::string& key) {
    std::string path = full_path(key).string();
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) throw_os(errno);  // missing: already gone
    sync_root();
}

bool LocalBackend::exists(const std::string& key) {
    std::string path = full_path(key).string();
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

void LocalBackend::mkdir(const std::string& key) {
    std::string path = full_path(key).string();
    if (int e = fsutil::create_dir_all(path); e != 0) throw_os(e);
    sync_root();
}

namespace {
// A staged name is one file name of the staging folder, nothing more.
std::string staged_path(const std::string& root_staging, const std::string& staged) {
    if (staged.empty() || staged == "." || staged == ".." || staged.find('/') != std::string::npos ||
        staged.find('\0') != std::string::npos)
        throw errors::Error("not a staged file name: " + validation::quote_bytes(staged, validation::C1::Escape));
    return root_staging + "/" + staged;
}
}  // namespace

std::string LocalBackend::stage(const Bytes& data) {
    db::refuse_on_writer_thread("staging a file");
    const std::string path =
        fsutil::write_staged(staging(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0666);
    return path.substr(path.find_last_of('/') + 1);
}

void LocalBackend::prepare_target(const std::string& key) {
    std::string path = full_path(key).string();
    if (split(path) == lexical(split(root.string()), !root.empty() && root.string()[0] == '/')) throw_os(EISDIR);
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    if (int e = fsutil::create_dir_all(dir, true); e != 0) throw_os(e);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw_os(EISDIR);
}

void LocalBackend::publish(const std::string& staged, const std::string& key) {
    const std::string from = staged_path(staging(), staged);
    prepare_target(key);
    std::string path = full_path(key).string();
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    if (::rename(from.c_str(), path.c_str()) != 0) {
        // The staged file gone and the blob there: this publish renamed it before (its folder's
        // sync failed, or a stop came in between), and only the sync is left to do.
        const int e = errno;
        struct stat st{};
        if (e != ENOENT || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw_os(e);
    }
    if (int e = fsutil::sync_dir(dir); e != 0) throw_os(e);
    sync_root();
}

void LocalBackend::discard(const std::string& staged) noexcept {
    try {
        const std::string path = staged_path(staging(), staged);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            logging::warn(TARGET, "could not remove a staged file",
                          {{"path", path}, {"error", errors::os_error_text(errno)}});
    } catch (const std::exception& e) {
        logging::warn(TARGET, "could not remove a staged file", {{"name", staged}, {"error", e.what()}});
    }
}

bool LocalBackend::staged_exists(const std::string& staged) {
    struct stat st{};
    return ::lstat(staged_path(staging(), staged).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void LocalBackend::empty_staging() {
    // Temporary files of writes that a kill cut short; remove_all never follows a link out.
    const std::string dir = staging();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec)
        logging::warn(TARGET, "could not empty the staging folder",
                      {{"path", dir}, {"error", errors::os_error_text(ec.value())}});
}

// A file whose times are this close to now may still be changed in place without its times
// moving on: file systems keep times in coarse steps, some in whole seconds.
constexpr int64_t SETTLED_NS = 2'000'000'000;

bool RecentBlobs::holds(const std::string& key) const {
    std::shared_lock l(mu_);
    return entries_.count(key) != 0;
}

bool RecentBlobs::append_if(const std::string& key, const FileStamp& stamp, std::string& out) const {
    std::shared_lock l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second.stamp == stamp)) return false;
    out += it->second.made;
    return true;
}

void RecentBlobs::keep(const std::string& key, const FileStamp& stamp, std::string_view made) {
    if (made.size() > max_entry_) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    if (now_ns - stamp.mtime_ns < SETTLED_NS || now_ns - stamp.ctime_ns < SETTLED_NS) return;
    const size_t cost = cost_of(key, made.size());
    std::unique_lock l(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        bytes_ -= cost_of(key, it->second.made.size());
        order_.erase(it->second.at);
        entries_.erase(it);
    }
    while (bytes_ + cost > max_bytes_ && !order_.empty()) {
        auto old = entries_.find(order_.front());
        bytes_ -= cost_of(old->first, old->second.made.size());
        entries_.erase(old);
        order_.pop_front();
    }
    order_.push_back(key);
    entries_.emplace(key, Entry{stamp, std::string(made), std::prev(order_.end())});
    bytes_ += cost;
}

FileGate::FileGate() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
}
FileGate::~FileGate() { pthread_rwlock_destroy(&lock_); }
void FileGate::lock() { pthread_rwlock_wrlock(&lock_); }
void FileGate::unlock() { pthread_rwlock_unlock(&lock_); }
void FileGate::lock_shared() { pthread_rwlock_rdlock(&lock_); }
void FileGate::unlock_shared() { pthread_rwlock_unlock(&lock_); }

std::filesystem::path files_root(const std::string& home) {
    return std::filesystem::path(home) / "mirn/var/data/mirn_tavrin/files";
}

std::string staging_dir(const std::filesystem::path& root) { return (root / ".tmp").string(); }

std::unique_ptr<StorageBackend> build_backend(const std::string& home) {
    std::filesystem::path root = files_root(home);
    const char* debug = std::getenv("SARVEL_DEBUG");
    if (debug && std::string_view(debug) == "1")
        logging::info(TARGET, "Storage: local filesystem at " + root.string());
    else
        logging::warn(TARGET, "WebDAV not available, falling back to local storage at " + root.string());
    if (int e = fsutil::create_dir_all(root.string()); e != 0) throw_os(e);
    return std::make_unique<LocalBackend>(std::move(root));
}

}  // namespace storage
