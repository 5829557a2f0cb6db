#pragma once
// Blob store keyed by relative paths under the files directory.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"

namespace storage {

using Bytes = std::vector<unsigned char>;

// Every operation throws errors::Error with a human-readable text on failure.
class StorageBackend {
public:
    virtual ~StorageBackend() = default;
    virtual void put(const std::string& key, const Bytes& data) = 0;
    virtual Bytes get(const std::string& key) = 0;
    virtual void del(const std::string& key) = 0;  // "delete"; a missing blob is a success
    virtual bool exists(const std::string& key) = 0;
    virtual void mkdir(const std::string& key) = 0;
};

class LocalBackend : public StorageBackend {
public:
    explicit LocalBackend(std::filesystem::path root) : root(std::move(root)) {}
    std::filesystem::path full_path(const std::string& key) const;

    void put(const std::string& key, const Bytes& data) override;
    Bytes get(const std::string& key) override;
    void del(const std::string& key) override;
    bool exists(const std::string& key) override;
    void mkdir(const std::string& key) override;

    std::filesystem::path root;
};

// Root is <home>/mirn/var/data/mirn_tavrin/files; logs its start-up line.
std::unique_ptr<StorageBackend> build_backend(const std::string& home);

}  // namespace storage
