#include "writer.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "storage.hpp"

namespace db {
namespace {

constexpr const char* TARGET = "mirn_tavrin_server::db";

// Deferred foreign-key violations open in the connection's transaction.
int deferred_violations(Connection& c) {
    int now = 0, high = 0;
    sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_DEFERRED_FKS, &now, &high, 0);
    return now;
}

// Set by Writer::OwnCommit on the threads whose holds commit at once; `own_kept` once such a hold
// has been kept, after which lock() there waits as anywhere else.
thread_local bool own_commit = false;
thread_local bool own_kept = false;
// The writer whose submitted call runs on this thread (its leader's, the lock held).
thread_local const Writer* in_call = nullptr;

const DbError FOREIGN_KEY_FAILURE(SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed");

// A copy of a group's failure with a text of its own, for a caller on another thread. Plain copies
// share one text, counted by the library in code that ThreadSanitizer cannot see, which then reports
// the last thread to let go of it, whichever that is.
DbError own_copy(const DbError& e) { return DbError(e.code(), e.what()); }

// Sleeps while `word` holds `seen`, and wakes its sleeper. The kernel's futex, straight: the library's
// atomic wait spins and yields first, which with dozens of callers queued took cores from the leader.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
void futex_wait(std::atomic<int>& word, int seen) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<int>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Logging must never be what ends a commit's clean-up.
void log_error(const char* text, logging::Fields fields) noexcept {
    try {
        logging::error(TARGET, text, std::move(fields));
    } catch (...) {
    }
}

}  // namespace

// A body given to run(), shared by its caller and the leader that runs it, or a call given to
// submit(), which only the leader holds.
struct Writer::Job {
    enum State { Queued, Lead, Done };
    explicit Job(const std::function<void(Connection&)>& b) : body(&b) {}
    Job(std::function<void()> c, CallDone d) : call(std::move(c)), done(std::move(d)) {}
    const std::function<void(Connection&)>* body = nullptr;  // run()'s; null for a call
    std::function<void()> call;
    CallDone done;
    bool ran = false;                // the call has run
    std::exception_ptr thrown;       // what the body threw
    std::optional<DbError> failure;  // its hold's or its group's
    std::atomic<int> state{Queued};  // Lead: the caller is to lead; Done: its group has ended
};

struct Writer::Group {
    size_t holds = 0;  // ended so far
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;                // committed or rolled back
    std::optional<DbError> failure;   // why nothing of it stayed
    std::vector<WriterWork> work;     // of the holds kept, in commit order
    std::vector<int64_t> forgetting;  // moves of earlier groups that this one forgets
    std::vector<std::shared_ptr<Job>> jobs;  // the bodies of run() it holds
};

Writer::OwnCommit::OwnCommit() {
    own_commit = true;
    own_kept = false;
}
Writer::OwnCommit::~OwnCommit() { own_commit = false; }

int Writer::veto_commit(void* self) { return static_cast<Writer*>(self)->committing_ ? 0 : 1; }

Writer::Writer(Connection c) : conn_(std::move(c)) { sqlite3_commit_hook(conn_.raw(), veto_commit, this); }

Writer::~Writer() { sqlite3_commit_hook(conn_.raw(), nullptr, nullptr); }

WriteGuard Writer::lock() {
    // Only this thread can have stored its own id, so the check needs no ordering.
    if (held_here()) {
        static constexpr const char* TEXT = "database lock taken twice on one thread";
        logging::error(TARGET, TEXT);
        throw LockError(TEXT);
    }
    if (in_call == this) {
        // The leader holds the lock for the call that runs here: waiting for it would never end.
        static constexpr const char* TEXT = "database lock asked for by hand inside a call the write leader runs";
        logging::error(TARGET, TEXT);
        throw LockError(TEXT);
    }
    const bool must_not_wait = own_commit && !own_kept;
    std::unique_lock<std::mutex> l(mutex_, std::defer_lock);
    if (must_not_wait) {
        if (!l.try_lock()) throw WouldWait();
    } else {
        waiting_.fetch_add(1, std::memory_order_relaxed);
        l.lock();
    }
    // Busy before no longer waiting, so that idle() is never true in between.
    busy_.store(true, std::memory_order_relaxed);
    if (!must_not_wait) waiting_.fetch_sub(1, std::memory_order_relaxed);
    try {
        if (!group_ && !begin_group(must_not_wait)) {
            busy_.store(false, std::memory_order_relaxed);
            throw WouldWait();
        }
        conn_.prepare("SAVEPOINT hold").run();
    } catch (const DbError& e) {
        std::shared_ptr<Group> closed = group_ ? close_group(e) : nullptr;
        busy_.store(false, std::memory_order_relaxed);
        l.unlock();
        if (closed) wake(*closed);
        throw;
    }
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return WriteGuard(this, std::move(l));
}

bool Writer::begin_group(bool now) {
    // The write lock from the start: a read transaction that must upgrade later, with an earlier
    // hold's reads in it, would be refused at once while another process writes.
    if (!now) conn_.prepare("BEGIN IMMEDIATE").run();
    else if (!begin_now()) return false;
    group_ = std::make_shared<Group>();
    if (!moved_.empty()) {
        nlohmann::json ids = moved_;
        conn_.prepare("DELETE FROM file_moves WHERE id IN (SELECT value FROM json_each(?1))").bind(1, ids.dump()).run();
        group_->forgetting = std::move(moved_);
        moved_.clear();
    }
    return true;
}

void Writer::run(const std::function<void(Connection&)>& body) {
    if (in_call == this) {
        run_in_call(body);
        return;
    }
    if (own_commit || held_here()) {
        auto g = lock();
        body(g.conn());
        g.unlock();
        return;
    }
    auto job = std::make_shared<Job>(body);
    bool leader;
    {
        std::lock_guard q(queue_mutex_);
        queue_.push_back(job);
        queued_.fetch_add(1, std::memory_order_relaxed);
        leader = !leading_;
        leading_ = true;
    }
    if (leader && lead()) start_leader();
    for (int s; (s = job->state.load(std::memory_order_acquire)) != Job::Done;) {
        if (s == Job::Lead) {
            job->state.store(Job::Queued, std::memory_order_relaxed);
            if (lead()) start_leader();
        } else {
            futex_wait(job->state, s);
        }
    }
    // Taken out of the job, so that what was thrown ends on this thread whoever drops the job last.
    if (std::exception_ptr thrown = std::exchange(job->thrown, nullptr)) std::rethrow_exception(thrown);
    if (std::optional<DbError> failure = std::exchange(job->failure, std::nullopt)) throw *failure;
}

void Writer::submit(std::function<void()> call, CallDone done) {
    auto job = std::make_shared<Job>(std::move(call), std::move(done));
    bool leader;
    {
        std::lock_guard q(queue_mutex_);
        queue_.push_back(std::move(job));
        queued_.fetch_add(1, std::memory_order_relaxed);
        leader = !leading_;
        leading_ = true;
    }
    if (leader) start_leader();
}

void Writer::set_leader_start(std::function<void(std::function<void()>)> start, std::function<void()> woken) {
    auto hooks = std::make_shared<const LeaderHooks>(LeaderHooks{std::move(start), std::move(woken)});
    std::lock_guard q(queue_mutex_);
    hooks_ = std::move(hooks);
}

void Writer::start_leader() {
    try {
        std::shared_ptr<const LeaderHooks> hooks;
        {
            std::lock_guard q(queue_mutex_);
            hooks = hooks_;
        }
        if (hooks && hooks->start) {
            hooks->start([this] { lead_calls(); });
            return;
        }
    } catch (...) {
        // No memory for the task: lead here rather than leave the queue without a leader.
    }
    lead_calls();
}

void Writer::lead_calls() {
    while (lead()) {
    }
}

bool Writer::crowded() const {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() <
           crowded_until_.load(std::memory_order_relaxed);
}

bool Writer::wrote_in_call() const { return in_call == this && call_holds_ > 0; }

void Writer::run_in_call(const std::function<void(Connection&)>& body) {
    // A body of the call broke the group's transaction: nothing after it can stay.
    if (call_broken_) throw *call_broken_;
    try {
        conn_.prepare("SAVEPOINT hold").run();
    } catch (const DbError& e) {
        call_broken_ = e;
        throw;
    }
    // Inside the hold, as for any body: a read here would miss its own writes.
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    bool keep = true;
    std::exception_ptr thrown;
    try {
        body(conn_);
    } catch (...) {
        thrown = std::current_exception();
        keep = false;
    }
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    std::optional<DbError> own;
    std::optional<DbError> broken = end_hold(keep, own);
    ++group_->holds;
    if (broken) call_broken_ = broken;
    else if (keep && !own) ++call_holds_;
    if (thrown) std::rethrow_exception(thrown);
    if (own) throw *own;
    if (broken) throw *broken;
}

bool Writer::lead() {
    std::unique_lock<std::mutex> l(mutex_);
    busy_.store(true, std::memory_order_relaxed);
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    std::vector<std::shared_ptr<Group>> closed;
    // Bounded, so that the answers of this turn go out while others keep queueing.
    size_t ran = 0;
    for (; ran < TURN_LIMIT; ++ran) {
        std::shared_ptr<Job> job;
        {
            std::lock_guard q(queue_mutex_);
            if (queue_.empty()) break;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        queued_.fetch_sub(1, std::memory_order_relaxed);
        if (auto g = run_job(job)) closed.push_back(std::move(g));
    }
    if (ran > 1) {
        const auto until = std::chrono::steady_clock::now().time_since_epoch() + CROWD_WINDOW;
        crowded_until_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(until).count(),
                             std::memory_order_relaxed);
    }
    // A thread in lock() joins the group, and the hold that finds nobody waiting commits it.
    if (group_ && waiting_.load(std::memory_order_relaxed) == 0) closed.push_back(close_group(std::nullopt));
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    busy_.store(group_ != nullptr, std::memory_order_relaxed);
    l.unlock();
    std::shared_ptr<Job> next;
    bool call_next = false;
    {
        std::lock_guard q(queue_mutex_);
        if (queue_.empty()) leading_ = false;
        else if (queue_.front()->body) next = queue_.front();
        else call_next = true;
    }
    if (next) {
        next->state.store(Job::Lead, std::memory_order_release);
        futex_wake(next->state);
    }
    for (auto& g : closed) wake(*g);
    return call_next;
}

std::shared_ptr<Writer::Group> Writer::run_job(const std::shared_ptr<Job>& job) noexcept {
    try {
        if (!group_) begin_group(false);
    } catch (const DbError& e) {
        // No group to fail with it: this body alone.
        auto alone = std::make_shared<Group>();
        alone->jobs.push_back(job);
        alone->done = true;
        alone->failure = e;
        return alone;
    }
    group_->jobs.push_back(job);
    if (!job->body) {
        job->ran = true;
        in_call = this;
        // The call's own reads are outside any hold; its bodies (run_in_call) are inside one.
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        try {
            job->call();
        } catch (...) {
            log_error("a call given to the write leader threw", {});
        }
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        in_call = nullptr;
        call_holds_ = 0;
        const std::optional<DbError> broken = std::exchange(call_broken_, std::nullopt);
        if (broken || group_->holds >= GROUP_LIMIT) return close_group(broken);
        return nullptr;
    }
    try {
        conn_.prepare("SAVEPOINT hold").run();
    } catch (const DbError& e) {
        return close_group(e);
    }
    bool keep = true;
    try {
        (*job->body)(conn_);
    } catch (...) {
        job->thrown = std::current_exception();
        keep = false;
    }
    const std::optional<DbError> broken = end_hold(keep, job->failure);
    ++group_->holds;
    if (broken || group_->holds >= GROUP_LIMIT) return close_group(broken);
    return nullptr;
}

void Writer::wake(Group& group) noexcept {
    group.ended.notify_all();
    bool calls = false;
    for (auto& job : group.jobs) {
        if (!job->body) {
            calls = true;
            try {
                std::optional<DbError> failure;
                if (group.failure) failure = own_copy(*group.failure);
                job->done(job->ran, std::move(failure));
            } catch (...) {
            }
            continue;
        }
        if (group.failure) job->failure = own_copy(*group.failure);
        job->state.store(Job::Done, std::memory_order_release);
        futex_wake(job->state);
    }
    if (!calls) return;
    std::shared_ptr<const LeaderHooks> hooks;
    {
        std::lock_guard q(queue_mutex_);
        hooks = hooks_;
    }
    if (hooks && hooks->woken) {
        try {
            hooks->woken();
        } catch (...) {
        }
    }
}

bool Writer::begin_now() {
    sqlite3_busy_timeout(conn_.raw(), 0);
    try {
        conn_.prepare("BEGIN IMMEDIATE").run();
    } catch (const DbError& e) {
        sqlite3_busy_timeout(conn_.raw(), BUSY_TIMEOUT_MS);
        if ((e.code() & 0xff) == SQLITE_BUSY) return false;
        throw;
    }
    sqlite3_busy_timeout(conn_.raw(), BUSY_TIMEOUT_MS);
    return true;
}

void Writer::attach_files(storage::StorageBackend* files) {
    std::lock_guard l(mutex_);
    files_ = files;
    struct Move {
        int64_t id;
        std::string staged, key;
    };
    std::vector<Move> moves;
    {
        auto st = conn_.prepare("SELECT id, staged, target FROM file_moves ORDER BY id");
        while (st.step()) moves.push_back({st.get_int64(0), st.get_text(1), st.get_text(2)});
    }
    for (const auto& m : moves) {
        try {
            // A staged file that is gone was moved before the kill.
            if (!files->staged_exists(m.staged)) continue;
            files->publish(m.staged, m.key);
            logging::info(TARGET, "finished a file move that a stop cut short", {{"key", m.key}});
        } catch (const std::exception& e) {
            log_error("could not finish a recorded file move", {{"key", m.key}, {"error", e.what()}});
        }
    }
    if (!moves.empty()) {
        committing_ = true;
        try {
            conn_.prepare("DELETE FROM file_moves").run();
        } catch (...) {
            committing_ = false;
            throw;
        }
        committing_ = false;
    }
    files->empty_staging();
}

void Writer::run_work(Group& group) noexcept {
    for (auto& w : group.work) {
        try {
            switch (w.kind) {
                case WriterWork::Kind::Move:
                    files_->publish(w.staged, w.key);
                    moved_.push_back(w.row);
                    break;
                case WriterWork::Kind::Remove: files_->del(w.key); break;
                case WriterWork::Kind::Run: w.run(); break;
            }
        } catch (const std::exception& e) {
            // A move that failed stays recorded, so the next start tries it again.
            log_error("after-commit work failed", {{"key", w.key}, {"error", e.what()}});
        } catch (...) {
            log_error("after-commit work failed", {{"key", w.key}});
        }
    }
}

std::shared_ptr<Writer::Group> Writer::close_group(const std::optional<DbError>& failure) noexcept {
    std::shared_ptr<Group> group = std::move(group_);
    std::optional<DbError> outcome = failure;
    bool touches_files = false;
    for (const auto& w : group->work) touches_files |= w.kind != WriterWork::Kind::Run;
    // Readers that pair a record with its file see both before or both after.
    std::unique_lock<storage::FileGate> gate;
    if (!outcome && touches_files && files_) gate = std::unique_lock<storage::FileGate>(files_->gate());
    if (!outcome) {
        committing_ = true;
        try {
            conn_.prepare("COMMIT").run();
        } catch (const DbError& e) {
            outcome = e;
        }
        committing_ = false;
    }
    if (outcome) {
        if (conn_.in_transaction()) sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        log_error("commit failed: every call of the group fails",
                  {{"calls", std::to_string(group->holds)}, {"error", outcome->what()}});
        for (const auto& w : group->work)
            if (w.kind == WriterWork::Kind::Move && files_) files_->discard(w.staged);
        // Their records were not forgotten either.
        moved_.insert(moved_.end(), group->forgetting.begin(), group->forgetting.end());
    } else {
        run_work(*group);
    }
    if (gate) gate.unlock();
    commits_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard gl(group->mutex);
        group->done = true;
        group->failure = std::move(outcome);
    }
    return group;
}

