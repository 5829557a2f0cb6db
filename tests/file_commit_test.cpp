// Document bodies and attachment blobs change only with their commit: a kill -9 at any moment
// leaves every document as one call's title and body with every acknowledged call there, a reader
// never pairs a title with another version's body, a failed commit changes no file, and moves that
// a kill cut short are finished at the next start.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "db.hpp"
#include "handlers/attachment.hpp"
#include "handlers/document.hpp"
#include "handlers/permissions.hpp"
#include "json_text.hpp"
#include "rpc_error.hpp"
#include "storage.hpp"
#include "support/fault_vfs.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A body that names its title, long enough that writing it is not instant.
std::string body_for(const std::string& title) {
    std::string out = "body of " + title + "\n";
    while (out.size() < 4096) out += "padding " + title + "\n";
    return out;
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

json result_of(const json& reply) {
    EXPECT_TRUE(reply.contains("result")) << reply;
    return reply.value("result", json());
}

// Every regular file under `dir`, relative to `root`.
std::set<std::string> files_under(const fs::path& root, const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::exists(root / dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root / dir))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
    return out;
}

struct Acked {
    std::mutex m;
    std::map<uint64_t, int> own_version;            // document -> last acknowledged version
    std::set<std::string> shared_titles;            // every title sent to the shared document
    std::map<uint64_t, std::string> created;        // document -> title
    std::map<uint64_t, std::string> uploaded;       // attachment -> content
    std::atomic<size_t> count{0};
};

// What a restarted server's files and rows say after a kill.
void check_after_kill(const th::Server& srv, Acked& acked, uint64_t shared_doc) {
    const fs::path files = fs::path(srv.data_dir) / "files";
    auto c = db::Connection::open_read_only(srv.db_path);
    std::set<std::string> referenced;
    std::map<uint64_t, std::string> titles;
    {
        auto st = c.prepare("SELECT id, json_extract(data, '$.title'), json_extract(data, '$.storage_path') FROM documents");
        while (st.step()) {
            const uint64_t id = st.get_u64(0);
            const std::string title = st.get_text(1), key = st.get_text(2);
            titles[id] = title;
            referenced.insert(key);
            EXPECT_EQ(file_text(files / key), body_for(title)) << "document " << id << " titled " << title;
        }
    }
    std::map<uint64_t, std::string> blobs;
    {
        auto st = c.prepare("SELECT id, json_extract(data, '$.storage_path') FROM attachments");
        while (st.step()) {
            const std::string key = st.get_text(1);
            referenced.insert(key);
            blobs[st.get_u64(0)] = file_text(files / key);
        }
    }
    std::lock_guard l(acked.m);
    for (const auto& [id, version] : acked.own_version) {
        const std::string prefix = "own " + std::to_string(id) + " v";
        ASSERT_EQ(titles[id].rfind(prefix, 0), 0u) << titles[id];
        EXPECT_GE(std::stoi(titles[id].substr(prefix.size())), version) << "an acknowledged update of " << id << " is gone";
    }
    EXPECT_TRUE(titles[shared_doc] == "shared v0" || acked.shared_titles.count(titles[shared_doc])) << titles[shared_doc];
    for (const auto& [id, title] : acked.created) EXPECT_EQ(titles[id], title) << "acknowledged document " << id;
    for (const auto& [id, content] : acked.uploaded) EXPECT_EQ(blobs[id], content) << "acknowledged upload " << id;
    // A file comes into place only with its row: nothing stands there that no row names.
    for (const auto& f : files_under(files, "documents")) EXPECT_TRUE(referenced.count(f)) << "orphan " << f;
    for (const auto& f : files_under(files, "attachments")) EXPECT_TRUE(referenced.count(f)) << "orphan " << f;
    EXPECT_TRUE(files_under(files, ".tmp").empty());
}

