#include "handlers/attachment.hpp"

#include "handlers/params.hpp"
#include "handlers/records.hpp"

namespace handlers::attachment {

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
        auto& list = out[std::to_string(*id)];
        if (list.is_null()) list = json::array();
        list.push_back(std::move(*rec));
    }
    return out;
}

namespace {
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

}  // namespace handlers::attachment