WriteGuard::WriteGuard(WriteGuard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), work_(std::move(o.work_)) {}

void WriteGuard::drop_work() noexcept {
    if (!owner_ || !owner_->files_) return;
    for (const auto& w : work_)
        if (w.kind == WriterWork::Kind::Move) owner_->files_->discard(w.staged);
    work_.clear();
}

void WriteGuard::move_after_commit(std::string staged, std::string key) {
    try {
        if (!owner_->files_) throw DbError(SQLITE_MISUSE, "no files directory for a staged file");
        owner_->files_->prepare_target(key);
        auto st = conn().prepare("INSERT INTO file_moves (staged, target) VALUES (?1, ?2)");
        st.bind(1, staged).bind(2, key).run();
    } catch (...) {
        if (owner_->files_) owner_->files_->discard(staged);
        throw;
    }
    work_.push_back({WriterWork::Kind::Move, conn().last_insert_rowid(), std::move(staged), std::move(key), {}});
}

void WriteGuard::remove_after_commit(std::string key) {
    work_.push_back({WriterWork::Kind::Remove, 0, {}, std::move(key), {}});
}

void WriteGuard::after_commit(std::function<void()> work) {
    work_.push_back({WriterWork::Kind::Run, 0, {}, {}, std::move(work)});
}

