// What bounds a search: the words of its phrase, the time limit of every read, the reads of a client
// that has gone, and at most two searches of one caller at once. In process for the bound of a
// thread's reads and the cap on running calls; black-box through rpc.sock for what a client sees.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "directory_fixture.hpp"
#include "rate_limit.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- the bound of a thread's reads, in process ----

// Counts without end: only a bound stops it.
constexpr const char* ENDLESS = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
// Some hundred thousand steps of the engine, far past one look at the bound.
constexpr const char* FINITE =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) SELECT count(*) FROM n";

bool gone_always(int) { return true; }
bool gone_never(int) { return false; }

// Steps `sql` once: its count, or nothing when it was stopped (which must be SQLITE_INTERRUPT).
std::optional<int64_t> count_of(db::Connection& c, const char* sql) {
    try {
        auto st = c.prepare(sql);
        if (!st.step()) return -1;
        return st.get_int64(0);
    } catch (const db::DbError& e) {
        EXPECT_EQ(e.code(), SQLITE_INTERRUPT) << e.what();
        return std::nullopt;
    }
}

TEST(ReadBound, StopsTheStatementsOfItsThreadAtTheLimitOrWhenTheClientHasGone) {
    struct Row {
        const char* what;
        std::chrono::milliseconds limit;
        db::CallContext::GoneFn gone;  // none: no call context on the thread
        db::ReadStop want;
    };
    const Row rows[] = {
        {"time limit, no call", 20ms, nullptr, db::ReadStop::TimeLimit},
        {"time limit, client there", 20ms, gone_never, db::ReadStop::TimeLimit},
        {"client gone long before the limit", std::chrono::hours(1), gone_always, db::ReadStop::ClientGone},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        th::ScratchDb scratch;
        auto& c = scratch.conn;
        std::optional<db::CallContext> call;
        if (row.gone) call.emplace(row.gone, 0);
        {
            db::ReadBound bound(row.limit);
            EXPECT_EQ(count_of(c, ENDLESS), std::nullopt);
            EXPECT_EQ(bound.stopped(), row.want);
            EXPECT_EQ(bound.limit(), row.limit);
        }
        // The connection goes on working, and without a bound nothing is stopped.
        EXPECT_EQ(count_of(c, FINITE), 100000);
        if (!row.gone || row.gone == gone_never) {
            db::ReadBound fresh(std::chrono::hours(1));
            EXPECT_EQ(count_of(c, FINITE), 100000);
            EXPECT_EQ(fresh.stopped(), db::ReadStop::None);
        }
    }
}

TEST(ReadBound, NestedBoundKeepsTheSoonerLimitAndReportsItsStopOutward) {
    th::ScratchDb scratch;
    auto& c = scratch.conn;
    db::ReadBound outer(20ms);
    {
        db::ReadBound inner(std::chrono::hours(1));
        EXPECT_EQ(count_of(c, ENDLESS), std::nullopt);
        EXPECT_EQ(inner.stopped(), db::ReadStop::TimeLimit);
    }
    EXPECT_EQ(outer.stopped(), db::ReadStop::TimeLimit);
}

TEST(ReadBound, OtherThreadsAreNotBound) {
    th::ScratchDb scratch;
    auto& c = scratch.conn;
    db::ReadBound bound(1ms);
    std::optional<int64_t> elsewhere;
    std::thread([&] {
        th::ScratchDb mine_db;
        auto& mine = mine_db.conn;
        std::this_thread::sleep_for(5ms);  // past the limit of the other thread's bound
        elsewhere = count_of(mine, FINITE);
    }).join();
    EXPECT_EQ(elsewhere, 100000);
    EXPECT_EQ(bound.stopped(), db::ReadStop::None);
}

TEST(RunningCap, AtMostTheCapOfOneKeyRunAtOnce) {
    rate_limit::RunningCap cap(2);
    auto a1 = cap.take("a");
    auto a2 = cap.take("a");
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(cap.take("a")) << "a third of the same key";
    auto b1 = cap.take("b");
    EXPECT_TRUE(b1) << "another key has places of its own";
    a1.reset();
    auto a3 = cap.take("a");
    EXPECT_TRUE(a3) << "a place given back is taken again";
    EXPECT_EQ(cap.keys(), 2u);
    a2.reset();
    a3.reset();
    b1.reset();
    EXPECT_EQ(cap.keys(), 0u) << "a key with nothing running is forgotten";
}

