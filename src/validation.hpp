#pragma once
// Input decoding, the checked text types carried by the input records, and the text helpers the
// core shares (trimming, grapheme counts, strict UTF-8, the quoted forms of texts and raw bytes).
//
// Every handler that takes a structured request decodes it with parse_input<Record>() (records in
// handlers/inputs.hpp). A validated text type can only be produced through its check, so a handler
// that holds one knows the text passed. Everything here is pure: no state, no locks.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc_error.hpp"

namespace validation {

using json = nlohmann::json;

// ---- text helpers -------------------------------------------------------------------------

// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Removes White_Space code points at both ends.
std::string_view trim(std::string_view text);
// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, size_t limit);
// Number of extended grapheme clusters (the unit a reader sees as one character).
// Invalid UTF-8 bytes count one cluster each.
size_t grapheme_count(std::string_view text);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
// The empty text is valid.
bool valid_utf8(std::string_view bytes);
// The length of the well-formed UTF-8 sequence that starts at `pos` (no overlong form, no
// surrogate, at most U+10FFFF; 1 for an ASCII byte); 0 when none does.
size_t utf8_sequence_length(std::string_view bytes, size_t pos);

// A text limited to N clusters also holds at most N * CODE_POINTS_PER_CLUSTER code points; more
// is refused as too long (the count given is then in code points), since one cluster may carry
// any number of combining marks.
inline constexpr size_t CODE_POINTS_PER_CLUSTER = 10;

// ---- errors -------------------------------------------------------------------------------

// A refused text check: the parameter key of the type and what is wrong.
// Its text form (what()) is "field `{field}`: {message}".
class ValidationError : public std::exception {
public:
    ValidationError(const char* field, std::string message);
    const char* field() const noexcept { return field_; }
    const std::string& message() const noexcept { return message_; }
    const std::string& to_string() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    const char* field_;
    std::string message_;
    std::string text_;
};

// A failed decoding of a JSON value; what() is the message clients see in `decoder_error`.
class DecodeError : public std::exception {
public:
    explicit DecodeError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// ---- validated text types ------------------------------------------------------------------
// from_str() throws ValidationError; from_json() throws DecodeError (wrong JSON type, or the
// check's text form).

// Display name: trimmed, not empty, at most 100 characters.
class Name {
public:
    static constexpr size_t LIMIT = 100;
    static Name from_str(std::string_view text);
    static Name from_json(const json& v);
    const std::string& as_str() const noexcept { return value_; }
    std::string into_string() && { return std::move(value_); }
    bool operator==(const Name&) const = default;

private:
    explicit Name(std::string v) : value_(std::move(v)) {}
    std::string value_;
};

// Document title: trimmed, not empty, at most 200 characters.
class Title {
public:
    static constexpr size_t LIMIT = 200;
    static Title from_str(std::string_view text);
    static Title from_json(const json& v);
    const std::string& as_str() const noexcept { return value_; }
    std::string into_string() && { return std::move(value_); }
    bool operator==(const Title&) const = default;

private:
    explicit Title(std::string v) : value_(std::move(v)) {}
    std::string value_;
};

// Free text, kept as received (may be empty), at most 1000 characters.
class Description {
public:
    static constexpr size_t LIMIT = 1000;
    static Description from_json(const json& v);
    const std::string& as_str() const noexcept { return value_; }
    std::string into_string() && { return std::move(value_); }
    bool operator==(const Description&) const = default;

private:
    explicit Description(std::string v) : value_(std::move(v)) {}
    std::string value_;
};

// Comment text, kept as received; not empty or whitespace-only, at most 40000 characters
// counted over the whole text.
class MessageContent {
public:
    static constexpr size_t LIMIT = 40000;
    static MessageContent from_str(std::string_view text);
    static MessageContent from_json(const json& v);
    const std::string& as_str() const noexcept { return value_; }
    std::string into_string() && { return std::move(value_); }
    bool operator==(const MessageContent&) const = default;

private:
    explicit MessageContent(std::string v) : value_(std::move(v)) {}
    std::string value_;
};

// Markdown body of a document, kept as received (may be empty), at most 500000 characters.
class DocumentContent {
public:
    static constexpr size_t LIMIT = 500000;
    static DocumentContent from_json(const json& v);
    const std::string& as_str() const noexcept { return value_; }
    std::string into_string() && { return std::move(value_); }
    bool operator==(const DocumentContent&) const = default;

private:
    explicit DocumentContent(std::string v) : value_(std::move(v)) {}
    std::string value_;
};

// E-mail address, kept as received (display name included): at most 254 bytes, passes the
// syntax check, and its domain holds a ".".
class Email {
public:
    static constexpr size_t LIMIT_BYTES = 254;
    static Email from_json(const json& v);
    const std::string& as_str() const noexcept { return value_; }
    std::string into_string() && { return std::move(value_); }
    bool operator==(const Email&) const = default;

private:
    explicit Email(std::string v) : value_(std::move(v)) {}
    std::string value_;
};

// Role of a document share (not the caller's identity::Role).
class Role {
public:
    enum class Value { Viewer, Editor };
    static Role viewer() { return Role(Value::Viewer); }
    static Role editor() { return Role(Value::Editor); }
    static Role from_json(const json& v);
    Value value() const noexcept { return value_; }
    // "viewer" or "editor".
    const char* as_str() const noexcept { return value_ == Value::Viewer ? "viewer" : "editor"; }
    bool operator==(const Role&) const = default;

private:
    explicit Role(Value v) : value_(v) {}
    Value value_;
};

// ---- e-mail address syntax ------------------------------------------------------------------

struct EmailParts {
    std::string_view display_name;  // empty unless the "Name <addr>" form was used
    std::string_view local_part;
    std::string_view domain;        // brackets included for a domain literal
};

// The address syntax check: "local@domain" (split at the last "@"), a bracketed domain literal,
// or "Display Name <local@domain>"; no minimum number of domain labels. Returns the refusal text
// ("Missing separator character '@'." ...), or nothing when the address is well-formed, in which
// case *parts (when given) points into `text`.
std::optional<std::string> email_syntax_error(std::string_view text, EmailParts* parts = nullptr);

// ---- attachment size ------------------------------------------------------------------------

inline constexpr uint64_t MAX_ATTACHMENT_BYTES = 26214400;  // 25 MiB
// Throws RpcError::validation for 0 bytes and for more than MAX_ATTACHMENT_BYTES.
void validate_attachment_size(uint64_t size);

// ---- decoding -------------------------------------------------------------------------------

// Decodes the call's parameters into one input record of handlers::inputs, after removing the
// injected `_mirn_user` key from an object. Throws RpcError::validation(message,
// {"decoder_error": message, "reason": "deserialize_or_constraint_violation"}) on the first failure;
// nothing else. Instantiated for each record in handlers/inputs.cpp.
template <class Record>
Record parse_input(json params);

// Wording of a JSON value in decoder messages: "unit value", "boolean `true`", "integer `7`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_kind(const json& v);
// A text between double quotes with backslash escapes (quotes, backslashes, control and other
// invisible characters). Invalid UTF-8 reads as U+FFFD: this is for decoded JSON text.
std::string quote_debug(std::string_view text);
// Whether quote_bytes escapes the C1 controls U+0080..U+009F or keeps them as they are.
enum class C1 { Keep, Escape };
// Bytes that need not be UTF-8 (an environment value, a storage key or path) between double
// quotes: \" \\ \t \r \n \0, other C0 controls and DEL as \u{..}, every byte outside a valid UTF-8
// sequence as \xNN, the rest as it is.
std::string quote_bytes(std::string_view bytes, C1 c1);

// Field decoders used by the records; each throws DecodeError with the client-facing message.
uint64_t decode_u64(const json& v);
std::string decode_string(const json& v);
bool decode_bool(const json& v);
std::vector<uint64_t> decode_u64_list(const json& v);

}  // namespace validation