TEST(FileCommitServer, KillNineLeavesEveryDocumentAndUploadAsOneAcknowledgedCall) {
    th::ServerOptions opts;
    opts.args = {"--auth-mode", "dev"};
    opts.env["SPDLOG_LEVEL"] = "error";
    th::TempDir home;  // outlives every server started on it
    opts.home = home.path;
    auto srv = std::make_unique<th::Server>(opts);
    auto create = [&](const std::string& title) {
        return result_of(srv->rpc("document.create", {{"workspace_id", 7}, {"title", title}, {"content", body_for(title)}}))
            .at("id")
            .get<uint64_t>();
    };
    Acked acked;
    std::vector<uint64_t> own;
    for (int i = 0; i < 4; ++i) {
        own.push_back(create("own pending"));
        const std::string title = "own " + std::to_string(own.back()) + " v0";
        result_of(srv->rpc("document.update", {{"id", own.back()}, {"title", title}, {"content", body_for(title)}}));
        acked.own_version[own.back()] = 0;
    }
    const uint64_t shared = create("shared v0");

    constexpr int ROUNDS = 4;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        // The kinds of writer: each owns a document, shares one, creates documents or uploads.
        for (int w = 0; w < 16; ++w)
            writers.emplace_back([&, w] {
                const std::string tag = std::to_string(round) + "-" + std::to_string(w);
                for (int i = 1; !stop.load(); ++i) {
                    try {
                        const int kind = w % 4;
                        if (kind == 0) {
                            const uint64_t id = own[static_cast<size_t>(w / 4)];
                            const int version = round * 100000 + i;
                            const std::string title = "own " + std::to_string(id) + " v" + std::to_string(version);
                            json r = srv->rpc("document.update", {{"id", id}, {"title", title}, {"content", body_for(title)}});
                            if (!r.contains("result")) continue;
                            std::lock_guard l(acked.m);
                            acked.own_version[id] = version;
                        } else if (kind == 1) {
                            const std::string title = "shared " + tag + " " + std::to_string(i);
                            {
                                std::lock_guard l(acked.m);
                                acked.shared_titles.insert(title);  // sent counts: it may commit unanswered
                            }
                            json r = srv->rpc("document.update", {{"id", shared}, {"title", title}, {"content", body_for(title)}});
                            if (!r.contains("result")) continue;
                        } else if (kind == 2) {
                            const std::string title = "new " + tag + " " + std::to_string(i);
                            json r = srv->rpc("document.create", {{"workspace_id", 7}, {"title", title}, {"content", body_for(title)}});
                            if (!r.contains("result")) continue;
                            std::lock_guard l(acked.m);
                            acked.created[r["result"]["id"].get<uint64_t>()] = title;
                        } else {
                            const std::string content = body_for("upload " + tag + " " + std::to_string(i));
                            json r = srv->rpc("attachment.upload",
                                              {{"workspace_id", 7},
                                               {"filename", "f" + tag + ".txt"},
                                               {"data", handlers::attachment::encode_base64(
                                                            storage::Bytes(content.begin(), content.end()))}});
                            if (!r.contains("result")) continue;
                            std::lock_guard l(acked.m);
                            acked.uploaded[r["result"]["id"].get<uint64_t>()] = content;
                        }
                        ++acked.count;
                    } catch (const std::exception&) {
                        return;  // the server is gone
                    }
                }
            });
        const size_t target = acked.count.load() + 200;
        EXPECT_TRUE(th::reaches(acked.count, target)) << "no write acknowledged for a long time, at " << acked.count.load()
                                                  << " of " << target;
        srv->kill();
        stop = true;
        for (auto& t : writers) t.join();
        srv.reset();
        srv = std::make_unique<th::Server>(opts);
        check_after_kill(*srv, acked, shared);
        if (HasFatalFailure()) return;
    }
}

