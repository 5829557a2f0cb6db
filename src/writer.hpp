#pragma once
// The write side of the store: one writer thread, the only owner of the read-write connection.
//
// Writes are jobs. Any thread submits one (submit(), which never waits: a full queue is refused);
// the writer takes the jobs waiting, in the order submitted and up to BATCH_LIMIT, and runs them as
// one batch:
//   BEGIN IMMEDIATE (one wait for another process's lock, bounded by the jobs' own deadlines)
//   each job's body under a savepoint of its own (a body that throws is rolled back alone)
//   COMMIT
//   the after-commit work of the kept jobs, in commit order (files put in place, blobs removed,
//   events published)
//   each job's `done`, in order, which hands the answer back to its caller's thread.
// So a caller hears of its job only once its writes are durable and everything that follows them
// has happened, and every subscriber sees the changes in the order they committed.
//
// A failed COMMIT fails every job of the batch, keeps nothing of them and removes their staged
// files: no undo is ever needed. A COMMIT whose outcome cannot be known (the log's sync failed, and
// a restart may still find the batch in the log) is never answered: the process stops with a fatal
// line, and the next start settles it (SQLite's recovery decides; recorded file moves are replayed).
//
// A body runs on the writer thread: it must never wait on anything outside the database (the
// identity proxy, a client, a file it has yet to write). Whatever needs that happens before the
// job is submitted; staging a file and asking the proxy refuse to run here (refuse_on_writer_thread).
// A statement prepared on the connection must be gone when the body returns.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db.hpp"

namespace storage {
class StorageBackend;
}

namespace db {

class Writer;

// One piece of a job's after-commit work.
struct WriterWork {
    enum class Kind { Move, Remove, Run } kind;
    int64_t row = 0;     // a move's record in file_moves
    std::string staged;  // a move's staged file
    std::string key;     // the blob moved to or removed
    std::function<void()> run;
};

// The job running on the writer thread, as its body sees it: the connection, and the work that
// follows its commit. Lives for the body's run only.
class Job {
public:
    Connection& conn() const { return conn_; }
    Connection& operator*() const { return conn_; }
    Connection* operator->() const { return &conn_; }

    // Makes the staged file `staged` (a name in the files' staging folder) the blob `key` once this
    // job's commit is durable. The move is recorded in the job's transaction, so a start after a
    // kill finishes it. From here on the staged file is the job's: it is removed if the job or its
    // commit fails. Throws DbError, or errors::Error when the key cannot take a file (the staged file
    // removed).
    void move_after_commit(std::string staged, std::string key);
    // Removes the blob `key` once this job's commit is durable (a crash in between leaves a file
    // that no row references, for the clean-up).
    void remove_after_commit(std::string key);
    // Runs `work` on the writer thread once this job's commit is durable, in commit order, before
    // any job of the batch is told. It must not block; what it throws is logged and ignored.
    void after_commit(std::function<void()> work);
    // What the job's writes are, in the words of an error ("Failed to send message"): the last name
    // given, empty when none was. Whoever answers the job's caller names a failed commit with it.
    void name(std::string_view what) { name_ = what; }
    const std::string& name() const { return name_; }

    // Runs `body()` under a savepoint of its own inside the job: when it throws (or leaves a deferred
    // foreign-key violation, DbError), its writes and the after-commit work it added are dropped and
    // the rest of the job stands.
    template <class F>
    auto part(F&& body) -> decltype(body()) {
        const Mark mark = begin_part();
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                end_part(mark, true);
            } else {
                auto out = body();
                end_part(mark, true);
                return out;
            }
        } catch (...) {
            end_part(mark, false);
            throw;
        }
    }

private:
    friend class Writer;
    struct Mark {
        size_t work;
        int fks;
        unsigned depth;
    };
    Job(Writer& w, Connection& c) : writer_(w), conn_(c) {}
    Mark begin_part();
    // Keeps or rolls back the part begun at `mark`; throws DbError when a kept part left a deferred
    // foreign-key violation (it is rolled back) or its savepoint cannot end.
    void end_part(const Mark& mark, bool keep);
    // Removes the staged files of the work from `from` on, and drops that work.
    void drop_work(size_t from) noexcept;
    Writer& writer_;
    Connection& conn_;
    std::vector<WriterWork> work_;
    unsigned depth_ = 0;  // parts open
    std::string name_;
};

// Throws std::logic_error (and logs it) when called on a writer thread: for the entry points of work
// that waits outside the database (staging a file, asking the identity proxy), which must happen
// before its job, never in one. `what` names the work.
void refuse_on_writer_thread(std::string_view what);

class Writer {
public:
    // Jobs waiting at most; one more is refused (submit() returns false).
    static constexpr size_t QUEUE_LIMIT = 1024;
    // Jobs one commit carries at most.
    static constexpr size_t BATCH_LIMIT = 128;

    using Body = std::function<void(Job&)>;
    // Told once the job's batch has ended, on the writer thread: null when its writes are durable and
    // its after-commit work has run; else why none of them stayed (what its body threw, or the batch's
    // DbError). It must not block: it hands the answer to the caller's thread.
    using Done = std::function<void(std::exception_ptr failure)>;

