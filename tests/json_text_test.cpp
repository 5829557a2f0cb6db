// The compact writer against nlohmann's own dump, and prewritten values in a tree.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json_text.hpp"

namespace {

using json = nlohmann::json;

std::string reference(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Encodes one code point in the shortest form. 0x80 becomes C2 80: 0x80 >> 6 is 2, and the low six
// bits are 0. Nothing checks for surrogates or values above 0x10FFFF, so callers must pass only
// real code points.
std::string utf8(std::uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | cp >> 18);
        s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Strings where a writer that skips nlohmann's decoder can go wrong.
std::vector<std::string> edge_strings() {
    std::vector<std::string> out;
    // The count-and-character constructor is needed here: it also makes a one-byte string of the
    // zero byte, which a C string could not hold.
    for (int b = 0; b < 256; ++b) out.emplace_back(1, static_cast<char>(b));
    // The first and last code points around each change of encoded length, and the neighbours of
    // the surrogate range.
    for (std::uint32_t cp : {0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu})
        out.push_back(utf8(cp));
    const char* bytes[] = {
        "\"\\\b\f\n\r\t\x01\x1f",           // every escape
        "\xC0\x80", "\xC1\xBF",              // overlong two-byte
        "\xE0\x80\x80", "\xE0\x9F\xBF",      // overlong three-byte
        "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF",  // overlong four-byte
        "\xED\xA0\x80", "\xED\xBF\xBF",      // surrogates
        "\xF4\x90\x80\x80", "\xF4\x90", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80",  // above U+10FFFF
        "\xC3", "\xE2\x82", "\xF0\x9F\x98",  // truncated at the end
        "a\xC3" "b", "\xE2\x82x", "\xF0\x9F\x98z",  // truncated in the middle
        "\xC3\xA9\x80\xC3\xA9", "\xE2\x82\xAC\xFF\xE2\x82\xAC", "x\xBFy",  // invalid between valid
        "\xC3\xA9\xC3\xA9\xE2\x82",          // valid, then truncated
    };
    // Each entry is read as a C string and ends at its first zero byte, so none of the literals
    // above may contain one.
    for (const char* b : bytes) out.emplace_back(b);
    return out;
}

TEST(JsonTextDump, EdgeStringsAsNlohmannWritesThem) {
    // Each one alone and at every offset of a longer text, so that the odd byte falls at each
    // place of a word and at the ends.
    for (const std::string& edge : edge_strings()) {
        // Ten prefixes and three suffixes give 30 texts for each edge string. Prefixes 8 and 9
        // repeat offsets 0 and 1 one eight-byte word further on.
        for (size_t before = 0; before <= 9; ++before) {
            for (size_t after : {0, 1, 9}) {
                const std::string s = std::string(before, 'a') + edge + std::string(after, 'z');
                SCOPED_TRACE(testing::PrintToString(s));
                ASSERT_EQ(json_text::dump(json(s)), reference(json(s)));
                // The same text is tried as a key and as a value. When s is itself "k", the object
                // keeps just one of the two pairs, which is harmless because both writers get the
                // same object.
                const json keyed = {{s, s}, {"k", 1}};
                ASSERT_EQ(json_text::dump(keyed), reference(keyed));
            }
        }
    }
}

// Trees of every kind of value, from a fixed seed, with strings that are mostly valid UTF-8.
class TreeMaker {
public:
    json tree(int depth) {
        // Cases 10 to 13 are the containers, and from depth 4 they cannot be drawn. That bound is
        // what ends the recursion.
        switch (pick(depth < 4 ? 14 : 10)) {
            case 0: return nullptr;
            case 1: return pick(2) == 0;
            case 2: return static_cast<std::int64_t>(next() % 2001) - 1000;
            // All 64 bits are taken as a signed number, so about half of these are negative, many
            // with the full number of digits.
            case 3: return static_cast<std::int64_t>(next());
            case 4: return pick(4) == 0 ? std::numeric_limits<std::uint64_t>::max() : next();
            case 5: return number();
            case 6: return pick(20) == 0 ? json::binary({1, 2, 0xFF}, 7) : json(text());
            case 7:
            case 8:
            case 9: return text();
            case 10:
            case 11: {
                json a = json::array();
                for (int n = pick(6); n > 0; --n) a.push_back(tree(depth + 1));
                return a;
            }
            default: {
                json o = json::object();
                // A text drawn twice overwrites the earlier entry, so an object can end up with
                // fewer than n keys.
                for (int n = pick(6); n > 0; --n) o[text()] = tree(depth + 1);
                return o;
            }
        }
    }

private:
    std::uint64_t next() { return rng_(); }
    // Gives 0 to n - 1. n must be positive, as zero would divide by zero.
    int pick(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

    double number() {
        const double values[] = {0.1, 1e300, -0.0, 0.0, std::nan(""), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), 1.0, -2.5, 5e-324, 1.7976931348623157e308,
                                 123456789012345678.0, 1e-7};
        // One index more than the table has: 13 values, so i runs from 0 to 13, and 13 stands for
        // a double made of random bits. NaN and the infinities belong here because JSON has no
        // number for them and nlohmann writes null.
        const int i = pick(sizeof values / sizeof values[0] + 1);
        return i < static_cast<int>(sizeof values / sizeof values[0]) ? values[i] : std::bit_cast<double>(next());
    }

    std::string text() {
        // Built on the first call and shared by all later ones.
        static const std::vector<std::string> edges = edge_strings();
        std::string s;
        for (int pieces = pick(7); pieces > 0; --pieces) {
            const int kind = pick(20);
            if (kind < 9) {
                s.append(static_cast<size_t>(pick(kind == 0 ? 100 : 12)), static_cast<char>('a' + pick(26)));
            } else if (kind < 12) {
                const char specials[] = {'"', '\\', '\x7f', static_cast<char>(pick(0x20))};
                s += specials[pick(4)];
            } else if (kind < 18) {
                const std::uint32_t ranges[][2] = {{0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
                const auto& r = ranges[pick(4)];
                // Both ends of a range are included, hence the + 1. The four ranges leave out D800
                // to DFFF, so this branch adds only valid characters.
                s += utf8(r[0] + static_cast<std::uint32_t>(next() % (r[1] - r[0] + 1)));
            } else if (kind == 18) {
                s += edges[static_cast<size_t>(pick(static_cast<int>(edges.size())))];
            } else {
                s += static_cast<char>(next());
            }
        }
        return s;
    }

    // A fixed seed makes a failing tree come back on the next run. Each tree uses up draws, so
    // tree i depends on all trees before it.
    std::mt19937_64 rng_{20261216};
};

TEST(JsonTextDump, RandomTreesAsNlohmannWritesThem) {
    TreeMaker maker;
    for (int i = 0; i < 3000; ++i) {
        const json tree = maker.tree(0);
        const std::string expected = reference(tree);
        SCOPED_TRACE(testing::Message() << "tree " << i << ": " << testing::PrintToString(expected));
        ASSERT_EQ(json_text::dump(tree), expected);
    }
}

TEST(JsonTextDump, PrewrittenValuesGoOutAsTheirText) {
    using json_text::prewritten;
    // A prewritten value appears as the root, as an object member and as an array element. The
    // last case has none and pins the form of binary values. Expected keys are in sorted order, as
    // nlohmann's default object keeps them.
    const struct {
        json value;
        const char* text;
    } cases[] = {
        {prewritten("[1,2]"), "[1,2]"},
        {{{"a", prewritten(R"({"x":1})")}, {"b", 2}}, R"({"a":{"x":1},"b":2})"},
        {json::array({1, {{"b", json::array({prewritten(R"("t")"), nullptr})}}}), R"([1,{"b":["t",null]}])"},
        {{{"bin", json::binary({1, 2}, 7)}}, R"({"bin":{"bytes":[1,2],"subtype":7}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_text::dump(c.value), c.text);
    }
}

}  // namespace
