/*
 * Locates the proxy's Unix socket, checks that a listener accepts there, and sends users.list
 * through the transport. The connection made for the check is closed at once and the client is
 * built from the path alone, so a later call can still fail.
 */
#include "mirn_proxy_sdk/client.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

namespace mirn_proxy_sdk {

namespace asio = boost::asio;
using openrpc::OpenRpcError;
using openrpc::Result;

// A variable that is unset or fails the UTF-8 check is passed over. With only HOME=/srv the result
// is /srv/mirn/var/sockets/mirn_proxy/rpc.sock; with neither usable, the path starts at /mirn.
std::string MirnProxyServerClient::default_socket_path() {
    std::string base;
    const char* dir = std::getenv("MIRN_SOCKET_DIR");
    if (dir && !openrpc::transport::utf8_error(dir)) {
        base = dir;
    } else {
        const char* home = std::getenv("HOME");
        if (home && !openrpc::transport::utf8_error(home)) base = home;
        base += "/mirn/var/sockets";
    }
    return base + "/mirn_proxy/rpc.sock";
}

asio::awaitable<Result<MirnProxyServerClient>> MirnProxyServerClient::connect_default() {
    std::string path = default_socket_path();
    auto fail = [&](const boost::system::error_code& ec) {
        return OpenRpcError::connection("Failed to connect to " + path + ": " +
                                        openrpc::transport::error_code_text(ec));
    };
    asio::local::stream_protocol::endpoint ep;
    // The endpoint constructor throws when the path is too long for a Unix socket address;
    // catching it gives the caller an ordinary connection error.
    try {
        ep = asio::local::stream_protocol::endpoint(path);
    } catch (const boost::system::system_error& e) {
        co_return fail(e.code());
    }
    asio::local::stream_protocol::socket probe(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await probe.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec);
    boost::system::error_code ignored;
    probe.close(ignored);
    // `fail` holds path by reference, so the move has to come after its last use.
    co_return MirnProxyServerClient(std::move(path));
}

asio::awaitable<Result<UsersListOutput>> MirnProxyServerClient::users_list(UsersListInput input) {
    co_return co_await transport_.call<UsersListOutput>("users.list", input);
}

}  // namespace mirn_proxy_sdk
