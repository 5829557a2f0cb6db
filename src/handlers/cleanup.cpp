#include "handlers/cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error.hpp"
#include "handlers/handlers.hpp"
#include "log.hpp"
#include "rpc_error.hpp"
#include "storage.hpp"

namespace handlers::cleanup {
namespace {

constexpr std::string_view TARGET = "mirn_tavrin_server::handlers::cleanup";
constexpr std::string_view ATTACHMENTS = "attachments";
constexpr std::string_view DOCUMENTS = "documents";
// The layout is three levels deep; a deeper tree is walked this far, so few directories are open at once.
constexpr int MAX_DEPTH = 32;

using Parts = std::vector<std::string>;

Parts split(std::string_view path) {
    Parts out;
    for (size_t i = 0; i <= path.size();) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The key a stored path names when it is a relative path that stays below the root, with empty
// and "." parts dropped and ".." taken back, as the store resolves it by name; none otherwise.
std::optional<std::string> plain_form(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    Parts kept;
    for (auto& part : split(path)) {
        if (part == ".") continue;
        if (part == "..") {
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            continue;
        }
        kept.push_back(std::move(part));
    }
    std::string out;
    for (const auto& part : kept) out += (out.empty() ? "" : "/") + part;
    return out;
}

struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// An old regular file: its key below the root (no link on the way), which file it was when
// listed, and the row id its place in the layout gives it ("" when it has none).
struct Found {
    std::string key;
    FileId file;
    bool in_documents;
    std::string owner;
    bool named = false;  // a row names it by its key
};

// The id part of "attachments/{ws}/{id}/{name}" or "documents/{ws}/{id}.md".
std::string owner_of(const Parts& parts) {
    if (parts[0] == ATTACHMENTS && parts.size() >= 4) return parts[2];
    constexpr std::string_view EXT = ".md";
    if (parts[0] == DOCUMENTS && parts.size() == 3 && parts[2].size() > EXT.size() &&
        parts[2].compare(parts[2].size() - EXT.size(), EXT.size(), EXT) == 0)
        return parts[2].substr(0, parts[2].size() - EXT.size());
    return "";
}

bool before(const timespec& t, const timespec& cutoff) {
    return t.tv_sec < cutoff.tv_sec || (t.tv_sec == cutoff.tv_sec && t.tv_nsec < cutoff.tv_nsec);
}

void warn(std::string_view what, const std::string& key, int err) {
    logging::warn(TARGET, what, {{"path", key}, {"error", errors::os_error_text(err)}});
}

// Adds the old regular files below the directory `fd` (owned, closed here) whose key is `prefix`.
void list_dir(int fd, const std::string& prefix, int depth, const timespec& cutoff, std::vector<Found>& out) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        warn("orphan file cleanup: cannot list a directory", prefix, errno);
        ::close(fd);
        return;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) warn("orphan file cleanup: cannot list a directory", prefix, errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string key = prefix + "/" + std::string(name);
        struct stat st{};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) warn("orphan file cleanup: cannot look at a file", key, errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth >= MAX_DEPTH) {
                logging::warn(TARGET, "orphan file cleanup: directory too deep, not walked", {{"path", key}});
                continue;
            }
            // O_NOFOLLOW: a directory swapped for a link since the look above is not entered.
            const int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (errno != ENOENT) warn("orphan file cleanup: cannot open a directory", key, errno);
                continue;
            }
            list_dir(sub, key, depth + 1, cutoff, out);
        } else if (S_ISREG(st.st_mode) && before(st.st_mtim, cutoff)) {
            const Parts parts = split(key);
            out.push_back({key, {st.st_dev, st.st_ino}, parts[0] == DOCUMENTS, owner_of(parts)});
        }
    }
    ::closedir(dir);
}

// What the rows name, gathered in one read.
struct Names {
    std::vector<std::string> to_look_up;  // paths that name no listed key by text
    std::unordered_set<std::string> attachment_owners, document_owners;  // ids whose path is unreadable
};

// Marks the listed files that the rows of `sql` (id, storage path) name by key; keeps the other
// paths for a look at what they lead to, and the ids of rows whose path cannot be read.
void read_names(db::Connection& c, const char* sql, std::unordered_map<std::string, Found*>& by_key,
                std::vector<std::string>& to_look_up, std::unordered_set<std::string>& owners) {
    auto st = c.prepare(sql);
    while (st.step()) {
        std::optional<std::string> path;
        if (st.column_type(1) == SQLITE_TEXT) {
            try {
                path = st.get_text(1);
            } catch (const db::DbError&) {
                // Not UTF-8: unreadable, like a record that is not JSON.
            }
        }
        if (!path) {
            owners.insert(std::to_string(st.get_int64(0)));
            continue;
        }
        if (path->empty()) continue;  // names no file
        const auto key = plain_form(*path);
        auto it = key ? by_key.find(*key) : by_key.end();
        if (it != by_key.end()) it->second->named = true;
        else to_look_up.push_back(std::move(*path));
    }
}

