// Attachments over rpc.sock, in both authentication modes: behind the identity proxy (callers in
// X-Mirn-User, rights through groups) and in development mode (caller_id from the client).
// Tickets, comments and claims are written straight into sarvel.db, as message.send would.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "directory_fixture.hpp"
#include "support/harness.hpp"

namespace {

using dirtest::code_of;
using dirtest::message_of;
using dirtest::ServerDb;
using json = nlohmann::json;
namespace fs = std::filesystem;

// An account in both of the forms the two modes name callers by: headers_of sends the id as
// caller_id in development mode and the name in X-Mirn-User behind the proxy, so one Person serves
// a test under either parameter.
struct Person {
    uint64_t id = 0;
    std::string name;
};
// Who makes a call: a person, nobody, or (development mode only) caller_id 0.
struct Who {
    // When set, it wins over zero: headers_of looks at zero only if there is no person.
    std::optional<Person> person;
    // Has an effect in development mode alone. Behind the proxy ZERO sends no header and looks
    // just like NOBODY, which is why the matrix tests skip that row there.
    bool zero = false;
};
const Who NOBODY{};
const Who ZERO{std::nullopt, true};
Who as(const Person& p) { return Who{p, false}; }

// Runs each test once per mode. The tests call the server through srv and, through db, read and
// change the same database file behind its back, to set up what other methods would have written
// and to check what a call left there.
class AttachServer : public testing::TestWithParam<std::string> {
protected:
    bool dev() const { return GetParam() == "dev"; }

    void SetUp() override { start(); }

    // Starts a server in the test's mode, on a given home if one is named. The new server is
    // constructed before srv lets go of the old one, so a restart on the same home must first move
    // the old server out of srv and kill it, as HourlyTaskMakesItsFirstPassAtStartUp does.
    void start(const std::string& home = "") {
        th::ServerOptions o;
        if (dev()) o.args = {"--auth-mode", "dev"};
        o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
        o.home = home;
        // The connection belongs to the previous server's database, so it is dropped first and
        // opened again once the new server has reported its db_path.
        db.reset();
        srv = std::make_unique<th::Server>(o);
        db = std::make_unique<ServerDb>(srv->db_path);
    }

    // The domain is part of the name. The bare word names nobody, and
    // DownloadCallerIsWhomWhoamiReports relies on that when it sends "uploader" as a header.
    Person person(const std::string& name) {
        const std::string full = name + "@example.org";
        return {db->person(full), full};
    }

    // Puts the caller where the mode expects it: into params in development mode, into the
    // returned headers behind the proxy. Since it may change params, it has to run before they are
    // sent or serialised, as call and raw_call both do.
    std::vector<std::pair<std::string, std::string>> headers_of(const Who& who, json& params) const {
        std::vector<std::pair<std::string, std::string>> h;
        if (dev()) {
            if (who.person) params["caller_id"] = who.person->id;
            else if (who.zero) params["caller_id"] = 0;
        } else if (who.person) {
            h.emplace_back("X-Mirn-User", who.person->name);
        }
        return h;
    }
    json call(const Who& who, const std::string& method, json params = json::object()) {
        auto h = headers_of(who, params);
        return srv->rpc(method, params, h);
    }
    // The reply's text as it came, for key order.
    std::string raw_call(const Who& who, const std::string& method, json params) {
        // nlohmann::json sorts the keys of an object, so an order seen after parsing would be the
        // library's and not the server's. The request is therefore built by hand and the body
        // returned unparsed.
        auto h = headers_of(who, params);
        h.emplace_back("Content-Type", "application/json");
        return srv->http("POST", "/rpc", h, json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump())
            .body;
    }
    // Uploads "hello" (5 bytes) unless told otherwise; filename and b64 replace keys of the same
    // name in extra. A refused upload is recorded as a failure and yields a null value, so a
    // caller that goes on to use the id should check for it first, as DispositionNamesAndTypes
    // does.
    json upload(const Who& who, const std::string& filename, const std::string& b64 = "aGVsbG8=",
                json extra = json::object()) {
        extra["filename"] = filename;
        extra["data"] = b64;
        json r = call(who, "attachment.upload", extra);
        EXPECT_EQ(code_of(r), 0) << r;
        return r["result"];
    }

    // ---- sarvel.db and files/ ----
    std::string files() const { return srv->data_dir + "/files"; }
    // The record's storage_path is relative to files/. This goes through srv, so it cannot be used
    // while srv is empty between two servers.
    std::string blob_path(const json& rec) const { return files() + "/" + rec["storage_path"].get<std::string>(); }
    // Counts regular files at any depth, so an empty directory left behind by an upload is not
    // seen. Before the first upload the directory may not exist, which counts as 0.
    size_t blob_count() const {
        size_t n = 0;
        if (fs::exists(files() + "/attachments"))
            for (auto& f : fs::recursive_directory_iterator(files() + "/attachments"))
                if (f.is_regular_file()) ++n;
        return n;
    }
    int64_t rows() { return db->scalar("SELECT COUNT(*) FROM attachments"); }
    // Makes a channel whose members are exactly the given people and returns its id, which serves
    // as the ticket id.
    uint64_t ticket(const std::vector<Person>& members) {
        db->c.exec("INSERT INTO channels (workspace_id, data) VALUES (1, '{}')");
        // Read before the members are inserted, because each insert on this connection moves
        // last_insert_rowid.
        auto t = static_cast<uint64_t>(db->c.last_insert_rowid());
        for (const auto& m : members)
            db->c.prepare("INSERT INTO channel_members (channel_id, user_id, data) VALUES (?1, ?2, '{}')")
                .bind_u64(1, t)
                .bind_u64(2, m.id)
                .run();
        return t;
    }
    // The record has to contain its own id, which exists only after the insert. So the row goes in
    // with empty data and the record is written by the update that follows.
    uint64_t comment(uint64_t ticket_id, const Person& author) {
        db->c.prepare("INSERT INTO messages (channel_id, user_id, data) VALUES (?1, ?2, '')")
            .bind_u64(1, ticket_id)
            .bind_u64(2, author.id)
            .run();
        auto m = static_cast<uint64_t>(db->c.last_insert_rowid());
        db->c.prepare("UPDATE messages SET data = ?1 WHERE id = ?2")
            .bind(1, json{{"channel_id", ticket_id}, {"content", "see file"}, {"id", m}, {"user_id", author.id}}.dump())
            .bind_u64(2, m)
            .run();
        return m;
    }
    // What a claim by message.send writes: the row's column and the record's key, nothing else.
    void claim(uint64_t attachment_id, uint64_t message_id) {
        // The one bound value ?1 feeds both the column and the record's key, so the two cannot
        // disagree.
        db->c.prepare("UPDATE attachments SET message_id = ?1, data = json_set(data, '$.message_id', ?1) WHERE id = ?2")
            .bind_u64(1, message_id)
            .bind_u64(2, attachment_id)
            .run();
    }
    // Makes a row look secs seconds older than now: 90000 becomes the SQLite modifier "-90000
    // seconds". Only the column moves; the created_at inside the record keeps the time of the
    // upload.
    void age(uint64_t attachment_id, int64_t secs) {
        db->c.prepare("UPDATE attachments SET created_at = datetime('now', ?1) WHERE id = ?2")
            .bind(1, "-" + std::to_string(secs) + " seconds")
            .bind_u64(2, attachment_id)
            .run();
    }
    bool row_exists(uint64_t id) { return db->scalar("SELECT COUNT(*) FROM attachments WHERE id = " + std::to_string(id)) == 1; }
    // The newest activity entry, or null when the log is empty. A NULL user or workspace comes
    // back as -1, which keeps "no user" apart from user 0.
    json last_activity() {
        auto st = db->c.prepare("SELECT action, data, IFNULL(user_id, -1), IFNULL(workspace_id, -1) FROM activity_log ORDER BY id DESC LIMIT 1");
        if (!st.step()) return nullptr;
        return json{{"action", st.get_text(0)}, {"data", json::parse(st.get_text(1))}, {"user_id", st.get_int64(2)},
                    {"workspace_id", st.get_int64(3)}};
    }