std::optional<DbError> Writer::end_hold(bool keep, std::optional<DbError>& own) noexcept {
    if (conn_.statements_out() != 0) {
        // Another thread would use the connection beside this statement: never let that happen.
        log_error("a statement of the write connection outlived its hold",
                  {{"statements", std::to_string(conn_.statements_out())}});
        std::abort();
    }
    if (keep && deferred_violations(conn_) > 0) {
        own = FOREIGN_KEY_FAILURE;
        keep = false;
    }
    // SQLite ends a transaction by itself on some errors: the earlier holds went with it.
    if (!conn_.in_transaction()) return DbError(SQLITE_ABORT, "the transaction was rolled back before its commit");
    try {
        if (!keep) conn_.prepare("ROLLBACK TO hold").run();
        conn_.prepare("RELEASE hold").run();
    } catch (const DbError& e) {
        return e;
    }
    return std::nullopt;
}

std::optional<DbError> WriteGuard::end(bool keep) noexcept {
    Writer& w = *owner_;
    std::shared_ptr<Writer::Group> group = w.group_;
    std::optional<DbError> own;  // this part failed alone
    const std::optional<DbError> broken = w.end_hold(keep, own);
    keep = keep && !own;
    if (keep && !broken) {
        for (auto& item : work_) group->work.push_back(std::move(item));
        work_.clear();
    } else {
        drop_work();
    }
    owner_ = nullptr;
    ++group->holds;
    const bool closes = broken || own_commit || w.waiting() == 0 || group->holds >= Writer::GROUP_LIMIT;
    if (closes) w.close_group(broken);
    w.owner_.store(std::thread::id{}, std::memory_order_relaxed);
    w.busy_.store(w.group_ != nullptr, std::memory_order_relaxed);
    lock_.unlock();
    if (closes) w.wake(*group);

    std::unique_lock gl(group->mutex);
    group->ended.wait(gl, [&] { return group->done; });
    if (group->failure) return own_copy(*group->failure);
    if (keep && !own && own_commit) own_kept = true;
    return own;
}

WriteGuard::~WriteGuard() {
    if (owner_) end(false);
}

void WriteGuard::unlock() {
    if (!owner_) return;
    if (auto failure = end(true)) throw *failure;
}

}  // namespace db
