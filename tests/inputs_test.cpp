// The record decoder: its messages, one table per shape, and what a successful decoding holds.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "handlers/inputs.hpp"
#include "support/harness.hpp"
#include "validation.hpp"

namespace {

using nlohmann::json;
using namespace handlers::inputs;

// Decodes `params` as the named record; returns "" on success, else the error message (after
// checking the error's code and data shape).
std::string decode(const std::string& record, const json& params) {
    // The record type is a template argument fixed at compile time, so this table maps names to
    // instantiations. Each lambda takes its JSON by value, so the move consumes a copy and leaves
    // the caller's params intact. A record tested by name needs an entry here: at() throws
    // std::out_of_range for an unknown one, which the handler below does not catch, so the test
    // fails instead of passing silently.
    static const std::map<std::string, std::function<void(json)>> DECODERS = {
        {"UserCreate", [](json p) { validation::parse_input<UserCreate>(std::move(p)); }},
        {"UserUpdate", [](json p) { validation::parse_input<UserUpdate>(std::move(p)); }},
        {"WorkspaceCreate", [](json p) { validation::parse_input<WorkspaceCreate>(std::move(p)); }},
        {"WorkspaceUpdate", [](json p) { validation::parse_input<WorkspaceUpdate>(std::move(p)); }},
        {"GroupCreate", [](json p) { validation::parse_input<GroupCreate>(std::move(p)); }},
        {"GroupUpdate", [](json p) { validation::parse_input<GroupUpdate>(std::move(p)); }},
        {"ChannelCreate", [](json p) { validation::parse_input<ChannelCreate>(std::move(p)); }},
        {"ChannelUpdate", [](json p) { validation::parse_input<ChannelUpdate>(std::move(p)); }},
        {"MessageSend", [](json p) { validation::parse_input<MessageSend>(std::move(p)); }},
        {"MessageUpdate", [](json p) { validation::parse_input<MessageUpdate>(std::move(p)); }},
        {"DocumentCreate", [](json p) { validation::parse_input<DocumentCreate>(std::move(p)); }},
        {"DocumentUpdate", [](json p) { validation::parse_input<DocumentUpdate>(std::move(p)); }},
        {"DocumentShare", [](json p) { validation::parse_input<DocumentShare>(std::move(p)); }},
    };
    try {
        DECODERS.at(record)(params);
        return "";
    } catch (const RpcError& e) {
        // -32602 is JSON-RPC's code for invalid params. These checks are EXPECTs, so a mismatch is
        // recorded and the text is still returned for the table to compare.
        EXPECT_EQ(e.code(), -32602);
        EXPECT_EQ(e.data(), (json{{"decoder_error", e.text()}, {"reason", "deserialize_or_constraint_violation"}}));
        return e.text();
    }
}

// One table row. An empty message means that the decoding must succeed, since decode returns "" in
// that case.
struct Case {
    const char* record;
    const char* params;  // JSON text
    const char* message;
};

// Each row runs even after an earlier one failed, and the trace names the record and its input.
// The text is parsed outside decode, so malformed JSON in a table throws here and is never
// reported as a decoder message. Numbers and duplicate keys are therefore seen as the JSON library
// presents them.
void run_table(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " " + c.params);
        EXPECT_EQ(decode(c.record, json::parse(c.params)), c.message);
    }
}

TEST(InputsDecode, ParametersNeitherObjectNorArray) {
    // The message names the kind of value received: null is a "unit value", and whole numbers,
    // negative ones included, are integers, while 2.5 is a floating point. An array is not refused
    // this way; it is read as the positional form.
    run_table({
        {"WorkspaceCreate", "5", "invalid type: integer `5`, expected struct WorkspaceCreate"},
        {"WorkspaceCreate", "null", "invalid type: unit value, expected struct WorkspaceCreate"},
        {"MessageUpdate", "7", "invalid type: integer `7`, expected struct MessageUpdate"},
        {"UserCreate", "true", "invalid type: boolean `true`, expected struct UserCreate"},
        {"UserCreate", "\"x\"", "invalid type: string \"x\", expected struct UserCreate"},
        {"DocumentShare", "2.5", "invalid type: floating point `2.5`, expected struct DocumentShare"},
        {"DocumentShare", "-3", "invalid type: integer `-3`, expected struct DocumentShare"},
    });
}

