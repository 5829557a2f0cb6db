// Inputs the fuzz targets (fuzz/) found to crash or kill the server, each replayed the way a client
// would send it: the server must refuse them with a clear answer and go on serving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http.hpp"
#include "support/harness.hpp"

namespace {

using th::JSON_CT;
const std::string BAD_JSON = "Failed to parse the request body as JSON: ";

// A JSON number beyond the range of a double: the reader refuses it like any other bad text.
TEST(FuzzRegression, NumberBeyondDoubleRangeIsABadBody) {
    for (const char* body : {"1e400", "-1e400", "[1E+999]", R"({"jsonrpc":"2.0","id":1e400,"method":"system.ping"})"}) {
        SCOPED_TRACE(body);
        std::string error;
        EXPECT_FALSE(http::parse_json_body(body, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(FuzzRegression, NumberBeyondDoubleRangeLeavesTheServerServing) {
    th::Server srv;
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"system.ping","params":{"x":1e400}})";
    // Small bodies are read on the I/O thread, larger ones on the worker pool: both paths.
    for (const std::string& body : {call, call + std::string(8192, ' ')}) {
        SCOPED_TRACE(body.size());
        auto r = srv.http("POST", "/rpc", JSON_CT, body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body.rfind(BAD_JSON, 0), 0u) << r.body;
        EXPECT_EQ(srv.http("GET", "/health").status, 200);
        ASSERT_TRUE(srv.running());
    }
}

// A Content-Length far beyond the body limit, with the first body bytes in the same packet: the
// body reader must not reserve the declared size before the limit is checked.
TEST(FuzzRegression, HugeDeclaredLengthIsRefusedWithoutReservingIt) {
    th::Server srv;
    struct Case {
        std::string content_type;
        int status;
    };
    for (const Case& c : {Case{"application/json", 413}, Case{"text/plain", 415}}) {
        SCOPED_TRACE(c.content_type);
        for (const char* length : {"1255555555555555", "00001864712049423024154"}) {
            SCOPED_TRACE(length);
            std::string req = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: " + c.content_type +
                              "\r\nContent-Length: " + std::string(length) + "\r\n\r\n{\"jsonrpc\":\"2.0\",";
            auto r = th::parse_response(th::unix_exchange(srv.rpc_sock, req));
            EXPECT_EQ(r.status, c.status) << r.raw;
            EXPECT_EQ(srv.http("GET", "/health").status, 200);
            ASSERT_TRUE(srv.running());
        }
    }
}

}  // namespace
