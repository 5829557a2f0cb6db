// The clean-up's sweep of stored files that no row names, black-box: rows are made through the
// server, files are planted and aged under its files directory while no server runs, and the next
// server's first pass (at start) is watched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "directory_fixture.hpp"
#include "support/harness.hpp"

namespace {

using dirtest::code_of;
using dirtest::ServerDb;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Seconds in a day. The cases use it on both sides of the age limit: two days counts as old, an
// hour short of one day must still be kept.
constexpr int64_t DAY = 86400;

// Sets the modification time of `path` (of the link itself for a link) to `secs` ago.
void set_age(const std::string& path, int64_t secs) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Access and modification time both get the same whole second. A negative `secs` moves them
    // forward: -3600 gives an hour from now.
    const timespec times[2] = {{now.tv_sec - secs, 0}, {now.tv_sec - secs, 0}};
    // Without AT_SYMLINK_NOFOLLOW the call would age a link's target instead of the link, and
    // would fail on the dangling one. A failed ASSERT only leaves this function, so the caller's
    // loop goes on to the next path.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path << ": " << std::strerror(errno);
}

bool present(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as present. Errors
    // other than "not found" give a different type and also count as present.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// How a case gets its path. Existing means the server already wrote the file, so planting only
// checks that it is there.
enum class Kind { Existing, File, HardLink, SymLink, Dir, Fifo };

struct Case {
    const char* what;
    std::string path;  // below the files directory
    Kind kind;
    std::string target;  // a hard link's file (below the files directory) or a symbolic link's text
    int64_t age;         // seconds before now; negative: in the future
    // The expected outcome after the pass; the true values are also summed to get the count
    // awaited in the log.
    bool removed;
};

json result_of(const th::Server& srv, const std::string& method, const json& params) {
    const json r = srv.rpc(method, params);
    EXPECT_EQ(code_of(r), 0) << method << " " << r;
    return r["result"];
}

TEST(OrphanFileCleanup, PassAtStartRemovesExactlyTheOldFilesNoRowNames) {
    th::ServerOptions o;
    o.args = {"--auth-mode", "dev"};
    auto first = std::make_unique<th::Server>(o);
    const json doc = result_of(*first, "document.create", {{"workspace_id", 7}, {"title", "kept"}, {"content", "body"}});
    const json gone_doc = result_of(*first, "document.create", {{"workspace_id", 7}, {"title", "deleted"}});
    // The reply to the creation is kept because its storage_path is needed later: the body is
    // expected to be on disk still after the delete, and to survive the pass.
    result_of(*first, "document.delete", {{"id", gone_doc["id"]}});
    const json pending =
        result_of(*first, "attachment.upload", {{"filename", "pending.txt"}, {"data", "aGVsbG8="}, {"workspace_id", 7}});
    const json claimed =
        result_of(*first, "attachment.upload", {{"filename", "claimed.txt"}, {"data", "aGVsbG8="}, {"workspace_id", 7}});
    first->kill();
    const std::string files = first->data_dir + "/files";

    ServerDb db(first->db_path);
    // Claims the upload directly in the database, setting the column and the copy inside the JSON
    // together so that the two agree.
    db.c.prepare("UPDATE attachments SET message_id = 1, data = json_set(data, '$.message_id', 1) WHERE id = ?1")
        .bind_u64(1, claimed["id"].get<uint64_t>())
        .run();
    // Rows that name their file in other ways, and rows whose record cannot be read.
    auto attachment_row = [&](const std::string& data) {
        // message_id stays NULL, as for an upload not yet claimed. The returned id serves to build
        // the path of a blob belonging to that row.
        db.c.prepare("INSERT INTO attachments (message_id, data) VALUES (NULL, ?1)").bind(1, data).run();
        return std::to_string(db.c.last_insert_rowid());
    };
    // Reduces to attachments/7/81/odd.txt: the double slash and "." drop out and "80/.." cancels.
    // No case creates the folder 80, so opening the path as written would fail; the names have to
    // be normalised before they are compared.
    attachment_row(json{{"storage_path", "attachments//7/./80/../81/odd.txt"}}.dump());
    attachment_row(json{{"storage_path", files + "/attachments/7/90/full.txt"}}.dump());
    // via-link is planted as a link to ../8, so this row really names attachments/8/linked.txt.
    // Both the link and that file must stay.
    attachment_row(json{{"storage_path", "attachments/7/via-link/linked.txt"}}.dump());
    const std::string broken_attachment = attachment_row("not json");
    // The object is never closed, so the text does not parse. The row's id is then the only tie to
    // its body, documents/7/<id>.md, which must be kept.
    db.c.exec("INSERT INTO documents (workspace_id, data) VALUES (7, '{\"storage_path\": 5')");
    const std::string broken_doc = std::to_string(db.c.last_insert_rowid());

    const std::string doc_key = doc["storage_path"].get<std::string>();
    // Adding 100 steps past the ids of the rows inserted above. With a claimed id of 2 the folder
    // is attachments/7/102, which no row owns.
    const std::string lost_upload = "attachments/7/" + std::to_string(claimed["id"].get<uint64_t>() + 100);
    // Forty nested folders below attachments/deep, enough to pass the walk's depth limit. The old
    // file at the bottom must survive, and the log must mention the skipped directory.
    std::string too_deep = "attachments/deep";
    for (int i = 0; i < 40; ++i) too_deep += "/d";
    const int64_t OLD = 2 * DAY;
    const std::vector<Case> cases = {
        {"a document's body", doc_key, Kind::Existing, "", OLD, false},
        {"a deleted document's body", gone_doc["storage_path"].get<std::string>(), Kind::Existing, "", OLD, false},
        {"a pending upload's blob", pending["storage_path"].get<std::string>(), Kind::Existing, "", OLD, false},
        {"a claimed upload's blob", claimed["storage_path"].get<std::string>(), Kind::Existing, "", OLD, false},
        {"a file a row names in a roundabout form", "attachments/7/81/odd.txt", Kind::File, "", OLD, false},
        {"a file a row names by its full path", "attachments/7/90/full.txt", Kind::File, "", OLD, false},
        {"a link a row's path goes through", "attachments/7/via-link", Kind::SymLink, "../8", OLD, false},
        {"a file a row names through a link", "attachments/8/linked.txt", Kind::File, "", OLD, false},
        {"a hard link to a named body", "documents/7/hard.md", Kind::HardLink, doc_key, OLD, false},
        {"a blob of an attachment row that is not JSON", "attachments/7/" + broken_attachment + "/b.bin", Kind::File, "",
         OLD, false},
        {"a body of a document row without a text path", "documents/7/" + broken_doc + ".md", Kind::File, "", OLD, false},
        {"an upload cut short", lost_upload + "/lost.txt", Kind::File, "", OLD, true},
        {"the folder it leaves", lost_upload, Kind::Dir, "", OLD, false},
        {"a creation cut short", "documents/7/" + std::to_string(doc["id"].get<uint64_t>() + 100) + ".md", Kind::File, "",
         OLD, true},
        {"a named body's name in another workspace", "documents/8/" + std::to_string(doc["id"].get<uint64_t>()) + ".md",
         Kind::File, "", OLD, true},
        {"a stray file at the top of attachments/", "attachments/stray.txt", Kind::File, "", OLD, true},
        {"a stray file in documents/", "documents/7/notes.txt", Kind::File, "", OLD, true},
        {"a file far down", "attachments/9/1/a/b/c/deep.txt", Kind::File, "", OLD, true},
        {"a file deeper than the walk goes", too_deep + "/x.txt", Kind::File, "", OLD, false},
        {"a young orphan", "attachments/7/500/young.txt", Kind::File, "", 60, false},
        {"an orphan just inside the age limit", "documents/7/501.md", Kind::File, "", DAY - 3600, false},
        {"an orphan dated in the future", "documents/7/502.md", Kind::File, "", -3600, false},
        {"a file outside the files directory", "../outside.txt", Kind::File, "", OLD, false},
        {"a link to it", "attachments/7/link.txt", Kind::SymLink, "../../../outside.txt", OLD, false},
        {"a dangling link", "documents/7/dangling.md", Kind::SymLink, "nowhere.md", OLD, false},
        {"a directory outside", "../outside-dir", Kind::Dir, "", OLD, false},
        {"a file in it", "../outside-dir/inside.txt", Kind::File, "", OLD, false},
        {"a link to that directory, not entered", "attachments/7/link-dir", Kind::SymLink, "../../../outside-dir", OLD,
         false},
        {"an empty directory", "attachments/7/600", Kind::Dir, "", OLD, false},
        {"a named pipe", "attachments/7/pipe", Kind::Fifo, "", OLD, false},
        {"a file in another folder", "other/old.txt", Kind::File, "", OLD, false},
        {"a file beside the folders", "old.txt", Kind::File, "", OLD, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = files + "/" + c.path;
        // Lets cases come without their folders, including the forty-level one.
        fs::create_directories(fs::path(path).parent_path());
        switch (c.kind) {
            case Kind::Existing: ASSERT_TRUE(fs::is_regular_file(path)); break;
            // The file's content is its case label, which the last check relies on. The temporary
            // stream closes at the end of the statement, so no later write disturbs the age set
            // afterwards.
            case Kind::File: std::ofstream(path) << c.what; break;
            // Both names share one inode and so one modification time; the two cases therefore
            // have to use the same age.
            case Kind::HardLink: fs::create_hard_link(files + "/" + c.target, path); break;
            // The target is stored as written and resolved from the link's own folder: from
            // attachments/7, "../../../outside.txt" climbs out of the files directory to the file
            // beside it.
            case Kind::SymLink: fs::create_symlink(c.target, path); break;
            case Kind::Dir: fs::create_directories(path); break;
            // Opening a pipe for reading can block until a writer appears, so this case would also
            // expose a pass that opens what it finds.
            case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        }
    }
    // Aged once everything is there: planting changes the folders' times.
    for (const auto& c : cases) set_age(files + "/" + c.path, c.age);
    // Each true adds one. Six cases are marked for removal, so the log must report
    // removed_files=6.
    size_t expected = 0;
    for (const auto& c : cases) expected += c.removed;

    th::ServerOptions again = o;
    // The same home gives the second server the first one's database and the planted files.
    again.home = first->home;
    th::Server srv(again);
    // Waiting for the pass to report its result comes before looking at the disk; otherwise the
    // checks below would race with the removals.
    EXPECT_TRUE(srv.wait_for_log("orphan file cleanup removed_files=" + std::to_string(expected))) << srv.out();
    EXPECT_TRUE(srv.wait_for_log("orphan file cleanup: directory too deep, not walked")) << srv.out();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // EXPECT rather than ASSERT, so one wrong case does not hide the others.
        EXPECT_EQ(present(files + "/" + c.path), !c.removed) << c.path;
    }
    // What stays is whole.
    EXPECT_EQ(result_of(srv, "document.get", {{"id", doc["id"]}, {"include_content", true}})["content"], "body");
    EXPECT_EQ(result_of(srv, "attachment.get", {{"id", pending["id"]}, {"include_data", true}})["data"], "aGVsbG8=");
    // The text is the label written when planting. It shows that the links leading outside did not
    // get the target emptied or altered.
    EXPECT_EQ(th::read_file(files + "/../outside-dir/inside.txt"), "a file in it");
}

}  // namespace
