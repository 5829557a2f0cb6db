// The download route's ids and headers, and blob reads that meet something other than a file in a
// blob's place, black-box through rpc.sock in both authentication modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "directory_fixture.hpp"
#include "support/harness.hpp"

namespace {

using dirtest::code_of;
using json = nlohmann::json;
namespace fs = std::filesystem;

class Download : public testing::TestWithParam<std::string> {
protected:
    bool dev() const { return GetParam() == "dev"; }
    void SetUp() override {
        th::ServerOptions o;
        if (dev()) o.args = {"--auth-mode", "dev"};
        srv = std::make_unique<th::Server>(o);
        db = std::make_unique<dirtest::ServerDb>(srv->db_path);
        owner = db->person("owner@example.org");
    }
    // The owner's headers: behind the proxy the person's name, in development mode the user id.
    std::vector<std::pair<std::string, std::string>> as_owner() const {
        return {{"X-Mirn-User", dev() ? std::to_string(owner) : std::string("owner@example.org")}};
    }
    json rpc(const std::string& method, json params) const {
        if (dev()) {
            params["caller_id"] = owner;
            return srv->rpc(method, params);
        }
        return srv->rpc_as("owner@example.org", method, params);
    }
    json upload(const std::string& filename, const std::string& mime) const {
        json r = rpc("attachment.upload", {{"filename", filename}, {"data", "aGVsbG8="}, {"mime_type", mime}});
        EXPECT_EQ(code_of(r), 0) << r.dump();
        return r["result"];
    }
    std::string blob_path(const json& rec) const {
        return srv->data_dir + "/files/" + rec["storage_path"].get<std::string>();
    }

    std::unique_ptr<th::Server> srv;
    std::unique_ptr<dirtest::ServerDb> db;
    uint64_t owner = 0;
};

INSTANTIATE_TEST_SUITE_P(Modes, Download, testing::Values("proxy", "dev"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

// Every id no row can have answers as an unknown id does, with a caller and without one; only a
// segment that is no unsigned 64-bit number is a bad request.
TEST_P(Download, IdsPastTheLargestRowIdAreUnknown) {
    const json rec = upload("hello.txt", "text/plain");
    const std::string known = std::to_string(rec["id"].get<uint64_t>());
    const int anonymous_unknown = dev() ? 404 : 401;  // behind the proxy nobody is asked for a caller first
    struct Row {
        std::string id;
        int with_caller, without;
    };
    const std::vector<Row> rows = {
        {known, 200, dev() ? 200 : 401},
        {"999999", 404, anonymous_unknown},
        {"9223372036854775807", 404, anonymous_unknown},   // 2^63-1, the largest row id
        {"9223372036854775808", 404, anonymous_unknown},   // 2^63
        {"9223372036854775809", 404, anonymous_unknown},
        {"%39223372036854775808", 404, anonymous_unknown},  // 2^63 with its first digit escaped
        {"18446744073709551615", 404, anonymous_unknown},  // 2^64-1
        {"18446744073709551616", 400, 400},                // 2^64
        {"99999999999999999999999", 400, 400},
    };
    for (const auto& row : rows) {
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(row.id + " " + method);
            const std::string target = "/api/attachment/" + row.id;
            auto with = srv->http(method, target, as_owner());
            EXPECT_EQ(with.status, row.with_caller) << with.raw;
            EXPECT_EQ(srv->http(method, target).status, row.without);
            if (row.with_caller == 404) {
                EXPECT_EQ(with.header("content-length"), "0");
                EXPECT_EQ(with.body, "");
            }
        }
    }
    EXPECT_EQ(srv->out().find("HTTP route failed"), std::string::npos);
}

// A download tells the client never to guess another type than the stored one.
TEST_P(Download, AnswersCarryNosniff) {
    struct Row {
        std::string filename, mime, content_type;
    };
    const std::vector<Row> rows = {
        {"page.html", "text/html", "text/html"},
        {"photo.png", "image/png", "image/png"},
        {"data.bin", "", "application/octet-stream"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.filename);
        json rec = row.mime.empty()
                       ? rpc("attachment.upload", {{"filename", row.filename}, {"data", "aGVsbG8="}})["result"]
                       : upload(row.filename, row.mime);
        const std::string id = std::to_string(rec["id"].get<uint64_t>());
        const std::string target = "/api/attachment/" + id;
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(method);
            auto res = srv->http(method, target, as_owner());
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(res.header("content-type"), row.content_type);
            EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
            auto again = srv->http(method, target, {as_owner()[0], {"If-None-Match", "\"" + id + "\""}});
            EXPECT_EQ(again.status, 304);
            EXPECT_EQ(again.header("x-content-type-options"), "nosniff");
        }
    }
}

// What is no regular file in a blob's place is refused at once by every read of it: nothing waits
// for a writer that never comes, and the server goes on answering.
TEST_P(Download, NoFileInABlobsPlaceIsRefusedWithoutWaiting) {
    const json rec = upload("hello.txt", "text/plain");
    const uint64_t id = rec["id"].get<uint64_t>();
    const std::string path = blob_path(rec);
    struct Row {
        std::string what;
        std::function<void()> put;
    };
    const std::vector<Row> rows = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a directory", [&] { fs::create_directory(path); }},
        {"a link to a FIFO", [&] {
             const std::string fifo = srv->home + "/fifo";
             fs::remove(fifo);
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             fs::create_symlink(fifo, path);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(path);
        row.put();
        // The harness gives up on an answer after a minute; a read that waited would never answer.
        json got = rpc("attachment.get", {{"id", id}, {"include_data", true}});
        EXPECT_EQ(code_of(got), -32603) << got.dump();
        EXPECT_EQ(rpc("attachment.get", {{"id", id}})["result"], rec);
        EXPECT_EQ(srv->http("GET", "/api/attachment/" + std::to_string(id), as_owner()).status, 404);
        EXPECT_EQ(srv->http("GET", "/health").status, 200);
    }

    // A document body read the same way answers empty content, with a warning.
    if (!dev()) return;  // documents need a workspace member behind the proxy; the read is the same
    json ws = srv->rpc("workspace.create", {{"name", "Desk"}});
    ASSERT_EQ(code_of(ws), 0) << ws.dump();
    json doc = rpc("document.create", {{"workspace_id", ws["result"]["id"]}, {"title", "Notes"}, {"content", "body"}});
    ASSERT_EQ(code_of(doc), 0) << doc.dump();
    const std::string body = srv->data_dir + "/files/" + doc["result"]["storage_path"].get<std::string>();
    fs::remove(body);
    ASSERT_EQ(::mkfifo(body.c_str(), 0600), 0);
    json read = rpc("document.get", {{"id", doc["result"]["id"]}, {"include_content", true}});
    ASSERT_EQ(code_of(read), 0) << read.dump();
    EXPECT_EQ(read["result"]["content"], "");
    EXPECT_TRUE(srv->wait_for_log("document.get: body unreadable, answering empty content"));
}

}  // namespace
