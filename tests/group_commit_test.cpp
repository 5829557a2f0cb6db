// The writer thread: jobs from many threads share commits, a job that fails rolls back alone, a
// batch whose commit fails keeps nothing of any job, after-commit work and answers follow commit
// order on the writer thread, a full queue refuses at once; and the real server answers a write
// only once it survives kill -9.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "storage.hpp"
#include "support/fault_vfs.hpp"
#include "support/frames.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

namespace {
// A namespace of its own: the concurrency tests are compiled as one unity source.
namespace group_commit {

using json = nlohmann::json;

// A database of a table `t(v TEXT NOT NULL)` (and `k` whose rows name rows of `p`), in WAL mode,
// written through the fault VFS, with a files directory for staged files.
struct WriterDb {
    th::TempDir tmp;
    std::string path = tmp.path + "/g.db";
    std::unique_ptr<storage::StorageBackend> files;
    std::unique_ptr<db::Database> database;
    WriterDb() {
        auto c = db::Connection::open_file("file:" + path + "?vfs=" + th::fault_vfs());
        c.exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; CREATE TABLE t (v TEXT NOT NULL); "
               "CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE k (p INTEGER REFERENCES p(id)); "
               "CREATE TABLE file_moves (id INTEGER PRIMARY KEY, staged TEXT NOT NULL, target TEXT NOT NULL);");
        database = std::make_unique<db::Database>(std::move(c), path);
        files = storage::build_backend(tmp.path);
        writer().attach_files(files.get());
    }
    ~WriterDb() { th::fail_wal_writes = false; }
    db::Writer& writer() { return database->writer(); }
    std::multiset<std::string> rows() {
        auto r = database->read();
        std::multiset<std::string> out;
        auto st = r->prepare("SELECT v FROM t");
        while (st.step()) out.insert(st.get_text(0));
        return out;
    }
    std::string stage(const std::string& text) { return files->stage(storage::Bytes(text.begin(), text.end())); }
};

void put_row(db::Connection& c, const std::string& v) { c.prepare("INSERT INTO t (v) VALUES (?1)").bind(1, v).run(); }

// What a job was told: "" for success, else the text of its failure.
std::string failure_text(const std::exception_ptr& e) {
    if (!e) return "";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown";
    }
}

// What the `done` of each of a set of jobs was told, by job; each must be told once.
struct Answers {
    std::mutex m;
    std::map<int, std::vector<std::string>> told;
    std::atomic<int> count{0};
    db::Writer::Done of(int job) {
        return [this, job](std::exception_ptr failure) {
            std::lock_guard l(m);
            told[job].push_back(failure_text(failure));
            ++count;
        };
    }
    bool wait_for(int n) {
        return th::eventually([&] { return count.load() >= n; });
    }
};

uint64_t batches_for(size_t jobs) { return (jobs + db::Writer::BATCH_LIMIT - 1) / db::Writer::BATCH_LIMIT; }

// Many threads submitting at once: every job kept and told once, each thread's jobs told in the
// order it submitted them, and jobs that wait together committed together.
TEST(DbWriter, ConcurrentSubmittersAreAllKeptInSharedCommits) {
    WriterDb g;
    db::Writer& w = g.writer();
    constexpr int THREADS = 16, EACH = 40;
    constexpr int ALL = THREADS * EACH;
    static_assert(ALL <= static_cast<int>(db::Writer::QUEUE_LIMIT));
    std::mutex m;
    std::map<int, std::vector<int>> told_order;  // thread -> its jobs in the order they were told
    std::atomic<int> told{0}, failed{0}, refused{0};
    auto submit_all = [&](int round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t, round] {
                for (int i = 0; i < EACH; ++i) {
                    const std::string v = std::to_string(round) + ":" + std::to_string(t) + "-" + std::to_string(i);
                    if (!w.submit([v](db::Job& job) { put_row(*job, v); },
                                  [&, t, i](std::exception_ptr failure) {
                                      if (failure) ++failed;
                                      std::lock_guard l(m);
                                      told_order[t].push_back(i);
                                      ++told;
                                  }))
                        ++refused;
                }
            });
        return threads;
    };
    const std::vector<int> in_order = [] {
        std::vector<int> out;
        for (int i = 0; i < EACH; ++i) out.push_back(i);
        return out;
    }();

    // All queued behind a job that keeps the writer busy: they go in full batches.
    {
        const uint64_t before = w.commits();
        th::WriterBlock block(w);
        auto threads = submit_all(0);
        for (auto& t : threads) t.join();
        EXPECT_EQ(w.queued(), static_cast<size_t>(ALL));
        block.release();
        ASSERT_TRUE(th::eventually([&] { return told.load() == ALL; }));
        EXPECT_LE(w.commits() - before, 1 + batches_for(ALL));
    }
    // Submitted while the writer runs: shared commits or not, nothing is lost or told twice.
    auto threads = submit_all(1);
    for (auto& t : threads) t.join();
    ASSERT_TRUE(th::eventually([&] { return told.load() == 2 * ALL; }));
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(w.queued(), 0u);
    std::lock_guard l(m);
    for (int t = 0; t < THREADS; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        std::vector<int> expected = in_order;
        expected.insert(expected.end(), in_order.begin(), in_order.end());
        EXPECT_EQ(told_order[t], expected);
    }
    const auto rows = g.rows();
    EXPECT_EQ(rows.size(), static_cast<size_t>(2 * ALL));
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), rows.size());
}

