#include "writer.hpp"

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

const DbError FOREIGN_KEY_FAILURE(SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed");

// Logging must never be what ends a commit's clean-up.
void log_error(const char* text, logging::Fields fields) noexcept {
    try {
        logging::error(TARGET, text, std::move(fields));
    } catch (...) {
    }
}

}  // namespace

struct Writer::Group {
    size_t holds = 0;  // ended so far
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;                // committed or rolled back
    std::optional<DbError> failure;   // why nothing of it stayed
    std::vector<WriterWork> work;     // of the holds kept, in commit order
    std::vector<int64_t> forgetting;  // moves of earlier groups that this one forgets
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
        if (!group_) {
            // The write lock from the start: a read transaction that must upgrade later, with an
            // earlier hold's reads in it, would be refused at once while another process writes.
            if (!must_not_wait) {
                conn_.prepare("BEGIN IMMEDIATE").run();
            } else if (!begin_now()) {
                busy_.store(false, std::memory_order_relaxed);
                throw WouldWait();
            }
            group_ = std::make_shared<Group>();
            if (!moved_.empty()) {
                nlohmann::json ids = moved_;
                conn_.prepare("DELETE FROM file_moves WHERE id IN (SELECT value FROM json_each(?1))")
                    .bind(1, ids.dump())
                    .run();
                group_->forgetting = std::move(moved_);
                moved_.clear();
            }
        }
        conn_.prepare("SAVEPOINT hold").run();
    } catch (const DbError& e) {
        std::shared_ptr<Group> closed = group_ ? close_group(e) : nullptr;
        busy_.store(false, std::memory_order_relaxed);
        l.unlock();
        if (closed) closed->ended.notify_all();
        throw;
    }
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return WriteGuard(this, std::move(l));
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

std::optional<DbError> WriteGuard::end(bool keep) noexcept {
    Writer& w = *owner_;
    Connection& c = w.conn_;
    if (c.statements_out() != 0) {
        // Another thread would use the connection beside this statement: never let that happen.
        log_error("a statement of the write connection outlived its hold",
                  {{"statements", std::to_string(c.statements_out())}});
        std::abort();
    }
    std::shared_ptr<Writer::Group> group = w.group_;
    std::optional<DbError> own;     // this part failed alone
    std::optional<DbError> broken;  // the group's transaction is lost
    if (keep && deferred_violations(c) > 0) {
        own = FOREIGN_KEY_FAILURE;
        keep = false;
    }
    // SQLite ends a transaction by itself on some errors: the earlier holds went with it.
    if (!c.in_transaction()) {
        broken = DbError(SQLITE_ABORT, "the transaction was rolled back before its commit");
    } else {
        try {
            if (!keep) c.prepare("ROLLBACK TO hold").run();
            c.prepare("RELEASE hold").run();
        } catch (const DbError& e) {
            broken = e;
        }
    }
    if (keep && !broken) {
        for (auto& item : work_) group->work.push_back(std::move(item));
        work_.clear();
    } else {
        drop_work();
    }
    owner_ = nullptr;
    ++group->holds;
    const bool closes = broken || own_commit || w.waiting_.load(std::memory_order_relaxed) == 0 ||
                        group->holds >= Writer::GROUP_LIMIT;
    if (closes) w.close_group(broken);
    w.owner_.store(std::thread::id{}, std::memory_order_relaxed);
    w.busy_.store(w.group_ != nullptr, std::memory_order_relaxed);
    lock_.unlock();
    if (closes) group->ended.notify_all();

    std::unique_lock gl(group->mutex);
    group->ended.wait(gl, [&] { return group->done; });
    if (group->failure) return group->failure;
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
