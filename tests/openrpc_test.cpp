// The embedded OpenRPC description: its shape, its method list and how it is served.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "rpc.hpp"
#include "support/harness.hpp"

namespace {

using json = nlohmann::json;

// Checks the OpenRPC description that a running server gives at /openrpc.json. The fixture starts
// one server, fetches and parses the document a single time and shares both through static
// pointers. kMethods is the reference list: it is compared in order with the served document and
// as a set with the names from rpc::method_names(). Further tests follow the schema references,
// compare paired method names and ask rpc.discover for the same document. A new method has to be
// entered in kMethods at its place in the document, and both counts of 91 change with it.
const std::vector<std::string> kMethods = {
    "rpc.health",
    "rpc.discover",
    "system.ping",
    "system.metrics",
    "workspace.create",
    "workspace.get",
    "workspace.list",
    "workspace.update",
    "workspace.delete",
    "user.create",
    "user.get",
    "user.list",
    "user.update",
    "user.delete",
    "group.create",
    "group.get",
    "group.list",
    "group.update",
    "group.delete",
    "group.member.add",
    "group.member.remove",
    "group.member.list",
    "group.members.resolve",
    "group.rights.set",
    "group.rights.get",
    "user.permissions",
    "channel.create",
    "channel.get",
    "channel.list",
    "channel.update",
    "channel.archive",
    "channel.delete",
    "channel.member.add",
    "channel.member.remove",
    "channel.member.list",
    "channel.find_dm",
    "message.send",
    "message.get",
    "message.list",
    "message.update",
    "message.delete",
    "thread.list",
    "thread.replies",
    "document.create",
    "document.get",
    "document.list",
    "document.update",
    "document.delete",
    "document.share",
    "attachment.upload",
    "attachment.get",
    "attachment.delete",
    "attachment.cleanup_pending",
    "presence.update",
    "presence.set_status_text",
    "presence.mark_connection",
    "presence.list",
    "presence.set_viewing_ticket",
    "read.mark",
    "read.get",
    "read.unread_counts",
    "message.search",
    "message.pin",
    "message.unpin",
    "message.list_pinned",
    "user.me",
    "sarvel.users.available",
    "sarvel.users.claim_federated",
    "typing.relay",
    "auth.request_magic_link",
    "auth.consume_magic_link",
    "auth.whoami",
    "ticket.create",
    "ticket.get",
    "ticket.list",
    "ticket.update",
    "ticket.archive",
    "ticket.delete",
    "ticket.member.add",
    "ticket.member.remove",
    "ticket.member.list",
    "ticket.find_dm",
    "comment.create",
    "comment.get",
    "comment.list",
    "comment.update",
    "comment.delete",
    "comment.search",
    "comment.pin",
    "comment.unpin",
    "comment.list_pinned",
};

// One server for the whole suite: every test only reads the document.
class OpenRpcDoc : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The server is stored before the request, so a
    // failed status check, which returns at once, still leaves it for TearDownTestSuite() to
    // delete.
    static void SetUpTestSuite() {
        th::ServerOptions opts;
        opts.args = {"--auth-mode", "dev"};
        server_ = new th::Server(opts);
        auto r = server_->http("GET", "/openrpc.json");
        ASSERT_EQ(r.status, 200) << r.raw;
        // json::parse throws on malformed text, so doc_ becomes non-null only for a body that
        // parsed.
        doc_ = new json(json::parse(r.body));
    }
    // Deleting a null pointer does nothing, so this also works when the setup stopped before doc_
    // was set.
    static void TearDownTestSuite() {
        delete doc_;
        doc_ = nullptr;
        delete server_;
        server_ = nullptr;
    }
    // Returns a const reference so that a test cannot change the copy shared with the others.
    // Precondition: SetUpTestSuite() ran to its end, since doc_ is dereferenced here.
    static const json& doc() { return *doc_; }
    static th::Server* server_;
    static json* doc_;
};
th::Server* OpenRpcDoc::server_ = nullptr;
json* OpenRpcDoc::doc_ = nullptr;