// Every record's field list, in declared order.
TEST(InputsDecode, UnknownFieldListsEveryFieldInOrder) {
    // Most rows leave out required fields as well, yet the unknown key is what gets reported,
    // because missing fields are looked for last. Adding, renaming or moving a field in a record
    // changes these texts, and usually the positional form with them.
    run_table({
        {"UserCreate", R"({"name": "a", "role": "admin"})",
         "unknown field `role`, expected one of `name`, `email`, `avatar_url`, `color`, `alias`, `caller_id`"},
        {"UserUpdate", R"({"zz": 1})",
         "unknown field `zz`, expected one of `id`, `name`, `email`, `avatar_url`, `color`, `alias`, `caller_id`"},
        {"WorkspaceCreate", R"({"zz": 1})",
         "unknown field `zz`, expected one of `name`, `description`, `avatar_url`, `caller_id`"},
        {"WorkspaceUpdate", R"({"zz": 1})",
         "unknown field `zz`, expected one of `id`, `name`, `description`, `avatar_url`, `caller_id`"},
        {"GroupCreate", R"({"zz": 1})",
         "unknown field `zz`, expected one of `workspace_id`, `workspace_ids`, `name`, `description`, `created_by`, "
         "`caller_id`"},
        {"GroupUpdate", R"({"zz": 1})",
         "unknown field `zz`, expected one of `id`, `name`, `description`, `workspace_ids`, `caller_id`"},
        {"ChannelCreate", R"({"zz": 1})",
         "unknown field `zz`, expected one of `workspace_id`, `name`, `description`, `kind`, `is_private`, "
         "`created_by`, `caller_id`, `peer_ids`"},
        {"ChannelUpdate", R"({"zz": 1})", "unknown field `zz`, expected one of `id`, `name`, `description`, `caller_id`"},
        {"MessageSend", R"({"zz": 1})",
         "unknown field `zz`, expected one of `channel_id`, `user_id`, `content`, `thread_id`, `attachment_ids`, "
         "`caller_id`"},
        {"MessageUpdate", R"({"zz": 1})", "unknown field `zz`, expected one of `id`, `content`, `caller_id`"},
        {"DocumentCreate", R"({"zz": 1})",
         "unknown field `zz`, expected one of `workspace_id`, `title`, `channel_id`, `created_by`, `content`, "
         "`caller_id`"},
        {"DocumentUpdate", R"({"zz": 1})", "unknown field `zz`, expected one of `id`, `title`, `content`, `caller_id`"},
        {"DocumentShare", R"({"zz": 1})",
         "unknown field `zz`, expected one of `document_id`, `user_id`, `role`, `caller_id`"},
        // Names compare exactly.
        {"WorkspaceCreate", R"({"Name": "a"})",
         "unknown field `Name`, expected one of `name`, `description`, `avatar_url`, `caller_id`"},
        // _mirn_user is removed; another unknown key still fails.
        {"WorkspaceCreate", R"({"_mirn_user": "bob", "name": "a", "zzz": 1})",
         "unknown field `zzz`, expected one of `name`, `description`, `avatar_url`, `caller_id`"},
        // Only the top-level key is removed.
        {"WorkspaceCreate", R"({"_mirn_user": "bob", "_mirn_userx": 1})",
         "unknown field `_mirn_userx`, expected one of `name`, `description`, `avatar_url`, `caller_id`"},
    });
}

