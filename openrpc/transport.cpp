/*
 * Carries one JSON-RPC exchange over a Unix socket and turns the answer into records or an error.
 * http_post_unix connects, posts the body, reads head and body, and returns the text only for a
 * 2xx status and valid UTF-8. JsonRpcResponse::parse builds a tree from such text through
 * EnvelopeSax and reads it with RecordView and the exact-type readers. Misfit JSON travels as a
 * DecodeError exception, while http_post_unix and serialize hand back their failures in a Result.
 */
#include "openrpc/transport.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>

namespace openrpc::record {
namespace {

std::string at_field(std::string_view field) {
    return field.empty() ? std::string() : " for field `" + std::string(field) + "`";
}

[[noreturn]] void wrong_type(const json& v, const char* expected, std::string_view field) {
    throw DecodeError("invalid type: " + describe(v) + ", expected " + expected + at_field(field));
}

}  // namespace

std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::string: {
            std::string s = v.get<std::string>();
            // Cuts at 64 bytes, not characters, so a multi-byte character may be split; the
            // replace handler below turns the remains into U+FFFD instead of throwing.
            if (s.size() > 64) s = s.substr(0, 64) + "...";
            return "string " + json(s).dump(-1, ' ', false, json::error_handler_t::replace);
        }
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// Settles the shape once: after construction v_ is an object, or an array of exactly
// fields_.size() elements, and get() relies on that. v_ is a reference, so the JSON value must
// outlive the view.
RecordView::RecordView(const json& v, std::string_view record_name, std::initializer_list<const char*> fields)
    : v_(v), fields_(fields) {
    if (v.is_object()) return;
    if (v.is_array()) {
        if (v.size() < fields_.size())
            throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected " + std::string(record_name) +
                              " with " + std::to_string(fields_.size()) + " elements");
        if (v.size() > fields_.size())
            throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
        return;
    }
    throw DecodeError("invalid type: " + describe(v) + ", expected " + std::string(record_name));
}

const json* RecordView::get(size_t field) const {
    // In range without a check, as the constructor fixed the length. A value left out of the array
    // form has to be sent as null to keep the positions.
    if (v_.is_array()) return &v_[field];
    auto it = v_.find(fields_[field]);
    return it == v_.end() ? nullptr : &*it;
}

const json& RecordView::require(size_t field) const {
    const json* p = get(field);
    if (!p) throw DecodeError(std::string("missing field `") + fields_[field] + "`");
    return *p;
}

std::string read_text(const json& v, std::string_view field) {
    if (!v.is_string()) wrong_type(v, "a string", field);
    return v.get<std::string>();
}

int64_t read_i64(const json& v, std::string_view field) {
    // nlohmann's is_number_integer() is true for unsigned values too, hence the second test; what
    // passes here is signed and fits as it is.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        // The parser stores non-negative integers as unsigned, so an ordinary id comes this way:
        // 9223372036854775807 passes, while 9223372036854775808 is refused rather than wrapped to
        // a negative number.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw DecodeError("invalid value: integer `" + std::to_string(u) + "`, expected i64" + at_field(field));
        return static_cast<int64_t>(u);
    }
    wrong_type(v, "i64", field);
}

uint64_t read_u64(const json& v, std::string_view field) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // Signed values are left here: -1 is refused, since the cast would turn it into
    // 18446744073709551615.
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0) throw DecodeError("invalid value: integer `" + std::to_string(i) + "`, expected u64" + at_field(field));
        return static_cast<uint64_t>(i);
    }
    wrong_type(v, "u64", field);
}

bool read_bool(const json& v, std::string_view field) {
    if (!v.is_boolean()) wrong_type(v, "a boolean", field);
    return v.get<bool>();
}

}  // namespace openrpc::record

namespace openrpc::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using unix_socket = asio::local::stream_protocol::socket;

// nlohmann's messages start with "[json.exception.x.y] "; the rest is the reader's message.
std::string strip_exception_id(const char* what) {
    std::string s = what;
    if (!s.empty() && s[0] == '[') {
        auto end = s.find("] ");
        if (end != std::string::npos) return s.substr(end + 2);
    }
    return s;
}

