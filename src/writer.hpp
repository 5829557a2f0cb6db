#pragma once
// The write side of the store: the one read-write connection, its holds, the commits they share,
// and the work that follows a commit (files put in place, caches dropped).
//
// Holds are serial: a hold has the connection to itself from lock() to unlock() (or its end), on
// the thread that took it. Every hold runs under a savepoint of its own inside one open
// transaction; a hold that ends while other threads wait for the lock leaves the transaction open
// for them, and the hold that finds nobody waiting (or ends the group's GROUP_LIMIT-th hold)
// commits. That hold then, with the lock still held and before any hold of the group returns,
// runs the group's after-commit work in commit order: staged files renamed into place, blobs
// removed, the callbacks given. So whatever a caller does after unlock() returns (answer, publish
// events) follows its writes, and a file changes exactly when its commit is durable.
//
// Only unlock() keeps a hold's writes; a hold that ends any other way (an exception, a return
// without unlock) is rolled back and its after-commit work dropped. unlock() throws when the
// commit failed, so no path answers success for writes that did not stay. A failed commit, or a
// transaction the database ended by itself, fails every hold of the group, keeps nothing of them,
// runs none of their work and removes their staged files: no undo step is ever needed.
//
// A thread that must never wait on other calls' writes (a connection thread running a write while
// the writer is idle) ends its holds inside an OwnCommit: such a hold commits its group at once,
// waiters or not, so its caller waits only for its own commit. Until one of its holds has been kept,
// lock() there does not wait either: when another thread holds the lock or another process writes,
// it throws WouldWait, and the call, which has written nothing yet, runs again where it may wait.
//
// A whole call can be given to the leader too (submit()): it runs on the leader's thread between
// the queued bodies, its own bodies (run() inside it) run there at once, and it is told when their
// group has ended. Nobody's thread waits for it, so a call that comes from a connection's thread
// costs no thread of its own and no wake-up but the one that gives the answer back.
//
// A hold can also be asked for as a body to run (run()): such holds queue, and one thread at a
// time, the leader, takes the lock and runs the queued bodies one after another on its own thread,
// in one group, then commits it and hands the lead to the first body queued meanwhile. Handing the
// lock from thread to thread instead costs a wake-up per hold, and the next hold waits for it.
//
// Nothing may wait on anything outside the database during a hold (the identity proxy, a client,
// a blob read under the files' gate): every other writer waits behind it. A statement prepared on
// the connection must be gone before its hold ends; one that is not is a fault that ends the
// process, since another thread would then use the connection beside it.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db.hpp"

namespace storage {
class StorageBackend;
}

namespace db {

class Writer;

// lock() inside an OwnCommit that would have had to wait (see above). Not a DbError: no handler
// takes it for a failed statement, and the layers above pass it up untouched.
class WouldWait : public std::exception {
public:
    const char* what() const noexcept override { return "the write lock is taken"; }
};

// One piece of a hold's after-commit work.
struct WriterWork {
    enum class Kind { Move, Remove, Run } kind;
    int64_t row = 0;     // a move's record in file_moves
    std::string staged;  // a move's staged file
    std::string key;     // the blob moved to or removed
    std::function<void()> run;
};

// One hold of the lock, one call's part of a group.
class WriteGuard {
public:
    Connection& operator*() const { return conn(); }
    Connection* operator->() const { return &conn(); }
    Connection& conn() const;
    WriteGuard(WriteGuard&& o) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    // Ends the hold if unlock() did not: rolls this part back, drops its work and removes its
    // staged files.
    ~WriteGuard();
    // Keeps this hold's writes, lets the lock go and returns once the commit holding them is
    // durable and its after-commit work has run. Throws DbError when that commit failed
    // (nothing of the group stays), or when the hold left a deferred foreign-key violation
    // (its part is rolled back).
    void unlock();