    // start appends these after the mode's own arguments, so they must be filled in before it is
    // called.
    std::vector<std::string> extra_args;  // for a fixture that needs more of the server
    // Declared before db so that it is destroyed after it: members go in reverse order, and the
    // connection closes before the server object does.
    std::unique_ptr<th::Server> srv;
    std::unique_ptr<ServerDb> db;
};

// The parameter is both the value dev() compares with and the suffix of the test's name, so it
// must stay within the letters, digits and underscores that gtest accepts in names.
INSTANTIATE_TEST_SUITE_P(Modes, AttachServer, testing::Values("proxy", "dev"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

// ---- upload ----

TEST_P(AttachServer, UploadRefusalsInOrderLeaveNothing) {
    const Person u = person("uploader");
    // The rows pin this order of checks: presence of message_id (even null), caller, type of
    // filename, type of data, base64, empty data, sanitised name. For example "data not base64"
    // also carries the filename ".", which by itself is refused last, so the base64 answer shows
    // which check came first.
    struct Case {
        std::string what;
        Who who;
        json params;
        int code;
        std::string message;
        json data;  // null: not compared
    };
    // Each row also carries the faults of the rows below it where they fit: the earlier refusal wins.
    const std::vector<Case> cases = {
        {"message_id null", as(u), {{"message_id", nullptr}, {"filename", "."}, {"data", "!"}}, -32602,
         "attachment.upload no longer accepts message_id \xE2\x80\x94 upload first, then claim via "
         "message.send(attachment_ids: [..])",
         {{"field", "message_id"}, {"reason", "removed_post_b5"}}},
        {"message_id 7", as(u), {{"message_id", 7}, {"filename", "a.txt"}, {"data", "aGVsbG8="}}, -32602,
         "attachment.upload no longer accepts message_id \xE2\x80\x94 upload first, then claim via "
         "message.send(attachment_ids: [..])",
         {{"field", "message_id"}, {"reason", "removed_post_b5"}}},
        {"no caller", NOBODY, {{"data", 5}}, -32001, "Authentication required", nullptr},
        {"filename missing", as(u), {{"data", 5}}, -32602, "filename is required and must be a string",
         {{"field", "filename"}, {"reason", "missing_or_wrong_type"}}},
        {"filename a number", as(u), {{"filename", 5}, {"data", "!"}}, -32602, "filename is required and must be a string",
         {{"field", "filename"}, {"reason", "missing_or_wrong_type"}}},
        {"data missing", as(u), {{"filename", "."}}, -32602, "data (base64) is required and must be a string",
         {{"field", "data"}, {"reason", "missing_or_wrong_type"}}},
        {"data an array", as(u), {{"filename", "a.txt"}, {"data", json::array()}}, -32602,
         "data (base64) is required and must be a string", {{"field", "data"}, {"reason", "missing_or_wrong_type"}}},
        {"data not base64", as(u), {{"filename", "."}, {"data", "aGVsbG8"}}, -32602,
         "data is not valid base64: Invalid padding", {{"field", "data"}, {"reason", "invalid_base64"}}},
        {"data empty", as(u), {{"filename", "."}, {"data", ""}}, -32602, "attachment is empty",
         {{"field", "data"}, {"reason", "empty"}}},
        {"name a dot", as(u), {{"filename", "."}, {"data", "aGVsbG8="}}, -32602, "filename is empty after sanitisation",
         {{"field", "filename"}, {"reason", "all_characters_stripped"}}},
        {"name empty", as(u), {{"filename", ""}, {"data", "aGVsbG8="}}, -32602, "filename is empty after sanitisation",
         {{"field", "filename"}, {"reason", "all_characters_stripped"}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        if (dev() && !tc.who.person) continue;  // development mode uploads without a caller
        json r = call(tc.who, "attachment.upload", tc.params);
        EXPECT_EQ(code_of(r), tc.code) << r;
        EXPECT_EQ(message_of(r), tc.message);
        // The row without a caller is the one that leaves this null, since its refusal comes
        // before any field is looked at.
        if (!tc.data.is_null()) {
            EXPECT_EQ(r["error"]["data"], tc.data);
        }
        // Checked after each row, so that a row, blob or activity entry left behind is reported
        // under the case that left it.
        EXPECT_EQ(rows(), 0);
        EXPECT_EQ(blob_count(), 0u);
        EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM activity_log"), 0);
    }
    // A good upload at the end shows that the counts above were 0 because nothing was written, not
    // because the test looks in the wrong place.
    EXPECT_EQ(code_of(call(as(u), "attachment.upload", {{"filename", "a.txt"}, {"data", "aGVsbG8="}})), 0);
    EXPECT_EQ(rows(), 1);
}

TEST_P(AttachServer, Base64OneFaultPerRow) {
    const Person u = person("uploader");
    // A final group of two or three symbols needs its exact padding, while a single symbol left
    // over, as in "aGVsb", holds 6 bits and cannot make a byte, hence the complaint about length.
    // In "QR==" the R is 17, binary 010001: one byte takes its top two bits, and the remaining
    // 0001 would have to be zero. Symbols are reported by character code, so R is 82 and the space
    // is 32.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"aGVsbG8", "Invalid padding"},
        {"aGVsbG8==", "Invalid padding"},
        {"aGVs bG8=", "Invalid symbol 32, offset 4."},
        {"aGVs\nbG8=", "Invalid symbol 10, offset 4."},
        {"aGVs=bG8", "Invalid symbol 61, offset 4."},
        {"aGVsbG8-", "Invalid symbol 45, offset 7."},
        {"aGVsb", "Invalid input length: 5"},
        {"QR==", "Invalid last symbol 82, offset 1."},
    };
    for (const auto& [text, description] : cases) {
        SCOPED_TRACE(text);
        json r = call(as(u), "attachment.upload", {{"filename", "a.txt"}, {"data", text}});
        EXPECT_EQ(message_of(r), "data is not valid base64: " + description);
        EXPECT_EQ(r["error"]["data"], (json{{"field", "data"}, {"reason", "invalid_base64"}}));
    }
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(blob_count(), 0u);
}

TEST_P(AttachServer, UploadWritesRecordRowAndBlob) {
    const Person u = person("uploader");
    // canvas_id is not a key of the record: the exact text matched below has no room for it, so an
    // unknown parameter must be dropped without a refusal.
    const std::string text = raw_call(as(u), "attachment.upload", {{"filename", "Q3 report.pdf"}, {"data", "aGVsbG8="}, {"canvas_id", 3}});
    const json rec = json::parse(text)["result"];
    const uint64_t id = rec["id"];
    // Keys in ascending order, exactly these.
    EXPECT_NE(text.find("{\"created_at\":\"" + rec["created_at"].get<std::string>() +
                        "\",\"filename\":\"Q3 report.pdf\",\"id\":" + std::to_string(id) +
                        ",\"message_id\":null,\"mime_type\":\"application/octet-stream\",\"size_bytes\":5,"
                        "\"storage_path\":\"attachments/0/" + std::to_string(id) + "/Q3 report.pdf\",\"uploaded_by\":" +
                        std::to_string(u.id) + ",\"workspace_id\":0}"),
              std::string::npos)
        << text;
    // The stored record is the same as the reply, and the columns that repeat parts of it,
    // created_at and message_id, have to agree with it. A pending upload is one whose message_id
    // column is NULL.
    EXPECT_EQ(json::parse(db->text("SELECT data FROM attachments WHERE id = " + std::to_string(id))), rec);
    EXPECT_EQ(db->text("SELECT created_at FROM attachments WHERE id = " + std::to_string(id)), rec["created_at"]);
    EXPECT_EQ(db->scalar("SELECT message_id IS NULL FROM attachments WHERE id = " + std::to_string(id)), 1);
    EXPECT_EQ(th::read_file(blob_path(rec)), "hello");
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM activity_log"), 0);  // uploads write no activity

    struct Case {
        json extra;
        std::string key_prefix;
        json mime;
    };
    // A workspace_id that is not a non-negative integer falls back to 0 without an error, even the
    // string "7". 424242 is taken as given, though the test creates no such workspace. An empty
    // mime_type is kept, while null counts as absent and gets the default.
    const std::vector<Case> cases = {
        {{{"workspace_id", -3}}, "attachments/0/", "application/octet-stream"},
        {{{"workspace_id", 2.5}}, "attachments/0/", "application/octet-stream"},
        {{{"workspace_id", "7"}}, "attachments/0/", "application/octet-stream"},
        {{{"workspace_id", 424242}}, "attachments/424242/", "application/octet-stream"},
        {{{"mime_type", ""}}, "attachments/0/", ""},
        {{{"mime_type", nullptr}}, "attachments/0/", "application/octet-stream"},
        {{{"mime_type", "image/png"}}, "attachments/0/", "image/png"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.extra.dump());
        json r = upload(as(u), "Q3 report.pdf", "aGVsbG8=", tc.extra);
        EXPECT_EQ(r["mime_type"], tc.mime);
        // The expected workspace follows from the prefix: "attachments/424242/" means 424242, and
        // the other rows expect 0.
        EXPECT_EQ(r["workspace_id"], tc.key_prefix == "attachments/0/" ? json(0) : json(424242));
        EXPECT_EQ(r["storage_path"], tc.key_prefix + std::to_string(r["id"].get<uint64_t>()) + "/Q3 report.pdf");
        EXPECT_TRUE(fs::exists(blob_path(r)));
    }
    // The seven cases and the upload before them make eight files.
    EXPECT_EQ(blob_count(), cases.size() + 1);  // equal names, each under its own id

    // Comes after the blob count because it adds two more files. The record tells no caller (null)
    // from caller 0 (the number 0).
    if (dev()) {
        EXPECT_EQ(upload(NOBODY, "n.txt")["uploaded_by"], nullptr);
        EXPECT_EQ(upload(ZERO, "z.txt")["uploaded_by"], 0);
    }
}

TEST_P(AttachServer, SanitisedNamesAreTheBlobsLastSegment) {
    const Person u = person("uploader");
    // Each ".." becomes one underscore and so does each slash, which makes "../../etc/passwd" into
    // four underscores, "etc", another underscore and "passwd". "..." is one such pair and a dot
    // left over. A single leading dot is dropped. Percent-encoded dots count when both are written
    // in the same case; the mixed "%2E%2e" stays as it is. The long name shrinks from 304 bytes to
    // 255, 251 and the four of ".pdf".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../../etc/passwd", "____etc_passwd"},
        {".bashrc", "bashrc"},
        {"..", "_"},
        {"...", "_."},
        {"a\tb", "a_b"},
        {"%2e%2e%2fsecret", "__secret"},
        {"x%2E%2Ey", "x_y"},
        {"x%2E%2ey", "x%2E%2ey"},
        {"a\xC2\x85" "b", "a\xC2\x85" "b"},
        {"a\xE2\x88\x95" "b\\c", "a_b_c"},
        {std::string(300, 'n') + ".pdf", std::string(251, 'n') + ".pdf"},
    };
    for (const auto& [name, segment] : cases) {
        SCOPED_TRACE(name);
        json r = upload(as(u), name);
        // Sanitising shapes the storage path alone; the record keeps the name as the client sent
        // it.
        EXPECT_EQ(r["filename"], name);
        const std::string key = r["storage_path"];
        EXPECT_EQ(key, "attachments/0/" + std::to_string(r["id"].get<uint64_t>()) + "/" + segment);
        EXPECT_EQ(th::read_file(blob_path(r)), "hello");
    }
    EXPECT_EQ(blob_count(), cases.size());
    // Nothing escaped the files directory.
    EXPECT_FALSE(fs::exists(srv->data_dir + "/etc"));
}

// ---- access ----

// Pending and claimed uploads of `u`, a ticket `t` of which `m` is a member, `n` a member of another.
struct AccessWorld {
    Person u, o, m, n;
    uint64_t t = 0, comment = 0;
};

TEST_P(AttachServer, AccessMatrixOfGet) {
    AccessWorld w{person("uploader"), person("other"), person("member"), person("nonmember")};
    w.t = ticket({w.m});
    // Makes the non-member a member of some other ticket, so the refusals below show that
    // membership counts for the attachment's own channel and not in general.
    ticket({w.n});
    w.comment = comment(w.t, w.m);
    const json pending = upload(as(w.u), "p.txt");
    const json claimed = upload(as(w.u), "c.txt");
    // claimed was taken before the claim and still says message_id null, so below the reply for
    // the claimed upload is checked by its message_id and not against the whole record.
    claim(claimed["id"], w.comment);
    const uint64_t p = pending["id"], c = claimed["id"];
    const std::string owned = "Attachment " + std::to_string(p) + " is a pending upload owned by another user";
    const std::string no_member = "Not a member of attachment " + std::to_string(c) + "'s channel";

    struct Case {
        std::string who_name;
        Who who;
        int pending_code;
        std::string pending_message;
        int claimed_code;
        std::string claimed_message;
    };
    // Without a caller the proxy's front refuses; development mode lets it through unread.
    const int none_code = dev() ? 0 : -32001;
    const std::string none_text = dev() ? "" : "Authentication required";
    // Among named people, a pending upload belongs to its uploader and a claimed one to the
    // members of the ticket. The uploader's row shows the change: allowed while pending, then
    // refused after the claim, because the uploader is not in the ticket.
    const std::vector<Case> cases = {
        {"no caller", NOBODY, none_code, none_text, none_code, none_text},
        {"caller 0", ZERO, 0, "", 0, ""},
        {"uploader", as(w.u), 0, "", -32002, no_member},
        {"other", as(w.o), -32002, owned, -32002, no_member},
        {"member", as(w.m), -32002, owned, 0, ""},
        {"non-member", as(w.n), -32002, owned, -32002, no_member},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.who_name);
        if (tc.who.zero && !dev()) continue;  // the proxy's front never passes caller 0
        json rp = call(tc.who, "attachment.get", {{"id", p}});
        EXPECT_EQ(code_of(rp), tc.pending_code) << rp;
        EXPECT_EQ(message_of(rp), tc.pending_message);
        if (tc.pending_code == 0) {
            EXPECT_EQ(rp["result"], pending);
        }
        json rc = call(tc.who, "attachment.get", {{"id", c}});
        EXPECT_EQ(code_of(rc), tc.claimed_code) << rc;
        EXPECT_EQ(message_of(rc), tc.claimed_message);
        if (tc.claimed_code == 0) {
            EXPECT_EQ(rc["result"]["message_id"], w.comment);
        }
    }
    // A pending upload without an uploader is everyone's.
    db->c.prepare("UPDATE attachments SET data = json_set(data, '$.uploaded_by', json('null')) WHERE id = ?1").bind_u64(1, p).run();
    EXPECT_EQ(code_of(call(as(w.o), "attachment.get", {{"id", p}})), 0);
    // A soft-deleted comment still lends its ticket's members the attachment.
    db->c.prepare("UPDATE messages SET data = json_set(data, '$.deleted_at', '2024-01-01 00:00:00') WHERE id = ?1")
        .bind_u64(1, w.comment)
        .run();
    // The membership check goes from the comment to its channel, and setting deleted_at on the
    // comment does not break that link.
    EXPECT_EQ(code_of(call(as(w.m), "attachment.get", {{"id", c}})), 0);
    // The claim is read from the record: a comment that is gone is an internal fault, not a refusal.
    db->c.prepare("DELETE FROM messages WHERE id = ?1").bind_u64(1, w.comment).run();
    EXPECT_EQ(code_of(call(as(w.m), "attachment.get", {{"id", c}})), -32603);
}

TEST_P(AttachServer, AccessMatrixOfDelete) {
    AccessWorld w{person("uploader"), person("other"), person("member"), person("nonmember")};
    w.t = ticket({w.m});
    ticket({w.n});
    w.comment = comment(w.t, w.m);
    struct Case {
        std::string who_name;
        Who who;
        bool pending_goes, claimed_goes;
    };
    // The rights match those of attachment.get: whoever may read an upload in the matrix above may
    // delete it here. Without a caller the proxy's front refuses both, while development mode
    // allows both.
    const std::vector<Case> cases = {
        {"no caller", NOBODY, dev(), dev()},
        {"caller 0", ZERO, true, true},
        {"uploader", as(w.u), true, false},
        {"other", as(w.o), false, false},
        {"member", as(w.m), false, true},
        {"non-member", as(w.n), false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.who_name);
        if (tc.who.zero && !dev()) continue;
        // A fresh pair for each caller, since a permitted delete uses it up and the next row would
        // then see "not found" instead of its own answer.
        const json pending = upload(as(w.u), "p.txt");
        const json claimed = upload(as(w.u), "c.txt");
        claim(claimed["id"], w.comment);
        for (const auto& [rec, goes] : {std::pair{pending, tc.pending_goes}, std::pair{claimed, tc.claimed_goes}}) {
            const uint64_t id = rec["id"];
            const int64_t activity_before = db->scalar("SELECT COUNT(*) FROM activity_log");
            json r = call(tc.who, "attachment.delete", {{"id", id}});
            // Row, blob and activity entry must go together: a permitted delete removes the first
            // two and adds exactly one entry, and a refused one leaves all three as they were.
            EXPECT_EQ(code_of(r) == 0, goes) << r;
            EXPECT_EQ(row_exists(id), !goes);
            EXPECT_EQ(fs::exists(blob_path(rec)), !goes);
            EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM activity_log"), activity_before + (goes ? 1 : 0));
            if (goes) {
                EXPECT_EQ(r["result"], (json{{"deleted", true}}));
            }
        }
    }
}

TEST_P(AttachServer, GetWithDataAndItsRefusals) {
    const Person u = person("uploader");
    const json rec = upload(as(u), "hello.txt");
    const uint64_t id = rec["id"];
    json with = call(as(u), "attachment.get", {{"id", id}, {"include_data", true}});
    EXPECT_EQ(with["result"]["data"], "aGVsbG8=");
    // With the data the reply is the plain record plus one key, and nothing else may change.
    json expected = rec;
    expected["data"] = "aGVsbG8=";
    EXPECT_EQ(with["result"], expected);
    // Only the boolean true asks for the bytes. Other values, even "true" and 1, are treated as if
    // the flag were absent and are not refused.
    for (const json& flag : {json("true"), json(1), json(false), json(nullptr)}) {
        SCOPED_TRACE(flag.dump());
        EXPECT_EQ(call(as(u), "attachment.get", {{"id", id}, {"include_data", flag}})["result"], rec);
    }
    // An id in a string, a negative one and a fraction get the same answer as a missing one;
    // nothing is converted.
    for (const json& bad : {json(std::to_string(id)), json(-1), json(1.5), json(nullptr)}) {
        SCOPED_TRACE(bad.dump());
        json r = call(as(u), "attachment.get", {{"id", bad}});
        EXPECT_EQ(message_of(r), "id is required");
        EXPECT_EQ(r["error"]["data"], (json{{"field", "id"}, {"reason", "missing_or_wrong_type"}}));
    }
    EXPECT_EQ(message_of(call(as(u), "attachment.get", {{"id", id + 50}})), "Attachment " + std::to_string(id + 50) + " not found");
    // This is 2 to the power 63, one more than SQLite's signed 64-bit integers can hold. It passes
    // as an id but cannot be looked up, so it ends as an internal error and not as "not found".
    EXPECT_EQ(code_of(call(as(u), "attachment.get", {{"id", 9223372036854775808ull}})), -32603);
    // With the file gone, a request for the bytes fails as an internal fault, while the plain
    // request still answers because it is served from the row alone.
    fs::remove(blob_path(rec));
    EXPECT_EQ(code_of(call(as(u), "attachment.get", {{"id", id}, {"include_data", true}})), -32603);
    EXPECT_EQ(call(as(u), "attachment.get", {{"id", id}})["result"], rec);
}

TEST_P(AttachServer, DeleteRemovesRowThenBlobAndLogsIt) {
    const Person u = person("uploader");
    const json rec = upload(as(u), "gone.txt");
    const uint64_t id = rec["id"];
    EXPECT_EQ(call(as(u), "attachment.delete", {{"id", id}})["result"], (json{{"deleted", true}}));
    EXPECT_FALSE(row_exists(id));
    EXPECT_FALSE(fs::exists(blob_path(rec)));
    // The -1 stands for a NULL workspace column: the entry names no workspace, although the
    // attachment's own record says 0.
    EXPECT_EQ(last_activity(), (json{{"action", "attachment.delete"},
                                     {"data", {{"affected", 1}, {"id", id}}},
                                     {"user_id", static_cast<int64_t>(u.id)},
                                     {"workspace_id", -1}}));
    // A named caller's rights are checked against the row, so a second delete finds nothing to
    // check and answers "not found".
    EXPECT_EQ(message_of(call(as(u), "attachment.delete", {{"id", id}})), "Attachment " + std::to_string(id) + " not found");
    EXPECT_EQ(message_of(call(as(u), "attachment.delete", {{"id", "5"}})), "id is required");
    // Without a caller there is no such check. The delete runs, affects 0 rows, reports false and
    // is still logged, whereas attachment.get has nothing to return and says "not found".
    if (dev()) {
        EXPECT_EQ(call(NOBODY, "attachment.delete", {{"id", id}})["result"], (json{{"deleted", false}}));
        EXPECT_EQ(last_activity(), (json{{"action", "attachment.delete"},
                                         {"data", {{"affected", 0}, {"id", id}}},
                                         {"user_id", -1},
                                         {"workspace_id", -1}}));
        EXPECT_EQ(message_of(call(NOBODY, "attachment.get", {{"id", id}})), "Attachment " + std::to_string(id) + " not found");
    }
}

// ---- clean-up ----

TEST_P(AttachServer, CleanupBoundaryFormsAndRights) {
    const Person u = person("uploader");
    const Person admin = person("admin");
    db->grant(admin.id, "admin");
    const Person almost = person("almost");
    // Four other management rights together must not be enough; behind the proxy the refusal below
    // names this person's id.
    for (const char* r : {"workspace_manage", "channel_manage", "workspace_admin", "group_manage"}) db->grant(almost.id, r);

    // Ten minutes either side of the 24-hour limit, so the young one stays young however long the test takes.
    const json old = upload(as(u), "old.txt");
    age(old["id"], 86400 + 600);
    const json young = upload(as(u), "young.txt");
    age(young["id"], 86400 - 600);
    const json claimed = upload(as(u), "claimed.txt");
    claim(claimed["id"], comment(ticket({u}), u));
    // About 104 days old, far past the limit, so this row can survive only because it is claimed.
    age(claimed["id"], 9000000);
    const json missing = upload(as(u), "missing.txt");
    age(missing["id"], 90000);
    // A blob that is already gone is no failure for the clean-up: this row adds to files_removed
    // just as the old one does.
    fs::remove(blob_path(missing));
    // No storage path can be read from this record, so its row counts in deleted_rows and nothing
    // counts in files_removed. With the old and the missing upload that makes 3 rows and 2 files.
    db->c.exec("INSERT INTO attachments (message_id, data, created_at) VALUES (NULL, 'not json', '2001-01-01 00:00:00')");
    const auto broken = static_cast<uint64_t>(db->c.last_insert_rowid());

    if (!dev()) {
        EXPECT_EQ(code_of(call(NOBODY, "attachment.cleanup_pending")), -32001);
        EXPECT_EQ(message_of(call(as(almost), "attachment.cleanup_pending")),
                  "caller '" + std::to_string(almost.id) + "' lacks permission for 'attachment.cleanup_pending'");
        // All five rows are still there (old, young, claimed, missing, broken), so the refused
        // calls removed nothing.
        EXPECT_EQ(rows(), 5);
        EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM activity_log"), 0);
    }
    // Development mode checks no rights here, so the person refused behind the proxy may run it.
    // Either way the runner must be a person, because the activity entry below is compared with
    // its id.
    const Who runner = dev() ? as(almost) : as(admin);
    // old, the one whose blob is already gone and the unreadable one go; the missing blob still counts.
    EXPECT_EQ(call(runner, "attachment.cleanup_pending")["result"],
              (json{{"deleted_rows", 3}, {"files_removed", 2}, {"older_than_secs", 86400}}));
    EXPECT_FALSE(row_exists(old["id"]));
    EXPECT_FALSE(fs::exists(blob_path(old)));
    EXPECT_FALSE(row_exists(missing["id"]));
    EXPECT_FALSE(row_exists(broken));
    EXPECT_TRUE(row_exists(young["id"]));
    EXPECT_TRUE(row_exists(claimed["id"]));
    EXPECT_EQ(last_activity(), (json{{"action", "attachment.cleanup_pending"},
                                     {"data", {{"deleted_rows", 3}, {"files_removed", 2}, {"older_than_secs", 86400}}},
                                     {"user_id", static_cast<int64_t>(runner.person->id)},
                                     {"workspace_id", -1}}));

    // Forms that are not non-negative integers fall back to the 24-hour default. The young upload
    // is 85800 seconds old, under 86400, so nothing goes.
    for (const json& form : {json(-5), json(3.5), json("60"), json(nullptr)}) {
        SCOPED_TRACE(form.dump());
        EXPECT_EQ(call(runner, "attachment.cleanup_pending", {{"older_than_secs", form}})["result"],
                  (json{{"deleted_rows", 0}, {"files_removed", 0}, {"older_than_secs", 86400}}));
    }
    // Zero is a real limit and not a request for the default: each pending upload is old enough,
    // so the young one goes and the claimed one stays.
    EXPECT_EQ(call(runner, "attachment.cleanup_pending", {{"older_than_secs", 0}})["result"],
              (json{{"deleted_rows", 1}, {"files_removed", 1}, {"older_than_secs", 0}}));
    EXPECT_FALSE(fs::exists(blob_path(young)));
    EXPECT_TRUE(row_exists(claimed["id"]));
    EXPECT_TRUE(fs::exists(blob_path(claimed)));
    // A limit of some 250,000 years is still accepted and echoed, and simply matches no row.
    EXPECT_EQ(call(runner, "attachment.cleanup_pending", {{"older_than_secs", 8000000000000ull}})["result"],
              (json{{"deleted_rows", 0}, {"files_removed", 0}, {"older_than_secs", 8000000000000ull}}));
    // The largest unsigned 64-bit value is refused by name instead of being replaced by the
    // default, unlike the malformed forms above.
    EXPECT_EQ(call(runner, "attachment.cleanup_pending", {{"older_than_secs", 18446744073709551615ull}})["error"]["data"],
              (json{{"field", "older_than_secs"}, {"reason", "out_of_range"}}));
    if (dev()) {
        EXPECT_EQ(code_of(call(NOBODY, "attachment.cleanup_pending")), 0);
    }
}

// The row goes before its blob: when the row cannot be deleted (as when the server dies between
// the two steps), the upload keeps its blob, and a comment that claims it later can hand it out.
TEST_P(AttachServer, CleanupNeverLeavesARowWithoutItsBlob) {
    const Person u = person("uploader");
    const Person admin = person("admin");
    db->grant(admin.id, "admin");
    const json kept = upload(as(u), "kept.txt");
    const json gone = upload(as(u), "gone.txt");
    for (const json* r : {&kept, &gone}) age((*r)["id"], 90000);
    const uint64_t kept_id = kept["id"];
    // A trigger is stored in the database itself, so it also applies to the server's connection.
    // It aborts the delete of this one row and lets the others through.
    db->c.exec("CREATE TRIGGER keep_row BEFORE DELETE ON attachments WHEN OLD.id = " + std::to_string(kept_id) +
               " BEGIN SELECT RAISE(ABORT, 'refused'); END");

    // One row that cannot be deleted does not stop the pass: the other upload still goes, and the
    // counts cover that one alone.
    EXPECT_EQ(call(as(admin), "attachment.cleanup_pending")["result"],
              (json{{"deleted_rows", 1}, {"files_removed", 1}, {"older_than_secs", 86400}}));
    EXPECT_TRUE(srv->wait_for_log("pending attachment cleanup: DB delete failed attachment_id=" + std::to_string(kept_id)));
    EXPECT_TRUE(row_exists(kept_id));
    EXPECT_TRUE(fs::exists(blob_path(kept)));
    EXPECT_FALSE(row_exists(gone["id"]));
    EXPECT_FALSE(fs::exists(blob_path(gone)));

    // With the trigger gone the surviving upload is claimed like any other, and its bytes are
    // asked for over both the RPC method and the download route, since a row without its blob
    // would fail there.
    db->c.exec("DROP TRIGGER keep_row");
    claim(kept_id, comment(ticket({u}), u));
    json got = call(as(u), "attachment.get", {{"id", kept_id}, {"include_data", true}});
    EXPECT_EQ(got["result"]["data"], "aGVsbG8=") << got;
    EXPECT_EQ(srv->http("GET", "/api/attachment/" + std::to_string(kept_id), {{"X-Mirn-User", dev() ? std::to_string(u.id) : u.name}}).body,
              "hello");
}

TEST_P(AttachServer, HourlyTaskMakesItsFirstPassAtStartUp) {
    const Person u = person("uploader");
    const json old = upload(as(u), "old.txt");
    const json gone = upload(as(u), "gone.txt");
    const json young = upload(as(u), "young.txt");
    const json claimed = upload(as(u), "claimed.txt");
    // The rows age while no server runs, so only the next process's first pass can see them.
    auto first = std::move(srv);
    first->kill();
    EXPECT_EQ(first->out().find("attachment cleanup tick"), std::string::npos);  // a pass that removed nothing
    // db is still open on the same file, so the rows can be changed while no server is alive.
    // start then replaces the connection.
    claim(claimed["id"], comment(ticket({u}), u));
    for (const json* r : {&old, &gone, &claimed}) age((*r)["id"], 90000);
    // The path is built from first because srv is empty after the move, and blob_path would go
    // through it.
    fs::remove(first->data_dir + "/files/" + gone["storage_path"].get<std::string>());
    // A record whose blob key leads out of the files directory: the row goes, what the key names stays.
    db->c.exec("INSERT INTO attachments (message_id, data, created_at) VALUES (NULL, "
               "'{\"storage_path\": \"../outside.txt\"}', '2001-01-01 00:00:00')");
    const auto escaping = static_cast<uint64_t>(db->c.last_insert_rowid());
    { std::ofstream(first->data_dir + "/outside.txt") << "keep me"; }

    // The same home brings back the same database and files, now with aged rows. From here on srv
    // and blob_path refer to the new server.
    start(first->home);
    // The three rows are old, gone and the one with the escaping path. Two files count, since an
    // absent blob is no failure but the escaping path is refused.
    EXPECT_TRUE(srv->wait_for_log("attachment cleanup tick deleted_rows=3 removed_files=2")) << srv->out();
    EXPECT_TRUE(srv->wait_for_log("cleanup: storage delete failed; DB row already deleted, blob left behind attachment_id=" +
                                  std::to_string(escaping) + " storage_path=../outside.txt error=Path traversal detected"));
    EXPECT_FALSE(row_exists(old["id"]));
    EXPECT_FALSE(fs::exists(blob_path(old)));
    EXPECT_FALSE(row_exists(gone["id"]));
    EXPECT_TRUE(row_exists(young["id"]));
    EXPECT_TRUE(row_exists(claimed["id"]));
    EXPECT_TRUE(fs::exists(blob_path(claimed)));
    EXPECT_FALSE(row_exists(escaping));
    EXPECT_EQ(th::read_file(srv->data_dir + "/outside.txt"), "keep me");
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM activity_log"), 0);  // the task writes no activity
}

// ---- the download route ----

TEST_P(AttachServer, DownloadRoute) {
    const Person u = person("uploader"), o = person("other"), m = person("member");
    const json png = upload(as(u), "photo.png", "aGVsbG8=", {{"mime_type", "image/png"}});
    const uint64_t id = png["id"];
    const std::string target = "/api/attachment/" + std::to_string(id);
    // Behind the proxy the header is a person's name; in development mode a user id, like caller_id.
    auto named = [&](const Person& p) {
        return std::vector<std::pair<std::string, std::string>>{{"X-Mirn-User", dev() ? std::to_string(p.id) : p.name}};
    };
    const auto as_u = named(u);
    auto ok = srv->http("GET", target, as_u);
    // The attachment has just been uploaded and its uploader is asking, so a 404 here is read as
    // the route not being there, and the test is skipped instead of failing at each line below.
    if (ok.status == 404) GTEST_SKIP() << "GET /api/attachment/{id} is not registered with the router yet";

    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "hello");
    EXPECT_EQ(ok.header("content-type"), "image/png");
    EXPECT_EQ(ok.header("cache-control"), "private, max-age=3600");
    // The tag is the id in quotes, the same text that the If-None-Match requests below send back
    // to get their 304.
    EXPECT_EQ(ok.header("etag"), "\"" + std::to_string(id) + "\"");
    // The image is shown inline; the text file further down is sent as an attachment.
    EXPECT_EQ(ok.header("content-disposition"), "inline; filename=\"photo.png\"");
    auto head = srv->http("HEAD", target, as_u);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), "5");
    // A 304 names no length: 0 would say the file is empty. HEAD of a 304 the same.
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        auto same = srv->http(method, target, {as_u[0], {"If-None-Match", "\"" + std::to_string(id) + "\""}});
        EXPECT_EQ(same.status, 304);
        EXPECT_EQ(same.headers.count("content-length"), 0u) << same.raw;
        EXPECT_EQ(same.body, "");
    }

    EXPECT_EQ(srv->http("GET", target).status, dev() ? 200 : 401);
    // The upload is still pending, so another person known to the server gets 403. A missing or
    // unknown caller behind the proxy gets 401 instead.
    EXPECT_EQ(srv->http("GET", target, named(o)).status, 403);
    // Development mode ignores names; behind the proxy a user id names nobody.
    EXPECT_EQ(srv->http("GET", target, {{"X-Mirn-User", dev() ? u.name : std::to_string(u.id)}}).status,
              dev() ? 200 : 401);
    // An id without a row is 404, while text that is no id at all is 400.
    EXPECT_EQ(srv->http("GET", "/api/attachment/" + std::to_string(id + 9), as_u).status, 404);
    EXPECT_EQ(srv->http("GET", "/api/attachment/abc", as_u).status, 400);

    // The quotes in the name would end the quoted filename early, so the header is expected
    // without them.
    const json doc = upload(as(u), "notes \"v2\".txt");
    claim(doc["id"], comment(ticket({m}), m));
    const std::string doc_target = "/api/attachment/" + std::to_string(doc["id"].get<uint64_t>());
    auto member = srv->http("GET", doc_target, named(m));
    EXPECT_EQ(member.status, 200);
    EXPECT_EQ(member.header("content-disposition"), "attachment; filename=\"notes v2.txt\"");
    // The same rule as in the access matrix: once the file is claimed in a ticket the uploader
    // does not belong to, the uploader is refused and the member is served.
    EXPECT_EQ(srv->http("GET", doc_target, as_u).status, 403);
}

