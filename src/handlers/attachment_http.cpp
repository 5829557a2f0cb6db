#include "handlers/attachment_http.hpp"

#include <limits>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "front.hpp"
#include "handlers/attachment.hpp"
#include "handlers/params.hpp"
#include "handlers/records.hpp"
#include "identity.hpp"
#include "netaddr.hpp"
#include "rpc_error.hpp"

namespace handlers::attachment_http {
namespace {

namespace bhttp = boost::beast::http;
using json = nlohmann::json;

constexpr const char* DEFAULT_MIME = "application/octet-stream";
// No real media type comes near this; a stored one past it is not sent as it is.
constexpr size_t MAX_MIME_BYTES = 255;
constexpr const char* NOSNIFF = "X-Content-Type-Options";

http::Response status_only(unsigned status) {
    http::Response res;
    res.result(status);
    res.content_length(0);
    return res;
}

unsigned status_of(const RpcError& e) {
    switch (e.kind()) {
        case rpc_error::Kind::Unauthenticated: return 401;
        case rpc_error::Kind::PermissionDenied: return 403;
        case rpc_error::Kind::NotFound: return 404;
        default: return 500;
    }
}

// The first occurrence of a header, when its bytes are visible ASCII or tabs.
std::optional<std::string_view> usable_header(const http::Request& req, bhttp::field name) {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    std::string_view v(it->value().data(), it->value().size());
    if (!identity::header_value_usable(v)) return std::nullopt;
    return v;
}

// Development mode: the client names its caller with a decimal user id, as `caller_id` does in RPC.
std::optional<uint64_t> dev_header_caller(const http::Request& req) {
    auto it = req.find("X-Mirn-User");
    if (it == req.end()) return std::nullopt;
    std::string_view v(it->value().data(), it->value().size());
    if (!identity::header_value_usable(v)) return std::nullopt;
    return netaddr::parse_u64(v);
}

// The caller as the RPC front takes it for the same request.
std::optional<uint64_t> caller_of(AppState& state, const http::Request& headers, const http::PeerAddr& peer) {
    if (auto who = front::caller_of(state, peer, headers)) return who->user_id;
    if (state.dev_mode && !peer) return dev_header_caller(headers);
    return std::nullopt;
}

std::string trim_blanks(std::string_view v) {
    const size_t b = v.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    const size_t e = v.find_last_not_of(" \t");
    return std::string(v.substr(b, e - b + 1));
}

std::string text_or(const json& rec, const char* key, const char* fallback) {
    if (rec.is_object())
        if (auto it = rec.find(key); it != rec.end() && it->is_string()) return it->get<std::string>();
    return fallback;
}

// Bytes a header value can carry: tab, visible ASCII, space, and anything above ASCII.
bool sendable(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// The stored name with the quote and backslash that would end or escape a quoted value dropped,
// and the control characters (C0, DEL, C1) that no header value may carry.
std::string filtered_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) continue;
        if (c == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

// The name a client saves under: no directories, and short enough for its file system, so a
// stored name of any length still fits in a header.
std::string disposition_name(std::string_view stored) {
    const std::string filtered = filtered_name(stored);
    std::string name = attachment::fit_file_name(filtered.substr(filtered.rfind('/') + 1));
    return name.empty() ? "file" : name;
}

bool plain_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// For clients that do not read filename*: each character outside ASCII becomes "_".
std::string ascii_fallback(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i++]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        out += '_';
        if (c >= 0xC0)
            while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

// The value of an extended parameter: attr-chars as they are, every other byte as %XX.
std::string percent_encoded(std::string_view s) {
    static constexpr std::string_view ATTR_PUNCT = "!#$&+-.^_`|~";
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alnum || ATTR_PUNCT.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

bool shown_inline(const std::string& mime) {
    return mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" || mime == "image/webp";
}

// A name outside ASCII goes out exactly in filename* (UTF-8, percent-encoded), which browsers
// prefer, and approximately in filename for the others.
std::string content_disposition(const std::string& mime, std::string_view stored_name) {
    const std::string name = disposition_name(stored_name);
    std::string value = std::string(shown_inline(mime) ? "inline" : "attachment") + "; filename=\"";
    if (plain_ascii(name)) return value + name + "\"";
    return value + ascii_fallback(name) + "\"; filename*=UTF-8''" + percent_encoded(name);
}

}  // namespace

http::RouteResponse get_bytes(AppState& state, uint64_t id, const http::Request& headers, const http::PeerAddr& peer) {
    std::string text;
    std::optional<uint64_t> caller;
    try {
        caller = caller_of(state, headers, peer);
    } catch (const RpcError& e) {
        return status_only(status_of(e));
    }
    // No row has an id past SQLite's largest integer: such an id is unknown like any other that no
    // row has, not a statement that fails.
    if (id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        try {
            attachment::require_attachment_caller(caller);
        } catch (const RpcError& e) {
            return status_only(status_of(e));
        }
        return status_only(404);
    }
    // The row and the blob of one commit: a commit puts its blobs in place under the gate.
    std::shared_lock<storage::FileGate> gate;
    if (state.storage) gate = std::shared_lock<storage::FileGate>(state.storage->gate());
    try {
        // A pure read, as attachment.get: a snapshot of its own, never behind a writer's lock.
        auto g = state.db->read();
        attachment::check_attachment_access(*g, caller, id);
        std::optional<std::string> row;
        try {
            row = records::single_text(*g, "SELECT data FROM attachments WHERE id = ?1", id);
        } catch (const db::DbError&) {
        }
        if (!row) return status_only(404);
        text = std::move(*row);
    } catch (const RpcError& e) {
        return status_only(status_of(e));
    }

    auto rec = records::parse_record(text);
    if (!rec) return status_only(500);
    const std::string storage_path = text_or(*rec, "storage_path", "");
    std::string mime = text_or(*rec, "mime_type", DEFAULT_MIME);
    const std::string filename = text_or(*rec, "filename", "file");
    const std::string etag = "\"" + std::to_string(id) + "\"";

    if (auto inm = usable_header(headers, bhttp::field::if_none_match); inm && trim_blanks(*inm) == etag) {
        http::Response res;
        res.result(304);
        res.set(bhttp::field::etag, etag);
        res.set(NOSNIFF, "nosniff");
        return res;
    }

    storage::OpenBlob blob;
    try {
        if (storage_path.empty()) return status_only(404);
        blob = state.storage->open_read(storage_path);
    } catch (const errors::Error&) {
        return status_only(404);
    }
    if (gate) gate.unlock();  // the open blob stays readable whatever is committed next

    if (!sendable(mime) || mime.size() > MAX_MIME_BYTES) mime = DEFAULT_MIME;
    http::RouteResponse res;
    res.result(200);
    res.set(bhttp::field::content_type, mime);
    res.set(bhttp::field::cache_control, "private, max-age=3600");
    res.set(bhttp::field::etag, etag);
    res.set(bhttp::field::content_disposition, content_disposition(mime, filename));
    // A browser must take the stored type as it is, never guess another (an upload sniffed as HTML).
    res.set(NOSNIFF, "nosniff");
    res.content_length(blob.size());
    res.file = std::move(blob);
    return res;
}

}  // namespace handlers::attachment_http
