#pragma once
// Client of the identity proxy's own socket: finds it, probes it, calls users.list.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "mirn_proxy_sdk/types.hpp"
#include "openrpc/error.hpp"
#include "openrpc/transport.hpp"

namespace mirn_proxy_sdk {

class MirnProxyServerClient {
public:
    // $MIRN_SOCKET_DIR (when set and valid UTF-8, used unchanged), else $HOME/mirn/var/sockets;
    // then "/mirn_proxy/rpc.sock". Reads the environment on every call.
    static std::string default_socket_path();

    // Opens one connection to the default socket and closes it at once, to learn that the proxy
    // listens. Fails only with OpenRpcError::Connection.
    static boost::asio::awaitable<openrpc::Result<MirnProxyServerClient>> connect_default();

    // One users.list call over a new connection.
    boost::asio::awaitable<openrpc::Result<UsersListOutput>> users_list(UsersListInput input = {});

    const openrpc::transport::OpenRpcTransport& transport() const { return transport_; }

    explicit MirnProxyServerClient(std::string socket_path) : transport_(std::move(socket_path), "/rpc") {}

private:
    openrpc::transport::OpenRpcTransport transport_;
};

}  // namespace mirn_proxy_sdk
