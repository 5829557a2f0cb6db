#pragma once
// Blob store keyed by relative paths under the files directory.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace storage {

using Bytes = std::vector<unsigned char>;

// The folder inside `root` where atomic writes keep their temporary files, and nothing else: what a
// killed write left there is found and removed at start-up without walking the blobs.
std::string staging_dir(const std::filesystem::path& root);

// A blob opened for reading: its descriptor (closed with the value) and its size when it was opened.
// The bytes stay readable through it when the blob is replaced or removed afterwards.
class OpenBlob {
public:
    OpenBlob() = default;
    OpenBlob(int fd, uint64_t size) noexcept : fd_(fd), size_(size) {}
    OpenBlob(OpenBlob&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(std::exchange(o.size_, 0)) {}
    OpenBlob& operator=(OpenBlob&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    OpenBlob(const OpenBlob&) = delete;
    OpenBlob& operator=(const OpenBlob&) = delete;
    ~OpenBlob() { reset(); }

    bool is_open() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    uint64_t size() const noexcept { return size_; }
    void reset() noexcept;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Every operation throws errors::Error with a human-readable text on failure.
class StorageBackend {
public:
    virtual ~StorageBackend() = default;
    virtual void put(const std::string& key, const Bytes& data) = 0;
    virtual Bytes get(const std::string& key) = 0;
    // The blob under `key` opened for reading, for sending it without holding it in memory; the
    // key is checked as for get. A directory or any other non-file is refused.
    virtual OpenBlob open_read(const std::string& key) = 0;
    virtual void del(const std::string& key) = 0;  // "delete"; a missing blob is a success
    virtual bool exists(const std::string& key) = 0;
    virtual void mkdir(const std::string& key) = 0;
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
    void del(const std::string& key) override;
    bool exists(const std::string& key) override;
    void mkdir(const std::string& key) override;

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

// The store at files_root(home); logs its start-up line, creates the root and empties the staging
// folder (the data directory's lock is held, so no other server is writing there).
std::unique_ptr<StorageBackend> build_backend(const std::string& home);

}  // namespace storage