// Builds the DOM like nlohmann's own parser, but refuses a known member that occurs twice in the
// envelope or in its error object (nlohmann would keep the last one).
class EnvelopeSax {
public:
    // The finished tree. Open frames point into it, so this object must not be copied or moved
    // during a parse.
    json root;
    std::string failure;

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t& v) { return put(json(std::move(v))); }

    bool start_object(std::size_t) {
        // Taken before place(), because adding the object to an array parent changes the size that
        // check_for_new_child() looks at.
        Check check = check_for_new_child();
        json* slot = place(json::object());
        // The slot pointer holds while this frame is open: the parent gets no further child until
        // the frame is popped, so its storage does not move.
        frames_.push_back({slot, check, {}, {}});
        return true;
    }
    bool key(json::string_t& k) {
        Frame& f = frames_.back();
        if (is_known(f.check, k)) {
            // Returning false stops the parser; sax_parse then returns false too, and parse()
            // throws with the text in failure.
            if (!f.seen.insert(k).second) {
                failure = "duplicate field `" + k + "`";
                return false;
            }
        }
        f.key = k;
        return true;
    }
    bool end_object() {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        json* slot = place(json::array());
        frames_.push_back({slot, Check::None, {}, {}});
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (failure.empty()) failure = strip_exception_id(ex.what());
        return false;
    }

private:
    enum class Check { None, Envelope, ErrorObject };
    struct Frame {
        json* value;
        Check check;
        std::set<std::string> seen;
        std::string key;
    };
    std::vector<Frame> frames_;

    static bool is_known(Check c, const std::string& k) {
        switch (c) {
            case Check::Envelope: return k == "jsonrpc" || k == "result" || k == "error" || k == "id";
            case Check::ErrorObject: return k == "code" || k == "message" || k == "data";
            case Check::None: return false;
        }
        return false;
    }

    // Which record an object that starts now belongs to.
    Check check_for_new_child() const {
        // No open frame means the root value, the envelope itself. One open frame means a direct
        // child of the envelope, where the error object sits; objects deeper down are not checked,
        // so an "id" inside a user cannot clash with the envelope's.
        if (frames_.empty()) return Check::Envelope;
        if (frames_.size() != 1) return Check::None;
        const Frame& parent = frames_.back();
        if (parent.value->is_object()) return parent.key == "error" ? Check::ErrorObject : Check::None;
        // Positional envelope: jsonrpc, result, error, id.
        return parent.value->size() == 2 ? Check::ErrorObject : Check::None;
    }

    // Stores v where the parse stands (as root, under the pending key or as the next array
    // element) and returns its address, so that a container just opened can be filled later.
    json* place(json v) {
        if (frames_.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& top = frames_.back();
        if (top.value->is_object()) {
            // The index creates the member the first time and finds it again on a repeat, so the
            // assignment lets the last value win where no check applies.
            json& slot = (*top.value)[top.key];
            slot = std::move(v);
            return &slot;
        }
        top.value->push_back(std::move(v));
        return &top.value->back();
    }

    bool put(json v) {
        place(std::move(v));
        return true;
    }
};

std::string write_error_line(const std::string& text) {
    std::string line = "OpenRPC transport: connection error: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return text;
}

// Origin form only: a slash, then visible ASCII.
bool valid_target(const std::string& t) {
    if (t.empty() || t[0] != '/') return false;
    // Space, CR and LF would break up the request line, in which the target stands between two
    // spaces.
    for (unsigned char c : t)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// How many continuation bytes a UTF-8 lead byte asks for, and the range allowed for the first of
// them (which rules out overlong forms, surrogates and code points above U+10FFFF); false for a
// byte that cannot start a sequence.
bool utf8_lead(unsigned char b, int& need, unsigned char& lo, unsigned char& hi) {
    // The full continuation range, which four lead bytes narrow below: E0 followed by 80 would be
    // an overlong form, so its lower bound is A0. C0, C1, F5 to FF and stray continuation bytes
    // end in false.
    lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    else return false;
    return true;
}

}  // namespace

