// Documents over rpc.sock: behind the identity proxy (callers named by X-Mirn-User, rights granted
// through groups) and in development mode. Bodies are read straight from the files directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory_fixture.hpp"
#include "support/harness.hpp"

namespace {

using dirtest::code_of;
using dirtest::message_of;
using dirtest::ServerDb;
using json = nlohmann::json;
namespace fs = std::filesystem;

// A server, a second connection to its database and its files directory.
struct Docs {
    // Declared first because db and files are initialised from its paths, and members are built in
    // declaration order. Destruction runs in reverse, so the second connection closes before the
    // server goes.
    th::Server srv;
    ServerDb db;
    std::string files;

    // Default options start the server behind the identity proxy; dev() below gives the options
    // for development mode.
    explicit Docs(th::ServerOptions opts = {})
        : srv(std::move(opts)), db(srv.db_path), files(srv.data_dir + "/files") {}

    static th::ServerOptions dev() {
        th::ServerOptions o;
        o.args = {"--auth-mode", "dev"};
        return o;
    }

    // storage_path is relative to the files directory. at() throws when the record lacks the key,
    // which ends the test instead of reading a wrong path.
    std::string path_of(const json& doc) const { return files + "/" + doc.at("storage_path").get<std::string>(); }
    // No value means there is no regular file, which is different from an empty string for a file
    // without bytes. Tests of failed and bodyless documents need that distinction.
    std::optional<std::string> body(const json& doc) const {
        const std::string p = path_of(doc);
        if (!fs::is_regular_file(p)) return std::nullopt;
        return th::read_file(p);
    }
    // Writes past the server. An existing file is truncated and rewritten in place, so it stays
    // the same file, and the stream is closed at the end of the statement, before the next request
    // can read it.
    void write_file(const std::string& path, const std::string& bytes) const {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Every regular file under files/, by relative path, with its bytes.
    json file_tree() const {
        // A missing files directory and one without files both give an empty object, so a
        // directory left behind empty does not count as a difference.
        json out = json::object();
        if (!fs::exists(files)) return out;
        for (const auto& e : fs::recursive_directory_iterator(files))
            if (e.is_regular_file()) out[fs::relative(e.path(), files).string()] = th::read_file(e.path().string());
        return out;
    }
    // Returns the first column of each row as text, in the order the query gives, with NULL as
    // "<null>".
    json rows(const std::string& sql) {
        json out = json::array();
        auto st = db.c.prepare(sql);
        while (st.step()) out.push_back(st.is_null(0) ? "<null>" : st.get_text(0));
        return out;
    }
    // What a refused call must leave as it was.
    json snapshot() {
        // Records are compared as stored text and not as parsed JSON, so even a rewrite with the
        // same meaning but other bytes would show. Activity is merely counted: a new entry raises
        // the number.
        return json{{"documents", rows("SELECT id || ' ' || data FROM documents ORDER BY id")},
                    {"shares", rows("SELECT document_id || ' ' || user_id || ' ' || data FROM document_collaborators")},
                    {"activity", db.scalar("SELECT COUNT(*) FROM activity_log")},
                    {"files", file_tree()}};
    }
    // Four separate queries read the row with the highest id, so no other call may run between
    // them. A NULL user becomes -1 through scalar(), which is how an entry without a caller
    // appears in the expectations.
    json last_activity() {
        const char* tail = " FROM activity_log ORDER BY id DESC LIMIT 1";
        return json{{"action", db.text(std::string("SELECT action") + tail)},
                    {"data", json::parse(db.text(std::string("SELECT data") + tail))},
                    {"workspace_id", db.scalar(std::string("SELECT workspace_id") + tail)},
                    {"user_id", db.scalar(std::string("SELECT user_id") + tail)}};
    }
    std::string stored(uint64_t id) { return db.text("SELECT data FROM documents WHERE id = " + std::to_string(id)); }
    // Moves a stored time key into the past, so that a change to it can be seen within one second.
    void age(uint64_t id, const std::string& key) {
        // The key is bound as a JSON path, for example "$.updated_at". Only the record in data
        // changes; the table's created_at column is left alone.
        db.c.prepare("UPDATE documents SET data = json_set(data, ?1, '2000-01-01 00:00:00') WHERE id = ?2")
            .bind(1, "$." + key)
            .bind_u64(2, id)
            .run();
    }
};

// Fails the test but does not stop it when the reply is an error, and returns null then.
// Converting a field of that null to a number throws, so a broken setup call does not go on with a
// made-up id.
json result_of(const json& reply) {
    EXPECT_EQ(code_of(reply), 0) << reply;
    return reply.contains("result") ? reply["result"] : json();
}

// ---- behind the identity proxy ----

// root (admin, seeded) creates everyone else through the API and hands out rights through groups:
// ann manages workspaces, so she is a member of the two she creates, but holds no document right;
// wade administers `ws` without being a member; val administers only `other`; bob has nothing.
struct ProxyDocs : Docs {
    uint64_t root = 0, ann = 0, wade = 0, val = 0, bob = 0, ws = 0, other = 0;