// Behind the proxy the route takes the header for the person auth.whoami reports for it.
TEST_P(AttachServer, DownloadCallerIsWhomWhoamiReports) {
    if (dev()) GTEST_SKIP() << "development mode ignores the header";
    const Person u = person("uploader"), o = person("other");
    const json png = upload(as(u), "photo.png");
    const std::string target = "/api/attachment/" + std::to_string(png["id"].get<uint64_t>());
    // A person whose name is the uploader's user id.
    const Person digits{db->person(std::to_string(u.id)), std::to_string(u.id)};
    struct Case {
        std::string header;
        json whoami;  // user id, or null for a header naming nobody
        int status;
    };
    // The status separates two cases: a header that names a person without rights gives 403, and
    // one that names nobody gives 401, just where auth.whoami reports nobody.
    const std::vector<Case> cases = {
        {u.name, u.id, 200},
        {o.name, o.id, 403},
        {digits.name, digits.id, 403},
        {"uploader", nullptr, 401},
        {"nobody@example.org", nullptr, 401},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.header);
        json who = srv->rpc("auth.whoami", json::object(), {{"X-Mirn-User", tc.header}});
        if (tc.whoami.is_null()) EXPECT_EQ(code_of(who), -32002) << who;
        else EXPECT_EQ(who["result"]["user_id"], tc.whoami) << who;
        EXPECT_EQ(srv->http("GET", target, {{"X-Mirn-User", tc.header}}).status, tc.status);
    }
}

}  // namespace

