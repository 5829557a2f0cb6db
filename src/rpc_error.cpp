/*
 * Builds the typed request errors and renders them as a client reply, a one-line log text or a
 * structured log text. The factories set the kind and the payload that goes with it, and the
 * renderers switch on that kind to pick which payload to show. Making the client reply for an
 * internal error also takes a new trace id and writes a log line, so render that reply once per
 * failure; the two log texts have no such effect.
 */
#include "rpc_error.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "log.hpp"

namespace rpc_error {
namespace {
// Shared by all threads of the process and back at 0 after a restart; the pid part of the id helps
// tell runs apart.
std::atomic<uint64_t> TRACE_ID_COUNTER{0};

// JSON quoting escapes quotes and line breaks, and the replace handler substitutes invalid UTF-8
// where the default would throw in the middle of reporting an error.
std::string quoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }
}  // namespace

RpcError RpcError::validation(std::string message, std::optional<json> data) {
    RpcError e(Kind::Validation, std::move(message));
    e.data_ = std::move(data);
    return e;
}

RpcError RpcError::invalid_field(std::string message, std::string field, std::string reason) {
    return validation(std::move(message), json{{"field", std::move(field)}, {"reason", std::move(reason)}});
}

RpcError RpcError::unauthenticated() { return RpcError(Kind::Unauthenticated); }

RpcError RpcError::permission_denied(std::string text) { return RpcError(Kind::PermissionDenied, std::move(text)); }

RpcError RpcError::not_found(std::string text) { return RpcError(Kind::NotFound, std::move(text)); }

RpcError RpcError::conflict(std::string text) { return RpcError(Kind::Conflict, std::move(text)); }

RpcError RpcError::rate_limited(uint64_t retry_after_ms) {
    // The fixed text is what what() returns; the renderers build theirs from the number instead.
    RpcError e(Kind::RateLimited, "rate limited");
    e.retry_after_ms_ = retry_after_ms;
    return e;
}

RpcError RpcError::method_not_found(std::string method) { return RpcError(Kind::MethodNotFound, std::move(method)); }

RpcError RpcError::invalid_request(std::string text) { return RpcError(Kind::InvalidRequest, std::move(text)); }

RpcError RpcError::internal(errors::Error cause) {
    // The chain text must be taken before the cause is moved from. It also becomes text_, so
    // text() and what() of an internal error carry the full cause and don't belong in a reply.
    RpcError e(Kind::Internal, cause.chain_text());
    e.cause_ = std::move(cause);
    return e;
}

std::string next_trace_id() {
    uint64_t n = TRACE_ID_COUNTER.fetch_add(1);
    char buf[40];
    // Pid 70000 (0x11170) keeps 1170, so with n = 31 the id is "e11701f". The longest id has 21
    // characters and fits the buffer.
    std::snprintf(buf, sizeof buf, "e%04x%llx", static_cast<unsigned>(getpid() & 0xffff),
                  static_cast<unsigned long long>(n));
    return buf;
}

Wire RpcError::to_wire(std::string_view method) const {
    switch (kind_) {
        case Kind::Validation: return {text_, data_};
        case Kind::Unauthenticated: return {"Authentication required", std::nullopt};
        case Kind::PermissionDenied:
        case Kind::NotFound:
        case Kind::Conflict:
        case Kind::InvalidRequest: return {text_, std::nullopt};
        case Kind::RateLimited:
            return {"Rate limited — retry in " + std::to_string(retry_after_ms_) + " ms",
                    json{{"retry_after_ms", retry_after_ms_}}};
        case Kind::MethodNotFound: return {"Method not found: " + text_, std::nullopt};
        // The cause goes to the log only; the client gets a fixed sentence and the trace id that
        // links the two.
        case Kind::Internal: {
            std::string trace = next_trace_id();
            logging::Fields f{{"trace_id", trace}};
            if (!method.empty()) f.emplace_back("rpc.method", std::string(method));
            f.emplace_back("error", cause_.chain_text());
            logging::error("mirn_tavrin_server::rpc_error", "Internal RPC error", f);
            return {"Internal error — please retry or contact support", json{{"trace_id", trace}}};
        }
    }
    // Reached only if kind_ holds none of the listed values.
    return {text_, std::nullopt};
}

json RpcError::into_response(const json& id, std::string_view method) const {
    Wire w = to_wire(method);
    json err = json::object();
    err["code"] = code();
    err["message"] = w.message;
    // Without data the key is left out, not sent as null.
    if (w.data) err["data"] = *w.data;
    json reply = json::object();
    reply["error"] = std::move(err);
    reply["id"] = id;
    reply["jsonrpc"] = "2.0";
    return reply;
}

std::string RpcError::display() const {
    switch (kind_) {
        case Kind::Validation: return "Validation: " + text_;
        case Kind::Unauthenticated: return "Unauthenticated";
        case Kind::PermissionDenied: return "Permission denied: " + text_;
        case Kind::NotFound: return "Not found: " + text_;
        case Kind::Conflict: return "Conflict: " + text_;
        case Kind::RateLimited: return "Rate limited (" + std::to_string(retry_after_ms_) + "ms)";
        case Kind::MethodNotFound: return "Method not found: " + text_;
        case Kind::InvalidRequest: return "Invalid request: " + text_;
        // Unlike the wire message, this shows the internal cause.
        case Kind::Internal: return "Internal: " + cause_.chain_text();
    }
    return text_;
}

std::string RpcError::debug() const {
    switch (kind_) {
        case Kind::Validation:
            return "Validation { message: " + quoted(text_) +
                   ", data: " + (data_ ? "Some(" + data_->dump(-1, ' ', false, json::error_handler_t::replace) + ")" : "None") + " }";
        case Kind::Unauthenticated: return "Unauthenticated";
        case Kind::PermissionDenied: return "PermissionDenied(" + quoted(text_) + ")";
        case Kind::NotFound: return "NotFound(" + quoted(text_) + ")";
        case Kind::Conflict: return "Conflict(" + quoted(text_) + ")";
        case Kind::RateLimited: return "RateLimited { retry_after_ms: " + std::to_string(retry_after_ms_) + " }";
        case Kind::MethodNotFound: return "MethodNotFound(" + quoted(text_) + ")";
        case Kind::InvalidRequest: return "InvalidRequest(" + quoted(text_) + ")";
        case Kind::Internal: {
            // Spans several lines when there are causes: "save failed" over "disk full" gives
            // "Internal(save failed)", a blank line, "Caused by:" and the indented cause.
            std::string out = "Internal(" + cause_.message + ")";
            if (!cause_.causes.empty()) {
                out += "\n\nCaused by:";
                for (const auto& c : cause_.causes) out += "\n    " + c;
            }
            return out;
        }
    }
    return "";
}

}  // namespace rpc_error
