/*
 * Runs the fake proxy as a child process and talks to it only through files in a temporary folder.
 * The constructor writes the configuration, forks and execs the program, then polls for its ready
 * file, so a constructed object has a listening socket. Later configure() calls swap the
 * configuration file, which the child reads again for each request. The child's recordings come
 * back through connections(), which wait_connections() polls.
 */
#include "support/fake_proxy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace th {

FakeProxy::FakeProxy(const std::string& socket_root, const json& config) {
    socket_path = socket_root + "/mirn_proxy/rpc.sock";
    configure(config);
    std::string cfg = dir_.path + "/config.json";
    std::string rec = dir_.path + "/rec";
    // The child opens files in this folder but does not create it; without it the ready file would
    // never appear.
    std::filesystem::create_directories(rec);
    // Everything the child needs is made before the fork: another thread of the test may hold the
    // allocator's lock at that moment, and the child would wait for it for ever.
    const std::string log_path = dir_.path + "/proxy.log";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Never outlive the test, and never hold its output pipes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The copies dup2 makes do not inherit O_CLOEXEC, so descriptors 1 and 2 survive the exec
        // while this one closes.
        int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::close_range(3, ~0U, 0);
        ::execl(fake_proxy_bin(), fake_proxy_bin(), "--socket", socket_path.c_str(), "--config", cfg.c_str(),
                "--record-dir", rec.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!std::filesystem::exists(rec + "/ready")) {
        // One that ended at start says why in its log.
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("fake_proxy ended at start (status " + std::to_string(st) +
                                     "): " + read_file(dir_.path + "/proxy.log"));
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("fake_proxy did not start: " + read_file(dir_.path + "/proxy.log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

FakeProxy::~FakeProxy() { stop(); }

void FakeProxy::stop() {
    // Resetting pid_ makes a second call, such as the destructor's after an explicit stop(), do
    // nothing.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        ::unlink(socket_path.c_str());
    }
}

void FakeProxy::configure(const json& config) {
    std::string path = dir_.path + "/config.json";
    std::string tmp = path + ".tmp";
    {
        // The inner block closes and flushes the stream before the rename. The child then reads
        // either the old or the new file whole; a half-written one would fail to parse and count
        // as mode "ok".
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << config.dump();
    }
    std::filesystem::rename(tmp, path);
}

std::vector<std::string> FakeProxy::connections() const {
    std::vector<std::string> out;
    // Stops at the first missing number: with conn-1 and conn-3 present, only conn-1 is returned.
    for (unsigned n = 1;; ++n) {
        std::string p = dir_.path + "/rec/conn-" + std::to_string(n) + ".bin";
        if (!std::filesystem::exists(p)) break;
        out.push_back(read_file(p));
    }
    return out;
}

// A recording file is created before its request is read, so a counted connection may still lack
// bytes.
bool FakeProxy::wait_connections(size_t n, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (connections().size() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

json FakeProxy::user(int64_t id, const std::string& username, const std::string& display_name, bool is_admin) {
    return json{{"created_at", "2024-01-02 03:04:05"}, {"display_name", display_name}, {"id", id},
                {"is_admin", is_admin}, {"notes", ""}, {"username", username}};
}

}  // namespace th
