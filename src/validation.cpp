/*
 * Turns JSON values and raw text into checked values and words the refusals. The from_json()
 * functions run through decode_checked(), which demands a JSON string, applies the type's check
 * and rethrows its ValidationError as a DecodeError, so callers see one exception type for a bad
 * value. Beneath the checks, sequence_at() and next_cp() walk the text one code point at a time;
 * trimming, counting, the e-mail syntax and the quoting are built on them. Views that are returned
 * or filled in point into the caller's text, which must outlive them.
 */
#include "validation.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <system_error>

namespace validation {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// The length of the valid UTF-8 sequence at `pos` and its code point in `cp`; 0 when none
// starts there.
size_t sequence_at(std::string_view s, size_t pos, char32_t& cp) {
    utf8proc_int32_t c = 0;
    // `pos` must not exceed s.size(): the subtraction would wrap, and utf8proc takes a negative
    // length as "read up to a NUL byte".
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &c);
    if (n <= 0) return 0;
    // `cp` is written only on success; next_cp() depends on a failed call leaving it alone.
    cp = static_cast<char32_t>(c);
    return static_cast<size_t>(n);
}

// Decodes the code point at `pos`; an invalid byte reads as U+FFFD of length 1.
char32_t next_cp(std::string_view s, size_t& pos) {
    // This value survives when sequence_at() finds no sequence, which is how an invalid byte comes
    // to read as U+FFFD.
    char32_t cp = REPLACEMENT;
    const size_t n = sequence_at(s, pos, cp);
    // Moves at least one byte even on bad input, so loops driven by next_cp() end. The bytes FF 61
    // read as U+FFFD, then "a".
    pos += n == 0 ? 1 : n;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    // Four bytes hold the longest UTF-8 sequence. The bytes are not NUL-terminated, so the append
    // goes by the returned length.
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string too_long(size_t limit, size_t count) {
    // The three escaped bytes are the UTF-8 form of the "less than or equal" sign. They are
    // followed by a space, since a hex digit right after would be taken into the last escape.
    return "must be \xE2\x89\xA4 " + std::to_string(limit) + " characters (" + std::to_string(count) + " given)";
}

// The reference points into `v`, so it is valid only while that JSON value lives unchanged.
const std::string& require_string(const json& v) {
    if (!v.is_string()) throw DecodeError("invalid type: " + describe_kind(v) + ", expected a string");
    return v.get_ref<const std::string&>();
}

// Runs `check` on the JSON string; a refused check becomes the decoder's message.
template <class T, class Check>
T decode_checked(const json& v, Check check) {
    // Stands outside the try block because it already throws DecodeError; only a ValidationError
    // from `check` needs rewording.
    const std::string& s = require_string(v);
    try {
        return check(s);
    } catch (const ValidationError& e) {
        throw DecodeError(e.to_string());
    }
}

size_t code_point_count(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size(); ++count) next_cp(text, pos);
    return count;
}

// One cluster may carry any number of combining marks, so code points are bounded too; counting
// them first also spares the cluster count over a huge text.
void check_limit(const char* field, std::string_view text, size_t limit) {
    const size_t points = code_point_count(text);
    // With a limit of 100, 1001 code points are refused here and the message gives 1001; 1000 or
    // fewer go on to the cluster count.
    if (points > limit * CODE_POINTS_PER_CLUSTER) throw ValidationError(field, too_long(limit, points));
    const size_t n = grapheme_count(text);
    if (n > limit) throw ValidationError(field, too_long(limit, n));
}

// The limit applies to the trimmed text, so blanks around a name of exactly `limit` characters do
// not cause a refusal.
std::string trimmed_name_like(const char* field, std::string_view text, size_t limit) {
    std::string_view t = trim(text);
    if (t.empty()) throw ValidationError(field, "must not be empty");
    check_limit(field, t, limit);
    return std::string(t);
}

// ---- e-mail syntax ----

const std::string INVALID_CHARACTER = "Invalid character.";

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A non-ASCII code point usable in an internationalised address: not a control, not a blank.
bool is_intl_char(char32_t cp) {
    // Covers invalid bytes, which next_cp() reads as U+FFFD, and also a real U+FFFD in the text.
    if (cp == REPLACEMENT) return false;
    if (is_white_space(cp)) return false;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat != UTF8PROC_CATEGORY_CC && cat != UTF8PROC_CATEGORY_CS && cat != UTF8PROC_CATEGORY_CN;
}

