#include "json_text.hpp"

#include <cstdint>
#include <vector>

namespace json_text {
namespace {

using json = nlohmann::json;

// Subtype of the binary values that carry prewritten text; no binary value is built otherwise.
constexpr std::uint64_t PREWRITTEN = 0x4a54;

std::string dump_plain(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

json prewritten(std::string text) {
    return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), PREWRITTEN);
}

bool is_prewritten(const json& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == PREWRITTEN;
}

std::string dump(const json& value) {
    if (is_prewritten(value)) {
        const auto& bytes = value.get_binary();
        return std::string(bytes.begin(), bytes.end());
    }
    if (!value.is_object()) return dump_plain(value);
    bool has_prewritten = false;
    for (const auto& member : value) has_prewritten = has_prewritten || is_prewritten(member);
    if (!has_prewritten) return dump_plain(value);
    // The members in the object's own (ascending) order, as dump() would write them.
    std::string out = "{";
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (out.size() > 1) out += ',';
        out += dump_plain(json(it.key()));
        out += ':';
        out += dump(it.value());
    }
    out += '}';
    return out;
}

}  // namespace json_text