    // Makes the staged file `staged` (a name in the files' staging folder) the blob `key`
    // once this hold's commit is durable. The move is recorded in this hold's transaction, so
    // a start after a kill finishes it. From here on the staged file is the hold's: it is
    // removed if the hold or its commit fails. Throws DbError, or errors::Error when the key
    // cannot take a file (the staged file removed).
    void move_after_commit(std::string staged, std::string key);
    // Removes the blob `key` once this hold's commit is durable (a crash in between leaves a
    // file that no row references, for the clean-up).
    void remove_after_commit(std::string key);
    // Runs `work` once this hold's commit is durable, in commit order, before any call of the
    // group returns. It must not block; what it throws is logged and ignored.
    void after_commit(std::function<void()> work);

private:
    friend class Writer;
    WriteGuard(Writer* w, std::unique_lock<std::mutex> l) : owner_(w), lock_(std::move(l)) {}
    // Ends this part (kept or rolled back), commits the group when it is the last, releases
    // the lock and waits for the group. Returns what failed: the group, or this part.
    std::optional<DbError> end(bool keep) noexcept;
    // Removes the staged files of work that will never run.
    void drop_work() noexcept;
    Writer* owner_;
    std::unique_lock<std::mutex> lock_;
    std::vector<WriterWork> work_;  // this hold's after-commit work
};

class Writer {
    struct Group;
    struct Job;

public:
    // Most holds one commit carries.
    static constexpr size_t GROUP_LIMIT = 128;
    // Most queued bodies and calls one leader's turn runs before it commits. Nothing of a turn is
    // answered before its last call has run: turns shorter than the whole queue let the answers of
    // one travel, and their callers ask again, while the next runs.
    static constexpr size_t TURN_LIMIT = 32;

    explicit Writer(Connection c);
    ~Writer();
    Writer(const Writer&) = delete;

    // Joins the open group, or begins one (BEGIN IMMEDIATE, which waits up to the busy timeout
    // for a writer in another process). Throws LockError when this thread holds the lock already,
    // DbError when the group's transaction or the hold's savepoint cannot begin, WouldWait inside
    // an OwnCommit (see above).
    WriteGuard lock();
    // Runs `body` under a hold of its own, as lock() ... unlock() around it would, and returns once
    // the commit holding its writes is durable. The body may run on another thread (the leader's),
    // so it must not depend on the thread it runs on; the caller waits meanwhile, so it may use
    // the caller's locals. Throws what the body threw (its part rolled back), DbError when its
    // commit failed (nothing of its group stays), its hold could not begin, or it left a deferred
    // foreign-key violation, and LockError when this thread holds the lock. Inside an OwnCommit
    // it is lock() and unlock() on this thread (WouldWait included).
    void run(const std::function<void(Connection&)>& body);
    // What a call given to submit() is told once the group its bodies ran in has ended: whether
    // it ran at all (its group's transaction could not begin), and why nothing of its group
    // stayed (the commit failed), if so: a copy of its own, which the call may take to any thread.
    using CallDone = std::function<void(bool ran, std::optional<DbError> failure)>;
    // Queues `call` to run on the leader's thread with the lock held and a group open; inside it
    // run() runs its body at once, under a hold of its own in that group, and lock() throws
    // LockError (the lock is the call's already). Then `done` runs once that group has ended, on
    // the thread that ended it, lock not held. Never waits: when there is no leader, the start
    // function (set_leader_start()) is given the leader's turn to run on a thread that may wait.
    // Neither `call` nor `done` may throw; `done` must not block.
    void submit(std::function<void()> call, CallDone done);
    // Where leaders' turns start when no caller of run() is there to lead: `start(turn)` must run
    // `turn` soon on a thread that may wait (a pool). Without one, the thread that finds no leader
    // leads itself. `woken`, if given, runs after the `done` of every submitted call of a group,
    // on the same thread: the calls' answers can go out together.
    void set_leader_start(std::function<void(std::function<void()>)> start, std::function<void()> woken = {});
    // The calling thread runs a call given to submit() and one of its bodies has been kept: a
    // read now would miss what the call wrote (it is committed with the group, later).
    bool wrote_in_call() const;
    // The calling thread holds the lock.
    bool held_here() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    // Where staged files go and blobs are removed. Before any hold: finishes the moves that a
    // kill cut short (in the order committed), forgets them, then empties the staging folder.
    // Throws DbError.
    void attach_files(storage::StorageBackend* files);

