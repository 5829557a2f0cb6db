// Results against the served OpenRPC document: answers that hide presence validate, and the check
// that every black-box call runs through rejects what it should.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory_fixture.hpp"
#include "support/harness.hpp"
#include "support/schema_check.hpp"

namespace {

using nlohmann::json;
using dirtest::ServerDb;

// Feeds real user.get answers of a running server, and copies with one field spoiled, to
// result_mismatch along with the document that same server hands out, so the two are checked
// against each other.
TEST(ResultSchema, HiddenPresenceValidatesAndWrongTypesDoNot) {
    th::Server server;
    ServerDb sdb(server.db_path);
    const uint64_t ann = sdb.person("ann@example.org");
    const uint64_t cy = sdb.person("cy@example.org");
    sdb.c.exec("INSERT INTO workspace_members (workspace_id, user_id, data) VALUES (1, " + std::to_string(ann) +
               ", '{}'), (2, " + std::to_string(cy) + ", '{}')");
    // Both presence fields get a value before anything is read, so the nulls cy receives below
    // come from hiding and not from fields that were never set.
    ASSERT_EQ(th::code_of(server.rpc_as("ann@example.org", "presence.mark_connection", {{"online", true}})), 0);
    ASSERT_EQ(th::code_of(server.rpc_as("ann@example.org", "presence.set_status_text", {{"status_text", "away"}})), 0);

    auto r = server.http("GET", "/openrpc.json");
    ASSERT_EQ(r.status, 200);
    const json doc = json::parse(r.body);

    // Ann sees her own presence; Cy shares no workspace with her and sees nulls.
    const json own = server.rpc_as("ann@example.org", "user.get", {{"id", ann}})["result"];
    EXPECT_EQ(own["status"], "online");
    const json hidden = server.rpc_as("cy@example.org", "user.get", {{"id", ann}})["result"];
    ASSERT_TRUE(hidden["status"].is_null()) << hidden;
    ASSERT_TRUE(hidden["status_text"].is_null()) << hidden;
    for (const json& user : {own, hidden}) {
        SCOPED_TRACE(user.dump());
        EXPECT_EQ(th::result_mismatch(doc, "user.get", user), std::nullopt);
        EXPECT_EQ(th::result_mismatch(doc, "user.list", json::array({user})), std::nullopt);
    }

    struct Bad {
        std::string method;
        json result;
        std::string says;
    };
    // Each copy differs from an answer already accepted above in one field, so the mismatch
    // reported has to name that field.
    json status_number = hidden;
    status_number["status"] = 5;
    json id_text = hidden;
    id_text["id"] = std::to_string(ann);
    // Paths start at $ for the result itself: in the list the valid element 0 is passed over and
    // the bad one is reported as $[1].status. A method absent from the document is a mismatch too,
    // even with a result that fits user.get.
    const std::vector<Bad> bad = {
        {"user.get", status_number, "user.get result $.status: 5 is not string or null"},
        {"user.get", id_text, "user.get result $.id: \"" + std::to_string(ann) + "\" is not integer"},
        {"user.list", json::array({hidden, status_number}), "user.list result $[1].status: 5 is not string or null"},
        {"user.get", json::array(), "user.get result $: [] is not object"},
        {"user.fetch", hidden, "user.fetch: not in the document"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.says);
        // Acceptance comes back as nullopt; the fallback text equals no expected message, so a
        // wrongly accepted result fails readably.
        EXPECT_EQ(th::result_mismatch(doc, b.method, b.result).value_or("(accepted)"), b.says);
    }
}

TEST(ResultSchema, CheckerKeywords) {
    // A braced list becomes a JSON object only when each element is a pair that starts with a
    // string, so {"integer", "null"} stays an array of two type names.
    const json doc = {{"components",
                       {{"schemas",
                         {{"Point",
                           {{"type", "object"},
                            {"required", {"x"}},
                            {"properties", {{"x", {{"type", "integer"}}}, {"y", {{"type", {"integer", "null"}}}}}},
                            {"additionalProperties", false}}}}}}}};
    const json point = {{"$ref", "#/components/schemas/Point"}};
    struct Case {
        json schema, value;
        std::string says;  // empty: conforms
    };
    // The value 1 is both an integer and a number, so it matches 2 of oneOf, where exactly one is
    // required. An unsupported keyword is reported even if the value would satisfy it, as 1 does
    // minimum 0, so a schema cannot seem checked when part of it was ignored; description
    // constrains nothing and passes.
    const std::vector<Case> cases = {
        {point, {{"x", 1}, {"y", nullptr}}, ""},
        {point, {{"x", 1}, {"y", 2.5}}, "$.y: 2.5 is not integer or null"},
        {point, {{"y", 1}}, "$: lacks x"},
        {point, {{"x", 1}, {"z", 1}}, "$.z: nothing allowed"},
        {{{"type", "array"}, {"items", point}}, json::array({{{"x", 1}}, {{"x", "1"}}}), "$[1].x: \"1\" is not integer"},
        {{{"$ref", "#/components/schemas/Line"}}, 1, "$: $ref #/components/schemas/Line does not resolve"},
        {{{"enum", {"a", "b"}}}, "c", "$: \"c\" is not one of [\"a\",\"b\"]"},
        {{{"oneOf", {{{"type", "integer"}}, {{"type", "number"}}}}}, 1, "$: matches 2 of oneOf"},
        {{{"oneOf", {{{"type", "integer"}}, {{"type", "null"}}}}}, nullptr, ""},
        {{{"anyOf", {{{"type", "string"}}, {{"type", "null"}}}}}, true, "$: matches none of anyOf ($: true is not null)"},
        {{{"type", "integer"}, {"minimum", 0}}, 1, "$: schema keyword 'minimum' is not checked"},
        {{{"type", "number"}, {"description", "any number"}}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schema.dump() + " / " + c.value.dump());
        EXPECT_EQ(th::schema_mismatch(c.value, c.schema, doc).value_or(""), c.says);
    }
}

}  // namespace
