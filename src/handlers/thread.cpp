#include "handlers/thread.hpp"

#include <vector>

#include "app_state.hpp"
#include "handlers/attachment.hpp"
#include "handlers/channel.hpp"
#include "handlers/handlers.hpp"
#include "handlers/params.hpp"
#include "handlers/records.hpp"

namespace handlers::thread {
namespace {

// An unknown ticket answers nothing, as it always has; a known one needs the read rule.
bool readable(db::Connection& c, const json& params, uint64_t channel_id) {
    auto ticket = channel::load(c, channel_id);
    if (!ticket) return false;
    channel::require_read(c, params::json_caller(params), channel_id, *ticket);
    return true;
}

bool is_deleted(const json& rec) {
    auto it = rec.find("deleted_at");
    return it != rec.end() && it->is_string();
}

}  // namespace

json list(AppState& state, json params) {
    const uint64_t channel_id = params::require_u64(params, "channel_id");
    return guarded("thread.list", [&] {
        auto g = state.db->read();
        db::Connection& c = *g;
        json out = json::array();
        if (!readable(c, params, channel_id)) return out;
        auto st = c.prepare(
            "SELECT m.data, (SELECT COUNT(*) FROM messages r WHERE r.thread_id = m.id AND "
            "json_extract(r.data, '$.deleted_at') IS NULL) AS reply_count\n"
            "  FROM messages m\n"
            " WHERE m.channel_id = ?1 AND m.thread_id IS NULL\n"
            "   AND json_extract(m.data, '$.deleted_at') IS NULL\n"
            "   AND EXISTS (SELECT 1 FROM messages r WHERE r.thread_id = m.id AND "
            "json_extract(r.data, '$.deleted_at') IS NULL)\n"
            " ORDER BY m.created_at DESC");
        st.bind_u64(1, channel_id);
        while (st.step()) {
            json root = records::parse_record(st.get_text(0)).value_or(json::object());
            if (!root.is_object()) root = json::object();
            root["reply_count"] = st.get_int64(1);
            out.push_back(std::move(root));
        }
        return out;
    });
}

json replies(AppState& state, json params) {
    const uint64_t thread_id = params::require_u64(params, "thread_id");
    const int64_t limit = params::page_limit(params);
    return guarded("thread.replies", [&] {
        auto g = state.db->read();
        db::Connection& c = *g;
        json out = json::array();
        // Threads never leave their ticket, so the root's ticket decides who may read them.
        auto root = c.prepare("SELECT channel_id FROM messages WHERE id = ?1");
        root.bind_u64(1, thread_id);
        if (!root.step() || !readable(c, params, root.get_u64(0))) return out;

        auto st = c.prepare("SELECT data FROM messages WHERE thread_id = ?1 ORDER BY created_at ASC LIMIT ?2");
        st.bind_u64(1, thread_id).bind(2, limit);
        std::vector<uint64_t> ids;
        while (st.step()) {
            auto rec = records::parse_record(st.get_text(0));
            if (!rec || is_deleted(*rec)) continue;
            if (auto id = params::as_id(rec->is_object() ? rec->value("id", json()) : json())) ids.push_back(*id);
            out.push_back(std::move(*rec));
        }
        attachment::attach_lists(out, attachment::fetch_attachments_for_messages(c, ids));
        return out;
    });
}

}  // namespace handlers::thread
