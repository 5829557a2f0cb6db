// Holds of the database lock that share one commit: a hold that fails rolls back alone, a group
// whose commit fails keeps nothing of any hold, and the real server answers a write only once it
// survives kill -9.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "support/fault_vfs.hpp"
#include "support/frames.hpp"
#include "support/harness.hpp"

namespace {

using json = nlohmann::json;

// A database of a table `t(v TEXT NOT NULL)` (and `k` whose rows name rows of `p`), in WAL mode, written through the fault VFS.
struct GroupDb {
    th::TempDir tmp;
    std::string path = tmp.path + "/g.db";
    std::unique_ptr<db::Database> database;
    GroupDb() {
        auto c = db::Connection::open_file("file:" + path + "?vfs=" + th::fault_vfs());
        c.exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; CREATE TABLE t (v TEXT NOT NULL); "
               "CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE k (p INTEGER REFERENCES p(id));");
        database = std::make_unique<db::Database>(std::move(c), path);
    }
    std::set<std::string> rows() {
        auto r = database->read();
        std::set<std::string> out;
        auto st = r->prepare("SELECT v FROM t");
        while (st.step()) out.insert(st.get_text(0));
        return out;
    }
};

void insert(db::Connection& c, const std::string& v) { c.prepare("INSERT INTO t (v) VALUES (?1)").bind(1, v).run(); }

// Runs each of `holds` on a thread of its own while this thread holds the lock (having inserted
// "first"), lets them all queue up for the lock, then ends its own hold. Every hold thus joins
// the group of the first. Returns how `first`'s unlock() ended: "" or the error.
std::string run_group(GroupDb& g, const std::vector<std::function<void()>>& holds,
                      const std::function<void()>& before_unlock = [] {}) {
    auto first = g.database->lock();
    insert(*first, "first");
    std::vector<std::thread> threads;
    for (const auto& h : holds) threads.emplace_back(h);
    EXPECT_TRUE(th::eventually([&] { return g.database->waiting() == holds.size(); }));
    before_unlock();
    std::string outcome;
    try {
        first.unlock();
    } catch (const db::DbError& e) {
        outcome = e.what();
    }
    for (auto& t : threads) t.join();
    return outcome;
}

// Runs each turn the writer hands out on a thread of its own, as the server's pool would; the
// threads are joined when it goes.
struct TurnThreads {
    db::Writer& w;
    std::mutex m;
    std::vector<std::thread> threads;
    explicit TurnThreads(db::Writer& writer) : w(writer) {
        w.set_leader_start([this](std::function<void()> turn) {
            std::lock_guard l(m);
            threads.emplace_back(std::move(turn));
        });
    }
    ~TurnThreads() {
        join();
        w.set_leader_start({});
    }
    void join() {
        for (;;) {
            std::vector<std::thread> now;
            {
                std::lock_guard l(m);
                now.swap(threads);
            }
            if (now.empty()) return;
            for (auto& t : now) t.join();
        }
    }
};

// What a submitted call was told when its group ended.
struct Told {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<bool, std::optional<db::DbError>>> outcome;
    int times = 0;
    db::Writer::CallDone done() {
        return [this](bool ran, std::optional<db::DbError> failure) {
            std::lock_guard l(m);
            outcome.emplace(ran, std::move(failure));
            ++times;
            cv.notify_all();
        };
    }
    void wait() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return outcome.has_value(); });
    }
};

