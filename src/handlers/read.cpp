#include "handlers/read.hpp"

#include <string>

#include "app_state.hpp"
#include "fanout.hpp"
#include "handlers/handlers.hpp"
#include "handlers/params.hpp"
#include "handlers/records.hpp"
#include "rpc_error.hpp"

namespace handlers::read {

json get(AppState& state, json params) {
    const uint64_t channel_id = params::require_u64(params, "channel_id");
    const uint64_t user = resolve_self_user_id(params);
    return with_read(state, "read.get", [&](db::Connection& c) {
        auto st = c.prepare("SELECT data FROM read_cursors WHERE channel_id = ?1 AND user_id = ?2");
        st.bind_u64(1, channel_id).bind_u64(2, user);
        if (!st.step())
            return json{{"channel_id", channel_id}, {"last_read_at", nullptr}, {"last_read_msg", nullptr},
                        {"user_id", user}};
        auto rec = records::parse_record(st.get_text(0));
        if (!rec) throw RpcError::internal("read cursor of ticket " + std::to_string(channel_id) + ": stored data is not JSON");
        return std::move(*rec);
    });
}

json mark(AppState& state, json params) {
    const uint64_t channel_id = params::require_u64(params, "channel_id");
    const uint64_t user = resolve_self_user_id(params);
    const auto last_read_msg = params::id_param(params, "last_read_msg");
    const json record = {{"channel_id", channel_id},
                         {"last_read_at", records::now_text()},
                         {"last_read_msg", last_read_msg ? json(*last_read_msg) : json(nullptr)},
                         {"user_id", user}};
    return with_write(state, "read.mark", [&](db::Connection& c, Events& events) {
        c.prepare("INSERT INTO read_cursors (channel_id, user_id, data) VALUES (?1, ?2, ?3)\n"
                  "    ON CONFLICT(channel_id, user_id) DO UPDATE SET data = ?3")
            .bind_u64(1, channel_id)
            .bind_u64(2, user)
            .bind(3, records::dump(record))
            .run();
        events.add(fanout::Audience::User{user}, fanout::UserEvent::ReadUpdated{user, channel_id, last_read_msg});
        return record;
    });
}

std::string unread_counts_statement() {
    // The caller's memberships drive the join (CROSS JOIN fixes the order); per ticket three look-ups
    // in tables the writes keep (db.cpp): the ticket's open-ticket index entry, the cursor's count of
    // read comments and the ticket's count of live top-level ones. No record is read, so the cost
    // follows the caller's tickets alone. Without a cursor, everything from id 1 on is unread.
    return "SELECT cm.channel_id,\n"
           "       COALESCE(t.live, 0) - COALESCE(k.read_live, t.nonpositive, 0) AS unread,\n"
           "       k.user_id IS NOT NULL AND k.last_read IS NULL AS unreadable\n"
           "  FROM channel_members cm\n"
           "  CROSS JOIN channels c INDEXED BY idx_channels_open ON c.id = cm.channel_id\n"
           "  LEFT JOIN read_cursor_counts k ON k.user_id = cm.user_id AND k.channel_id = cm.channel_id\n"
           "  LEFT JOIN channel_top_counts t ON t.channel_id = cm.channel_id\n"
           " WHERE cm.user_id = ?1 AND c.workspace_id = ?2 AND " + db::open_channel("c");
}

json unread_counts(AppState& state, json params) {
    const uint64_t workspace_id = params::require_u64(params, "workspace_id");
    const uint64_t user = resolve_self_user_id(params);
    return with_read(state, "read.unread_counts", [&](db::Connection& c) {
        auto st = c.prepare(unread_counts_statement());
        st.bind_u64(1, user).bind_u64(2, workspace_id);
        json out = json::object();
        while (st.step()) {
            if (st.get_int64(2) != 0)
                throw RpcError::internal("read cursor of ticket " + std::to_string(st.get_int64(0)) +
                                         ": stored data is not JSON");
            out[std::to_string(st.get_int64(0))] = st.get_int64(1);
        }
        return out;
    });
}

}  // namespace handlers::read