bool is_atext(unsigned char c) {
    if (is_ascii_alnum(c)) return true;
    static constexpr std::string_view SPECIALS = "!#$%&'*+-/=?^_`{|}~";
    // The dot is not in this set; valid_dot_atom() admits it separately, after checking where it
    // stands.
    return SPECIALS.find(static_cast<char>(c)) != std::string_view::npos;
}

// Walks the code points of `s`, asking `ascii_ok` about ASCII ones; non-ASCII ones must be
// is_intl_char.
template <class AsciiOk>
bool all_chars(std::string_view s, AsciiOk ascii_ok) {
    size_t pos = 0;
    while (pos < s.size()) {
        auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            if (!ascii_ok(c)) return false;
            ++pos;
            continue;
        }
        // next_cp() moves `pos` past the whole sequence, so this branch needs no step of its own.
        if (!is_intl_char(next_cp(s, pos))) return false;
    }
    return true;
}

bool valid_dot_atom(std::string_view s) {
    // front() and back() need a non-empty text, which check_local_part() ensures before it calls
    // this. The three tests leave dots only between atoms: "a.b" passes, while ".a", "a." and
    // "a..b" do not.
    if (s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    return all_chars(s, [](unsigned char c) { return c == '.' || is_atext(c); });
}

bool valid_quoted_local(std::string_view s) {
    // The size test keeps a lone quote from serving as both the opening and the closing one.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    std::string_view inner = s.substr(1, s.size() - 2);
    size_t pos = 0;
    while (pos < inner.size()) {
        auto c = static_cast<unsigned char>(inner[pos]);
        if (c == '\\') {
            // A backslash in last place would escape the closing quote, leaving the text
            // unterminated.
            if (pos + 1 >= inner.size()) return false;
            auto q = static_cast<unsigned char>(inner[pos + 1]);
            if (q >= 0x80) {
                // Skips only the backslash; next_cp() then reads the escaped character, however
                // many bytes it has.
                pos += 1;
                if (!is_intl_char(next_cp(inner, pos))) return false;
                continue;
            }
            if (!(q == ' ' || q == '\t' || (q >= 0x21 && q <= 0x7E))) return false;
            pos += 2;
            continue;
        }
        if (c >= 0x80) {
            if (!is_intl_char(next_cp(inner, pos))) return false;
            continue;
        }
        // qtext and blanks: printable ASCII but the quote and the backslash.
        if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E && c != '"'))) return false;
        ++pos;
    }
    return true;
}

std::optional<std::string> check_local_part(std::string_view local) {
    if (local.empty()) return "Local part is empty.";
    // The length is in bytes, not characters: 33 two-byte letters make 66 and are refused.
    if (local.size() > 64) return "Local part is too long. Length limit: 64";
    // The first character picks the grammar, so a text that opens with a quote must be a quoted
    // string as a whole. Reading it relies on the empty test above.
    bool ok = local.front() == '"' ? valid_quoted_local(local) : valid_dot_atom(local);
    if (!ok) return INVALID_CHARACTER;
    return std::nullopt;
}

std::optional<std::string> check_domain(std::string_view domain) {
    if (domain.empty()) return "Domain is empty.";
    // A bracketed literal is judged by its character set alone; the label rules below do not apply
    // to it.
    if (domain.front() == '[' && domain.back() == ']' && domain.size() >= 2) {
        std::string_view inner = domain.substr(1, domain.size() - 2);
        if (inner.empty()) return INVALID_CHARACTER;
        for (unsigned char c : inner) {
            // dtext: printable ASCII but "[", "\" and "]".
            bool ok = (c >= 33 && c <= 90) || (c >= 94 && c <= 126);
            if (!ok) return INVALID_CHARACTER;
        }
        return std::nullopt;
    }
    size_t start = 0;
    while (true) {
        size_t dot = domain.find('.', start);
        std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches a leading, doubled or trailing dot. For "a." the second round starts at
        // domain.size(), where substr() still gives an empty view instead of throwing.
        if (label.empty()) return "A sub-domain is empty.";
        // Counts bytes, as for the local part. With empty labels already refused, front() and
        // back() below are valid.
        if (label.size() > 63) return "A sub-domain is too long. Length limit: 63";
        if (label.front() == '-' || label.back() == '-') return INVALID_CHARACTER;
        if (!all_chars(label, [](unsigned char c) { return c == '-' || is_ascii_alnum(c); })) return INVALID_CHARACTER;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return std::nullopt;
}

}  // namespace