// Linear search for the first entry with this name. The pointer leads into the document passed in,
// so it is valid only as long as that document lives unchanged; nullptr means the name was not
// found.
const json* find_method(const json& doc, const std::string& name) {
    for (const auto& m : doc.at("methods"))
        if (m.at("name") == name) return &m;
    return nullptr;
}

// Walks every value and collects the "$ref" texts.
void collect_refs(const json& v, std::vector<std::string>& out) {
    // Strings and numbers match neither branch and end the recursion. A member called "$ref" whose
    // value is not a string is not recorded, but its value is still walked.
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "$ref" && it.value().is_string()) out.push_back(it.value().get<std::string>());
            collect_refs(it.value(), out);
        }
    } else if (v.is_array()) {
        for (const auto& e : v) collect_refs(e, out);
    }
}

// A plain TEST, because checking the list itself needs no server. The set drops repeats, so a name
// entered twice would make it smaller than the vector.
TEST(OpenRpcDocTable, NameListHasNoDuplicates) {
    EXPECT_EQ(kMethods.size(), 91u);
    EXPECT_EQ(std::set<std::string>(kMethods.begin(), kMethods.end()).size(), kMethods.size());
}

TEST_F(OpenRpcDoc, HasTheRequiredTopLevelShape) {
    const json& d = doc();
    ASSERT_TRUE(d.is_object());
    // value() returns the empty default when the key is absent, so the check then fails with a
    // readable comparison instead of an exception.
    EXPECT_EQ(d.value("openrpc", ""), "1.3.0");
    // On a const json, operator[] must not be used with an absent key. The contains() test
    // therefore comes first, and ASSERT stops the test before the accesses below.
    ASSERT_TRUE(d.contains("info") && d["info"].is_object());
    EXPECT_EQ(d["info"].value("title", ""), "Mirn Tavrin");
    EXPECT_EQ(d["info"].value("version", ""), "0.1.0");
    ASSERT_TRUE(d.contains("servers") && d["servers"].is_array());
    ASSERT_EQ(d["servers"].size(), 1u);
    EXPECT_EQ(d["servers"][0].value("name", ""), "default");
    ASSERT_TRUE(d.contains("methods") && d["methods"].is_array());
    ASSERT_TRUE(d.contains("components") && d["components"].contains("schemas"));
    EXPECT_EQ(d["components"]["schemas"].size(), 9u);
}

TEST_F(OpenRpcDoc, EveryMethodHasNameParamsStructureAndResult) {
    for (const auto& m : doc().at("methods")) {
        // Puts the first 80 characters of the entry into any failure message, which identifies the
        // method inside the loop.
        SCOPED_TRACE(m.dump().substr(0, 80));
        ASSERT_TRUE(m.is_object());
        // The checks below establish five named members, so a size of exactly 5 rules out any
        // further one.
        EXPECT_EQ(m.size(), 5u) << "name, description, params, paramStructure, result only";
        // The server takes named parameters only: a generated client must send an object.
        EXPECT_EQ(m.value("paramStructure", ""), "by-name");
        ASSERT_TRUE(m.contains("name") && m["name"].is_string());
        ASSERT_TRUE(m.contains("description") && m["description"].is_string());
        EXPECT_FALSE(m["description"].get<std::string>().empty());
        ASSERT_TRUE(m.contains("params") && m["params"].is_array());
        for (const auto& p : m["params"]) {
            ASSERT_TRUE(p.contains("name") && p["name"].is_string());
            ASSERT_TRUE(p.contains("required") && p["required"].is_boolean());
            ASSERT_TRUE(p.contains("schema") && p["schema"].is_object());
        }
        ASSERT_TRUE(m.contains("result") && m["result"].is_object());
        EXPECT_TRUE(m["result"].contains("name") && m["result"]["name"].is_string());
        EXPECT_TRUE(m["result"].contains("schema") && m["result"]["schema"].is_object());
    }
}

