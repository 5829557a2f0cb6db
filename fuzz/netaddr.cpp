// Raw bytes through the address parsers of the listener options, and the formatter back: an
// accepted text formats to a text that parses to the same endpoint, and any 16 bytes format to a
// text that parses back to them.
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.hpp"
#include "netaddr.hpp"

namespace {

// The reference: an optional '+', then digits, first problem wins.
std::optional<uint64_t> reference_unsigned(std::string_view text, uint64_t max) {
    if (text.empty()) return std::nullopt;
    size_t i = text[0] == '+' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string error;
    auto u16 = netaddr::parse_u16(text, &error);
    FUZZ_CHECK(u16.has_value() == reference_unsigned(text, 65535).has_value());
    FUZZ_CHECK(!u16 || *u16 == *reference_unsigned(text, 65535));
    FUZZ_CHECK(u16 || error == netaddr::ERR_EMPTY || error == netaddr::ERR_INVALID_DIGIT ||
               error == netaddr::ERR_TOO_LARGE);
    auto u64 = netaddr::parse_u64(text);
    FUZZ_CHECK(u64 == reference_unsigned(text, UINT64_MAX));
    if (size >= 8) {
        uint64_t max;
        std::memcpy(&max, data, 8);
        FUZZ_CHECK(netaddr::parse_unsigned(text.substr(8), max) == reference_unsigned(text.substr(8), max));
    }

    if (auto ep = netaddr::parse_socket_addr(text, &error)) {
        std::string formatted = netaddr::format_endpoint(*ep);
        auto back = netaddr::parse_socket_addr(formatted);
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(back->port() == ep->port());
        // The formatter drops a scope id, so compare the address bytes.
        if (ep->address().is_v6()) {
            FUZZ_CHECK(back->address().is_v6());
            FUZZ_CHECK(back->address().to_v6().to_bytes() == ep->address().to_v6().to_bytes());
        } else {
            FUZZ_CHECK(back->address() == ep->address());
        }
        FUZZ_CHECK(netaddr::format_endpoint(*back) == formatted);
    } else {
        FUZZ_CHECK(error == netaddr::ERR_SOCKET_ADDR);
    }

    if (size >= 16) {
        netaddr::Ipv6 bytes;
        std::memcpy(bytes.data(), data, 16);
        std::string formatted = netaddr::format_ipv6(bytes);
        auto back = netaddr::parse_socket_addr("[" + formatted + "]:1");
        FUZZ_CHECK(back.has_value() && back->address().is_v6());
        FUZZ_CHECK(back->address().to_v6().to_bytes() == bytes);
        FUZZ_CHECK(netaddr::format_ip(back->address()) == formatted);
    }
    return 0;
}