// Opens the directory that holds `key` beneath `root_fd` without following a link; -1 with errno set.
int open_parent(int root_fd, const Parts& parts) {
    int fd = ::openat(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
        const int next = ::openat(fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(fd);
        fd = next;
        errno = err;
    }
    return fd;
}

// Removes the listed file if it is still the same regular file and still old. True when removed.
bool remove_listed(int root_fd, const Found& f, const timespec& cutoff) {
    const Parts parts = split(f.key);
    const int dir = open_parent(root_fd, parts);
    if (dir < 0) {
        if (errno != ENOENT) warn("orphan file cleanup: cannot open a directory", f.key, errno);
        return false;
    }
    const char* name = parts.back().c_str();
    bool removed = false;
    struct stat st{};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) warn("orphan file cleanup: cannot look at a file", f.key, errno);
    } else if (S_ISREG(st.st_mode) && st.st_dev == f.file.dev && st.st_ino == f.file.ino &&
               before(st.st_mtim, cutoff)) {
        if (::unlinkat(dir, name, 0) == 0) removed = true;
        else if (errno != ENOENT) warn("orphan file cleanup: cannot remove a file", f.key, errno);
    }
    ::close(dir);
    return removed;
}

timespec cutoff_for(uint64_t older_than_secs) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    constexpr auto MAX = static_cast<uint64_t>(std::numeric_limits<time_t>::max());
    const auto age = static_cast<time_t>(older_than_secs > MAX ? MAX : older_than_secs);
    timespec cutoff = now;
    cutoff.tv_sec = now.tv_sec < std::numeric_limits<time_t>::min() + age ? std::numeric_limits<time_t>::min()
                                                                          : now.tv_sec - age;
    return cutoff;
}

uint64_t sweep(AppState& state, const std::string& root, uint64_t older_than_secs) {
    const timespec cutoff = cutoff_for(older_than_secs);
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        if (errno != ENOENT) warn("orphan file cleanup: cannot open the files directory", root, errno);
        return 0;
    }
    std::vector<Found> found;
    for (std::string_view top : {ATTACHMENTS, DOCUMENTS}) {
        const std::string key(top);
        const int fd = ::openat(root_fd, key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) list_dir(fd, key, 1, cutoff, found);
        else if (errno != ENOENT) warn("orphan file cleanup: cannot open a directory", key, errno);
    }
    if (found.empty()) {
        ::close(root_fd);
        return 0;
    }

    // The rows are read only now, so that a row committed while the files were listed counts.
    std::unordered_map<std::string, Found*> by_key;
    for (auto& f : found) by_key.emplace(f.key, &f);
    Names names;
    try {
        with_read(state, "orphan file cleanup", [&](db::Connection& c) {
            read_names(c,
                       "SELECT id, CASE WHEN json_valid(data) THEN json_extract(data, '$.storage_path') END "
                       "FROM attachments",
                       by_key, names.to_look_up, names.attachment_owners);
            read_names(c,
                       "SELECT id, CASE WHEN json_valid(data) THEN json_extract(data, '$.storage_path') END "
                       "FROM documents",
                       by_key, names.to_look_up, names.document_owners);
        });
    } catch (const RpcError& e) {
        logging::warn(TARGET, "orphan file cleanup: rows unreadable, nothing removed", {{"error", e.display()}});
        ::close(root_fd);
        return 0;
    }

    // A file that a named one is (a hard link), or that a path reaches some other way (through a
    // link, or written out in full), is named too.
    std::set<FileId> named_files;
    for (const auto& f : found)
        if (f.named) named_files.insert(f.file);
    for (const auto& path : names.to_look_up) {
        const std::string full = path.front() == '/' ? path : root + "/" + path;
        struct stat st{};
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) named_files.insert({st.st_dev, st.st_ino});
    }

    uint64_t removed = 0;
    for (const auto& f : found) {
        if (f.named || named_files.count(f.file)) continue;
        const auto& owners = f.in_documents ? names.document_owners : names.attachment_owners;
        if (!f.owner.empty() && owners.count(f.owner)) continue;
        // A commit puts its files in place under the gate: the look and the removal see the file
        // before such a commit or after it, never a new file put in between.
        std::shared_lock<storage::FileGate> gate(state.storage->gate());
        if (remove_listed(root_fd, f, cutoff)) ++removed;
    }
    ::close(root_fd);
    return removed;
}

}  // namespace

uint64_t remove_orphan_files(AppState& state, uint64_t older_than_secs) {
    const auto* local = dynamic_cast<const storage::LocalBackend*>(state.storage.get());
    if (!local) return 0;
    const uint64_t removed = sweep(state, local->root.string(), older_than_secs);
    logging::info(TARGET, "orphan file cleanup", {{"removed_files", std::to_string(removed)}});
    return removed;
}

}  // namespace handlers::cleanup
