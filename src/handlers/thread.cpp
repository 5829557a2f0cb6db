#include "handlers/thread.hpp"

#include <string>
#include <vector>

#include "app_state.hpp"
#include "handlers/channel.hpp"
#include "handlers/message.hpp"
#include "handlers/handlers.hpp"
#include "handlers/params.hpp"
#include "handlers/records.hpp"

namespace handlers::thread {
namespace {

// An unknown ticket answers nothing, as it always has; a known or deleted one needs the read rule.
bool readable(db::Connection& c, const json& params, uint64_t channel_id) {
    return channel::readable(c, params::json_caller(params), channel_id);
}

}  // namespace

std::string list_statement() {
    // The roots that have live replies come in answer order from the reply counts that the
    // triggers on `messages` keep (db.cpp), then one look-up per root (CROSS JOIN keeps that
    // order): the cost follows the answer, not the ticket's comments or replies. Whether the root
    // is deleted is read from its record by live_root().
    return "SELECT m.data, t.replies\n"
           "  FROM thread_replies t INDEXED BY idx_thread_replies_order\n"
           "  CROSS JOIN messages m ON m.id = t.root_id\n"
           " WHERE t.channel_id = ?1 AND m.channel_id = ?1 AND m.thread_id IS NULL\n"
           " ORDER BY t.created_at DESC, t.root_id DESC";
}

namespace {
// json_extract(data, '$.deleted_at') IS NULL. A record as the server writes it answers from its
// own text; any other is asked of SQLite, so that odd records keep their old answer and a root
// that is not JSON still fails the call.
bool live_root(db::Connection& c, const records::StoredRecord& root, const db::Statement& row) {
    std::string_view deleted;
    switch (root.written_member("deleted_at", deleted)) {
        case records::StoredRecord::Known::Absent: return true;
        case records::StoredRecord::Known::Present: return deleted == "null";
        case records::StoredRecord::Known::No: break;
    }
    auto st = c.prepare("SELECT json_extract(?1, '$.deleted_at') IS NULL");
    st.bind(1, row.get_text(0));
    return st.step() && st.get_int64(0) != 0;
}
}  // namespace

json list(AppState& state, json params) {
    const uint64_t channel_id = params::require_u64(params, "channel_id");
    return with_read(state, "thread.list", [&](db::Connection& c) {
        if (!readable(c, params, channel_id)) return json::array();
        auto st = c.prepare(list_statement());
        st.bind_u64(1, channel_id);
        // Ten thousand roots are ten thousand rows: each is read into the one record and written
        // straight into the page.
        records::StoredRecord root("{}");
        records::PageText page;
        while (st.step()) {
            root.assign(st, 0);
            if (!live_root(c, root, st)) continue;
            if (!root.is_object()) root.assign("{}");
            root.set("reply_count", st.get_int64(1));
            page.add(root);
        }
        return std::move(page).take();
    });
}

json replies(AppState& state, json params) {
    const uint64_t thread_id = params::require_u64(params, "thread_id");
    const int64_t limit = params::page_limit(params);
    return with_read(state, "thread.replies", [&](db::Connection& c) {
        // Threads never leave their ticket, so the root's ticket decides who may read them.
        auto root = c.prepare("SELECT channel_id FROM messages WHERE id = ?1");
        root.bind_u64(1, thread_id);
        if (!root.step() || !readable(c, params, root.get_u64(0))) return json::array();

        auto st = c.prepare("SELECT data FROM messages WHERE thread_id = ?1 ORDER BY created_at ASC LIMIT ?2");
        st.bind_u64(1, thread_id).bind(2, limit);
        // As message.list builds its page, in the statement's order.
        records::PageText page;
        records::StoredRecord reply("{}");
        std::vector<uint64_t> ids;
        while (st.step()) {
            reply.assign(st, 0);
            if (!reply.is_json() || reply.is_deleted()) continue;
            const auto id = reply.id();
            if (!id) {
                page.add(reply);
                continue;
            }
            page.add(reply, "attachments", *id);
            ids.push_back(*id);
        }
        return std::move(page).take(message::attachment_lists(c, ids), "[]");
    });
}

}  // namespace handlers::thread
