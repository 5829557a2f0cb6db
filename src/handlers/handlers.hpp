#pragma once
// Helpers shared by the handlers of every domain: the acting user, the error boundary of a
// handler body, and "work under the lock, publish after".
#include <nlohmann/json.hpp>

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

// The events a handler collects while it holds the database lock. They are published only after
// the lock is released and the writes are durable: the fan-out resolves audiences from what is
// committed.
class Events {
public:
    void add(fanout::Audience audience, fanout::UserEvent event) {
        pending_.emplace_back(std::move(audience), std::move(event));
    }
    // Publishes in the order added. The caller must not hold the database lock.
    void publish(AppState& state);

private:
    std::vector<std::pair<fanout::Audience, fanout::UserEvent>> pending_;
};

// A call that the write leader runs whole (db::Writer::submit): its with_lock leaves here the events
// it collected and the name of its writes, since its group commits only after the call has returned.
// Whoever gave the call publishes them once that commit is durable, or answers its failure.
struct LeaderCall {
    std::vector<Events> events;
    std::string what;  // of the last with_lock; empty when the call wrote nothing
    // The call of this thread, if one runs here.
    static LeaderCall*& current();
    class Scope {
    public:
        explicit Scope(LeaderCall& call) { current() = &call; }
        ~Scope() { current() = nullptr; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
};

// Takes the database lock, runs `body(conn, events)` (or `body(conn)`) under it, and returns its
// result once the writes are committed and durable, then publishes what the body collected; inside
// a LeaderCall it returns once the body has run, and leaves commit and events to that call. The
// body may run on another caller's thread (db::Writer::run), the caller waiting: it may use the
// caller's locals, but nothing of the thread's own. A body that throws keeps none of its writes
// and publishes nothing. Database errors, a failed commit included, become the internal error of
// `what`, as in guarded().
template <class F>
auto with_lock(AppState& state, std::string_view what, F&& body) {
    Events events;
    auto run = [&](db::Connection& c) {
        if constexpr (std::is_invocable_v<F&, db::Connection&, Events&>) return body(c, events);
        else return body(c);
    };
    using Result = decltype(run(std::declval<db::Connection&>()));
    // Inside a call the leader runs, the body runs here at once and the commit comes later.
    const auto defer = [&](LeaderCall& call) {
        call.events.push_back(std::move(events));
        call.what = std::string(what);
    };
    if constexpr (std::is_void_v<Result>) {
        guarded(what, [&] { state.db->run(run); });
        if (LeaderCall* call = LeaderCall::current()) defer(*call);
        else events.publish(state);
    } else {
        std::optional<Result> result;
        guarded(what, [&] { state.db->run([&](db::Connection& c) { result.emplace(run(c)); }); });
        if (LeaderCall* call = LeaderCall::current()) defer(*call);
        else events.publish(state);
        return std::move(*result);
    }
}

// The answer to a read of `what` that its bound stopped (db::ReadBound): RpcError::validation
// "{what} took longer than the read time limit of {N} ms", data {"limit_ms": N, "reason":
// "too_slow"} and, when given, {"field": field}; or, for a client that has gone, "{what} was
// stopped: its client has gone" with reason "client_gone". Logged with the method and the reason.
[[noreturn]] void read_stopped(std::string_view what, const db::ReadBound& bound, std::string_view field = {});

// Runs `body(conn)` on a read connection of its own (one snapshot, outside the lock) and returns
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