// Jobs waiting together go in one batch, whoever submitted them, in the order submitted and up to
// BATCH_LIMIT; the rest keep their order for the next batch. So one caller's burst, alone, is one
// commit.
TEST(DbWriter, JobsWaitingTogetherShareBatchesInTheOrderSubmitted) {
    constexpr size_t LIMIT = db::Writer::BATCH_LIMIT;
    struct Case {
        const char* name;
        size_t jobs;
    };
    const std::vector<Case> cases = {
        {"a burst", 6},
        {"a full batch", LIMIT},
        {"more than a batch", LIMIT + 3},
        {"more than two batches", 2 * LIMIT + 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        WriterDb g;
        db::Writer& w = g.writer();
        std::mutex m;
        std::vector<uint64_t> seen(k.jobs);  // the commits counter each body saw
        std::vector<size_t> order;           // the bodies, as they ran
        Answers answers;
        uint64_t before = 0;
        {
            th::WriterBlock block(w);
            before = w.commits();
            for (size_t i = 0; i < k.jobs; ++i)
                ASSERT_TRUE(w.submit(
                    [&, i](db::Job& job) {
                        put_row(*job, std::to_string(i));
                        std::lock_guard l(m);
                        seen[i] = w.commits();
                        order.push_back(i);
                    },
                    answers.of(static_cast<int>(i))));
            block.release();
            ASSERT_TRUE(answers.wait_for(static_cast<int>(k.jobs)));
        }
        std::lock_guard l(m);
        for (size_t i = 0; i < k.jobs; ++i)
            ASSERT_EQ(seen[i] - before - 1, i / LIMIT) << "job " << i;  // the blocking job's commit came first
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        EXPECT_EQ(order.size(), k.jobs);
        EXPECT_EQ(w.commits() - before, 1 + batches_for(k.jobs));
        EXPECT_EQ(g.rows().size(), k.jobs);
    }
}

// Jobs of one batch that fail roll back alone (their writes, their after-commit work and their
// staged files go), and the rest of the batch commits. A failure inside a job that the job catches
// (a transaction of its own, a nested run) takes back only what ran inside it.
TEST(DbWriter, FailingJobsRollBackAloneAndTheRestOfTheBatchCommits) {
    WriterDb g;
    db::Writer& w = g.writer();
    struct Case {
        const char* name;
        std::function<void(db::Job&)> body;
        std::string told;                 // what its done hears
        std::multiset<std::string> kept;  // its rows that stay
    };
    const auto orphan = [](db::Connection& c) {
        c.exec("PRAGMA defer_foreign_keys = ON");
        c.exec("INSERT INTO k (p) VALUES (7)");
    };
    const std::vector<Case> cases = {
        {"kept", [](db::Job& job) { put_row(*job, "kept"); }, "", {"kept"}},
        {"throws",
         [](db::Job& job) {
             put_row(*job, "thrown");
             throw std::runtime_error("refused");
         },
         "refused", {}},
        {"leaves a deferred foreign-key violation",
         [&](db::Job& job) {
             put_row(*job, "orphan");
             orphan(*job);
         },
         "FOREIGN KEY constraint failed", {}},
        {"a failing transaction of its own, caught",
         [](db::Job& job) {
             try {
                 db::Transaction tx(*job);
                 put_row(*job, "inner");
                 job->exec("INSERT INTO t (v) VALUES (NULL)");
                 tx.commit();
             } catch (const db::DbError&) {
             }
             put_row(*job, "after inner");
         },
         "", {"after inner"}},
        {"a nested run that throws, caught",
         [&](db::Job& job) {
             put_row(*job, "outer");
             try {
                 // On the writer thread inside a job: a part of it, run at once.
                 w.run([&](db::Job& inner) {
                     EXPECT_EQ(&inner, &job);
                     put_row(*inner, "nested thrown");
                     throw std::runtime_error("nested");
                 });
             } catch (const std::runtime_error&) {
             }
             g.database->run([](db::Job& inner) { put_row(*inner, "nested kept"); });
         },
         "", {"outer", "nested kept"}},
        {"a part that leaves a deferred foreign-key violation, caught",
         [&](db::Job& job) {
             std::string why;
             try {
                 job.part([&] {
                     put_row(*job, "orphan part");
                     orphan(*job);
                 });
             } catch (const db::DbError& e) {
                 why = e.what();
             }
             put_row(*job, "after part: " + why);
         },
         "", {"after part: FOREIGN KEY constraint failed"}},
        {"reads its own write",
         [&](db::Job& job) {
             put_row(*job, "read back");
             // Inside a job a read is the write connection: it sees the batch's writes.
             auto r = g.database->read();
             auto st = r->prepare("SELECT COUNT(*) FROM t WHERE v = 'read back'");
             ASSERT_TRUE(st.step());
             EXPECT_EQ(st.get_int64(0), 1);
         },
         "", {"read back"}},
    };

    std::mutex m;
    std::map<std::string, uint64_t> batch_of;  // the commits counter each body saw
    std::atomic<int> work_ran{0};
    std::vector<std::pair<std::string, std::string>> staged;  // case -> its staged file
    Answers answers;
    const uint64_t before = w.commits();
    {
        th::WriterBlock block(w);
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& k = cases[i];
            const std::string file = g.stage(k.name);
            staged.emplace_back(k.name, file);
            const std::string key = "attachments/1/" + std::to_string(i) + "/f.txt";
            ASSERT_TRUE(w.submit(
                [&, file, key](db::Job& job) {
                    EXPECT_TRUE(w.here());
                    EXPECT_EQ(w.current(), &job);
                    {
                        std::lock_guard l(m);
                        batch_of[k.name] = w.commits();
                    }
                    job.move_after_commit(file, key);
                    job.after_commit([&] { ++work_ran; });
                    k.body(job);
                },
                answers.of(static_cast<int>(i))));
        }
        EXPECT_FALSE(w.here());
        EXPECT_EQ(w.current(), nullptr);
        block.release();
        ASSERT_TRUE(answers.wait_for(static_cast<int>(cases.size())));
    }
    EXPECT_EQ(w.commits() - before, 2u);  // the blocking job's, and one for the whole batch
    std::multiset<std::string> kept;
    int kept_jobs = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.name);
        EXPECT_EQ(answers.told[static_cast<int>(i)], std::vector<std::string>{k.told});
        EXPECT_EQ(batch_of[k.name], batch_of["kept"]);
        kept.insert(k.kept.begin(), k.kept.end());
        // A failed job's staged file is removed; a kept job's is its blob now.
        const std::string key = "attachments/1/" + std::to_string(i) + "/f.txt";
        EXPECT_FALSE(g.files->staged_exists(staged[i].second));
        EXPECT_EQ(g.files->exists(key), k.told.empty());
        if (k.told.empty()) {
            ++kept_jobs;
            const storage::Bytes blob = g.files->get(key);
            EXPECT_EQ(std::string(blob.begin(), blob.end()), k.name);
        }
    }
    EXPECT_EQ(work_ran.load(), kept_jobs);
    EXPECT_EQ(g.rows(), kept);
}

