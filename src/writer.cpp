#include "writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "log.hpp"
#include "storage.hpp"

namespace db {
namespace {

constexpr const char* TARGET = "mirn_tavrin_server::db";

// How often publishes that failed after their commit are tried again while nothing else happens.
constexpr std::chrono::milliseconds OWED_RETRY{1000};
// How long the writer stays awake for the next job after a batch of several jobs.
constexpr std::chrono::microseconds SPIN{150};
// Waits awake after a lone job that may see no job come before the writer sleeps instead, and how
// often (one lone job in so many) it waits awake again then.
constexpr unsigned SPIN_MISSES = 4;
constexpr unsigned SPIN_PROBE = 16;

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Deferred foreign-key violations open in the connection's transaction.
int deferred_violations(Connection& c) {
    int now = 0, high = 0;
    sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_DEFERRED_FKS, &now, &high, 0);
    return now;
}

// Set on the writer threads only.
thread_local bool writer_thread = false;

DbError foreign_key_failure() { return DbError(SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed"); }
DbError batch_lost() { return DbError(SQLITE_ABORT, "the transaction was rolled back before its commit"); }

// A failure for one caller: each gets a text of its own, since callers end on threads of their own.
std::exception_ptr failure_of(const DbError& e) { return std::make_exception_ptr(DbError(e.code(), e.what())); }

// Logging must never be what ends a batch's clean-up.
void log_error(const char* text, logging::Fields fields) noexcept {
    try {
        logging::error(TARGET, text, std::move(fields));
    } catch (...) {
    }
}

// A COMMIT that failed this way may still have left the whole batch in the log, where the next
// open finds it: the log's frames were written and only their sync (or the shared index) failed.
// A failed write, by contrast, stops before the commit frame, which is written last.
bool outcome_unknown(int code) {
    switch (code & 0xff) {
        case SQLITE_IOERR: return code != SQLITE_IOERR_WRITE && code != SQLITE_IOERR_NOMEM;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return true;
        default: return false;
    }
}

}  // namespace

void refuse_on_writer_thread(std::string_view what) {
    if (!writer_thread) return;
    // A handler whose row says it runs whole on the writer, though it does this: a wrong flag.
    log_error("refused on the writer thread: work that waits outside the database", {{"work", std::string(what)}});
    throw std::logic_error(std::string(what) + " refused on the writer thread");
}

// ---- Job ----

Job::Mark Job::begin_part() {
    conn_.prepare("SAVEPOINT part").run();
    ++depth_;
    return Mark{work_.size(), deferred_violations(conn_), depth_};
}

void Job::end_part(const Mark& mark, bool keep) {
    --depth_;
    if (!conn_.in_transaction()) {
        // SQLite ended the transaction by itself: the batch is gone, which the writer sees too.
        drop_work(mark.work);
        if (keep) throw batch_lost();
        return;
    }
    std::optional<DbError> own;
    if (keep && deferred_violations(conn_) > mark.fks) {
        own = foreign_key_failure();
        keep = false;
    }
    try {
        if (!keep) conn_.prepare("ROLLBACK TO part").run();
        conn_.prepare("RELEASE part").run();
    } catch (const DbError& e) {
        drop_work(mark.work);
        if (keep || own) throw;
        return;  // the part failed already; what it threw goes on
    }
    if (!keep) drop_work(mark.work);
    if (own) throw *own;
}

void Job::drop_work(size_t from) noexcept {
    for (size_t i = from; i < work_.size(); ++i)
        if (work_[i].kind == WriterWork::Kind::Move && writer_.files_) writer_.files_->discard(work_[i].staged);
    if (from < work_.size()) work_.erase(work_.begin() + static_cast<std::ptrdiff_t>(from), work_.end());
}

void Job::move_after_commit(std::string staged, std::string key) {
    try {
        if (!writer_.files_) throw DbError(SQLITE_MISUSE, "no files directory for a staged file");
        writer_.files_->prepare_target(key);
        conn_.prepare("INSERT INTO file_moves (staged, target) VALUES (?1, ?2)").bind(1, staged).bind(2, key).run();
    } catch (...) {
        if (writer_.files_) writer_.files_->discard(staged);
        throw;
    }
    work_.push_back({WriterWork::Kind::Move, conn_.last_insert_rowid(), std::move(staged), std::move(key), {}});
}

void Job::remove_after_commit(std::string key) { work_.push_back({WriterWork::Kind::Remove, 0, {}, std::move(key), {}}); }

void Job::after_commit(std::function<void()> work) {
    work_.push_back({WriterWork::Kind::Run, 0, {}, {}, std::move(work)});
}

// ---- Writer ----

int Writer::veto_commit(void* self) {
    auto* w = static_cast<Writer*>(self);
    return w->committing_ ? 0 : 1;
}

int Writer::busy_wait(void* self, int count) {
    const auto left = static_cast<Writer*>(self)->busy_deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const std::chrono::steady_clock::duration step = count < 8 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(5);
    std::this_thread::sleep_for(std::min(step, left));
    return 1;
}

Writer::Writer(Connection c) : conn_(std::move(c)) {
    sqlite3_commit_hook(conn_.raw(), veto_commit, this);
    sqlite3_busy_handler(conn_.raw(), busy_wait, this);
    // Held until thread_id_ is set, which the thread reads first.
    std::lock_guard l(queue_mutex_);
    thread_ = std::thread([this] {
        writer_thread = true;
        loop();
    });
    thread_id_ = thread_.get_id();
}

Writer::~Writer() {
    {
        std::lock_guard l(queue_mutex_);
        stop_ = true;
    }
    queue_cv_.notify_one();
    thread_.join();
    sqlite3_commit_hook(conn_.raw(), nullptr, nullptr);
    sqlite3_busy_handler(conn_.raw(), nullptr, nullptr);
}

size_t Writer::queued() const {
    std::lock_guard l(queue_mutex_);
    return queue_.size();
}

bool Writer::submit(Body body, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    size_t waiting = 0;
    {
        std::lock_guard l(queue_mutex_);
        if (queue_.size() >= QUEUE_LIMIT) return false;
        queue_.push_back(Entry{std::move(body), std::move(done), deadline});
        waiting = queue_.size();
        waiting_.store(waiting, std::memory_order_relaxed);
    }
    queue_cv_.notify_one();
    if (logging::enabled(logging::Level::Trace, TARGET))
        logging::log(logging::Level::Trace, TARGET, "write job queued", {{"waiting", std::to_string(waiting)}});
    return true;
}

std::vector<Writer::Entry> Writer::take_batch() {
    // Every job waiting goes, whoever submitted it: one commit shared by more jobs costs each less.
    const size_t n = std::min(queue_.size(), BATCH_LIMIT);
    std::vector<Entry> batch;
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    return batch;
}

namespace {
// A caller waiting for its job.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr failure;
};
}  // namespace

void Writer::run(const Body& body) {
    if (here()) {
        if (!current_) {
            static constexpr const char* TEXT = "a write asked for on the writer thread outside any job";
            logging::error(TARGET, TEXT);
            throw LockError(TEXT);
        }
        Job& job = *current_;
        job.part([&] { body(job); });
        return;
    }
    auto w = std::make_shared<Waiter>();
    const bool queued = submit([&body](Job& job) { body(job); },
                               [w](std::exception_ptr failure) {
                                   std::lock_guard l(w->m);
                                   w->failure = std::move(failure);
                                   w->done = true;
                                   w->cv.notify_one();
                               });
    if (!queued) throw DbError(SQLITE_FULL, "the write queue is full");
    std::unique_lock l(w->m);
    w->cv.wait(l, [&] { return w->done; });
    if (w->failure) std::rethrow_exception(std::exchange(w->failure, nullptr));
}

void Writer::checkpoint_after_batch() {
    checkpoint_due_.store(true, std::memory_order_relaxed);
}

void Writer::on_thread(const std::function<void()>& fn) {
    if (here()) {
        fn();
        return;
    }
    auto w = std::make_shared<Waiter>();
    {
        std::lock_guard l(queue_mutex_);
        calls_.push_back([&fn, w] {
            std::exception_ptr failure;
            try {
                fn();
            } catch (...) {
                failure = std::current_exception();
            }
            // Moved, so that the caller holds the only reference to what was thrown.
            std::lock_guard wl(w->m);
            w->failure = std::move(failure);
            w->done = true;
            w->cv.notify_one();
        });
    }
    queue_cv_.notify_one();
    std::unique_lock l(w->m);
    w->cv.wait(l, [&] { return w->done; });
    if (w->failure) std::rethrow_exception(std::exchange(w->failure, nullptr));
}

void Writer::loop() {
    std::unique_lock l(queue_mutex_);
    size_t last_batch = 0;  // jobs the batch before had
    unsigned misses = 0;    // waits awake in a row after a lone job that saw no job come
    unsigned probes = 0;
    for (;;) {
        const auto ready = [&] {
            return stop_ || !queue_.empty() || !calls_.empty() || checkpoint_due_.load(std::memory_order_relaxed);
        };
        // Several callers write at once: the next job comes within a round trip, and waiting for it
        // awake costs less than waking up. A lone caller's round trip may be longer than the wait:
        // once a few waits in a row have seen no job come, he is waited for asleep, with a wait awake
        // now and then to see whether it pays again.
        const bool lone = last_batch == 1;
        if (!ready() && last_batch > 0 && (!lone || misses < SPIN_MISSES || ++probes % SPIN_PROBE == 0)) {
            l.unlock();
            const auto until = std::chrono::steady_clock::now() + SPIN;
            while (waiting_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
                cpu_relax();
            const bool came = waiting_.load(std::memory_order_relaxed) != 0;
            misses = came || !lone ? 0 : misses + 1;
            l.lock();
        }
        last_batch = 0;
        if (owed_.empty()) queue_cv_.wait(l, ready);
        else queue_cv_.wait_for(l, OWED_RETRY, ready);
        while (!calls_.empty()) {
            auto call = std::move(calls_.front());
            calls_.pop_front();
            l.unlock();
            call();
            l.lock();
        }
        if (!owed_.empty()) {
            l.unlock();
            retry_owed();
            l.lock();
        }
        if (checkpoint_due_.exchange(false, std::memory_order_relaxed) && checkpoint_) {
            // After the last batch's answers, outside the file gate: only the next batch waits for it.
            l.unlock();
            checkpoint_(conn_.raw());
            l.lock();
        }
        if (queue_.empty()) {
            if (stop_) return;
            continue;
        }
        std::vector<Entry> batch = take_batch();
        last_batch = batch.size();
        waiting_.store(queue_.size(), std::memory_order_relaxed);
        l.unlock();
        if (logging::enabled(logging::Level::Debug, TARGET))
            logging::debug(TARGET, "write batch", {{"jobs", std::to_string(last_batch)}});
        run_batch(std::move(batch));
        l.lock();
    }
}

bool Writer::begin(std::vector<Entry>& batch) {
    for (;;) {
        busy_deadline_ = std::min_element(batch.begin(), batch.end(), [](const Entry& a, const Entry& b) {
                             return a.deadline < b.deadline;
                         })->deadline;
        try {
            // The write lock from the start: a read that upgraded later would be refused at once
            // while another process writes.
            conn_.prepare("BEGIN IMMEDIATE").run();
            break;
        } catch (const DbError& e) {
            const bool busy = (e.code() & 0xff) == SQLITE_BUSY;
            const auto now = std::chrono::steady_clock::now();
            // Each job waits out its own deadline and no more; the others try again.
            auto expired = std::stable_partition(batch.begin(), batch.end(),
                                                 [&](const Entry& j) { return busy && j.deadline > now; });
            for (auto it = expired; it != batch.end(); ++it) {
                try {
                    it->done(failure_of(e));
                } catch (...) {
                }
            }
            batch.erase(expired, batch.end());
            if (batch.empty()) return false;
        }
    }
    busy_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    return true;
}

void Writer::run_job(Ran& r) {
    Job job(*this, conn_);
    current_ = &job;
    bool keep = true;
    try {
        conn_.prepare("SAVEPOINT job").run();
    } catch (...) {
        r.failure = std::current_exception();
        current_ = nullptr;
        return;
    }
    try {
        r.entry.body(job);
    } catch (...) {
        r.failure = std::current_exception();
        keep = false;
    }
    current_ = nullptr;
    if (conn_.statements_out() != 0) {
        // The next job would use the connection beside this statement: never let that happen.
        log_error("a statement of the write connection outlived its job",
                  {{"statements", std::to_string(conn_.statements_out())}});
        std::abort();
    }
    if (!conn_.in_transaction()) {
        job.drop_work(0);
        if (!r.failure) r.failure = failure_of(batch_lost());
        return;
    }
    if (keep && deferred_violations(conn_) > 0) {
        r.failure = failure_of(foreign_key_failure());
        keep = false;
    }
    try {
        if (!keep) conn_.prepare("ROLLBACK TO job").run();
        conn_.prepare("RELEASE job").run();
    } catch (const DbError& e) {
        if (!r.failure) r.failure = failure_of(e);
        keep = false;
    }
    if (keep) r.work = std::move(job.work_);
    else job.drop_work(0);
}

std::optional<DbError> Writer::commit(size_t jobs) {
    std::optional<DbError> failure;
    committing_ = true;
    try {
        conn_.prepare("COMMIT").run();
    } catch (const DbError& e) {
        failure = e;
    }
    committing_ = false;
    if (!failure) return std::nullopt;
    // The connection reports primary codes only; which I/O step failed is in the extended one.
    if (outcome_unknown(sqlite3_extended_errcode(conn_.raw()))) {
        // Answering now could tell a caller "failed" of writes that the next start recovers from the
        // log, or "done" of writes it does not. The staged files stay for the next start's replay.
        log_error("commit outcome unknown: stopping, so that the next start settles it from the log",
                  {{"jobs", std::to_string(jobs)}, {"error", failure->what()}});
        logging::flush();
        std::_Exit(EXIT_FAILURE);
    }
    if (conn_.in_transaction()) sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    log_error("commit failed: every job of the batch fails", {{"jobs", std::to_string(jobs)}, {"error", failure->what()}});
    return failure;
}

void Writer::run_batch(std::vector<Entry> batch) {
    if (!begin(batch)) return;
    // Moves done before this batch are forgotten with its commit.
    std::vector<int64_t> forgetting = std::move(moved_);
    moved_.clear();
    std::optional<DbError> lost;
    if (!forgetting.empty()) {
        try {
            nlohmann::json ids = forgetting;
            conn_.prepare("DELETE FROM file_moves WHERE id IN (SELECT value FROM json_each(?1))").bind(1, ids.dump()).run();
        } catch (const DbError& e) {
            lost = e;
        }
    }
    std::vector<Ran> ran;
    ran.reserve(batch.size());
    for (auto& entry : batch) {
        ran.push_back(Ran{std::move(entry), nullptr, {}});
        if (lost) continue;
        run_job(ran.back());
        if (!conn_.in_transaction()) lost = batch_lost();
    }
    // Jobs whose writes stand until the commit.
    const auto kept = [&](const Ran& r) { return !r.failure; };
    bool touches_files = false;
    for (const auto& r : ran)
        for (const auto& w : r.work) touches_files |= w.kind != WriterWork::Kind::Run;
    // Readers that pair a record with its file see both before or both after.
    std::unique_lock<storage::FileGate> gate;
    if (!lost && touches_files && files_) gate = std::unique_lock<storage::FileGate>(files_->gate());
    if (!lost) lost = commit(static_cast<size_t>(std::count_if(ran.begin(), ran.end(), kept)));
    else if (conn_.in_transaction()) sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    if (lost) {
        for (auto& r : ran) {
            if (!kept(r)) continue;
            r.failure = failure_of(*lost);
            for (const auto& w : r.work)
                if (w.kind == WriterWork::Kind::Move && files_) files_->discard(w.staged);
            r.work.clear();
        }
        // Their records were not forgotten either.
        moved_.insert(moved_.end(), forgetting.begin(), forgetting.end());
    } else {
        run_work(ran);
    }
    if (gate) gate.unlock();
    commits_.fetch_add(1, std::memory_order_relaxed);
    for (auto& r : ran) {
        try {
            r.entry.done(std::move(r.failure));
        } catch (...) {
            log_error("a write job's completion threw", {});
        }
    }
}

void Writer::publish(const WriterWork& move) noexcept {
    // A newer version of the key supersedes an older one still owed: the newest commit wins.
    if (auto it = owed_.find(move.key); it != owed_.end()) {
        files_->discard(it->second.staged);
        moved_.push_back(it->second.row);
        owed_.erase(it);
        owed_count_.store(owed_.size(), std::memory_order_relaxed);
    }
    try {
        files_->publish(move.staged, move.key);
        moved_.push_back(move.row);
        files_->release_withheld(move.key);
    } catch (const std::exception& e) {
        // The record stays for a restart too. A file still staged is not in place: nobody is served
        // the older one meanwhile. One renamed whose folder's sync failed is in place and served;
        // only the sync is tried again.
        bool in_place = false;
        try {
            in_place = !files_->staged_exists(move.staged);
            if (!in_place) files_->withhold(move.key);
            owed_[move.key] = Owed{move.row, move.staged, in_place};
            owed_count_.store(owed_.size(), std::memory_order_relaxed);
        } catch (...) {
        }
        log_error(in_place ? "could not sync the folder of a committed file; it is tried again"
                           : "could not put a committed file in place; it is tried again",
                  {{"key", move.key}, {"error", e.what()}});
    }
}

void Writer::run_work(std::vector<Ran>& ran) noexcept {
    for (auto& r : ran) {
        for (auto& w : r.work) {
            try {
                switch (w.kind) {
                    case WriterWork::Kind::Move: publish(w); break;
                    case WriterWork::Kind::Remove:
                        if (auto it = owed_.find(w.key); it != owed_.end()) {
                            files_->discard(it->second.staged);
                            moved_.push_back(it->second.row);
                            owed_.erase(it);
                            owed_count_.store(owed_.size(), std::memory_order_relaxed);
                            files_->release_withheld(w.key);
                        }
                        files_->del(w.key);
                        break;
                    case WriterWork::Kind::Run: w.run(); break;
                }
            } catch (const std::exception& e) {
                log_error("after-commit work failed", {{"key", w.key}, {"error", e.what()}});
            } catch (...) {
                log_error("after-commit work failed", {{"key", w.key}});
            }
        }
        r.work.clear();
    }
}

void Writer::retry_owed() noexcept {
    for (auto it = owed_.begin(); it != owed_.end();) {
        try {
            files_->publish(it->second.staged, it->first);
            moved_.push_back(it->second.row);
            files_->release_withheld(it->first);
            logging::info(TARGET, "put a committed file in place at last", {{"key", it->first}});
            it = owed_.erase(it);
        } catch (...) {
            // Renamed this time though its folder's sync failed: the file is in place, so it is
            // served from now on, as publish() serves one; only the sync stays owed.
            try {
                if (!it->second.in_place && !files_->staged_exists(it->second.staged)) {
                    it->second.in_place = true;
                    files_->release_withheld(it->first);
                    logging::info(TARGET, "put a committed file in place; its folder's sync is tried again",
                                  {{"key", it->first}});
                }
            } catch (...) {
            }
            ++it;
        }
    }
    owed_count_.store(owed_.size(), std::memory_order_relaxed);
}

void Writer::attach_files(storage::StorageBackend* files) {
    on_thread([&] {
        files_ = files;
        struct Move {
            int64_t id;
            std::string staged;
        };
        // Per key, its recorded moves in commit order.
        std::map<std::string, std::vector<Move>> by_key;
        {
            auto st = conn_.prepare("SELECT id, staged, target FROM file_moves ORDER BY id");
            while (st.step()) by_key[st.get_text(2)].push_back({st.get_int64(0), st.get_text(1)});
        }
        std::vector<int64_t> done;
        for (const auto& [key, moves] : by_key) {
            const Move& newest = moves.back();
            // A staged file that is gone was put in place before the stop, though perhaps not synced
            // there (publish then syncs its folder only); a blob gone too was removed since.
            const bool staged = files->staged_exists(newest.staged);
            if (staged || files->exists(key)) {
                try {
                    files->publish(newest.staged, key);
                } catch (const std::exception& e) {
                    // Forgetting the move would lose the acknowledged version for good. A staged file
                    // gone now was renamed: only its folder's sync failed.
                    bool renamed = false;
                    try {
                        renamed = !files->staged_exists(newest.staged);
                    } catch (...) {
                    }
                    throw errors::Error(renamed ? "Could not sync the folder of the committed file " + key +
                                                      " (staged as " + newest.staged + ")"
                                                : "Could not put the committed file " + key +
                                                      " in place (staged as " + newest.staged + ")",
                                        {e.what()});
                }
                if (staged) logging::info(TARGET, "finished a file move that a stop cut short", {{"key", key}});
            }
            // Older versions never win over the newest.
            for (size_t i = 0; i + 1 < moves.size(); ++i) files->discard(moves[i].staged);
            for (const auto& m : moves) done.push_back(m.id);
        }
        if (!done.empty()) {
            nlohmann::json ids = done;
            committing_ = true;
            try {
                conn_.prepare("DELETE FROM file_moves WHERE id IN (SELECT value FROM json_each(?1))").bind(1, ids.dump()).run();
            } catch (...) {
                committing_ = false;
                throw;
            }
            committing_ = false;
        }
        files->empty_staging();
    });
}

}  // namespace db
