// Changes to a comment refused for access, black-box behind the identity proxy: the refusal is the
// same whether the comment is live or deleted, so that nobody without access learns its state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comment_fixture.hpp"

namespace {

using commenttest::Desk;
using commenttest::error_of;
using commenttest::Mode;
using json = nlohmann::json;

// Ann posts one comment to keep and one to delete in an open and in a private ticket, then bob,
// eve and a call without a caller try five changing methods on both. The reply for the live
// comment sets the standard: if it is a refusal, the deleted one must get the same. The deletions
// have to come before these attempts, and the stored rows are read after them to show that no edit
// got through.
TEST(CommentAccess, RefusalsDoNotTellADeletedCommentFromALiveOne) {
    Desk d(Mode::Proxy);
    const uint64_t ann = d.person("ann"), bob = d.person("bob"), eve = d.person("eve");
    const uint64_t open = d.ticket({ann, bob});
    // Ann is the only member here, so bob is outside this ticket too.
    const uint64_t hidden = d.ticket({ann}, true);
    auto post = [&](uint64_t ticket, const std::string& text) {
        return Desk::ok(d.call(ann, "message.send", {{"channel_id", ticket}, {"content", text}}))["id"].get<uint64_t>();
    };
    struct Pair {
        const char* ticket;
        uint64_t live, deleted;
    };
    const std::vector<Pair> pairs = {{"open ticket", post(open, "live"), post(open, "gone")},
                                     {"private ticket", post(hidden, "live"), post(hidden, "gone")}};
    for (const auto& p : pairs) Desk::ok(d.call(ann, "message.delete", {{"id", p.deleted}}));

    struct Caller {
        const char* what;
        std::optional<uint64_t> who;  // nullopt: no caller
    };
    const std::vector<Caller> callers = {{"a member, not the author", bob}, {"an outsider", eve}, {"nobody", {}}};
    const std::vector<std::pair<std::string, json>> changes = {
        {"message.update", {{"content", "edited"}}}, {"comment.update", {{"content", "edited"}}},
        {"message.delete", json::object()},          {"message.pin", json::object()},
        {"message.unpin", json::object()},
    };
    for (const auto& p : pairs)
        for (const auto& c : callers)
            for (const auto& [method, extra] : changes) {
                SCOPED_TRACE(std::string(p.ticket) + ", " + c.what + ", " + method);
                auto attempt = [&](uint64_t id) {
                    // A copy, since `extra` is reused for both ids and for each caller.
                    json params = extra;
                    params["id"] = id;
                    return error_of(c.who ? d.call(*c.who, method, params) : d.anonymous(method, params));
                };
                const json on_live = attempt(p.live);
                if (on_live["code"] == 0) continue;  // a member may pin
                // -32003 is the code for a deleted comment, so a live one must not produce it;
                // otherwise the comparison below could pass with both wrong.
                EXPECT_NE(on_live["code"], -32003) << on_live;
                // Code, message and data must all match. The ids differ, so a refusal that quoted
                // its id would fail too.
                EXPECT_EQ(attempt(p.deleted), on_live);
            }
    for (const auto& p : pairs) {
        EXPECT_EQ(d.stored("messages", p.live)["content"], "live");
        EXPECT_TRUE(d.stored("messages", p.live)["deleted_at"].is_null());
        // Deletion leaves the text in the row, so an edit would show here.
        EXPECT_EQ(d.stored("messages", p.deleted)["content"], "gone");
    }

    // Whoever may change the comment is told it is gone.
    commenttest::expect_error(d.call(ann, "message.update", {{"id", pairs[0].deleted}, {"content", "back"}}),
                              {-32003, "Message " + std::to_string(pairs[0].deleted) + " has been deleted"});
}

}  // namespace