// A commit that fails for a known reason (the log could not be written) fails every job of its
// batch: none of their rows exist, none of their after-commit work runs, their staged files are
// removed. The next batch starts afresh.
TEST(DbWriter, FailedCommitFailsEveryJobOfTheBatch) {
    WriterDb g;
    db::Writer& w = g.writer();
    constexpr int JOBS = 6;
    std::vector<std::string> staged, keys;
    std::atomic<int> work_ran{0};
    Answers answers;
    const std::string KEPT = "documents/1/kept.md";  // a blob the failed jobs would have removed
    g.files->put(KEPT, storage::Bytes{'k'});
    {
        th::WriterBlock block(w);
        // The first job of the next batch makes that batch's commit fail.
        ASSERT_TRUE(w.submit(
            [](db::Job& job) {
                th::fail_wal_writes = true;
                put_row(*job, "trigger");
            },
            answers.of(-1)));
        for (int i = 0; i < JOBS; ++i) {
            staged.push_back(g.stage("version " + std::to_string(i)));
            keys.push_back("documents/1/" + std::to_string(i) + ".md");
            ASSERT_TRUE(w.submit(
                [&, i, file = staged.back(), key = keys.back()](db::Job& job) {
                    put_row(*job, "lost " + std::to_string(i));
                    job.move_after_commit(file, key);
                    if (i % 2 == 0) job.remove_after_commit(KEPT);
                    job.after_commit([&] { ++work_ran; });
                },
                answers.of(i)));
        }
        EXPECT_EQ(w.queued(), static_cast<size_t>(JOBS + 1));
        block.release();
        ASSERT_TRUE(answers.wait_for(JOBS + 1));
    }
    th::fail_wal_writes = false;
    for (int i = -1; i < JOBS; ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        ASSERT_EQ(answers.told[i].size(), 1u);
        EXPECT_NE(answers.told[i][0], "");
    }
    // The failure is the commit's, the same error for each.
    for (int i = 0; i < JOBS; ++i) EXPECT_EQ(answers.told[i][0], answers.told[-1][0]);
    EXPECT_EQ(work_ran.load(), 0);
    EXPECT_EQ(g.rows(), std::multiset<std::string>{});
    for (int i = 0; i < JOBS; ++i) {
        EXPECT_FALSE(g.files->staged_exists(staged[static_cast<size_t>(i)])) << staged[static_cast<size_t>(i)];
        EXPECT_FALSE(g.files->exists(keys[static_cast<size_t>(i)])) << keys[static_cast<size_t>(i)];
    }
    EXPECT_TRUE(g.files->exists(KEPT));

    const std::string next = g.stage("next");
    EXPECT_NO_THROW(g.database->run([&](db::Job& job) {
        put_row(*job, "next");
        job.move_after_commit(next, keys[0]);
    }));
    EXPECT_EQ(g.rows(), std::multiset<std::string>{"next"});
    const storage::Bytes blob = g.files->get(keys[0]);
    EXPECT_EQ(std::string(blob.begin(), blob.end()), "next");
}

