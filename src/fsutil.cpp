#include "fsutil.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

namespace fsutil {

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