TEST(DbGroupCommit, FailingHoldRollsBackAloneAndTheOthersShareOneCommit) {
    GroupDb g;
    std::mutex m;
    std::vector<std::string> outcomes;
    auto note = [&](std::string s) {
        std::lock_guard l(m);
        outcomes.push_back(std::move(s));
    };
    const uint64_t commits_before = g.database->commits();
    const std::string first = run_group(
        g, {
               [&] {
                   auto h = g.database->lock();
                   insert(*h, "kept");
                   h.unlock();
                   note("kept: ok");
               },
               [&] {
                   // The exception ends the hold: its insert goes, nobody else's.
                   try {
                       auto h = g.database->lock();
                       insert(*h, "thrown");
                       throw std::runtime_error("refused");
                   } catch (const std::runtime_error&) {
                       note("thrown: refused");
                   }
               },
               [&] {
                   // A failing transaction inside a hold takes only its own statements back.
                   auto h = g.database->lock();
                   try {
                       db::Transaction tx(*h);
                       insert(*h, "inner");
                       h->exec("INSERT INTO t (v) VALUES (NULL)");
                       tx.commit();
                   } catch (const db::DbError&) {
                   }
                   insert(*h, "after");
                   h.unlock();
                   note("after: ok");
               },
           });
    EXPECT_EQ(first, "");
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"after: ok", "kept: ok", "thrown: refused"}));
    EXPECT_EQ(g.database->commits(), commits_before + 1);  // four holds, one commit
    // Each hold ended only after the commit, so a read from here sees all that was kept.
    EXPECT_EQ(g.rows(), (std::set<std::string>{"first", "kept", "after"}));
}

TEST(DbGroupCommit, OwnCommitHoldCommitsAloneAndWaitsForNoOtherHold) {
    GroupDb g;
    db::Writer& w = g.database->writer();
    EXPECT_TRUE(w.idle());
    const uint64_t commits_before = g.database->commits();
    std::atomic<bool> release_waiter{false}, waiter_ended{false};
    std::thread waiter;
    {
        db::Writer::OwnCommit own;
        auto first = g.database->lock();
        EXPECT_FALSE(w.idle());
        insert(*first, "own");
        waiter = std::thread([&] {
            auto h = g.database->lock();
            insert(*h, "waiter");
            // Holds on until the first hold has returned (or a generous deadline has passed).
            th::eventually([&] { return release_waiter.load(); }, std::chrono::seconds(30));
            h.unlock();
            waiter_ended = true;
        });
        ASSERT_TRUE(th::eventually([&] { return g.database->waiting() == 1; }));
        first.unlock();
        // Returned with the next hold still running: the first did not wait for it.
        EXPECT_FALSE(waiter_ended.load());
        release_waiter = true;
    }
    waiter.join();
    EXPECT_EQ(g.database->commits(), commits_before + 2);  // one each
    EXPECT_EQ(g.rows(), (std::set<std::string>{"own", "waiter"}));
    EXPECT_TRUE(w.idle());

    // Without it, a hold that ends while another waits leaves the transaction open for it.
    run_group(g, {[&] {
                  auto h = g.database->lock();
                  insert(*h, "joined");
                  h.unlock();
              }});
    EXPECT_EQ(g.database->commits(), commits_before + 3);
    EXPECT_TRUE(w.idle());
}