TEST(InputsDecode, MissingRequiredField) {
    // Missing fields are reported in declared order, one at a time: an empty ChannelCreate names
    // workspace_id, and name appears only once that is given. An explicit null for a required
    // field is a type error instead, since the key is present. Optional fields are never reported,
    // so GroupCreate goes straight to name.
    run_table({
        {"WorkspaceUpdate", R"({"caller_id": 1})", "missing field `id`"},
        {"ChannelCreate", R"({})", "missing field `workspace_id`"},
        {"ChannelCreate", R"({"workspace_id": 1})", "missing field `name`"},
        {"ChannelCreate", R"({"name": "x", "workspace_id": null})", "invalid type: unit value, expected u64"},
        {"DocumentShare", R"({"document_id": 1})", "missing field `user_id`"},
        {"MessageUpdate", R"({"id": 1, "content": null})", "invalid type: unit value, expected a string"},
        {"GroupCreate", R"({"workspace_ids": []})", "missing field `name`"},
    });
}

// Keys are visited in byte order; the first failure wins, a missing field only after all keys decoded.
TEST(InputsDecode, FirstFailureInKeyOrder) {
    // The JSON library keeps object keys sorted, so the order in the text is lost. In the first
    // row email is checked before name although it is written second. In the next two, "zzz" sorts
    // after name and loses to the empty name, while "aaa" sorts before it and wins. In the last,
    // the bad is_private is reported before the missing workspace_id.
    run_table({
        {"UserCreate", R"({"name": "", "email": "nope"})", "field `email`: Missing separator character '@'."},
        {"UserCreate", R"({"name": "", "zzz": 1})", "field `name`: must not be empty"},
        {"UserCreate", R"({"name": "", "aaa": 1})",
         "unknown field `aaa`, expected one of `name`, `email`, `avatar_url`, `color`, `alias`, `caller_id`"},
        {"WorkspaceUpdate", R"({"name": "   ", "caller_id": "x"})", "invalid type: string \"x\", expected u64"},
        {"ChannelCreate", R"({"is_private": 1})", "invalid type: integer `1`, expected a boolean"},
    });
}

TEST(InputsDecode, WrongTypeOfField) {
    run_table({
        {"WorkspaceUpdate", R"({"id": -1})", "invalid value: integer `-1`, expected u64"},
        {"WorkspaceUpdate", R"({"id": 1.0})", "invalid type: floating point `1.0`, expected u64"},
        {"WorkspaceUpdate", R"({"id": 2.5})", "invalid type: floating point `2.5`, expected u64"},
        {"WorkspaceUpdate", R"({"id": 1e3})", "invalid type: floating point `1000.0`, expected u64"},
        {"WorkspaceUpdate", R"({"id": 18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {"WorkspaceUpdate", R"({"id": -9223372036854775809})",
         "invalid type: floating point `-9223372036854776000.0`, expected u64"},
        {"WorkspaceUpdate", R"({"id": "7"})", "invalid type: string \"7\", expected u64"},
        {"WorkspaceUpdate", R"({"id": "a\"b\\c\n\u0001"})",
         "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected u64"},
        {"WorkspaceUpdate", R"({"id": true})", "invalid type: boolean `true`, expected u64"},
        {"WorkspaceUpdate", R"({"id": [1]})", "invalid type: sequence, expected u64"},
        {"WorkspaceUpdate", R"({"id": {}})", "invalid type: map, expected u64"},
        {"WorkspaceUpdate", R"({"id": 1, "avatar_url": []})", "invalid type: sequence, expected a string"},
        {"WorkspaceCreate", R"({"name": 5})", "invalid type: integer `5`, expected a string"},
        {"ChannelCreate", R"({"workspace_id": 1, "name": "n", "kind": false})",
         "invalid type: boolean `false`, expected a string"},
        {"ChannelCreate", R"({"workspace_id": 1, "name": "n", "is_private": "yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {"ChannelCreate", R"({"workspace_id": 1, "name": "n", "peer_ids": [3, null]})",
         "invalid type: unit value, expected u64"},
        {"ChannelCreate", R"({"workspace_id": 1, "name": "n", "peer_ids": [3, -4]})",
         "invalid value: integer `-4`, expected u64"},
        {"ChannelCreate", R"({"workspace_id": 1, "name": "n", "peer_ids": "3"})",
         "invalid type: string \"3\", expected a sequence"},
        {"GroupUpdate", R"({"id": 1, "workspace_ids": {}})", "invalid type: map, expected a sequence"},
        {"MessageSend", R"({"channel_id": 1, "content": 3.0})", "invalid type: floating point `3.0`, expected a string"},
        {"DocumentShare", R"({"document_id": 1, "user_id": 2, "role": 1})", "invalid type: integer `1`, expected a string"},
    });
}

