// Raw bytes as what a client sends on rpc.sock: one end of a socket pair goes to the server's
// connection code, with the router over a real application state (development mode, so calls
// reach the handlers through `caller_id`; database and files in a scratch directory). The client
// sends the bytes, half-closes and reads until the server closes. A crash, a sanitizer report,
// an escaped exception or a connection that never ends (libFuzzer's -timeout) is a fault.
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "db.hpp"
#include "fanout.hpp"
#include "handlers/permissions.hpp"
#include "http.hpp"
#include "log.hpp"
#include "rate_limit.hpp"
#include "routes.hpp"
#include "storage.hpp"

namespace {

namespace asio = boost::asio;
using UnixSocket = asio::local::stream_protocol::socket;

struct Fixture {
    std::string dir;
    asio::io_context io;
    std::shared_ptr<asio::thread_pool> pool;
    http::RouterPtr router;
};
Fixture* fixture = nullptr;

std::string scratch_dir() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string tmpl = std::string(base) + "/mirn-fuzz.XXXXXX";
        if (char* p = ::mkdtemp(tmpl.data())) return p;
    }
    throw std::runtime_error("no scratch directory");
}

void remove_scratch() {
    std::error_code ec;
    if (fixture) std::filesystem::remove_all(fixture->dir, ec);
}

asio::awaitable<void> send_then_drain(UnixSocket& socket, std::string_view bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(UnixSocket::shutdown_send, ec);
    std::array<char, 16384> buf;
    for (;;) {
        co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("SPDLOG_LEVEL", "off", 0);  // a log line per refused input would drown the fuzzer's output
    auto* f = new Fixture;
    f->dir = scratch_dir();
    ::setenv("HOME", f->dir.c_str(), 1);
    // No identity proxy listens there: calls that ask it fail fast.
    ::setenv("MIRN_SOCKET_DIR", (f->dir + "/sockets").c_str(), 1);
    logging::init();
    handlers::permissions::init_dev_mode(true);

    auto doc = nlohmann::json::parse(routes::openrpc_text(), nullptr, false);
    if (doc.is_discarded()) doc = nlohmann::json::object();
    // Limits far above what one fuzzing run sends, so inputs reach the handlers.
    constexpr uint64_t unlimited = 1'000'000'000;
    auto state = std::make_shared<AppState>(
        db::open(f->dir + "/sarvel.db"), storage::build_backend(f->dir), std::move(doc),
        rate_limit::RateLimiter::new_tiered(unlimited, unlimited, unlimited, unlimited),
        std::make_shared<fanout::EventBus>(1024), std::chrono::steady_clock::now(), true, false);
    f->pool = std::make_shared<asio::thread_pool>(2);
    f->router = std::make_shared<const routes::Router>(std::move(state), f->pool);
    fixture = f;
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& io = fixture->io;
    io.restart();
    UnixSocket server(io), client(io);
    asio::local::connect_pair(server, client);

    bool server_done = false, client_done = false;
    auto rethrow = [](bool& done) {
        return [&done](std::exception_ptr e) {
            done = true;
            if (e) std::rethrow_exception(e);
        };
    };
    asio::co_spawn(io, http::serve_unix_connection(std::move(server), fixture->router), rethrow(server_done));
    asio::co_spawn(io, send_then_drain(client, {reinterpret_cast<const char*>(data), size}), rethrow(client_done));
    // The guard keeps run_one() waiting while a call runs on the pool; a connection that never
    // ends blocks here until libFuzzer's time-out reports it.
    auto guard = asio::make_work_guard(io);
    while (!server_done || !client_done) io.run_one();
    return 0;
}