// Inside an OwnCommit, lock() never waits until a hold has been kept there: another thread's hold
// and another connection's write lock both make it throw WouldWait at once, and leave the writer
// as it was. After a kept hold it waits as anywhere else.
TEST(DbGroupCommit, OwnCommitLockDoesNotWaitUntilAHoldIsKept) {
    GroupDb g;
    db::Writer& w = g.database->writer();
    {
        auto other = g.database->lock();
        std::thread([&] {
            db::Writer::OwnCommit own;
            EXPECT_THROW(g.database->lock(), db::WouldWait);
        }).join();
        other.unlock();
    }
    EXPECT_TRUE(w.idle());

    sqlite3* foreign = nullptr;
    ASSERT_EQ(sqlite3_open_v2(g.path.c_str(), &foreign, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(foreign, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        db::Writer::OwnCommit own;
        EXPECT_THROW(g.database->lock(), db::WouldWait);
        EXPECT_TRUE(w.idle());
        ASSERT_EQ(sqlite3_exec(foreign, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        auto first = g.database->lock();
        insert(*first, "kept");
        first.unlock();

        // Kept: the next lock waits for the other connection (released from another thread).
        ASSERT_EQ(sqlite3_exec(foreign, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sqlite3_exec(foreign, "ROLLBACK", nullptr, nullptr, nullptr);
        });
        auto second = g.database->lock();
        insert(*second, "waited");
        second.unlock();
        release.join();
    }
    sqlite3_close(foreign);
    EXPECT_EQ(g.rows(), (std::set<std::string>{"kept", "waited"}));
    EXPECT_TRUE(w.idle());
}

TEST(DbGroupCommit, LostCommitFailsEveryHoldOfTheGroup) {
    struct Case {
        const char* name;
        bool fail_log_writes;  // the commit cannot write the log
        bool end_transaction;  // the last hold finds its transaction ended by the database
        int queued;            // holds that join the first one's group
        bool bodies;           // they are bodies given to run(), not holds of lock()
        bool calls = false;    // they are calls given to submit(), each running one body
    };
    for (const Case& k : {Case{"commit fails", true, false, 2, false}, Case{"transaction ended early", false, true, 1, false},
                          Case{"commit fails, bodies", true, false, 3, true},
                          Case{"transaction ended early, bodies", false, true, 2, true},
                          Case{"commit fails, calls", true, false, 3, true, true},
                          Case{"transaction ended early, calls", false, true, 2, true, true}}) {
        SCOPED_TRACE(k.name);
        GroupDb g;
        TurnThreads turns(g.database->writer());
        std::atomic<int> failed{0}, ran{0};
        std::vector<std::function<void()>> holds;
        for (int i = 0; i < k.queued; ++i)
            holds.push_back([&g, &failed, &ran, &k, v = "queued " + std::to_string(i)] {
                auto write = [&](db::Connection& c) {
                    insert(c, v);
                    // The last one ends the group's transaction: the earlier holds go with it.
                    if (k.end_transaction && (!k.bodies || ++ran == k.queued)) {
                        sqlite3_exec(c.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
                        // Outside the transaction a write would commit alone: it must fail instead.
                        EXPECT_THROW(insert(c, v + " alone"), db::DbError);
                    }
                };
                try {
                    if (k.calls) {
                        // The call sees its body fail once the transaction is gone; its group's end says why.
                        Told told;
                        g.database->writer().submit(
                            [&] {
                                try {
                                    g.database->run(write);
                                } catch (const db::DbError&) {
                                }
                            },
                            told.done());
                        told.wait();
                        if (told.outcome->second) throw *told.outcome->second;
                    } else if (k.bodies) {
                        g.database->run(write);
                    } else {
                        auto h = g.database->lock();
                        write(*h);
                        h.unlock();
                    }
                } catch (const db::DbError&) {
                    ++failed;
                }
            });
        const std::string first = run_group(g, holds, [&] { th::fail_wal_writes = k.fail_log_writes; });
        th::fail_wal_writes = false;
        EXPECT_NE(first, "");
        EXPECT_EQ(failed.load(), k.queued);
        EXPECT_EQ(g.rows(), std::set<std::string>{});
        // The next group starts afresh.
        {
            auto h = g.database->lock();
            insert(*h, "next");
            EXPECT_NO_THROW(h.unlock());
        }
        EXPECT_EQ(g.rows(), std::set<std::string>{"next"});
    }
}

TEST(DbGroupCommit, DeferredForeignKeyViolationFailsItsHoldAlone) {
    GroupDb g;
    std::atomic<bool> refused{false};
    const std::string first = run_group(g, {[&] {
                                            auto h = g.database->lock();
                                            h->exec("PRAGMA defer_foreign_keys = ON");
                                            h->exec("INSERT INTO k (p) VALUES (7)");
                                            insert(*h, "orphan");
                                            try {
                                                h.unlock();
                                            } catch (const db::DbError& e) {
                                                refused = std::string(e.what()) == "FOREIGN KEY constraint failed";
                                            }
                                        }});
    EXPECT_EQ(first, "");
    EXPECT_TRUE(refused.load());
    EXPECT_EQ(g.rows(), std::set<std::string>{"first"});
}

// Bodies given to run() while another hold has the lock queue up; one of their callers then runs
// them all on its own thread, in the group the hold left open. Each body's outcome goes back to its
// own caller: an exception or a deferred foreign-key violation rolls back that body alone.
TEST(DbGroupCommit, QueuedBodiesRunOnOneThreadInOneCommitAndFailAlone) {
    GroupDb g;
    std::mutex m;
    std::set<std::thread::id> body_threads;
    std::vector<std::string> outcomes;
    auto caller = [&](std::string v, std::function<void(db::Connection&)> then) {
        return [&, v, then] {
            std::string outcome = v + ": ok";
            try {
                g.database->run([&](db::Connection& c) {
                    {
                        std::lock_guard l(m);
                        body_threads.insert(std::this_thread::get_id());
                    }
                    insert(c, v);
                    then(c);
                });
            } catch (const std::runtime_error& e) {
                outcome = v + ": " + e.what();
            }
            std::lock_guard l(m);
            outcomes.push_back(outcome);
        };
    };
    std::vector<std::function<void()>> holds;
    for (int i = 0; i < 6; ++i) holds.push_back(caller("kept " + std::to_string(i), [](db::Connection&) {}));
    holds.push_back(caller("thrown", [](db::Connection&) { throw std::runtime_error("refused"); }));
    holds.push_back(caller("orphan", [](db::Connection& c) {
        c.exec("PRAGMA defer_foreign_keys = ON");
        c.exec("INSERT INTO k (p) VALUES (7)");
    }));
    const uint64_t commits_before = g.database->commits();
    // The hold of run_group leaves its group open for the queued bodies.
    EXPECT_EQ(run_group(g, holds), "");
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"kept 0: ok", "kept 1: ok", "kept 2: ok", "kept 3: ok", "kept 4: ok",
                                                  "kept 5: ok", "orphan: FOREIGN KEY constraint failed",
                                                  "thrown: refused"}));
    EXPECT_EQ(g.database->commits(), commits_before + 1);
    EXPECT_EQ(g.rows(),
              (std::set<std::string>{"first", "kept 0", "kept 1", "kept 2", "kept 3", "kept 4", "kept 5"}));
    EXPECT_EQ(body_threads.size(), 1u);
    EXPECT_TRUE(g.database->writer().idle());
}

// Many callers of run() beside holds taken with lock() and calls given to submit(), under load:
// every write kept is there, every caller answered (each submitted call told once), commits
// shared, and the writer idle at the end.
TEST(DbGroupCommit, QueuedBodiesAndLockHoldsTogetherKeepEveryWrite) {
    GroupDb g;
    TurnThreads turns(g.database->writer());
    constexpr int RUNNERS = 12, LOCKERS = 2, SUBMITTERS = 4, EACH = 150;
    std::atomic<int> answered{0}, told_twice{0}, told_failed{0};
    const uint64_t commits_before = g.database->commits();
    std::vector<std::thread> threads;
    for (int t = 0; t < SUBMITTERS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                const std::string v = "s" + std::to_string(t) + "-" + std::to_string(i);
                Told told;
                g.database->writer().submit([&] { g.database->run([&](db::Connection& c) { insert(c, v); }); },
                                            told.done());
                told.wait();
                std::lock_guard l(told.m);
                if (told.times != 1) ++told_twice;
                if (told.outcome->second || !told.outcome->first) ++told_failed;
                ++answered;
            }
        });
    for (int t = 0; t < RUNNERS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                const std::string v = "r" + std::to_string(t) + "-" + std::to_string(i);
                g.database->run([&](db::Connection& c) { insert(c, v); });
                ++answered;
            }
        });
    for (int t = 0; t < LOCKERS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                auto h = g.database->lock();
                insert(*h, "l" + std::to_string(t) + "-" + std::to_string(i));
                h.unlock();
                ++answered;
            }
        });
    for (auto& t : threads) t.join();
    turns.join();
    constexpr int ALL = (RUNNERS + LOCKERS + SUBMITTERS) * EACH;
    EXPECT_EQ(answered.load(), ALL);
    EXPECT_EQ(told_twice.load(), 0);
    EXPECT_EQ(told_failed.load(), 0);
    EXPECT_EQ(g.rows().size(), static_cast<size_t>(ALL));
    EXPECT_LE(g.database->commits() - commits_before, static_cast<uint64_t>(ALL));
    EXPECT_TRUE(g.database->writer().idle());
    EXPECT_EQ(g.database->waiting(), 0u);
}

