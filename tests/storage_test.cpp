// The blob store: key containment (lexical and through links), the five operations, atomic writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "storage.hpp"
#include "support/harness.hpp"

namespace fs = std::filesystem;

namespace {

storage::Bytes bytes(const std::string& s) { return storage::Bytes(s.begin(), s.end()); }
std::string str(const storage::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const errors::Error& e) {
        return e.message;
    }
    return "";
}

struct Store {
    th::TempDir tmp;
    std::string root = tmp.path + "/files";
    std::string outside = tmp.path + "/outside";
    storage::LocalBackend be{root};
    Store() {
        fs::create_directories(root + "/a/b");
        fs::create_directories(outside + "/sub");
        std::ofstream(outside + "/secret") << "secret";
        fs::create_directory_symlink(outside, root + "/out");             // a link out of the root
        fs::create_symlink(outside + "/nowhere/x", root + "/dangling");  // a dangling link out of it
        fs::create_symlink("../../outside/none", root + "/a/rel");       // the same, relative
        fs::create_directory_symlink(root + "/a", root + "/in");          // a link that stays inside
        fs::create_symlink("b/new.txt", root + "/a/inner_dangling");     // dangling, but inside
        fs::create_symlink(root + "/loop1", root + "/loop2");
        fs::create_symlink(root + "/loop2", root + "/loop1");
    }
    std::string refused(const std::string& key) const {
        return "Path traversal detected: \"" + key + "\" escapes \"" + root + "\"";
    }
};

}  // namespace

