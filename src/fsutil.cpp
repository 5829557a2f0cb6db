#include "fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <ctime>

#include "error.hpp"

namespace fsutil {

namespace {
std::atomic<uint64_t> g_tmp_counter{0};
}  // namespace

void write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.size() > 120) base.resize(120);  // keeps the temporary name within NAME_MAX

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = dir + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_tmp_counter.fetch_add(1));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) throw errors::os_error(errno);
    }
    if (fd < 0) throw errors::os_error(EEXIST);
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
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
}

int create_dir_all(const std::string& path) {
    if (path.empty()) return 0;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    int e = errno;
    struct stat st{};
    if (e != ENOENT) return (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : e;
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return e;
    std::string parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (parent.empty()) return e;  // the file-system root itself is missing: nothing sensible to do
    if (int r = create_dir_all(parent); r != 0) return r;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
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