// After-commit work (file moves, callbacks) runs once the batch is durable, in commit order, on the
// writer thread, and all of it before any job of the batch is told; each `done` is told in commit
// order too. Work that throws is ignored: the rest runs and its job still succeeds.
TEST(DbWriter, AfterCommitWorkAndAnswersFollowCommitOrderOnTheWriterThread) {
    WriterDb g;
    db::Writer& w = g.writer();
    constexpr int JOBS = 300;  // more than one batch
    std::mutex m;
    std::vector<std::string> log;  // "work i" / "done i", as they happened
    std::vector<uint64_t> batch(JOBS);
    std::atomic<int> off_thread{0}, told{0}, misplaced{0};
    auto note = [&](std::string what) {
        if (!w.here()) ++off_thread;
        std::lock_guard l(m);
        log.push_back(std::move(what));
    };
    {
        th::WriterBlock block(w);
        for (int i = 0; i < JOBS; ++i) {
            const bool moves = i % 7 == 0;
            const std::string key = "attachments/2/" + std::to_string(i) + "/f.txt";
            const std::string file = moves ? g.stage("blob " + std::to_string(i)) : "";
            ASSERT_TRUE(w.submit(
                [&, i, moves, key, file](db::Job& job) {
                    batch[static_cast<size_t>(i)] = w.commits();
                    put_row(*job, std::to_string(i));
                    if (moves) job.move_after_commit(file, key);
                    job.after_commit([&, i, moves, key] {
                        // The job's own move, added before this, is done already.
                        if (moves && !g.files->exists(key)) ++misplaced;
                        note("work " + std::to_string(i));
                        if (i == 5) throw std::runtime_error("ignored");
                    });
                },
                [&, i](std::exception_ptr failure) {
                    note("done " + std::to_string(i) + (failure ? " failed" : ""));
                    ++told;
                }));
        }
        block.release();
        ASSERT_TRUE(th::eventually([&] { return told.load() == JOBS; }));
    }
    // Each batch's work in job order, then its answers in job order, batch after batch.
    std::vector<std::string> expected;
    for (int from = 0; from < JOBS;) {
        int to = from;
        while (to < JOBS && batch[static_cast<size_t>(to)] == batch[static_cast<size_t>(from)]) ++to;
        for (int i = from; i < to; ++i) expected.push_back("work " + std::to_string(i));
        for (int i = from; i < to; ++i) expected.push_back("done " + std::to_string(i));
        if (to < JOBS) EXPECT_LT(batch[static_cast<size_t>(from)], batch[static_cast<size_t>(to)]);
        from = to;
    }
    std::lock_guard l(m);
    EXPECT_EQ(log, expected);
    EXPECT_EQ(off_thread.load(), 0);
    EXPECT_EQ(misplaced.load(), 0);
    EXPECT_LE(batch.back() - batch.front() + 1, batches_for(JOBS));
    EXPECT_EQ(g.rows().size(), static_cast<size_t>(JOBS));
}

