#pragma once
// The one error type of request handling. Handlers throw it; the JSON-RPC front turns it into the reply.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "error.hpp"

namespace rpc_error {

using json = nlohmann::json;

enum class Kind {
    Validation,
    Unauthenticated,
    PermissionDenied,
    NotFound,
    Conflict,
    RateLimited,
    MethodNotFound,
    InvalidRequest,
    Internal,
};

// Indexed by Kind.
inline constexpr std::array<int, 9> CODES = {-32602, -32001, -32002, -32003, -32004, -32005, -32601, -32600, -32603};

struct Wire {
    std::string message;
    std::optional<json> data;
};

class RpcError : public std::exception {
public:
    static RpcError validation(std::string message, std::optional<json> data = std::nullopt);
    // Validation error with data {"field": field, "reason": reason}.
    static RpcError invalid_field(std::string message, std::string field, std::string reason);
    static RpcError unauthenticated();
    static RpcError permission_denied(std::string text);
    static RpcError not_found(std::string text);
    static RpcError conflict(std::string text);
    static RpcError rate_limited(uint64_t retry_after_ms);
    static RpcError method_not_found(std::string method);
    static RpcError invalid_request(std::string text);
    static RpcError internal(errors::Error cause);
    static RpcError internal(std::string cause) { return internal(errors::Error(std::move(cause))); }

    Kind kind() const { return kind_; }
    int code() const { return CODES[static_cast<size_t>(kind_)]; }
    const std::string& text() const { return text_; }  // message / text payload / method name
    const std::optional<json>& data() const { return data_; }
    uint64_t retry_after_ms() const { return retry_after_ms_; }
    const errors::Error& cause() const { return cause_; }

    // Wire message and data. An internal error gets its trace id here, and one error-level line with
    // that id, the method (when known) and the cause, so support can find what a client reports.
    Wire to_wire(std::string_view method = {}) const;
    // The whole JSON-RPC error reply to a call of `method`.
    json into_response(const json& id, std::string_view method = {}) const;
    // One-line text for logs.
    std::string display() const;
    // The variant's structure, for logs.
    std::string debug() const;

    const char* what() const noexcept override { return text_.c_str(); }

private:
    RpcError(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::optional<json> data_;
    uint64_t retry_after_ms_ = 0;
    errors::Error cause_;
};

// Next trace id ("e" + pid low 16 bits as 4 hex digits + counter in hex).
std::string next_trace_id();

}  // namespace rpc_error

using rpc_error::RpcError;