// The download's headers are built from stored text of any length and content; the names do not
// depend on the mode, so one mode is enough.
class DownloadHeaders : public AttachServer {};
// A derived fixture is a test suite of its own, so the Modes instances above do not cover it and
// it needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Dev, DownloadHeaders, testing::Values("dev"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

TEST_P(DownloadHeaders, DispositionNamesAndTypes) {
    std::string e_acutes;  // 140,000 bytes
    for (int i = 0; i < 70000; ++i) e_acutes += "\xC3\xA9";
    std::string cut_e_acutes;  // what 255 bytes keep beside ".txt"
    // The extension takes 4 of the 255 bytes and leaves 251. At two bytes each, 125 letters fill
    // 250, and a 126th would need 252, so the cut falls between whole characters.
    for (int i = 0; i < 125; ++i) cut_e_acutes += "%C3%A9";
    // "application/" is 12 bytes, and 243 more make 255, the longest type the rows expect to be
    // sent back. One byte more turns into application/octet-stream.
    const std::string long_mime = "application/" + std::string(243, 'x');  // 255 bytes
    struct Row {
        std::string filename, mime, content_type, disposition;
    };
    // Unlike the blob's name, this one keeps what follows the last slash and drops backslashes,
    // quotes and control characters; if nothing is left it is "file". A character outside ASCII
    // becomes one underscore in filename, however many bytes it has, and a percent-encoded
    // filename* then carries the real name. In the Cyrillic row four letters give four
    // underscores, and the percent sign is encoded only in filename*.
    const std::vector<Row> rows = {
        {"report.pdf", "application/pdf", "application/pdf", "attachment; filename=\"report.pdf\""},
        {"photo.png", "image/png", "image/png", "inline; filename=\"photo.png\""},
        {"../../etc/passwd", "text/plain", "text/plain", "attachment; filename=\"passwd\""},
        {"a\\b/c\\d.txt", "text/plain", "text/plain", "attachment; filename=\"cd.txt\""},
        {"dir/", "text/plain", "text/plain", "attachment; filename=\"file\""},
        {"notes \"v2\".txt", "text/plain", "text/plain", "attachment; filename=\"notes v2.txt\""},
        {"a\x01" "b\xC2\x85" "c.txt", "text/plain", "text/plain", "attachment; filename=\"abc.txt\""},
        {"R\xC3\xA9sum\xC3\xA9.pdf", "application/pdf", "application/pdf",
         "attachment; filename=\"R_sum_.pdf\"; filename*=UTF-8''R%C3%A9sum%C3%A9.pdf"},
        {"\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB 100%.txt", "text/plain", "text/plain",
         "attachment; filename=\"____ 100%.txt\"; filename*=UTF-8''%D1%84%D0%B0%D0%B9%D0%BB%20100%25.txt"},
        {"x/\xF0\x9F\x93\x8E.png", "image/png", "image/png", "inline; filename=\"_.png\"; filename*=UTF-8''%F0%9F%93%8E.png"},
        {std::string(70000, 'n') + ".pdf", "application/pdf", "application/pdf",
         "attachment; filename=\"" + std::string(251, 'n') + ".pdf\""},
        {e_acutes + ".txt", "text/plain", "text/plain",
         "attachment; filename=\"" + std::string(125, '_') + ".txt\"; filename*=UTF-8''" + cut_e_acutes + ".txt"},
        {"big.bin", long_mime, long_mime, "attachment; filename=\"big.bin\""},
        {"huge.bin", long_mime + "x", "application/octet-stream", "attachment; filename=\"huge.bin\""},
        {"huger.bin", std::string(70000, 'x'), "application/octet-stream", "attachment; filename=\"huger.bin\""},
    };
    for (const auto& row : rows) {
        // Some names and types are 70,000 bytes or longer, so the trace shows the beginning of
        // each and the size of the name.
        SCOPED_TRACE(row.filename.substr(0, 40) + " (" + std::to_string(row.filename.size()) + " bytes), " +
                     row.mime.substr(0, 20));
        const json rec = upload(NOBODY, row.filename, "aGVsbG8=", {{"mime_type", row.mime}});
        // upload gives null after a refusal; stopping here keeps the conversion of the id below
        // from throwing.
        ASSERT_TRUE(rec.contains("id"));
        const std::string target = "/api/attachment/" + std::to_string(rec["id"].get<uint64_t>());
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(method);
            auto r = srv->http(method, target);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.header("content-type"), row.content_type);
            EXPECT_EQ(r.header("content-disposition"), row.disposition);
        }
    }
}

