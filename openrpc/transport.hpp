#pragma once
// JSON-RPC 2.0 client over HTTP/1.1 on a Unix socket: the request and response records, the strict
// response reader and the HTTP exchange. One connection per call, no retry, no time limit of its
// own (callers bound it).
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "openrpc/error.hpp"

namespace openrpc::record {

using json = nlohmann::json;

// A record read from JSON: an object whose fields are matched by name (unknown keys skipped), or
// an array holding exactly the fields' values by position. Throws DecodeError.
class RecordView {
public:
    RecordView(const json& v, std::string_view record_name, std::initializer_list<const char*> fields);
    // The field's value, or nullptr when the object lacks it.
    const json* get(size_t field) const;
    // Like get(), but a missing field throws DecodeError "missing field `name`".
    const json& require(size_t field) const;

private:
    const json& v_;
    std::vector<const char*> fields_;
};

// Exact-type reads; a wrong type throws DecodeError ("invalid type: ..., expected ... at `field`").
std::string read_text(const json& v, std::string_view field);
int64_t read_i64(const json& v, std::string_view field);
uint64_t read_u64(const json& v, std::string_view field);
bool read_bool(const json& v, std::string_view field);
// "string \"x\"", "integer `1`", "map", ...: what a value is, for messages.
std::string describe(const json& v);

}  // namespace openrpc::record

namespace openrpc::transport {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Written compact with its members in exactly this order. P provides `ordered_json to_json() const`.
template <class P>
struct JsonRpcRequest {
    std::string jsonrpc = "2.0";
    std::string method;
    P params;
    uint64_t id = 0;

    ordered_json to_json() const {
        ordered_json out = ordered_json::object();
        out["jsonrpc"] = jsonrpc;
        out["method"] = method;
        out["params"] = params.to_json();
        out["id"] = id;
        return out;
    }
};

struct JsonRpcError {
    int64_t code = 0;
    std::string message;
    std::optional<json> data;  // absent and null both read as none

    // Throws DecodeError.
    static JsonRpcError from_json(const json& v);
};

// The envelope, with `result` still untyped.
struct JsonRpcResponse {
    std::string jsonrpc;
    std::optional<json> result;  // absent and null both read as none
    std::optional<JsonRpcError> error;
    uint64_t id = 0;

    // Reads a whole body. A known envelope or error member given twice is refused; inside `result`
    // and `data` a repeated member keeps its last value. Throws DecodeError.
    static JsonRpcResponse parse(std::string_view body);
};

// How a result record is read from the untyped `result`: R::from_json, or the JSON value itself.
template <class R>
R decode_result(const json& v) {
    if constexpr (std::is_same_v<R, json>) return v;
    else return R::from_json(v);
}

// Text helpers of the exchange.
// Every maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// nullopt when valid, else the decoder's message.
std::optional<std::string> utf8_error(std::string_view bytes);
// Standard reason phrase, or nullptr.
const char* reason_phrase(unsigned status);
// "404 Not Found"; "599 <unknown status code>".
std::string status_text(unsigned status);
// The system's error text for a socket error: strerror + " (os error N)" where it is an OS error.
std::string error_code_text(const boost::system::error_code& ec);

// Largest response body read into memory; a larger one fails the body read.
inline constexpr size_t RESPONSE_BODY_LIMIT = 16 * 1024 * 1024;

class OpenRpcTransport {
public:
    OpenRpcTransport(std::string socket_path, std::string http_path)
        : socket_path_(std::move(socket_path)), http_path_(std::move(http_path)) {}
    OpenRpcTransport(OpenRpcTransport&& o) noexcept
        : socket_path_(std::move(o.socket_path_)),
          http_path_(std::move(o.http_path_)),
          request_id_counter_(o.request_id_counter_.load()) {}
    OpenRpcTransport(const OpenRpcTransport&) = delete;

    const std::string& socket_path() const { return socket_path_; }
    const std::string& http_path() const { return http_path_; }
    uint64_t next_id() const { return request_id_counter_.load(); }

    // One call: takes the next id (the first call carries 1), then call_unix_http.
    template <class R, class P>
    boost::asio::awaitable<Result<R>> call(std::string method, P params) {
        JsonRpcRequest<P> req;
        req.method = std::move(method);
        req.params = std::move(params);
        req.id = request_id_counter_.fetch_add(1, std::memory_order_seq_cst);
        co_return co_await call_unix_http<R>(socket_path_, http_path_, std::move(req));
    }

    template <class R, class P>
    static boost::asio::awaitable<Result<R>> call_unix_http(std::string socket_path, std::string http_path,
                                                            JsonRpcRequest<P> req) {
        auto body = serialize(req.to_json());
        if (!body.ok()) co_return body.error();
        auto text = co_await http_post_unix(std::move(socket_path), std::move(http_path), std::move(body.value()));
        if (!text.ok()) co_return text.error();
        co_return parse_rpc_response<R>(text.value());
    }

    // The HTTP exchange: POST `http_path` with the body, answer the 2xx body as UTF-8 text.
    static boost::asio::awaitable<Result<std::string>> http_post_unix(std::string socket_path, std::string http_path,
                                                                      std::string body);

    // Compact JSON; a writer failure is Serialization with the writer's message.
    static Result<std::string> serialize(const ordered_json& request);

    template <class R>
    static Result<R> parse_rpc_response(std::string_view body) {
        JsonRpcResponse resp;
        try {
            resp = JsonRpcResponse::parse(body);
        } catch (const DecodeError& e) {
            return OpenRpcError::deserialization(std::string("Failed to parse response: ") + e.what());
        }
        if (resp.error)
            return OpenRpcError::rpc_error(resp.error->code, std::move(resp.error->message), std::move(resp.error->data));
        if (!resp.result) return OpenRpcError::invalid_response("Response contains neither result nor error");
        try {
            return decode_result<R>(*resp.result);
        } catch (const DecodeError& e) {
            return OpenRpcError::deserialization(std::string("Failed to deserialize result: ") + e.what());
        }
    }

private:
    std::string socket_path_;
    std::string http_path_;
    std::atomic<uint64_t> request_id_counter_{1};
};

}  // namespace openrpc::transport
