// Start-up: failures and their texts, directories, sockets, log lines, environment fallbacks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>

#include "support/harness.hpp"

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Uses lstat, so a dangling symbolic link counts as existing. A "nothing was created" check would
// miss such a link if this followed it with stat, as the two helpers below do.
bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}
bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_socket(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Runs the server expecting it to end by itself; HOME is `home`, sockets under `home`/s.
th::RunResult run_to_exit(const std::string& home, const std::vector<std::string>& args, Env extra = {}) {
    // These defaults keep a run away from the caller's own environment. A nullopt value takes the
    // variable out of the child's environment, which is different from setting it to an empty
    // string. The two nullopt entries stop a mode or overlay address set in the developer's shell
    // from changing the outcome of a test.
    Env env = {{"HOME", home},
               {"MIRN_SOCKET_DIR", home + "/s"},
               {"NO_COLOR", "1"},
               {"SPDLOG_LEVEL", "debug"},
               {"SARVEL_AUTH_MODE", std::nullopt},
               {"MIRN_TAVRIN_LORIMESH_BIND", std::nullopt}};
    // Assigning through operator[] lets a test replace a default, where insert would keep the old
    // value. {"HOME", nullopt} in `extra` therefore overrides the HOME set above and the child
    // starts without one.
    for (const auto& [k, v] : extra) env[k] = v;
    return th::run_binary(th::server_bin(), args, env);
}

TEST(StartupFail, HomeUnset) {
    th::TempDir tmp;
    // MIRN_SOCKET_DIR still points at a usable path here, so the later check that it is absent
    // shows that HOME is resolved before the socket directory is made.
    auto r = run_to_exit(tmp.path, {}, {{"HOME", std::nullopt}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: environment variable not found\n");
    EXPECT_FALSE(exists(tmp.path + "/s"));
}

TEST(StartupFail, HomeNotText) {
    th::TempDir tmp;
    // The byte 0xff can't occur in UTF-8, which makes the value invalid text. The escaped quote
    // after it also ends the hex escape: a plain "b" there would be read as another hex digit.
    auto r = run_to_exit(tmp.path, {}, {{"HOME", tmp.path + "/a\xff\"b"}});
    EXPECT_EQ(r.status, 1);
    // The value comes back in quoted form: the bad byte is shown as the four characters \xFF and
    // the inner quote gets a backslash, so the expected text ends in /a\xFF\"b" and a newline.
    EXPECT_EQ(r.err, "Error: environment variable was not valid unicode: \"" + tmp.path + "/a\\xFF\\\"b\"\n");
}

TEST(StartupFail, InvalidModeQuotedUnchangedBeforeAnythingIsCreated) {
    // Each value differs from a valid mode only in case or by one space, so the match has to be
    // exact, with no trimming or case folding. The quoted value in the message keeps the stray
    // space visible.
    for (const char* mode : {"Dev", " dev", "PROXY", "proxy "}) {
        th::TempDir tmp;
        auto r = run_to_exit(tmp.path, {"--auth-mode", mode});
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.err, std::string("Error: Invalid --auth-mode '") + mode + "': expected 'dev' or 'proxy'\n");
        EXPECT_FALSE(exists(tmp.path + "/mirn")) << mode;
        EXPECT_FALSE(exists(tmp.path + "/s")) << mode;
        // Start-up failures are not logged.
        EXPECT_EQ(r.out.find("Invalid --auth-mode"), std::string::npos);
    }
}

TEST(StartupFail, InvalidModeFromTheEnvironment) {
    th::TempDir tmp;
    // The message names the option even though the value came from the variable; both sources go
    // through the same check and give the same text.
    auto r = run_to_exit(tmp.path, {}, {{"SARVEL_AUTH_MODE", "devel"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Invalid --auth-mode 'devel': expected 'dev' or 'proxy'\n");
}

TEST(StartupFail, SeedFlagInProxyModeBeforeAnythingIsCreated) {
    th::TempDir tmp;
    // No mode is given and run_to_exit removes SARVEL_AUTH_MODE, so the default, proxy, is what
    // makes the seed flag invalid.
    auto r = run_to_exit(tmp.path, {"--seed-dev-users"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: --seed-dev-users is dev-only; either drop the flag or set --auth-mode=dev\n");
    EXPECT_FALSE(exists(tmp.path + "/mirn"));
    EXPECT_FALSE(exists(tmp.path + "/s"));
    EXPECT_EQ(r.out.find("Database opened"), std::string::npos) << r.out;
}

TEST(StartupFail, SocketPathTooLongBeforeAnythingIsCreated) {
    th::TempDir tmp;
    // The directory name alone is enough to pass the limit: "/" plus 90 plus the 24 characters of
    // "/mirn_tavrin/events.sock" is 115, whatever the length of the temporary path. A Linux socket
    // address has room for 108 bytes including the ending NUL.
    std::string deep = tmp.path + "/" + std::string(90, 'd');  // + "/mirn_tavrin/events.sock" > 107 bytes
    auto r = run_to_exit(tmp.path, {}, {{"MIRN_SOCKET_DIR", deep}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: path must be shorter than SUN_LEN\n");
    EXPECT_FALSE(exists(deep));
    EXPECT_FALSE(exists(tmp.path + "/mirn"));
}

// Every entry under `root` with its type, mode, modification time and, for a regular file, its bytes.
std::map<std::string, std::string> tree_of(const std::string& root) {
    // The walk yields what is below `root` but not `root` itself, so an empty directory gives an
    // empty map.
    std::map<std::string, std::string> tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        // st_mode holds the file type and the permission bits in one number, so a file turned into
        // a link or given other permissions shows up. Access time is left out because reading the
        // bytes below can move it, which would make two snapshots differ by themselves.
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) what += " " + th::read_file(e.path());
        tree[e.path().string()] = what;
    }
    return tree;
}

// The paths that were added, removed or changed.
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
    std::vector<std::string> paths;
    // This pass finds removed and altered paths and the next one only paths that are new, so no
    // path is listed twice. With before {a:1, b:2} and after {b:3, c:4} the result is a, b, c.
    for (const auto& [path, what] : before)
        if (auto it = after.find(path); it == after.end() || it->second != what) paths.push_back(path);
    for (const auto& [path, what] : after)
        if (!before.contains(path)) paths.push_back(path);
    return paths;
}

// A start refused for a setting creates nothing, and leaves an existing data directory, its
// database and the socket files of an earlier run exactly as they were.
TEST(StartupFail, RefusedStartsLeaveHomeAsItWas) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;  // "{home}" in a value stands for HOME
        std::string err;
    };
    const std::string long_dir = "{home}/" + std::string(90, 'd');  // + "/mirn_tavrin/events.sock" > 107 bytes
    // Some rows also fix which check comes first: with both --seed-dev-users and the mode DEV, the
    // mode is reported and not the seeding. "--auth-mode=" is refused as an empty value, while an
    // empty SARVEL_AUTH_MODE counts as unset. 65536 is the first number that doesn't fit a 16-bit
    // port.
    const Case cases[] = {
        {"mode in another case", {"--auth-mode", "Dev"}, {}, "Invalid --auth-mode 'Dev': expected 'dev' or 'proxy'"},
        {"empty mode", {"--auth-mode="}, {}, "Invalid --auth-mode '': expected 'dev' or 'proxy'"},
        {"mode from the environment", {}, {{"SARVEL_AUTH_MODE", "devel"}},
         "Invalid --auth-mode 'devel': expected 'dev' or 'proxy'"},
        {"seeding in proxy mode", {"--seed-dev-users"}, {},
         "--seed-dev-users is dev-only; either drop the flag or set --auth-mode=dev"},
        {"seeding in proxy mode from the environment", {"--seed-dev-users"}, {{"SARVEL_AUTH_MODE", "proxy"}},
         "--seed-dev-users is dev-only; either drop the flag or set --auth-mode=dev"},
        {"seeding with a refused mode", {"--seed-dev-users", "--auth-mode", "DEV"}, {},
         "Invalid --auth-mode 'DEV': expected 'dev' or 'proxy'"},
        {"overlay address that does not read", {"--lorimesh-bind", "localhost:80"}, {},
         "invalid --lorimesh-bind 'localhost:80': invalid socket address syntax"},
        {"overlay port too large, with dev seeding", {"--auth-mode", "dev", "--seed-dev-users", "--lorimesh-bind", "auto:65536"},
         {}, "invalid --lorimesh-bind 'auto:65536': port suffix not u16: number too large to fit in target type"},
        {"overlay address from the environment", {}, {{"MIRN_TAVRIN_LORIMESH_BIND", "bogus"}},
         "invalid --lorimesh-bind 'bogus': invalid socket address syntax"},
        {"read time limit", {"--read-timeout-ms", "0"}, {},
         "Invalid --read-timeout-ms '0': expected milliseconds from 1 to 3600000"},
        {"connection cap", {"--max-connections", "x"}, {},
         "Invalid --max-connections 'x': expected a whole number from 1 to 1000000000"},
        {"per-peer cap from the environment", {}, {{"MIRN_TAVRIN_MAX_CONNECTIONS_PER_PEER", "0"}},
         "Invalid --max-connections-per-peer '0': expected a whole number from 1 to 1000000000"},
        {"socket directory too long", {}, {{"MIRN_SOCKET_DIR", long_dir}}, "path must be shorter than SUN_LEN"},
    };
    // Each case runs against two homes, so the placeholder is filled in per run. `env` is taken by
    // value to leave the table unchanged for the second run; 6 is the length of "{home}". Unset
    // values are passed through, and arguments are not substituted.
    auto with_home = [](Env env, const std::string& home) {
        for (auto& [k, v] : env)
            if (v && v->starts_with("{home}")) v = home + v->substr(6);
        return env;
    };

    // A HOME that a server has used: a seeded database with a write in its log, the lock file, and
    // the socket files a killed run leaves.
    th::TempDir used;
    {
        // The inner scope ends this server before the snapshot is taken. While it ran it would
        // hold the data directory, and the refused starts could then fail for that reason instead
        // of for their settings.
        th::Server srv({.args = {"--auth-mode", "dev", "--seed-dev-users"}, .home = used.path});
        ASSERT_EQ(th::code_of(srv.rpc("workspace.create", {{"caller_id", 1}, {"name", "Kept"}})), 0);
    }
    // The baseline is taken only after the server is gone, so nothing but the refused starts can
    // change the tree from here on.
    auto before = tree_of(used.path);
    // Without these checks the comparison could pass on a tree that lacks the very files it is
    // meant to protect, for instance if the sockets had been removed on exit.
    for (const std::string& p : {used.path + "/mirn/var/data/mirn_tavrin/sarvel.db",
                                 used.path + "/mirn/var/data/mirn_tavrin/mirn_tavrin.lock",
                                 used.path + "/s/mirn_tavrin/rpc.sock", used.path + "/s/mirn_tavrin/events.sock"})
        ASSERT_TRUE(before.contains(p)) << p;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The used home shows that a refused start neither opens the database nor clears stale
            // sockets; either would change bytes, times or the set of paths.
            auto r = run_to_exit(used.path, c.args, with_home(c.env, used.path));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error: " + c.err + "\n");
            const auto after = tree_of(used.path);
            EXPECT_EQ(changed(before, after), std::vector<std::string>{});
            before = after;  // a failure names the case that made it
        }
        {
            // A fresh home for each case shows the other half: even directories that a normal
            // start would make are absent. The socket directory lies below this home too, so the
            // one walk covers both.
            th::TempDir empty;
            auto r = run_to_exit(empty.path, c.args, with_home(c.env, empty.path));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error: " + c.err + "\n");
            EXPECT_EQ(tree_of(empty.path), (std::map<std::string, std::string>{}));
        }
    }
    // The same HOME still starts, with its data.
    th::Server srv({.args = {"--auth-mode", "dev"}, .home = used.path});
    // This start has no seed flag, so the workspace and caller 1 must come from the database on
    // disk. Searching the dumped text for the name avoids depending on the shape of the reply.
    EXPECT_NE(srv.rpc("workspace.list", {{"caller_id", 1}}).dump().find("Kept"), std::string::npos);
}

TEST(StartupFail, DirectoryCreationCarriesTheSystemText) {
    // The stream written below is a temporary, closed at the end of its statement, so the file is
    // on disk before the server starts.
    th::TempDir tmp;
    {
        // A file where a directory has to go.
        std::ofstream(tmp.path + "/mirn") << "x";
    }
    auto r = run_to_exit(tmp.path, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Not a directory (os error 20)\n");
    EXPECT_FALSE(exists(tmp.path + "/s"));  // the socket directory comes after the data directory
}

TEST(StartupFail, SocketDirectoryCreation) {
    th::TempDir tmp;
    std::ofstream(tmp.path + "/file") << "x";
    // The configured directory is itself a regular file, so making the mirn_tavrin folder under it
    // fails with ENOTDIR, which is 20 on Linux.
    auto r = run_to_exit(tmp.path, {}, {{"MIRN_SOCKET_DIR", tmp.path + "/file"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Not a directory (os error 20)\n");
    // The data directory is already there when the socket directory fails. Together with the
    // previous test this fixes the order from both sides.
    EXPECT_TRUE(is_dir(tmp.path + "/mirn/var/data/mirn_tavrin"));
}

TEST(StartupFail, UnwritableHome) {
    // Permission bits don't stop root from creating entries, so the expected failure would never
    // happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    th::TempDir tmp;
    std::string home = tmp.path + "/ro";
    // Mode 0500 lets the owner list and enter the directory but not create anything in it. The
    // sockets are pointed outside it in the next step, so the refusal can only come from the data
    // directory under HOME.
    ASSERT_EQ(::mkdir(home.c_str(), 0500), 0);
    auto r = run_to_exit(home, {}, {{"MIRN_SOCKET_DIR", tmp.path + "/s"}});
    ::chmod(home.c_str(), 0700);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Permission denied (os error 13)\n");
}

TEST(StartupFail, DirectoryWhereTheRpcSocketGoes) {
    th::TempDir tmp;
    // Binding a Unix socket to a path that exists fails with EADDRINUSE, 98 on Linux, whatever
    // kind of entry is there. Clearing stale sockets must not extend to a directory, which is why
    // the directory is checked again at the end.
    std::filesystem::create_directories(tmp.path + "/s/mirn_tavrin/rpc.sock");
    auto r = run_to_exit(tmp.path, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Address already in use (os error 98)\n");
    EXPECT_TRUE(is_dir(tmp.path + "/s/mirn_tavrin/rpc.sock"));
}

TEST(Startup, DefaultsDirectoriesSocketsAndLogLines) {
    th::Server srv;
    EXPECT_TRUE(is_dir(srv.data_dir));
    EXPECT_TRUE(is_socket(srv.rpc_sock));
    EXPECT_TRUE(is_socket(srv.events_sock));
    EXPECT_TRUE(exists(srv.db_path));
    // This is the last of the four lines looked for below, so once it has arrived the output read
    // next also holds the earlier ones.
    ASSERT_TRUE(srv.wait_for_log("Events socket: unix:"));
    std::string log = srv.out();
    auto db = log.find("INFO mirn_tavrin_server: Database opened at " + srv.db_path + "\n");
    auto mode = log.find("INFO mirn_tavrin_server: Auth mode: proxy (X-Mirn-User required)\n");
    auto rpc = log.find("INFO mirn_tavrin_server: RPC socket:    unix:" + srv.rpc_sock + "\n");
    auto ev = log.find("INFO mirn_tavrin_server: Events socket: unix:" + srv.events_sock + "\n");
    // The presence checks must stop the test before the order is compared: npos is the largest
    // size_t, so a missing later line would still satisfy EXPECT_LT.
    ASSERT_NE(db, std::string::npos) << log;
    ASSERT_NE(mode, std::string::npos) << log;
    ASSERT_NE(rpc, std::string::npos) << log;
    ASSERT_NE(ev, std::string::npos) << log;
    EXPECT_LT(db, mode);
    EXPECT_LT(mode, rpc);
    EXPECT_LT(rpc, ev);
    // No overlay address was configured, so there must be neither a TCP listener line nor the
    // tcp.addr file that goes with one.
    EXPECT_EQ(log.find("Lorimesh TCP listener"), std::string::npos);
    EXPECT_FALSE(exists(srv.socket_dir + "/tcp.addr"));
    EXPECT_EQ(th::json::parse(srv.http("GET", "/.well-known/mirnservice.json").body)["auth_mode"], "proxy");
}

// Whatever the umask it starts under, what the server creates (directories, database and WAL,
// blobs, document bodies, sockets) has no group or other permission bits.
TEST(Startup, CreatedFilesAreOwnerOnlyUnderAnyUmask) {
    // A mask of 0000 removes nothing, so the modes seen are exactly those the server asks for or
    // sets. With 0022 a requested 0777 would still become 0755, leaving group and other bits to be
    // caught.
    for (mode_t mask : {mode_t{0000}, mode_t{0022}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        th::ServerOptions o;
        o.args = {"--auth-mode", "dev", "--seed-dev-users"};
        // A child process inherits the umask, so it is changed just around the start and put back
        // straight away, to keep it from affecting files that the test process creates later.
        const mode_t old = ::umask(mask);
        // Held by pointer because the server has to be built between the two umask calls and still
        // live after them.
        auto srv = std::make_unique<th::Server>(o);
        ::umask(old);
        // Start-up alone writes no attachment or document body; these two calls make the walk
        // below meet both.
        auto up = srv->rpc("attachment.upload", {{"caller_id", 1}, {"filename", "a.txt"}, {"data", "aGVsbG8="}});
        ASSERT_TRUE(up.contains("result")) << up.dump();
        auto doc = srv->rpc("document.create", {{"caller_id", 1}, {"workspace_id", 1}, {"title", "t"}, {"content", "x"}});
        ASSERT_TRUE(doc.contains("result")) << doc.dump();

        const std::string files = srv->data_dir + "/files";
        std::vector<std::string> seen;
        // The walk runs while the server is up, since the WAL file and the sockets are among the
        // things to be checked.
        for (const auto& e : std::filesystem::recursive_directory_iterator(srv->home)) {
            struct stat st;
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            // The mask 077 keeps the group and other bits: 0700 gives 0 and passes, 0755 gives 055
            // and fails.
            EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " mode " << std::oct << (st.st_mode & 0777);
            seen.push_back(e.path().string());
        }
        // The walk saw each kind of thing the server creates.
        for (const std::string& p : {srv->db_path, srv->db_path + "-wal", files, files + "/" + up["result"]["storage_path"].get<std::string>(),
                                     srv->rpc_sock, srv->events_sock})
            EXPECT_NE(std::find(seen.begin(), seen.end(), p), seen.end()) << p;
        // The document body is matched by its suffix, as the path isn't taken from the reply the
        // way the attachment's storage_path is.
        EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](const std::string& p) { return p.ends_with(".md"); }), seen.end());
    }
}

TEST(Startup, DefaultSocketDirectoryUnderHome) {
    th::TempDir tmp;
    // nullopt removes the variable, so the server has to derive the directory from HOME. With
    // wait_ready off, the test does its own waiting, on the log line and then on the derived path.
    th::Server srv({.args = {}, .env = {{"MIRN_SOCKET_DIR", std::nullopt}}, .wait_ready = false, .home = tmp.path});
    std::string sock = tmp.path + "/mirn/var/sockets/mirn_tavrin/rpc.sock";
    // The start-up lines follow the listeners: by then the socket takes connections.
    ASSERT_TRUE(srv.wait_for_log("RPC socket:")) << srv.err();
    ASSERT_TRUE(is_socket(sock)) << srv.err();
    EXPECT_EQ(th::http_request(sock, "GET", "/health").status, 200) << srv.err();
}

TEST(Startup, EmptySocketDirVariableIsRelativeToTheWorkingDirectory) {
    th::TempDir tmp, cwd;
    // HOME and the working directory are two separate temporary directories, so the place where
    // the socket appears tells which one the path was resolved against.
    th::Server srv({.args = {}, .env = {{"MIRN_SOCKET_DIR", ""}}, .wait_ready = false, .home = tmp.path, .cwd = cwd.path});
    std::string sock = cwd.path + "/mirn_tavrin/rpc.sock";
    // Waiting also ends when the server exits, so a failed start is reported at once with its
    // error output instead of running out the wait.
    ASSERT_TRUE(th::eventually([&] { return is_socket(sock) || !srv.running(); }));
    ASSERT_TRUE(is_socket(sock)) << srv.err();
    // The path is logged as it was formed, relative and without a leading slash. An empty
    // MIRN_SOCKET_DIR is thus used as a value and does not fall back to the directory under HOME.
    EXPECT_TRUE(srv.wait_for_log("RPC socket:    unix:mirn_tavrin/rpc.sock\n"));
}

TEST(Startup, EnvironmentFallbacksAndPrecedence) {
    struct Case {
        std::vector<std::string> args;
        // nullopt leaves the variable out and "" sets it to nothing; both have to end in proxy
        // mode, and they are separate rows because they reach the server differently.
        std::optional<std::string> env;
        const char* want;
    };
    const Case cases[] = {
        {{}, "dev", "dev"},
        {{"--auth-mode", "proxy"}, "dev", "proxy"},  // the option wins
        {{"--auth-mode", "dev"}, "proxy", "dev"},
        {{}, "", "proxy"},  // set but empty counts as unset
        {{}, std::nullopt, "proxy"},
    };
    for (const auto& c : cases) {
        th::Server srv({.args = c.args, .env = {{"SARVEL_AUTH_MODE", c.env}}});
        // The mode is read from the running service and not from its log, so this checks the
        // setting that the server reports to clients.
        EXPECT_EQ(th::json::parse(srv.http("GET", "/.well-known/mirnservice.json").body)["auth_mode"], c.want)
            << (c.env ? *c.env : "(unset)");
    }
}

TEST(StartupLog, FilterAndColour) {
    {
        // Unset filter: errors only.
        th::Server srv({.env = {{"SPDLOG_LEVEL", std::nullopt}}});
        th::unix_exchange(srv.rpc_sock, "GARBAGE\r\n\r\n");
        // Waiting for the error first proves that logging works and that the output has arrived.
        // Only then does the absence of INFO and WARN lines say something about the filter.
        ASSERT_TRUE(srv.wait_for_log("ERROR mirn_tavrin_server: HTTP connection error: "));
        EXPECT_EQ(srv.out().find(" INFO "), std::string::npos) << srv.out();
        EXPECT_EQ(srv.out().find(" WARN "), std::string::npos) << srv.out();
    }
    {
        // A target entry covers the targets below it; the rest follows the default.
        th::Server srv({.env = {{"SPDLOG_LEVEL", "error,mirn_tavrin_server::storage=debug"}}});
        std::string log = srv.out();
        // The storage target gets its own level, debug, while its parent mirn_tavrin_server stays
        // at error. The "Database opened" line is logged at INFO under the parent, so it must be
        // missing.
        EXPECT_NE(log.find("mirn_tavrin_server::storage: "), std::string::npos) << log;
        EXPECT_EQ(log.find("Database opened at"), std::string::npos) << log;
    }
    {
        // Removing NO_COLOR is what turns colour on; the other runs rely on it being set to
        // compare plain text.
        th::Server srv({.env = {{"NO_COLOR", std::nullopt}}});
        ASSERT_TRUE(srv.wait_for_log("Events socket: unix:"));
        std::string log = srv.out();
        // The level is padded to five characters and the padding lies inside the green escape
        // codes, hence the space before INFO.
        EXPECT_NE(log.find("\x1b[32m INFO\x1b[0m mirn_tavrin_server: Database opened at "), std::string::npos) << log;
        // UTC timestamp first.
        EXPECT_EQ(log.find('Z'), std::string("2026-01-01T00:00:00.000000").size()) << log;
    }
}

TEST(Startup, DevModeLogsItsWarning) {
    th::Server srv({.args = {"--auth-mode", "dev"}});
    EXPECT_TRUE(srv.wait_for_log(
        " WARN mirn_tavrin_server: Auth mode: DEV (unauthenticated requests allowed). Never use this in production — "
        "pass --auth-mode=proxy or leave unset.\n"));
}

TEST(Startup, StaleSocketsOfAKilledRunAreReplacedAndTcpAddrStays) {
    th::TempDir tmp;
    std::string sentinel;
    {
        // Port 0 lets the kernel choose a free port, so parallel test runs don't collide.
        th::Server first({.args = {"--lorimesh-bind", "127.0.0.1:0"}, .home = tmp.path});
        sentinel = first.socket_dir + "/tcp.addr";
        ASSERT_TRUE(first.wait_for_log("Lorimesh TCP listener"));
    }  // SIGKILL: the socket files stay behind
    // This makes sure there is a stale socket to replace; if the first run had cleaned up, the
    // second start would prove nothing.
    ASSERT_TRUE(is_socket(tmp.path + "/s/mirn_tavrin/rpc.sock"));
    std::string before = th::read_file(sentinel);
    // This run has no --lorimesh-bind, so it must leave tcp.addr alone, neither rewriting nor
    // deleting it. A served request shows that the stale rpc.sock was replaced by a live one.
    th::Server second({.home = tmp.path});
    EXPECT_EQ(second.http("GET", "/health").status, 200);
    EXPECT_EQ(th::read_file(sentinel), before);  // written only when the listener is configured
}

TEST(StartupFail, SecondServerLeavesTheRunningOneAlone) {
    th::Server first;
    th::TempDir other;
    struct Case {
        const char* name;
        std::string home;
        std::string err;
    };
    // In the first case both the data directory and the sockets are in use, and the data directory
    // is the one reported, so it is checked first. The second case has its own data directory and
    // gets as far as the sockets.
    const Case cases[] = {
        {"same HOME", first.home, "Error: another server is using " + first.data_dir + "\n"},
        {"own HOME, same socket directory", other.path, "Error: another server is listening on " + first.rpc_sock + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_to_exit(c.home, {}, {{"MIRN_SOCKET_DIR", first.home + "/s"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // The first server keeps both of its sockets.
        EXPECT_TRUE(first.running());
        EXPECT_EQ(first.http("GET", "/health").status, 200);
        // The health request covers only the RPC socket. Connecting to the events socket shows
        // that the refused start did not unlink or rebind that one either.
        int fd = th::unix_connect(first.events_sock);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
    }
    // The events socket alone is enough to refuse.
    ::unlink(first.rpc_sock.c_str());
    // The RPC path is gone now, but the first server still accepts on its events socket. Looking
    // at rpc.sock alone would let this start go ahead and take that socket over; a socket file
    // that nobody answers on is replaced instead.
    auto r = run_to_exit(other.path, {}, {{"MIRN_SOCKET_DIR", first.home + "/s"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: another server is listening on " + first.events_sock + "\n");
}

TEST(Startup, OpenFileLimitIsRaisedToTheHardLimit) {
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    // The child is started with a soft limit of 256, so the hard limit has to be above that for a
    // rise to be visible. An infinite limit is skipped because the checks below compare decimal
    // numbers.
    if (mine.rlim_max == RLIM_INFINITY || mine.rlim_max <= 256) GTEST_SKIP() << "no finite hard limit above 256";
    th::Server srv({.nofile = rlimit{256, mine.rlim_max}});

    // The limits are read from the kernel's view of the running process, so the test doesn't rest
    // on the server's own log line alone.
    std::ifstream limits("/proc/" + std::to_string(srv.pid()) + "/limits");
    std::string line, soft, hard;
    // "Max open files" is 14 characters long; what follows is the soft limit, the hard limit and a
    // unit, and the two reads take the first two. If the line isn't found, both strings stay empty
    // and the comparisons fail.
    while (std::getline(limits, line))
        if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
    EXPECT_EQ(soft, std::to_string(mine.rlim_max));
    EXPECT_EQ(hard, std::to_string(mine.rlim_max));
    EXPECT_TRUE(srv.wait_for_log("INFO mirn_tavrin_server: Open file limit: " + std::to_string(mine.rlim_max) + "\n"))
        << srv.out();
}

TEST(Startup, PeerThatVanishesMidResponseDoesNotEndTheProcess) {
    th::Server srv;
    // Many pipelined requests for a large document, then gone before reading: writes hit EPIPE.
    std::string req;
    for (int i = 0; i < 64; ++i) req += th::build_request("GET", "/openrpc.json", {}, "", true);
    // Whether a write meets the closed connection depends on timing, so the attempt is repeated.
    // Writing to a peer that is gone raises SIGPIPE, whose default action ends the process, unless
    // the server prevents that.
    for (int round = 0; round < 5; ++round) {
        int fd = th::unix_connect(srv.rpc_sock);
        ASSERT_GE(fd, 0);
        th::send_all(fd, req);
        ::close(fd);
    }
    // The repeated requests give a delayed failure time to show while checking that others are
    // still served. The loop stops once the server is gone, and the final check then reports it.
    for (int i = 0; i < 50 && srv.running(); ++i) {
        EXPECT_EQ(srv.http("GET", "/health").status, 200);
    }
    EXPECT_TRUE(srv.running());
}

}  // namespace
