#pragma once
// Runs one tick of a periodic background task so that an exception escaping the tick is logged
// and the task goes on with its next tick.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace panic_guard {

// The text an escaped exception carries: what() of a std::exception, a thrown string or C
// string, else "<non-string panic payload>".
std::string panic_text(const std::exception_ptr& e);
// Writes the error-level event for a failed tick of `task`.
void log_panic(std::string_view task, const std::exception_ptr& e);

template <class T>
using TickResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// Runs `tick()`. Returns its result (for a void tick: true), or, when an exception escaped it,
// logs it and returns nothing (false for a void tick). An error result of the tick is not logged here.
template <class F>
auto run_logged_panic(std::string_view task, F&& tick) -> TickResult<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    try {
        if constexpr (std::is_void_v<R>) {
            tick();
            return true;
        } else {
            return std::optional<R>(tick());
        }
    } catch (...) {
        log_panic(task, std::current_exception());
        if constexpr (std::is_void_v<R>)
            return false;
        else
            return std::nullopt;
    }
}

// The same for a tick that suspends: co_await run_logged_panic("attachment_cleanup", run_tick()).
// The name is taken by value: the coroutine starts only when awaited.
template <class T>
boost::asio::awaitable<TickResult<T>> run_logged_panic(std::string task, boost::asio::awaitable<T> tick) {
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(tick);
            co_return true;
        } else {
            co_return std::optional<T>(co_await std::move(tick));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    log_panic(task, failure);
    if constexpr (std::is_void_v<T>)
        co_return false;
    else
        co_return std::nullopt;
}

// A periodic background task: `pass()` runs at once and then on a fixed schedule every `period`,
// each pass under run_logged_panic(task), so a failed pass never ends the task. A pass that
// overruns its period is followed by one pass at once (missed passes are not stacked up), and the
// schedule goes on from there. `ex` decides where passes run: a pass that blocks (database lock,
// file I/O) belongs on the worker pool, never on the I/O threads. The task lives until `ex`'s
// context stops.
void spawn_periodic(const boost::asio::any_io_executor& ex, std::string task, std::chrono::steady_clock::duration period,
                    std::function<void()> pass);

}  // namespace panic_guard
