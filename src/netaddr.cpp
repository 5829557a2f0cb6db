/*
 * Converts IP addresses and endpoints to text, and text to endpoints and unsigned numbers.
 * Formatting an endpoint goes through format_ip, which copies an IPv6 address out as 16 bytes in
 * network order for format_ipv6. parse_socket_addr drives a Reader over the whole text: its
 * methods advance pos past what they match and put it back when they fail, so a second reading can
 * start from the same place. Bad text is reported by nullopt and, if the caller gave a string, an
 * error text.
 */
#include "netaddr.hpp"

#include <cstdio>

namespace netaddr {

std::string format_ipv6(const Ipv6& a) {
    // IPv4-mapped: ::ffff:a.b.c.d
    bool mapped = true;
    for (int i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
    mapped = mapped && a[10] == 0xff && a[11] == 0xff;
    if (mapped) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
        return buf;
    }

    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);

    // The longest run of at least two zero groups; on a tie the first one.
    int best = -1, best_len = 0;
    // A pass skips one non-zero group or measures a whole zero run. In 2001:db8:0:0:1:0:0:1 the
    // runs start at 2 and 5, both of length 2; the strict comparison keeps 2, giving
    // 2001:db8::1:0:0:1.
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is printed as 0; with best at -1 the loop below writes no "::".
    if (best_len < 2) best = -1;

    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // The loop's own ++i covers the last group of the run.
            i += best_len - 1;
            continue;
        }
        // No separator goes in front of the first group or straight after "::", which already ends
        // in a colon: ::1 comes out as "::" and then "1".
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    return out;
}

std::string format_ip(const boost::asio::ip::address& addr) {
    if (addr.is_v4()) return addr.to_v4().to_string();
    auto bytes = addr.to_v6().to_bytes();
    Ipv6 a;
    for (size_t i = 0; i < 16; ++i) a[i] = bytes[i];
    return format_ipv6(a);
}

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep) {
    std::string port = std::to_string(ep.port());
    if (ep.address().is_v4()) return format_ip(ep.address()) + ":" + port;
    return "[" + format_ip(ep.address()) + "]:" + port;
}

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max, std::string* error) {
    auto fail = [&](std::string_view why) -> std::optional<uint64_t> {
        if (error) *error = std::string(why);
        return std::nullopt;
    };
    if (text.empty()) return fail(ERR_EMPTY);
    if (text[0] == '+') {
        if (text.size() == 1) return fail(ERR_INVALID_DIGIT);
        text.remove_prefix(1);
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail(ERR_INVALID_DIGIT);
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v cannot wrap even when max is UINT64_MAX. With max 65535
        // and v 6553, digit 5 passes since (65535 - 5) / 10 is 6553, while digit 6 gives 6552 and
        // fails.
        if (v > (max - d) / 10) return fail(ERR_TOO_LARGE);
        v = v * 10 + d;
    }
    return v;
}

std::optional<uint16_t> parse_u16(std::string_view text, std::string* error) {
    auto v = parse_unsigned(text, 65535, error);
    if (!v) return std::nullopt;
    return static_cast<uint16_t>(*v);
}

std::optional<uint64_t> parse_u64(std::string_view text, std::string* error) {
    return parse_unsigned(text, UINT64_MAX, error);
}

namespace {

// A small backtracking reader over the text.
struct Reader {
    std::string_view s;
    size_t pos = 0;

