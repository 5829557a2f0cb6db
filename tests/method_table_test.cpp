// Where a write runs follows from what its handler does: one whose handler stages a file or asks the
// identity proxy must not run whole on the writer thread, and there it is refused (an internal
// error and an error line). Every method of the dispatch table is called, black-box, with arguments
// that take it to its work, so a method whose flags in the table say otherwise shows here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc.hpp"
#include "support/fake_proxy.hpp"
#include "support/harness.hpp"

namespace {

using json = nlohmann::json;

// What the server logs when a handler's work that may wait is asked for inside a write job.
constexpr const char* REFUSED = "refused on the writer thread";

std::string base64(const std::string& in) {
    static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t n = std::min<size_t>(3, in.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<uint8_t>(in[i + k]) : 0);
        for (size_t k = 0; k < 4; ++k) out += k <= n ? ALPHABET[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

uint64_t id_in(const json& reply, const char* what) {
    EXPECT_TRUE(reply.contains("result")) << what << ": " << reply.dump();
    const json& r = reply.value("result", json::object());
    if (r.contains("id")) return r["id"].get<uint64_t>();
    if (r.contains("user") && r["user"].is_object()) return r["user"].value("id", uint64_t{0});
    return 0;
}

// Destructive methods go last, deletions the very last, so that what the others name is still there.
int order_of(const std::string& method) {
    if (method.find("delete") != std::string::npos) return 2;
    for (const char* word : {"remove", "archive", "cleanup"})
        if (method.find(word) != std::string::npos) return 1;
    return 0;
}

TEST(MethodTable, EveryWriteRunsWhereItsHandlerCanDoItsWork) {
    th::Server srv;
    srv.check_results = false;  // the arguments are one bag for every method
    const std::string me = "ann@example.org";
    th::FakeProxy proxy(srv.home + "/s", json{{"users", json::array({th::FakeProxy::user(3, me, "Ann", true),
                                                                      th::FakeProxy::user(4, "fed@example.org", "Fed")})}});
    // The first account on an empty database is its admin: every method is open to it.
    const uint64_t ann = id_in(srv.rpc_as(me, "user.me"), "user.me");
    const uint64_t other = id_in(srv.rpc_as(me, "user.create", {{"name", "Other"}, {"email", "o@example.org"}}), "user");
    const uint64_t ws = id_in(srv.rpc_as(me, "workspace.create", {{"name", "walk"}}), "workspace");
    const uint64_t channel = id_in(srv.rpc_as(me, "channel.create", {{"workspace_id", ws}, {"name", "walk"}}), "channel");
    const uint64_t message = id_in(
        srv.rpc_as(me, "message.send", {{"channel_id", channel}, {"user_id", ann}, {"content", "hello"}}), "message");
    const uint64_t document = id_in(
        srv.rpc_as(me, "document.create", {{"workspace_id", ws}, {"title", "doc"}, {"content", "body"}}), "document");
    const uint64_t attachment = id_in(
        srv.rpc_as(me, "attachment.upload", {{"workspace_id", ws}, {"filename", "a.txt"}, {"data", base64("blob")}}),
        "attachment");
    const uint64_t group = id_in(srv.rpc_as(me, "group.create", {{"workspace_id", ws}, {"name", "crew"}}), "group");
    ASSERT_FALSE(HasFailure());
    const size_t proxy_asked = proxy.connections().size();

    // The id a method's `id` names, by its domain.
    const auto id_for = [&](const std::string& method) -> uint64_t {
        const std::string domain = method.substr(0, method.find('.'));
        if (domain == "document") return document;
        if (domain == "attachment") return attachment;
        if (domain == "message" || domain == "comment") return message;
        if (domain == "channel" || domain == "ticket") return channel;
        if (domain == "group") return group;
        if (domain == "user") return other;
        return ws;
    };
    // Each method is sent the arguments its description declares (the decoders refuse others); the
    // built-in methods it leaves out take none.
    std::map<std::string, std::set<std::string>> declared;
    const json description = srv.rpc("rpc.discover");
    for (const json& m : description.at("result").at("methods")) {
        auto& names = declared[m.at("name").get<std::string>()];
        for (const json& p : m.value("params", json::array())) names.insert(p.at("name").get<std::string>());
    }
    std::vector<std::string> methods = rpc::method_names();
    std::stable_sort(methods.begin(), methods.end(),
                     [](const std::string& a, const std::string& b) { return order_of(a) < order_of(b); });
    std::vector<std::string> answered_ok;
    for (const std::string& method : methods) {
        SCOPED_TRACE(method);
        const json bag = {{"id", id_for(method)},
                          {"workspace_id", ws},
                          {"channel_id", channel},
                          {"thread_id", message},
                          {"document_id", document},
                          {"attachment_id", attachment},
                          {"group_id", group},
                          {"user_id", ann},
                          {"member_id", other},
                          {"member_type", "user"},
                          {"user_a", ann},
                          {"user_b", other},
                          {"name", "name of " + method},
                          {"title", "title of " + method},
                          {"content", "content of " + method},
                          {"filename", "f.txt"},
                          {"data", base64("bytes of " + method)},
                          {"username", "fed@example.org"},
                          {"email", "walk-" + method + "@example.org"},
                          {"query", "hello"},
                          {"status_text", "here"},
                          {"include_content", true}};
        json params = json::object();
        for (const auto& [key, value] : bag.items())
            if (declared[method].count(key)) params[key] = value;
        if (method == "typing.relay") params["kind"] = "start";
        json reply = srv.rpc_as(me, method, params);
        // The walk sends many calls of one caller: a refusal of the rate limiter is waited out.
        for (int tries = 0; th::code_of(reply) == -32005 && tries < 100; ++tries) {
            const auto wait = reply["error"].value("data", json::object()).value("retry_after_ms", 100);
            std::this_thread::sleep_for(std::chrono::milliseconds(wait + 10));
            reply = srv.rpc_as(me, method, params);
        }
        // An internal error is what a refused handler answers; no method of the walk has another.
        EXPECT_NE(th::code_of(reply), -32603) << reply.dump();
        if (th::code_of(reply) == 0) answered_ok.push_back(method);
    }
    EXPECT_EQ(th::count(srv.out(), REFUSED), 0u) << srv.out();
    // The walk took the handlers that stage a file and those that ask the proxy to their work.
    for (const char* m : {"document.create", "document.update", "attachment.upload", "sarvel.users.available",
                          "sarvel.users.claim_federated"})
        EXPECT_NE(std::find(answered_ok.begin(), answered_ok.end(), m), answered_ok.end()) << m;
    EXPECT_GT(proxy.connections().size(), proxy_asked);
}

}  // namespace
