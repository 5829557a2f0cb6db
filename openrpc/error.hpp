#pragma once
// The one error type of the JSON-RPC client transport and the clients built on it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace openrpc::error {

class OpenRpcError : public std::exception {
public:
    // Variants, in declared order.
    enum class Kind { Connection, Serialization, Deserialization, Transport, RpcError, Timeout, InvalidResponse };

    static OpenRpcError connection(std::string t) { return OpenRpcError(Kind::Connection, std::move(t)); }
    static OpenRpcError serialization(std::string t) { return OpenRpcError(Kind::Serialization, std::move(t)); }
    static OpenRpcError deserialization(std::string t) { return OpenRpcError(Kind::Deserialization, std::move(t)); }
    static OpenRpcError transport(std::string t) { return OpenRpcError(Kind::Transport, std::move(t)); }
    static OpenRpcError timeout(std::string t) { return OpenRpcError(Kind::Timeout, std::move(t)); }
    static OpenRpcError invalid_response(std::string t) { return OpenRpcError(Kind::InvalidResponse, std::move(t)); }
    static OpenRpcError rpc_error(int64_t code, std::string message, std::optional<nlohmann::json> data);

    Kind kind() const { return kind_; }
    // The carried text (the message for RpcError).
    const std::string& text() const { return text_; }
    // RpcError fields.
    int64_t code() const { return code_; }
    const std::string& message() const { return text_; }
    const std::optional<nlohmann::json>& data() const { return data_; }

    // The text form every caller reports ("Connection error: ...", "RPC error -1: m (data: {...})").
    std::string display() const;
    // The variant's structure: Connection("..."), RpcError { code: 1, message: "m", data: None }.
    std::string debug() const;

    const char* what() const noexcept override { return display_.c_str(); }

private:
    OpenRpcError(Kind k, std::string t) : kind_(k), text_(std::move(t)) { display_ = display(); }
    Kind kind_;
    std::string text_;
    int64_t code_ = 0;
    std::optional<nlohmann::json> data_;
    std::string display_;
};

// A value or an OpenRpcError.
template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(OpenRpcError err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const OpenRpcError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, OpenRpcError> v_;
};

// A record that does not fit the JSON it is read from; what() is the reader's message.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace openrpc::error

namespace openrpc {
using error::DecodeError;
using error::OpenRpcError;
using error::Result;
}  // namespace openrpc