TEST(FileCommitServer, EveryReadPairsATitleWithItsOwnBody) {
    th::ServerOptions opts;
    opts.args = {"--auth-mode", "dev"};
    opts.env["SPDLOG_LEVEL"] = "error";
    th::Server srv(opts);
    const uint64_t id = result_of(srv.rpc("document.create", {{"workspace_id", 3}, {"title", "t0"}, {"content", body_for("t0")}}))
                            .at("id")
                            .get<uint64_t>();
    constexpr int WRITERS = 4, READERS = 4, READS_EACH = 100;
    std::atomic<int> readers_left{READERS};
    std::atomic<size_t> writes{0};
    std::vector<std::string> mismatches, failures;
    std::mutex m;
    const auto fail = [&](const std::string& what) {
        std::lock_guard l(m);
        failures.push_back(what);
    };
    std::vector<std::thread> threads;
    // The writers go on until every reader is done, so each read may meet a commit in progress.
    for (int w = 0; w < WRITERS; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; readers_left.load() > 0; ++i) {
                const std::string title = "t" + std::to_string(w) + "-" + std::to_string(i);
                try {
                    const json r = srv.rpc("document.update", {{"id", id}, {"title", title}, {"content", body_for(title)}});
                    if (!r.contains("result")) return fail("update " + title + ": " + r.dump());
                } catch (const std::exception& e) {
                    return fail("update " + title + ": " + e.what());
                }
                ++writes;
            }
        });
    // Before its k-th read a reader waits for k acknowledged writes: the reads span many versions
    // however the machine schedules the threads.
    for (int r = 0; r < READERS; ++r)
        threads.emplace_back([&] {
            for (int k = 0; k < READS_EACH; ++k) {
                if (!th::reaches(writes, static_cast<size_t>(k))) {
                    fail("the writes stopped at " + std::to_string(writes.load()));
                    break;
                }
                json doc;
                try {
                    doc = result_of(srv.rpc("document.get", {{"id", id}, {"include_content", true}}));
                } catch (const std::exception& e) {
                    fail(std::string("get: ") + e.what());
                    break;
                }
                if (doc.is_null()) break;
                if (doc["content"] != body_for(doc["title"].get<std::string>())) {
                    std::lock_guard l(m);
                    mismatches.push_back(doc["title"].get<std::string>());
                }
            }
            --readers_left;
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, e.g. " << failures.front();
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " answers paired a title with another body, e.g. "
                                    << (mismatches.empty() ? "" : mismatches.front());
}

// ---- in process: a commit that fails, and moves finished at start ----

struct LocalServer {
    th::TempDir tmp;
    std::shared_ptr<AppState> state;
    fs::path files;
    LocalServer() {
        handlers::permissions::init_dev_mode(true);
        constexpr uint64_t unlimited = 1'000'000'000;
        state = std::make_shared<AppState>(db::open(tmp.path + "/sarvel.db"), storage::build_backend(tmp.path),
                                           json::object(),
                                           rate_limit::RateLimiter::new_tiered(unlimited, unlimited, unlimited, unlimited),
                                           std::make_shared<fanout::EventBus>(1024), std::chrono::steady_clock::now(),
                                           true, false);
        files = storage::files_root(tmp.path);
    }
    std::map<std::string, std::string> snapshot() {
        std::map<std::string, std::string> out;
        for (const auto& dir : {"documents", "attachments", ".tmp"})
            for (const auto& f : files_under(files, dir)) out[f] = file_text(files / f);
        return out;
    }
};

TEST(FileCommitLocal, FailedCommitAnswersEveryCallAnErrorAndChangesNoFile) {
    ASSERT_TRUE(th::use_fault_vfs());
    LocalServer s;
    const json doc = handlers::document::create(*s.state, {{"workspace_id", 1}, {"title", "v0"}, {"content", body_for("v0")}});
    const uint64_t id = doc["id"].get<uint64_t>();
    const auto before = s.snapshot();

    db::Writer& w = s.state->db->writer();
    std::atomic<int> errors{0}, successes{0};
    std::vector<std::thread> calls;
    const std::string content = body_for("blob");
    const std::vector<std::function<json()>> work = {
        [&] { return handlers::document::update(*s.state, {{"id", id}, {"title", "v1"}, {"content", body_for("v1")}}); },
        [&] { return handlers::document::update(*s.state, {{"id", id}, {"title", "v2"}, {"content", body_for("v2")}}); },
        [&] { return handlers::document::update(*s.state, {{"id", id}, {"title", "v3"}}); },
        [&] { return handlers::document::create(*s.state, {{"workspace_id", 1}, {"title", "n"}, {"content", "new"}}); },
        [&] { return handlers::document::create(*s.state, {{"workspace_id", 2}, {"title", "m"}, {"content", "new"}}); },
        [&] {
            return handlers::attachment::upload(
                *s.state, {{"workspace_id", 1},
                           {"filename", "a.txt"},
                           {"data", handlers::attachment::encode_base64(storage::Bytes(content.begin(), content.end()))}});
        },
    };
    {
        // Every call below queues while the writer is kept busy, and joins the next batch, whose
        // first job makes its commit fail.
        th::WriterBlock block(w);
        EXPECT_TRUE(w.submit(
            [](db::Job& job) {
                th::fail_wal_writes = true;
                job->exec("CREATE TABLE IF NOT EXISTS scratch (v)");
            },
            [](std::exception_ptr) {}));
        for (const auto& call : work)
            calls.emplace_back([&, call] {
                try {
                    call();
                    ++successes;
                } catch (const RpcError&) {
                    ++errors;
                }
            });
        EXPECT_TRUE(th::eventually([&] { return w.queued() == work.size() + 1; }));
    }
    for (auto& t : calls) t.join();
    th::fail_wal_writes = false;
    EXPECT_EQ(successes.load(), 0);
    EXPECT_EQ(errors.load(), 6);
    EXPECT_EQ(s.snapshot(), before);  // no body changed, no blob came, no staged file stayed

    // The ids the failed batch had taken are handed out again: their files are the new calls' own.
    const json again = handlers::document::create(*s.state, {{"workspace_id", 1}, {"title", "ok"}, {"content", "fresh"}});
    EXPECT_EQ(file_text(s.files / again["storage_path"].get<std::string>()), "fresh");
    handlers::document::update(*s.state, {{"id", id}, {"title", "v4"}, {"content", body_for("v4")}});
    const json got = json::parse(json_text::dump(handlers::document::get(*s.state, {{"id", id}, {"include_content", true}})));
    EXPECT_EQ(got["title"], "v4");
    EXPECT_EQ(got["content"], body_for("v4"));
}

// What a kill right after commits leaves: moves recorded in file_moves, in commit order, some of
// them done. Per key, the start finishes the newest recorded move whose staged file is still there,
// removes older staged versions, never puts an older version over a newer one, and forgets the
// moves it finished; staged files no record names are removed.
TEST(FileCommitLocal, MovesACrashCutShortAreFinishedAtStartNewestFirst) {
    struct Move {
        std::string content;
        bool staged_left;  // false: moved before the kill, its staged file gone
    };
    struct Case {
        const char* name;
        std::vector<Move> moves;  // of one key, in commit order
        std::optional<std::string> blob_before;
        std::string blob_after;
    };
    const std::vector<Case> cases = {
        {"the newest staged file is there: it wins", {{"one", true}, {"two", true}}, std::nullopt, "two"},
        {"the newest moved already, an older staged file left", {{"one", true}, {"two", false}}, "two", "two"},
        {"the newest staged file is there, over an older blob", {{"one", false}, {"two", true}}, "one", "two"},
        {"every move done before the kill", {{"one", false}, {"two", false}}, "two", "two"},
        {"a single move cut short", {{"x", true}}, std::nullopt, "x"},
        {"a single move done before the kill", {{"moved", false}}, "moved", "moved"},
    };
    th::TempDir tmp;
    const std::string path = tmp.path + "/sarvel.db";
    const fs::path files = storage::files_root(tmp.path);
    const auto key_of = [](size_t i) { return "documents/1/" + std::to_string(i) + ".md"; };
    std::vector<std::string> staged_names;
    {
        db::open(path);
        auto store = storage::build_backend(tmp.path);
        store->stage(storage::Bytes{'s'});  // of a call that never committed
        auto c = db::Connection::open_file(path);
        for (size_t i = 0; i < cases.size(); ++i) {
            for (const Move& m : cases[i].moves) {
                const std::string staged = m.staged_left ? store->stage(storage::Bytes(m.content.begin(), m.content.end()))
                                                         : "gone-" + std::to_string(staged_names.size());
                staged_names.push_back(staged);
                c.prepare("INSERT INTO file_moves (staged, target) VALUES (?1, ?2)").bind(1, staged).bind(2, key_of(i)).run();
            }
            if (cases[i].blob_before) {
                fs::create_directories((files / key_of(i)).parent_path());
                std::ofstream(files / key_of(i)) << *cases[i].blob_before;
            }
        }
    }
    auto database = db::open(path);
    auto store = storage::build_backend(tmp.path);
    database->writer().attach_files(store.get());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(file_text(files / key_of(i)), cases[i].blob_after);
    }
    for (const auto& staged : staged_names) EXPECT_FALSE(store->staged_exists(staged)) << staged;
    EXPECT_TRUE(files_under(files, ".tmp").empty());
    auto r = database->read();
    auto st = r->prepare("SELECT COUNT(*) FROM file_moves");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_int64(0), 0);
}

