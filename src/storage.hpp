#pragma once
// Blob store keyed by relative paths under the files directory.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"

namespace storage {

using Bytes = std::vector<unsigned char>;

// The folder inside `root` where atomic writes keep their temporary files, and nothing else: what a
// killed write left there is found and removed at start-up without walking the blobs.
std::string staging_dir(const std::filesystem::path& root);

// Which file a blob is and which version of it: equal stamps name the same file with the same
// size and times. A file written in place within the granularity of its times keeps its stamp,
// which RecentBlobs allows for.
struct FileStamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// A blob opened for reading: its descriptor (closed with the value), its size and its stamp when it
// was opened. The bytes stay readable through it when the blob is replaced or removed afterwards.
class OpenBlob {
public:
    OpenBlob() = default;
    OpenBlob(int fd, uint64_t size) noexcept : fd_(fd), size_(size) {}
    OpenBlob(int fd, const FileStamp& stamp) noexcept : fd_(fd), size_(stamp.size), stamp_(stamp) {}
    OpenBlob(OpenBlob&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), size_(std::exchange(o.size_, 0)), stamp_(o.stamp_) {}
    OpenBlob& operator=(OpenBlob&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
            size_ = std::exchange(o.size_, 0);
            stamp_ = o.stamp_;
        }
        return *this;
    }
    OpenBlob(const OpenBlob&) = delete;
    OpenBlob& operator=(const OpenBlob&) = delete;
    ~OpenBlob() { reset(); }

    bool is_open() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    uint64_t size() const noexcept { return size_; }
    const FileStamp& stamp() const noexcept { return stamp_; }
    void reset() noexcept;
    // Its bytes, up to the size it had when opened (a blob is replaced by a rename, never written in
    // place). Throws errors::Error when a read fails.
    Bytes read_all() const;
    // The same bytes as text, for a caller that wants them in a string.
    std::string read_text() const;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    FileStamp stamp_;
};

// What callers made of recently read blobs (the JSON text of a document's body, say), each kept with
// the stamp of the file it was made from and handed out only while the file under its key still
// has that stamp: a blob replaced, removed or changed is made again. Bounded in bytes; the oldest
// entries go first. Safe on several threads at once.
class RecentBlobs {
public:
    // Entries larger than `max_entry` bytes are not kept.
    RecentBlobs(size_t max_bytes, size_t max_entry) : max_bytes_(max_bytes), max_entry_(max_entry) {}
    bool holds(const std::string& key) const;
    // Appends what was made of `key` to `out` when it was made from the file stamped `stamp`.
    bool append_if(const std::string& key, const FileStamp& stamp, std::string& out) const;
    // Keeps `made` for `key`, unless the file was changed too recently for its stamp to tell a
    // later change in place (times are coarse) or `made` is too large.
    void keep(const std::string& key, const FileStamp& stamp, std::string_view made);

private:
    struct Entry {
        FileStamp stamp;
        std::string made;
        std::list<std::string>::iterator at;  // its place in order_
    };
    // What an entry is counted as, its key and bookkeeping included, so that many small entries
    // are bounded too.
    static size_t cost_of(const std::string& key, size_t made) { return key.size() + made + 160; }

    const size_t max_bytes_, max_entry_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> order_;  // keys, the least recently kept first
    size_t bytes_ = 0;
};

// Orders reads of blobs against the commits that put blobs in place. A read that pairs a record
// with its file holds it shared from before its database snapshot until the file is open; a commit
// that moves staged files holds it exclusively from before its COMMIT until the files are in
// place, so a reader sees both old or both new. Writers go first: a steady stream of readers
// cannot hold a commit back. Usable with std::shared_lock and std::unique_lock.
class FileGate {
public:
    FileGate();
    ~FileGate();
    FileGate(const FileGate&) = delete;
    FileGate& operator=(const FileGate&) = delete;
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t lock_;
};

