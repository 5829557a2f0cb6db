#pragma once
// HTTP/1.1 server pieces: the router with its routes, the listeners and their accept loops.
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "error.hpp"

namespace http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using PeerAddr = std::optional<boost::asio::ip::tcp::endpoint>;

// Body limit of POST /rpc.
inline constexpr size_t RPC_BODY_LIMIT = 2097152;

Response json_response(unsigned status, std::string body);
Response text_response(unsigned status, std::string body);

}  // namespace http