TEST(InputsDecode, PositionalForm) {
    // Array elements fill the fields in declared order. A short array is fine if only optional
    // places are left out, so MessageUpdate accepts two elements although the message speaks of
    // three. The reported length is the position of the first required place without a value, not
    // the array's size: for GroupCreate, [1] fills workspace_id, workspace_ids may be absent, and
    // name at position 2 fails. A null there is a type error, because the place is present.
    run_table({
        {"MessageUpdate", "[5]", "invalid length 1, expected struct MessageUpdate with 3 elements"},
        {"MessageUpdate", R"([5, "hi"])", ""},
        {"MessageUpdate", R"([5, "hi", null])", ""},
        {"MessageUpdate", R"([5, "hi", null, 1])", "invalid length 4, expected fewer elements in array"},
        {"MessageUpdate", R"(["5", "hi"])", "invalid type: string \"5\", expected u64"},
        {"MessageUpdate", R"([5, " "])", "field `content`: must not be empty or whitespace-only"},
        {"GroupCreate", "[1]", "invalid length 2, expected struct GroupCreate with 6 elements"},
        {"GroupCreate", R"([null, null, "g", null, null, null])", ""},
        {"GroupCreate", R"([null, null, null])", "invalid type: unit value, expected a string"},
        {"WorkspaceCreate", R"(["w", null, null, null, null])", "invalid length 5, expected fewer elements in array"},
        // Too long an array is reported only after every field decoded.
        {"WorkspaceCreate", R"(["", null, null, null, null])", "field `name`: must not be empty"},
    });
}

// An empty array names the first required place and each record's element count.
TEST(InputsDecode, PositionalCountsOfEveryRecord) {
    // The element counts equal the lengths of the field lists in
    // UnknownFieldListsEveryFieldInOrder, so a new field has to be reflected in both tables.
    // GroupCreate starts at 2 because its first two places are optional.
    run_table({
        {"UserCreate", "[]", "invalid length 0, expected struct UserCreate with 6 elements"},
        {"UserUpdate", "[]", "invalid length 0, expected struct UserUpdate with 7 elements"},
        {"WorkspaceCreate", "[]", "invalid length 0, expected struct WorkspaceCreate with 4 elements"},
        {"WorkspaceUpdate", "[]", "invalid length 0, expected struct WorkspaceUpdate with 5 elements"},
        {"GroupCreate", "[]", "invalid length 2, expected struct GroupCreate with 6 elements"},
        {"GroupUpdate", "[]", "invalid length 0, expected struct GroupUpdate with 5 elements"},
        {"ChannelCreate", "[]", "invalid length 0, expected struct ChannelCreate with 8 elements"},
        {"ChannelCreate", "[1]", "invalid length 1, expected struct ChannelCreate with 8 elements"},
        {"ChannelUpdate", "[]", "invalid length 0, expected struct ChannelUpdate with 4 elements"},
        {"MessageSend", "[]", "invalid length 0, expected struct MessageSend with 6 elements"},
        {"MessageUpdate", "[]", "invalid length 0, expected struct MessageUpdate with 3 elements"},
        {"DocumentCreate", "[1]", "invalid length 1, expected struct DocumentCreate with 6 elements"},
        {"DocumentUpdate", "[]", "invalid length 0, expected struct DocumentUpdate with 4 elements"},
        {"DocumentShare", "[1]", "invalid length 1, expected struct DocumentShare with 4 elements"},
    });
}