// A recorded move the start cannot finish makes it fail with an error naming the file, and keeps
// the record and its staged file: the next start, once the obstacle is gone, finishes it.
TEST(FileCommitLocal, MoveTheStartCannotFinishFailsItAndStaysRecorded) {
    th::TempDir tmp;
    const std::string path = tmp.path + "/sarvel.db";
    const fs::path files = storage::files_root(tmp.path);
    const std::string key = "documents/5/1.md";
    std::string staged;
    {
        db::open(path);
        auto store = storage::build_backend(tmp.path);
        staged = store->stage(storage::Bytes{'n', 'e', 'w'});
        db::Connection::open_file(path)
            .prepare("INSERT INTO file_moves (staged, target) VALUES (?1, ?2)")
            .bind(1, staged)
            .bind(2, key)
            .run();
    }
    // A folder where the blob goes: the rename cannot put the file there.
    fs::create_directories(files / key / "in-the-way");
    const auto recorded = [&](db::Database& database) {
        auto r = database.read();
        auto st = r->prepare("SELECT COUNT(*) FROM file_moves WHERE staged = ?1 AND target = ?2");
        st.bind(1, staged).bind(2, key);
        EXPECT_TRUE(st.step());
        return st.get_int64(0);
    };
    {
        auto database = db::open(path);
        auto store = storage::build_backend(tmp.path);
        try {
            database->writer().attach_files(store.get());
            ADD_FAILURE() << "the start went on";
        } catch (const errors::Error& e) {
            // The rename failed, not the sync after it.
            EXPECT_NE(e.message.find("Could not put the committed file " + key + " in place"), std::string::npos)
                << e.message;
        }
        EXPECT_EQ(recorded(*database), 1);
        EXPECT_TRUE(store->staged_exists(staged));
    }
    fs::remove_all(files / key);
    auto database = db::open(path);
    auto store = storage::build_backend(tmp.path);
    ASSERT_NO_THROW(database->writer().attach_files(store.get()));
    EXPECT_EQ(file_text(files / key), "new");
    EXPECT_EQ(recorded(*database), 0);
    EXPECT_TRUE(files_under(files, ".tmp").empty());
}

}  // namespace
