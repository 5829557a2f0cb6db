/*
 * Builds the two text forms of an OpenRpcError: display() for reports and debug() for its
 * structure. The constructor and rpc_error() keep the result of display() in display_, which
 * what() returns, so that text must be formed again whenever a field it draws on changes.
 */
#include "openrpc/error.hpp"

#include <cstdio>

namespace openrpc::error {
namespace {

// The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw while an
// error is being put into words.
std::string dump_compact(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A double-quoted string with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass the c < 0x20 test; they
    // are copied as they are.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

const char* variant_name(OpenRpcError::Kind k) {
    switch (k) {
        case OpenRpcError::Kind::Connection: return "Connection";
        case OpenRpcError::Kind::Serialization: return "Serialization";
        case OpenRpcError::Kind::Deserialization: return "Deserialization";
        case OpenRpcError::Kind::Transport: return "Transport";
        case OpenRpcError::Kind::RpcError: return "RpcError";
        case OpenRpcError::Kind::Timeout: return "Timeout";
        case OpenRpcError::Kind::InvalidResponse: return "InvalidResponse";
    }
    return "?";
}

}  // namespace

OpenRpcError OpenRpcError::rpc_error(int64_t code, std::string message, std::optional<nlohmann::json> data) {
    OpenRpcError e(Kind::RpcError, std::move(message));
    e.code_ = code;
    e.data_ = std::move(data);
    // The constructor formed display_ while code_ was still 0 and data_ empty; without this second
    // pass what() would report "RPC error 0".
    e.display_ = e.display();
    return e;
}

std::string OpenRpcError::display() const {
    switch (kind_) {
        case Kind::Connection: return "Connection error: " + text_;
        case Kind::Serialization: return "Serialization error: " + text_;
        case Kind::Deserialization: return "Deserialization error: " + text_;
        case Kind::Transport: return "Transport error: " + text_;
        case Kind::RpcError: {
            std::string out = "RPC error " + std::to_string(code_) + ": " + text_;
            if (data_) out += " (data: " + dump_compact(*data_) + ")";
            return out;
        }
        case Kind::Timeout: return "Timeout: " + text_;
        case Kind::InvalidResponse: return "Invalid response: " + text_;
    }
    return text_;
}

std::string OpenRpcError::debug() const {
    if (kind_ != Kind::RpcError) return std::string(variant_name(kind_)) + "(" + quoted(text_) + ")";
    std::string out = "RpcError { code: " + std::to_string(code_) + ", message: " + quoted(text_) + ", data: ";
    out += data_ ? "Some(" + dump_compact(*data_) + ")" : std::string("None");
    out += " }";
    return out;
}

}  // namespace openrpc::error