    bool at_end() const { return pos >= s.size(); }
    // Going through unsigned char keeps a byte of 0x80 or above from turning negative and being
    // taken for the end mark -1.
    int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s[pos]); }
    bool eat(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++pos;
        return true;
    }

    // Digits in `radix`; at most `max_digits` (0: no cap); value at most `max`. With
    // `allow_zero_prefix` false a number of several digits must not start with 0.
    std::optional<uint64_t> number(unsigned radix, size_t max_digits, uint64_t max, bool allow_zero_prefix) {
        size_t start = pos;
        bool leading_zero = peek() == '0';
        uint64_t v = 0;
        size_t n = 0;
        for (;;) {
            int c = peek();
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else break;
            ++pos;
            if (v > (max - static_cast<uint64_t>(d)) / radix) {
                pos = start;
                return std::nullopt;
            }
            v = v * radix + static_cast<uint64_t>(d);
            ++n;
            // A digit too many fails the number instead of ending it, so 12345 is not read as the
            // group 1234 with a 5 left over.
            if (max_digits != 0 && n > max_digits) {
                pos = start;
                return std::nullopt;
            }
        }
        if (n == 0 || (!allow_zero_prefix && leading_zero && n > 1)) {
            pos = start;
            return std::nullopt;
        }
        return v;
    }

    std::optional<std::array<uint8_t, 4>> ipv4() {
        size_t start = pos;
        std::array<uint8_t, 4> out{};
        for (int i = 0; i < 4; ++i) {
            if (i > 0 && !eat('.')) {
                pos = start;
                return std::nullopt;
            }
            auto o = number(10, 3, 255, false);
            if (!o) {
                pos = start;
                return std::nullopt;
            }
            out[i] = static_cast<uint8_t>(*o);
        }
        return out;
    }

    // Reads up to `limit` groups separated by ':'; an IPv4 tail counts as two groups.
    // Returns the number read and whether the last ones were an IPv4 tail.
    std::pair<size_t, bool> groups(uint16_t* g, size_t limit) {
        for (size_t i = 0; i < limit; ++i) {
            size_t start = pos;
            if (i + 1 < limit) {
                if (i == 0 || eat(':')) {
                    if (auto v4 = ipv4()) {
                        g[i] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
                        g[i + 1] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
                        return {i + 2, true};
                    }
                }
                // Undoes the colon too, since the hex attempt below reads it again.
                pos = start;
            }
            if (i > 0 && !eat(':')) {
                pos = start;
                return {i, false};
            }
            auto v = number(16, 4, 0xffff, true);
            if (!v) {
                // Also gives back the colon just eaten. In 1::2 the second group fails at the
                // second colon, and ipv6() must find both still unread.
                pos = start;
                return {i, false};
            }
            g[i] = static_cast<uint16_t>(*v);
        }
        return {limit, false};
    }

    std::optional<Ipv6> ipv6() {
        size_t start = pos;
        uint16_t head[8] = {};
        auto [head_n, head_v4] = groups(head, 8);
        uint16_t all[8] = {};
        for (size_t i = 0; i < head_n; ++i) all[i] = head[i];
        if (head_n < 8) {
            // An IPv4 part may only end the address, and "::" stands for at least one zero group.
            if (head_v4 || !eat(':') || !eat(':')) {
                pos = start;
                return std::nullopt;
            }
            uint16_t tail[7] = {};
            // At most 7 groups, the size of tail. After 1:2:3:4:5:6:7:: it is 0, so no further
            // group is read.
            size_t limit = 8 - (head_n + 1);
            auto [tail_n, tail_v4] = groups(tail, limit);
            (void)tail_v4;
            // The tail is aligned to the end and the gap stays zero: fe80::1 sets all[0] to fe80
            // and all[7] to 1.
            for (size_t i = 0; i < tail_n; ++i) all[8 - tail_n + i] = tail[i];
        }
        Ipv6 out;
        for (int i = 0; i < 8; ++i) {
            out[2 * i] = static_cast<uint8_t>(all[i] >> 8);
            out[2 * i + 1] = static_cast<uint8_t>(all[i] & 0xff);
        }
        return out;
    }

    std::optional<uint16_t> port() {
        size_t start = pos;
        if (!eat(':')) return std::nullopt;
        // No digit cap, so leading zeros pass: 00080 is port 80.
        auto v = number(10, 0, 65535, true);
        if (!v) {
            pos = start;
            return std::nullopt;
        }
        return static_cast<uint16_t>(*v);
    }
};

}  // namespace

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text, std::string* error) {
    namespace ip = boost::asio::ip;
    std::optional<ip::tcp::endpoint> result;
    Reader r{text};
    if (auto v4 = r.ipv4()) {
        if (auto p = r.port()) result = ip::tcp::endpoint(ip::address_v4(*v4), *p);
    } else if (r.eat('[')) {
        if (auto v6 = r.ipv6()) {
            uint64_t scope = 0;
            size_t mark = r.pos;
            // A % without a valid number puts pos back on the %, where the closing bracket is then
            // not found, so the whole text is refused.
            if (r.eat('%')) {
                auto s = r.number(10, 0, UINT32_MAX, true);
                if (s) scope = *s;
                else r.pos = mark;
            }
            if (r.eat(']')) {
                if (auto p = r.port()) {
                    ip::address_v6::bytes_type b;
                    for (size_t i = 0; i < 16; ++i) b[i] = (*v6)[i];
                    result = ip::tcp::endpoint(ip::address_v6(b, static_cast<ip::scope_id_type>(scope)), *p);
                }
            }
        }
    }
    if (!result || !r.at_end()) {
        if (error) *error = std::string(ERR_SOCKET_ADDR);
        return std::nullopt;
    }
    return result;
}

}  // namespace netaddr
