// The request error: codes, wire messages and data, text forms, trace ids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "rpc_error.hpp"

using json = nlohmann::json;
using rpc_error::Kind;

namespace {

// Gives the low 16 bits of the process id as four lowercase hex digits, padded with zeros: pid 300
// gives "012c", and pid 70000 (0x11170) gives "1170". The mask keeps the text at four digits,
// which fit the buffer with their terminator.
std::string pid_hex() {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(getpid() & 0xffff));
    return buf;
}

// Skips the "e" and the four pid digits, then reads the rest as hex: "e012c1f" gives 0x1f, or 31.
// The id must have at least one digit after the prefix, since stoull throws on empty text.
uint64_t counter_of(const std::string& trace) { return std::stoull(trace.substr(5), nullptr, 16); }

}  // namespace

TEST(RpcErrMap, CodesMessagesDataAndTextForms) {
    // One error with its expected wire form (code, message, data) and its two text forms. An empty
    // data means that the reply has no "data" key at all, not a null one.
    struct Case {
        RpcError err;
        int code;
        std::string message;
        std::optional<json> data;
        std::string display;
        std::string debug;
    };
    // Wire message and text forms are listed separately because they differ: a rate limit of 1500
    // reads "retry in 1500 ms" on the wire but "(1500ms)" in display. Internal errors have tests
    // of their own below, as their data holds a trace id that changes with each error.
    const Case cases[] = {
        {RpcError::validation("bad thing"), -32602, "bad thing", std::nullopt, "Validation: bad thing",
         "Validation { message: \"bad thing\", data: None }"},
        {RpcError::invalid_field("name required", "name", "missing"), -32602, "name required",
         json{{"field", "name"}, {"reason", "missing"}}, "Validation: name required",
         "Validation { message: \"name required\", data: Some({\"field\":\"name\",\"reason\":\"missing\"}) }"},
        {RpcError::unauthenticated(), -32001, "Authentication required", std::nullopt, "Unauthenticated",
         "Unauthenticated"},
        {RpcError::permission_denied("no right"), -32002, "no right", std::nullopt, "Permission denied: no right",
         "PermissionDenied(\"no right\")"},
        {RpcError::not_found("user 4"), -32003, "user 4", std::nullopt, "Not found: user 4", "NotFound(\"user 4\")"},
        {RpcError::conflict("taken"), -32004, "taken", std::nullopt, "Conflict: taken", "Conflict(\"taken\")"},
        {RpcError::rate_limited(1500), -32005, "Rate limited — retry in 1500 ms", json{{"retry_after_ms", 1500}},
         "Rate limited (1500ms)", "RateLimited { retry_after_ms: 1500 }"},
        {RpcError::method_not_found(""), -32601, "Method not found: ", std::nullopt, "Method not found: ",
         "MethodNotFound(\"\")"},
        {RpcError::method_not_found("a.b"), -32601, "Method not found: a.b", std::nullopt, "Method not found: a.b",
         "MethodNotFound(\"a.b\")"},
        {RpcError::invalid_request("missing method"), -32600, "missing method", std::nullopt,
         "Invalid request: missing method", "InvalidRequest(\"missing method\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.err.code(), c.code);
        auto w = c.err.to_wire();
        EXPECT_EQ(w.message, c.message);
        EXPECT_EQ(w.data, c.data);
        EXPECT_EQ(c.err.display(), c.display);
        EXPECT_EQ(c.err.debug(), c.debug);
        json reply = c.err.into_response(json("id-1"));
        json expected_err = {{"code", c.code}, {"message", c.message}};
        // Added only when expected, so the comparison of whole objects below also fails on a
        // surplus "data" key.
        if (c.data) expected_err["data"] = *c.data;
        EXPECT_EQ(reply, (json{{"error", expected_err}, {"id", "id-1"}, {"jsonrpc", "2.0"}}));
    }
}

TEST(RpcErrMap, CodeTableInVariantOrder) {
    // Position matters here, not just the set of codes: Internal comes last, at index 8, and its
    // code is checked again through a real error below.
    const int expected[] = {-32602, -32001, -32002, -32003, -32004, -32005, -32601, -32600, -32603};
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(rpc_error::CODES[i], expected[i]);
    EXPECT_EQ(RpcError::internal(std::string("x")).code(), -32603);
    EXPECT_EQ(RpcError::internal(std::string("x")).kind(), Kind::Internal);
}

TEST(RpcErrMap, RateLimitedDataIsUnsigned) {
    // The largest 64-bit unsigned value, 2^64 - 1. Passed through a signed 64-bit integer it would
    // come out as -1, so both the JSON number type and the digits in the message are checked.
    auto w = RpcError::rate_limited(18446744073709551615ull).to_wire();
    ASSERT_TRUE(w.data);
    EXPECT_TRUE((*w.data)["retry_after_ms"].is_number_unsigned());
    EXPECT_EQ(w.message, "Rate limited — retry in 18446744073709551615 ms");
}

TEST(RpcErrMap, InternalHidesItsCauseAndCarriesTraceId) {
    // The cause appears in full in display and debug, while the reply gets a fixed message and a
    // trace id. "locked" occurs in the cause but not in that message, so searching the whole
    // serialized reply for it shows a leak in whichever field it happens.
    auto e = RpcError::internal(errors::Error("from_peer_addr lookup failed: database is locked"));
    EXPECT_EQ(e.display(), "Internal: from_peer_addr lookup failed: database is locked");
    EXPECT_EQ(e.debug(), "Internal(from_peer_addr lookup failed: database is locked)");
    json reply = e.into_response(json{{"k", 1}});
    std::string text = reply.dump();
    EXPECT_EQ(text.find("locked"), std::string::npos);
    EXPECT_EQ(reply["id"], (json{{"k", 1}}));
    EXPECT_EQ(reply["error"]["message"], "Internal error — please retry or contact support");
    ASSERT_TRUE(reply["error"]["data"]["trace_id"].is_string());
    // With trace_id as the sole entry, the cause cannot travel under another key of data either.
    EXPECT_EQ(reply["error"]["data"].size(), 1u);
    // Keys in ascending byte order.
    EXPECT_EQ(text.substr(0, 26), "{\"error\":{\"code\":-32603,\"d");
}

TEST(RpcErrMap, InternalWithCausesShowsChain) {
    // Display joins the chain with ": " on one line; debug keeps the outer message in the
    // parentheses and lists the causes beneath it, outermost first. Without causes, as in the test
    // above, that block is left out.
    auto e = RpcError::internal(errors::Error("outer", {"middle", "inner"}));
    EXPECT_EQ(e.display(), "Internal: outer: middle: inner");
    EXPECT_EQ(e.debug(), "Internal(outer)\n\nCaused by:\n    middle\n    inner");
}

TEST(RpcErrMap, TraceIdsCountUpInHex) {
    // An "e", four hex digits of the pid, then the counter without padding: a lone 0 is allowed,
    // but no leading zero before other digits.
    std::regex form("e[0-9a-f]{4}(0|[1-9a-f][0-9a-f]*)");
    // Taken in separate statements so that their order is fixed. The third id comes straight from
    // next_trace_id, which shows that errors draw on the same counter.
    std::string a = RpcError::internal(std::string("one")).to_wire().data->at("trace_id").get<std::string>();
    std::string b = RpcError::internal(std::string("two")).to_wire().data->at("trace_id").get<std::string>();
    std::string c = rpc_error::next_trace_id();
    for (const auto& t : {a, b, c}) {
        EXPECT_TRUE(std::regex_match(t, form)) << t;
        EXPECT_EQ(t.substr(1, 4), pid_hex());
    }
    // Only the steps between ids are compared, because errors made earlier in the same process may
    // already have advanced the counter.
    EXPECT_EQ(counter_of(b), counter_of(a) + 1);
    EXPECT_EQ(counter_of(c), counter_of(b) + 1);
}

TEST(RpcErrMap, IdEchoedWhateverItsType) {
    // The id is compared as a JSON value, so a number turned into a string, or an object flattened
    // to text, would fail.
    for (const json& id : {json(7), json("s"), json{{"a", json::array({1})}}, json(nullptr), json::array({1, 2}),
                           json(-1.5)}) {
        EXPECT_EQ(RpcError::not_found("x").into_response(id)["id"], id);
    }
}