// Every operation throws errors::Error with a human-readable text on failure.
class StorageBackend {
public:
    virtual ~StorageBackend() = default;
    // Files that change only with a commit: `stage` writes the bytes to a new synced file in the
    // staging folder and returns its name there (refused on the writer thread: it runs before the
    // job); `publish` renames a staged file into place as the blob `key` (folders made, synced),
    // and when the staged file is gone and the blob is there, it only syncs the blob's folder, so
    // that a publish whose sync failed (or was cut short) may be tried again until it succeeds;
    // `discard` removes a staged file (a missing one is a success), which needs no free space.
    // `staged_exists` tells whether a staged file is there.
    virtual std::string stage(const Bytes& data) = 0;
    virtual void publish(const std::string& staged, const std::string& key) = 0;
    // Checks `key` and makes its folders, so that the publish after a commit has nothing left to
    // fail on; run before the commit, its failure fails the call.
    virtual void prepare_target(const std::string& key) = 0;
    virtual void discard(const std::string& staged) noexcept = 0;
    virtual bool staged_exists(const std::string& staged) = 0;
    // Removes every staged file; at start-up only, once recorded moves are replayed.
    virtual void empty_staging() = 0;
    FileGate& gate() { return gate_; }
    // Keys whose newest committed version is not in place yet (its publish failed and is retried):
    // get and open_read refuse them rather than serve the older file.
    void withhold(const std::string& key);
    void release_withheld(const std::string& key);
    // Throws errors::Error when `key` is withheld.
    void check_not_withheld(const std::string& key) const;
    // The stamp of the blob under `key` as it is now, found without opening it, for telling whether
    // something made of it before still holds; none when that cannot be told cheaply (the file is
    // missing, or the key is not a plain one). The key is not checked as open_read checks it: only a
    // stamp equal to one open_read gave means anything.
    virtual std::optional<FileStamp> stamp(const std::string& /*key*/) { return std::nullopt; }
    // What document reads made of recent bodies.
    RecentBlobs& recent() { return recent_; }

    virtual void put(const std::string& key, const Bytes& data) = 0;
    virtual Bytes get(const std::string& key) = 0;
    // The blob under `key` opened for reading, for sending it without holding it in memory; the
    // key is checked as for get. A directory or any other non-file is refused.
    virtual OpenBlob open_read(const std::string& key) = 0;
    virtual void del(const std::string& key) = 0;  // "delete"; a missing blob is a success
    virtual bool exists(const std::string& key) = 0;
    virtual void mkdir(const std::string& key) = 0;

private:
    FileGate gate_;
    mutable std::mutex withheld_mutex_;
    std::set<std::string> withheld_;
    // withheld_.size(): nearly always 0, so a read need not take the mutex.
    std::atomic<size_t> withheld_count_{0};
    RecentBlobs recent_{4u << 20, 256u << 10};
};

// A staged file until a hold takes it over (release()); removed with the value otherwise.
class Staged {
public:
    Staged(StorageBackend& files, std::string name) : files_(&files), name_(std::move(name)) {}
    Staged(Staged&& o) noexcept : files_(o.files_), name_(std::exchange(o.name_, {})) {}
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged() {
        if (!name_.empty()) files_->discard(name_);
    }
    std::string release() { return std::exchange(name_, {}); }

private:
    StorageBackend* files_;
    std::string name_;
};

// Blobs are files under `root`. A write stages its temporary file in the staging folder inside the
// root (same file system, so the rename is atomic) and is synced before put returns. Reads may run
// on several threads at once.
class LocalBackend : public StorageBackend {
public:
    explicit LocalBackend(std::filesystem::path root);
    ~LocalBackend() override;
    LocalBackend(const LocalBackend&) = delete;
    LocalBackend& operator=(const LocalBackend&) = delete;
    std::filesystem::path full_path(const std::string& key) const;
    std::string staging() const { return staging_dir(root); }

    void put(const std::string& key, const Bytes& data) override;
    Bytes get(const std::string& key) override;
    OpenBlob open_read(const std::string& key) override;
    std::optional<FileStamp> stamp(const std::string& key) override;
    void del(const std::string& key) override;
    bool exists(const std::string& key) override;
    void mkdir(const std::string& key) override;
    std::string stage(const Bytes& data) override;
    void publish(const std::string& staged, const std::string& key) override;
    void prepare_target(const std::string& key) override;
    void discard(const std::string& staged) noexcept override;
    bool staged_exists(const std::string& staged) override;
    void empty_staging() override;

    const std::filesystem::path root;

private:
    // The root directory as opened for reads, and which directory it is.
    struct RootDir {
        int fd;
        uint64_t dev, ino;
    };
    int open_blob(const std::string& key, int flags);
    const RootDir* sync_root();  // keeps the directory the root path names now; may return null

    const std::string lexical_root_;  // the root with "." and ".." resolved by name
    std::atomic<const RootDir*> root_dir_{nullptr};
    std::mutex root_dirs_mu_;
    std::vector<std::unique_ptr<RootDir>> root_dirs_;  // every one opened, closed with the backend
};

// <home>/mirn/var/data/mirn_tavrin/files.
std::filesystem::path files_root(const std::string& home);

// The store at files_root(home); logs its start-up line and creates the root. The staging folder
// is emptied by the caller once the database has replayed the moves it recorded (the data
// directory's lock is held, so no other server is writing there).
std::unique_ptr<StorageBackend> build_backend(const std::string& home);

}  // namespace storage
