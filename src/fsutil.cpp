#include "fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <fstream>
#include <vector>

#include <cerrno>
#include <ctime>

#include "error.hpp"

namespace fsutil {

namespace {

std::atomic<uint64_t> g_tmp_counter{0};

std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// Opens a new temporary file in `dir`; returns its descriptor, or -errno.
int open_temp(const std::string& dir, const std::string& base, mode_t mode, std::string& tmp) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        tmp = dir + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_tmp_counter.fetch_add(1));
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -errno;
    }
    return -EEXIST;
}

// Writes `data` to a temporary file in `stage` and renames it over `path`. Returns the rename's
// errno (0 on success), so a caller can try another folder; every other failure throws.
// Writes `data` to a new synced temporary file in `stage` (made when missing and `create_stage`);
// returns its path. Throws errors::Error; nothing stays behind on failure.
std::string write_temp(const std::string& base, std::string_view data, mode_t mode, const std::string& stage,
                       bool create_stage) {
    std::string tmp;
    int fd = open_temp(stage, base, mode, tmp);
    if (fd == -ENOENT && create_stage) {
        if (int e = create_dir_all(parent_of(stage), true); e != 0) throw errors::os_error(e);
        if (::mkdir(stage.c_str(), 0700) != 0 && errno != EEXIST) throw errors::os_error(errno);
        fd = open_temp(stage, base, mode, tmp);
    }
    if (fd < 0) throw errors::os_error(-fd);
    auto fail = [&](int e) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw errors::os_error(e);
    };
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail(errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) fail(errno);
    return tmp;
}

// Writes `data` to a temporary file in `stage` and renames it over `path`. Returns the rename's
// errno (0 on success), so a caller can try another folder; every other failure throws.
int stage_and_rename(const std::string& path, const std::string& base, std::string_view data, mode_t mode,
                     const std::string& stage, bool create_stage) {
    const std::string tmp = write_temp(base, data, mode, stage, create_stage);
    if (::rename(tmp.c_str(), path.c_str()) == 0) return 0;
    const int e = errno;
    ::unlink(tmp.c_str());
    return e;
}

// The CPUs one cpu.max allows ("<quota> <period>" in microseconds), or nothing for "max", an
// unreadable file or anything else.
std::optional<unsigned> cpu_max_limit(const std::string& file) {
    std::ifstream in(file);
    std::string quota, period, extra;
    if (!(in >> quota >> period) || in >> extra) return std::nullopt;
    auto number = [](const std::string& t, uint64_t& v) {
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        return ec == std::errc() && end == t.data() + t.size() && v > 0;
    };
    uint64_t q = 0, p = 0;
    if (!number(quota, q) || !number(period, p)) return std::nullopt;
    return static_cast<unsigned>(std::clamp<uint64_t>(q / p + (q % p != 0), 1, UINT_MAX));
}

}  // namespace

std::optional<unsigned> cgroup_cpu_limit(const std::string& cgroup_root, const std::string& membership_file) {
    std::ifstream in(membership_file);
    std::string line;
    while (std::getline(in, line) && !line.starts_with("0::")) {}
    if (!line.starts_with("0::")) return std::nullopt;
    std::vector<std::string> dirs{cgroup_root};  // the root first, then each level down
    for (size_t pos = 3; pos <= line.size();) {
        size_t end = std::min(line.find('/', pos), line.size());
        const std::string part = line.substr(pos, end - pos);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") dirs.push_back(join_path(dirs.back(), part));
        pos = end + 1;
    }
    std::optional<unsigned> tightest;
    // Limits nest: a parent's quota binds every cgroup below it.
    for (const auto& dir : dirs)
        if (auto n = cpu_max_limit(join_path(dir, "cpu.max")); n && (!tightest || *n < *tightest)) tightest = n;
    return tightest;
}

int sync_dir(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // A file system that cannot sync a directory has nothing more to offer.
    return e == EINVAL ? 0 : e;
}

void write_file_atomic(const std::string& path, std::string_view data, mode_t mode, const std::string& staging_dir) {
    const std::string dir = parent_of(path);
    auto slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.size() > 120) base.resize(120);  // keeps the temporary name within NAME_MAX

    const bool staged = !staging_dir.empty();
    int e = stage_and_rename(path, base, data, mode, staged ? staging_dir : dir, staged);
    // A staging folder on another file system: the rename cannot be atomic across it.
    if (e == EXDEV && staged) e = stage_and_rename(path, base, data, mode, dir, false);
    if (e != 0) throw errors::os_error(e);
    if (int s = sync_dir(dir); s != 0) throw errors::os_error(s);
}

std::string write_staged(const std::string& staging_dir, std::string_view data, mode_t mode) {
    const std::string tmp = write_temp("staged", data, mode, staging_dir, true);
    // The name must outlive a crash once a commit has recorded it.
    if (int e = sync_dir(staging_dir); e != 0) {
        ::unlink(tmp.c_str());
        throw errors::os_error(e);
    }
    return tmp;
}

int create_dir_all(const std::string& path, bool durable) {
    if (path.empty()) return 0;
    auto slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (parent.empty()) parent = "/";
    auto made = [&] { return durable ? sync_dir(parent) : 0; };

    if (::mkdir(path.c_str(), 0777) == 0) return made();
    int e = errno;
    struct stat st{};
    if (e != ENOENT) return (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : e;
    if (slash == std::string::npos || parent == "/") return e;  // the file-system root itself is missing: nothing sensible to do
    if (int r = create_dir_all(parent, durable); r != 0) return r;
    if (::mkdir(path.c_str(), 0777) == 0) return made();
    e = errno;
    return (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : e;
}

std::string join_path(std::string_view base, std::string_view rel) {
    if (base.empty()) return std::string(rel);
    std::string out(base);
    if (out.back() != '/') out += '/';
    out += rel;
    return out;
}

std::string utc_text(int64_t secs, const char* format) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string utc_now_text() { return utc_text(static_cast<int64_t>(std::time(nullptr)), "%Y-%m-%d %H:%M:%S"); }

}  // namespace fsutil
