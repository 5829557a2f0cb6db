// The systemd unit in contrib/: systemd reads it, and the environment it gives starts a server that
// says when it is ready the way the README tells an operator to look.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/harness.hpp"

namespace {

const std::string UNIT_NAME = "mirn_tavrin.service";

std::vector<std::string> unit_lines() {
    std::ifstream in(MIRN_SERVICE_UNIT);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The variables of the unit's Environment= lines; with `commented`, those of the commented-out
// examples too.
std::map<std::string, std::string> unit_environment(bool commented) {
    static const std::regex line_re(R"(^(#?)Environment=([A-Z_]+)=(.*)$)");
    std::map<std::string, std::string> env;
    for (const auto& line : unit_lines())
        if (std::smatch m; std::regex_match(line, m, line_re) && (commented || m[1].length() == 0)) env[m[2]] = m[3];
    return env;
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(std::string(path ? path : "") + ":/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return "";
}

TEST(ServiceUnit, SystemdVerifiesItWithTheBuiltServer) {
    const std::string analyze = find_program("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "no systemd-analyze here";
    // The installed path does not exist here; the built server stands in for it. Nothing else
    // changes, so whatever systemd says about the copy, it says about the unit.
    th::TempDir dir;
    const std::string copy = dir.path + "/" + UNIT_NAME;
    size_t exec_lines = 0;
    {
        std::ofstream out(copy);
        for (const auto& line : unit_lines()) {
            if (line.starts_with("ExecStart=")) {
                ++exec_lines;
                out << "ExecStart=" << th::server_bin() << "\n";
            } else {
                out << line << "\n";
            }
        }
    }
    ASSERT_EQ(exec_lines, 1u);
    auto r = th::run_binary(analyze, {"verify", "--man=no", "--recursive-errors=no", copy}, {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // systemd skips a line it cannot read with a warning and still succeeds; any line about the unit fails.
    EXPECT_EQ((r.out + r.err).find(UNIT_NAME), std::string::npos) << r.out << r.err;
}

TEST(ServiceUnit, NamesOnlyVariablesTheServerReads) {
    const auto help = th::run_binary(th::server_bin(), {"--help"}, {});
    ASSERT_EQ(help.status, 0);
    // The ones that belong to no option.
    const std::set<std::string> plain = {"HOME", "MIRN_SOCKET_DIR", "SPDLOG_LEVEL", "NO_COLOR"};
    const auto env = unit_environment(true);
    for (const char* name : {"HOME", "SPDLOG_LEVEL", "MIRN_TAVRIN_LORIMESH_BIND"}) EXPECT_TRUE(env.contains(name)) << name;
    for (const auto& [name, value] : env)
        EXPECT_TRUE(plain.contains(name) || help.out.find("[env: " + name + "]") != std::string::npos) << name;
    // And it lists every one the server reads, set or as a commented-out example.
    static const std::regex env_re(R"(\[env: ([A-Z_]+)\])");
    size_t options = 0;
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), env_re), end; it != end; ++it, ++options)
        EXPECT_TRUE(env.contains((*it)[1])) << (*it)[1];
    EXPECT_GE(options, 8u) << help.out;
}

// The unit's own settings but a temporary HOME: at SPDLOG_LEVEL=info the start-up lines are there,
// without colour codes, and GET /health on rpc.sock under HOME answers once the server is ready.
TEST(ServiceUnit, ItsEnvironmentStartsAServerThatSaysItIsReady) {
    th::ServerOptions o{.wait_ready = false};
    for (const auto& [name, value] : unit_environment(false))
        if (name != "HOME") o.env[name] = value;
    o.env["MIRN_SOCKET_DIR"] = std::nullopt;  // the unit leaves it unset
    ASSERT_EQ(o.env["SPDLOG_LEVEL"], "info");
    th::Server srv(o);
    const std::string sock = srv.home + "/mirn/var/sockets/mirn_tavrin/rpc.sock";
    auto health = [&] {
        const int fd = th::unix_connect(sock);
        if (fd < 0) return 0;
        const int status = th::health_on(fd);
        ::close(fd);
        return status;
    };
    ASSERT_TRUE(th::eventually([&] { return !srv.running() || health() == 200; })) << srv.err();
    ASSERT_TRUE(srv.running()) << srv.err();
    ASSERT_TRUE(srv.wait_for_log("INFO mirn_tavrin_server: Events socket: unix:"));
    const std::string log = srv.out();
    EXPECT_NE(log.find("INFO mirn_tavrin_server: RPC socket:    unix:" + sock + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO mirn_tavrin_server: Auth mode: proxy (X-Mirn-User required)\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\x1b["), std::string::npos) << log;
    EXPECT_EQ(log.find(" DEBUG "), std::string::npos) << log;
}

}  // namespace
