#pragma once
// Address text: the one formatter (RFC 5952 for IPv6) and the parsers of listener options.
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace netaddr {

using Ipv6 = std::array<uint8_t, 16>;

// RFC 5952 canonical text (IPv4-mapped as ::ffff:a.b.c.d), never a scope suffix.
std::string format_ipv6(const Ipv6& addr);
// IPv4 dotted, IPv6 as format_ipv6.
std::string format_ip(const boost::asio::ip::address& addr);
// "a.b.c.d:port" or "[v6]:port".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace netaddr