// ---- black-box ----

constexpr size_t WORD_CAP = 32;

std::string words(size_t n, const std::string& word = "a", const std::string& between = " ") {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? between : "") + word;
    return out;
}

// A server in development mode with a ticket of ann and bob; comments posted through the API or,
// for the costly ones, written straight into its database.
struct Shop {
    th::Server srv;
    dirtest::ServerDb db;
    uint64_t root, ann, bob, ws, ticket;

    static th::ServerOptions options(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
        th::ServerOptions o;
        o.args = {"--auth-mode", "dev"};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env = std::move(env);
        return o;
    }

    explicit Shop(std::vector<std::string> args = {}, std::map<std::string, std::optional<std::string>> env = {})
        : srv(options(std::move(args), std::move(env))), db(srv.db_path) {
        root = db.person("root@example.org");
        db.grant(root, "admin");
        ann = db.person("ann@example.org");
        bob = db.person("bob@example.org");
        ws = result(call(root, "workspace.create", {{"name", "Help desk"}}))["id"].get<uint64_t>();
        ticket = result(call(root, "channel.create", {{"workspace_id", ws}, {"name", "desk"}, {"is_private", false},
                                                      {"kind", "channel"}, {"created_by", ann}}))["id"]
                     .get<uint64_t>();
        result(call(root, "channel.member.add", {{"channel_id", ticket}, {"user_id", bob}, {"role", "member"}}));
    }

    static json result(const json& reply) {
        EXPECT_FALSE(reply.contains("error")) << reply.dump();
        return reply.value("result", json());
    }
    json call(uint64_t who, const std::string& method, json params = json::object()) const {
        params["caller_id"] = who;
        return srv.rpc(method, params);
    }
    uint64_t post(uint64_t who, const std::string& text) {
        return result(call(who, "message.send", {{"channel_id", ticket}, {"content", text}}))["id"].get<uint64_t>();
    }
    json search(uint64_t who, const std::string& query, const std::string& method = "message.search") const {
        return call(who, method, {{"query", query}});
    }

    // `count` comments of ann, each the word "a" 5,000 times: a phrase of that word at the cap walks
    // every position of every one of them once per word.
    void costly_comments(int count) {
        const std::string text = words(5000);
        db.comments(ticket, ann, static_cast<size_t>(count), text);
    }

    // A search of `who` sent on a connection of its own, the answer not yet read.
    int send_search(uint64_t who, const std::string& query) const {
        const int fd = th::unix_connect(srv.rpc_sock);
        EXPECT_GE(fd, 0);
        const std::string body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "message.search"},
                                      {"params", {{"query", query}, {"caller_id", who}}}}
                                     .dump();
        EXPECT_TRUE(th::send_all(fd, th::build_request("POST", "/rpc", {{"Content-Type", "application/json"}}, body)));
        return fd;
    }
    // The reply on a connection of send_search, read to its end; the connection is closed.
    static json reply_on(int fd) {
        const auto res = th::parse_response(th::recv_until(fd, "", 120s));
        ::close(fd);
        EXPECT_EQ(res.status, 200) << res.raw.substr(0, 200);
        return json::parse(res.body, nullptr, false);
    }
    // reply_on for each of `fds`, read together: the server writes the answers at once, and one
    // left waiting in its socket while another is read could outlast the server's write limit.
    static std::vector<json> replies_on(const std::vector<int>& fds) {
        std::vector<json> out(fds.size());
        std::vector<std::thread> readers;
        for (size_t i = 0; i < fds.size(); ++i) readers.emplace_back([&, i] { out[i] = reply_on(fds[i]); });
        for (auto& t : readers) t.join();
        return out;
    }
};

json error_of(const json& reply) {
    auto e = reply.find("error");
    if (e == reply.end()) return json{{"code", 0}};
    return json{{"code", (*e)["code"]}, {"message", (*e)["message"]}, {"data", e->value("data", json())}};
}

