// Text helpers and validated text types: grapheme limits, the White_Space trim, strict UTF-8, the
// quoted form of raw bytes, the e-mail syntax check, roles, the attachment size check and the
// wording of JSON values.
#include <gtest/gtest.h>

#include <string>

#include "validation.hpp"

namespace {

using nlohmann::json;

// n counts copies of s, not characters: a hundred copies of E_ACUTE are 300 bytes and 200 code
// points but 100 clusters. The space is reserved up front because later tests ask for millions of
// copies.
std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Four emoji of four bytes each and three joiners of three make 25 bytes. A hundred of them hold
// 700 code points, which stays under the separate code-point bound of a name, 1000.
const std::string FAMILY = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // one cluster, 7 code points
const std::string E_ACUTE = "e\u0301";                                                  // e + combining acute
const std::string FLAG_FR = "\U0001F1EB\U0001F1F7";

// Message of a failed decoding, "" when it passed.
template <class T>
std::string decode_msg(const json& v) {
    // Only a DecodeError becomes text; another exception leaves the helper and fails the test. A
    // limit refusal carries its field prefix in the message, while a wrong JSON type has none.
    try {
        T::from_json(v);
        return "";
    } catch (const validation::DecodeError& e) {
        return e.message();
    }
}

TEST(ValidationText, GraphemeCount) {
    // Regional indicators pair from the left: FR takes two, so a single further one is left over
    // and the count is 2. The stray byte's literal is split because the letter a would otherwise
    // be read as another digit of the hex escape.
    struct C {
        std::string text;
        size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {E_ACUTE, 1},
        {"a\u0301\u0302\u0303", 1},  // several marks on one letter
        {FAMILY, 1},
        {"\U0001F44D\U0001F3FD", 1},        // emoji with a skin tone
        {FLAG_FR + "\U0001F1E9\U0001F1EA", 2},  // two flags
        {FLAG_FR + "\U0001F1E9", 2},          // a flag and a lone regional indicator
        {"\r\n", 1},
        {"\u1100\u1161\u11A8", 1},  // Hangul syllable from jamo
        {"\xFF" "a", 2},          // a stray byte counts alone
        {" \t", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(validation::grapheme_count(c.text), c.count);
    }
}

TEST(ValidationText, Trim) {
    // Only the ends are stripped: the space inside x y stays. Besides ASCII blanks the set covers
    // U+00A0, U+2028 and U+3000, among others. Bytes that do not form a whole character are left
    // in place; E3 80 is U+3000 without its last byte.
    struct C {
        std::string in, out;
    } cases[] = {
        {"  word  ", "word"},
        {"\t\n\v\f\r word \r\n", "word"},
        {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000\u0085x y\u3000", "x y"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
        {"   ", ""},
        {"", ""},
        {"a\xFF", "a\xFF"},
        {"\xE3\x80", "\xE3\x80"},  // truncated U+3000 is not trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(validation::trim(c.in), c.out);
    }
}

TEST(ValidationText, StrictUtf8) {
    // Refusals sit right next to accepted edges. E0 9F BF would decode to U+07FF, which fits in
    // two bytes, while E0 A0 80 is U+0800; F4 90 80 80 would be 0x110000, one past the last code
    // point. The text with a zero byte is given its length, since the literal would otherwise end
    // there.
    struct C {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {std::string("a\0b", 3), true},
        {"caf\xC3\xA9", true},
        {"\xE0\xA0\x80", true},          // U+0800, the first three-byte form
        {"\xEF\xBF\xBE", true},          // a noncharacter is still UTF-8
        {"\xF0\x90\x80\x80", true},      // U+10000
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {"\x80", false},                 // a continuation byte alone
        {"\xC0\x80", false},             // overlong forms
        {"\xC1\xBF", false},
        {"\xE0\x9F\xBF", false},
        {"\xF0\x8F\xBF\xBF", false},
        {"\xED\xA0\x80", false},         // surrogates
        {"\xED\xBF\xBF", false},
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xF8\x88\x80\x80\x80", false}, // five-byte form
        {"\xFF", false},
        {"a\xC3", false},                // cut off at the end
        {"\xE2\x82", false},
        {"\xF0\x9F\x98", false},
        {"\xC3(", false},                // a lead byte without its continuation
        {"\xE2\x28\xA1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(validation::quote_bytes(c.bytes, validation::C1::Escape));
        EXPECT_EQ(validation::valid_utf8(c.bytes), c.valid);
        // The same sequence at every place of an eight-byte window, inside longer ASCII text.
        for (size_t before = 0; before <= 9; ++before)
            for (size_t after : {0, 3, 8, 17}) {
                const std::string text = std::string(before, 'x') + c.bytes + std::string(after, 'y');
                EXPECT_EQ(validation::valid_utf8(text), c.valid) << before << " before, " << after << " after";
            }
    }
}

TEST(ValidationText, QuoteBytes) {
    using validation::C1;
    // Tab, carriage return, newline and zero have short escapes; the other control characters
    // become lower-case hex in braces without padding. A byte outside valid UTF-8 is written by
    // itself in upper-case hex. C2 85 decodes to U+0085, a C1 control, which is where the two
    // modes part.
    struct C {
        std::string bytes, keep, escape;  // the quoted form with C1::Keep and with C1::Escape
    } cases[] = {
        {"", "\"\"", "\"\""},
        {"plain text", "\"plain text\"", "\"plain text\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
        {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\"", "\"\\t\\r\\n\\0\""},
        {"\x01\x1F\x7F", "\"\\u{1}\\u{1f}\\u{7f}\"", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // Every byte outside a valid sequence on its own.
        {"a\xFF" "b", "\"a\\xFFb\"", "\"a\\xFFb\""},
        {"\xC0\x80", "\"\\xC0\\x80\"", "\"\\xC0\\x80\""},
        {"\xED\xA0\x80", "\"\\xED\\xA0\\x80\"", "\"\\xED\\xA0\\x80\""},
        {"\xE2\x82", "\"\\xE2\\x82\"", "\"\\xE2\\x82\""},
        {"\xC3(", "\"\\xC3(\"", "\"\\xC3(\""},
        // C1 controls: kept or escaped; U+00A0 is past them.
        {"\xC2\x85", "\"\xC2\x85\"", "\"\\u{85}\""},
        {"\xC2\x80\xC2\x9F", "\"\xC2\x80\xC2\x9F\"", "\"\\u{80}\\u{9f}\""},
        {"\xC2\xA0", "\"\xC2\xA0\"", "\"\xC2\xA0\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        EXPECT_EQ(validation::quote_bytes(c.bytes, C1::Keep), c.keep);
        EXPECT_EQ(validation::quote_bytes(c.bytes, C1::Escape), c.escape);
    }
}

TEST(ValidationText, NameAndTitleLimits) {
    using validation::Name;
    // from_str keeps the trimmed text, and the limit applies to that: the next input is 102
    // characters long and passes because 100 remain.
    EXPECT_EQ(Name::from_str("  word \t").as_str(), "word");
    EXPECT_EQ(Name::from_str(" " + repeat("x", 100) + " ").as_str(), repeat("x", 100));
    EXPECT_EQ(Name::from_str(repeat(FAMILY, 100)).as_str().size(), 100 * FAMILY.size());
    EXPECT_NO_THROW(Name::from_str(repeat(E_ACUTE, 100)));
    EXPECT_NO_THROW(Name::from_str(repeat(FLAG_FR, 100)));

    // The number given counts clusters: 150 copies of E_ACUTE hold 300 code points but are
    // reported as 150. Blank text is already empty after the trim, so it gets the message for
    // empty text.
    struct C {
        std::string text;
        std::string message;
    } refused[] = {
        {" \t\r\n ", "field `name`: must not be empty"},
        {"", "field `name`: must not be empty"},
        {repeat("x", 101), "field `name`: must be \u2264 100 characters (101 given)"},
        {repeat(FAMILY, 101), "field `name`: must be \u2264 100 characters (101 given)"},
        {repeat(E_ACUTE, 150), "field `name`: must be \u2264 100 characters (150 given)"},
        {repeat(FLAG_FR, 101), "field `name`: must be \u2264 100 characters (101 given)"},
    };
    for (const auto& c : refused) {
        // decode_msg goes through from_json, so from_str needs its own try block. Without
        // ADD_FAILURE, a call that throws nothing would pass unnoticed.
        try {
            Name::from_str(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const validation::ValidationError& e) {
            EXPECT_STREQ(e.field(), "name");
            EXPECT_EQ(e.to_string(), c.message);
        }
    }

    EXPECT_EQ(validation::Title::from_str(" " + repeat(E_ACUTE, 200) + " ").as_str(), repeat(E_ACUTE, 200));
    EXPECT_EQ(decode_msg<validation::Title>(json(repeat("t", 201))),
              "field `title`: must be \u2264 200 characters (201 given)");
    EXPECT_EQ(decode_msg<validation::Title>(json("  ")), "field `title`: must not be empty");
    // A value that is not a string fails before the limits are looked at, so the message speaks of
    // the type and names no field.
    EXPECT_EQ(decode_msg<validation::Name>(json(5)), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(decode_msg<validation::Name>(json(nullptr)), "invalid type: unit value, expected a string");
}

TEST(ValidationText, DescriptionAndDocumentContent) {
    using validation::Description;
    using validation::DocumentContent;
    // Unlike a name, a description may be empty and keeps its outer spaces.
    EXPECT_EQ(Description::from_json(json("")).as_str(), "");
    EXPECT_EQ(Description::from_json(json("  spaced  ")).as_str(), "  spaced  ");
    // 1000 clusters are accepted although they hold 7000 code points and 25000 bytes; the bound on
    // code points is 10000.
    EXPECT_EQ(decode_msg<Description>(json(repeat(FAMILY, 1000))), "");
    EXPECT_EQ(decode_msg<Description>(json(repeat("d", 1001))),
              "field `description`: must be \u2264 1000 characters (1001 given)");

    EXPECT_EQ(DocumentContent::from_json(json("")).as_str(), "");
    EXPECT_EQ(decode_msg<DocumentContent>(json(repeat("c", 500000))), "");
    EXPECT_EQ(decode_msg<DocumentContent>(json(repeat("c", 500001))),
              "field `content`: must be \u2264 500000 characters (500001 given)");
}

TEST(ValidationText, MessageContent) {
    using validation::MessageContent;
    EXPECT_EQ(MessageContent::from_str(" word ").as_str(), " word ");
    EXPECT_EQ(MessageContent::from_str(repeat(E_ACUTE, 40000)).as_str().size(), 40000 * E_ACUTE.size());
    // White space is judged by the Unicode set, so an ideographic and a no-break space count as
    // blank. The last entry exceeds the limit by its trailing space alone, 40000 letters plus one,
    // because the content is not trimmed.
    struct C {
        std::string text;
        std::string message;
    } refused[] = {
        {"", "must not be empty or whitespace-only"},
        {"\n\t", "must not be empty or whitespace-only"},
        {"\u3000\u00A0", "must not be empty or whitespace-only"},
        {repeat("m", 40000) + " ", "must be \u2264 40000 characters (40001 given)"},
    };
    for (const auto& c : refused) {
        try {
            MessageContent::from_str(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const validation::ValidationError& e) {
            EXPECT_STREQ(e.field(), "content");
            EXPECT_EQ(e.message(), c.message);
            // message() is the bare reason; what() puts the field in front of it.
            EXPECT_EQ(std::string(e.what()), "field `content`: " + c.message);
        }
    }
}

// One cluster can carry any number of combining marks: each cluster limit also bounds code points,
// ten per allowed cluster, and the refusal reads like any other "too long".
TEST(ValidationText, CodePointsPerClusterLimit) {
    using validation::Description;
    using validation::DocumentContent;
    using validation::MessageContent;
    using validation::Name;
    using validation::Title;
    const std::string MARK = "\u0301";
    // n marks give n + 1 code points and 2n + 1 bytes, and still one cluster. marked(999)
    // therefore reaches a name's bound of 100 * 10 = 1000 exactly, and marked(1000) is the first
    // to exceed it.
    auto marked = [&](size_t marks) { return "a" + repeat(MARK, marks); };  // one cluster
    // A refusal for too many code points reports their number beside the cluster limit:
    // marked(1000) is one cluster, yet 1001 are given. 91 letters with ten marks each make 91 * 11
    // = 1001 and fail; 100 letters with nine marks make exactly 1000 and pass. A comment is not
    // trimmed, so its two outer spaces count: 399999 + 2 = 400001.
    struct C {
        const char* type;
        std::string (*decode)(const json&);
        std::string text;
        std::string message;  // "" when accepted
    } cases[] = {
        {"name", decode_msg<Name>, marked(999), ""},
        {"name", decode_msg<Name>, " \t" + marked(999) + " ", ""},  // counted after the trim
        {"name", decode_msg<Name>, marked(1000), "field `name`: must be \u2264 100 characters (1001 given)"},
        {"name", decode_msg<Name>, marked(1000000), "field `name`: must be \u2264 100 characters (1000001 given)"},
        {"name", decode_msg<Name>, repeat("e" + repeat(MARK, 10), 91), "field `name`: must be \u2264 100 characters (1001 given)"},
        {"name", decode_msg<Name>, repeat("e" + repeat(MARK, 9), 100), ""},
        {"title", decode_msg<Title>, marked(1999), ""},
        {"title", decode_msg<Title>, marked(2000), "field `title`: must be \u2264 200 characters (2001 given)"},
        {"description", decode_msg<Description>, marked(9999), ""},
        {"description", decode_msg<Description>, marked(10000), "field `description`: must be \u2264 1000 characters (10001 given)"},
        {"comment", decode_msg<MessageContent>, marked(399999), ""},
        {"comment", decode_msg<MessageContent>, marked(400000), "field `content`: must be \u2264 40000 characters (400001 given)"},
        {"comment", decode_msg<MessageContent>, " " + marked(399998) + " ", "field `content`: must be \u2264 40000 characters (400001 given)"},
        {"document", decode_msg<DocumentContent>, marked(4999999), ""},
        {"document", decode_msg<DocumentContent>, marked(5000000), "field `content`: must be \u2264 500000 characters (5000001 given)"},
    };
    for (const auto& c : cases) {
        // The trace gives the size instead of the text, which runs to ten million bytes in the
        // largest case.
        SCOPED_TRACE(std::string(c.type) + ", " + std::to_string(c.text.size()) + " bytes");
        EXPECT_EQ(c.decode(json(c.text)), c.message);
    }
    // The checked constructors refuse alike, with the field named.
    try {
        MessageContent::from_str(marked(400000));
        ADD_FAILURE() << "accepted";
    } catch (const validation::ValidationError& e) {
        EXPECT_STREQ(e.field(), "content");
        EXPECT_EQ(e.message(), "must be \u2264 40000 characters (400001 given)");
    }
}

TEST(ValidationEmail, SyntaxCheckTable) {
    // An empty refusal means the address passes. A quoted local part may hold a space or an @;
    // unquoted, either is refused. An address in angle brackets needs a display name before it.
    // Lengths are tested on both sides of the limits: 64 and 65 for the local part, 63 and 64 for
    // one domain label.
    struct C {
        std::string address;
        std::optional<std::string> refusal;
    } cases[] = {
        {"user@example.com", std::nullopt},
        {"first.last+tag@sub.example.co.uk", std::nullopt},
        {"o'brien_{x}@example.com", std::nullopt},
        {"\"quoted user\"@example.com", std::nullopt},
        {"\"a@b\"@example.com", std::nullopt},
        {"user@[192.168.0.1]", std::nullopt},
        {"user@[IPv6:2001:db8::1]", std::nullopt},
        {"Jane Doe <jane@example.com>", std::nullopt},
        {"\"Doe, Jane\" <jane@example.com>", std::nullopt},
        {"\u7528\u6237@\u4F8B\u5B50.\u5E7F\u544A", std::nullopt},
        {"x@localhost", std::nullopt},  // no minimum number of labels
        {"a@b-c.d", std::nullopt},
        {repeat("l", 64) + "@example.com", std::nullopt},
        {"u@" + repeat("d", 63) + ".com", std::nullopt},

        {"plainaddress", "Missing separator character '@'."},
        {"", "Missing separator character '@'."},
        {"@example.com", "Local part is empty."},
        {repeat("l", 65) + "@example.com", "Local part is too long. Length limit: 64"},
        {"user@", "Domain is empty."},
        {"user@a..b", "A sub-domain is empty."},
        {"user@.example.com", "A sub-domain is empty."},
        {"user@example.com.", "A sub-domain is empty."},
        {"u@" + repeat("d", 64) + ".com", "A sub-domain is too long. Length limit: 63"},
        {"us er@example.com", "Invalid character."},
        {" user@example.com", "Invalid character."},
        {"user@exa_mple.com", "Invalid character."},
        {"user@-example.com", "Invalid character."},
        {"user@example-.com", "Invalid character."},
        {"a..b@example.com", "Invalid character."},
        {".a@example.com", "Invalid character."},
        {"a.@example.com", "Invalid character."},
        {"a@b@example.com", "Invalid character."},
        {"\"unterminated@example.com", "Invalid character."},
        {"user@[a b]", "Invalid character."},
        {"user@[a\\b]", "Invalid character."},
        {"user\x01@example.com", "Invalid character."},
        {"<jane@example.com>", "Display name was not supplied, but email starts with '<'."},
        {"Jane <jane@example.com", "Terminating '>' is missing."},
        {"Jane <@example.com>", "Local part is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(validation::email_syntax_error(c.address), c.refusal);
    }

    validation::EmailParts parts;
    // Success is an empty optional, which reads as false. The parts are worth comparing only once
    // the address has been accepted, hence ASSERT.
    ASSERT_FALSE(validation::email_syntax_error("Jane Doe <jane@mail.example.com>", &parts));
    EXPECT_EQ(parts.display_name, "Jane Doe");
    EXPECT_EQ(parts.local_part, "jane");
    EXPECT_EQ(parts.domain, "mail.example.com");
}

TEST(ValidationEmail, EmailType) {
    using validation::Email;
    EXPECT_EQ(Email::from_json(json("Jane <Jane@Example.com>")).as_str(), "Jane <Jane@Example.com>");
    // The dot rule looks at the domain text alone. An IPv4 literal has dots and passes; the IPv6
    // literal below has none and is refused, as is localhost, although both get past the syntax
    // check.
    EXPECT_EQ(Email::from_json(json("user@[10.0.0.1]")).as_str(), "user@[10.0.0.1]");
    struct C {
        std::string text;
        std::string message;
    } refused[] = {
        // 255 bytes of sound syntax: the byte limit speaks first.
        {"Jane <" + repeat("j", 64) + "@" + repeat("d", 60) + "." + repeat("e", 60) + "." + repeat("f", 57) + ".com>",
         "field `email`: must be \u2264 254 bytes"},
        {"user@localhost", "field `email`: domain must contain at least one '.'"},
        {"user@[IPv6:::1]", "field `email`: domain must contain at least one '.'"},
        {"nope", "field `email`: Missing separator character '@'."},
        {"<a@b.c>", "field `email`: Display name was not supplied, but email starts with '<'."},
        {"", "field `email`: Missing separator character '@'."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_msg<Email>(json(c.text)), c.message);
    }
    // Guards the table's first entry: 6 + 64 + 1 + 60 + 1 + 60 + 1 + 57 + 5 = 255. The address
    // between the brackets is only 248 bytes, so the limit is seen to cover the display name too.
    EXPECT_EQ(refused[0].text.size(), 255u);
    std::string longest = repeat("l", 64) + "@" + repeat("d", 63) + "." + repeat("e", 63) + "." + repeat("f", 57) + ".com";
    EXPECT_EQ(longest.size(), 254u);
    EXPECT_EQ(decode_msg<Email>(json(longest)), "");
}

TEST(ValidationRole, ExactValues) {
    using validation::Role;
    EXPECT_EQ(Role::from_json(json("editor")), Role::editor());
    EXPECT_STREQ(Role::from_json(json("viewer")).as_str(), "viewer");
    // Neither case nor outer space is forgiven. The refused value is quoted back with escapes, so
    // a quote, a backslash or a newline in it cannot break up the message.
    EXPECT_EQ(decode_msg<Role>(json("Editor")), "field `role`: must be \"viewer\" or \"editor\", got \"Editor\"");
    EXPECT_EQ(decode_msg<Role>(json(" editor")), "field `role`: must be \"viewer\" or \"editor\", got \" editor\"");
    EXPECT_EQ(decode_msg<Role>(json("")), "field `role`: must be \"viewer\" or \"editor\", got \"\"");
    EXPECT_EQ(decode_msg<Role>(json("a\"b\\\n")),
              "field `role`: must be \"viewer\" or \"editor\", got \"a\\\"b\\\\\\n\"");
    EXPECT_EQ(decode_msg<Role>(json(true)), "invalid type: boolean `true`, expected a string");
}

TEST(ValidationAttachment, SizeLimits) {
    EXPECT_NO_THROW(validation::validate_attachment_size(1));
    // 26214400 is 25 * 1024 * 1024 and is itself allowed; one byte more is refused.
    EXPECT_NO_THROW(validation::validate_attachment_size(26214400));
    try {
        // Unlike the text types, this check throws an RpcError directly, with the code for invalid
        // parameters and data that names the field.
        validation::validate_attachment_size(0);
        ADD_FAILURE();
    } catch (const RpcError& e) {
        EXPECT_EQ(e.code(), -32602);
        EXPECT_EQ(e.text(), "attachment is empty");
        EXPECT_EQ(e.data(), (json{{"field", "data"}, {"reason", "empty"}}));
    }
    try {
        validation::validate_attachment_size(26214401);
        ADD_FAILURE();
    } catch (const RpcError& e) {
        EXPECT_EQ(e.text(), "attachment too large (26214401 bytes, max 25 MB)");
        // Comparing the dumped text also pins the ascending key order, besides both sizes.
        EXPECT_EQ(e.data()->dump(),
                  R"({"actual_bytes":26214401,"field":"data","max_bytes":26214400,"reason":"too_large"})");
    }
}

TEST(ValidationWording, KindsOfJsonValues) {
    // The kind follows how a number is held, not its value: 7 and -7 are integers, but 3.0 stays a
    // float and keeps its .0. Floats are written without an exponent, so 1e21 becomes 22 digits
    // and .0. In strings a combining mark is escaped at the start, where it has no letter to sit
    // on, and kept after x. U+00A0 is escaped here, though quote_bytes keeps it.
    struct C {
        json value;
        std::string wording;
    } cases[] = {
        {json(nullptr), "unit value"},
        {json(false), "boolean `false`"},
        {json::parse("7"), "integer `7`"},
        {json(int64_t{-7}), "integer `-7`"},
        {json::parse("2.5"), "floating point `2.5`"},
        {json::parse("3.0"), "floating point `3.0`"},
        {json::parse("-0.0"), "floating point `-0.0`"},
        {json::parse("1e-7"), "floating point `0.0000001`"},
        {json::parse("1e21"), "floating point `1000000000000000000000.0`"},
        {json("tab\there"), "string \"tab\\there\""},
        {json("\u00E9\u200B\u00A0 \u2028"), "string \"\u00E9\\u{200b}\\u{a0} \\u{2028}\""},
        {json("\u0301x\u0301"), "string \"\\u{301}x\u0301\""},
        {json::array(), "sequence"},
        {json::object(), "map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(validation::describe_kind(c.value), c.wording);
    }
}

}  // namespace
