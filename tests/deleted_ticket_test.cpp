// What a deleted ticket leaves behind (member rows, comments, threads, pins, search hits,
// attachments), black-box through rpc.sock and the download route: a caller with a leftover member
// row, or with the right to change tickets of every workspace, reads it as before; anybody else
// gets what a ticket that never existed gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "comment_fixture.hpp"

namespace {

using commenttest::Desk;
using commenttest::Mode;
using commenttest::s;
using json = nlohmann::json;

constexpr uint64_t NEVER = 999999;  // no ticket, comment or attachment has this id

// A direct conversation of ann and bob with a pinned comment, a reply and a file, then deleted.
struct Leftovers : Desk {
    uint64_t ann = person("ann");
    uint64_t bob = person("bob");
    uint64_t dm = ticket({ann, bob}, false, "dm");
    uint64_t file = 0, comment = 0, reply = 0;

    explicit Leftovers(Mode m) : Desk(m) {
        auto id = [](const json& rec) { return rec["id"].get<uint64_t>(); };
        file = id(ok(call(ann, "attachment.upload", {{"filename", "notes.txt"}, {"data", "aGVsbG8="}, {"workspace_id", ws}})));
        comment = id(ok(call(ann, "message.send",
                             {{"channel_id", dm}, {"content", "printer on fire"}, {"attachment_ids", json::array({file})}})));
        reply = id(ok(call(bob, "message.send", {{"channel_id", dm}, {"content", "on it"}, {"thread_id", comment}})));
        ok(call(ann, "message.pin", {{"id", comment}}));
        ok(call(root, "channel.delete", {{"id", dm}}));
    }

