#include "storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string_view>

#include "fsutil.hpp"
#include "log.hpp"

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

// Text in double quotes with backslash escapes, as the error messages show keys and paths.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    char buf[16];
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == 0) out += "\\0";
        else if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Copy a valid UTF-8 sequence; escape C1 controls and invalid bytes.
            size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
            bool ok = len && i + len <= s.size();
            uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (size_t k = 1; ok && k < len; ++k) {
                auto b = static_cast<unsigned char>(s[i + k]);
                if ((b & 0xC0) != 0x80) ok = false;
                cp = (cp << 6) | (b & 0x3F);
            }
            if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                       cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
                ok = false;
            if (!ok) {
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
                ++i;
                continue;
            }
            if (cp >= 0x80 && cp <= 0x9F) {
                std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
                out += buf;
            } else {
                out.append(s.substr(i, len));
            }
            i += len;
            continue;
        }
        ++i;
    }
    out += '"';
    return out;
}


}  // namespace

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
        return errors::Error("Path traversal detected: " + debug_quoted(key) + " escapes " +
                             debug_quoted(join(canon_root, true)));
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
}

Bytes LocalBackend::get(const std::string& key) {
    std::string path = full_path(key).string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os(errno);
    Bytes out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw_os(e);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

void OpenBlob::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

OpenBlob LocalBackend::open_read(const std::string& key) {
    std::string path = full_path(key).string();
    // Non-blocking so that a FIFO under the key is refused instead of waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw_os(errno);
    struct stat st{};
    int e = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (e != 0) {
        ::close(fd);
        throw_os(e);
    }
    return OpenBlob(fd, static_cast<uint64_t>(st.st_size));
}

void LocalBackend::del(const std::string& key) {
    std::string path = full_path(key).string();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;  // nothing there: already gone
    if (::unlink(path.c_str()) != 0) throw_os(errno);
}

bool LocalBackend::exists(const std::string& key) {
    std::string path = full_path(key).string();
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

void LocalBackend::mkdir(const std::string& key) {
    std::string path = full_path(key).string();
    if (int e = fsutil::create_dir_all(path); e != 0) throw_os(e);
}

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
    // Temporary files of writes that a kill cut short; remove_all never follows a link out.
    const std::string staging = staging_dir(root);
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    if (ec)
        logging::warn(TARGET, "could not empty the staging folder",
                      {{"path", staging}, {"error", errors::os_error_text(ec.value())}});
    return std::make_unique<LocalBackend>(std::move(root));
}

}  // namespace storage
