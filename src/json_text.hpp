#pragma once
// JSON text written once. A page built from stored records is already the compact JSON of the
// answer; it travels up to the reply inside a json as a prewritten value and is written out as
// it is, instead of being parsed into a tree and written again.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json_text {

// A value whose compact text is `text` (taken over without a copy), which the caller vouches is
// valid JSON. It is held as an array of a binary value of a subtype of its own and the text: no
// parsed input holds a binary value, and only dump() below knows to write it as text.
nlohmann::json prewritten(std::string text);
bool is_prewritten(const nlohmann::json& value);

// Room a prewritten text keeps beyond its end, so that dump() of an answer given up can write the
// reply's few members around it without moving it to a larger buffer.
inline constexpr size_t REPLY_ROOM = 256;

// The end of the run of bytes from `i` that a JSON string holds as they are: ASCII other than
// a quote, a backslash or a control byte.
size_t plain_run_end(std::string_view s, size_t i);

// Appends `s` as a JSON string, quoted and escaped as dump() writes it. Returns false, having
// appended nothing, when `s` is not well-formed UTF-8.
bool append_valid_string(std::string& out, std::string_view s);

// Compact text of `value`, byte for byte what nlohmann's dump(-1, ' ', false, replace) writes
// (keys ascending, invalid UTF-8 replaced), except that a prewritten value, wherever it is in the
// tree, goes out as its text.
std::string dump(const nlohmann::json& value);
// The same text of a value given up. An object's first prewritten member is taken over, the
// members around it written into the same string, so that a large answer is never held twice.
std::string dump(nlohmann::json&& value);

}  // namespace json_text
