#include "handlers/message.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "handlers/activity.hpp"
#include "handlers/attachment.hpp"
#include "handlers/channel.hpp"
#include "handlers/handlers.hpp"
#include "handlers/inputs.hpp"
#include "handlers/permissions.hpp"
#include "handlers/records.hpp"
#include "rpc_error.hpp"
#include "validation.hpp"

namespace handlers::message {
namespace {

using namespace handlers::params;
using namespace handlers::records;
using fanout::Audience;
using fanout::UserEvent;
using handlers::activity::log_activity_or_warn;
namespace perm = handlers::permissions;

constexpr const char* SELECT_COMMENT = "SELECT data FROM messages WHERE id = ?1";
constexpr const char* UPDATE_COMMENT = "UPDATE messages SET data = ?1 WHERE id = ?2";
// The longest query text; its words are capped as well (SEARCH_WORD_LIMIT).
constexpr size_t SEARCH_QUERY_LIMIT = 1024;
// A phrase is matched by walking the index once for each of its words, so a phrase of one common
// word repeated costs that walk hundreds of times over. Words in a row that anyone searches for
// stay far below this. Even at this cap the worst phrase over the longest comments takes about a
// second of CPU, hence at most two searches of one caller at once.
constexpr size_t SEARCH_WORD_LIMIT = 32;

std::string id_text(uint64_t id) { return std::to_string(id); }

json nullable(std::optional<uint64_t> id) { return id ? json(*id) : json(nullptr); }

bool is_deleted(const json& comment) {
    auto it = comment.find("deleted_at");
    return it != comment.end() && it->is_string();
}

// The ticket a stored comment names; none when its `channel_id` is not a JSON id.
std::optional<uint64_t> ticket_of(const json& comment) { return id_param(comment, "channel_id"); }

// For the statements whose failure leaves the change standing (index rows, look-ups for the log).
template <class F>
void ignoring_failure(F&& statement) {
    try {
        statement();
    } catch (const db::DbError&) {
    }
}

void index_text(db::Connection& c, uint64_t id, const std::string& text) {
    c.prepare("INSERT OR REPLACE INTO messages_fts(rowid, content) VALUES (?1, ?2)").bind_u64(1, id).bind(2, text).run();
}

// The `workspace_id` column of a ticket, for activity rows; none when it cannot be read.
std::optional<uint64_t> ticket_workspace_column(db::Connection& c, uint64_t ticket_id) {
    std::optional<uint64_t> ws;
    ignoring_failure([&] {
        auto st = c.prepare("SELECT workspace_id FROM channels WHERE id = ?1");
        st.bind_u64(1, ticket_id);
        if (st.step()) ws = st.get_u64(0);
    });
    return ws;
}

// SQLite ends a transaction by itself on some errors; statements after that would commit alone.
void require_open(db::Connection& c) {
    if (!c.in_transaction()) throw RpcError::internal(std::string("message.send: the transaction ended early"));
}

// Only a member count above 0 admits; a failed count leaves the decision to the permission check.
bool counted_member(db::Connection& c, uint64_t channel_id, uint64_t user_id) {
    bool member = false;
    ignoring_failure([&] {
        auto st = c.prepare("SELECT COUNT(*) FROM channel_members WHERE channel_id = ?1 AND user_id = ?2");
        st.bind_u64(1, channel_id).bind_u64(2, user_id);
        member = st.step() && st.get_int64(0) > 0;
    });
    return member;
}

// Threads are one level deep and stay in their ticket: the root is a live top-level comment of it.
void require_thread_root(db::Connection& c, uint64_t thread_id, uint64_t channel_id) {
    auto st = c.prepare("SELECT data FROM messages WHERE id = ?1 AND channel_id = ?2 AND thread_id IS NULL");
    st.bind_u64(1, thread_id).bind_u64(2, channel_id);
    bool live = false;
    if (st.step()) {
        auto root = parse_record(st.get_text(0));
        if (!root) throw RpcError::internal("comment " + id_text(thread_id) + ": stored data is not JSON");
        live = !is_deleted(*root);
    }
    if (!live)
        throw RpcError::invalid_field("thread_id " + id_text(thread_id) + " is not a live top-level comment of ticket " +
                                          id_text(channel_id),
                                      "thread_id", "invalid");
}

// Every listed upload is checked before any is claimed, so a refusal leaves all of them pending.
void claim_attachments(db::Connection& c, const std::vector<uint64_t>& ids, uint64_t sender, uint64_t comment_id) {
    std::vector<std::pair<uint64_t, json>> kept;
    for (uint64_t aid : ids) {
        auto rec = read_object(c, "SELECT data FROM attachments WHERE id = ?1 AND message_id IS NULL", aid, "attachment");
        if (!rec)
            throw RpcError::validation(
                "attachment " + id_text(aid) + " is not a pending upload (already claimed or missing)",
                json{{"attachment_id", aid}, {"field", "attachment_ids"}, {"reason", "not_pending"}});
        auto by = id_param(*rec, "uploaded_by");
        if (by && *by != sender)
            throw RpcError::permission_denied("attachment " + id_text(aid) + " was uploaded by a different user");
        kept.emplace_back(aid, std::move(*rec));
    }
    for (auto& [aid, rec] : kept) {
        c.prepare("UPDATE attachments SET message_id = ?1 WHERE id = ?2 AND message_id IS NULL")
            .bind_u64(1, comment_id)
            .bind_u64(2, aid)
            .run();
        rec["message_id"] = comment_id;
        write_record(c, "UPDATE attachments SET data = ?1 WHERE id = ?2", aid, rec);
    }
}

// Only who may read the comment's ticket may change it: its author, or anyone holding `action` in
// the workspace of the ticket (in none once the ticket is deleted). A member removed from a
// private ticket thus loses his old comments there.
void require_author_or_right(db::Connection& c, const json& comment, std::optional<uint64_t> caller,
                             std::string_view action) {
    if (!caller) {
        if (perm::is_dev_mode()) return;
        throw RpcError::unauthenticated();
    }
    const uint64_t ticket_id = ticket_of(comment).value_or(0);
    channel::require_readable(c, caller, ticket_id);
    auto author = comment.find("user_id");
    if (author != comment.end() && id_from_json(*author) == caller) return;
    auto ticket = channel::load(c, ticket_id);
    perm::check_permission(c, caller, action, ticket ? ws_id_u64(*ticket) : std::nullopt);
}

// The pinned live comments of ticket ?1. Rows whose data is not JSON are none of them, rather than
// an error for the whole statement; the same text serves the partial index over pins, which the
// statements name so that the planner never walks the whole ticket instead.
constexpr const char* PINNED_LIVE_OF_TICKET =
    "channel_id = ?1 AND CASE WHEN json_valid(data) THEN json_extract(data, '$.pinned') = 1 AND "
    "json_extract(data, '$.deleted_at') IS NULL ELSE 0 END";

// Pins and unpins are for the ticket's members alone; a right does not stand in for membership.
void require_ticket_member(db::Connection& c, const json& comment, std::optional<uint64_t> caller) {
    if (!caller) {
        if (perm::is_dev_mode()) return;
        throw RpcError::unauthenticated();
    }
    if (!counted_member(c, ticket_of(comment).value_or(0), *caller))
        throw RpcError::permission_denied("not a channel member");
}

// A count that cannot be made lets the pin through: the cap is a tidiness limit, not a guard.
int64_t pins_in(db::Connection& c, uint64_t ticket_id) {
    int64_t n = 0;
    ignoring_failure([&] {
        auto st = c.prepare(std::string("SELECT COUNT(*) FROM messages INDEXED BY idx_messages_pinned WHERE ") + PINNED_LIVE_OF_TICKET);
        st.bind_u64(1, ticket_id);
        if (st.step()) n = st.get_int64(0);
    });
    return n;
}

// message.pin and message.unpin: the same checks, then the mark set or cleared.
json set_pin(AppState& state, const json& params, bool pinned) {
    const char* action = pinned ? "message.pin" : "message.unpin";
    const uint64_t id = require_id(params, "id");
    const auto caller = loose_caller(params);
    return with_write(state, action, [&](db::Connection& c, Events& ev) {
        auto comment = read_object(c, SELECT_COMMENT, id, "comment");
        if (!comment) throw RpcError::not_found("Message " + id_text(id) + " not found");
        require_ticket_member(c, *comment, nonzero(caller));
        const auto ticket = ticket_of(*comment);
        if (pinned) {
            // Re-pinning a pinned comment takes no new place.
            if (comment->value("pinned", json()) != true && pins_in(c, ticket.value_or(0)) >= PIN_CAP)
                throw RpcError::conflict("channel has reached the " + std::to_string(PIN_CAP) +
                                         " pin cap — unpin something first");
            (*comment)["pinned"] = true;
            (*comment)["pinned_by"] = nullable(caller);
        } else {
            (*comment)["pinned"] = false;
            comment->erase("pinned_by");
        }
        write_record(c, UPDATE_COMMENT, id, *comment);  // updated_at stays: a pin is no edit

        log_activity_or_warn(c, ticket ? ticket_workspace_column(c, *ticket) : std::nullopt, caller, action,
                             json{{"channel_id", nullable(ticket)}, {"id", id}});
        if (ticket) ev.add(Audience::Channel{*ticket}, UserEvent::MessagePinUpdated{id, *ticket, pinned});
        return json{{"id", id}, {"pinned", pinned}};
    });
}

// The query as one FTS5 phrase: every double quote doubled, the whole in double quotes, so that
// operators, column filters, wildcards and quotes in it are only text to match. The engine reads
// a query only up to a NUL, which would leave the phrase open; the tokenizer splits words at a
// NUL anyway, so a blank stands in for it.
std::string fts_phrase(const std::string& query) {
    std::string phrase = "\"";
    for (char ch : query) {
        if (ch == '"') phrase += '"';
        phrase += ch == '\0' ? ' ' : ch;
    }
    phrase += '"';
    return phrase;
}

// The words the index makes of `text` with its own tokenizer (the comments' table has the default
// one), counted up to one past `limit`.
size_t index_words(db::Connection& c, std::string_view text, size_t limit) {
    fts5_api* api = nullptr;
    {
        auto st = c.prepare("SELECT fts5(?1)");
        sqlite3_bind_pointer(st.raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        st.step();
    }
    void* user = nullptr;
    fts5_tokenizer kind{};
    if (!api || api->xFindTokenizer(api, "unicode61", &user, &kind) != SQLITE_OK)
        throw db::DbError(SQLITE_ERROR, "the full-text tokenizer is not available");
    Fts5Tokenizer* tokenizer = nullptr;
    if (int rc = kind.xCreate(user, nullptr, 0, &tokenizer); rc != SQLITE_OK)
        throw db::DbError(rc, "the full-text tokenizer could not be made");
    struct Count {
        size_t n, limit;
    } count{0, limit};
    const int rc = kind.xTokenize(tokenizer, &count, FTS5_TOKENIZE_QUERY, text.data(), static_cast<int>(text.size()),
                                  [](void* ctx, int flags, const char*, int, int, int) {
                                      auto* k = static_cast<Count*>(ctx);
                                      if (!(flags & FTS5_TOKEN_COLOCATED)) ++k->n;
                                      return k->n > k->limit ? SQLITE_DONE : SQLITE_OK;
                                  });
    kind.xDelete(tokenizer);
    if (rc != SQLITE_OK && count.n <= limit) throw db::DbError(rc, "the query could not be split into words");
    return count.n;
}

// The page statement with the cursors a call gives, made once for each of the four forms. Newest
// first so that LIMIT keeps the newest; the id orders comments of the same second.
const std::string& list_statement(bool before, bool since_id) {
    static const std::string forms[2][2] = {
        {"SELECT data FROM messages WHERE channel_id = ?1 AND thread_id IS NULL ORDER BY created_at DESC, id DESC LIMIT ?2",
         "SELECT data FROM messages WHERE channel_id = ?1 AND thread_id IS NULL AND id > ?2 ORDER BY created_at DESC, id DESC "
         "LIMIT ?3"},
        {"SELECT data FROM messages WHERE channel_id = ?1 AND thread_id IS NULL AND created_at < ?2 ORDER BY created_at DESC, "
         "id DESC LIMIT ?3",
         "SELECT data FROM messages WHERE channel_id = ?1 AND thread_id IS NULL AND created_at < ?2 AND id > ?3 ORDER BY "
         "created_at DESC, id DESC LIMIT ?4"},
    };
    return forms[before][since_id];
}

// Room for the rows of a short page, so that it grows its lists at most once.
constexpr size_t FEW_ROWS = 64;

}  // namespace

PageText::Values attachment_lists(db::Connection& c, const std::vector<uint64_t>& ids) {
    PageText::Values out;
    if (ids.empty()) return out;
    std::string param = "[";
    for (uint64_t id : ids) {
        if (param.size() > 1) param += ',';
        param += std::to_string(id);
    }
    param += ']';
    auto st = c.prepare(
        "SELECT data FROM attachments WHERE message_id IN (SELECT value FROM json_each(?1)) ORDER BY created_at");
    st.bind(1, param);
    StoredRecord file("{}");
    while (st.step()) {
        file.assign(st, 0);
        if (!file.is_object()) continue;
        const auto id = file.id("message_id");
        if (!id) continue;
        std::string& list = out[*id];
        list += list.empty() ? '[' : ',';
        file.append_text(list);
    }
    for (auto& [id, list] : out) list += ']';
    return out;
}

json send(AppState& state, json params) {
    auto in = validation::parse_input<inputs::MessageSend>(std::move(params));
    json who = json::object();
    if (in.caller_id) who["caller_id"] = *in.caller_id;
    if (in.user_id) who["user_id"] = *in.user_id;
    const uint64_t sender = resolve_self_user_id(who);

    const bool has_files = in.attachment_ids && !in.attachment_ids->empty();
    std::string text;  // a comment of files alone has the empty text
    if (in.content && !validation::trim(*in.content).empty()) {
        try {
            text = validation::MessageContent::from_str(*in.content).into_string();
        } catch (const validation::ValidationError& e) {
            throw RpcError::validation(e.to_string(), json{{"field", e.field()}});
        }
    } else if (!has_files) {
        throw RpcError::invalid_field("message must have content or attachments", "content", "empty_without_attachments");
    }
    if (!nonzero(in.caller_id) && !perm::is_dev_mode()) throw RpcError::unauthenticated();

    // The checks and the writes share one job, so nothing checked can change between.
    return with_write(state, "message.send", [&](db::Connection& c, Events& ev) {
        {
            auto user = c.prepare("SELECT 1 FROM users WHERE id = ?1");
            bind_id_bits(user, 1, sender);
            if (!user.step()) throw RpcError::not_found("User " + id_text(sender) + " not found");
        }
        auto ticket = channel::load(c, in.channel_id);
        if (!ticket) throw RpcError::not_found("Ticket " + id_text(in.channel_id) + " not found");
        if (!counted_member(c, in.channel_id, sender))
            perm::check_permission(c, sender, "message.send", ws_id_u64(*ticket));
        if (in.thread_id) require_thread_root(c, *in.thread_id, in.channel_id);
        const std::string now = now_text();

        db::Transaction tx(c);
        auto insert = c.prepare(
            "INSERT INTO messages (channel_id, thread_id, user_id, created_at, data) VALUES (?1, ?2, ?3, ?4, ?5)");
        insert.bind_u64(1, in.channel_id);
        if (in.thread_id) insert.bind_u64(2, *in.thread_id);
        else insert.bind_null(2);
        insert.bind_u64(3, sender).bind(4, now).bind(5, "").run();
        const auto id = static_cast<uint64_t>(c.last_insert_rowid());
        json comment = {
            {"id", id},
            {"channel_id", in.channel_id},
            {"thread_id", nullable(in.thread_id)},
            {"user_id", sender},
            {"content", text},
            {"edited_at", nullptr},
            {"deleted_at", nullptr},
            {"created_at", now},
            {"updated_at", now},
        };
        write_record(c, UPDATE_COMMENT, id, comment);
        ignoring_failure([&] { index_text(c, id, text); });  // the next start-up fills in a missing row
        require_open(c);
        if (in.attachment_ids) claim_attachments(c, *in.attachment_ids, sender, id);
        attachment::attach_lists(comment, attachment::fetch_attachments_for_messages(c, {id}));
        const auto ws = ticket_workspace_column(c, in.channel_id);
        require_open(c);
        log_activity_or_warn(c, ws, sender, "message.send",
                             json{{"channel_id", in.channel_id}, {"id", id}, {"thread_id", nullable(in.thread_id)}});
        require_open(c);
        tx.commit();

        ev.add(Audience::Channel{in.channel_id}, UserEvent::MessageCreated{comment});
        return comment;
    });
}

json get(AppState& state, json params) {
    const uint64_t id = require_id(params, "id");
    const auto caller = json_caller(params);
    return with_read(state, "message.get", [&](db::Connection& c) {
        auto st = c.prepare("SELECT channel_id, data FROM messages WHERE id = ?1");
        st.bind_u64(1, id);
        if (!st.step()) throw RpcError::not_found("Message " + id_text(id) + " not found");
        const uint64_t channel_id = st.get_u64(0);
        auto comment = parse_record(st.get_text(1));
        if (!comment || !comment->is_object())
            throw RpcError::internal("comment " + id_text(id) + ": stored data is not a JSON object");
        // Whether the caller may read the ticket comes before anything about the comment's state.
        channel::require_readable(c, caller, channel_id);
        if (is_deleted(*comment)) throw RpcError::not_found("Message " + id_text(id) + " has been deleted");
        attachment::attach_lists(*comment, attachment::fetch_attachments_for_messages(c, {id}));
        return std::move(*comment);
    });
}

json list(AppState& state, json params) {
    const uint64_t channel_id = require_id(params, "channel_id");
    const int64_t limit = page_limit(params);
    std::optional<std::string> before;
    if (auto it = params.find("before"); it != params.end() && it->is_string()) before = it->get<std::string>();
    const auto since_id = id_param(params, "since_id");
    const auto caller = json_caller(params);

    return with_read(state, "message.list", [&](db::Connection& c) {
        // An unknown ticket has no comments; a deleted one shows its leftovers to whoever may read them.
        if (!channel::readable(c, caller, channel_id)) return json::array();

        auto st = c.prepare(list_statement(before.has_value(), since_id.has_value()));
        int k = 1;
        bind_id_bits(st, k, channel_id);
        if (before) st.bind(++k, *before);
        if (since_id) bind_id_bits(st, ++k, *since_id);
        st.bind(++k, limit);

        // Built from the stored texts, which already are the answer's JSON: each row is read into
        // the one record and written into the page, which runs oldest first.
        PageText page(PageText::Order::Reversed);
        StoredRecord comment("{}");
        std::vector<uint64_t> ids;
        ids.reserve(FEW_ROWS);
        while (st.step()) {
            comment.assign(st, 0);
            if (!comment.is_json() || comment.is_deleted()) continue;
            const auto id = comment.id();
            if (!id) {
                page.add(comment);
                continue;
            }
            page.add(comment, "attachments", *id);
            ids.push_back(*id);
        }
        std::reverse(ids.begin(), ids.end());
        return std::move(page).take(attachment_lists(c, ids), "[]");
    });
}

json update(AppState& state, json params) {
    auto in = validation::parse_input<inputs::MessageUpdate>(std::move(params));
    return with_write(state, "message.update", [&](db::Connection& c, Events& ev) {
        auto comment = read_object(c, SELECT_COMMENT, in.id, "comment");
        if (!comment) throw RpcError::not_found("Message " + id_text(in.id) + " not found");
        // Access first: whoever may not change the comment learns nothing of its state.
        require_author_or_right(c, *comment, nonzero(in.caller_id), "message.update");
        if (is_deleted(*comment)) throw RpcError::not_found("Message " + id_text(in.id) + " has been deleted");

        const std::string now = now_text();
        (*comment)["content"] = in.content.as_str();
        (*comment)["edited_at"] = now;
        (*comment)["updated_at"] = now;
        write_record(c, UPDATE_COMMENT, in.id, *comment);
        ignoring_failure([&] { index_text(c, in.id, in.content.as_str()); });

        if (auto ticket = ticket_of(*comment)) ev.add(Audience::Channel{*ticket}, UserEvent::MessageUpdated{*comment});
        return std::move(*comment);
    });
}

json del(AppState& state, json params) {
    const auto caller = loose_caller(params);
    const uint64_t id = require_id(params, "id");
    return with_write(state, "message.delete", [&](db::Connection& c, Events& ev) {
        auto comment = read_object(c, SELECT_COMMENT, id, "comment");
        if (!comment) throw RpcError::not_found("Comment " + id_text(id) + " not found");
        // An already deleted comment goes through again: a repeated deletion is not an error.
        require_author_or_right(c, *comment, nonzero(caller), "message.delete");

        const std::string now = now_text();
        (*comment)["deleted_at"] = now;
        (*comment)["updated_at"] = now;
        write_record(c, UPDATE_COMMENT, id, *comment);
        ignoring_failure([&] { c.prepare("DELETE FROM messages_fts WHERE rowid = ?1").bind_u64(1, id).run(); });

        const auto ticket = ticket_of(*comment);
        log_activity_or_warn(c, ticket ? ticket_workspace_column(c, *ticket) : std::nullopt, caller, "message.delete",
                             json{{"channel_id", nullable(ticket)}, {"id", id}});
        if (ticket) ev.add(Audience::Channel{*ticket}, UserEvent::MessageDeleted{id, *ticket});
        return json{{"deleted", true}, {"id", id}};
    });
}

json pin(AppState& state, json params) { return set_pin(state, params, true); }

json unpin(AppState& state, json params) { return set_pin(state, params, false); }

json list_pinned(AppState& state, json params) {
    const uint64_t channel_id = require_id(params, "channel_id");
    const auto caller = loose_caller(params);
    return with_read(state, "message.list_pinned", [&](db::Connection& c) {
        if (!channel::readable(c, caller, channel_id)) return json::array();  // an unknown ticket has no pins
        const std::string sql = std::string("SELECT data FROM messages INDEXED BY idx_messages_pinned WHERE ") + PINNED_LIVE_OF_TICKET +
                                " ORDER BY created_at DESC, id DESC LIMIT " + std::to_string(PIN_CAP);
        std::vector<StoredRecord> pins;
        for (auto& text : text_list(c, sql, channel_id))
            if (StoredRecord comment(std::move(text)); comment.is_json()) pins.push_back(std::move(comment));
        return prewritten_array(pins);
    });
}

std::string search_statement(bool in_workspace, bool for_caller) {
    // Deleted comments are left out before LIMIT, so that they take no place in the page. FTS5
    // ranks every match (the order needs every score) and hands them over best first; the joins
    // and the live test then stop at the page.
    std::string sql = "SELECT m.data FROM messages_fts fts JOIN messages m ON m.id = fts.rowid";
    if (in_workspace) sql += " JOIN channels c ON c.id = m.channel_id";
    if (for_caller) sql += " JOIN channel_members cm ON cm.channel_id = m.channel_id AND cm.user_id = ?4";
    sql += " WHERE messages_fts MATCH ?1";
    if (in_workspace) sql += " AND c.workspace_id = ?2";
    sql += " AND " + db::live_comment("m") + " ORDER BY fts.rank LIMIT ?3";
    return sql;
}

json search(AppState& state, json params) {
    const auto query = text_param(params, "query");
    if (!query) throw RpcError::invalid_field("query required", "query", "missing");
    if (query->size() > SEARCH_QUERY_LIMIT)
        throw RpcError::invalid_field("query too long (max " + std::to_string(SEARCH_QUERY_LIMIT) + " bytes)", "query",
                                      "too_long");
    const auto caller = loose_caller(params);  // 0 is a caller here: the tickets of user 0
    const int64_t limit = page_limit(params);
    const auto ws = id_param(params, "workspace_id");

    return with_read(state, "message.search", "query", [&](db::Connection& c) {
        const std::string phrase = fts_phrase(*query);
        // The quotes around the phrase and doubled inside it split words as the query's own quotes do.
        if (index_words(c, phrase, SEARCH_WORD_LIMIT) > SEARCH_WORD_LIMIT)
            throw RpcError::invalid_field("query has too many words (max " + std::to_string(SEARCH_WORD_LIMIT) + ")",
                                          "query", "too_many_words");
        // A caller's hits are those of tickets he has a member row of: the read rule admits them,
        // the tickets' deleted leftovers included.
        auto st = c.prepare(search_statement(ws.has_value(), caller.has_value()));
        st.bind(1, phrase).bind(3, limit);
        if (ws) bind_id_bits(st, 2, *ws);
        if (caller) bind_id_bits(st, 4, *caller);

        PageText page;
        StoredRecord comment("{}");
        while (st.step()) {
            comment.assign(st, 0);
            if (comment.is_json() && !comment.is_deleted()) page.add(comment);
        }
        return std::move(page).take();
    });
}

}  // namespace handlers::message