// A full queue refuses at once: submit() returns false (nothing of the job runs, its done is never
// told) and run() throws SQLITE_FULL instead of waiting. Once the queue drains, jobs are taken again.
TEST(DbWriter, FullQueueRefusesAtOnce) {
    WriterDb g;
    db::Writer& w = g.writer();
    constexpr int LIMIT = static_cast<int>(db::Writer::QUEUE_LIMIT);
    Answers answers;
    std::atomic<bool> refused_ran{false};
    {
        th::WriterBlock block(w);
        for (int i = 0; i < LIMIT; ++i)
            ASSERT_TRUE(w.submit([i](db::Job& job) { put_row(*job, std::to_string(i)); }, answers.of(i)));
        EXPECT_EQ(w.queued(), static_cast<size_t>(LIMIT));
        EXPECT_FALSE(w.submit([&](db::Job&) { refused_ran = true; }, answers.of(LIMIT)));
        try {
            g.database->run([&](db::Job&) { refused_ran = true; });
            ADD_FAILURE() << "run() on a full queue returned";
        } catch (const db::DbError& e) {
            EXPECT_EQ(e.code(), SQLITE_FULL);
        }
        EXPECT_EQ(w.queued(), static_cast<size_t>(LIMIT));
        block.release();
        ASSERT_TRUE(answers.wait_for(LIMIT));
    }
    EXPECT_EQ(w.queued(), 0u);
    EXPECT_FALSE(refused_ran.load());
    EXPECT_EQ(answers.count.load(), LIMIT);
    EXPECT_EQ(answers.told.count(LIMIT), 0u);
    EXPECT_EQ(g.rows().size(), static_cast<size_t>(LIMIT));
    EXPECT_TRUE(w.submit([](db::Job& job) { put_row(*job, "after"); }, answers.of(LIMIT + 1)));
    ASSERT_TRUE(answers.wait_for(LIMIT + 1));
    EXPECT_EQ(answers.told[LIMIT + 1], std::vector<std::string>{""});
}