TEST(StorageKeys, ContainmentTable) {
    Store s;
    struct Case {
        std::string key;
        std::string path;  // the path returned; empty: refused
    };
    const std::vector<Case> cases = {
        {"documents/1/body.md", s.root + "/documents/1/body.md"},
        {"a/b/../c.txt", s.root + "/a/c.txt"},  // one ".." after two parts stays inside
        {"x/y/../../z", s.root + "/z"},         // inside, directories missing
        {"./a/./b/f", s.root + "/a/b/f"},
        {"a//b///f", s.root + "/a/b/f"},
        {"in/b/f", s.root + "/in/b/f"},          // through a link that stays inside
        {"a/inner_dangling", s.root + "/a/inner_dangling"},
        {s.root + "/abs.txt", s.root + "/abs.txt"},  // an absolute key inside the root
        {"a/../../outside/secret", ""},              // climbs out, target exists
        {"../nothing/here", ""},                     // climbs out, nothing exists
        {"a/b/../../../x", ""},
        {"/etc/passwd", ""},       // absolute, outside
        {"/", ""},
        {"out/secret", ""},        // through a link out, file exists
        {"out/missing/deeper", ""},  // through a link out, rest missing
        {"out", ""},
        {"dangling", ""},          // a dangling link out of the root
        {"a/rel", ""},             // relative dangling link out
        {"in/../out/secret", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        if (c.path.empty()) {
            EXPECT_EQ(error_of([&] { s.be.full_path(c.key); }), s.refused(c.key));
        } else {
            EXPECT_EQ(s.be.full_path(c.key).string(), c.path);
        }
    }
    // Every operation refuses such a key and touches nothing outside.
    EXPECT_EQ(error_of([&] { s.be.put("dangling", bytes("x")); }), s.refused("dangling"));
    EXPECT_EQ(error_of([&] { s.be.get("out/secret"); }), s.refused("out/secret"));
    EXPECT_EQ(error_of([&] { s.be.del("out/secret"); }), s.refused("out/secret"));
    EXPECT_EQ(error_of([&] { s.be.exists("../outside"); }), s.refused("../outside"));
    EXPECT_EQ(error_of([&] { s.be.mkdir("out/newdir"); }), s.refused("out/newdir"));
    EXPECT_FALSE(fs::exists(s.outside + "/nowhere"));
    EXPECT_FALSE(fs::exists(s.outside + "/newdir"));
    EXPECT_TRUE(fs::exists(s.outside + "/secret"));
    // A link loop is an operating-system error, not a pass.
    EXPECT_EQ(error_of([&] { s.be.full_path("loop1/x"); }), errors::os_error_text(ELOOP));
}

// A read answers what the key names after the full check, whichever way the file is opened: links
// that stay inside (absolute, relative, or leaving by name and coming back) are followed, ".." climbs
// from a link's name and not from its target, and every way out is refused with the same text.
TEST(StorageKeys, GetFollowsTheContainmentRule) {
    Store s;
    fs::create_directories(s.root + "/a/b");
    std::ofstream(s.root + "/a/b/f") << "a/b/f";
    std::ofstream(s.root + "/a/f") << "a/f";
    std::ofstream(s.root + "/f") << "f";
    fs::create_directory_symlink(s.root + "/a/b", s.root + "/deep");  // absolute, inside
    fs::create_directory_symlink("a/b", s.root + "/rel_in");           // relative, inside
    fs::create_directory_symlink("../files/a", s.root + "/rel_back");  // out by name and back in
    fs::create_symlink("b/f", s.root + "/a/file_link");                // a link to a file, inside
    struct Case {
        std::string key;
        std::string answer;  // the content, or the error text
    };
    const std::vector<Case> cases = {
        {"a/b/f", "a/b/f"},
        {"a//b/f", "a/b/f"},
        {"a/b/f/", "a/b/f"},
        {"deep/f", "a/b/f"},
        {"rel_in/f", "a/b/f"},
        {"rel_back/f", "a/f"},
        {"a/file_link", "a/b/f"},
        {"in/b/f", "a/b/f"},
        {"deep/../f", "f"},
        {"rel_in/../f", "f"},
        {s.root + "/a/f", "a/f"},
        {"out/secret", s.refused("out/secret")},
        {"out/sub/../secret", s.refused("out/sub/../secret")},
        {"a/rel", s.refused("a/rel")},
        {"dangling", s.refused("dangling")},
        {"../outside/secret", s.refused("../outside/secret")},
        {s.tmp.path + "/outside/secret", s.refused(s.tmp.path + "/outside/secret")},
        {"loop1/x", errors::os_error_text(ELOOP)},
        {"a/b/missing", errors::os_error_text(ENOENT)},
        {"a/inner_dangling", errors::os_error_text(ENOENT)},
        {"a", errors::os_error_text(EISDIR)},
        {"", errors::os_error_text(EISDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::string got;
        try {
            got = str(s.be.get(c.key));
        } catch (const errors::Error& e) {
            got = e.message;
        }
        EXPECT_EQ(got, c.answer);
    }
}

TEST(StorageKeys, RefusalQuotesWithEscapes) {
    Store s;
    std::string key = "../a\"b\\c\nd\x01";
    EXPECT_EQ(error_of([&] { s.be.full_path(key); }),
              "Path traversal detected: \"../a\\\"b\\\\c\\nd\\u{1}\" escapes \"" + s.root + "\"");
}

TEST(StorageKeys, RootBehindALinkIsCanonical) {
    th::TempDir tmp;
    fs::create_directories(tmp.path + "/real/files");
    fs::create_directory_symlink(tmp.path + "/real", tmp.path + "/alias");
    storage::LocalBackend be(tmp.path + "/alias/files");
    EXPECT_EQ(be.full_path("k").string(), tmp.path + "/alias/files/k");
    EXPECT_EQ(error_of([&] { be.full_path("../x"); }),
              "Path traversal detected: \"../x\" escapes \"" + tmp.path + "/real/files\"");
}

TEST(StorageOps, PutGetDeleteExistsMkdir) {
    Store s;
    // put creates the missing directories.
    s.be.put("attachments/7/blob.bin", bytes(std::string("a\0b", 3)));
    EXPECT_EQ(str(s.be.get("attachments/7/blob.bin")), std::string("a\0b", 3));
    EXPECT_TRUE(s.be.exists("attachments/7/blob.bin"));
    EXPECT_TRUE(s.be.exists("attachments/7"));  // a directory exists too
    // An empty blob is a blob.
    s.be.put("empty", {});
    EXPECT_TRUE(s.be.get("empty").empty());
    // The ".." form works on the resolved path.
    s.be.put("a/b/../c.txt", bytes("c"));
    EXPECT_EQ(str(s.be.get("a/c.txt")), "c");

    s.be.del("attachments/7/blob.bin");
    EXPECT_FALSE(s.be.exists("attachments/7/blob.bin"));
    EXPECT_TRUE(fs::is_directory(s.root + "/attachments/7"));  // emptied directories stay

    // Missing blobs.
    EXPECT_EQ(error_of([&] { s.be.get("attachments/7/blob.bin"); }), errors::os_error_text(ENOENT));
    EXPECT_EQ(error_of([&] { s.be.get("no/such/dir/file"); }).rfind("No such file", 0), 0u);
    EXPECT_NO_THROW(s.be.del("attachments/7/blob.bin"));
    EXPECT_NO_THROW(s.be.del("no/such/dir/file"));
    EXPECT_FALSE(s.be.exists("no/such/dir/file"));

    // A directory is not a blob.
    EXPECT_EQ(error_of([&] { s.be.get("a"); }), errors::os_error_text(EISDIR));
    EXPECT_EQ(error_of([&] { s.be.del("a/b"); }), errors::os_error_text(EISDIR));

    s.be.mkdir("m/n/o");
    EXPECT_TRUE(fs::is_directory(s.root + "/m/n/o"));
    EXPECT_NO_THROW(s.be.mkdir("m/n/o"));
    s.be.put("file", bytes("f"));
    EXPECT_EQ(error_of([&] { s.be.mkdir("file"); }), errors::os_error_text(EEXIST));
    EXPECT_EQ(error_of([&] { s.be.put("file/under", bytes("x")); }), errors::os_error_text(EEXIST));
}

// open_read answers what get reads, under the same key rules, and keeps the bytes it opened.
TEST(StorageOps, OpenReadIsGetWithoutTheCopy) {
    Store s;
    s.be.put("attachments/7/blob.bin", bytes(std::string("a\0b", 3)));
    s.be.put("empty", {});
    ASSERT_EQ(::mkfifo((s.root + "/fifo").c_str(), 0600), 0);
    auto read_all = [](const storage::OpenBlob& b) {
        std::string out(b.size() + 1, '\0');  // one byte more: the size is all there is
        const ssize_t n = ::pread(b.fd(), out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    };
    struct Case {
        std::string key;
        std::string error;  // empty: opens, with get's bytes
    };
    const std::vector<Case> cases = {
        {"attachments/7/blob.bin", ""},
        {"in/../attachments/7/blob.bin", ""},
        {"empty", ""},
        {"missing", errors::os_error_text(ENOENT)},
        {"a", errors::os_error_text(EISDIR)},
        {"fifo", errors::os_error_text(EINVAL)},  // refused, without waiting for a writer
        {"out/secret", s.refused("out/secret")},
        {"dangling", s.refused("dangling")},
        {"../outside/secret", s.refused("../outside/secret")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        if (!c.error.empty()) {
            EXPECT_EQ(error_of([&] { s.be.open_read(c.key); }), c.error);
            continue;
        }
        const storage::OpenBlob b = s.be.open_read(c.key);
        ASSERT_TRUE(b.is_open());
        EXPECT_EQ(read_all(b), str(s.be.get(c.key)));
        EXPECT_EQ(b.size(), s.be.get(c.key).size());
    }

    // Replaced or removed after the open, the opened bytes stay readable; a moved-from value owns nothing.
    storage::OpenBlob b = s.be.open_read("attachments/7/blob.bin");
    s.be.put("attachments/7/blob.bin", bytes("new"));
    EXPECT_EQ(read_all(b), std::string("a\0b", 3));
    storage::OpenBlob moved = std::move(b);
    EXPECT_FALSE(b.is_open());
    s.be.del("attachments/7/blob.bin");
    EXPECT_EQ(read_all(moved), std::string("a\0b", 3));
}

// A stamp names the very file open_read opened, as it was: a replaced, rewritten, retimed or
// removed blob has another one, and what the stamp cannot be told for has none.
TEST(StorageOps, StampChangesWithTheFile) {
    Store s;
    s.be.put("documents/1.md", bytes("abcd"));
    ASSERT_EQ(::mkfifo((s.root + "/fifo").c_str(), 0600), 0);
    const storage::FileStamp opened = s.be.open_read("documents/1.md").stamp();
    EXPECT_EQ(opened.size, 4u);
    EXPECT_EQ(s.be.stamp("documents/1.md"), opened);
    EXPECT_EQ(s.be.stamp("in/../documents/1.md"), std::nullopt);  // not a plain key
    for (const char* key : {"missing", "a", "fifo"}) EXPECT_EQ(s.be.stamp(key), std::nullopt) << key;

    const std::string path = s.root + "/documents/1.md";
    struct Change {
        std::string what;
        std::function<void()> change;
    };
    const std::vector<Change> changes = {
        {"replaced", [&] { s.be.put("documents/1.md", bytes("abcd")); }},
        {"written in place, same size", [&] { std::ofstream(path, std::ios::binary) << "wxyz"; }},
        {"written in place, times put back",
         [&] {
             struct stat st{};
             ASSERT_EQ(::stat(path.c_str(), &st), 0);
             std::ofstream(path, std::ios::binary) << "1234";
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         }},
        {"grown", [&] { std::ofstream(path, std::ios::app) << "e"; }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        const auto before = s.be.stamp("documents/1.md");
        ASSERT_TRUE(before);
        // Times move in coarse steps: wait until a change can show in them.
        for (int i = 0; i < 2000 && s.be.stamp("documents/1.md") == before; ++i) {
            c.change();
            if (s.be.stamp("documents/1.md") != before) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto after = s.be.stamp("documents/1.md");
        ASSERT_TRUE(after);
        EXPECT_NE(*after, *before);
        EXPECT_EQ(s.be.open_read("documents/1.md").stamp(), *after);
    }
    s.be.del("documents/1.md");
    EXPECT_EQ(s.be.stamp("documents/1.md"), std::nullopt);
}

// Recent entries: handed out for the stamp they were kept with only, never kept for a file
// changed too recently for its times to tell, and bounded in bytes, the least recently kept going.
TEST(StorageRecent, HandsOutOnlyWhatItsStampStillNames) {
    storage::RecentBlobs recent(2000, 600);
    const storage::FileStamp settled{1, 10, 4, 1'000'000'000, 1'000'000'000};
    auto text_of = [&](const std::string& key, const storage::FileStamp& stamp) -> std::optional<std::string> {
        std::string out = ">";
        if (!recent.append_if(key, stamp, out)) return std::nullopt;
        return out;
    };
    recent.keep("a", settled, "\"A\"");
    EXPECT_TRUE(recent.holds("a"));
    EXPECT_EQ(text_of("a", settled), ">\"A\"");
    const auto other = [&](auto change) {
        storage::FileStamp s = settled;
        change(s);
        return s;
    };
    for (const auto& stamp : {other([](auto& s) { s.dev = 2; }), other([](auto& s) { s.ino = 11; }),
                              other([](auto& s) { s.size = 5; }), other([](auto& s) { s.mtime_ns += 1; }),
                              other([](auto& s) { s.ctime_ns += 1; })})
        EXPECT_EQ(text_of("a", stamp), std::nullopt);
    EXPECT_EQ(text_of("b", settled), std::nullopt);

    // Kept again for a newer file: only the newer one is handed out.
    const auto newer = other([](auto& s) { s.ino = 12; });
    recent.keep("a", newer, "\"A2\"");
    EXPECT_EQ(text_of("a", settled), std::nullopt);
    EXPECT_EQ(text_of("a", newer), ">\"A2\"");

    // Changed just now, or too large: not kept.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    recent.keep("fresh", other([&](auto& s) { s.ctime_ns = now_ns; }), "\"x\"");
    recent.keep("fresh mtime", other([&](auto& s) { s.mtime_ns = now_ns; }), "\"x\"");
    recent.keep("large", settled, std::string(601, 'x'));
    for (const char* key : {"fresh", "fresh mtime", "large"}) EXPECT_FALSE(recent.holds(key)) << key;

    // 2000 bytes hold three entries of 500 with their keys and bookkeeping, not four.
    for (const char* key : {"k1", "k2", "k3", "k4"}) recent.keep(key, settled, std::string(500, 'v'));
    EXPECT_FALSE(recent.holds("a"));
    EXPECT_FALSE(recent.holds("k1"));
    for (const char* key : {"k2", "k3", "k4"}) EXPECT_TRUE(recent.holds(key)) << key;
}

// Reads keep the root open; when the root is replaced under the store, a read after the next write
// or miss answers from the directory that the root's path names, as the writes do.
TEST(StorageOps, ReadsFollowAReplacedRoot) {
    struct Case {
        std::string name;
        std::function<void(Store&)> change;
        std::string answer;  // of get("k"): the content, or the error text
    };
    auto remake = [](Store& s) {
        fs::remove_all(s.root);
        fs::create_directories(s.root);
    };
    auto move_aside = [](Store& s) { fs::rename(s.root, s.root + ".old"); };
    const std::vector<Case> cases = {
        {"removed and made again", [&](Store& s) { remake(s); std::ofstream(s.root + "/k") << "new"; }, "new"},
        {"removed and made again without the blob", remake, errors::os_error_text(ENOENT)},
        {"moved aside, then written", [&](Store& s) { move_aside(s); s.be.put("k", bytes("new")); }, "new"},
        {"moved aside, then deleted", [&](Store& s) { move_aside(s); s.be.del("k"); }, errors::os_error_text(ENOENT)},
        {"moved aside, then another blob written",
         [&](Store& s) { move_aside(s); s.be.put("other", bytes("x")); }, errors::os_error_text(ENOENT)},
        {"moved aside, then made again", [&](Store& s) { move_aside(s); s.be.mkdir(""); }, errors::os_error_text(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        s.be.put("k", bytes("old"));
        ASSERT_EQ(str(s.be.get("k")), "old");
        c.change(s);
        std::string got;
        try {
            got = str(s.be.get("k"));
        } catch (const errors::Error& e) {
            got = e.message;
        }
        EXPECT_EQ(got, c.answer);
    }
}

TEST(StorageOps, PutIsAtomic) {
    Store s;
    s.be.put("documents/1.md", bytes("old"));
    // A second name for the old file: an in-place write would change it too.
    fs::create_hard_link(s.root + "/documents/1.md", s.tmp.path + "/old-view");
    s.be.put("documents/1.md", bytes("new content"));
    EXPECT_EQ(str(s.be.get("documents/1.md")), "new content");
    EXPECT_EQ(th::read_file(s.tmp.path + "/old-view"), "old");

    // A put that cannot finish (the key is a non-empty directory) leaves no temporary file behind.
    s.be.put("documents/dir/inner", bytes("i"));
    EXPECT_FALSE(error_of([&] { s.be.put("documents/dir", bytes("x")); }).empty());
    EXPECT_EQ(str(s.be.get("documents/dir/inner")), "i");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(s.root + "/documents")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1.md", "dir"}));

    // A link inside the root is replaced, never written through.
    s.be.put("a/inner_dangling", bytes("link"));
    EXPECT_FALSE(fs::is_symlink(s.root + "/a/inner_dangling"));
    EXPECT_FALSE(fs::exists(s.root + "/a/b/new.txt"));
    EXPECT_EQ(str(s.be.get("a/inner_dangling")), "link");

    // The root itself is no blob.
    EXPECT_EQ(error_of([&] { s.be.put("", bytes("x")); }), errors::os_error_text(EISDIR));
    EXPECT_EQ(error_of([&] { s.be.put("a/..", bytes("x")); }), errors::os_error_text(EISDIR));
}

// A write stages its temporary file in the one staging folder inside the root, never beside the
// blob, and leaves nothing there once it returned or failed.
TEST(StorageOps, WritesStageInsideTheRootAndLeaveNothing) {
    Store s;
    const std::string staging = s.root + "/.tmp";
    EXPECT_EQ(s.be.staging(), staging);
    s.be.put("documents/1/1.md", bytes("body"));
    s.be.put("documents/1/1.md", bytes("body 2"));
    EXPECT_FALSE(error_of([&] { s.be.put("a", bytes("x")); }).empty());  // a directory is in the way
    EXPECT_TRUE(fs::is_directory(staging));
    EXPECT_TRUE(fs::is_empty(staging));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(s.root + "/documents/1")) names.push_back(e.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"1.md"}));
    EXPECT_EQ(str(s.be.get("documents/1/1.md")), "body 2");
}

TEST(StorageOps, BuildBackendCreatesTheFilesDirectory) {
    th::TempDir tmp;
    auto be = storage::build_backend(tmp.path);
    EXPECT_TRUE(fs::is_directory(tmp.path + "/mirn/var/data/mirn_tavrin/files"));
    auto* local = dynamic_cast<storage::LocalBackend*>(be.get());
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->root.string(), tmp.path + "/mirn/var/data/mirn_tavrin/files");
    be->put("documents/x.md", bytes("x"));
    EXPECT_EQ(th::read_file(tmp.path + "/mirn/var/data/mirn_tavrin/files/documents/x.md"), "x");

    std::string blocker = tmp.path + "/blocked";
    std::ofstream(blocker) << "a file where a directory should be";
    EXPECT_EQ(error_of([&] { storage::build_backend(blocker); }), errors::os_error_text(ENOTDIR));
}

// The start-up line of the store, with and without SARVEL_DEBUG; the store is the same in both cases.
TEST(StorageServer, StartupLineFollowsSarvelDebug) {
    struct Case {
        std::optional<std::string> value;
        std::string line;
    };
    const std::vector<Case> cases = {
        {std::string("1"), " INFO mirn_tavrin_server::storage: Storage: local filesystem at "},
        {std::string("true"), " WARN mirn_tavrin_server::storage: WebDAV not available, falling back to local storage at "},
        {std::nullopt, " WARN mirn_tavrin_server::storage: WebDAV not available, falling back to local storage at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        th::ServerOptions opts;
        opts.env["SARVEL_DEBUG"] = c.value;
        th::Server s(opts);
        EXPECT_TRUE(s.wait_for_log(c.line + s.data_dir + "/files\n")) << s.out();
        EXPECT_TRUE(fs::is_directory(s.data_dir + "/files"));
    }
}

// What a killed write left in the staging folder is gone once the server has started; the blobs
// beside it stay.
TEST(StorageServer, StartUpRemovesLeftTemporaryFiles) {
    th::TempDir home;
    const std::string files = home.path + "/mirn/var/data/mirn_tavrin/files";
    fs::create_directories(files + "/.tmp/nested");
    fs::create_directories(files + "/documents/1");
    std::ofstream(files + "/.tmp/.1.md.tmp-4242-0") << std::string(4096, 'x');
    std::ofstream(files + "/.tmp/nested/left") << "x";
    std::ofstream(files + "/documents/1/1.md") << "kept";
    th::ServerOptions opts;
    opts.home = home.path;
    th::Server srv(opts);
    EXPECT_FALSE(fs::exists(files + "/.tmp/.1.md.tmp-4242-0"));
    EXPECT_FALSE(fs::exists(files + "/.tmp/nested"));
    EXPECT_EQ(th::read_file(files + "/documents/1/1.md"), "kept");
}
