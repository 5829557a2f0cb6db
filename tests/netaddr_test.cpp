// The unsigned parsers, the socket-address parser and the one address formatter.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "netaddr.hpp"

namespace {

namespace ip = boost::asio::ip;

// Builds the byte array through Asio's own parser, so the format_ipv6 tests do not depend on
// netaddr's parser. make_address_v6 throws on malformed text, so a mistyped table row ends the
// test with an exception instead of comparing wrong bytes.
netaddr::Ipv6 v6(const char* text) {
    auto b = ip::make_address_v6(text).to_bytes();
    netaddr::Ipv6 out;
    for (size_t i = 0; i < 16; ++i) out[i] = b[i];
    return out;
}

TEST(NetaddrU16, ValuesAndErrorTexts) {
    struct Case {
        const char* in;
        std::optional<uint16_t> value;
        // Compared only in rows whose value is nullopt; the empty text in the accepted rows is a
        // filler.
        std::string_view error;
    };
    const Case cases[] = {
        {"0", 0, ""},
        {"8080", 8080, ""},
        {"+8080", 8080, ""},
        {"0080", 80, ""},
        {"65535", 65535, ""},
        {"", std::nullopt, netaddr::ERR_EMPTY},
        {"+", std::nullopt, netaddr::ERR_INVALID_DIGIT},
        {"-", std::nullopt, netaddr::ERR_INVALID_DIGIT},
        {"-1", std::nullopt, netaddr::ERR_INVALID_DIGIT},
        {"++1", std::nullopt, netaddr::ERR_INVALID_DIGIT},
        {" 80", std::nullopt, netaddr::ERR_INVALID_DIGIT},
        {"80 ", std::nullopt, netaddr::ERR_INVALID_DIGIT},
        {"8o", std::nullopt, netaddr::ERR_INVALID_DIGIT},
        {"0x10", std::nullopt, netaddr::ERR_INVALID_DIGIT},
        {"65536", std::nullopt, netaddr::ERR_TOO_LARGE},
        {"99999999999999999999999", std::nullopt, netaddr::ERR_TOO_LARGE},
        // Read left to right: whichever problem comes first decides.
        {"655360x", std::nullopt, netaddr::ERR_TOO_LARGE},
        {"x655360", std::nullopt, netaddr::ERR_INVALID_DIGIT},
    };
    for (const auto& c : cases) {
        // Starts as a text that no row expects, so a refusal that leaves the error unwritten fails
        // the comparison below.
        std::string err = "unset";
        auto v = netaddr::parse_u16(c.in, &err);
        EXPECT_EQ(v, c.value) << '"' << c.in << '"';
        if (!c.value) {
            EXPECT_EQ(err, c.error) << '"' << c.in << '"';
        }
    }
    // The table compares against the constants themselves and would still pass if their wording
    // changed; these lines pin the literal texts.
    EXPECT_EQ(netaddr::ERR_EMPTY, "cannot parse integer from empty string");
    EXPECT_EQ(netaddr::ERR_INVALID_DIGIT, "invalid digit found in string");
    EXPECT_EQ(netaddr::ERR_TOO_LARGE, "number too large to fit in target type");
}

TEST(NetaddrU64, Bounds) {
    EXPECT_EQ(netaddr::parse_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(netaddr::parse_u64("+7"), 7u);
    std::string err;
    // One above UINT64_MAX. Arithmetic that wrapped at 64 bits would give 0 here and look like a
    // success.
    EXPECT_FALSE(netaddr::parse_u64("18446744073709551616", &err));
    EXPECT_EQ(err, netaddr::ERR_TOO_LARGE);
}

TEST(NetaddrSocketAddr, Accepted) {
    struct Case {
        const char* in;
        const char* addr;
        uint16_t port;
        unsigned scope;
    };
    const Case cases[] = {
        {"127.0.0.1:0", "127.0.0.1", 0, 0},
        {"0.0.0.0:00080", "0.0.0.0", 80, 0},
        {"255.255.255.255:65535", "255.255.255.255", 65535, 0},
        {"[::1]:0", "::1", 0, 0},
        {"[::]:8080", "::", 8080, 0},
        {"[1:2:3:4:5:6:7:8]:1", "1:2:3:4:5:6:7:8", 1, 0},
        {"[0001:02:3::]:1", "1:2:3::", 1, 0},
        {"[1:2:3:4:5:6:7::]:1", "1:2:3:4:5:6:7:0", 1, 0},
        {"[::ffff:1.2.3.4]:5", "::ffff:1.2.3.4", 5, 0},
        {"[1:2:3:4:5:6:1.2.3.4]:5", "1:2:3:4:5:6:102:304", 5, 0},
        {"[FD00::AbC]:7443", "fd00::abc", 7443, 0},
        {"[fe80::1%3]:80", "fe80::1", 80, 3},
    };
    for (const auto& c : cases) {
        std::string err;
        auto ep = netaddr::parse_socket_addr(c.in, &err);
        // Fatal, because ep is dereferenced next; the first refused row therefore also keeps the
        // later rows from running.
        ASSERT_TRUE(ep) << c.in << ": " << err;
        EXPECT_EQ(netaddr::format_ip(ep->address()), c.addr) << c.in;
        EXPECT_EQ(ep->port(), c.port) << c.in;
        // to_v6 throws on an IPv4 address, hence the guard. The scope needs its own check because
        // format_ip leaves it out of the text compared above.
        if (ep->address().is_v6()) {
            EXPECT_EQ(ep->address().to_v6().scope_id(), c.scope) << c.in;
        }
    }
}

// Unlike parse_u16, which tells its failures apart, each refusal here gives the same text. The
// rows also mark where the rules are stricter than for a plain number: parse_u16 takes "+8080",
// but a port of "+1" is refused, and an octet "01" is refused although the port "00080" is
// accepted above.
TEST(NetaddrSocketAddr, RefusedWithTheOneText) {
    const char* cases[] = {
        "", "auto", "auto:80", "127.0.0.1", "127.0.0.1:", "127.0.0.01:80", "256.0.0.1:1", "1.2.3:4", "1.2.3.4.5:6",
        " 127.0.0.1:1", "127.0.0.1:1 ", "127.0.0.1:+1", "127.0.0.1:65536", "localhost:80", "::1:80", "[::1]",
        "[::1]:", "[::1]:65536", "[::1]:+80", "[::1] :80", "[1:2:3:4:5:6:7:8:9]:1", "[1:2:3:4:5:6:7:8::]:1",
        "[1::2::3]:1", "[12345::]:1", "[1.2.3.4::]:1", "[::1%]:1", "[::1%eth0]:1", "[:::1]:1", "[::1]]:1",
        "[1:2:3:4:5:6:7]:1",
    };
    for (const char* c : cases) {
        // Fresh for each row, so a text left by an earlier refusal cannot satisfy the check.
        std::string err;
        EXPECT_FALSE(netaddr::parse_socket_addr(c, &err)) << '"' << c << '"';
        EXPECT_EQ(err, "invalid socket address syntax") << '"' << c << '"';
    }
}

TEST(NetaddrFormat, Rfc5952) {
    struct Case {
        // Only the 16 bytes made by v6() reach the formatter, so the spelling used here cannot
        // influence the output.
        const char* in;
        const char* out;
    };
    // The longest run wins wherever it stands: fd00:ab:0:0:1:: has two zero groups in the middle
    // and three at the end, so the end is shortened and the middle stays as 0:0.
    const Case cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"0:0:1:2:3:4:5:6", "::1:2:3:4:5:6"},        // leading zero run
        {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},        // trailing zero run
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},          // tie: the first run
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},            // the longest run
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},       // one zero group stays
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"fd00:00ab:0:0:1::", "fd00:ab:0:0:1::"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},      // IPv4-mapped
        {"::102:304", "::102:304"},                    // IPv4-compatible stays hex
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) EXPECT_EQ(netaddr::format_ipv6(v6(c.in)), c.out) << c.in;
}