JsonRpcError JsonRpcError::from_json(const json& v) {
    record::RecordView r(v, "struct JsonRpcError", {"code", "message", "data"});
    JsonRpcError e;
    e.code = record::read_i64(r.require(0), "code");
    e.message = record::read_text(r.require(1), "message");
    // An error sent as an array still needs all three elements, with null in the last place for no
    // data.
    if (const json* d = r.get(2); d && !d->is_null()) e.data = *d;
    return e;
}

JsonRpcResponse JsonRpcResponse::parse(std::string_view body) {
    EnvelopeSax sax;
    bool ok = false;
    try {
        ok = json::sax_parse(body, &sax, json::input_format_t::json, true, false);
    } catch (const json::exception& e) {
        throw DecodeError(strip_exception_id(e.what()));
    }
    if (!ok) throw DecodeError(sax.failure.empty() ? std::string("invalid JSON") : sax.failure);

    const json& root = sax.root;
    // This is also the positional order. check_for_new_child() counts on error at index 2, so a
    // change of order must be made in both places.
    record::RecordView r(root, "struct JsonRpcResponse", {"jsonrpc", "result", "error", "id"});
    JsonRpcResponse resp;
    resp.jsonrpc = record::read_text(r.require(0), "jsonrpc");
    if (const json* res = r.get(1); res && !res->is_null()) resp.result = *res;
    if (const json* err = r.get(2); err && !err->is_null()) resp.error = JsonRpcError::from_json(*err);
    // A missing, null or negative id fails the whole response, also when a result was read.
    resp.id = record::read_u64(r.require(3), "id");
    return resp;
}

Result<std::string> OpenRpcTransport::serialize(const ordered_json& request) {
    try {
        // dump() with its default handler throws on a string that is not valid UTF-8.
        // call_unix_http serializes first, so such a request fails before a connection is opened.
        return request.dump();
    } catch (const ordered_json::exception& e) {
        return OpenRpcError::serialization(strip_exception_id(e.what()));
    }
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const size_t n = s.size();
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            // A run of ASCII goes over in one piece.
            size_t j = i + 1;
            while (j < n && byte(j) < 0x80) ++j;
            out.append(s.substr(i, j - i));
            i = j;
            continue;
        }
        int need;
        unsigned char lo, hi;
        if (!utf8_lead(b, need, lo, hi)) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool complete = true;
        // Stops on the first byte that does not fit and leaves j there, so the outer loop looks at
        // that byte again as a possible start: E2 82 41 gives one U+FFFD and then "A". j is at
        // least i + 1, so the scan moves forward.
        for (int k = 0; k < need; ++k, ++j) {
            unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (j >= n || byte(j) < l || byte(j) > h) {
                complete = false;
                break;
            }
        }
        if (complete) out.append(s.substr(i, j - i));
        else out += "\xEF\xBF\xBD";
        i = j;
    }
    return out;
}

std::optional<std::string> utf8_error(std::string_view s) {
    const size_t n = s.size();
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            ++i;
            continue;
        }
        int need;
        unsigned char lo, hi;
        if (!utf8_lead(b, need, lo, hi)) return "invalid UTF-8 sequence of 1 bytes from index " + std::to_string(i);
        size_t j = i + 1;
        for (int k = 0; k < need; ++k, ++j) {
            unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            // Must come before byte(j) is read. It also tells a cut-off end from a wrong byte: E2
            // 82 alone is incomplete from index 0, while E2 82 41 is an invalid sequence of 2
            // bytes.
            if (j >= n) return "incomplete UTF-8 byte sequence from index " + std::to_string(i);
            if (byte(j) < l || byte(j) > h)
                return "invalid UTF-8 sequence of " + std::to_string(j - i) + " bytes from index " + std::to_string(i);
        }
        i = j;
    }
    return std::nullopt;
}

const char* reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

std::string status_text(unsigned status) {
    const char* p = reason_phrase(status);
    return std::to_string(status) + " " + (p ? p : "<unknown status code>");
}

std::string error_code_text(const boost::system::error_code& ec) {
    const auto& cat = ec.category();
    // Both categories carry errno values on a Unix system, so the text is looked up by number:
    // ENOENT on Linux gives "No such file or directory (os error 2)". Other categories, such as
    // Beast's own, number their errors differently, and only their message is used.
    if (cat == boost::system::system_category() || cat == boost::system::generic_category())
        return std::system_category().message(ec.value()) + " (os error " + std::to_string(ec.value()) + ")";
    return ec.message();
}