// ---- text helpers ----

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t pos = begin;
        // `pos` is a trial position: `begin` moves up only once the code point proves to be blank,
        // so the first other character stays in the result.
        if (!is_white_space(next_cp(text, pos))) break;
        begin = pos;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the first byte of the last code point (at most 4 bytes).
        size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        size_t pos = start;
        char32_t cp = next_cp(text, pos);
        // The decoded sequence must end exactly at `end`. If it stops short, the tail is a stray
        // byte, which is not blank, so trimming stops there.
        if (pos != end || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // text[n] is the first byte left out; the size test above keeps it in range. While it is a
    // continuation byte, the cut lies inside a sequence and moves back. For 61 C3 A9 with limit 2,
    // n goes from 2 to 1 and the result is "a".
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

size_t grapheme_count(std::string_view text) {
    size_t count = 0;
    size_t pos = 0;
    // utf8proc carries context between pairs here, needed for clusters that two neighbours alone
    // cannot decide, such as flags and joined emoji.
    utf8proc_int32_t state = 0;
    // A negative value means there is no earlier code point to join, so the next one starts a
    // cluster.
    utf8proc_int32_t prev = -1;
    while (pos < text.size()) {
        size_t at = pos;
        char32_t cp = next_cp(text, pos);
        // The width tells a bad byte from a real U+FFFD, which takes three bytes and goes through
        // the normal break rules.
        bool invalid = cp == REPLACEMENT && pos == at + 1 && static_cast<unsigned char>(text[at]) >= 0x80;
        auto c = static_cast<utf8proc_int32_t>(cp);
        if (invalid) {
            // A stray byte stands alone.
            ++count;
            prev = -1;
            state = 0;
            continue;
        }
        // Counts cluster starts: "e" followed by U+0301 adds one for the "e" and nothing for the
        // mark.
        if (prev < 0 || utf8proc_grapheme_break_stateful(prev, c, &state)) ++count;
        prev = c;
    }
    return count;
}

bool valid_utf8(std::string_view bytes) {
    for (size_t pos = 0; pos < bytes.size();) {
        // Stored text is mostly ASCII: eight bytes at a time while no high bit is set.
        uint64_t word;
        if (bytes.size() - pos >= sizeof word) {
            // memcpy allows a load from an unaligned address. The mask tests the top bit of every
            // byte, so byte order does not matter.
            std::memcpy(&word, bytes.data() + pos, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += sizeof word;
                continue;
            }
        }
        // Reached for a word with a high bit or for the last few bytes. It passes one sequence,
        // then the loop tries a whole word again from there.
        const size_t n = utf8_sequence_length(bytes, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

size_t utf8_sequence_length(std::string_view bytes, size_t pos) {
    if (pos >= bytes.size()) return 0;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) return 1;
    char32_t cp;
    return sequence_at(bytes, pos, cp);
}

// ---- errors ----

ValidationError::ValidationError(const char* field, std::string message)
    : field_(field), message_(std::move(message)) {
    // Built once here so that what(), which is noexcept, can hand out a pointer without
    // allocating. `field_` keeps only the pointer it was given, so the key must outlive the
    // exception, as a string literal does.
    text_ = "field `" + std::string(field_) + "`: " + message_;
}

// ---- validated types ----

Name Name::from_str(std::string_view text) { return Name(trimmed_name_like("name", text, LIMIT)); }
Name Name::from_json(const json& v) {
    return decode_checked<Name>(v, [](const std::string& s) { return from_str(s); });
}

Title Title::from_str(std::string_view text) { return Title(trimmed_name_like("title", text, LIMIT)); }
Title Title::from_json(const json& v) {
    return decode_checked<Title>(v, [](const std::string& s) { return from_str(s); });
}

Description Description::from_json(const json& v) {
    return decode_checked<Description>(v, [](const std::string& s) {
        // There is no trim and no emptiness test: an empty text has zero clusters and passes.
        check_limit("description", s, LIMIT);
        return Description(s);
    });
}

MessageContent MessageContent::from_str(std::string_view text) {
    // The trimmed view serves this test only; the stored text keeps its outer blanks, and they
    // count towards the limit.
    if (trim(text).empty()) throw ValidationError("content", "must not be empty or whitespace-only");
    check_limit("content", text, LIMIT);
    return MessageContent(std::string(text));
}
MessageContent MessageContent::from_json(const json& v) {
    return decode_checked<MessageContent>(v, [](const std::string& s) { return from_str(s); });
}

DocumentContent DocumentContent::from_json(const json& v) {
    return decode_checked<DocumentContent>(v, [](const std::string& s) {
        check_limit("content", s, LIMIT);
        return DocumentContent(s);
    });
}

Email Email::from_json(const json& v) {
    return decode_checked<Email>(v, [](const std::string& s) {
        // Measures the whole text, display name and angle brackets included. The message repeats
        // the number, so it must change together with LIMIT_BYTES.
        if (s.size() > LIMIT_BYTES) throw ValidationError("email", "must be \xE2\x89\xA4 254 bytes");
        EmailParts parts;
        if (auto err = email_syntax_error(s, &parts)) throw ValidationError("email", *err);
        // The syntax check accepts a single label such as "localhost"; this rule refuses it.
        // `parts` was filled because no error came back.
        if (parts.domain.find('.') == std::string_view::npos)
            throw ValidationError("email", "domain must contain at least one '.'");
        return Email(s);
    });
}

Role Role::from_json(const json& v) {
    return decode_checked<Role>(v, [](const std::string& s) {
        // The match is exact: "Viewer" or " viewer" is refused.
        if (s == "viewer") return Role(Value::Viewer);
        if (s == "editor") return Role(Value::Editor);
        throw ValidationError("role", "must be \"viewer\" or \"editor\", got " + quote_debug(s));
    });
}

// ---- e-mail syntax ----

std::optional<std::string> email_syntax_error(std::string_view text, EmailParts* parts) {
    if (!text.empty() && text.front() == '<') return "Display name was not supplied, but email starts with '<'.";
    std::string_view display;
    std::string_view address = text;
    // The last " <" splits the text, so an earlier one belongs to the display name.
    size_t open = text.rfind(" <");
    if (open != std::string_view::npos) {
        display = text.substr(0, open);
        std::string_view rest = text.substr(open + 2);
        if (rest.empty() || rest.back() != '>') return "Terminating '>' is missing.";
        // Catches a name made only of blanks, which gets past the test on the first character.
        if (trim(display).empty()) return "Display name was not supplied, but email starts with '<'.";
        address = rest.substr(0, rest.size() - 1);
    }
    // Splitting at the last "@" lets a quoted local part contain one: "a@b"@example.com has the
    // domain example.com.
    size_t at = address.rfind('@');
    if (at == std::string_view::npos) return "Missing separator character '@'.";
    std::string_view local = address.substr(0, at);
    std::string_view domain = address.substr(at + 1);
    if (auto err = check_local_part(local)) return err;
    if (auto err = check_domain(domain)) return err;
    // Written only after every check has passed, so a refusal leaves the caller's `parts`
    // untouched.
    if (parts) *parts = EmailParts{trim(display), local, domain};
    return std::nullopt;
}

// ---- attachment size ----

void validate_attachment_size(uint64_t size) {
    if (size == 0) throw RpcError::validation("attachment is empty", json{{"field", "data"}, {"reason", "empty"}});
    // Exactly MAX_ATTACHMENT_BYTES is accepted; one byte more is refused. The size in the message
    // is fixed text and must follow the constant.
    if (size > MAX_ATTACHMENT_BYTES)
        throw RpcError::validation(
            "attachment too large (" + std::to_string(size) + " bytes, max 25 MB)",
            json{{"actual_bytes", size}, {"field", "data"}, {"max_bytes", MAX_ATTACHMENT_BYTES}, {"reason", "too_large"}});
}

// ---- decoder wording ----

namespace {
// The shortest digits that read back as `d`, written out without an exponent and with at least
// one decimal place: 3.0, 0.0000001, 18446744073709552000.0.
std::string format_float(double d) {
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same value.
    // Scientific form always puts one digit before the point, which the exponent arithmetic below
    // relies on.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (ec != std::errc()) return std::to_string(d);
    std::string sci(buf, end);
    size_t e = sci.find('e');
    if (e == std::string::npos) return sci;  // inf, nan
    std::string sign;
    std::string mant = sci.substr(0, e);
    if (!mant.empty() && mant[0] == '-') {
        sign = "-";
        mant.erase(0, 1);
    }
    int exp = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    // Value = 0.digits * 10^(exp + 1).
    int point = exp + 1;
    std::string out;
    if (point <= 0) {
        // For 1e-07 the digits are "1" and point is -6, so six zeros go in between: 0.0000001.
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        // For 1.8446744073709552e+19 there are 17 digits and point is 20, so three zeros and ".0"
        // are added. Zero comes out as 0.0.
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    } else {
        // For 2.5 the digits are "25" and point is 1, which gives 2.5.
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return sign + out;
}

bool is_invisible(char32_t cp) {
    // The plain space shares its category with the other space separators, so it must be let
    // through before the switch.
    if (cp == ' ') return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
        case UTF8PROC_CATEGORY_ZS:
            return true;
        default:
            return false;
    }
}

// A combining mark with nothing before it to combine with.
bool is_leading_extender(char32_t cp) {
    const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
    // Emoji skin-tone modifiers also count as extenders but are modifier symbols (SK) that show on
    // their own, so they are not escaped.
    return p->boundclass == UTF8PROC_BOUNDCLASS_EXTEND && p->category != UTF8PROC_CATEGORY_SK;
}
}  // namespace

std::string quote_debug(std::string_view text) {
    std::string out = "\"";
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        char32_t cp = next_cp(text, pos);
        switch (cp) {
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            default:
                if (is_invisible(cp) || (first && is_leading_extender(cp))) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    append_utf8(out, cp);
                }
        }
        first = false;
    }
    out += '"';
    return out;
}

std::string quote_bytes(std::string_view bytes, C1 c1) {
    std::string out = "\"";
    char buf[16];
    for (size_t pos = 0; pos < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[pos]);
        if (c >= 0x80) {
            char32_t cp;
            // `cp` has no value until this succeeds, so the n == 0 branch must not read it.
            const size_t n = sequence_at(bytes, pos, cp);
            if (n == 0) {
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
                ++pos;
            } else if (c1 == C1::Escape && cp <= 0x9F) {
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                out += buf;
                pos += n;
            } else {
                out.append(bytes.substr(pos, n));
                pos += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++pos;
    }
    return out + "\"";
}

std::string describe_kind(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "unit value";
        case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        // Signed and unsigned integers are read through their own types, so values above the
        // int64_t maximum print correctly.
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
        case json::value_t::string: return "string " + quote_debug(v.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
        case json::value_t::discarded: break;
    }
    // Reached for a discarded value, which is worded like null.
    return "unit value";
}

uint64_t decode_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // is_number_integer() is true for unsigned values too, but those have returned already. What
    // remains is the signed form, which can still hold a non-negative number, for instance in a
    // value built from an int.
    if (v.is_number_integer()) {
        int64_t n = v.get<int64_t>();
        if (n >= 0) return static_cast<uint64_t>(n);
        throw DecodeError("invalid value: integer `" + std::to_string(n) + "`, expected u64");
    }
    // Floats end up here even when whole: 3.0 is refused as "floating point `3.0`".
    throw DecodeError("invalid type: " + describe_kind(v) + ", expected u64");
}

std::string decode_string(const json& v) { return require_string(v); }

bool decode_bool(const json& v) {
    if (!v.is_boolean()) throw DecodeError("invalid type: " + describe_kind(v) + ", expected a boolean");
    return v.get<bool>();
}

std::vector<uint64_t> decode_u64_list(const json& v) {
    if (!v.is_array()) throw DecodeError("invalid type: " + describe_kind(v) + ", expected a sequence");
    std::vector<uint64_t> out;
    out.reserve(v.size());
    // The first bad element throws and the partial list is dropped. Order and duplicates are kept,
    // and an empty array gives an empty list.
    for (const auto& e : v) out.push_back(decode_u64(e));
    return out;
}

}  // namespace validation