TEST(InputsDecode, ConstraintViolations) {
    // The title is 201 characters, one past the limit. Case holds bare pointers, so both strings
    // are named locals that outlive the run_table call.
    std::string long_title = std::string(R"({"workspace_id": 1, "title": ")") + std::string(201, 'x') + "\"}";
    // 243 letters plus the 12 characters of "@example.com" make 255 bytes, one past the limit.
    std::string long_email = std::string(R"({"name": "a", "email": ")") + std::string(243, 'a') + "@example.com\"}";
    // A name made only of whitespace counts as empty, and the share role is compared with its case
    // intact. Each message is prefixed with the field at fault, unlike the type errors, which name
    // no field.
    run_table({
        {"WorkspaceCreate", R"({"name": " \t\n "})", "field `name`: must not be empty"},
        {"DocumentCreate", long_title.c_str(), "field `title`: must be \u2264 200 characters (201 given)"},
        {"DocumentShare", R"({"document_id": 1, "user_id": 2, "role": "Editor"})",
         "field `role`: must be \"viewer\" or \"editor\", got \"Editor\""},
        {"MessageUpdate", R"({"id": 1, "content": "\n\t"})", "field `content`: must not be empty or whitespace-only"},
        {"UserCreate", long_email.c_str(), "field `email`: must be \u2264 254 bytes"},
        {"UserUpdate", R"({"id": 1, "email": "user@localhost"})", "field `email`: domain must contain at least one '.'"},
    });
}

TEST(InputsDecode, NamedFormValues) {
    // Three optional fields show the distinct cases: color is an empty string and stays present,
    // alias is null and avatar_url is left out, and both of these end up absent. The _mirn_user
    // key is dropped before the unknown-field check, so it causes no error.
    auto u = validation::parse_input<UserCreate>(
        json::parse(R"({"name": "  Ada  ", "email": "Ada <ada@example.org>", "color": "", "_mirn_user": "ada",
                        "caller_id": 9, "alias": null})"));
    // The name is stored without its surrounding blanks, while the e-mail below keeps its display
    // name and brackets as given.
    EXPECT_EQ(u.name.as_str(), "Ada");
    ASSERT_TRUE(u.email);
    EXPECT_EQ(u.email->as_str(), "Ada <ada@example.org>");
    EXPECT_EQ(u.color, std::optional<std::string>(""));
    EXPECT_FALSE(u.alias);
    EXPECT_FALSE(u.avatar_url);
    EXPECT_EQ(u.caller_id, std::optional<uint64_t>(9));

    // For an update, null and an empty list must stay distinguishable: null decodes as if the
    // field were not sent, while [] is a list that is present and has no elements.
    auto g = validation::parse_input<GroupUpdate>(json::parse(R"({"id": 3, "workspace_ids": null})"));
    EXPECT_FALSE(g.workspace_ids);
    g = validation::parse_input<GroupUpdate>(json::parse(R"({"id": 3, "workspace_ids": []})"));
    ASSERT_TRUE(g.workspace_ids);
    EXPECT_TRUE(g.workspace_ids->empty());

    // Values pass through largely untouched: the id is the largest uint64_t, the peer ids keep
    // their order and the repeated 4, and a description keeps the blanks that a name would lose.
    // The kind is any string at this stage, so code that uses it cannot rely on the decoder to
    // have limited it.
    auto c = validation::parse_input<ChannelCreate>(json::parse(
        R"({"workspace_id": 18446744073709551615, "name": "n", "peer_ids": [4, 2, 4], "is_private": false,
            "description": "  kept  ", "kind": "anything"})"));
    EXPECT_EQ(c.workspace_id, 18446744073709551615ull);
    EXPECT_EQ(c.peer_ids, (std::optional<std::vector<uint64_t>>(std::vector<uint64_t>{4, 2, 4})));
    EXPECT_EQ(c.is_private, std::optional<bool>(false));
    EXPECT_EQ(c.description->as_str(), "  kept  ");
    EXPECT_EQ(c.kind, std::optional<std::string>("anything"));

    // An optional constrained field skips its check when it is null; the allowed values matter
    // only once a string is given.
    auto s = validation::parse_input<DocumentShare>(json::parse(R"({"document_id": 1, "user_id": 2, "role": null})"));
    EXPECT_FALSE(s.role);
    s = validation::parse_input<DocumentShare>(json::parse(R"({"document_id": 1, "user_id": 2, "role": "viewer"})"));
    EXPECT_EQ(s.role, validation::Role::viewer());

    // Ids built in code as signed integers decode too.
    auto w = validation::parse_input<WorkspaceUpdate>(json{{"id", int64_t{4}}, {"caller_id", int64_t{0}}});
    EXPECT_EQ(w.id, 4u);
    EXPECT_EQ(w.caller_id, std::optional<uint64_t>(0));

    // The comment text of MessageSend is not checked by the decoder.
    auto m = validation::parse_input<MessageSend>(json::parse(R"({"channel_id": 1, "content": "   "})"));
    EXPECT_EQ(m.content, std::optional<std::string>("   "));
}