// The strings are taken by value, so they live in the coroutine frame and stay valid across each
// co_await even when the caller's own are gone. Failing to connect is a Connection error, a
// failure in sending or receiving is a Transport error, and a 2xx body with bad UTF-8 is a
// Deserialization error.
asio::awaitable<Result<std::string>> OpenRpcTransport::http_post_unix(std::string socket_path, std::string http_path,
                                                                      std::string body) {
    auto ex = co_await asio::this_coro::executor;
    unix_socket sock(ex);
    boost::system::error_code ec;

    asio::local::stream_protocol::endpoint ep;
    // The endpoint constructor throws when the path is longer than a Unix socket address can hold;
    // caught here, it comes out as the same kind of error as a refused connection.
    try {
        ep = asio::local::stream_protocol::endpoint(socket_path);
    } catch (const boost::system::system_error& e) {
        co_return OpenRpcError::connection("Failed to connect to " + socket_path + ": " + error_code_text(e.code()));
    }
    // redirect_error puts the outcome into ec; with use_awaitable alone a failure would be thrown.
    co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return OpenRpcError::connection("Failed to connect to " + socket_path + ": " + error_code_text(ec));

    // Tested after the connect, so an unreachable socket is reported first even when the target is
    // bad as well.
    if (!valid_target(http_path)) co_return OpenRpcError::transport("Failed to build request: invalid request target");
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, http_path, 11};
    req.set(bhttp::field::content_type, "application/json");
    req.set(bhttp::field::host, "localhost");
    req.body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the assignment to req.body().
    req.prepare_payload();

    co_await bhttp::async_write(sock, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return OpenRpcError::transport("Request failed: " + write_error_line(ec.message()));

    // Reading a head may also take in bytes that follow it. They wait here, so the same buffer
    // must serve the later reads, or the start of the body would be lost.
    beast::flat_buffer buf;
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    unsigned status = 0;
    for (;;) {
        // A Beast parser reads a single message, so each round needs a fresh one.
        parser.emplace();
        parser->header_limit(64 * 1024);
        // The body limit is applied after the head, so that an announced length above it fails as a
        // body read (Beast would otherwise refuse it while reading the head).
        parser->body_limit(boost::none);
        co_await bhttp::async_read_header(sock, buf, *parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return OpenRpcError::transport("Request failed: " + write_error_line(ec.message()));
        // A 101 leaves the loop as a final answer and then fails the 2xx test below.
        status = parser->get().result_int();
        // Interim answers (100 Continue and the like) precede the real one.
        if (status >= 100 && status < 200 && status != 101) continue;
        break;
    }
    // An announced length of 16777216 passes; 16777217 fails here without waiting for the body.
    if (auto len = parser->content_length(); len && *len > RESPONSE_BODY_LIMIT)
        co_return OpenRpcError::transport("Failed to read response body: " + write_error_line("body limit exceeded"));
    // Covers bodies without an announced length, chunked or ended by close, whose size shows only
    // during the read.
    parser->body_limit(RESPONSE_BODY_LIMIT);
    co_await bhttp::async_read(sock, buf, *parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return OpenRpcError::transport("Failed to read response body: " + write_error_line(ec.message()));
    std::string text = std::move(parser->get().body());

    // The answer is complete by now, so a failed shutdown or close must not turn it into an error.
    boost::system::error_code ignored;
    sock.shutdown(unix_socket::shutdown_both, ignored);
    sock.close(ignored);

    // The status is judged before the encoding, so an error page that is not UTF-8 is still
    // reported by its HTTP status, with utf8_lossy() making its text fit for the message.
    if (status < 200 || status > 299)
        co_return OpenRpcError::transport("HTTP " + status_text(status) + " from " + http_path + ": " + utf8_lossy(text));
    // A successful body is refused rather than repaired, so the JSON reader does not get altered
    // text.
    if (auto err = utf8_error(text)) co_return OpenRpcError::deserialization("Response is not valid UTF-8: " + *err);
    co_return text;
}

}  // namespace openrpc::transport
