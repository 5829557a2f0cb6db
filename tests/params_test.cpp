// The parameter readers every handler shares.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db.hpp"
#include "handlers/params.hpp"
#include "rpc_error.hpp"
#include "support/state.hpp"

namespace {

using nlohmann::json;
namespace p = handlers::params;
using Opt = std::optional<uint64_t>;

// Runs one table through the strict and the loose readers. Strict reading takes JSON integers from
// 0 to 2^64-1; loose reading also takes text made of digits with at most one leading plus.
// Whole-valued floats such as 5.0 are refused by both.
TEST(Params, IdForms) {
    // JSON id, loose id (id_from_json), for the same value.
    struct C {
        const char* value;
        Opt json_id;
        Opt loose;
    } cases[] = {
        {"5", 5, 5},
        {"0", 0, 0},
        {"18446744073709551615", 18446744073709551615ull, 18446744073709551615ull},
        {"\"5\"", {}, 5},
        {"\"+5\"", {}, 5},
        {"\"007\"", {}, 7},
        {"\"18446744073709551615\"", {}, 18446744073709551615ull},
        {"\"18446744073709551616\"", {}, {}},
        {"\"-5\"", {}, {}},
        {"\"5 \"", {}, {}},
        {"\" 5\"", {}, {}},
        {"\"\"", {}, {}},
        {"\"+\"", {}, {}},
        {"\"++5\"", {}, {}},
        {"\"5x\"", {}, {}},
        {"\"0x10\"", {}, {}},
        {"5.0", {}, {}},
        {"5.5", {}, {}},
        {"1e2", {}, {}},
        {"-1", {}, {}},
        {"true", {}, {}},
        {"null", {}, {}},
        {"[5]", {}, {}},
        {"{\"a\":5}", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Parsing the text gives the value the type a real request would have, for example
        // unsigned for 5 and float for 5.0.
        json v = json::parse(c.value);
        EXPECT_EQ(p::as_id(v), c.json_id);
        EXPECT_EQ(p::id_from_json(v), c.loose);
        // The readers that look up a key must agree with the ones given the value directly;
        // ws_id_u64 follows the loose rule on "workspace_id".
        json params = {{"k", v}};
        EXPECT_EQ(p::id_param(params, "k"), c.json_id);
        EXPECT_EQ(p::loose_id_param(params, "k"), c.loose);
        EXPECT_EQ(p::ws_id_u64(json{{"workspace_id", v}}), c.loose);
    }
    // Values built in code as signed integers count too.
    EXPECT_EQ(p::as_id(json(int64_t{7})), Opt(7));
    EXPECT_EQ(p::as_id(json(int64_t{-7})), Opt());
    // Not an object, or no key: no id.
    EXPECT_EQ(p::id_param(json::array({1}), "k"), Opt());
    EXPECT_EQ(p::loose_id_param(json::object(), "k"), Opt());
    EXPECT_EQ(p::ws_id_u64(json(5)), Opt());
}

// The text "+12" is a caller to the loose reader and none to the strict one. nonzero turns an id
// of 0 into no id and passes other values through.
TEST(Params, CallerForms) {
    json params = {{"caller_id", "+12"}};
    EXPECT_EQ(p::loose_caller(params), Opt(12));
    EXPECT_EQ(p::json_caller(params), Opt());
    EXPECT_EQ(p::json_caller(json{{"caller_id", 12}}), Opt(12));
    EXPECT_EQ(p::nonzero(Opt(0)), Opt());
    EXPECT_EQ(p::nonzero(Opt()), Opt());
    EXPECT_EQ(p::nonzero(Opt(3)), Opt(3));
}

// Both required readers accept the same ids but report failure with different texts and reasons.
// require_id says "missing" even when the key is there with a wrong type, as in {"id": "9"}.
TEST(Params, RequiredIdErrors) {
    struct C {
        const char* params;
        Opt id;
    } cases[] = {
        {R"({"id": 9})", 9},
        {R"({"id": "9"})", {}},
        {R"({"id": -9})", {}},
        {R"({"id": 9.0})", {}},
        {R"({"id": null})", {}},
        {R"({})", {}},
        {R"([9])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        json params = json::parse(c.params);
        if (c.id) {
            EXPECT_EQ(p::require_id(params, "id"), *c.id);
            EXPECT_EQ(p::require_u64(params, "id"), *c.id);
            continue;
        }
        // ADD_FAILURE does not leave the test, so require_u64 is still checked when require_id
        // wrongly accepts.
        try {
            p::require_id(params, "id");
            ADD_FAILURE() << "require_id accepted";
        } catch (const RpcError& e) {
            EXPECT_EQ(e.code(), -32602);
            EXPECT_EQ(e.text(), "id required");
            EXPECT_EQ(*e.data(), (json{{"field", "id"}, {"reason", "missing"}}));
        }
        try {
            p::require_u64(params, "id");
            ADD_FAILURE() << "require_u64 accepted";
        } catch (const RpcError& e) {
            EXPECT_EQ(e.code(), -32602);
            EXPECT_EQ(e.text(), "id is required and must be an integer");
            EXPECT_EQ(*e.data(), (json{{"field", "id"}, {"reason", "missing_or_wrong_type"}}));
        }
    }
}

// Anything that is not an integer within int64_t falls back to 50, including 2.0 and
// 9223372036854775808, one past the largest value. Zero and negative limits are passed on
// unchanged, so callers have to cope with them.
TEST(Params, PageLimit) {
    struct C {
        const char* params;
        int64_t limit;
    } cases[] = {
        {R"({})", 50},
        {R"({"limit": null})", 50},
        {R"({"limit": 2})", 2},
        {R"({"limit": 0})", 0},
        {R"({"limit": -1})", -1},
        {R"({"limit": 9223372036854775807})", 9223372036854775807},
        {R"({"limit": 9223372036854775808})", 50},
        {R"({"limit": -9223372036854775808})", INT64_MIN},
        {R"({"limit": 2.5})", 50},
        {R"({"limit": 2.0})", 50},
        {R"({"limit": "2"})", 50},
        {R"({"limit": true})", 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(p::page_limit(json::parse(c.params)), c.limit);
    }
}

// An id of 2^63 or more: the checked bind fails the statement; the same-bits bind matches nothing.
TEST(Params, HighIdBinds) {
    th::ScratchDb scratch;
    auto& conn = scratch.conn;
    // The second row holds 2^63-1, the largest id SQLite can store.
    conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (9223372036854775807);");
    // Taken as signed 64-bit values, these two are the smallest integer and -1, and the table
    // holds neither.
    const uint64_t ids[] = {9223372036854775808ull, 18446744073709551615ull};
    for (uint64_t id : ids) {
        SCOPED_TRACE(id);
        auto checked = conn.prepare("SELECT id FROM t WHERE id = ?1");
        EXPECT_THROW(checked.bind_u64(1, id), db::DbError);
        auto bits = conn.prepare("SELECT id FROM t WHERE id = ?1");
        p::bind_id_bits(bits, 1, id);
        EXPECT_FALSE(bits.step());
    }
    // The counterpart: the largest id that fits is bound unchanged and finds its row, so the
    // misses above are not due to bind_id_bits failing to match in general.
    auto ok = conn.prepare("SELECT id FROM t WHERE id = ?1");
    p::bind_id_bits(ok, 1, 9223372036854775807ull);
    EXPECT_TRUE(ok.step());
}

}  // namespace
