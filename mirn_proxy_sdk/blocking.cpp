/*
 * Bridges a plain function to one coroutine that connects and then asks for the users. The calling
 * thread runs the handlers itself, so the locals they write to need no lock. An answer, an escaped
 * exception or the deadline ends the wait, and the outcome is then turned into a status.
 */
#include "mirn_proxy_sdk/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>

#include "mirn_proxy_sdk/client.hpp"

namespace mirn_proxy_sdk {

namespace asio = boost::asio;

BlockingUsersList users_list_blocking(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    BlockingUsersList out;
    std::optional<openrpc::Result<UsersListOutput>> answer;
    std::exception_ptr crashed;
    // Declared last so it goes first: dropping it destroys an abandoned call (and its sockets)
    // before the variables the call writes to.
    std::optional<asio::io_context> ctx;
    try {
        ctx.emplace(1);
    } catch (const std::exception& e) {
        out.status = BlockingUsersList::Status::NoScheduler;
        out.error = e.what();
        return out;
    }

    asio::co_spawn(
        *ctx,
        [&answer]() -> asio::awaitable<void> {
            auto client = co_await MirnProxyServerClient::connect_default();
            if (!client.ok()) {
                answer.emplace(client.error());
                co_return;
            }
            answer.emplace(co_await client.value().users_list());
        },
        [&crashed](std::exception_ptr e) { crashed = e; });

    // run_for returns as soon as the context has no work left, so with a limit of 5 s a reply
    // after 1 s ends the wait at about 1 s. A zero or negative limit breaks out before the
    // coroutine starts and ends as TimedOut.
    while (!answer && !crashed && !ctx->stopped()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        ctx->run_for(deadline - now);
    }

    // The answer is tested before anything else, so one that arrived just as the time ran out
    // still counts.
    if (answer) {
        if (answer->ok()) {
            out.status = BlockingUsersList::Status::Ok;
            out.users = std::move(answer->value().users);
        } else {
            out.status = BlockingUsersList::Status::Failed;
            out.error = answer->error().display();
        }
    } else if (crashed) {
        out.status = BlockingUsersList::Status::Failed;
        try {
            std::rethrow_exception(crashed);
        } catch (const std::exception& e) {
            out.error = e.what();
        } catch (...) {
            out.error = "unknown failure";
        }
    } else {
        out.status = BlockingUsersList::Status::TimedOut;
    }
    return out;
}

}  // namespace mirn_proxy_sdk