    // The order matters. root is written straight into the database, since nobody exists yet who
    // could create users through the API. ann needs her right before she can create workspaces,
    // and both workspaces must exist before their ids can go into the rights of wade and val.
    ProxyDocs() {
        root = db.person("root@example.org");
        db.grant(root, "admin");
        ann = person("ann@example.org");
        wade = person("wade@example.org");
        val = person("val@example.org");
        bob = person("bob@example.org");
        grant(ann, json::parse(R"([{"right": "workspace_manage"}])"));
        ws = result_of(as("ann", "workspace.create", {{"name", "Desk"}}))["id"].get<uint64_t>();
        other = result_of(as("ann", "workspace.create", {{"name", "Other"}}))["id"].get<uint64_t>();
        grant(wade, scoped_admin(ws));
        grant(val, scoped_admin(other));
    }
    json as(const std::string& who, const std::string& method, const json& params) {
        return srv.rpc_as(who + "@example.org", method, params);
    }
    uint64_t person(const std::string& email) {
        return result_of(srv.rpc_as("root@example.org", "user.create",
                                    {{"name", email.substr(0, email.find('@'))}, {"email", email}}))["id"]
            .get<uint64_t>();
    }
    // The right is limited to one workspace: for workspace 7 this gives [{"right":
    // "workspace_admin", "workspace_ids": [7]}].
    static json scoped_admin(uint64_t workspace) {
        return json::array({json{{"right", "workspace_admin"}, {"workspace_ids", json::array({workspace})}}});
    }
    // Makes a new group for each call, gives it the rights, then adds the user. Each call goes
    // through result_of, so a refused setup step is reported here and not as a puzzling refusal
    // later.
    void grant(uint64_t user, const json& rights) {
        auto g =
            result_of(srv.rpc_as("root@example.org", "group.create", {{"name", "for " + std::to_string(user)}}))["id"];
        result_of(srv.rpc_as("root@example.org", "group.rights.set", {{"group_id", g}, {"rights", rights}}));
        result_of(srv.rpc_as("root@example.org", "group.member.add",
                             {{"group_id", g}, {"member_id", user}, {"member_type", "user"}}));
    }
};

TEST(DocumentProxy, MembersCreateAndOthersLeaveNothing) {
    ProxyDocs d;
    // One request tries several rules: the blanks and tab around the title are trimmed, the CRLF
    // and the two-byte é reach the file unchanged, and created_by naming bob yields to the real
    // caller, ann.
    json doc = result_of(d.as(
        "ann", "document.create",
        {{"workspace_id", d.ws}, {"title", "  Notes \t"}, {"content", "# Hi\r\n\xC3\xA9"}, {"created_by", d.bob}}));
    const uint64_t id = doc["id"].get<uint64_t>();
    // The body's path is built from the workspace id and document id, so the title has no part in
    // it.
    const std::string key = "documents/" + std::to_string(d.ws) + "/" + std::to_string(id) + ".md";
    // The times are copied from the reply, so what this pins is that created_at and updated_at are
    // equal. The query further down ties them to the table's column.
    EXPECT_EQ(doc, (json{{"channel_id", nullptr},
                         {"created_at", doc["created_at"]},
                         {"created_by", d.ann},
                         {"deleted_at", nullptr},
                         {"id", id},
                         {"storage_path", key},
                         {"title", "Notes"},
                         {"updated_at", doc["created_at"]},
                         {"workspace_id", d.ws}}));
    EXPECT_EQ(d.body(doc), "# Hi\r\n\xC3\xA9");
    const std::string stored = d.stored(id);
    EXPECT_EQ(stored, json::parse(stored).dump());  // compact, keys in byte order
    EXPECT_EQ(json::parse(stored), doc);
    EXPECT_EQ(d.db.text("SELECT created_at FROM documents WHERE id = " + std::to_string(id)), doc["created_at"]);
    EXPECT_EQ(d.last_activity(), (json{{"action", "document.create"},
                                       {"data", {{"channel_id", nullptr}, {"id", id}, {"title", "Notes"}}},
                                       {"workspace_id", d.ws},
                                       {"user_id", d.ann}}));

    // Rights in the workspace do not make a member; nor does the request.
    const json before = d.snapshot();
    // An empty message means that only the code is checked.
    struct Case {
        std::string who;
        json params;
        int code;
        std::string message;
    };
    const std::string not_member = "Not a member of workspace " + std::to_string(d.ws);
    // wade administers the workspace but is no member, bob's caller_id naming ann does not make
    // him ann, and an unknown workspace is refused like any other the caller is not in. The
    // 201-character title is one over the limit of 200.
    const std::vector<Case> cases = {
        {"wade", {{"workspace_id", d.ws}, {"title", "T"}}, -32002, not_member},
        {"bob", {{"workspace_id", d.ws}, {"title", "T"}, {"content", "x"}}, -32002, not_member},
        {"bob", {{"workspace_id", d.ws}, {"title", "T"}, {"caller_id", d.ann}}, -32002, not_member},
        {"ann", {{"workspace_id", 4242}, {"title", "T"}}, -32002, "Not a member of workspace 4242"},
        {"ann", {{"workspace_id", d.ws}, {"title", " \t "}}, -32602, ""},
        {"ann", {{"workspace_id", d.ws}, {"title", "T"}, {"color", "red"}}, -32602, ""},
        {"ann", {{"workspace_id", d.ws}, {"title", std::string(201, 'x')}}, -32602, ""},
        {"ann", {{"title", "T"}}, -32602, "missing field `workspace_id`"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.who + " " + tc.params.dump());
        json r = d.as(tc.who, "document.create", tc.params);
        EXPECT_EQ(code_of(r), tc.code) << r;
        if (!tc.message.empty()) {
            EXPECT_EQ(message_of(r), tc.message);
        }
    }
    // A call without an identity is refused with its own code, whatever its parameters.
    EXPECT_EQ(code_of(d.srv.rpc("document.create", {{"workspace_id", d.ws}, {"title", "T"}})), -32001);
    // Compared once after all refusals: no row, share, activity entry or file may have come from
    // any of them.
    EXPECT_EQ(d.snapshot(), before);
}

TEST(DocumentProxy, ReadingNeedsMembershipOrTheRight) {
    ProxyDocs d;
    json doc =
        result_of(d.as("ann", "document.create", {{"workspace_id", d.ws}, {"title", "Notes"}, {"content", "body"}}));
    const uint64_t id = doc["id"].get<uint64_t>();
    // The full answer is the plain record with one more key, so the expected value is derived from
    // the created document.
    json with_body = doc;
    with_body["content"] = "body";

    // ann reads as a member and wade through his workspace right, and both must get identical
    // answers. The list returns records without bodies.
    for (const std::string who : {"ann", "wade"}) {
        SCOPED_TRACE(who);
        EXPECT_EQ(result_of(d.as(who, "document.get", {{"id", id}})), doc);
        EXPECT_EQ(result_of(d.as(who, "document.get", {{"id", id}, {"include_content", true}})), with_body);
        EXPECT_EQ(result_of(d.as(who, "document.list", {{"workspace_id", d.ws}})), json::array({doc}));
    }
    // bob has no right at all, and val's right covers only the other workspace. The numeric ids
    // are kept because the error message names the caller by id.
    const std::vector<std::pair<std::string, uint64_t>> refused = {{"bob", d.bob}, {"val", d.val}};
    for (const auto& [who, uid] : refused) {
        SCOPED_TRACE(who);
        // Asks for the body too, so the refusal is shown to cover the content as well as the
        // record.
        json get = d.as(who, "document.get", {{"id", id}, {"include_content", true}});
        EXPECT_EQ(code_of(get), -32002);
        EXPECT_EQ(message_of(get), "caller '" + std::to_string(uid) + "' may not read document " + std::to_string(id));
        json list = d.as(who, "document.list", {{"workspace_id", d.ws}});
        EXPECT_EQ(code_of(list), -32002);
        EXPECT_EQ(message_of(list), "caller '" + std::to_string(uid) + "' may not read the documents of workspace " +
                                        std::to_string(d.ws));
        // An unknown id still fails as any failed read, before access is looked at.
        EXPECT_EQ(code_of(d.as(who, "document.get", {{"id", 4242}})), -32603);
    }
    // val administers the other workspace: its (empty) list is open to her.
    EXPECT_EQ(result_of(d.as("val", "document.list", {{"workspace_id", d.other}})), json::array());
    EXPECT_EQ(code_of(d.srv.rpc("document.get", {{"id", id}})), -32001);
}

TEST(DocumentProxy, ChangesNeedTheRightAndRefusalsChangeNothing) {
    ProxyDocs d;
    json doc =
        result_of(d.as("ann", "document.create", {{"workspace_id", d.ws}, {"title", "Notes"}, {"content", "old"}}));
    const uint64_t id = doc["id"].get<uint64_t>();
    const json before = d.snapshot();

    struct Case {
        std::string method;
        json params;
    };
    // The part after the loop picks these by index: 0 is the update, 1 the delete, 2 the share.
    // Keep the order when adding a call.
    const std::vector<Case> calls = {
        {"document.update", {{"id", id}, {"title", "New"}, {"content", "new"}}},
        {"document.delete", {{"id", id}}},
        {"document.share", {{"document_id", id}, {"user_id", d.bob}, {"role", "viewer"}}},
    };
    // ann created the document and is a member of its workspace, yet neither lets her change,
    // delete or share it.
    const std::vector<std::pair<std::string, uint64_t>> refused = {{"ann", d.ann}, {"bob", d.bob}, {"val", d.val}};
    for (const auto& tc : calls) {
        for (const auto& [who, uid] : refused) {
            SCOPED_TRACE(tc.method + " as " + who);
            json r = d.as(who, tc.method, tc.params);
            EXPECT_EQ(code_of(r), -32002) << r;
            EXPECT_EQ(message_of(r), "caller '" + std::to_string(uid) + "' lacks permission for '" + tc.method + "'");
        }
        // An unknown document is the internal error, for a caller without rights too.
        json unknown = tc.params;
        // Sharing names the document by document_id and the other two methods by id, so the
        // unknown number has to go under the right key to test the lookup and not a missing field.
        unknown[tc.method == "document.share" ? "document_id" : "id"] = 4242;
        EXPECT_EQ(code_of(d.as("bob", tc.method, unknown)), -32603) << tc.method;
        EXPECT_EQ(code_of(d.srv.rpc(tc.method, tc.params)), -32001) << tc.method;
    }
    // Covers every refusal in the loops, so the changes made next by wade start from an untouched
    // document.
    EXPECT_EQ(d.snapshot(), before);

    // The workspace administrator may do all three.
    json changed = result_of(d.as("wade", "document.update", calls[0].params));
    EXPECT_EQ(changed["title"], "New");
    // The answer to an update is the stored record; the new body is found in the file.
    EXPECT_FALSE(changed.contains("content"));
    EXPECT_EQ(json::parse(d.stored(id)), changed);
    EXPECT_EQ(d.body(doc), "new");
    // The entry names the changed fields, title before content, and records wade, who made the
    // change, and not ann, who created the document.
    EXPECT_EQ(d.last_activity(), (json{{"action", "document.update"},
                                       {"data", {{"changed", {"title", "content"}}, {"id", id}}},
                                       {"workspace_id", d.ws},
                                       {"user_id", d.wade}}));
    const json grant = {{"document_id", id}, {"role", "viewer"}, {"user_id", d.bob}};
    // The same three keys serve as the call's answer and as the data of its activity entry.
    EXPECT_EQ(result_of(d.as("wade", "document.share", calls[2].params)), grant);
    EXPECT_EQ(d.last_activity(),
              (json{{"action", "document.share"}, {"data", grant}, {"workspace_id", d.ws}, {"user_id", d.wade}}));
    // Deletion comes last. The row stays, which is why bob's read below is still refused for lack
    // of access and not failed as an unknown document.
    EXPECT_EQ(result_of(d.as("wade", "document.delete", calls[1].params)), (json{{"deleted", true}, {"id", id}}));
    EXPECT_EQ(
        d.last_activity(),
        (json{{"action", "document.delete"}, {"data", {{"id", id}}}, {"workspace_id", d.ws}, {"user_id", d.wade}}));
    // A share grants nothing: bob still may not read.
    EXPECT_EQ(code_of(d.as("bob", "document.get", {{"id", id}})), -32002);
}

// ---- development mode ----

TEST(DocumentDev, CreateWithoutACallerAndWhoIsTheCreator) {
    Docs d(Docs::dev());
    // Development mode accepts a call with no caller, and workspace 7 was never created here, so
    // neither membership nor the workspace's existence is required.
    json bare = result_of(d.srv.rpc("document.create", {{"workspace_id", 7}, {"title", "Bare"}}));
    EXPECT_EQ(d.body(bare), "");  // an empty body file, not a missing one
    EXPECT_EQ(result_of(d.srv.rpc("document.get", {{"id", bare["id"]}, {"include_content", true}}))["content"], "");
    EXPECT_EQ(result_of(d.srv.rpc("document.get", {{"id", bare["id"]}})), bare);
    EXPECT_EQ(d.db.scalar("SELECT IFNULL(user_id, -1) FROM activity_log WHERE action = 'document.create'"), -1);

    struct Case {
        json extra;
        json created_by;
    };
    // caller_id wins over created_by: with 4 and 9 given, the creator is 9. Without a caller,
    // created_by is taken as sent, and with neither, or with null, the document has no creator.
    const std::vector<Case> cases = {
        {{{"created_by", 4}}, 4},  {{{"created_by", 4}, {"caller_id", 9}}, 9},
        {{{"caller_id", 9}}, 9},   {{{"created_by", nullptr}}, nullptr},
        {json::object(), nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.extra.dump());
        json p = {{"workspace_id", 7}, {"title", "T"}, {"channel_id", 999}};
        // update() merges the keys of the case into the base request.
        p.update(tc.extra);
        json doc = result_of(d.srv.rpc("document.create", p));
        EXPECT_EQ(doc["created_by"], tc.created_by);
        EXPECT_EQ(doc["channel_id"], 999);  // no ticket is looked up
    }
}

TEST(DocumentDev, FailedCreationsLeaveNoRowAndNoBody) {
    Docs d(Docs::dev());
    // The body cannot be written: its directory's place is taken by a file.
    d.write_file(d.files + "/documents/5", "in the way");
    // Taken after the blocking file is written, so that file is part of what must stay unchanged.
    const json before = d.snapshot();
    json r = d.srv.rpc("document.create", {{"workspace_id", 5}, {"title", "T"}, {"content", "x"}});
    EXPECT_EQ(code_of(r), -32603) << r;
    EXPECT_EQ(d.snapshot(), before);
    // The list leaves out rows whose record cannot be read, so on its own it could hide a
    // leftover. The read of id 1, the first id a creation would take, and the snapshot cover that.
    EXPECT_EQ(result_of(d.srv.rpc("document.list", {{"workspace_id", 5}})), json::array());
    EXPECT_EQ(code_of(d.srv.rpc("document.get", {{"id", 1}})), -32603);

    // The record cannot be written after the body was: the body goes too.
    d.db.c.exec("CREATE TRIGGER no_records BEFORE UPDATE ON documents BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Uses workspace 6 because the directory for 5 is still blocked, which would make the call
    // fail too early. The trigger lets the INSERT pass and refuses the UPDATE that stores the
    // record.
    r = d.srv.rpc("document.create", {{"workspace_id", 6}, {"title", "T"}, {"content", "x"}});
    EXPECT_EQ(code_of(r), -32603) << r;
    EXPECT_EQ(d.snapshot(), before);
    d.db.c.exec("DROP TRIGGER no_records;");

    // Nothing half-made is in the way of the next creation.
    json ok = result_of(d.srv.rpc("document.create", {{"workspace_id", 6}, {"title", "T"}, {"content", "x"}}));
    EXPECT_EQ(d.body(ok), "x");
}

TEST(DocumentDev, OneClusterOfAMillionMarksIsTooLong) {
    Docs d(Docs::dev());
    const json before = d.snapshot();
    // One letter followed by a million combining accents shows as a single character but holds
    // 1,000,001 code points. Counting clusters would give 1 and accept the title; the message
    // below shows that code points are counted.
    std::string title = "a";
    for (int i = 0; i < 1000000; ++i) title += "\u0301";  // 2 MB, one grapheme cluster
    json r = d.srv.rpc("document.create", {{"workspace_id", 5}, {"title", title}, {"content", "x"}});
    EXPECT_EQ(code_of(r), -32602);
    EXPECT_EQ(message_of(r), "field `title`: must be \u2264 200 characters (1000001 given)");
    // The reason is the same one the other constraint failures carry, so a client can handle them
    // alike.
    EXPECT_EQ(r["error"]["data"]["reason"], "deserialize_or_constraint_violation");
    EXPECT_EQ(d.snapshot(), before);
    EXPECT_EQ(result_of(d.srv.rpc("document.list", {{"workspace_id", 5}})), json::array());
}

TEST(DocumentDev, ReadParametersAndBodies) {
    Docs d(Docs::dev());
    json doc = result_of(d.srv.rpc("document.create", {{"workspace_id", 3}, {"title", "T"}, {"content", "text"}}));
    const uint64_t id = doc["id"].get<uint64_t>();

    // A value of the wrong type is reported exactly like an absent one, so the expected data says
    // "missing" in both cases.
    const json id_missing = {{"field", "id"}, {"reason", "missing"}};
    // A numeric string, a negative number, a fraction, null and a boolean: none of them is taken
    // as an unsigned id.
    for (const json& bad : {json("5"), json(-5), json(5.5), json(nullptr), json(true)}) {
        SCOPED_TRACE(bad.dump());
        json r = d.srv.rpc("document.get", {{"id", bad}});
        EXPECT_EQ(message_of(r), "id required");
        EXPECT_EQ(r["error"]["data"], id_missing);
        r = d.srv.rpc("document.list", {{"workspace_id", bad}});
        EXPECT_EQ(message_of(r), "workspace_id required");
        EXPECT_EQ(r["error"]["data"], (json{{"field", "workspace_id"}, {"reason", "missing"}}));
    }
    EXPECT_EQ(message_of(d.srv.rpc("document.get", json::object())), "id required");
    // 9223372036854775808 is 2^63, one more than the largest SQLite row id. It is still a valid
    // unsigned number, so it fails as an unknown document and not as a bad parameter.
    for (uint64_t unknown : {uint64_t{4242}, uint64_t{9223372036854775808ull}})
        EXPECT_EQ(code_of(d.srv.rpc("document.get", {{"id", unknown}})), -32603) << unknown;

    // Nothing but the JSON value true adds the content. The string "true" and the number 1 act
    // like false, without an error.
    for (const json& flag : {json("true"), json(1), json(false), json(nullptr)}) {
        SCOPED_TRACE(flag.dump());
        EXPECT_EQ(result_of(d.srv.rpc("document.get", {{"id", id}, {"include_content", flag}})), doc);
    }

    struct Body {
        std::optional<std::string> bytes;  // nullopt: the file is removed
        std::string content;
    };
    // The lone FF and the cut-off E2 82 each become one U+FFFD. The surrogate ED A0 80 becomes
    // three, since A0 may not follow ED and so each byte is a bad part by itself; the valid F0 9F
    // 98 80 before it is kept. The NUL case gives its length, 8, because a plain literal would end
    // at the NUL.
    const std::vector<Body> bodies = {
        {"text", "text"},
        // A stray byte, a cut-off sequence, and an encoded surrogate: one U+FFFD per maximal bad part.
        {std::string("a\xFF"
                     "b\xE2\x82"
                     "c\xF0\x9F\x98\x80\xED\xA0\x80"),
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"
         "c\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
        {std::nullopt, ""},
    };
    for (const auto& b : bodies) {
        SCOPED_TRACE(b.content);
        if (b.bytes)
            d.write_file(d.path_of(doc), *b.bytes);
        else
            fs::remove(d.path_of(doc));
        json got = result_of(d.srv.rpc("document.get", {{"id", id}, {"include_content", true}}));
        EXPECT_EQ(got["content"], b.content);
        // With the content taken away the record must equal the created one, so a damaged or
        // missing body affects nothing else in the answer.
        got.erase("content");
        EXPECT_EQ(got, doc);
    }
    // The case without a file answers an empty string like an empty body would, so the log is
    // where the two can be told apart.
    EXPECT_TRUE(d.srv.wait_for_log("document.get: body unreadable, answering empty content"));
}

// document.get answers the stored record byte for byte as parsing it, adding the body and
// writing it again gives, whatever shape the record has been left in.
TEST(DocumentDev, GetAnswersTheStoredRecordInEveryShape) {
    Docs d(Docs::dev());
    d.srv.check_results = false;  // records planted in shapes the server never writes
    // This path must match the storage_path in the planted records, or the body would not be
    // found.
    const std::string id = "50", path = d.files + "/documents/3/50.md";
    // The record is cut where "content" belongs in byte order, after "channel_id" and before
    // "created_at". Putting the content between head and tail therefore gives the expected answer
    // as text.
    const std::string head = R"({"channel_id":null,)";
    const std::string tail =
        R"("created_at":"2026-01-01 00:00:00","created_by":null,"deleted_at":null,"id":50,"storage_path":"documents/3/50.md","title":"T","updated_at":"2026-01-01 00:00:00","workspace_id":3})";
    const std::string stored = head + tail;
    // Extra spaces, unsorted keys and an escaped é. The answer must come back compact, with sorted
    // keys and the é written out as UTF-8.
    const std::string spaced = R"({ "title": "T\u00e9", "storage_path": "documents/3/50.md", "id": 50 })";
    const std::string not_object = "document 50: stored data is not a JSON object";
    // An empty error marks a row that must succeed. Exactly one of result and error is filled.
    struct Row {
        std::string what, stored;
        std::optional<std::string> body;  // none: no file
        bool include;
        std::string result, error;  // the answer's text, or the internal error's cause
    };
    // The less obvious rows: a stored "content" is replaced by the file's text, a storage_path
    // that is not a string adds no content even when asked, and a record that is valid JSON but no
    // object fails whether or not the content is wanted.
    const std::vector<Row> table = {
        {"as written, no content asked", stored, "text", false, stored, ""},
        {"as written, with content", stored, "line\n\"q\" \xC3\xA9\t", true, head + R"("content":"line\n\"q\" é\t",)" + tail, ""},
        {"ill-formed body", stored, "a\xFF" "b", true, head + "\"content\":\"a\xEF\xBF\xBD" "b\"," + tail, ""},
        {"no body file", stored, std::nullopt, true, head + R"("content":"",)" + tail, ""},
        {"a stored content key", R"({"content":"old","id":50,"storage_path":"documents/3/50.md"})", "new", true,
         R"({"content":"new","id":50,"storage_path":"documents/3/50.md"})", ""},
        {"written otherwise", spaced, "x", true, R"({"content":"x","id":50,"storage_path":"documents/3/50.md","title":"Té"})", ""},
        {"written otherwise, no content asked", spaced, "x", false, R"({"id":50,"storage_path":"documents/3/50.md","title":"Té"})", ""},
        {"no body key", R"({"id":50,"storage_path":5})", "x", true, R"({"id":50,"storage_path":5})", ""},
        {"an array", "[1]", "x", true, "", not_object},
        {"text", R"("text")", "x", false, "", not_object},
        {"not JSON", "not json", "x", true, "", not_object},
    };
    // Planted directly with an empty record; each pass of the loop overwrites data before reading.
    d.db.c.exec("INSERT INTO documents (id, workspace_id, data, created_at) VALUES (50, 3, '', '2026-01-01 00:00:00')");
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        d.db.c.prepare("UPDATE documents SET data = ?1 WHERE id = 50").bind(1, row.stored).run();
        if (row.body)
            d.write_file(path, *row.body);
        else
            fs::remove(path);
        // Goes over plain HTTP because the helper that parses replies would lose key order and
        // spacing, which are what is compared here.
        const json call = {{"id", 1},
                           {"jsonrpc", "2.0"},
                           {"method", "document.get"},
                           {"params", {{"id", 50}, {"include_content", row.include}}}};
        const auto reply = d.srv.http("POST", "/rpc", {{"Content-Type", "application/json"}}, call.dump());
        ASSERT_EQ(reply.status, 200);
        if (row.error.empty()) {
            EXPECT_EQ(reply.body, R"({"id":1,"jsonrpc":"2.0","result":)" + row.result + "}");
            continue;
        }
        // The reply gives no cause, just a trace id. Searching the log for that id ties the cause
        // to this very call and not to an earlier row with the same error.
        const json r = json::parse(reply.body);
        ASSERT_EQ(code_of(r), -32603) << r;
        EXPECT_TRUE(d.srv.wait_for_log("Internal RPC error trace_id=" + r["error"]["data"]["trace_id"].get<std::string>() +
                                       " rpc.method=document.get error=" + row.error));
    }
}

// Every body goes out byte for byte as parsing the stored record, adding the body as its content
// and writing it again gives: on its first read, and on the reads after once its file has settled
// (a read may then be answered from what an earlier one made). A settled body changed by a call,
// written in place (even with its times put back), replaced or removed is read anew.
TEST(DocumentDev, GetAnswersEveryBodyAsWrittenAndSeesEveryChange) {
    Docs d(Docs::dev());
    std::string controls;
    // The 32 control characters from 0x00 to 0x1F, each of which JSON must escape. They are
    // appended one at a time, so the leading NUL does not end the string.
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    std::string large, large_kept;
    // One body of at least 300 KiB that needs escapes only for its line ends, and one of at least
    // 200 KiB mixing quotes, backslashes, tabs and multi-byte characters, to cover long plain
    // stretches as well as frequent escapes.
    for (int i = 0; large.size() < 300 * 1024; ++i) large += "line " + std::to_string(i) + " plain ascii text\n";
    for (int i = 0; large_kept.size() < 200 * 1024; ++i)
        large_kept += "line " + std::to_string(i) + " \"\xC3\xA9\"\t\xF0\x9F\x98\x80\\ \x7F\n";
    struct Body {
        std::string what, bytes;
        std::optional<std::string> content;  // when it is not the bytes
    };
    // The unicode body includes a byte order mark, U+FFFF and the highest code point, U+10FFFF.
    // All are well-formed UTF-8 and must pass unchanged. The ill-formed body alone has a separate
    // expected content.
    const std::vector<Body> bodies = {
        {"ascii", "plain text, nothing to escape"},
        {"empty", ""},
        {"unicode", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBB\xBF \xEF\xBF\xBF \xF4\x8F\xBF\xBF"},
        {"escapes", controls + "\x7F \"quoted\" back\\slash /slash/ end\\"},
        {"ill-formed", "a\xFF" "b\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"large", large},
        {"large, escapes and unicode", large_kept},
    };
    std::vector<uint64_t> ids;
    std::vector<std::string> paths;
    for (const auto& b : bodies) {
        // Documents are created empty and their bodies written straight to disk, since ill-formed
        // UTF-8 could not be sent inside a JSON request. bodies, ids and paths share one index
        // from here on.
        const json doc = result_of(d.srv.rpc("document.create", {{"workspace_id", 3}, {"title", b.what}}));
        ids.push_back(doc["id"].get<uint64_t>());
        paths.push_back(d.path_of(doc));
        d.write_file(paths.back(), b.bytes);
    }
    // Returns the raw reply text, so that escapes and key order are compared too.
    const auto reply = [&](uint64_t id) {
        const json call = {{"id", 1},
                           {"jsonrpc", "2.0"},
                           {"method", "document.get"},
                           {"params", {{"id", id}, {"include_content", true}}}};
        const auto r = d.srv.http("POST", "/rpc", {{"Content-Type", "application/json"}}, call.dump());
        EXPECT_EQ(r.status, 200);
        return r.body;
    };
    // Reads the stored record anew on each call, because an update through the API also changes
    // its updated_at. dump() sorts the keys, which puts the content in its place.
    const auto expected = [&](uint64_t id, const std::string& content) {
        json record = json::parse(d.stored(id));
        record["content"] = content;
        return R"({"id":1,"jsonrpc":"2.0","result":)" + record.dump() + "}";
    };
    // Reads each body twice in a row: the second read may be answered from what the first one
    // left, and must not differ from it.
    const auto check_all = [&](const char* when) {
        for (size_t i = 0; i < bodies.size(); ++i) {
            SCOPED_TRACE(std::string(when) + ": " + bodies[i].what);
            const std::string want = expected(ids[i], bodies[i].content.value_or(bodies[i].bytes));
            EXPECT_EQ(reply(ids[i]), want);
            EXPECT_EQ(reply(ids[i]), want);
        }
    };
    check_all("just written");

    // Times are kept in coarse steps: a body is settled once its times are well behind the clock.
    const auto settle = [&](const std::vector<std::string>& files) {
        // Takes the latest modification or change time of all the files. The change time is
        // included because it moves even when the modification time is set back. ASSERT inside
        // this lambda leaves only the lambda.
        std::chrono::system_clock::time_point last{};
        for (const auto& f : files) {
            struct stat st{};
            ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
            for (const timespec& t : {st.st_mtim, st.st_ctim})
                last = std::max(last, std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec))));
        }
        // Waits until 2.5 seconds after the latest time: a file last touched at 10.0 is settled at
        // 12.5. Files already old enough cause no wait.
        while (std::chrono::system_clock::now() < last + std::chrono::milliseconds(2500))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    settle(paths);
    check_all("settled");

    // Each change to a settled body that was read twice.
    const auto same_size = [](std::string s) {
        // Keeps the length but alters each byte, for example "az" becomes "zy", so the file size
        // cannot give the change away.
        for (auto& c : s) c = c == 'z' ? 'y' : 'z';
        return s;
    };
    // body is an index into bodies, ids and paths, so the entries below depend on the order of
    // that table.
    struct Change {
        size_t body;
        std::function<std::string()> change;  // returns the new content
    };
    // From plain to hard to notice: an update through the API, a rewrite of equal size, a rewrite
    // with its modification time restored, a different file of equal size and time renamed into
    // place, and a removal.
    const std::vector<Change> changes = {
        {0,
         [&] {
             result_of(d.srv.rpc("document.update", {{"id", ids[0]}, {"content", "changed by a call"}}));
             return std::string("changed by a call");
         }},
        {2,
         [&] {
             const std::string now = same_size(bodies[2].bytes);
             d.write_file(paths[2], now);
             return now;
         }},
        {3,
         [&] {
             // The times have to be read before the write, which changes them.
             struct stat st{};
             EXPECT_EQ(::stat(paths[3].c_str(), &st), 0);
             const std::string now = same_size(bodies[3].bytes);
             d.write_file(paths[3], now);
             const timespec times[2] = {st.st_atim, st.st_mtim};
             // Restores the modification time, so size and time match the old body. Setting times
             // moves the change time, which is left as a trace of the write.
             EXPECT_EQ(::utimensat(AT_FDCWD, paths[3].c_str(), times, 0), 0);
             return now;
         }},
        {4,
         [&] {
             struct stat st{};
             EXPECT_EQ(::stat(paths[4].c_str(), &st), 0);
             const std::string moved = paths[4] + ".new";
             // The old bytes are a, FF, b, E2 and 82, five in all, so the new text has five as
             // well.
             d.write_file(moved, "abcde");  // as long as the old bytes
             const timespec times[2] = {st.st_atim, st.st_mtim};
             EXPECT_EQ(::utimensat(AT_FDCWD, moved.c_str(), times, 0), 0);
             // The rename replaces the old file in one step; a reader finds one or the other, and
             // afterwards the path leads to a different file.
             fs::rename(moved, paths[4]);
             return std::string("abcde");
         }},
        {6,
         [&] {
             fs::remove(paths[6]);
             // A removed body must be answered as empty content, not with the text read before.
             return std::string();
         }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE("changed: " + bodies[c.body].what);
        const std::string content = c.change();
        // A single read right after the change, so the very first answer must already be the new
        // one.
        EXPECT_EQ(reply(ids[c.body]), expected(ids[c.body], content));
    }
    EXPECT_TRUE(d.srv.wait_for_log("document.get: body unreadable, answering empty content"));
}

TEST(DocumentDev, ListIsNewestFirstWithoutDeletedOrUnreadableRows) {
    Docs d(Docs::dev());
    EXPECT_EQ(result_of(d.srv.rpc("document.list", {{"workspace_id", 3}})), json::array());
    std::vector<uint64_t> ids;
    for (const char* title : {"a", "b", "c", "d"})
        ids.push_back(
            result_of(d.srv.rpc("document.create", {{"workspace_id", 3}, {"title", title}}))["id"].get<uint64_t>());
    // A document in another workspace, which must not turn up in the list for workspace 3.
    result_of(d.srv.rpc("document.create", {{"workspace_id", 4}, {"title", "elsewhere"}}));
    // Creation times spread over days: "b" is the oldest, "c" and "d" share a second.
    const std::vector<std::pair<uint64_t, std::string>> times = {{ids[0], "2024-05-01 10:00:00"},
                                                                 {ids[1], "2023-01-01 00:00:00"},
                                                                 {ids[2], "2025-01-01 00:00:00"},
                                                                 {ids[3], "2025-01-01 00:00:00"}};
    // Changes the created_at column but not the time in the record, so the order checked below has
    // to come from the column.
    for (const auto& [id, at] : times)
        d.db.c.prepare("UPDATE documents SET created_at = ?1 WHERE id = ?2").bind(1, at).bind_u64(2, id).run();
    // The two unreadable rows are dated 2030 and would head the list if they were not left out.
    // The third has no deleted_at key at all and counts as not deleted.
    d.db.c.exec(
        "INSERT INTO documents (workspace_id, data, created_at) VALUES (3, 'not json', '2030-01-01 00:00:00'), "
        "(3, '', '2030-01-01 00:00:00'), (3, '{\"title\": \"no deleted_at key\"}', '2022-01-01 00:00:00')");
    result_of(d.srv.rpc("document.delete", {{"id", ids[0]}}));

    std::vector<std::string> titles;
    for (const auto& doc : result_of(d.srv.rpc("document.list", {{"workspace_id", 3}})))
        titles.push_back(doc.at("title").get<std::string>());
    // "c" and "d" have the same time, and the higher id comes first. "a" is absent because it was
    // deleted just before.
    EXPECT_EQ(titles, (std::vector<std::string>{"d", "c", "b", "no deleted_at key"}));
}

TEST(DocumentDev, UpdateRewritesTheBodyAndNamesWhatChanged) {
    Docs d(Docs::dev());
    json doc = result_of(d.srv.rpc("document.create", {{"workspace_id", 3}, {"title", "T"}, {"content", "old"}}));
    const uint64_t id = doc["id"].get<uint64_t>();

    struct Case {
        json params;
        std::string title;
        std::string body;
        json changed;
    };
    // The cases build on each other: "Renamed" from the third is still the title in the fourth and
    // fifth. null means the same as leaving a field out, while an empty content is a real change
    // that empties the body.
    const std::vector<Case> cases = {
        {{{"id", id}}, "T", "old", json::array()},
        {{{"id", id}, {"title", nullptr}, {"content", nullptr}}, "T", "old", json::array()},
        {{{"id", id}, {"title", "  Renamed "}}, "Renamed", "old", {"title"}},
        {{{"id", id}, {"content", "new body"}}, "Renamed", "new body", {"content"}},
        {{{"id", id}, {"content", ""}}, "Renamed", "", {"content"}},
        {{{"id", id}, {"title", "Both"}, {"content", "both"}}, "Both", "both", {"title", "content"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.params.dump());
        // Without this the new updated_at could fall in the same second as the old one. It shows
        // that even an update naming no field moves the time and, below, writes an activity entry.
        d.age(id, "updated_at");
        json r = result_of(d.srv.rpc("document.update", tc.params));
        EXPECT_EQ(r["title"], tc.title);
        EXPECT_NE(r["updated_at"], "2000-01-01 00:00:00");
        EXPECT_EQ(r["created_at"], doc["created_at"]);
        EXPECT_FALSE(r.contains("content"));
        EXPECT_EQ(json::parse(d.stored(id)), r);
        // The path comes from the record as first created, so this also shows that renaming the
        // document does not move its body.
        EXPECT_EQ(d.body(doc), tc.body);
        EXPECT_EQ(result_of(d.srv.rpc("document.get", {{"id", id}, {"include_content", true}}))["content"], tc.body);
        EXPECT_EQ(d.last_activity(), (json{{"action", "document.update"},
                                           {"data", {{"changed", tc.changed}, {"id", id}}},
                                           {"workspace_id", 3},
                                           {"user_id", -1}}));
    }

    const json before = d.snapshot();
    // A title of blanks, an unknown field, a missing id and a content that is not a string.
    for (const json& bad : {json{{"id", id}, {"title", "   "}}, json{{"id", id}, {"color", "red"}},
                            json{{"title", "x"}}, json{{"id", id}, {"content", 5}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_EQ(code_of(d.srv.rpc("document.update", bad)), -32602);
    }
    EXPECT_EQ(code_of(d.srv.rpc("document.update", {{"id", 4242}, {"title", "x"}})), -32603);
    EXPECT_EQ(d.snapshot(), before);

    // A body that cannot be written changes nothing: not the record, not the old body, no activity.
    const std::string blocked = "documents/3/blocked/" + std::to_string(id) + ".md";
    // Puts a file where the new storage path needs a directory, so writing the body must fail. The
    // record is then pointed at that path directly, which the API offers no field for.
    d.write_file(d.files + "/documents/3/blocked", "a file where a directory should be");
    d.db.c.prepare("UPDATE documents SET data = json_set(data, '$.storage_path', ?1) WHERE id = ?2")
        .bind(1, blocked)
        .bind_u64(2, id)
        .run();
    json moved = json::parse(d.stored(id));
    // Taken after the record was redirected, so that the refused update alone is measured.
    const json blocked_before = d.snapshot();
    EXPECT_EQ(code_of(d.srv.rpc("document.update", {{"id", id}, {"title", "Lost"}, {"content", "lost"}})), -32603);
    EXPECT_EQ(d.snapshot(), blocked_before);
    EXPECT_EQ(json::parse(d.stored(id)), moved);
}

// The record cannot be written after the new body was: the old body comes back, or stays absent
// when there was none, so the failed update changes nothing.
TEST(DocumentDev, FailedUpdateLeavesTheOldBody) {
    Docs d(Docs::dev());
    json doc = result_of(d.srv.rpc("document.create", {{"workspace_id", 3}, {"title", "T"}, {"content", "old"}}));
    const uint64_t id = doc["id"].get<uint64_t>();
    // The case with a body has to run first, because the second pass removes the file for good.
    for (const bool body_on_disk : {true, false}) {
        SCOPED_TRACE(body_on_disk ? "with a body" : "body file missing");
        if (!body_on_disk) fs::remove(d.path_of(doc));
        const json before = d.snapshot();
        d.db.c.exec("CREATE TRIGGER no_records BEFORE UPDATE ON documents BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        json r = d.srv.rpc("document.update", {{"id", id}, {"title", "New"}, {"content", "new body"}});
        // Dropped before anything is checked, so a failed expectation cannot leave the trigger in
        // place for the next pass.
        d.db.c.exec("DROP TRIGGER no_records;");
        EXPECT_EQ(code_of(r), -32603) << r;
        EXPECT_EQ(d.snapshot(), before);
        // In the second pass the new body must not stay behind: a file there would mean the failed
        // update created one.
        EXPECT_EQ(d.body(doc), body_on_disk ? std::optional<std::string>("old") : std::nullopt);
    }
}

TEST(DocumentDev, DeleteIsSoftAndRepeatable) {
    Docs d(Docs::dev());
    json doc = result_of(d.srv.rpc("document.create", {{"workspace_id", 3}, {"title", "T"}, {"content", "kept"}}));
    const uint64_t id = doc["id"].get<uint64_t>();

    EXPECT_EQ(result_of(d.srv.rpc("document.delete", {{"id", id}})), (json{{"deleted", true}, {"id", id}}));
    // A deleted document can still be read by id together with its body; it is gone only from the
    // list.
    json gone = result_of(d.srv.rpc("document.get", {{"id", id}, {"include_content", true}}));
    EXPECT_TRUE(gone["deleted_at"].is_string());
    // Both times come out equal, so the deletion also counts as the latest update.
    EXPECT_EQ(gone["updated_at"], gone["deleted_at"]);
    EXPECT_EQ(gone["content"], "kept");
    EXPECT_EQ(d.body(doc), "kept");
    EXPECT_EQ(result_of(d.srv.rpc("document.list", {{"workspace_id", 3}})), json::array());

    // Again: the same answer, and both times move forward.
    d.age(id, "deleted_at");
    d.age(id, "updated_at");
    EXPECT_EQ(result_of(d.srv.rpc("document.delete", {{"id", id}})), (json{{"deleted", true}, {"id", id}}));
    json again = json::parse(d.stored(id));
    // Ageing the key first makes the change visible: a repeated delete that kept the old time
    // would still read 2000-01-01.
    EXPECT_NE(again["deleted_at"], "2000-01-01 00:00:00");
    EXPECT_EQ(again["updated_at"], again["deleted_at"]);

    // Updates and shares still work on a deleted document, and it stays deleted.
    EXPECT_EQ(result_of(d.srv.rpc("document.update", {{"id", id}, {"title", "Still"}}))["deleted_at"],
              again["deleted_at"]);
    EXPECT_EQ(code_of(d.srv.rpc("document.share", {{"document_id", id}, {"user_id", 2}})), 0);

    // The caller as a client may pass it in development mode: digits with one "+", or no caller.
    struct Case {
        json caller;
        int64_t user;
    };
    // "12", "+12" and the number 12 all mean user 12. The other values are not refused: the call
    // succeeds and its activity entry has no user, shown as -1.
    const std::vector<Case> callers = {{"12", 12},  {"+12", 12}, {12, 12}, {"12a", -1},
                                       {"-12", -1}, {12.5, -1},  {"", -1}};
    for (const auto& tc : callers) {
        SCOPED_TRACE(tc.caller.dump());
        EXPECT_EQ(code_of(d.srv.rpc("document.delete", {{"id", id}, {"caller_id", tc.caller}})), 0);
        EXPECT_EQ(d.db.scalar("SELECT IFNULL(user_id, -1) FROM activity_log ORDER BY id DESC LIMIT 1"), tc.user);
    }
    // The document id is stricter than caller_id: here a string of digits is refused as if the id
    // were missing.
    for (const json& bad : {json("1"), json(-1), json(1.5)}) {
        json r = d.srv.rpc("document.delete", {{"id", bad}});
        EXPECT_EQ(message_of(r), "id required") << bad;
        EXPECT_EQ(r["error"]["data"], (json{{"field", "id"}, {"reason", "missing"}})) << bad;
    }
    EXPECT_EQ(code_of(d.srv.rpc("document.delete", {{"id", 4242}})), -32603);
}

TEST(DocumentDev, ShareRolesReplaceEachOther) {
    Docs d(Docs::dev());
    json doc = result_of(d.srv.rpc("document.create", {{"workspace_id", 3}, {"title", "T"}, {"content", "c"}}));
    const uint64_t id = doc["id"].get<uint64_t>();
    // The query ends before the user id, which is added where it is used.
    const std::string shares =
        "SELECT data FROM document_collaborators WHERE document_id = " + std::to_string(id) + " AND user_id = ";

    struct Case {
        json role;
        std::string stored;
    };
    // null here means the role is left out of the request, which gives "editor". The following
    // cases switch back and forth, each replacing what the one before stored.
    const std::vector<Case> cases = {
        {nullptr, "editor"}, {"viewer", "viewer"}, {"editor", "editor"}, {"viewer", "viewer"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.role.dump());
        json p = {{"document_id", id}, {"user_id", 4242}, {"caller_id", 8}};  // 4242 names nobody
        if (!tc.role.is_null()) p["role"] = tc.role;
        const json grant = {{"document_id", id}, {"role", tc.stored}, {"user_id", 4242}};
        EXPECT_EQ(result_of(d.srv.rpc("document.share", p)), grant);
        // Compares the stored text with the compact form, so spacing and key order count too.
        EXPECT_EQ(d.db.text(shares + "4242"), grant.dump());
        // Still one row after each pass: sharing again with the same user replaces the role and
        // adds nothing.
        EXPECT_EQ(d.db.scalar("SELECT COUNT(*) FROM document_collaborators"), 1);
        EXPECT_EQ(d.last_activity(),
                  (json{{"action", "document.share"}, {"data", grant}, {"workspace_id", 3}, {"user_id", 8}}));
    }

    const json before = d.snapshot();
    // Roles must match exactly, so a capital letter or a trailing blank is refused. user_id has to
    // be a number, and an unknown field such as "note" is an error and not ignored.
    const std::vector<std::pair<json, std::string>> refused = {
        {{{"document_id", id}, {"user_id", 5}, {"role", "Editor"}},
         "field `role`: must be \"viewer\" or \"editor\", got \"Editor\""},
        {{{"document_id", id}, {"user_id", 5}, {"role", "owner"}},
         "field `role`: must be \"viewer\" or \"editor\", got \"owner\""},
        {{{"document_id", id}, {"user_id", 5}, {"role", "viewer "}},
         "field `role`: must be \"viewer\" or \"editor\", got \"viewer \""},
        {{{"document_id", id}}, "missing field `user_id`"},
        {{{"document_id", id}, {"user_id", "5"}}, ""},
        {{{"document_id", id}, {"user_id", 5}, {"note", "x"}}, ""},
    };
    for (const auto& [p, text] : refused) {
        SCOPED_TRACE(p.dump());
        json r = d.srv.rpc("document.share", p);
        EXPECT_EQ(code_of(r), -32602) << r;
        // Where no text is given, the code alone is checked.
        if (!text.empty()) {
            EXPECT_EQ(message_of(r), text);
            EXPECT_EQ(r["error"]["data"]["reason"], "deserialize_or_constraint_violation");
        }
    }
    // The parameters are valid here, so the unknown document is an internal error and not a
    // parameter error.
    EXPECT_EQ(code_of(d.srv.rpc("document.share", {{"document_id", 4242}, {"user_id", 5}})), -32603);
    EXPECT_EQ(d.snapshot(), before);

    // A share changes no answer.
    EXPECT_EQ(result_of(d.srv.rpc("document.get", {{"id", id}})), doc);
    // Neither answer mentions who the document is shared with, and the earlier shares have not
    // moved its updated_at.
    EXPECT_EQ(result_of(d.srv.rpc("document.list", {{"workspace_id", 3}})), json::array({doc}));
}

}  // namespace
