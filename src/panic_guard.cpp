/*
 * Turns escaped exceptions into log events and keeps periodic tasks alive past them.
 * spawn_periodic starts a detached coroutine that runs the pass through run_logged_panic, which
 * calls log_panic on a throw, and then sleeps on a timer until the next deadline.
 */
#include "panic_guard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"

namespace panic_guard {

std::string panic_text(const std::exception_ptr& e) {
    if (!e) return "<non-string panic payload>";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        // Building a std::string from a null pointer is undefined, so null gets the fallback text.
        return s ? std::string(s) : std::string("<non-string panic payload>");
    } catch (...) {
        return "<non-string panic payload>";
    }
}

void log_panic(std::string_view task, const std::exception_ptr& e) {
    logging::error("mirn_tavrin_server::panic_guard",
                   "background task tick panicked \xE2\x80\x94 loop continues, this tick discarded",
                   {{"task", std::string(task)}, {"panic_message", panic_text(e)}});
}

namespace {
boost::asio::awaitable<void> periodic_loop(std::string task, std::chrono::steady_clock::duration period,
                                           std::function<void()> pass) {
    using Clock = std::chrono::steady_clock;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto deadline = Clock::now();
    for (;;) {
        run_logged_panic(task, pass);
        // Counted from the previous deadline, not from now, so the length of a pass does not shift
        // the schedule. With a period of 10 s, a pass from 0 to 25 s moves the deadline from 10 to
        // 25, and the following one is 35.
        deadline += period;
        const auto now = Clock::now();
        if (deadline < now) deadline = now;  // overran: one pass at once, then the schedule from here
        timer.expires_at(deadline);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}
}  // namespace

void spawn_periodic(const boost::asio::any_io_executor& ex, std::string task, std::chrono::steady_clock::duration period,
                    std::function<void()> pass) {
    boost::asio::co_spawn(ex, periodic_loop(std::move(task), period, std::move(pass)), boost::asio::detached);
}

}  // namespace panic_guard