// A pool of one thread whose tasks submit jobs and whose answers come back as tasks of the same
// pool: the pool's thread never waits for the writer, so every job completes, and each answer is
// handled on the pool.
TEST(DbWriter, OneThreadPoolSubmittersAllHearBack) {
    WriterDb g;
    db::Writer& w = g.writer();
    constexpr int CALLS = 48;
    boost::asio::thread_pool pool(1);
    std::atomic<int> completed{0}, off_pool{0}, failed{0}, refused{0};
    // Each call writes twice: its second job is submitted from the answer to its first.
    std::function<void(int, int)> call = [&](int c, int step) {
        const bool queued = w.submit(
            [c, step](db::Job& job) { put_row(*job, std::to_string(c) + "/" + std::to_string(step)); },
            [&, c, step](std::exception_ptr failure) {
                if (failure) ++failed;
                boost::asio::post(pool, [&, c, step] {
                    if (!pool.get_executor().running_in_this_thread()) ++off_pool;
                    if (step == 0) call(c, 1);
                    else ++completed;
                });
            });
        if (!queued) ++refused;
    };
    for (int c = 0; c < CALLS; ++c) boost::asio::post(pool, [&, c] { call(c, 0); });
    EXPECT_TRUE(th::eventually([&] { return completed.load() == CALLS; }));
    // The writer is past its last post into the pool once a later job has ended.
    w.run([](db::Job&) {});
    pool.join();
    EXPECT_EQ(completed.load(), CALLS);
    EXPECT_EQ(off_pool.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(g.rows().size(), static_cast<size_t>(2 * CALLS));
}

// Another process's write lock: a batch waits for it, each job up to its own deadline. A job still
// waiting at its deadline is told SQLITE_BUSY (nothing of it kept); once the lock is let go, the
// next job commits.
TEST(DbWriter, AnotherProcessesLockIsWaitedForUpToTheJobsDeadline) {
    WriterDb g;
    db::Writer& w = g.writer();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(g.path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Answers answers;
    ASSERT_TRUE(w.submit([](db::Job& job) { put_row(*job, "timed out"); }, answers.of(0)));
    EXPECT_TRUE(answers.wait_for(1));
    // Let go only now: the writer never broke the other lock.
    EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t (v) VALUES ('other')", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(w.submit([](db::Job& job) { put_row(*job, "waited"); }, answers.of(1)));
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(answers.wait_for(2));
    std::lock_guard l(answers.m);
    EXPECT_EQ(answers.told[0], std::vector<std::string>{"database is locked"});
    EXPECT_EQ(answers.told[1], std::vector<std::string>{""});
    EXPECT_EQ(g.rows(), (std::multiset<std::string>{"other", "waited"}));
}

// ---- the real server ----

std::string content_of(const json& reply) { return reply.at("result").at("content").get<std::string>(); }

// Writes that come together share the writer's commits: each is answered with its own result (or
// its own error) only once committed, and each kept one is published once, after its commit.
TEST(GroupCommitServer, WritesTogetherAreAnsweredAndPublishedOnce) {
    th::ServerOptions opts;
    opts.args = {"--auth-mode", "dev"};
    th::Server srv(opts);
    const uint64_t uid = srv.rpc("user.create", {{"name", "member"}})["result"]["id"].get<uint64_t>();
    const uint64_t channel = srv.rpc("channel.create", {{"workspace_id", 1}, {"name", "together"}})["result"]["id"].get<uint64_t>();
    ASSERT_EQ(th::code_of(srv.rpc("channel.member.add", {{"channel_id", channel}, {"user_id", uid}})), 0);
    auto send = [&](const std::string& text, bool bad) {
        json params = {{"channel_id", channel}, {"user_id", uid}, {"content", text}};
        if (bad) params["attachment_ids"] = json::array({999999});
        return srv.rpc("message.send", params);
    };
    // Subscribed for sure once a comment's event has come through. A primer's event may still follow
    // it; each is published before its answer, so before any comment of the rounds.
    th::EventsClient events = th::subscribed_events(
        srv.events_sock, [&] { EXPECT_EQ(th::code_of(send("primer", false)), 0); }, "message.created");

    // 16 writers, and 64, enough for calls to queue while the writer commits the batch before.
    struct Round {
        int writers, each;
    };
    for (const Round round : {Round{16, 25}, Round{64, 8}}) {
        SCOPED_TRACE(std::to_string(round.writers) + " writers");
        const std::string prefix = "r" + std::to_string(round.writers) + "w";
        std::mutex m;
        std::multiset<std::string> answered;
        std::vector<std::string> wrong;
        std::vector<std::thread> writers;
        for (int w = 0; w < round.writers; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < round.each; ++i) {
                    const bool bad = i % 5 == 4;  // inserts its comment, then fails on a missing upload
                    const std::string text = prefix + std::to_string(w) + "-" + std::to_string(i);
                    const json reply = send(text, bad);
                    std::lock_guard l(m);
                    if (bad != (th::code_of(reply) != 0) || (!bad && content_of(reply) != text))
                        wrong.push_back(reply.dump());
                    else if (!bad) answered.insert(text);
                }
            });
        for (auto& t : writers) t.join();
        EXPECT_TRUE(wrong.empty()) << wrong.front();
        const size_t kept = static_cast<size_t>(round.writers) * (round.each - round.each / 5);
        ASSERT_EQ(answered.size(), kept);

        // Every kept comment once, and each writer's in the order it wrote them.
        std::multiset<std::string> published;
        std::map<std::string, int> last_of_writer;
        std::vector<std::string> out_of_order;
        while (published.size() < answered.size()) {
            auto env = events.wait_for_event("message.created");
            if (!env) break;
            const std::string text = (*env)["event"]["message"]["content"].get<std::string>();
            if (text == "primer") continue;
            published.insert(text);
            const auto dash = text.find('-');
            const int i = std::stoi(text.substr(dash + 1));
            auto [at, fresh] = last_of_writer.emplace(text.substr(0, dash), i);
            if (!fresh && at->second >= i) out_of_order.push_back(text);
            at->second = i;
        }
        EXPECT_EQ(published, answered);
        EXPECT_TRUE(out_of_order.empty()) << out_of_order.front();
        EXPECT_FALSE(events.next_json(std::chrono::milliseconds(300)).has_value());  // nothing twice, no failed one

        auto c = db::Connection::open_read_only(srv.db_path);
        std::multiset<std::string> stored;
        auto st = c.prepare("SELECT json_extract(data, '$.content') FROM messages WHERE json_extract(data, '$.content') LIKE ?1");
        st.bind(1, prefix + "%");
        while (st.step()) stored.insert(st.get_text(0));
        EXPECT_EQ(stored, answered);
    }
}

