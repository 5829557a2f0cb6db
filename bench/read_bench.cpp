// Badge and thread reads on a large workspace: read.unread_counts for a user in 100 of 1,000
// tickets, thread.list and message.search, beside system.ping, at two sizes of the comment table,
// so the growth from 10,000 to 100,000 comments shows. Starts the real server (dev mode) and writes
// the data straight into its database. See bench/README.md.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db.hpp"

namespace {

// 1,000 tickets in workspace 1; user 1 is a member of the first 100 and has read all but the last
// 20 comments of each; `comments` comments spread over all tickets, every tenth a thread reply.
void fill(const std::string& db_path, int comments) {
    auto c = db::Connection::open_file(db_path);
    c.exec("PRAGMA busy_timeout = 5000; BEGIN;");
    auto ticket = c.prepare("INSERT INTO channels (id, workspace_id, data) VALUES (?1, 1, ?2)");
    auto member = c.prepare("INSERT INTO channel_members (channel_id, user_id, data) VALUES (?1, 1, '{}')");
    for (int t = 1; t <= 1000; ++t) {
        ticket.reset();
        ticket.bind(1, t).bind(2, R"({"id":)" + std::to_string(t) + R"(,"workspace_id":1,"kind":"channel","is_private":false,"archived_at":null})").run();
        if (t <= 100) member.reset(), member.bind(1, t).run();
    }
    auto msg = c.prepare("INSERT INTO messages (id, channel_id, thread_id, user_id, created_at, data) VALUES (?1, ?2, ?3, 2, ?4, ?5)");
    auto fts = c.prepare("INSERT INTO messages_fts (rowid, content) VALUES (?1, ?2)");
    for (int i = 1; i <= comments; ++i) {
        const int t = 1 + i % 1000;
        const bool reply = i % 10 == 0 && i > 1000;
        const std::string text = "comment " + std::to_string(i) + (i % 97 == 0 ? " printer jam" : " all fine");
        msg.reset();
        msg.bind(1, i).bind(2, t);
        if (reply) msg.bind(3, i - 1000); else msg.bind_null(3);
        msg.bind(4, "2026-01-01 00:00:00")
            .bind(5, R"({"id":)" + std::to_string(i) + R"(,"channel_id":)" + std::to_string(t) + R"(,"content":")" + text +
                         R"(","deleted_at":null})")
            .run();
        fts.reset();
        fts.bind(1, i).bind(2, text).run();
    }
    // Everything but the newest 20 comments of each of user 1's tickets is read.
    c.exec("INSERT INTO read_cursors (channel_id, user_id, data) SELECT channel_id, 1, json_object('last_read_msg', "
           "(SELECT id FROM messages m WHERE m.channel_id = cm.channel_id ORDER BY id DESC LIMIT 1 OFFSET 20)) FROM "
           "channel_members cm WHERE user_id = 1; COMMIT;");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace bench;
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int nconn = 8;
    std::printf("%-9s %-22s %12s %10s %10s %9s %8s\n", "comments", "case", "calls/s", "p50 us", "p99 us", "failures",
                "/ ping");
    for (int comments : {10000, 100000}) {
        ServerProc server(MIRN_TAVRIN_BIN, {"--auth-mode", "dev"});
        fill(server.data_dir + "/sarvel.db", comments);
        auto ok = [](const std::string& body) { return body.find("\"result\"") != std::string::npos; };
        struct Case {
            const char* name;
            std::string req;
        } cases[] = {
            {"system.ping", rpc_request("system.ping")},
            {"read.unread_counts", rpc_request("read.unread_counts", R"({"workspace_id":1,"user_id":1})")},
            {"thread.list", rpc_request("thread.list", R"({"channel_id":2})")},
            {"message.search", rpc_request("message.search", R"({"query":"printer jam","workspace_id":1})")},
        };
        double ping = 0;
        for (const auto& cs : cases) {
            Result r = run_case(server.sock, cs.req, ok, nconn, seconds);
            if (ping == 0) ping = r.calls_per_sec;
            std::printf("%-9d %-22s %12.0f %10.0f %10.0f %9llu %8.2f\n", comments, cs.name, r.calls_per_sec, r.p50_us,
                        r.p99_us, static_cast<unsigned long long>(r.failures), ping > 0 ? r.calls_per_sec / ping : 0);
            std::fflush(stdout);
        }
    }
    std::printf("target: read.unread_counts >= 0.20 x system.ping at 100,000 comments, about the same rate at both sizes\n");
    return 0;
}