    // Starts the writer thread on `c`.
    explicit Writer(Connection c);
    // Runs the jobs still queued, then ends the thread.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Queues a job. Never waits; false when QUEUE_LIMIT jobs wait already (nothing of it runs). Jobs
    // run in the order submitted, whoever submitted them.
    bool submit(Body body, Done done);
    // Runs `body` as a job and returns once its batch has ended; throws what the body threw, or the
    // batch's DbError, and DbError SQLITE_FULL when the queue is full. On the writer thread inside a
    // job it runs `body` at once as a part of that job (Job::part). For threads that may wait: start-up,
    // background tasks, tests. A connection's thread submits instead.
    void run(const Body& body);

    // The calling thread is the writer's, and the job it runs, if any.
    bool here() const { return std::this_thread::get_id() == thread_id_; }
    Job* current() const { return here() ? current_ : nullptr; }

    // Where staged files go and blobs are removed, given once before any job. On the writer thread,
    // outside any batch: for each key the newest recorded move is finished (its staged file put in
    // place; one gone was renamed before the stop, and its blob's folder is synced), older staged
    // versions are removed, and only the moves done are forgotten; then the staging folder is emptied.
    // Throws errors::Error naming the file and whether its rename or its folder's sync failed when a
    // recorded move cannot be finished (its record kept for the next start), DbError when the
    // records cannot be read.
    void attach_files(storage::StorageBackend* files);

    // Batches committed or failed so far, and jobs waiting. The log tells the same at its finest
    // levels: each batch taken at debug ("write batch", its `jobs`), each job queued at trace
    // ("write job queued", the jobs `waiting` then).
    uint64_t commits() const { return commits_.load(std::memory_order_relaxed); }
    size_t queued() const;
    // Keys whose newest committed version is not in place and synced yet (a publish that failed after
    // its commit and is retried; one whose rename was done, at first or on a retry, and whose folder's
    // sync is still owed is served meanwhile, the others are withheld).
    size_t files_owed() const { return owed_count_.load(std::memory_order_relaxed); }

    // Asks for `checkpoint(conn)` to run on the writer thread after the current batch has been answered
    // and before the next begins, where nothing adds to the log meanwhile, so that a checkpoint that
    // copies it all back lets the next batch start the log over. On the writer thread (its commit's
    // WAL hook).
    void checkpoint_after_batch();
    // The checkpoint to run then; set once before any job.
    void set_checkpoint(std::function<void(sqlite3*)> checkpoint) { checkpoint_ = std::move(checkpoint); }

    Connection& conn() { return conn_; }
    sqlite3* raw() const { return conn_.raw(); }

private:
    friend class Job;
    struct Entry {
        Body body;
        Done done;
        std::chrono::steady_clock::time_point deadline;  // of its wait for another process's lock
    };
    // A job of the batch as it ran.
    struct Ran {
        Entry entry;
        std::exception_ptr failure;
        std::vector<WriterWork> work;
    };
    // A publish that failed after its commit: the key's newest version, retried until it is in place
    // and its folder synced.
    struct Owed {
        int64_t row;
        std::string staged;
        bool in_place = false;  // renamed, served; only its folder's sync is owed
    };

    void loop();
    // The next batch, taken from the queue (queue_mutex_ held).
    std::vector<Entry> take_batch();
    // Calls `fn` on the writer thread outside any batch and waits for it.
    void on_thread(const std::function<void()>& fn);
    // Opens the batch's transaction, waiting for another process's lock until the earliest deadline
    // of `batch`; jobs whose deadline passes are told and dropped. False when none is left.
    bool begin(std::vector<Entry>& batch);
    void run_batch(std::vector<Entry> batch);
    void run_job(Ran& job);
    // Commits the batch; returns why it failed, if it did. Stops the process when the outcome is unknown.
    std::optional<DbError> commit(size_t jobs);
    void run_work(std::vector<Ran>& ran) noexcept;
    void publish(const WriterWork& move) noexcept;
    void retry_owed() noexcept;
    static int veto_commit(void* self);
    static int busy_wait(void* self, int count);

    Connection conn_;
    storage::StorageBackend* files_ = nullptr;
    std::atomic<uint64_t> commits_{0};
    std::atomic<size_t> owed_count_{0};
    bool committing_ = false;  // the writer's own COMMIT runs
    std::atomic<bool> checkpoint_due_{false};  // set by a commit's WAL hook
    std::function<void(sqlite3*)> checkpoint_;
    std::chrono::steady_clock::time_point busy_deadline_{};
    // Writer thread only: recorded moves done since the last batch (forgotten by the next one), and
    // publishes owed, by key.
    std::vector<int64_t> moved_;
    std::map<std::string, Owed> owed_;
    Job* current_ = nullptr;

    mutable std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<Entry> queue_;
    std::atomic<size_t> waiting_{0};  // queue_.size(), for the writer's wait awake
    std::deque<std::function<void()>> calls_;  // on_thread()'s
    bool stop_ = false;
    std::thread::id thread_id_;
    std::thread thread_;
};

}  // namespace db