    // Holds waiting for the lock (threads in lock(), bodies queued for run()), and commits of
    // groups so far (kept or failed).
    unsigned waiting() const {
        return waiting_.load(std::memory_order_relaxed) + queued_.load(std::memory_order_relaxed);
    }
    uint64_t commits() const { return commits_.load(std::memory_order_relaxed); }
    // Nobody holds or waits for the lock and no group is open: a lock() now would most likely not
    // wait on this process (a hold may still begin in between, and another process may write).
    bool idle() const { return !busy_.load(std::memory_order_relaxed) && waiting() == 0; }
    // A leader's turn ran several bodies or calls within the last CROWD_WINDOW: writes come
    // together now, and one run alone beside them (OwnCommit) would only hold its thread and the
    // lock for a commit of its own.
    bool crowded() const;
    static constexpr std::chrono::milliseconds CROWD_WINDOW{10};

    // While alive, holds ended on this thread commit their group at once (see above). Not nested.
    class OwnCommit {
    public:
        OwnCommit();
        ~OwnCommit();
        OwnCommit(const OwnCommit&) = delete;
        OwnCommit& operator=(const OwnCommit&) = delete;
    };
    sqlite3* raw() const { return conn_.raw(); }
    Connection& conn() { return conn_; }

private:
    friend class WriteGuard;
    // Commits (or, with `failure`, rolls back) the open group, runs its work and marks it done.
    // Lock held. Returns the group, whose holds the caller wakes once it has let the lock go: waking
    // them all is a system call per thread, which nobody should wait for behind the lock.
    std::shared_ptr<Group> close_group(const std::optional<DbError>& failure) noexcept;
    // Wakes the holds of a closed group: the threads in unlock(), and the callers of run() whose
    // bodies it ran. Lock not held.
    void wake(Group& group) noexcept;
    // Opens a group: its transaction, and the forgetting of moves done. With `now`, false instead
    // of waiting while another process writes. Throws DbError. Lock held.
    bool begin_group(bool now);
    // BEGIN IMMEDIATE without the busy timeout: false at once while another process writes.
    // Throws DbError for any other failure. Lock held.
    bool begin_now();
    // Ends the hold running on the connection: kept, or rolled back (also when `keep` but it left a
    // deferred foreign-key violation, which goes to `own`). Returns what lost the group's
    // transaction, if anything did. Lock held.
    std::optional<DbError> end_hold(bool keep, std::optional<DbError>& own) noexcept;
    // The leader's turn: takes the lock, runs queued bodies and calls (at most TURN_LIMIT),
    // commits them unless lock() waiters may join, and hands the lead to the next caller of run()
    // queued. True when the next in the queue is a submitted call, whose turn nobody waits to take.
    bool lead();
    // Leads turn after turn while submitted calls are next; then the lead is handed on or ended.
    void lead_calls();
    // Gives the lead, which this thread took and whose next turn is a submitted call's, to a
    // thread of the start function.
    void start_leader();
    // run() inside a submitted call: the body under a hold of its own, at once. Lock held.
    void run_in_call(const std::function<void(Connection&)>& body);
    // Runs one queued body under a hold of its own in the open group (opening one first). Returns
    // the group when this closed it. Lock held.
    std::shared_ptr<Group> run_job(const std::shared_ptr<Job>& job) noexcept;
    // Runs the after-commit work of a committed group, in order. Lock held.
    void run_work(Group& group) noexcept;
    static int veto_commit(void* self);

    Connection conn_;
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    std::atomic<unsigned> waiting_{0};
    std::atomic<uint64_t> commits_{0};
    std::atomic<bool> busy_{false};  // a hold runs or a group is open
    std::atomic<unsigned> queued_{0};  // bodies given to run() and not yet run
    std::atomic<int64_t> crowded_until_{0};  // steady clock, ns
    // Bodies waiting for a leader, in order, and whether a leader is there (one at a time).
    std::mutex queue_mutex_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool leading_ = false;
    struct LeaderHooks {
        std::function<void(std::function<void()>)> start;
        std::function<void()> woken;
    };
    std::shared_ptr<const LeaderHooks> hooks_;  // under queue_mutex_
    // Of the submitted call running (leader's thread, lock held): what broke its group's
    // transaction in one of its bodies, and how many of its bodies were kept.
    std::optional<DbError> call_broken_;
    size_t call_holds_ = 0;
    // Under mutex_: the group whose transaction is open, whether its COMMIT is ours to run, the
    // files, and the recorded moves done since that a later group forgets.
    std::shared_ptr<Group> group_;
    bool committing_ = false;
    storage::StorageBackend* files_ = nullptr;
    std::vector<int64_t> moved_;
};

inline Connection& WriteGuard::conn() const { return owner_->conn(); }

}  // namespace db
