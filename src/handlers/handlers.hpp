#pragma once
// Helpers shared by the handlers of every domain: the acting user, the error boundary of a
// handler body, and "write in a job, publish after its commit".
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "db.hpp"
#include "fanout.hpp"
#include "rpc_error.hpp"

namespace handlers {

// The user a call about "my own data" acts for. `caller_id` and `user_id` count only as JSON
// integers from 0 to 2^64-1 (text, fractions, negatives and null count as absent).
// - both present and different: RpcError::permission_denied
//   "user_id ({user_id}) does not match authenticated identity ({caller_id})";
// - user_id present: user_id; else caller_id present: caller_id;
// - neither: RpcError::validation "user_id required", data {"field": "user_id", "reason": "missing"}.
uint64_t resolve_self_user_id(const nlohmann::json& params);

// The internal error for a failed statement of `what` (the database's text is its cause).
[[noreturn]] void db_failure(std::string_view what, const db::DbError& e);

// Runs a handler body; a database error that escapes it becomes the internal error of `what`.
template <class F>
auto guarded(std::string_view what, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const db::DbError& e) {
        db_failure(what, e);
    }
}

// The events a write collects in its job. They are published only once the writes are durable:
// the fan-out resolves audiences from what is committed.
class Events {
public:
    void add(fanout::Audience audience, fanout::UserEvent event) {
        pending_.emplace_back(std::move(audience), std::move(event));
    }
    // Publishes in the order added, on a read connection of this thread's (never inside a job).
    void publish(AppState& state);
    bool empty() const { return pending_.empty(); }

private:
    std::vector<std::pair<fanout::Audience, fanout::UserEvent>> pending_;
};

// Runs `body` as a write (db::Writer: on the writer thread, under a savepoint of its own) and returns
// its result. The body is `body(conn)`, `body(conn, events)`, `body(job)` or `body(job, events)`; the
// job (db::Job) also takes file work for after the commit. The events it collects are published by
// the writer once the commit is durable, in commit order. Inside a write call that the writer runs
// whole, the body runs at once and the commit comes with the call's batch; anywhere else (start-up,
// background tasks, tests, the calls that wait outside the database first) the calling thread waits
// for its job. A body that throws keeps none of its writes and publishes nothing. Database errors,
// a failed commit included, become the internal error of `what`, as in guarded(): the job is named
// `what` (db::Job::name), which is how a call run whole on the writer answers its batch's failure.
template <class F>
auto with_write(AppState& state, std::string_view what, F&& body) {
    const auto run = [&](db::Job& job, Events& events) {
        if constexpr (std::is_invocable_v<F&, db::Job&, Events&>) return body(job, events);
        else if constexpr (std::is_invocable_v<F&, db::Job&>) return body(job);
        else if constexpr (std::is_invocable_v<F&, db::Connection&, Events&>) return body(job.conn(), events);
        else return body(job.conn());
    };
    using Result = decltype(run(std::declval<db::Job&>(), std::declval<Events&>()));
    // Published from the writer thread after the commit, so in commit order whoever submitted.
    const auto publish_after = [&state](db::Job& job, Events& events) {
        if (events.empty()) return;
        auto out = std::make_shared<Events>(std::move(events));
        job.after_commit([&state, out] { out->publish(state); });
    };
    if constexpr (std::is_void_v<Result>) {
        guarded(what, [&] {
            state.db->run([&](db::Job& job) {
                job.name(what);
                Events events;
                run(job, events);
                publish_after(job, events);
            });
        });
    } else {
        std::optional<Result> result;
        guarded(what, [&] {
            state.db->run([&](db::Job& job) {
                job.name(what);
                Events events;
                Result out = run(job, events);
                publish_after(job, events);
                result.emplace(std::move(out));
            });
        });
        return std::move(*result);
    }
}

// Runs `work` once the writes made so far are durable: inside a job after its batch's commit (on the
// writer thread, in commit order), anywhere else at once, since with_write there has waited for its
// commit. For what others may read meanwhile (caches): dropped before the commit, a cache could be
// filled again from the older rows. `work` must not block.
void after_commit(AppState& state, std::function<void()> work);

// The answer to a read of `what` that its bound stopped (db::ReadBound): RpcError::validation
// "{what} took longer than the read time limit of {N} ms", data {"limit_ms": N, "reason":
// "too_slow"} and, when given, {"field": field}; or, for a client that has gone, "{what} was
// stopped: its client has gone" with reason "client_gone". Logged with the method and the reason.
[[noreturn]] void read_stopped(std::string_view what, const db::ReadBound& bound, std::string_view field = {});

// Runs `body(conn)` on a read connection of its own (one snapshot, outside any job) and returns
// its result. Database errors become the internal error of `what`, as in guarded(). The statements
// of the body are bounded (db::ReadBound, the process's read time limit); a stopped body, whatever
// it did with the stop, is answered with read_stopped(), naming `field` as the cause.
template <class F>
auto with_read(AppState& state, std::string_view what, std::string_view field, F&& body) {
    return guarded(what, [&] {
        auto r = state.db->read();
        db::ReadBound bound;
        // A stop shows as the body's DbError, or as a result the body made of what it read before it.
        const auto answer_stop = [&] {
            if (bound.stopped() != db::ReadStop::None) read_stopped(what, bound, field);
        };
        const auto run = [&] {
            try {
                return body(*r);
            } catch (...) {
                answer_stop();
                throw;
            }
        };
        if constexpr (std::is_void_v<decltype(body(*r))>) {
            run();
            answer_stop();
        } else {
            auto out = run();
            answer_stop();
            return out;
        }
    });
}

template <class F>
auto with_read(AppState& state, std::string_view what, F&& body) {
    return with_read(state, what, std::string_view(), std::forward<F>(body));
}

}  // namespace handlers