    // What a client learns from a reply: the error code, or the ids the result names (sorted).
    static json seen(const json& reply) {
        if (reply.contains("error")) return json{{"error", reply["error"]["code"]}};
        const json& r = reply["result"];
        auto id_of = [](const json& rec) { return rec.contains("id") ? rec["id"] : rec.value("user_id", json()); };
        if (!r.is_array()) return id_of(r);
        std::vector<uint64_t> ids;
        for (const auto& rec : r) ids.push_back(id_of(rec).get<uint64_t>());
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // The download's status. The route names its caller by the person's identity text; where it
    // still reads a decimal user id, the id is tried when the text is not understood.
    json download(std::optional<uint64_t> who, uint64_t id) const {
        const std::string target = "/api/attachment/" + s(id);
        if (!who) return srv.http("GET", target).status;
        const int by_name = srv.http("GET", target, {{"X-Mirn-User", email_of(*who)}}).status;
        if (by_name != 401) return by_name;
        return srv.http("GET", target, {{"X-Mirn-User", s(*who)}}).status;
    }
};

struct Path {
    std::string name;
    // The call for the deleted ticket's leftovers, or (`never`) for ids that never existed.
    std::function<json(const Leftovers&, std::optional<uint64_t> who, bool never)> run;
    std::function<json(const Leftovers&)> shown;
};

json as(const Leftovers& d, std::optional<uint64_t> who, const std::string& method, const json& params) {
    return Leftovers::seen(who ? d.call(*who, method, params) : d.anonymous(method, params));
}

std::vector<Path> paths() {
    auto on_ticket = [](const std::string& method, const char* key, std::function<json(const Leftovers&)> shown) {
        return Path{method,
                    [=](const Leftovers& d, std::optional<uint64_t> who, bool never) {
                        return as(d, who, method, {{key, never ? NEVER : d.dm}});
                    },
                    shown};
    };
    auto members = [](const Leftovers& d) { return json::array({d.ann, d.bob}); };
    return {
        on_ticket("channel.member.list", "channel_id", members),
        on_ticket("ticket.member.list", "channel_id", members),
        on_ticket("message.list", "channel_id", [](const Leftovers& d) { return json::array({d.comment}); }),
        on_ticket("thread.list", "channel_id", [](const Leftovers& d) { return json::array({d.comment}); }),
        on_ticket("message.list_pinned", "channel_id", [](const Leftovers& d) { return json::array({d.comment}); }),
        {"message.get",
         [](const Leftovers& d, std::optional<uint64_t> who, bool never) {
             return as(d, who, "message.get", {{"id", never ? NEVER : d.comment}});
         },
         [](const Leftovers& d) { return json(d.comment); }},
        {"thread.replies",
         [](const Leftovers& d, std::optional<uint64_t> who, bool never) {
             return as(d, who, "thread.replies", {{"thread_id", never ? NEVER : d.comment}});
         },
         [](const Leftovers& d) { return json::array({d.reply}); }},
        {"attachment.get",
         [](const Leftovers& d, std::optional<uint64_t> who, bool never) {
             return as(d, who, "attachment.get", {{"id", never ? NEVER : d.file}});
         },
         [](const Leftovers& d) { return json(d.file); }},
        {"GET /api/attachment/{id}",
         [](const Leftovers& d, std::optional<uint64_t> who, bool never) { return d.download(who, never ? NEVER : d.file); },
         [](const Leftovers&) { return json(200); }},
    };
}

// A file a caller may not have is refused or not found, as he is told of a file of a ticket he
// may not read; everything else is answered exactly as for ids that never existed.
void expect_hidden(const Path& p, const Leftovers& d, std::optional<uint64_t> who) {
    const json got = p.run(d, who, false);
    if (p.name == "attachment.get") {
        const json refused = {{"error", -32002}}, unknown = {{"error", -32003}};
        EXPECT_TRUE(got == refused || got == unknown) << got;
    } else if (p.name.rfind("GET ", 0) == 0) {
        EXPECT_TRUE(got == 403 || got == 404) << got;
    } else {
        EXPECT_EQ(got, p.run(d, who, true));
    }
}

TEST(DeletedTicket, LeftoversAreForItsMembersAndManagersOnly) {
    Leftovers d(Mode::Proxy);
    const uint64_t carl = d.person("carl");  // in the workspace, never in the conversation
    d.workspace_member(carl);
    const uint64_t eve = d.person("eve");  // in no workspace
    const uint64_t boss = d.holder("boss", "workspace_admin");
    const uint64_t local = d.person("local");  // workspace admin of this workspace only
    {
        const auto g = Desk::ok(d.call(d.root, "group.create", {{"name", "local admins"}}))["id"].get<uint64_t>();
        const json scoped = {{"right", "workspace_admin"}, {"workspace_ids", json::array({d.ws})}};
        Desk::ok(d.call(d.root, "group.rights.set", {{"group_id", g}, {"rights", json::array({scoped})}}));
        Desk::ok(d.call(d.root, "group.member.add", {{"group_id", g}, {"member_id", local}, {"member_type", "user"}}));
    }
    struct Who {
        std::string what;
        uint64_t id;
        bool reads;
    };
    const std::vector<Who> callers = {
        {"leftover member", d.ann, true},
        {"the other leftover member", d.bob, true},
        {"administrator", d.root, true},
        {"workspace admin of every workspace", boss, true},
        {"workspace admin of the ticket's workspace only", local, false},
        {"workspace member outside the conversation", carl, false},
        {"user in no workspace", eve, false},
    };
    for (const auto& who : callers) {
        for (const auto& p : paths()) {
            SCOPED_TRACE(who.what + " / " + p.name);
            if (who.reads) {
                EXPECT_EQ(p.run(d, who.id, false), p.shown(d));
            } else {
                expect_hidden(p, d, who.id);
            }
        }
        // Search stays within the caller's own tickets, so only the leftover members find the comment.
        SCOPED_TRACE(who.what + " / message.search");
        const bool member = who.id == d.ann || who.id == d.bob;
        EXPECT_EQ(as(d, who.id, "message.search", {{"query", "printer on fire"}}),
                  member ? json::array({d.comment}) : json::array());
    }
}

TEST(DeletedTicket, DevelopmentModeWithoutCallerReadsEverything) {
    Leftovers d(Mode::Dev);
    for (const auto& p : paths()) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.run(d, std::nullopt, false), p.shown(d));
    }
    EXPECT_EQ(as(d, std::nullopt, "message.search", {{"query", "printer on fire"}}), json::array({d.comment}));
}

}  // namespace
