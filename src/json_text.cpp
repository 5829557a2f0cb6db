#include "json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "validation.hpp"

namespace json_text {
namespace {

using json = nlohmann::json;

// Subtype of the binary values that carry prewritten text; no binary value is built otherwise.
constexpr std::uint64_t PREWRITTEN = 0x4a54;

// The text nlohmann writes; the writer below gives the same bytes and falls back to it for the
// rare values it does not write itself.
std::string dump_nlohmann(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// What a string byte needs: nothing, an escape, or checking as the lead of a multi-byte sequence.
enum ByteClass : std::uint8_t { COPY, ESCAPE, MULTI };

constexpr std::array<ByteClass, 256> BYTE_CLASS = [] {
    std::array<ByteClass, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' ? ESCAPE : c < 0x80 ? COPY : MULTI;
    return t;
}();

constexpr std::uint64_t ONES = 0x0101010101010101u;
constexpr std::uint64_t HIGHS = 0x8080808080808080u;

// True when none of the 8 bytes at `p` is below 0x20, '"', '\\' or above 0x7F. Once no byte has
// its high bit set, each subtraction sets a high bit exactly when some byte is below the bound
// (or zero after the xor), so there are no false answers either way.
bool plain8(const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return ((x | (x - ONES * 0x20) | ((x ^ (ONES * '"')) - ONES) | ((x ^ (ONES * '\\')) - ONES)) & HIGHS) == 0;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: {
            constexpr std::string_view HEX = "0123456789abcdef";
            const char u[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
            out.append(u, sizeof u);
        }
    }
}

}  // namespace

// Runs that need no escape go in one piece.
bool append_valid_string(std::string& out, std::string_view s) {
    const size_t start = out.size();
    const char* p = s.data();
    const size_t n = s.size();
    out += '"';
    size_t run = 0;  // start of the bytes not yet appended
    size_t i = 0;
    while (i < n) {
        i = plain_run_end(s, i);
        if (i == n) break;
        const auto c = static_cast<unsigned char>(p[i]);
        switch (BYTE_CLASS[c]) {
            case COPY: ++i; break;
            case ESCAPE:
                out.append(p + run, i - run);
                append_escape(out, c);
                run = ++i;
                break;
            case MULTI: {
                const size_t len = validation::utf8_sequence_length(s, i);
                if (len == 0) {
                    out.resize(start);
                    return false;
                }
                i += len;
            }
        }
    }
    out.append(p + run, n - run);
    out += '"';
    return true;
}

namespace {

void append_string(std::string& out, const std::string& s) {
    // Invalid UTF-8 is rare: the whole string then goes out with nlohmann's replacements.
    if (!append_valid_string(out, s)) out += dump_nlohmann(json(s));
}

template <typename Int>
void append_integer(std::string& out, Int v) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

void write(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                append_string(out, key);
                out += ':';
                write(out, member);
            }
            out += '}';
            return;
        }
        case json::value_t::array: {
            if (is_prewritten(value)) {
                out += value[1].get_ref<const std::string&>();
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& element : value.get_ref<const json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                write(out, element);
            }
            out += ']';
            return;
        }
        case json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
        case json::value_t::null: out += "null"; return;
        case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case json::value_t::number_integer: append_integer(out, value.get<json::number_integer_t>()); return;
        case json::value_t::number_unsigned: append_integer(out, value.get<json::number_unsigned_t>()); return;
        default:
            // Floats (shortest round-trip form, null for NaN and infinities) and discarded values.
            out += dump_nlohmann(value);
    }
}

}  // namespace

json prewritten(std::string text) {
    json out = json::array();
    auto& parts = out.get_ref<json::array_t&>();
    parts.reserve(2);
    parts.emplace_back(json::binary({}, PREWRITTEN));
    parts.emplace_back(std::move(text));
    return out;
}

size_t plain_run_end(std::string_view s, size_t i) {
    while (i + 8 <= s.size() && plain8(s.data() + i)) i += 8;
    while (i < s.size() && BYTE_CLASS[static_cast<unsigned char>(s[i])] == COPY) ++i;
    return i;
}

bool is_prewritten(const json& value) {
    if (!value.is_array() || value.size() != 2 || !value[1].is_string()) return false;
    const json& mark = value[0];
    return mark.is_binary() && mark.get_binary().has_subtype() && mark.get_binary().subtype() == PREWRITTEN;
}

std::string dump(const json& value) {
    // A reply around a large page is written into room made for the page once.
    size_t page = 0;
    if (value.is_object())
        for (const auto& member : value)
            if (is_prewritten(member)) page += member[1].get_ref<const std::string&>().size();
    std::string out;
    if (page) out.reserve(page + REPLY_ROOM);
    write(out, value);
    return out;
}

std::string dump(json&& value) {
    if (!value.is_object()) return dump(static_cast<const json&>(value));
    auto& members = value.get_ref<json::object_t&>();
    const auto taken = std::find_if(members.begin(), members.end(), [](const auto& m) { return is_prewritten(m.second); });
    if (taken == members.end()) return dump(static_cast<const json&>(value));
    // The members before the text and its key, then the text, then the members after it.
    std::string head = "{", tail;
    bool after = false;
    for (auto it = members.begin(); it != members.end(); ++it) {
        std::string& out = after ? tail : head;
        if (it != members.begin()) out += ',';
        append_string(out, it->first);
        out += ':';
        if (it == taken) after = true;
        else write(out, it->second);
    }
    tail += '}';
    std::string text = std::move(taken->second[1].get_ref<std::string&>());
    // Within the text's room this moves it along its own buffer; beyond, one larger buffer is made.
    text.reserve(text.size() + head.size() + tail.size());
    text.insert(0, head);
    text += tail;
    return text;
}

}  // namespace json_text
