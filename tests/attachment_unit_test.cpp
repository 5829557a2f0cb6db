// Attachments in process: the file-name sanitiser, the strict base64 decoder, the clean-up's
// cut-off and its handling of storage failures, the size limits of an upload, and the download
// route's answers, called directly on a state of their own (development mode off).
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "directory_fixture.hpp"
#include "handlers/attachment.hpp"
#include "handlers/attachment_http.hpp"
#include "identity.hpp"
#include "netaddr.hpp"
#include "storage.hpp"
#include "support/state.hpp"

namespace {

using dirtest::expect_error;
using json = nlohmann::json;
namespace att = handlers::attachment;
namespace bhttp = boost::beast::http;

// Built from the iterator range, so zero bytes in the content survive and the comparison covers
// the full length.
std::string text_of(const storage::Bytes& b) { return std::string(b.begin(), b.end()); }
storage::Bytes bytes_of(std::string_view s) { return storage::Bytes(s.begin(), s.end()); }

// ---- file names ----

TEST(AttachSanitize, Table) {
    // The expected names show the order of the rules. Each ".." pair turns into one "_" before a
    // leading dot is dropped, so "..." gives "_." and "...." gives "__", while a lone "." leaves
    // nothing. In "../../etc/passwd" two pairs and two slashes make the four leading underscores,
    // and the third slash makes the last one.
    struct Case {
        std::string in, out;
    };
    // 300 bytes is past the 255-byte limit of the result, so names built on it have to be cut.
    const std::string a300(300, 'a');
    // 400 bytes in two-byte characters, so an odd byte budget falls inside a character. With
    // ".txt" kept, 255 - 4 leaves 251 bytes and the cut backs up to 250. With "ab" in front 249
    // remain for the accents, and 248 are used.
    std::string e200;
    for (int i = 0; i < 200; ++i) e200 += "\xC3\xA9";  // é, two bytes each
    // Percent sequences are matched as fixed spellings, not decoded: "%2e%2e" and "%2E%2E" count
    // as a dot pair, but the mixed "%2E%2e" stays as it is. Of a leading run only one dot is
    // dropped after the pairs are replaced, as "._.x" giving "_.x" shows. Trailing dots and spaces
    // are kept.
    const std::vector<Case> cases = {
        {"Q3 report.pdf", "Q3 report.pdf"},
        {"../../etc/passwd", "____etc_passwd"},
        {".bashrc", "bashrc"},
        {"..", "_"},
        {"...", "_."},
        {"....", "__"},
        {".", ""},
        {"", ""},
        {"a\tb", "a_b"},
        {"a\nb\rc\x01", "a_b_c_"},
        {"a\\b", "a_b"},
        {"a\x7F", "a_"},
        {"a\xE2\x81\x84" "b\xE2\x88\x95" "c\xEF\xBC\x8F" "d", "a_b_c_d"},  // fraction, division, fullwidth slash
        {"%2e%2e%2fsecret", "__secret"},
        {"%2E%2E%2Fsecret", "__secret"},
        {"a%5Cb%5cc%2fd", "a_b_c_d"},
        {"x%2E%2Ey", "x_y"},
        {"x%2E%2ey", "x%2E%2ey"},
        {"a\xC2\x85" "b", "a\xC2\x85" "b"},  // a C1 control passes
        {"  spaced.  ", "  spaced.  "},
        {"trailing.", "trailing."},
        {"._.x", "_.x"},
        {"\xE2\x80\xAE" "fdp.exe", "\xE2\x80\xAE" "fdp.exe"},
        // Longer than a file system takes: cut at a character boundary, extension kept.
        {a300 + ".pdf", std::string(251, 'a') + ".pdf"},
        {e200 + ".txt", e200.substr(0, 250) + ".txt"},
        {"ab" + e200 + ".txt", "ab" + e200.substr(0, 248) + ".txt"},  // never half a character
        {a300, std::string(255, 'a')},
        {"a." + a300, "a." + std::string(253, 'a')},  // an "extension" that cannot fit is cut like any text
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        EXPECT_EQ(att::sanitize_attachment_filename(tc.in), tc.out);
    }
}

// Checks properties instead of exact texts, so it holds for long inputs too. A thousand dots plus
// "x" shrink to 500 underscores and the "x", which is still too long and must be cut to 255 bytes.
TEST(AttachSanitize, ResultIsAlwaysOneSafeSegment) {
    const std::vector<std::string> nasty = {"/", "//", "\\\\server\\share", "../", "..\\..", ".../...", "%2e%2e/",
                                            "%2E%2E%5C", std::string(1000, '.') + "x", std::string(600, '/')};
    for (const auto& n : nasty) {
        SCOPED_TRACE(n);
        const std::string s = att::sanitize_attachment_filename(n);
        EXPECT_EQ(s.find('/'), std::string::npos);
        EXPECT_EQ(s.find('\\'), std::string::npos);
        EXPECT_NE(s, "..");
        // An empty result is allowed here, so the sanitiser's caller has to cope with a name of
        // which nothing is left.
        EXPECT_TRUE(s.empty() || s[0] != '.');
        EXPECT_LE(s.size(), 255u);
    }
}

// ---- base64 ----

TEST(AttachBase64, CanonicalTextsDecode) {
    // The entries cover no padding, one "=" and two "=". "+/+/" uses the symbols of value 62 and
    // 63, whose bits 111110 111111 111110 111111 regroup into FB FF BF.
    const std::map<std::string, std::string> ok = {
        {"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"aGVsbG8=", "hello"}, {"+/+/", "\xFB\xFF\xBF"},
    };
    for (const auto& [in, out] : ok) {
        SCOPED_TRACE(in);
        EXPECT_EQ(text_of(att::decode_base64(in)), out);
        // Encoding the expected bytes must give back the same text, which ties both directions to
        // one alphabet and to written-out padding.
        EXPECT_EQ(att::encode_base64(bytes_of(out)), in);
    }
    storage::Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
    // A step of 37 leaves remainder 1 modulo 3, so the lengths 0, 37, 74 up to 222 run through the
    // remainders 0, 1 and 2 in turn and each padding form is met more than once.
    for (size_t len = 0; len <= all.size(); len += 37) {
        storage::Bytes part(all.begin(), all.begin() + static_cast<long>(len));
        EXPECT_EQ(att::decode_base64(att::encode_base64(part)), part) << len;
    }
}

// The messages are compared word for word. Symbols are reported as decimal byte values and offsets
// count bytes from zero, so a two-byte "é" at the start is reported by its first byte, 195, at
// offset 0.
TEST(AttachBase64, RefusalsNameTheFirstFault) {
    struct Case {
        std::string in, message;
    };
    // The length is counted without the padding: "aGVsb===" reports 5, and 5 leaves one symbol
    // over a full group, too few bits for a byte. A last symbol is refused when its unused bits
    // are not zero. In "QR==" R is 17, binary 010001; its top two bits finish the byte "A" and the
    // remaining 0001 would be lost, so two texts could otherwise decode to the same bytes.
    const std::vector<Case> cases = {
        // one fault each
        {"aGVsbG8", "Invalid padding"},
        {"aGVsbG8==", "Invalid padding"},
        {"QUJD=", "Invalid padding"},
        {"====", "Invalid padding"},
        {"aGVs bG8=", "Invalid symbol 32, offset 4."},
        {"aGVs\nbG8=", "Invalid symbol 10, offset 4."},
        {"aGVs\r\nbG8=", "Invalid symbol 13, offset 4."},
        {"aGVsbG8-", "Invalid symbol 45, offset 7."},
        {"aGVsbG8_", "Invalid symbol 95, offset 7."},
        {"QQ==QQ==", "Invalid symbol 61, offset 2."},
        {"Q=QQ", "Invalid symbol 61, offset 1."},
        {"\xC3\xA9QQQ", "Invalid symbol 195, offset 0."},
        {"aGVsb", "Invalid input length: 5"},
        {"aGVsb===", "Invalid input length: 5"},
        {"Q", "Invalid input length: 1"},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUJ=", "Invalid last symbol 74, offset 2."},
        // several faults: the lowest offset wins
        {"Q!R", "Invalid symbol 33, offset 1."},
        {"QUJDR!", "Invalid symbol 33, offset 5."},
        {"QR", "Invalid last symbol 82, offset 1."},
        {"QUJ", "Invalid last symbol 74, offset 2."},
        {" QUJD=", "Invalid symbol 32, offset 0."},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        try {
            att::decode_base64(tc.in);
            // Reached only if the decoder returns. Without this line a text that was wrongly
            // accepted would pass the test, since the comparison sits in the handler.
            ADD_FAILURE() << "accepted";
        } catch (const att::Base64Error& e) {
            EXPECT_EQ(std::string(e.what()), tc.message);
        }
    }
}

// ---- clean-up cut-off ----

TEST(AttachCleanup, CutoffIsExactAndSortsAsTime) {
    // The clock is a parameter of the cut-off function, so the expected texts can be written out
    // exactly and do not depend on when the test runs.
    const int64_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
    const int64_t year0 = -62167219200;  // 0000-01-01 00:00:00
    struct Case {
        int64_t now;
        uint64_t older;
        std::optional<std::string> text;
    };
    // Stepping one second over a boundary must change the year's text without breaking its order:
    // 1000 is followed downwards by the zero-padded "0999", and year 0 by "-0001". From 2^63 on,
    // the age does not fit a signed 64-bit number and there is no cut-off at all.
    const std::vector<Case> cases = {
        {now, 0, "2023-11-14 22:13:20"},
        {now, 86400, "2023-11-13 22:13:20"},
        {now, 86401, "2023-11-13 22:13:19"},
        {now, static_cast<uint64_t>(now), "1970-01-01 00:00:00"},
        {now, static_cast<uint64_t>(now) + 1, "1969-12-31 23:59:59"},
        {now, static_cast<uint64_t>(now - (-30610224000)), "1000-01-01 00:00:00"},
        {now, static_cast<uint64_t>(now - (-30610224000)) + 1, "0999-12-31 23:59:59"},
        {now, static_cast<uint64_t>(now - year0), "0000-01-01 00:00:00"},
        {now, static_cast<uint64_t>(now - year0) + 1, "-0001-12-31 23:59:59"},
        {now, 9223372036854775807ull, std::nullopt},
        {now, 9223372036854775808ull, std::nullopt},
        {now, UINT64_MAX, std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.older);
        auto got = att::cleanup_cutoff_text(tc.now, tc.older);
        // For 2^63-1 the row's text is not compared. 1700000000 - (2^63-1) still fits in a signed
        // 64-bit number, so a cut-off exists, and only its presence is checked.
        if (tc.older == 9223372036854775807ull) {
            EXPECT_TRUE(got.has_value());  // still computable
            continue;
        }
        EXPECT_EQ(got, tc.text);
    }
    // Eight trillion seconds back is far before every upload, and sorts so.
    auto far = att::cleanup_cutoff_text(now, 8000000000000ull);
    // Stops the test here when there is no value, because the next checks dereference it.
    ASSERT_TRUE(far);
    EXPECT_EQ(far->front(), '-');
    // The comparison is by characters, as for stored times in text form. "-" is 45 and "0" is 48,
    // so a text with a negative year sorts before one that starts with a digit.
    EXPECT_LT(*far, std::string("0000-01-01 00:00:00"));
}

// ---- over a state of their own ----

// A blob store whose deletions can be made to fail, or to run a hook first.
struct ScriptedBackend : storage::LocalBackend {
    using LocalBackend::LocalBackend;
    // While set, each deletion throws an error with this text and the blob stays. It is not
    // cleared after use.
    std::optional<std::string> fail_del;
    // Gets the key of the blob about to be deleted and runs while the file still exists.
    std::function<void(const std::string&)> before_del;
    // The hook comes first, so it runs even for a deletion that is then made to fail. The real
    // deletion is reached only when no failure is set.
    void del(const std::string& key) override {
        if (before_del) before_del(key);
        if (fail_del) throw errors::Error(*fail_del);
        LocalBackend::del(key);
    }
};

struct AttachDb : dirtest::DirDb {
    // Not owned: the state owns the backend through its storage pointer. It stays valid only as
    // long as that storage is not replaced.
    ScriptedBackend* backend = nullptr;
    std::string files;
    // The base class is constructed before the members, so the database is already there when
    // these initialisers add users.
    uint64_t alice = user("alice");
    uint64_t bob = user("bob");

    // Swaps the state's storage for the scripted one, then points the database writer at it, so
    // that work done on either side goes to the same store.
    AttachDb() {
        files = dir.path + "/files";
        auto b = std::make_unique<ScriptedBackend>(files);
        // Taken before the move below, which leaves `b` empty.
        backend = b.get();
        state->storage = std::move(b);
        // Must follow the replacement of the storage, or the writer would be given the old
        // backend.
        state->db->writer().attach_files(state->storage.get());
    }
    // The default data decodes to the five bytes "hello". The three keys are set after `extra` is
    // taken over, so `extra` can add fields such as a workspace or a type but cannot override the
    // caller, the name or the content.
    json upload(uint64_t caller, const std::string& name, const std::string& b64 = "aGVsbG8=", json extra = json::object()) {
        extra["caller_id"] = caller;
        extra["filename"] = name;
        extra["data"] = b64;
        return att::upload(*state, extra);
    }
    // Makes a row look uploaded `secs` ago.
    void age(uint64_t id, int64_t secs) {
        // Counts back from the database's own clock in UTC. The clean-up tests use 90000 seconds
        // against a limit of 86400, an hour of margin, so a slow run cannot change the outcome.
        exec("UPDATE attachments SET created_at = datetime('now', '-" + std::to_string(secs) + " seconds') WHERE id = " +
             std::to_string(id));
    }
    // What a claim by message.send writes: the column and the record's key.
    void claim(uint64_t id, uint64_t message_id) {
        // Access checks and clean-up may look at either place, so both are written in one
        // statement and never disagree.
        exec("UPDATE attachments SET message_id = " + std::to_string(message_id) +
             ", data = json_set(data, '$.message_id', " + std::to_string(message_id) + ") WHERE id = " + std::to_string(id));
    }
    // Replaces the whole record without going through upload, so a test can store values that
    // upload would change or refuse. The connection is held only until the end of this function.
    void set_data(uint64_t id, const json& rec) {
        auto g = th::hold(*state->db);
        g->prepare("UPDATE attachments SET data = ?1 WHERE id = ?2").bind(1, rec.dump()).bind_u64(2, id).run();
    }
    // The stored path is a key relative to the storage root, so the root has to be put in front of
    // it.
    bool blob(const json& rec) { return std::filesystem::exists(files + "/" + rec["storage_path"].get<std::string>()); }
    int64_t rows() { return scalar("SELECT COUNT(*) FROM attachments"); }
};

TEST(AttachUploadSize, LimitsOfTheDecodedLength) {
    AttachDb d;
    const uint64_t limit = 26214400;
    // 26214400 bytes of zeros: "AAAA" per three bytes, the last group padded.
    std::string at_limit((limit / 3) * 4, 'A');
    at_limit += "AA==";  // one more byte: 26214400 = 3 * 8738133 + 1
    json ok = d.upload(d.alice, "big.bin", at_limit);
    EXPECT_EQ(ok["size_bytes"], limit);
    EXPECT_EQ(std::filesystem::file_size(d.files + "/" + ok["storage_path"].get<std::string>()), limit);

    // Swaps the last group for one that carries two bytes: 26214399 + 2 = 26214401, one over the
    // limit. The text is exactly as long as the accepted one, so only a limit on the decoded
    // length can tell them apart.
    std::string over = at_limit.substr(0, at_limit.size() - 4) + "AAA=";  // 26214401 bytes
    auto e = expect_error([&] { d.upload(d.alice, "big.bin", over); });
    EXPECT_EQ(e.code(), -32602);
    EXPECT_EQ(e.text(), "attachment too large (26214401 bytes, max 25 MB)");
    EXPECT_EQ(*e.data(), (json{{"actual_bytes", 26214401}, {"field", "data"}, {"max_bytes", 26214400}, {"reason", "too_large"}}));
    // The one row is from the accepted upload; the refused one left none.
    EXPECT_EQ(d.rows(), 1);
}

TEST(AttachUploadAtomic, FailedBlobOrRecordLeavesNeitherRowNorFile) {
    AttachDb d;
    // A file where the workspace directory should be: the blob cannot be written.
    std::filesystem::create_directories(d.files + "/attachments");
    { std::ofstream(d.files + "/attachments/9") << "in the way"; }
    // Workspace 9 leads to the path that the plain file occupies, so creating a directory or a
    // blob under it fails.
    auto e = expect_error([&] { d.upload(d.alice, "a.txt", "aGVsbG8=", {{"workspace_id", 9}}); });
    EXPECT_EQ(e.code(), -32603);
    EXPECT_EQ(d.rows(), 0);

    // The record write fails (a trigger refuses it): the blob written before goes again.
    d.exec("CREATE TRIGGER no_record BEFORE UPDATE OF data ON attachments BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The trigger fires only on an update of the data column, so the row's insert succeeds and the
    // refusal comes late in the upload, when both a row and a blob have to be undone.
    e = expect_error([&] { d.upload(d.alice, "b.txt"); });
    EXPECT_EQ(e.code(), -32603);
    EXPECT_EQ(d.rows(), 0);
    size_t files = 0;
    // Walks the whole tree, so a blob left behind in any subdirectory is counted, whatever key it
    // was given.
    for (auto& f : std::filesystem::recursive_directory_iterator(d.files))
        if (f.is_regular_file()) ++files;
    EXPECT_EQ(files, 1u);  // only the file that was in the way
    d.exec("DROP TRIGGER no_record");
    // The same state takes a new upload once the trigger is gone, so the failures left nothing
    // behind that blocks later ones.
    json ok = d.upload(d.alice, "c.txt");
    EXPECT_TRUE(d.blob(ok));
}

TEST(AttachCleanupPass, StorageFailuresByTheirText) {
    struct Case {
        std::optional<std::string> failure;
        uint64_t files_removed;
    };
    // The count is of files really removed. A blob reported as missing adds nothing to it, and
    // neither does a refused deletion, so only the case without a failure gives 1.
    const std::vector<Case> cases = {
        {std::nullopt, 1},
        {"No such file or directory (os error 2)", 0},
        {"blob NotFound", 0},
        {"object not FOUND in bucket", 0},
        {"Permission denied (os error 13)", 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.failure.value_or("success"));
        // A new database and store for each case, so rows and blobs left by one failure do not
        // enter the next count.
        AttachDb d;
        json rec = d.upload(d.alice, "old.txt");
        d.age(rec["id"], 90000);
        d.backend->fail_del = tc.failure;
        // The row goes before its blob is touched, so no failure of the blob's deletion keeps it.
        auto n = att::run_cleanup(*d.state, 86400);
        EXPECT_EQ(n.deleted_rows, 1u);
        EXPECT_EQ(n.files_removed, tc.files_removed);
        EXPECT_EQ(d.rows(), 0);
        // The scripted backend throws before it deletes, so the file is still there exactly when a
        // failure was set.
        EXPECT_EQ(d.blob(rec), tc.failure.has_value());  // a blob without a row is waste, never a loss
    }
}

// Four rows meet one pass: an old claimed one, two old ones from whose record no storage key can
// be read, and a new unclaimed one. Only the middle two may go.
TEST(AttachCleanupPass, RowsWithoutKeyGoAloneAndClaimedRowsStay) {
    AttachDb d;
    json claimed = d.upload(d.alice, "claimed.txt");
    d.claim(claimed["id"], 77);
    // Far older than the limit, so it is the claim and not the age that keeps this row.
    d.age(claimed["id"], 900000);
    // The record is not JSON at all; in the next row it is valid JSON, but the path is a number.
    // Neither may stop the pass or be counted as a removed file.
    d.exec("INSERT INTO attachments (message_id, data, created_at) VALUES (NULL, 'not json', '2001-01-01 00:00:00')");
    d.exec("INSERT INTO attachments (message_id, data, created_at) VALUES (NULL, '{\"storage_path\": 5}', '2001-01-01 00:00:00')");
    json fresh = d.upload(d.alice, "fresh.txt");
    auto n = att::run_cleanup(*d.state, 86400);
    EXPECT_EQ(n.deleted_rows, 2u);
    EXPECT_EQ(n.files_removed, 0u);
    EXPECT_EQ(d.rows(), 2);
    EXPECT_TRUE(d.blob(claimed));
    EXPECT_TRUE(d.blob(fresh));
}

// The pass picks its rows first and deletes them in jobs, so a row may be claimed in between. The
// deleting job has to test the claim again, or the comment would lose its attachment.
TEST(AttachCleanupPass, UploadClaimedAfterTheSelectionKeepsItsBlob) {
    AttachDb d;
    // More pending uploads than one deletion job takes, so that a claim can land between the pass's
    // selection and the job that would delete the claimed row.
    constexpr int UPLOADS = 101;
    std::vector<json> uploads;
    for (int i = 0; i < UPLOADS; ++i) {
        uploads.push_back(d.upload(d.alice, "f" + std::to_string(i) + ".txt"));
        d.age(uploads.back()["id"], 90000);
    }
    // While the first job's blobs go, a comment claims an upload that job did not take (on a
    // connection of its own, as another process would).
    std::string claimed_key;
    // Runs inside the clean-up, on the first blob deletion. The captured variables are locals of
    // the test and must outlive the pass.
    d.backend->before_del = [&](const std::string& key) {
        // The hook is called for each blob, but only one upload is to be claimed.
        if (!claimed_key.empty()) return;
        auto other = db::Connection::open_file(d.dir.path + "/sarvel.db");
        // Lets this connection wait up to five seconds for a lock held by the state's own
        // connections instead of failing at once.
        other.exec("PRAGMA busy_timeout = 5000");
        // The first job's rows are already deleted when its blobs go, so an unclaimed row found
        // now is one that job did not take.
        auto st = other.prepare("SELECT id, json_extract(data, '$.storage_path') FROM attachments WHERE "
                                "message_id IS NULL ORDER BY id DESC LIMIT 1");
        // A failed ASSERT leaves only this lambda, not the test. The check after the pass that the
        // key is set catches a hook that stopped here or never ran.
        ASSERT_TRUE(st.step());
        const uint64_t id = st.get_u64(0);
        claimed_key = st.get_text(1);
        // Ends the read before the update on the same connection. The id and the key are copied
        // out first, because a reset statement no longer has a current row.
        st.reset();
        ASSERT_NE(claimed_key, key);
        other.exec("UPDATE attachments SET message_id = 5, data = json_set(data, '$.message_id', 5) WHERE id = " +
                   std::to_string(id));
    };
    auto n = att::run_cleanup(*d.state, 86400);
    ASSERT_FALSE(claimed_key.empty());
    // 101 uploads less the claimed one: 100 rows and as many blobs are gone.
    EXPECT_EQ(n.deleted_rows, static_cast<uint64_t>(UPLOADS - 1));
    EXPECT_EQ(n.files_removed, static_cast<uint64_t>(UPLOADS - 1));
    EXPECT_EQ(d.rows(), 1);
    EXPECT_EQ(d.scalar("SELECT message_id FROM attachments"), 5);
    EXPECT_TRUE(std::filesystem::exists(d.files + "/" + claimed_key));
}

// ---- the download route ----

struct RouteDb : AttachDb {
    uint64_t carol = user("carol");  // member of the ticket
    // A ticket is a row of channels and a comment is a row of messages.
    uint64_t ticket = 0, comment = 0;

    // Alice writes the comment but only Carol is made a member, so the tests can tell membership
    // apart from having written the comment or uploaded the file.
    RouteDb() {
        exec("INSERT INTO channels (workspace_id, data) VALUES (1, '{}')");
        // The row just inserted has the highest id, as nothing else writes to this database
        // meanwhile.
        ticket = static_cast<uint64_t>(scalar("SELECT MAX(id) FROM channels"));
        exec("INSERT INTO channel_members (channel_id, user_id, data) VALUES (" + std::to_string(ticket) + ", " +
             std::to_string(carol) + ", '{}')");
        exec("INSERT INTO messages (channel_id, user_id, data) VALUES (" + std::to_string(ticket) + ", " +
             std::to_string(alice) + ", '{\"channel_id\": " + std::to_string(ticket) + "}')");
        comment = static_cast<uint64_t>(scalar("SELECT MAX(id) FROM messages"));
        for (uint64_t id : {alice, bob, carol})
            exec("UPDATE users SET email = json_extract(data, '$.name') || '@example.org' WHERE id = " + std::to_string(id));
    }
    // The X-Mirn-User text that names a user: the proxy's person name, here the e-mail.
    std::string name(uint64_t id) { return text("SELECT email FROM users WHERE id = " + std::to_string(id)); }
    // Without a peer address the caller is taken from the header; tests of the TCP side pass one.
    http::Response fetch(uint64_t id, std::vector<std::pair<std::string, std::string>> headers = {},
                         const http::PeerAddr& peer = std::nullopt) {
        http::Request req{bhttp::verb::get, "/api/attachment/" + std::to_string(id), 11};
        // Adds a field without replacing an earlier one of the same name, which the cases with two
        // user headers depend on.
        for (auto& [k, v] : headers) req.insert(k, v);
        http::RouteResponse res = handlers::attachment_http::get_bytes(*state, id, req, peer);
        // What a client receives: the bytes of an opened blob as the body.
        if (res.file.is_open()) {
            // A response carries its content either as an open file or as a body, never both.
            EXPECT_EQ(res.body(), "");
            std::string bytes(res.file.size(), '\0');
            // Reads from offset 0 without moving the file's position. A short read or an error
            // (-1) differs from the expected size and fails the check.
            EXPECT_EQ(::pread(res.file.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
            res.body() = std::move(bytes);
        }
        // Moves out only the plain response part; the file has been read into the body by now.
        return std::move(static_cast<http::Response&>(res));
    }
    // Fields are listed in the order they were added, so comparing the lists checks the order as
    // well as the absence of further headers.
    static std::vector<std::string> names(const http::Response& r) {
        std::vector<std::string> out;
        for (const auto& f : r) out.emplace_back(f.name_string());
        return out;
    }
};

TEST(AttachRoute, StatusesAndHeaders) {
    RouteDb d;
    json pending = d.upload(d.alice, "photo.png", "aGVsbG8=", {{"mime_type", "image/png"}});
    const uint64_t id = pending["id"];
    // The tag is the id in double quotes. The bare id is no match for it.
    const std::string tag = "\"" + std::to_string(id) + "\"";
    const std::string a = d.name(d.alice), b = d.name(d.bob);

    auto ok = d.fetch(id, {{"X-Mirn-User", a}});
    EXPECT_EQ(ok.result_int(), 200);
    EXPECT_EQ(ok.body(), "hello");
    EXPECT_EQ(RouteDb::names(ok),
              (std::vector<std::string>{"Content-Type", "Cache-Control", "ETag", "Content-Disposition",
                                        "X-Content-Type-Options", "Content-Length"}));
    EXPECT_EQ(ok["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(ok[bhttp::field::content_type], "image/png");
    EXPECT_EQ(ok[bhttp::field::cache_control], "private, max-age=3600");
    EXPECT_EQ(ok[bhttp::field::etag], tag);
    EXPECT_EQ(ok[bhttp::field::content_disposition], "inline; filename=\"photo.png\"");

    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    // 401 means that no known user was named, 403 that a known user has no access. Names are
    // compared with their case. If-None-Match is trimmed of blanks and then must equal the tag
    // exactly: a weak tag, a list or "*" is answered with the full content.
    const std::vector<Case> cases = {
        {{}, 401},
        {{{"X-Mirn-User", b}}, 403},
        {{{"X-Mirn-User", a}, {"X-Mirn-User", b}}, 200},  // the first one counts
        {{{"X-Mirn-User", b}, {"X-Mirn-User", a}}, 403},
        // Names that name nobody, the uploader's user id among them.
        {{{"X-Mirn-User", std::to_string(d.alice)}}, 401},
        {{{"X-Mirn-User", "alice"}}, 401},
        {{{"X-Mirn-User", "Alice@example.org"}}, 401},
        {{{"X-Mirn-User", a + "\x01"}}, 401},
        {{{"X-Mirn-User", ""}}, 401},
        {{{"X-Mirn-User", a}, {"If-None-Match", tag}}, 304},
        {{{"X-Mirn-User", a}, {"If-None-Match", "  " + tag + "\t"}}, 304},
        {{{"X-Mirn-User", a}, {"If-None-Match", std::to_string(id)}}, 200},
        {{{"X-Mirn-User", a}, {"If-None-Match", "W/" + tag}}, 200},
        {{{"X-Mirn-User", a}, {"If-None-Match", tag + ", \"999\""}}, 200},
        {{{"X-Mirn-User", a}, {"If-None-Match", "*"}}, 200},
        {{{"If-None-Match", tag}}, 401},  // the tag never bypasses the access check
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::PrintToString(tc.headers));
        auto r = d.fetch(id, tc.headers);
        EXPECT_EQ(r.result_int(), tc.status);
        if (tc.status == 304) {
            EXPECT_EQ(RouteDb::names(r), (std::vector<std::string>{"ETag", "X-Content-Type-Options"}));
            EXPECT_EQ(r.body(), "");
        }
        // A refusal carries no tag, so it does not confirm anything about the attachment.
        if (tc.status >= 400) {
            EXPECT_EQ(r.body(), "");
            EXPECT_EQ(r.find(bhttp::field::etag), r.end());
        }
    }

    EXPECT_EQ(d.fetch(id + 100, {{"X-Mirn-User", a}}).result_int(), 404);
    // No row can have an id past 2^63-1: unknown, as any id no row has.
    EXPECT_EQ(d.fetch(9223372036854775808ull, {{"X-Mirn-User", a}}).result_int(), 404);
    // Converted to a signed 64-bit number this would be -1, so it must be turned away before it is
    // used as a row id.
    EXPECT_EQ(d.fetch(UINT64_MAX, {{"X-Mirn-User", a}}).result_int(), 404);
    // The caller is checked before the id: without a user even an impossible id gives 401, not
    // 404.
    EXPECT_EQ(d.fetch(9223372036854775808ull, {}).result_int(), 401);
    // The blob gone: 404, though a matching tag still revalidates.
    std::filesystem::remove(d.files + "/" + pending["storage_path"].get<std::string>());
    EXPECT_EQ(d.fetch(id, {{"X-Mirn-User", a}}).result_int(), 404);
    // The 304 is decided after the access check but before the blob is opened, so it needs no
    // file.
    EXPECT_EQ(d.fetch(id, {{"X-Mirn-User", a}, {"If-None-Match", tag}}).result_int(), 304);
    d.exec("UPDATE attachments SET data = 'not json' WHERE id = " + std::to_string(id));
    EXPECT_EQ(d.fetch(id, {{"X-Mirn-User", a}}).result_int(), 500);
}

TEST(AttachRoute, TheHeaderNamesWhomTheRpcFrontResolves) {
    RouteDb d;
    json rec = d.upload(d.alice, "a.txt");
    // A person whose name is Alice's user id is not Alice.
    const std::string digits = std::to_string(d.alice);
    // With this row the digits do name a person, so the answer is 403 for a stranger and not the
    // 401 given when nobody has that name.
    d.exec("INSERT INTO users (email, alias, external_id, data) VALUES ('', '', '" + digits + "', '{}')");
    EXPECT_EQ(d.fetch(rec["id"], {{"X-Mirn-User", digits}}).result_int(), 403);
    // The front's cache is used and filled: a cached name counts, a looked-up one is kept.
    auto hit = d.state->identity_cache.lookup("ally");
    d.state->identity_cache.insert_if_current("ally", {d.alice, identity::Role::Customer}, hit.generation);
    // No user row has this name, so the 200 can only come from the cached entry.
    EXPECT_EQ(d.fetch(rec["id"], {{"X-Mirn-User", "ally"}}).result_int(), 200);
    EXPECT_EQ(d.fetch(rec["id"], {{"X-Mirn-User", d.name(d.alice)}}).result_int(), 200);
    // The previous request left its result in the cache. A missing entry would have no value to
    // dereference here.
    EXPECT_EQ(d.state->identity_cache.lookup(d.name(d.alice)).value->user_id, d.alice);
}

// Before a claim the uploader has access; after it the members of the comment's ticket do, and the
// uploader is treated like anyone else.
TEST(AttachRoute, ClaimedAttachmentBelongsToTheTicketsMembers) {
    RouteDb d;
    json rec = d.upload(d.alice, "notes.txt");
    d.claim(rec["id"], d.comment);
    EXPECT_EQ(d.fetch(rec["id"], {{"X-Mirn-User", d.name(d.carol)}}).result_int(), 200);
    EXPECT_EQ(d.fetch(rec["id"], {{"X-Mirn-User", d.name(d.alice)}}).result_int(), 403);  // uploader, no member
    EXPECT_EQ(d.fetch(rec["id"], {{"X-Mirn-User", d.name(d.bob)}}).result_int(), 403);
    // The comment's record lost its ticket: an internal failure.
    d.exec("UPDATE messages SET data = '{}' WHERE id = " + std::to_string(d.comment));
    EXPECT_EQ(d.fetch(rec["id"], {{"X-Mirn-User", d.name(d.carol)}}).result_int(), 500);
}

TEST(AttachRoute, DispositionTable) {
    struct Case {
        json mime;  // null: key absent
        json filename;
        std::string content_type, disposition;
    };
    // Only the four image types, spelled exactly, are shown inline; another case or a parameter
    // makes it a download. A type with a line break is replaced as a whole, so it cannot start a
    // header of its own. In names, quotes, backslashes and control characters are dropped. A
    // non-ASCII character becomes one "_" in the plain name, and its UTF-8 bytes are
    // percent-encoded in a second one, as in "r_sum_.txt" and "r%C3%A9sum%C3%A9.txt".
    const std::vector<Case> cases = {
        {"image/png", "photo.png", "image/png", "inline; filename=\"photo.png\""},
        {"image/gif", "a.gif", "image/gif", "inline; filename=\"a.gif\""},
        {"image/jpeg", "a.jpg", "image/jpeg", "inline; filename=\"a.jpg\""},
        {"image/webp", "a.webp", "image/webp", "inline; filename=\"a.webp\""},
        {"image/PNG", "a.png", "image/PNG", "attachment; filename=\"a.png\""},
        {"image/png; q=1", "a.png", "image/png; q=1", "attachment; filename=\"a.png\""},
        {"image/svg+xml", "a.svg", "image/svg+xml", "attachment; filename=\"a.svg\""},
        {"application/pdf", "say \"hi\".pdf", "application/pdf", "attachment; filename=\"say hi.pdf\""},
        {"text/plain", "back\\slash.txt", "text/plain", "attachment; filename=\"backslash.txt\""},
        {"text/plain", "line\r\nbreak\t.txt", "text/plain", "attachment; filename=\"linebreak.txt\""},
        {"text/plain", "c1\xC2\x85\xC2\x9F" "x\x7F.txt", "text/plain", "attachment; filename=\"c1x.txt\""},
        {"text/plain", "r\xC3\xA9sum\xC3\xA9.txt", "text/plain",
         "attachment; filename=\"r_sum_.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt"},
        {"text/html\r\nX-Evil: 1", "a.html", "application/octet-stream", "attachment; filename=\"a.html\""},
        {"image/png\n", "a.png", "application/octet-stream", "attachment; filename=\"a.png\""},
        {"", "empty.bin", "", "attachment; filename=\"empty.bin\""},
        {nullptr, nullptr, "application/octet-stream", "attachment; filename=\"file\""},
        {5, json::array(), "application/octet-stream", "attachment; filename=\"file\""},
    };
    RouteDb d;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.mime.dump() + " " + tc.filename.dump());
        json rec = d.upload(d.alice, "x.bin");
        json stored = rec;
        // A null in the table removes the key, so a missing key and one of the wrong type, such as
        // 5 or an array, are both tried. Each gives the default.
        if (tc.mime.is_null()) stored.erase("mime_type");
        else stored["mime_type"] = tc.mime;
        if (tc.filename.is_null()) stored.erase("filename");
        else stored["filename"] = tc.filename;
        // The record is written directly, because upload would clean the name first and the route
        // would never see these characters.
        d.set_data(rec["id"], stored);
        auto r = d.fetch(rec["id"], {{"X-Mirn-User", d.name(d.alice)}});
        ASSERT_EQ(r.result_int(), 200);
        EXPECT_EQ(r[bhttp::field::content_type], tc.content_type);
        EXPECT_EQ(r[bhttp::field::content_disposition], tc.disposition);
    }
}

TEST(AttachRoute, OverTcpTheCallerIsTheBoundDeviceNeverTheHeader) {
    RouteDb d;
    json rec = d.upload(d.alice, "a.txt");
    const auto overlay = boost::asio::ip::make_address("fd00::7");
    {
        // The inner block gives the connection back before the route is called, which needs the
        // database itself.
        auto g = th::hold(*d.state->db);
        // The binding is keyed by the 16 address bytes alone, so the port of the endpoints below
        // plays no part.
        identity::write_device_binding(*g, overlay.to_v6().to_bytes(), d.alice, 1700000000);
    }
    const http::PeerAddr bound = boost::asio::ip::tcp::endpoint(overlay, 4000);
    const http::PeerAddr unbound = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("fd00::8"), 4000);
    const http::PeerAddr v4 = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4000);
    const std::string a = d.name(d.alice);
    EXPECT_EQ(d.fetch(rec["id"], {}, bound).result_int(), 200);
    // Bob has no access and would get 403 if the header counted. The 200 shows that Alice's device
    // decides.
    EXPECT_EQ(d.fetch(rec["id"], {{"X-Mirn-User", d.name(d.bob)}}, bound).result_int(), 200);
    // Alice's valid name does not help a device without a binding.
    EXPECT_EQ(d.fetch(rec["id"], {{"X-Mirn-User", a}}, unbound).result_int(), 401);
    // The loopback address gets no exception: over TCP it needs a binding like any other.
    EXPECT_EQ(d.fetch(rec["id"], {{"X-Mirn-User", a}}, v4).result_int(), 401);
}

}  // namespace
