// The CPU count the cgroup v2 quotas allow, read from a cgroup tree built in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fsutil.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;

// A file's content that stands for a directory in its place: a cpu.max that cannot be read.
constexpr const char* kDirectory = "<directory>";

// Each row builds its own cgroup tree and membership file. The expected count is the tightest
// quota found on the way from the root to the process's own group, where quota divided by period
// is rounded up and is at least 1: "100001 50000" is just over 2 CPUs and gives 3, "1000 100000"
// is 0.01 and gives 1. Levels that say max, are malformed or have no cpu.max set no limit, so the
// row with nine bad levels still gets 6 from its root.
TEST(CpuQuota, Cases) {
    struct C {
        const char* name;
        const char* membership;                                // nullptr: no membership file
        std::vector<std::pair<std::string, std::string>> files;  // under the temporary folder; the root is "root"
        // nullopt means no limit was found, which is also expected when the path climbs out of the
        // root, even if the root itself holds a valid quota.
        std::optional<unsigned> cpus;
    } cases[] = {
        {"no 0:: line", "12:cpu,cpuacct:/system.slice/a.service\n1:name=systemd:/system.slice/a.service\n",
         {{"root/cpu.max", "100000 100000"}, {"root/system.slice/a.service/cpu.max", "100000 100000"}},
         std::nullopt},
        {"no membership file", nullptr, {{"root/cpu.max", "100000 100000"}}, std::nullopt},
        {"root only", "0::/\n", {{"root/cpu.max", "300000 100000"}}, 3},
        {"0:: line after v1 lines", "3:memory:/x\n0::/a.service\n",
         {{"root/cpu.max", "max 100000"}, {"root/a.service/cpu.max", "400000 100000"}}, 4},
        {"tighter one lower down", "0::/system.slice/a.service\n",
         {{"root/cpu.max", "800000 100000"},
          {"root/system.slice/cpu.max", "400000 100000"},
          {"root/system.slice/a.service/cpu.max", "200000 100000"}},
         2},
        {"tighter one higher up", "0::/system.slice/a.service\n",
         {{"root/cpu.max", "max 100000"},
          {"root/system.slice/cpu.max", "300000 100000"},
          {"root/system.slice/a.service/cpu.max", "max 100000"}},
         3},
        {"max everywhere", "0::/system.slice/a.service\n",
         {{"root/cpu.max", "max 100000"},
          {"root/system.slice/cpu.max", "max 100000"},
          {"root/system.slice/a.service/cpu.max", "max 100000"}},
         std::nullopt},
        {"rounded up", "0::/a.service\n", {{"root/a.service/cpu.max", "150000 100000\n"}}, 2},
        {"at least one", "0::/a.service\n", {{"root/a.service/cpu.max", "1000 100000"}}, 1},
        {"other period", "0::/a.service\n", {{"root/a.service/cpu.max", "100001 50000"}}, 3},
        {"missing middle level and missing leaf folder", "0::/system.slice/gone/a.service\n",
         {{"root/cpu.max", "500000 100000"}, {"root/system.slice/gone/cpu.max", "200000 100000"}}, 2},
        {"malformed levels are no limit", "0::/a/b/c/d/e/f/g/h/i\n",
         {{"root/cpu.max", "600000 100000"},
          {"root/a/cpu.max", "abc 100000"},
          {"root/a/b/cpu.max", "100000"},
          {"root/a/b/c/cpu.max", "100000 0"},
          {"root/a/b/c/d/cpu.max", "0 100000"},
          {"root/a/b/c/d/e/cpu.max", "-100000 100000"},
          {"root/a/b/c/d/e/f/cpu.max", "100000 100000 100000"},
          {"root/a/b/c/d/e/f/g/cpu.max", ""},
          {"root/a/b/c/d/e/f/g/h/cpu.max", "100000x 100000"},
          {"root/a/b/c/d/e/f/g/h/i/cpu.max", kDirectory}},
         6},
        {"malformed everywhere", "0::/a\n", {{"root/cpu.max", "1.5 100000"}, {"root/a/cpu.max", "max"}},
         std::nullopt},
        {"path leaving the root", "0::/../outside\n",
         {{"root/cpu.max", "max 100000"}, {"outside/cpu.max", "100000 100000"}}, std::nullopt},
        {"path leaving the root from below", "0::/a/../../outside\n",
         {{"root/cpu.max", "400000 100000"}, {"root/a/cpu.max", "200000 100000"}, {"outside/cpu.max", "100000 100000"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each row, so no cpu.max of an earlier row can lower a later result.
        th::TempDir tmp;
        const fs::path base(tmp.path);
        // The "outside" folder of the escape rows lies beside this root, with a quota of one CPU:
        // following ".." out of the root would show up as 1 instead of nullopt.
        fs::create_directories(base / "root");
        for (const auto& [rel, content] : c.files) {
            const fs::path file = base / rel;
            // Parents are created without a cpu.max of their own, which is how
            // "root/system.slice/gone/cpu.max" leaves system.slice as a level with no quota file.
            fs::create_directories(file.parent_path());
            // Reading a directory fails whatever the user's permissions, so this case also holds
            // when the tests run as root.
            if (content == kDirectory) {
                fs::create_directory(file);
                continue;
            }
            // The temporary stream is closed at the end of the statement, so the content is on
            // file before the limit is read. Empty content still creates an empty file.
            std::ofstream(file) << content;
        }
        const std::string membership = (base / "cgroup").string();
        if (c.membership) std::ofstream(membership) << c.membership;
        // The membership path is passed even when no file was written there, which is the "no
        // membership file" case.
        EXPECT_EQ(fsutil::cgroup_cpu_limit((base / "root").string(), membership), c.cpus);
    }
}

}  // namespace