TEST(InputsDecode, PositionalFormValues) {
    // The content must hold something other than whitespace, yet it is stored with its blanks. The
    // array stops before caller_id, which is left empty.
    auto m = validation::parse_input<MessageUpdate>(json::parse(R"([5, " hi "])"));
    EXPECT_EQ(m.id, 5u);
    EXPECT_EQ(m.content.as_str(), " hi ");
    EXPECT_FALSE(m.caller_id);

    // In declared order the elements are workspace_id, title, channel_id, created_by, content and
    // caller_id. The null holds the place of channel_id so that 7 lands in created_by. The title
    // is trimmed, and an empty content is present rather than absent.
    auto d = validation::parse_input<DocumentCreate>(json::parse(R"([2, " T ", null, 7, "", 3])"));
    EXPECT_EQ(d.workspace_id, 2u);
    EXPECT_EQ(d.title.as_str(), "T");
    EXPECT_FALSE(d.channel_id);
    EXPECT_EQ(d.created_by, std::optional<uint64_t>(7));
    EXPECT_EQ(d.content->as_str(), "");
    EXPECT_EQ(d.caller_id, std::optional<uint64_t>(3));
}

// What a client receives for a refused decoding: code, message and data exactly as the decoder wrote them.
TEST(InputsWire, DecoderErrorsReachTheClient) {
    th::ServerOptions opts;
    opts.args = {"--auth-mode", "dev"};
    // One server handles every case in turn, so a refused call must also leave it able to answer
    // the next one.
    th::Server s(opts);
    // Parameters are held as JSON values rather than text, since s.rpc takes them in that form.
    // The message is written once per case and expected in two places of the reply.
    struct C {
        const char* method;
        json params;
        std::string message;
    } cases[] = {
        {"workspace.create", json(5), "invalid type: integer `5`, expected struct WorkspaceCreate"},
        {"workspace.create", json::parse(R"(["w", null, null, null, null])"),
         "invalid length 5, expected fewer elements in array"},
        {"user.create", json{{"name", "a"}, {"role", "x"}, {"caller_id", 1}},
         "unknown field `role`, expected one of `name`, `email`, `avatar_url`, `color`, `alias`, `caller_id`"},
        {"workspace.create", json{{"name", " \t "}}, "field `name`: must not be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        json r = s.rpc(c.method, c.params);
        // The whole error object is compared, so an extra or missing member fails as surely as a
        // wrong text. Member order does not matter, because the JSON library compares objects by
        // key. The message must appear both as the error's message and as decoder_error inside
        // data, the same shape that decode checks without a server.
        EXPECT_EQ(r["error"], (json{{"code", -32602},
                                    {"data", {{"decoder_error", c.message}, {"reason", "deserialize_or_constraint_violation"}}},
                                    {"message", c.message}}))
            << r.dump();
    }
}

}  // namespace