// Whole calls given to the leader run on its thread, in the group a hold left open, and each is
// told once that group has ended, after its writes are committed. Their bodies fail alone; the lock
// asked for by hand, or a read after the call's own write, is refused instead of waiting forever or
// missing that write.
TEST(DbGroupCommit, SubmittedCallsRunInTheLeadersGroupAndHearWhenItEnded) {
    GroupDb g;
    db::Writer& w = g.database->writer();
    TurnThreads turns(w);
    std::mutex m;
    std::set<std::thread::id> call_threads;
    std::map<std::string, std::string> seen;  // what each call saw, by its name
    auto note = [&](const std::string& name, std::string what) {
        std::lock_guard l(m);
        call_threads.insert(std::this_thread::get_id());
        seen[name] = std::move(what);
    };
    struct Case {
        std::string name;
        std::function<std::string()> call;
    };
    const std::vector<Case> cases = {
        {"kept", [&] {
             g.database->run([](db::Connection& c) { insert(c, "kept"); });
             return std::string("ok");
         }},
        {"thrown", [&] {
             try {
                 g.database->run([](db::Connection& c) {
                     insert(c, "thrown");
                     throw std::runtime_error("refused");
                 });
             } catch (const std::runtime_error& e) {
                 return std::string(e.what());
             }
             return std::string("ran on");
         }},
        {"lock by hand", [&] {
             try {
                 auto h = g.database->lock();
             } catch (const db::LockError&) {
                 return std::string("refused");
             }
             return std::string("locked");
         }},
        {"read, write, read", [&] {
             // Before its write a call reads what is committed; after it, a read would miss that write.
             const bool committed_first = g.rows().count("first") > 0;
             g.database->run([](db::Connection& c) { insert(c, "read then wrote"); });
             try {
                 g.rows();
             } catch (const db::LockError&) {
                 return std::string(committed_first ? "first seen, then refused" : "first unseen, then refused");
             }
             return std::string("read after the write");
         }},
    };
    std::vector<std::unique_ptr<Told>> told;
    const uint64_t commits_before = g.database->commits();
    const std::string first = run_group(g, {}, [&] {
        for (const auto& k : cases) {
            told.push_back(std::make_unique<Told>());
            w.submit([&, k] { note(k.name, k.call()); }, told.back()->done());
        }
        // Nobody may lead while this hold has the lock: the calls wait in the queue.
        EXPECT_EQ(g.database->waiting(), cases.size());
    });
    EXPECT_EQ(first, "");
    for (auto& t : told) t->wait();
    turns.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(told[i]->times, 1);
        EXPECT_TRUE(told[i]->outcome->first);
        EXPECT_FALSE(told[i]->outcome->second.has_value());
    }
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"kept", "ok"},
                                                        {"thrown", "refused"},
                                                        {"lock by hand", "refused"},
                                                        {"read, write, read", "first unseen, then refused"}}));
    EXPECT_EQ(call_threads.size(), 1u);
    EXPECT_EQ(g.database->commits(), commits_before + 1);
    EXPECT_EQ(g.rows(), (std::set<std::string>{"first", "kept", "read then wrote"}));
    EXPECT_TRUE(w.idle());
}

// ---- the real server ----

std::string content_of(const json& reply) { return reply.at("result").at("content").get<std::string>(); }

// Writes that come together go to the write leader: each is answered with its own result (or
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
    // Subscribed for sure once a comment's event has come through.
    th::EventsClient events(srv.events_sock);
    bool primed = false;
    for (int i = 0; i < 50 && !primed; ++i) {
        ASSERT_EQ(th::code_of(send("primer", false)), 0);
        primed = events.wait_for_event("message.created", std::chrono::milliseconds(200)).has_value();
    }
    ASSERT_TRUE(primed);
    while (events.next_json(std::chrono::milliseconds(200))) {
    }

    // 16 writers, and 64, enough for calls to queue behind the leader's turns while a relay posts
    // the answers of the turn before.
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
    EXPECT_TRUE(th::eventually([&] { return acked_count.load() >= 300; }));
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

}  // namespace
