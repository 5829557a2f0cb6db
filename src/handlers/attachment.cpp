/*
 * Stores, serves, deletes and expires attachments: a JSON record in the attachments table plus a
 * blob in state.storage that the record's storage_path names. An upload starts pending, with a
 * NULL message_id, and stays its uploader's until a message claims it; after that, access follows
 * the message's channel. On upload the blob is staged before the write job and put in place by the
 * commit; on deletion the row goes first and the blob after the commit, so a crash leaves a stray
 * blob at worst. The cleanup method and the hourly task both expire old pending uploads through
 * run_cleanup().
 */
#include "handlers/attachment.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "handlers/activity.hpp"
#include "handlers/channel.hpp"
#include "handlers/cleanup.hpp"
#include "handlers/handlers.hpp"
#include "handlers/params.hpp"
#include "handlers/permissions.hpp"
#include "handlers/records.hpp"
#include "log.hpp"
#include "panic_guard.hpp"
#include "rpc_error.hpp"
#include "validation.hpp"

namespace handlers::attachment {

// Groups the records by the decimal text of their message id, oldest first within each list. A row
// whose JSON or message_id cannot be read is skipped, so one bad record does not fail the page. A
// message without attachments gets no entry; the attach functions below turn that into an empty
// array.
AttachmentMap fetch_attachments_for_messages(db::Connection& conn, const std::vector<uint64_t>& message_ids) {
    AttachmentMap out;
    if (message_ids.empty()) return out;
    // One JSON array parameter: no host-parameter limit, however long the page.
    json ids = json::array();
    for (uint64_t id : message_ids) ids.push_back(id);
    auto st = conn.prepare(
        "SELECT data FROM attachments WHERE message_id IN (SELECT value FROM json_each(?1)) ORDER BY created_at");
    st.bind(1, records::dump(ids));
    while (st.step()) {
        auto rec = records::parse_record(st.get_text(0));
        if (!rec || !rec->is_object()) continue;
        auto mid = rec->find("message_id");
        if (mid == rec->end()) continue;
        auto id = params::as_id(*mid);
        if (!id) continue;
        // The first access to a key creates a null value, which becomes an array before the record
        // is added.
        auto& list = out[std::to_string(*id)];
        if (list.is_null()) list = json::array();
        list.push_back(std::move(*rec));
    }
    return out;
}

namespace {
// Leaves a comment without a readable id untouched. Any other gets an "attachments" key even when
// the map has nothing for it, so a client can rely on finding an array.
void attach_one(json& comment, const AttachmentMap& map) {
    if (!comment.is_object()) return;
    auto idv = comment.find("id");
    if (idv == comment.end()) return;
    auto id = params::as_id(*idv);
    if (!id) return;
    auto it = map.find(std::to_string(*id));
    comment["attachments"] = it == map.end() ? json::array() : it->second;
}
}  // namespace

void attach_lists(json& comments_or_comment, const AttachmentMap& map) {
    if (comments_or_comment.is_array())
        for (auto& c : comments_or_comment) attach_one(c, map);
    else
        attach_one(comments_or_comment, map);
}

// Collects the ids first and fetches their attachments with a single query, so the number of
// queries does not grow with the page.
void attach_lists(db::Connection& conn, std::vector<records::StoredRecord>& comments) {
    std::vector<uint64_t> ids;
    for (const auto& comment : comments)
        if (auto id = comment.id()) ids.push_back(*id);
    const AttachmentMap map = fetch_attachments_for_messages(conn, ids);
    for (auto& comment : comments) {
        auto id = comment.id();
        if (!id || !comment.is_object()) continue;
        auto it = map.find(std::to_string(*id));
        comment.set("attachments", it == map.end() ? json::array() : it->second);
    }
}

namespace {

using namespace handlers::params;
using namespace handlers::records;
using handlers::activity::log_activity_or_warn;
namespace perm = handlers::permissions;

constexpr std::string_view TARGET = "mirn_tavrin_server::handlers::attachment";
constexpr const char* SELECT_ATTACHMENT = "SELECT data FROM attachments WHERE id = ?1";
constexpr const char* DEFAULT_MIME = "application/octet-stream";
// The longest name most file systems take for one path segment.
constexpr size_t MAX_SEGMENT_BYTES = 255;

std::string not_found_text(uint64_t id) { return "Attachment " + std::to_string(id) + " not found"; }

// ---- file names ----

std::string replace_all(const std::string& in, std::string_view from, std::string_view to) {
    // The search goes on behind each match in the input, so the inserted text is not scanned
    // again: replacing ".." by "_" in "..." gives "_.". `from` must not be empty, since an empty
    // match would not advance `i` and the loop would not end.
    std::string out;
    size_t i = 0;
    for (size_t hit; (hit = in.find(from, i)) != std::string::npos; i = hit + from.size()) {
        out.append(in, i, hit - i);
        out.append(to);
    }
    out.append(in, i);
    return out;
}

// ---- base64 ----

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, 'A' to 0 and '/' to 63, with -1 for bytes outside the alphabet,
// "=" included. The table is indexed by unsigned char, because a plain char may be negative for
// bytes above 127.
constexpr std::array<int8_t, 256> decode_table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (size_t i = 0; i < ALPHABET.size(); ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto DECODE = decode_table();

[[noreturn]] void base64_refusal(std::string text) { throw Base64Error(std::move(text)); }

// ---- parameters ----

const std::string* string_param(const json& params, std::string_view key) {
    // The returned pointer refers into `params`, so it holds only while that object lives
    // unchanged. Null stands for an absent key, a value that is not a string, or parameters that
    // are not an object.
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

uint64_t require_attachment_id(const json& params) {
    if (auto id = id_param(params, "id")) return *id;
    throw RpcError::invalid_field("id is required", "id", "missing_or_wrong_type");
}

// A key of a stored record read as a JSON id.
std::optional<uint64_t> record_id(const json& rec, std::string_view key) { return id_param(rec, key); }

// Nothing when the record has no textual storage_path; the callers then leave the blob alone.
std::optional<std::string> storage_path_of(const json& rec) {
    if (const std::string* p = string_param(rec, "storage_path")) return *p;
    return std::nullopt;
}

// ---- clean-up ----

// Pending rows one clean-up job deletes at most, so that other writes are never held back long.
constexpr size_t CLEANUP_BATCH = 100;

// Days since 1970-01-01 to a proleptic Gregorian date; exact for every 64-bit day count we reach.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 0000-03-01, so that each counted year starts in March and a leap day falls at
    // its end. For z = 0 (1970-01-01) this gives 719468, then era 4, doe 135080, yoe 369, doy 306
    // and mp 10, which comes out as day 1, month 1, year 369 + 1600 + 1 = 1970.
    z += 719468;
    // Division in C++ truncates toward zero; the shift by 146096 makes it round down for negative
    // days, so `doe` stays within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // `mp` counts months from March: 0 is March, 9 is December, 10 and 11 are January and
    // February.
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

int64_t now_unix_secs() { return static_cast<int64_t>(std::time(nullptr)); }

// "No such file" from the operating system, or a backend's own not-found wording.
bool reads_as_missing(const std::string& text) {
    // Only "not found" is matched without regard to case; the other two wordings must appear as
    // written. The answer decides just the level and text of a log line in remove_pending_blob(),
    // not what is deleted.
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("not found") != std::string::npos || text.find("NotFound") != std::string::npos ||
           text.find("No such file") != std::string::npos;
}

// `key` is empty when the stored record cannot be parsed or names no path. Such a row is still
// deleted, with no blob to remove.
struct PendingEntry {
    uint64_t id;
    std::optional<std::string> key;
};

// The candidates only, on a read connection: each deletion re-checks in its job that the row is
// still pending. A pending record is written whole once, so the path read here stays its path.
std::vector<PendingEntry> select_pending_before(AppState& state, const std::string& cutoff) {
    std::vector<PendingEntry> out;
    std::optional<db::Database::Reader> r;
    std::optional<db::Statement> st;
    try {
        r.emplace(state.db->read());
        // created_at is compared as text. The cutoff is zero-padded from the year down to the
        // second, so text order is time order for four-digit years, as long as created_at is
        // written in the same form.
        st.emplace((*r)->prepare("SELECT id, data FROM attachments WHERE message_id IS NULL AND created_at < ?1"));
        st->bind(1, cutoff);
    } catch (const db::DbError& e) {
        // The loop below uses `st` without a check, so this call has to leave the function.
        db_failure("attachment cleanup: selecting pending uploads", e);
    }
    try {
        while (st->step()) {
            try {
                const uint64_t id = st->get_u64(0);
                const std::string data = st->get_text(1);
                auto rec = parse_record(data);
                out.push_back({id, rec ? storage_path_of(*rec) : std::nullopt});
            } catch (const db::DbError&) {
                // A row that cannot be read is left for a later pass.
            }
        }
    } catch (const db::DbError&) {
        // Stepping failed: handle what was collected.
    }
    return out;
}

void log_db_delete_failure(uint64_t id, const std::string& error) {
    logging::warn(TARGET, "pending attachment cleanup: DB delete failed",
                  {{"attachment_id", std::to_string(id)}, {"error", error}});
}

// Removes the blob of a row whose deletion has committed; true when it went.
bool remove_pending_blob(AppState& state, uint64_t id, const std::string& key) {
    // Runs after the row's deletion has committed, so a storage error can no longer stop anything
    // and is logged instead of passed on. A blob that was already gone returns false as well and
    // is not counted as removed.
    try {
        state.storage->del(key);
        return true;
    } catch (const errors::Error& err) {
        const std::string text = err.chain_text();
        if (reads_as_missing(text))
            logging::info(TARGET, "cleanup: storage blob already missing; reconciling DB row",
                          {{"attachment_id", std::to_string(id)}, {"storage_path", key}});
        else
            logging::warn(TARGET, "cleanup: storage delete failed; DB row already deleted, blob left behind",
                          {{"attachment_id", std::to_string(id)}, {"storage_path", key}, {"error", text}});
    }
    return false;
}

}  // namespace

// ---- stored form ----

std::string fit_file_name(std::string name) {
    using validation::utf8_prefix;
    // Sizes are in bytes, not characters. A stem of 300 bytes with ".pdf" keeps 255 - 4 = 251
    // bytes of the stem, so the file type survives the cut.
    if (name.size() <= MAX_SEGMENT_BYTES) return name;
    const size_t dot = name.rfind('.');
    // A dot in first place starts no extension, and an extension has to leave at least one byte
    // for the stem. Otherwise, or when no stem is left after the cut, the name is shortened as a
    // whole.
    if (dot != std::string::npos && dot > 0 && name.size() - dot < MAX_SEGMENT_BYTES) {
        const std::string_view ext = std::string_view(name).substr(dot);
        const std::string_view stem = utf8_prefix(std::string_view(name).substr(0, dot), MAX_SEGMENT_BYTES - ext.size());
        if (!stem.empty()) return std::string(stem) + std::string(ext);
    }
    return std::string(utf8_prefix(name, MAX_SEGMENT_BYTES));
}

// Separators go first, then their percent-encoded forms and "..", then leading dots, and the
// length last. So "../a/b.txt" becomes ".._a_b.txt" and then "__a_b.txt". The result can be empty,
// which upload() refuses.
std::string sanitize_attachment_filename(std::string_view name) {
    // Characters that act as a path separator somewhere, and every control character below U+0020.
    static constexpr std::string_view SLASH_LOOKALIKES[] = {"\xE2\x81\x84", "\xE2\x88\x95", "\xEF\xBC\x8F"};
    std::string s;
    s.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == '/' || c == '\\' || c == 0x7F) {
            s += '_';
            ++i;
            continue;
        }
        bool lookalike = false;
        // Each look-alike is three bytes of UTF-8 (U+2044, U+2215, U+FF0F), and all three bytes
        // give way to one "_". Near the end of the name substr() returns fewer bytes, which simply
        // do not match.
        for (std::string_view l : SLASH_LOOKALIKES)
            if (name.substr(i, l.size()) == l) {
                s += '_';
                i += l.size();
                lookalike = true;
                break;
            }
        if (!lookalike) s += name[i++];
    }
    // Each pass works on the output of the one before, with ".." last.
    for (std::string_view encoded : {"%2F", "%2f", "%5C", "%5c", "%2E%2E", "%2e%2e", ".."}) s = replace_all(s, encoded, "_");
    // Drops the dots in front, so ".profile" becomes "profile" and no hidden file is made. A lone
    // "." becomes empty.
    const size_t first_kept = s.find_first_not_of('.');
    s.erase(0, first_kept == std::string::npos ? s.size() : first_kept);
    return fit_file_name(std::move(s));
}

// Accepts only canonical base64: symbols, group length, unused bits and padding are checked before
// any output is built. "TWE=" has three symbols and one "=", and decodes to "Ma"; empty text
// decodes to no bytes.
storage::Bytes decode_base64(std::string_view text) {
    // Padding is the trailing run of "="; everything before it must be alphabet symbols.
    size_t symbols = text.size();
    while (symbols > 0 && text[symbols - 1] == '=') --symbols;
    const size_t padding = text.size() - symbols;
    for (size_t i = 0; i < symbols; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (DECODE[b] < 0) base64_refusal(fmt::format("Invalid symbol {}, offset {}.", b, i));
    }
    // Four symbols make three bytes. A single symbol left over holds 6 bits, too few for a byte,
    // so a count such as 5 is refused whatever the padding.
    const size_t tail = symbols % 4;
    if (tail == 1) base64_refusal(fmt::format("Invalid input length: {}", symbols));
    if (tail != 0) {
        // The last symbol of a short group carries bits that no output byte uses; they must be 0.
        const auto last = static_cast<unsigned char>(text[symbols - 1]);
        // Two symbols hold 12 bits for one byte, leaving 4 unused; three hold 18 bits for two
        // bytes, leaving 2. "TWF=" is refused because F is 5 and 5 & 0x03 is 1; otherwise it would
        // decode to the same bytes as "TWE=".
        const int unused_mask = tail == 2 ? 0x0F : 0x03;
        if (DECODE[last] & unused_mask)
            base64_refusal(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
    }
    // Padding must fill the last group exactly: "TQ==" passes, while "TQ" and a bare "====" do
    // not.
    if (padding != (tail == 0 ? 0 : 4 - tail)) base64_refusal("Invalid padding");

    storage::Bytes out;
    // Room for the full groups plus the one or two bytes a short group can add.
    out.reserve(symbols / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < symbols; ++i) {
        // `acc` holds the bits not yet written out, at most 6 between rounds, so it peaks at 12
        // bits and the shift loses nothing. The mask below clears the bits of the byte just
        // written.
        acc = (acc << 6) | static_cast<uint32_t>(DECODE[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    return out;
}

// The reverse of decode_base64(), with padding. The length is four characters for each started
// group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
std::string encode_base64(const storage::Bytes& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 0x3F];
    }
    // One byte left over gives two symbols and "==", two bytes give three symbols and "=". The
    // missing low bits are zero, which is what the decoder requires of the last symbol.
    if (const size_t rest = bytes.size() - i; rest > 0) {
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
        out += ALPHABET[(v >> 18) & 0x3F];
        out += ALPHABET[(v >> 12) & 0x3F];
        out += rest == 2 ? ALPHABET[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

// ---- access ----

void require_attachment_caller(std::optional<uint64_t> caller) {
    // Development mode is the one case where a call may go on without a caller.
    if (!nonzero(caller) && !perm::is_dev_mode()) throw RpcError::unauthenticated();
}

// A pending upload is open to its uploader, a claimed one to those who may read its message's
// channel. In development mode without a caller the function returns before it looks for the row,
// so its return does not prove that the attachment exists.
void check_attachment_access(db::Connection& conn, std::optional<uint64_t> caller, uint64_t id) {
    caller = nonzero(caller);
    require_attachment_caller(caller);
    if (!caller) return;  // development mode
    guarded("attachment access check", [&] {
        auto text = single_text(conn, SELECT_ATTACHMENT, id);
        if (!text) throw RpcError::not_found(not_found_text(id));
        auto rec = parse_record(*text);
        if (!rec) throw RpcError::internal("attachment " + std::to_string(id) + ": stored data is not JSON");

        // upload() stores message_id as null, so a record without a readable one is a pending
        // upload.
        const auto message_id = record_id(*rec, "message_id");
        if (!message_id) {
            // An upload made without a caller in development mode has a null uploaded_by and is
            // not refused here.
            const auto uploader = record_id(*rec, "uploaded_by");
            if (uploader && *uploader != *caller)
                throw RpcError::permission_denied("Attachment " + std::to_string(id) +
                                                  " is a pending upload owned by another user");
            return;
        }

        const std::string m = std::to_string(*message_id);
        auto comment_text = single_text(conn, "SELECT data FROM messages WHERE id = ?1", *message_id);
        // A dangling reference or a broken record is reported as an internal error, since it is a
        // fault in the stored data and not a matter of the caller's rights.
        if (!comment_text)
            throw RpcError::internal("attachment " + std::to_string(id) + " references missing message " + m);
        auto comment = parse_record(*comment_text);
        if (!comment) throw RpcError::internal("message " + m + ": stored data is not JSON");
        const auto channel_id = record_id(*comment, "channel_id");
        if (!channel_id) throw RpcError::internal("message " + m + " missing channel_id in data blob");

        // Starts out as false, so that a failed query below cannot grant access.
        bool member = false;
        try {
            auto st = conn.prepare("SELECT COUNT(*) FROM channel_members WHERE channel_id = ?1 AND user_id = ?2");
            st.bind_u64(1, *channel_id).bind_u64(2, *caller);
            member = st.step() && st.get_int64(0) > 0;
        } catch (const db::DbError&) {
            // A membership that cannot be confirmed is no membership.
        }
        // The files a deleted ticket left follow the read rule of its other leftovers.
        if (!member && !channel::load(conn, *channel_id)) member = channel::readable(conn, caller, *channel_id);
        if (!member) throw RpcError::permission_denied("Not a member of attachment " + std::to_string(id) + "'s channel");
    });
}

// ---- methods ----

json upload(AppState& state, json params) {
    // The key's presence alone is refused, even with a null value, so an old client gets a clear
    // error and not a silently unclaimed upload.
    if (params.is_object() && params.contains("message_id"))
        throw RpcError::validation(
            "attachment.upload no longer accepts message_id \xE2\x80\x94 upload first, then claim via "
            "message.send(attachment_ids: [..])",
            json{{"field", "message_id"}, {"reason", "removed_post_b5"}});
    const auto uploader = json_caller(params);
    if (!uploader && !perm::is_dev_mode()) throw RpcError::unauthenticated();
    const std::string* filename = string_param(params, "filename");
    if (!filename)
        throw RpcError::invalid_field("filename is required and must be a string", "filename", "missing_or_wrong_type");
    const std::string* data = string_param(params, "data");
    if (!data) throw RpcError::invalid_field("data (base64) is required and must be a string", "data", "missing_or_wrong_type");
    const std::string* mime = string_param(params, "mime_type");
    const std::string mime_type = mime ? *mime : DEFAULT_MIME;
    // Without a workspace the id is 0, and the blob's key then starts with "attachments/0/".
    const uint64_t workspace_id = id_param(params, "workspace_id").value_or(0);

    storage::Bytes bytes;
    try {
        bytes = decode_base64(*data);
    } catch (const Base64Error& e) {
        throw RpcError::invalid_field(std::string("data is not valid base64: ") + e.what(), "data", "invalid_base64");
    }
    // Checks the decoded bytes; the base64 text is about a third longer.
    validation::validate_attachment_size(bytes.size());
    // Checked before the first write, so a refused name leaves nothing behind.
    const std::string segment = sanitize_attachment_filename(*filename);
    if (segment.empty())
        throw RpcError::invalid_field("filename is empty after sanitisation", "filename", "all_characters_stripped");
    // Taken once, so the created_at column and the record's created_at agree.
    const std::string now = now_text();

    // The blob is written before the job, and put in place by the commit that adds its row.
    std::optional<storage::Staged> blob;
    try {
        blob.emplace(*state.storage, state.storage->stage(bytes));
    } catch (const errors::Error& e) {
        throw RpcError::internal(e.context("attachment upload: blob write failed"));
    }
    // The row is inserted first because both the storage key and the record contain the id that
    // the insert assigns; the update then fills in the record. Both statements belong to one job.
    return with_write(state, "attachment.upload", [&](db::Job& job) {
        db::Connection& c = job.conn();
        c.prepare("INSERT INTO attachments (message_id, data, created_at) VALUES (NULL, ?1, ?2)").bind(1, "").bind(2, now).run();
        const auto id = static_cast<uint64_t>(c.last_insert_rowid());
        const std::string key =
            "attachments/" + std::to_string(workspace_id) + "/" + std::to_string(id) + "/" + segment;
        // `filename` keeps the name as the client sent it, for display. Only the last segment of
        // storage_path uses the sanitised form.
        const json rec = {
            {"created_at", now},
            {"filename", *filename},
            {"id", id},
            {"message_id", nullptr},
            {"mime_type", mime_type},
            {"size_bytes", bytes.size()},
            {"storage_path", key},
            {"uploaded_by", uploader ? json(*uploader) : json(nullptr)},
            {"workspace_id", workspace_id},
        };
        write_record(c, "UPDATE attachments SET data = ?1 WHERE id = ?2", id, rec);
        try {
            job.move_after_commit(blob->release(), key);
        } catch (const errors::Error& e) {
            throw RpcError::internal(e.context("attachment " + std::to_string(id) + ": blob write failed"));
        }
        return rec;
    });
}

json get(AppState& state, json params) {
    const uint64_t id = require_attachment_id(params);
    const auto caller = json_caller(params);
    const auto include = params.is_object() ? params.find("include_data") : params.end();
    // Only the JSON value true asks for the content; 1 or "true" counts as no.
    const bool with_data = include != params.end() && include->is_boolean() && include->get<bool>();
    // The row and the blob of one commit: a commit puts its blobs in place under the gate, held
    // here only until the blob is open.
    std::shared_lock<storage::FileGate> gate;
    // Taken before the row is read, not just before the blob is opened. Otherwise a commit could
    // change the blobs between the two steps, and the record would not match its file.
    if (with_data) gate = std::shared_lock<storage::FileGate>(state.storage->gate());
    const std::string text = guarded("attachment.get", [&] {
        auto g = state.db->read();
        check_attachment_access(*g, caller, id);
        auto t = single_text(*g, SELECT_ATTACHMENT, id);
        // Needed in addition to the access check, which in development mode without a caller
        // returns before it looks for the row.
        if (!t) throw RpcError::not_found(not_found_text(id));
        return std::move(*t);
    });
    auto rec = parse_record(text);
    if (!rec) throw RpcError::internal("attachment " + std::to_string(id) + ": stored data is not JSON");
    const auto key = with_data ? storage_path_of(*rec) : std::nullopt;
    // Without include_data, or when the record names no path, the reply is the bare record.
    // Returning here also means that the unlock() below is reached only with the lock held;
    // std::shared_lock throws when it unlocks a mutex it does not own.
    if (!key) return std::move(*rec);

    const auto read_failed = [&](const errors::Error& e) {
        return RpcError::internal(e.context("attachment " + std::to_string(id) + ": blob read failed"));
    };
    storage::OpenBlob file;
    try {
        file = state.storage->open_read(*key);
    } catch (const errors::Error& e) {
        throw read_failed(e);
    }
    gate.unlock();  // the open blob stays readable whatever is committed next
    storage::Bytes bytes;
    try {
        bytes = file.read_all();
    } catch (const errors::Error& e) {
        throw read_failed(e);
    }
    file.reset();
    (*rec)["data"] = encode_base64(bytes);
    return std::move(*rec);
}

json del(AppState& state, json params) {
    const uint64_t id = require_attachment_id(params);
    const auto caller = json_caller(params);
    // The access check, the deletion and the activity row share one job, so the right to delete is
    // judged on the same state that the deletion changes.
    const int64_t deleted = with_write(state, "attachment.delete", [&](db::Job& job) {
        db::Connection& c = job.conn();
        check_attachment_access(c, caller, id);
        std::optional<std::string> key;
        try {
            if (auto t = single_text(c, SELECT_ATTACHMENT, id))
                if (auto rec = parse_record(*t)) key = storage_path_of(*rec);
        } catch (const db::DbError&) {
            // Without its key the blob stays; the row still goes.
        }
        c.prepare("DELETE FROM attachments WHERE id = ?1").bind_u64(1, id).run();
        const int64_t n = c.changes();
        // Logged even when no row was affected, which `affected` then shows as 0.
        log_activity_or_warn(c, std::nullopt, caller, "attachment.delete", json{{"affected", n}, {"id", id}});
        // The blob goes once the row's deletion is durable; a failure leaves a blob no row names.
        if (key && n > 0) job.remove_after_commit(*key);
        return n;
    });
    return json{{"deleted", deleted != 0}};
}

// Checks the permission in a job of its own before anything is deleted, then cleans up in
// run_cleanup()'s batches, then logs the counts. When the cleanup throws, no activity row is
// written.
json cleanup_pending(AppState& state, json params) {
    const auto caller = json_caller(params);
    with_write(state, "attachment.cleanup_pending",
              [&](db::Connection& c) { perm::check_permission(c, caller, "attachment.cleanup_pending", std::nullopt); });
    const uint64_t older_than_secs = id_param(params, "older_than_secs").value_or(DEFAULT_CLEANUP_AGE_SECS);
    const CleanupCounts n = run_cleanup(state, older_than_secs);
    const json result = {
        {"deleted_rows", n.deleted_rows}, {"files_removed", n.files_removed}, {"older_than_secs", older_than_secs}};
    with_write(state, "attachment.cleanup_pending", [&](db::Connection& c) {
        log_activity_or_warn(c, std::nullopt, caller, "attachment.cleanup_pending", result);
    });
    return result;
}

// ---- clean-up ----

std::optional<std::string> cleanup_cutoff_text(int64_t now_secs, uint64_t older_than_secs) {
    // The age must fit a signed 64-bit number before the cast. The next test rearranges now -
    // older so that the check itself cannot overflow: `older` is not negative, so adding it to the
    // minimum stays in range.
    if (older_than_secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    const auto older = static_cast<int64_t>(older_than_secs);
    if (now_secs < std::numeric_limits<int64_t>::min() + older) return std::nullopt;
    const int64_t t = now_secs - older;
    int64_t days = t / 86400;
    int64_t rest = t % 86400;
    // The remainder of a negative time is negative, so a day is borrowed. One second before the
    // epoch gives days 0 and rest -1, then days -1 and rest 86399: "1969-12-31 23:59:59".
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    // The magnitude is computed in unsigned arithmetic, where negation cannot overflow. The sign
    // is printed apart so that it does not use up one of the four padded digits.
    const uint64_t abs_year = year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
    return fmt::format("{}{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year < 0 ? "-" : "", abs_year, month, day, rest / 3600,
                       rest / 60 % 60, rest % 60);
}

// Selects the candidates once, then deletes them in batches, each a write job of its own. A failed
// batch is logged and the next one still runs, so the counts can be lower than the number of
// candidates.
CleanupCounts run_cleanup(AppState& state, uint64_t older_than_secs) {
    const auto cutoff = cleanup_cutoff_text(now_unix_secs(), older_than_secs);
    if (!cutoff) throw RpcError::invalid_field("older_than_secs is out of range", "older_than_secs", "out_of_range");
    const std::vector<PendingEntry> entries = select_pending_before(state, *cutoff);

    CleanupCounts n;
    // Shared with the after-commit work, which must not point into this frame.
    const auto removed = std::make_shared<uint64_t>(0);
    for (size_t from = 0; from < entries.size(); from += CLEANUP_BATCH) {
        // With 250 candidates the batches are 0 to 100, 100 to 200 and 200 to 250, the upper end
        // excluded.
        const size_t to = std::min(entries.size(), from + CLEANUP_BATCH);
        // The rows go first, with the commit, and their blobs after it: a crash in between leaves a
        // blob without a row (waste), never a claimable upload without its blob. Each statement
        // re-checks that the upload is still pending, so a comment that claimed it since the
        // selection keeps it, blob included.
        try {
            // The batch's count is added when with_write() returns it, so a batch that throws adds
            // nothing.
            n.deleted_rows += with_write(state, "attachment cleanup", [&](db::Job& job) {
                uint64_t deleted = 0;
                for (size_t i = from; i < to; ++i) {
                    const PendingEntry& e = entries[i];
                    int64_t changed = 0;
                    try {
                        // A database error on one row is caught inside the loop, logged and
                        // skipped, and the remaining rows of the batch are still tried.
                        changed = job.part([&] {
                            job->prepare("DELETE FROM attachments WHERE id = ?1 AND message_id IS NULL")
                                .bind_u64(1, e.id)
                                .run();
                            return job->changes();
                        });
                    } catch (const db::DbError& err) {
                        log_db_delete_failure(e.id, err.what());
                        continue;
                    }
                    // No row changed: the upload was claimed or deleted since the selection, so
                    // its blob must stay out of the work queued below.
                    if (changed == 0) continue;
                    ++deleted;
                    if (!e.key) continue;
                    // The id and key are copied, because `entries` belongs to this call's frame.
                    // `state` is captured by reference and must outlive the queued work.
                    job.after_commit([&state, removed, id = e.id, key = *e.key] {
                        if (remove_pending_blob(state, id, key)) ++*removed;
                    });
                    // Also settles a put of this blob still owed by the writer, which would bring it back.
                    job.remove_after_commit(*e.key);
                }
                return deleted;
            });
        } catch (const RpcError& err) {
            // The batch did not commit: none of its rows went.
            for (size_t i = from; i < to; ++i) log_db_delete_failure(entries[i].id, err.cause().chain_text());
        }
    }
    // Counts the blobs whose removal succeeded, so it may be lower than deleted_rows when a row
    // had no key, its blob was already gone or storage failed.
    n.files_removed = *removed;
    return n;
}

void spawn_cleanup_task(AppStatePtr state, const boost::asio::any_io_executor& ex) {
    // The closure takes over `state`, so the hourly runs do not depend on the caller's copy.
    panic_guard::spawn_periodic(ex, "attachment_cleanup", std::chrono::seconds(3600), [state = std::move(state)] {
        try {
            const CleanupCounts n = run_cleanup(*state, DEFAULT_CLEANUP_AGE_SECS);
            // A run that removed nothing writes no log line.
            if (n.deleted_rows > 0 || n.files_removed > 0)
                logging::info(TARGET, "attachment cleanup tick",
                              {{"deleted_rows", std::to_string(n.deleted_rows)},
                               {"removed_files", std::to_string(n.files_removed)}});
        } catch (const RpcError& e) {
            // Caught here so that the orphan sweep below still runs when the cleanup of pending
            // rows fails.
            logging::warn(TARGET, "attachment cleanup failed", {{"error", e.display()}});
        }
        // What writes cut short left (and blobs a failed deletion above left): files no row names.
        cleanup::remove_orphan_files(*state, DEFAULT_CLEANUP_AGE_SECS);
    });
}

}  // namespace handlers::attachment
