#include "handlers/document.hpp"

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "handlers/activity.hpp"
#include "handlers/attachment.hpp"
#include "handlers/handlers.hpp"
#include "handlers/inputs.hpp"
#include "handlers/params.hpp"
#include "handlers/permissions.hpp"
#include "handlers/records.hpp"
#include "json_text.hpp"
#include "log.hpp"
#include "openrpc/transport.hpp"
#include "rpc_error.hpp"
#include "storage.hpp"
#include "validation.hpp"

namespace handlers::document {
namespace {

using namespace handlers::params;
using namespace handlers::records;
using handlers::activity::log_activity_or_warn;
namespace perm = handlers::permissions;

constexpr std::string_view TARGET = "mirn_tavrin_server::handlers::document";
constexpr const char* SELECT_DOCUMENT = "SELECT data FROM documents WHERE id = ?1";
constexpr const char* UPDATE_DOCUMENT = "UPDATE documents SET data = ?1 WHERE id = ?2";

RpcError no_such_row(uint64_t id) { return RpcError::internal("document " + std::to_string(id) + ": no such row"); }
// The stored record of document `id`. Documents have no not-found answer: an unknown id fails
// like any other read.
json load(db::Connection& c, uint64_t id) {
    auto doc = read_object(c, SELECT_DOCUMENT, id, "document");
    if (!doc) throw no_such_row(id);
    return std::move(*doc);
}
// The same, kept as its stored text, for an answer that is the record.
StoredRecord load_stored(db::Connection& c, uint64_t id) {
    auto doc = read_stored(c, SELECT_DOCUMENT, id, "document");
    if (!doc) throw no_such_row(id);
    return std::move(*doc);
}

// The body key a stored record names, if it names one.
std::optional<std::string> body_key(const json& doc) {
    auto it = doc.find("storage_path");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
std::optional<std::string> body_key(const StoredRecord& doc) {
    // A key without escapes is its text between the quotes.
    std::string_view text;
    if (doc.written_member("storage_path", text) == StoredRecord::Known::Present && text.size() >= 2 &&
        text.front() == '"' && text.find('\\') == std::string_view::npos)
        return std::string(text.substr(1, text.size() - 2));
    auto key = doc.value("storage_path");
    if (!key || !key->is_string()) return std::nullopt;
    return key->get<std::string>();
}

// A body as the JSON string of its content: quoted and escaped as dump() writes a string, with
// ill-formed UTF-8 replaced as utf8_lossy() replaces it. A well-formed body takes one pass.
std::string content_text(std::string_view body) {
    std::string out;
    out.reserve(body.size() + 2);
    if (!json_text::append_valid_string(out, body))
        json_text::append_valid_string(out, openrpc::transport::utf8_lossy(body));
    return out;
}

// ws_id_u64() of a record kept as its text.
std::optional<uint64_t> workspace_of(const StoredRecord& doc) {
    auto ws = doc.value("workspace_id");
    return ws ? id_from_json(*ws) : std::nullopt;
}

// The body written to a staged file of its own, before the job is submitted: its commit puts it in
// place (move_body). A failure is the internal error of `what`.
storage::Staged stage_body(AppState& state, std::string_view what, const std::string& text) {
    try {
        return storage::Staged(*state.storage, state.storage->stage(storage::Bytes(text.begin(), text.end())));
    } catch (const std::exception& e) {
        throw RpcError::internal(errors::Error(std::string(what) + ": body write failed", {e.what()}));
    }
}

// Has the commit of `job` put the staged body in place as `key`.
void move_body(db::Job& job, std::string_view what, storage::Staged& body, const std::string& key) {
    try {
        job.move_after_commit(body.release(), key);
    } catch (const errors::Error& e) {
        throw RpcError::internal(errors::Error(std::string(what) + ": body write failed", {e.message}));
    }
}

// Outside development mode a reader is a member of the workspace or may change its documents.
bool may_read(db::Connection& c, std::optional<uint64_t> caller, std::optional<uint64_t> ws) {
    if (perm::is_dev_mode()) return true;
    caller = nonzero(caller);
    if (!caller) throw RpcError::unauthenticated();
    if (ws && perm::is_workspace_member(c, *ws, *caller)) return true;
    return perm::permitted(c, caller, "document.update", ws);
}

std::string caller_text(std::optional<uint64_t> caller) { return std::to_string(caller.value_or(0)); }

}  // namespace

json create(AppState& state, json params) {
    auto rec = validation::parse_input<handlers::inputs::DocumentCreate>(std::move(params));
    const uint64_t ws = rec.workspace_id;
    storage::Staged body = stage_body(state, "document.create", rec.content ? rec.content->as_str() : std::string());
    return with_write(state, "document.create", [&](db::Job& job) {
        db::Connection& c = job.conn();
        if (!perm::is_dev_mode()) {
            if (!rec.caller_id) throw RpcError::unauthenticated();
            bool member = false;
            try {
                member = perm::is_workspace_member(c, ws, *rec.caller_id);
            } catch (const db::DbError& e) {
                logging::error(TARGET, "document.create: workspace_members lookup failed",
                               {{"workspace_id", std::to_string(ws)},
                                {"caller_id", std::to_string(*rec.caller_id)},
                                {"error", e.what()}});
                throw;
            }
            if (!member) throw RpcError::permission_denied("Not a member of workspace " + std::to_string(ws));
        }
        const std::string now = now_text();
        json doc = insert_then_write(
            c,
            [&](db::Connection& conn) {
                conn.prepare("INSERT INTO documents (workspace_id, data, created_at) VALUES (?1, ?2, ?3)")
                    .bind_u64(1, ws)
                    .bind(2, "")
                    .bind(3, now)
                    .run();
            },
            [&](db::Connection& conn, uint64_t id) {
                const std::string key = "documents/" + std::to_string(ws) + "/" + std::to_string(id) + ".md";
                json record = {
                    {"id", id},
                    {"workspace_id", ws},
                    {"channel_id", rec.channel_id ? json(*rec.channel_id) : json(nullptr)},
                    {"title", rec.title.as_str()},
                    {"storage_path", key},
                    {"created_by", rec.caller_id    ? json(*rec.caller_id)
                                   : rec.created_by ? json(*rec.created_by)
                                                    : json(nullptr)},
                    {"created_at", now},
                    {"updated_at", now},
                    {"deleted_at", nullptr},
                };
                write_record(conn, UPDATE_DOCUMENT, id, record);
                return record;
            });
        log_activity_or_warn(c, ws, rec.caller_id, "document.create",
                             json{{"channel_id", doc["channel_id"]}, {"id", doc["id"]}, {"title", doc["title"]}});
        move_body(job, "document.create", body, doc["storage_path"].get<std::string>());
        return doc;
    });
}

json get(AppState& state, json params) {
    const uint64_t id = require_id(params, "id");
    const auto caller = loose_caller(params);
    auto include = params.find("include_content");
    const bool with_body = include != params.end() && include->is_boolean() && include->get<bool>();
    // Record and body of one committed version: a commit puts its body in place under the gate,
    // held here only until the body is open (or known to be the one read before).
    std::shared_lock<storage::FileGate> gate;
    if (with_body) gate = std::shared_lock<storage::FileGate>(state.storage->gate());
    // The answer is the stored text, with the body added: the record is not parsed.
    StoredRecord doc = guarded("document.get", [&] {
        auto g = state.db->read();
        StoredRecord doc = load_stored(*g, id);
        if (!may_read(*g, caller, workspace_of(doc)))
            throw RpcError::permission_denied("caller '" + caller_text(caller) + "' may not read document " +
                                              std::to_string(id));
        return doc;
    });
    if (!with_body) return json_text::prewritten(std::move(doc).text());
    auto key = body_key(doc);
    if (!key) return json_text::prewritten(std::move(doc).text());
    // A missing body reads as empty, but it is a fault worth seeing.
    const auto unreadable = [&](const std::exception& e) {
        logging::warn(TARGET, "document.get: body unreadable, answering empty content",
                      {{"id", std::to_string(id)}, {"storage_path", *key}, {"error", e.what()}});
        doc.set("content", "");
    };
    // A body whose newest version is not in place yet is an error: empty content would read as a
    // body, which a client could save back.
    try {
        state.storage->check_not_withheld(*key);
    } catch (const errors::Error& e) {
        throw RpcError::internal(e.context("document " + std::to_string(id) + ": body read failed"));
    }
    // The same file as a recent read: its text as that read made it.
    storage::RecentBlobs& recent = state.storage->recent();
    if (recent.holds(*key)) {
        std::string content;
        if (const auto now = state.storage->stamp(*key); now && recent.append_if(*key, *now, content)) {
            gate.unlock();
            doc.set("content", json_text::prewritten(std::move(content)));
            return json_text::prewritten(std::move(doc).text());
        }
    }
    storage::OpenBlob file;
    try {
        file = state.storage->open_read(*key);
    } catch (const std::exception& e) {
        gate.unlock();
        unreadable(e);
        return json_text::prewritten(std::move(doc).text());
    }
    gate.unlock();  // the open body stays readable whatever is committed next
    try {
        const std::string body = file.read_text();
        std::string content = content_text(body);
        if (body.size() == file.size())
            recent.keep(*key, file.stamp(), content);
        doc.set("content", json_text::prewritten(std::move(content)));
    } catch (const std::exception& e) {
        unreadable(e);
    }
    return json_text::prewritten(std::move(doc).text());
}

json list(AppState& state, json params) {
    const uint64_t ws = require_id(params, "workspace_id");
    const auto caller = loose_caller(params);
    return with_read(state, "document.list", [&](db::Connection& c) {
        if (!may_read(c, caller, ws))
            throw RpcError::permission_denied("caller '" + caller_text(caller) +
                                              "' may not read the documents of workspace " + std::to_string(ws));
        // Newest first; the id orders documents created within the same second.
        auto texts =
            text_list(c, "SELECT data FROM documents WHERE workspace_id = ?1 ORDER BY created_at DESC, id DESC", ws);
        json out = json::array();
        for (auto& doc : parse_list(texts, false)) {
            auto deleted = doc.find("deleted_at");
            if (deleted == doc.end() || deleted->is_null()) out.push_back(std::move(doc));
        }
        return out;
    });
}

json update(AppState& state, json params) {
    auto rec = validation::parse_input<handlers::inputs::DocumentUpdate>(std::move(params));
    std::optional<storage::Staged> body;
    if (rec.content) body.emplace(stage_body(state, "document.update", rec.content->as_str()));
    return with_write(state, "document.update", [&](db::Job& job) {
        db::Connection& c = job.conn();
        json doc = load(c, rec.id);
        const auto ws = ws_id_u64(doc);
        perm::check_permission(c, rec.caller_id, "document.update", ws);

        json changed = json::array();
        if (rec.title) {
            doc["title"] = rec.title->as_str();
            changed.push_back("title");
        }
        if (rec.content) changed.push_back("content");
        doc["updated_at"] = now_text();
        write_record(c, UPDATE_DOCUMENT, rec.id, doc);
        log_activity_or_warn(c, ws, rec.caller_id, "document.update", json{{"changed", changed}, {"id", rec.id}});
        // The new body takes the old one's place with this commit, never before and never after a failed one.
        if (const auto key = body ? body_key(doc) : std::nullopt) move_body(job, "document.update", *body, *key);
        return doc;
    });
}

json del(AppState& state, json params) {
    const auto caller = loose_caller(params);
    const uint64_t id = require_id(params, "id");
    return with_write(state, "document.delete", [&](db::Connection& c) {
        json doc = load(c, id);
        const auto ws = ws_id_u64(doc);
        perm::check_permission(c, caller, "document.delete", ws);
        const std::string now = now_text();
        doc["deleted_at"] = now;
        doc["updated_at"] = now;
        write_record(c, UPDATE_DOCUMENT, id, doc);
        log_activity_or_warn(c, ws, caller, "document.delete", json{{"id", id}});
        return json{{"deleted", true}, {"id", id}};
    });
}

json share(AppState& state, json params) {
    auto rec = validation::parse_input<handlers::inputs::DocumentShare>(std::move(params));
    const json grant = {{"document_id", rec.document_id},
                        {"role", rec.role.value_or(validation::Role::editor()).as_str()},
                        {"user_id", rec.user_id}};
    return with_write(state, "document.share", [&](db::Connection& c) {
        const auto ws = ws_id_u64(load(c, rec.document_id));
        // The check and the write share one hold, so a right withdrawn meanwhile is not used.
        perm::check_permission(c, rec.caller_id, "document.share", ws);
        c.prepare("INSERT OR REPLACE INTO document_collaborators (document_id, user_id, data) VALUES (?1, ?2, ?3)")
            .bind_u64(1, rec.document_id)
            .bind_u64(2, rec.user_id)
            .bind(3, dump(grant))
            .run();
        log_activity_or_warn(c, ws, rec.caller_id, "document.share", grant);
        return grant;
    });
}

}  // namespace handlers::document