TEST_F(OpenRpcDoc, EveryRefResolves) {
    std::vector<std::string> refs;
    collect_refs(doc(), refs);
    EXPECT_FALSE(refs.empty());
    for (const auto& ref : refs) {
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test.
        ASSERT_EQ(ref.rfind("#/components/schemas/", 0), 0u) << ref;
        // Dropping the leading # turns the reference into a JSON pointer: "#/components/schemas/X"
        // becomes "/components/schemas/X". contains() answers false for an absent target instead
        // of throwing.
        EXPECT_TRUE(doc().contains(json::json_pointer(ref.substr(1)))) << ref;
    }
}

TEST_F(OpenRpcDoc, NamesAreTheNinetyOneInOrder) {
    std::vector<std::string> names;
    for (const auto& m : doc().at("methods")) names.push_back(m.at("name").get<std::string>());
    // Comparing vectors is sensitive to order, so a method moved within the document fails here
    // even if the set of names is unchanged.
    EXPECT_EQ(names, kMethods);
}

// The table comes from a direct call in the test process, not from the server. Its order is free
// because sets are compared, and the size check before that finds the duplicates a set would hide.
TEST_F(OpenRpcDoc, DispatchTableIsExactlyTheDescribedNames) {
    const auto table = rpc::method_names();
    EXPECT_EQ(std::set<std::string>(table.begin(), table.end()).size(), table.size()) << "duplicate in the table";
    EXPECT_EQ(table.size(), 91u);
    EXPECT_EQ(std::set<std::string>(table.begin(), table.end()), std::set<std::string>(kMethods.begin(), kMethods.end()));
}

// Each pair names two methods that must agree in parameters and result, while their descriptions
// must differ. A change to the schema of one, such as channel.create, has to be made to its
// partner ticket.create too.
TEST_F(OpenRpcDoc, SecondNamesRepeatTheirFirstName) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"ticket.create", "channel.create"},
        {"ticket.get", "channel.get"},
        {"ticket.list", "channel.list"},
        {"ticket.update", "channel.update"},
        {"ticket.archive", "channel.archive"},
        {"ticket.delete", "channel.delete"},
        {"ticket.member.add", "channel.member.add"},
        {"ticket.member.remove", "channel.member.remove"},
        {"ticket.member.list", "channel.member.list"},
        {"ticket.find_dm", "channel.find_dm"},
        {"comment.create", "message.send"},
        {"comment.get", "message.get"},
        {"comment.list", "message.list"},
        {"comment.update", "message.update"},
        {"comment.delete", "message.delete"},
        {"comment.search", "message.search"},
        {"comment.pin", "message.pin"},
        {"comment.unpin", "message.unpin"},
        {"comment.list_pinned", "message.list_pinned"},
    };
    for (const auto& [second, first] : pairs) {
        const json* a = find_method(doc(), second);
        const json* b = find_method(doc(), first);
        // Both lookups can give nullptr, so this must hold before the pointers are dereferenced.
        ASSERT_TRUE(a && b) << second;
        EXPECT_EQ((*a)["params"], (*b)["params"]) << second;
        EXPECT_EQ((*a)["result"], (*b)["result"]) << second;
        EXPECT_NE((*a)["description"], (*b)["description"]) << second;
    }
}

TEST_F(OpenRpcDoc, DiscoverAnswersTheServedDocument) {
    json reply = server_->rpc("rpc.discover", json::object(), {}, 7);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    // Parsed values are compared, so differences in whitespace or member order between the two
    // answers do not matter.
    EXPECT_EQ(reply["result"], doc());
    // The request was sent with id 7, and the reply must carry the same id back.
    EXPECT_EQ(reply["id"], 7);
}

}  // namespace
