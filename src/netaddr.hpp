#pragma once
// Address text: the one formatter (RFC 5952 for IPv6) and the parsers of listener options. Also
// the one unsigned decimal parser (ports, ids given as text, the context header).
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <optional>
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

// Error texts of the unsigned decimal parsers.
inline constexpr std::string_view ERR_EMPTY = "cannot parse integer from empty string";
inline constexpr std::string_view ERR_INVALID_DIGIT = "invalid digit found in string";
inline constexpr std::string_view ERR_TOO_LARGE = "number too large to fit in target type";
// Error text of the socket-address parser.
inline constexpr std::string_view ERR_SOCKET_ADDR = "invalid socket address syntax";

// Unsigned decimal up to `max`: an optional leading '+', then ASCII digits only (leading zeros are
// fine). Characters are read left to right and the first problem decides the error: a non-digit is
// ERR_INVALID_DIGIT, passing `max` is ERR_TOO_LARGE; "" is ERR_EMPTY and a lone "+" ERR_INVALID_DIGIT.
// On failure returns nullopt and, when `error` is given, stores the text there.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max, std::string* error = nullptr);
std::optional<uint16_t> parse_u16(std::string_view text, std::string* error = nullptr);
std::optional<uint64_t> parse_u64(std::string_view text, std::string* error = nullptr);

// A socket address: "a.b.c.d:port" (octets without leading zeros) or "[v6]:port" / "[v6%scope]:port"
// (v6 in any RFC 4291 text form, an IPv4 tail included). The whole text must match; on failure the
// error is ERR_SOCKET_ADDR.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text, std::string* error = nullptr);

}  // namespace netaddr