std::vector<uint64_t> ids_of(const json& reply) {
    std::vector<uint64_t> out;
    for (const auto& m : Shop::result(reply)) out.push_back(m["id"].get<uint64_t>());
    return out;
}

const json TOO_MANY_WORDS = {{"code", -32602},
                             {"message", "query has too many words (max 32)"},
                             {"data", {{"field", "query"}, {"reason", "too_many_words"}}}};

TEST(SearchBound, ThePhraseHoldsAtMostThirtyTwoWordsAsTheIndexCountsThem) {
    Shop s;
    // w01 ... w40, so that every prefix of the words is a phrase of this comment.
    std::vector<std::string> w;
    for (int i = 1; i <= 40; ++i) w.push_back((i < 10 ? "w0" : "w") + std::to_string(i));
    auto first = [&](size_t n, const std::string& between) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += (i ? between : "") + w[i];
        return out;
    };
    const uint64_t all = s.post(s.ann, first(40, " "));
    const std::vector<uint64_t> found = {all}, none = {};

    struct Row {
        std::string what, query;
        std::optional<std::vector<uint64_t>> ids;  // none: refused for its words
    };
    const std::vector<Row> rows = {
        {"32 words", first(32, " "), found},
        {"33 words", first(33, " "), std::nullopt},
        {"512 words in 1,023 bytes", words(512), std::nullopt},
        {"32 words between dashes", first(32, "\xE2\x80\x94"), found},
        {"33 words between dashes", first(33, "\xE2\x80\x94"), std::nullopt},
        {"33 words between quotes", first(33, "\""), std::nullopt},
        {"33 words between NULs", first(33, std::string(1, '\0')), std::nullopt},
        {"32 words and blanks up to 1,024 bytes", first(32, " ") + std::string(1024 - first(32, " ").size(), ' '), found},
        {"punctuation is no word", "  w01,  w02!!! ... w03 ???", found},
        {"one word of 512 accented letters", words(512, "\xC3\xA9", ""), none},
        {"one word of 1,024 letters", std::string(1024, 'a'), none},
    };
    for (const char* method : {"message.search", "comment.search"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(method) + ": " + row.what);
            const json reply = s.search(s.ann, row.query, method);
            if (row.ids) EXPECT_EQ(ids_of(reply), *row.ids) << reply.dump();
            else EXPECT_EQ(error_of(reply), TOO_MANY_WORDS);
        }
    }
}

TEST(SearchBound, AReadPastTheTimeLimitIsAnsweredAndTheNextReadsWork) {
    struct Setting {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
    };
    const Setting settings[] = {
        {"option", {"--read-timeout-ms", "100"}, {}},
        {"environment", {}, {{"MIRN_TAVRIN_READ_TIMEOUT_MS", "100"}}},
        {"option over environment", {"--read-timeout-ms", "100"}, {{"MIRN_TAVRIN_READ_TIMEOUT_MS", "600000"}}},
    };
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.what);
        Shop s(setting.args, setting.env);
        const uint64_t jam = s.post(s.ann, "printer jam on the third floor");
        s.costly_comments(600);
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(error_of(s.search(s.ann, words(WORD_CAP))),
                      (json{{"code", -32602},
                            {"message", "message.search took longer than the read time limit of 100 ms"},
                            {"data", {{"field", "query"}, {"limit_ms", 100}, {"reason", "too_slow"}}}}));
            // On a loaded machine (a sanitized build beside other builds) even the cheap search can
            // outlast 100 ms; what counts is that the next reads are answered, so it may ask again.
            json cheap;
            for (int tries = 0; tries < 20; ++tries) {
                cheap = s.search(s.bob, "printer jam");
                const json data = error_of(cheap).value("data", json());
                if (!data.is_object() || data.value("reason", "") != "too_slow") break;
            }
            EXPECT_EQ(ids_of(cheap), std::vector<uint64_t>{jam}) << cheap.dump();
            EXPECT_TRUE(s.call(s.bob, "user.get", {{"id", s.ann}}).contains("result"));
        }
        EXPECT_TRUE(th::eventually([&] { return s.srv.out().find("reason=too_slow") != std::string::npos; }));
    }
}