TEST(GroupCommitServer, AcknowledgedWritesSurviveKillNine) {
    th::ServerOptions opts;
    opts.args = {"--auth-mode", "dev"};
    th::Server srv(opts);
    json user = srv.rpc("user.create", {{"name", "writer"}});
    ASSERT_TRUE(user.contains("result")) << user;
    const uint64_t uid = user["result"]["id"].get<uint64_t>();
    json ticket = srv.rpc("channel.create", {{"workspace_id", 1}, {"name", "load"}});
    ASSERT_TRUE(ticket.contains("result")) << ticket;
    const uint64_t channel = ticket["result"]["id"].get<uint64_t>();

    constexpr int WRITERS = 32;
    std::mutex m;
    std::vector<std::string> acked;
    std::vector<std::string> wrongly_acked;  // calls that should have failed
    std::atomic<size_t> acked_count{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; !stop.load(); ++i) {
                // Every fourth call inserts its comment, then fails on an upload that does not exist.
                const bool bad = i % 4 == 3;
                const std::string text = (bad ? "bad-" : "ok-") + std::to_string(w) + "-" + std::to_string(i);
                json params = {{"channel_id", channel}, {"user_id", uid}, {"content", text}};
                if (bad) params["attachment_ids"] = json::array({999999});
                json reply;
                try {
                    reply = srv.rpc("message.send", params);
                } catch (const std::exception&) {
                    return;  // the server is gone
                }
                if (!reply.contains("result")) continue;
                std::lock_guard l(m);
                (bad ? wrongly_acked : acked).push_back(content_of(reply));
                ++acked_count;
            }
        });
    // Kill while the writers are still calling.
    EXPECT_TRUE(th::reaches(acked_count, 300)) << "no write acknowledged for a long time, at " << acked_count.load();
    srv.kill();
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_TRUE(wrongly_acked.empty());

    th::ServerOptions again = opts;
    again.home = srv.home;
    th::Server restarted(again);
    auto c = db::Connection::open_read_only(restarted.db_path);
    std::set<std::string> stored;
    auto st = c.prepare("SELECT json_extract(data, '$.content') FROM messages");
    while (st.step()) stored.insert(st.get_text(0));
    size_t missing = 0;
    for (const auto& a : acked)
        if (!stored.count(a)) ++missing;
    EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged";
    for (const auto& s : stored) EXPECT_NE(s.rfind("bad-", 0), 0u) << s;
    // The restarted server answers from the same rows.
    EXPECT_TRUE(restarted.rpc("message.list", {{"channel_id", channel}, {"user_id", uid}}).contains("result"));
}

}  // namespace group_commit
}  // namespace