TEST(NetaddrFormat, IpAndEndpoint) {
    EXPECT_EQ(netaddr::format_ip(ip::make_address("10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(netaddr::format_ip(ip::make_address("fe80::1%2")), "fe80::1");  // never a scope suffix
    EXPECT_EQ(netaddr::format_endpoint({ip::make_address("127.0.0.1"), 8080}), "127.0.0.1:8080");
    // An IPv6 address is bracketed so that the colon before the port cannot be read as part of the
    // address.
    EXPECT_EQ(netaddr::format_endpoint({ip::make_address("::"), 0}), "[::]:0");
    EXPECT_EQ(netaddr::format_endpoint({ip::make_address("::ffff:1.2.3.4"), 80}), "[::ffff:1.2.3.4]:80");
    // The scope is dropped here too, so parsing this output again would not bring back the 7.
    EXPECT_EQ(netaddr::format_endpoint({ip::make_address("fe80::1%7"), 9}), "[fe80::1]:9");
}

TEST(NetaddrFormat, ParseThenFormatIsCanonical) {
    // The first input has two zero runs of equal length, two groups each; the earlier one is
    // shortened and the later stays as 0:0.
    const char* cases[] = {"[2001:DB8:0:0:1:0:0:1]:1", "[0:0:0:0:0:0:0:0]:2", "[::FFFF:10.0.0.1]:3"};
    const char* want[] = {"[2001:db8::1:0:0:1]:1", "[::]:2", "[::ffff:10.0.0.1]:3"};
    // The bound is written by hand: a row added to both arrays goes untested until it is raised.
    for (size_t i = 0; i < 3; ++i) {
        auto ep = netaddr::parse_socket_addr(cases[i]);
        ASSERT_TRUE(ep) << cases[i];
        EXPECT_EQ(netaddr::format_endpoint(*ep), want[i]);
    }
}

}  // namespace