TEST(SearchBound, ReadTimeLimitSettingIsCheckedAtStart) {
    struct Row {
        std::vector<std::string> args;
        std::optional<std::string> env;
        std::string shown;  // the value the error quotes
    };
    const Row rows[] = {
        {{"--read-timeout-ms", "0"}, std::nullopt, "0"},
        {{"--read-timeout-ms", "ten"}, std::nullopt, "ten"},
        {{"--read-timeout-ms", "3600001"}, std::nullopt, "3600001"},
        {{"--read-timeout-ms", "12ms"}, std::nullopt, "12ms"},
        {{}, std::string("1.5"), "1.5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        th::TempDir home;
        std::vector<std::string> args = {"--auth-mode", "dev"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto r = th::run_binary(th::server_bin(), args,
                                      {{"HOME", home.path}, {"MIRN_SOCKET_DIR", home.path + "/s"},
                                       {"MIRN_TAVRIN_READ_TIMEOUT_MS", row.env}});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Error: Invalid --read-timeout-ms '" + row.shown +
                             "': expected milliseconds from 1 to 3600000"),
                  std::string::npos)
            << r.err;
    }
    // Set but empty, the variable counts as unset.
    Shop s({}, {{"MIRN_TAVRIN_READ_TIMEOUT_MS", ""}});
    EXPECT_TRUE(s.search(s.ann, "anything").contains("result"));
}

TEST(SearchBound, ASearchWhoseClientHasGoneStopsAndGivesItsPlaceBack) {
    Shop s({"--read-timeout-ms", "600000"});
    int comments = 600;
    s.costly_comments(comments);
    bool stopped = false;
    for (int attempt = 0; attempt < 4 && !stopped; ++attempt) {
        const int fd = s.send_search(s.ann, words(WORD_CAP));
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            // Answered before the client left: this machine needs more to search.
            Shop::reply_on(fd);
            s.costly_comments(comments);
            comments *= 2;
            continue;
        }
        ::close(fd);
        stopped = th::eventually([&] { return s.srv.out().find("reason=client_gone") != std::string::npos; });
    }
    EXPECT_TRUE(stopped) << "no search was stopped for its client";
    // The call is logged once it has given its place back.
    EXPECT_TRUE(th::eventually([&] { return s.srv.out().find("rpc.error_code=-32602") != std::string::npos; }));
    // Both places of the caller are free again.
    const int a = s.send_search(s.ann, "printer");
    const int b = s.send_search(s.ann, "printer");
    EXPECT_TRUE(Shop::reply_on(a).contains("result"));
    EXPECT_TRUE(Shop::reply_on(b).contains("result"));
}

TEST(SearchBound, AtMostTwoSearchesOfOneCallerRunAtOnce) {
    Shop s({"--read-timeout-ms", "600000"});
    int comments = 600;
    s.costly_comments(comments);
    const std::string costly = words(WORD_CAP);
    int refused = 0;
    for (int attempt = 0; attempt < 4 && refused == 0; ++attempt) {
        std::vector<int> fds;
        for (int i = 0; i < 4; ++i) fds.push_back(s.send_search(s.ann, costly));
        fds.push_back(s.send_search(s.bob, costly));  // another caller's, the last
        std::vector<json> replies = Shop::replies_on(fds);
        const json other = replies.back();
        replies.pop_back();
        int answered = 0;
        for (const json& reply : replies) {
            if (reply.contains("result")) {
                ++answered;
                continue;
            }
            const json e = error_of(reply);
            ASSERT_EQ(e["code"], -32005) << reply.dump();
            const auto retry = e["data"].value("retry_after_ms", uint64_t{0});
            EXPECT_GE(retry, 1u);
            EXPECT_EQ(e["message"], "Rate limited \xE2\x80\x94 retry in " + std::to_string(retry) + " ms");
            ++refused;
        }
        EXPECT_GE(answered, 2) << "the first two always run";
        EXPECT_TRUE(other.contains("result")) << "another caller's search has places of its own";
        if (refused == 0) {
            // Each search ended before the next arrived: this machine needs more to search.
            s.costly_comments(comments);
            comments *= 2;
        }
    }
    EXPECT_GE(refused, 1);
    // Places are given back when the searches end.
    EXPECT_TRUE(s.search(s.ann, "printer").contains("result"));
}

}  // namespace