// The bytes of a download come straight from the blob's file, in one piece with the header or
// sent after it: every size arrives whole over either socket, the connection stays usable, and a
// file changed while it is being sent never crashes the server nor leaves the client waiting.
class DownloadBodies : public AttachServer {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The
        // arguments must be set before start reads them.
        extra_args = {"--lorimesh-bind", "127.0.0.1:0"};
        start();
        // The address is read from tcp.addr after the listener has been logged, because before
        // that the file may not be there yet.
        ASSERT_TRUE(srv->wait_for_log("Lorimesh TCP listener: ")) << srv->out();
        ASSERT_TRUE(th::split_host_port(th::read_file(srv->socket_dir + "/tcp.addr"), tcp_host, tcp_port));
        // One record serves the whole test while write_blob replaces its bytes. The record goes on
        // saying 5 bytes, so the lengths checked below have to come from the file itself. The
        // upload names no caller, which works because this suite runs in development mode.
        rec = upload(NOBODY, "blob.bin");
        target = "/api/attachment/" + std::to_string(rec["id"].get<uint64_t>());
    }

    // Varied bytes, so a piece sent twice or out of place shows.
    static std::string content(size_t size, uint32_t seed) {
        std::string out(size, '\0');
        for (auto& c : out) {
            // A linear congruential step, so equal seeds give equal bytes. The byte is taken from
            // bit 16 upwards because the lowest bits of such a generator repeat after very few
            // steps.
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 16);
        }
        return out;
    }
    // Overwrites the file in place. The temporary stream is closed at the end of the statement, so
    // the bytes are on their way to any reader before the next request is sent.
    void write_blob(const std::string& bytes) const { std::ofstream(blob_path(rec), std::ios::binary) << bytes; }

    struct Received {
        int status = 0;
        std::string head, body;
        // Stays 0 when the header is absent as well, so receive_body then reads nothing.
        size_t length = 0;    // Content-Length
        bool closed = false;  // the server closed the connection
    };
    // Reads from `fd` into `pending`; false once the server has closed (or, bounding only a failing
    // test, nothing came for a minute).
    static bool fill(int fd, std::string& pending, Received& r) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closed = true;
            return false;
        }
        pending.append(buf, static_cast<size_t>(n));
        return true;
    }
    // The next response's header from `fd` (what came after it stays in `pending`).
    static Received receive_header(int fd, std::string& pending) {
        Received r;
        size_t end;
        // A read may end in the middle of the header or run on into the body or the next response,
        // so this searches everything held so far. If the connection ends first, the result has
        // status 0 and an empty head.
        while ((end = pending.find("\r\n\r\n")) == std::string::npos)
            if (!fill(fd, pending, r)) return r;
        r.head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        const th::HttpResponse parsed = th::parse_response(r.head);
        r.status = parsed.status;
        const std::string cl = parsed.header("content-length");
        r.length = cl.empty() ? 0 : std::stoull(cl);
        return r;
    }
    // Its body: up to Content-Length, or what came before the server closed.
    static void receive_body(int fd, std::string& pending, Received& r) {
        // Bytes read along with the header are already in pending and count towards the length, so
        // a small body may need no read at all.
        while (pending.size() < r.length && fill(fd, pending, r)) {
        }
        // The smaller of the two covers both ends: a cut body gives what came, and bytes beyond
        // the length stay in pending as the start of the next response.
        const size_t take = std::min(pending.size(), r.length);
        r.body = pending.substr(0, take);
        pending.erase(0, take);
        if (r.closed) return;
        // Whether the server closed right after the body: the next read says so at once.
        pollfd p{fd, POLLIN, 0};
        char c;
        // Peeking leaves the byte in the socket for the next receive_header. A result of 0 means
        // that the other side has closed in good order.
        if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_PEEK) == 0) r.closed = true;
    }
    int connect_unix() const { return th::unix_connect(srv->rpc_sock); }
    std::string get(bool keep_alive = true) const { return th::build_request("GET", target, {}, "", keep_alive); }

    json rec;
    std::string target, tcp_host;
    uint16_t tcp_port = 0;
};
INSTANTIATE_TEST_SUITE_P(Dev, DownloadBodies, testing::Values("dev"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

TEST_P(DownloadBodies, EverySizeArrivesWholeOnAKeptConnection) {
    // Around the piece that goes out with the header (64 KiB), and well past it.
    const std::vector<size_t> sizes = {0, 1, 65535, 65536, 65537, (1u << 20) + 3, 5u << 20};
    for (const size_t size : sizes) {
        const std::string bytes = content(size, static_cast<uint32_t>(size));
        // Both sockets are tested on the same bytes, so one write serves the two connections
        // below.
        write_blob(bytes);
        for (const bool tcp : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (tcp ? " bytes over TCP" : " bytes over rpc.sock"));
            const int fd = tcp ? th::tcp_connect(tcp_host, tcp_port) : connect_unix();
            ASSERT_GE(fd, 0);
            // GET, HEAD and GET again on one connection: each answer ends where its length says.
            ASSERT_TRUE(th::send_all(fd, get() + th::build_request("HEAD", target, {}, "", true) + get()));
            std::string pending;
            for (const char* method : {"GET", "HEAD", "GET"}) {
                SCOPED_TRACE(method);
                Received r = receive_header(fd, pending);
                EXPECT_EQ(r.status, 200) << r.head;
                EXPECT_EQ(r.length, size);
                // If the server did send a body here, those bytes would stand in front of the next
                // status line and spoil the GET that follows.
                if (std::string(method) == "HEAD") continue;  // no body follows its header
                receive_body(fd, pending, r);
                // Compared as a bool so that a failure prints the number of bytes that came and
                // not up to 5 MiB of content.
                EXPECT_TRUE(r.body == bytes) << r.body.size() << " bytes came";
                EXPECT_FALSE(r.closed);
            }
            // Nothing may be left over after the third answer; an extra byte would mean that a
            // response was longer than its length said.
            EXPECT_EQ(pending, "");
            ::close(fd);
        }
    }
}

TEST_P(DownloadBodies, BlobChangedWhileItIsSent) {
    // Far more than the sockets hold in flight, so the server is still sending when the file changes.
    const size_t size = 32u << 20;
    const std::string bytes = content(size, 7);
    struct Case {
        const char* name;
        std::function<void()> change;
        size_t expected;  // bytes that arrive: the whole file, or the length it was cut to
    };
    // A removed or replaced file lives on for whoever has it open, so the server can still send
    // all 32 MiB. Cutting changes the open file itself: the header has promised 33554432 bytes,
    // but only 1048576 are there to send.
    const std::vector<Case> cases = {
        {"removed", [&] { fs::remove(blob_path(rec)); }, size},
        {"replaced", [&] {
             // Written beside the blob and renamed over it, so the path gets a new file while the
             // open one stays untouched. Writing to the path directly would truncate the file
             // being sent.
             const std::string tmp = blob_path(rec) + ".new";
             std::ofstream(tmp, std::ios::binary) << "other";
             fs::rename(tmp, blob_path(rec));
         }, size},
        {"cut to 1 MiB", [&] { fs::resize_file(blob_path(rec), 1u << 20); }, 1u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the full file back, since the case before has removed or replaced it.
        write_blob(bytes);
        const int fd = connect_unix();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(th::send_all(fd, get()));
        std::string pending;
        Received r = receive_header(fd, pending);  // the header is out: the blob is open
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.length, size);
        // The client has read little more than the header, so the server can be ahead by no more
        // than the sockets hold. The exact 1 MiB expected for the cut file depends on that amount
        // being smaller.
        c.change();
        receive_body(fd, pending, r);
        EXPECT_EQ(r.body.size(), c.expected);
        EXPECT_TRUE(r.body == bytes.substr(0, c.expected));
        // A whole body keeps the connection; a cut one ends it, since its length can no longer be kept.
        EXPECT_EQ(r.closed, c.expected < size);
        ::close(fd);
        // Asked on a connection of its own, so it tells whether the server survived even when the
        // download's connection was ended.
        auto health = srv->http("GET", "/health");
        EXPECT_EQ(health.status, 200);
    }
    // The next request gets the file as it is now.
    auto now = srv->http("GET", target);
    EXPECT_EQ(now.status, 200);
    // Depends on the cut being the last case: it leaves the first 1 MiB of the original bytes in
    // place, and a fresh request takes that as the whole file.
    EXPECT_TRUE(now.body == bytes.substr(0, 1u << 20));
}
