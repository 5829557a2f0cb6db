// The event model, the fan-out and the events socket, tested through the library against a real
// events.sock: an AppState of our own, a Unix listener in a temporary directory, the accept loop
// on a multi-threaded io_context, and clients that read frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include "app_state.hpp"
#include "db.hpp"
#include "events.hpp"
#include "fanout.hpp"
#include "http.hpp"
#include "log.hpp"
#include "support/frames.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fanout::Audience;
using fanout::UserEvent;
using nlohmann::json;

namespace {

// Warnings must reach the log for the lag and accept checks; colours would get in the way.
const bool g_log_env = [] {
    ::setenv("SPDLOG_LEVEL", "debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    return true;
}();

// Sends standard output to a file while alive, so the test can read the log lines; what was
// captured is written back to the real standard output at the end.
class StdoutCapture {
public:
    StdoutCapture() {
        char tmpl[] = "/tmp/mt-log-XXXXXX";
        fd_ = ::mkstemp(tmpl);
        path_ = tmpl;
        std::fflush(stdout);
        saved_ = ::dup(1);
        ::dup2(fd_, 1);
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        ::close(fd_);
        std::string t = read();
        std::fwrite(t.data(), 1, t.size(), stdout);
        std::fflush(stdout);
        ::unlink(path_.c_str());
    }
    std::string text() const {
        std::fflush(stdout);
        return read();
    }
    size_t count(const std::string& needle) const {
        std::string t = text();
        size_t n = 0;
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size())) ++n;
        return n;
    }
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = th::PATIENCE) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(needle) > 0) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

private:
    // Through the descriptor already open: a test may have run out of descriptors.
    std::string read() const {
        std::string out;
        char buf[65536];
        for (off_t off = 0;;) {
            ssize_t n = ::pread(fd_, buf, sizeof buf, off);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return out;
    }
    int fd_ = -1, saved_ = -1;
    std::string path_;
};

using th::eventually;

std::string wrap(const std::string& recipients, const std::string& event) {
    return "{\"recipients\":" + recipients + ",\"event\":" + event + "}";
}

const std::string SENTINEL = R"({"recipients":[1],"event":{"type":"channel.removed","channel_id":424242}})";

// A server's worth of events machinery: state, database, listener, accept loop and io threads.
class EventsSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::init();
        ASSERT_TRUE(logging::enabled(logging::Level::Warn));
        sock_path = dir.path + "/events.sock";

        const std::string db_path = dir.path + "/events.db";
        auto conn = db::Connection::open_file(db_path);
        conn.exec(
            "PRAGMA journal_mode = WAL;"
            "CREATE TABLE channel_members (channel_id INTEGER NOT NULL, user_id INTEGER NOT NULL, "
            "data TEXT NOT NULL, PRIMARY KEY (channel_id, user_id));"
            "CREATE TABLE workspace_members (workspace_id INTEGER NOT NULL, user_id INTEGER NOT NULL, "
            "data TEXT NOT NULL, PRIMARY KEY (workspace_id, user_id));");
        bus = std::make_shared<fanout::EventBus>(1024);
        state = std::make_unique<AppState>(std::make_unique<db::Database>(std::move(conn), db_path), nullptr, json::object(),
                                           rate_limit::RateLimiter::new_tiered(600, 600, 600, 600), bus,
                                           std::chrono::steady_clock::now(), true, false);

        ioc = std::make_unique<asio::io_context>();
        events::Listener listener(*ioc);
        listener.open();
        listener.bind(asio::local::stream_protocol::endpoint(sock_path));
        listener.listen(asio::socket_base::max_listen_connections);
        events::start_accept_loop(std::move(listener), bus);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc->run(); });
    }

    void TearDown() override {
        // Writers end at their first failed write; the clients are gone by now, so a few sends end them all.
        bool drained = eventually([&] {
            if (bus->subscriber_count() == 0) return true;
            bus->send(fanout::Envelope{{1}, UserEvent::ChannelRemoved{0}});
            return false;
        });
        ioc->stop();
        for (auto& t : threads) t.join();
        state.reset();
        if (!drained) {
            ADD_FAILURE() << "events writers still running at the end of the test";
            (void)ioc.release();  // waiting writers still refer to it
        }
    }

    // Connects a client and waits until the accept loop has subscribed it.
    th::EventsClient connect() {
        size_t before = bus->subscriber_count();
        th::EventsClient c(sock_path);
        EXPECT_TRUE(eventually([&] { return bus->subscriber_count() > before; })) << "client was not subscribed";
        return c;
    }

    void publish(Audience a, UserEvent e) { fanout::dispatch(*state, std::move(a), std::move(e)); }
    void publish_sentinel() { publish(Audience::User{1}, UserEvent::ChannelRemoved{424242}); }
    void sql(const std::string& s) { th::hold(*state->db)->exec(s); }

    th::TempDir dir;
    std::string sock_path;
    std::shared_ptr<fanout::EventBus> bus;
    std::unique_ptr<AppState> state;
    std::unique_ptr<asio::io_context> ioc;
    std::vector<std::thread> threads;
};

// ---- the event model, on the wire ----

TEST_F(EventsSocketTest, EveryEventVariantHasItsExactJson) {
    const std::string ts = "2026-01-02 03:04:05";
    const json message = {{"id", 5}, {"content", "hi"}, {"channel_id", 2}};
    const json channel = {{"workspace_id", 1}, {"name", "Printer"}, {"id", 2}};
    struct Case {
        UserEvent event;
        std::string text;
    };
    const std::vector<Case> cases = {
        {UserEvent::MessageCreated{message},
         R"({"type":"message.created","message":{"channel_id":2,"content":"hi","id":5}})"},
        {UserEvent::MessageUpdated{message},
         R"({"type":"message.updated","message":{"channel_id":2,"content":"hi","id":5}})"},
        {UserEvent::MessageDeleted{5, 2}, R"({"type":"message.deleted","message_id":5,"channel_id":2})"},
        {UserEvent::MessagePinUpdated{5, 2, true},
         R"({"type":"message.pin_updated","message_id":5,"channel_id":2,"pinned":true})"},
        {UserEvent::MessagePinUpdated{5, 2, false},
         R"({"type":"message.pin_updated","message_id":5,"channel_id":2,"pinned":false})"},
        {UserEvent::TypingStart{2, 7, "Zo\xC3\xAB \"A\"\\"},
         "{\"type\":\"typing.start\",\"channel_id\":2,\"user_id\":7,\"user_name\":\"Zo\xC3\xAB \\\"A\\\"\\\\\"}"},
        // Invalid UTF-8 leaves the process as U+FFFD.
        {UserEvent::TypingStart{2, 7, "a\xFF"},
         "{\"type\":\"typing.start\",\"channel_id\":2,\"user_id\":7,\"user_name\":\"a\xEF\xBF\xBD\"}"},
        {UserEvent::TypingStop{2, 7}, R"({"type":"typing.stop","channel_id":2,"user_id":7})"},
        {UserEvent::PresenceUpdate{7, "online", ts, "at lunch"},
         R"({"type":"presence.update","user_id":7,"status":"online","last_seen":"2026-01-02 03:04:05","status_text":"at lunch"})"},
        {UserEvent::PresenceUpdate{7, "away", std::nullopt, std::nullopt},
         R"({"type":"presence.update","user_id":7,"status":"away","last_seen":null})"},
        {UserEvent::PresenceUpdate{7, "away", std::nullopt, ""},
         R"({"type":"presence.update","user_id":7,"status":"away","last_seen":null,"status_text":""})"},
        {UserEvent::PresenceViewingChannel{7, 2}, R"({"type":"presence.viewing_channel","user_id":7,"channel_id":2})"},
        {UserEvent::PresenceViewingChannel{7, std::nullopt},
         R"({"type":"presence.viewing_channel","user_id":7,"channel_id":null})"},
        {UserEvent::ReadUpdated{7, 2, 40}, R"({"type":"read.updated","user_id":7,"channel_id":2,"last_read_msg":40})"},
        {UserEvent::ReadUpdated{7, 2, std::nullopt},
         R"({"type":"read.updated","user_id":7,"channel_id":2,"last_read_msg":null})"},
        {UserEvent::ChannelAdded{channel},
         R"({"type":"channel.added","channel":{"id":2,"name":"Printer","workspace_id":1}})"},
        {UserEvent::ChannelUpdated{channel},
         R"({"type":"channel.updated","channel":{"id":2,"name":"Printer","workspace_id":1}})"},
        {UserEvent::ChannelRemoved{std::numeric_limits<uint64_t>::max()},
         R"({"type":"channel.removed","channel_id":18446744073709551615})"},
        {UserEvent::ChannelMemberLeft{2, 7}, R"({"type":"channel.member_left","channel_id":2,"user_id":7})"},
        {UserEvent::ChannelArchived{2, ts},
         R"({"type":"channel.archived","channel_id":2,"archived_at":"2026-01-02 03:04:05"})"},
    };

    auto client = connect();
    for (const auto& c : cases) publish(Audience::User{7}, c.event);
    std::set<std::string> types;
    for (const auto& c : cases) {
        types.insert(std::string(c.event.type()));
        auto frame = client.next_frame();
        ASSERT_TRUE(frame) << "no frame for " << c.text;
        EXPECT_EQ(*frame, wrap("[7]", c.text));
    }
    EXPECT_EQ(types.size(), 14u);
}

TEST_F(EventsSocketTest, FrameIsBigEndianLengthThenCompactJson) {
    auto client = connect();
    // Large enough that every byte of the length matters.
    const std::string content(70000, 'x');
    publish(Audience::User{3}, UserEvent::MessageCreated{json{{"id", 1}, {"content", content}}});
    publish(Audience::User{3}, UserEvent::TypingStop{4, 3});

    const std::string first =
        wrap("[3]", R"({"type":"message.created","message":{"content":")" + content + R"(","id":1}})");
    const std::string second = wrap("[3]", R"({"type":"typing.stop","channel_id":4,"user_id":3})");
    ASSERT_EQ(first.size(), 70085u);

    auto prefix = client.read_exact(4);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(*prefix, std::string("\x00\x01\x11\xC5", 4));
    auto body = client.read_exact(first.size());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, first);
    // The next frame follows with nothing in between.
    auto next = client.read_exact(4 + second.size());
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, th::frame_prefix(static_cast<uint32_t>(second.size())) + second);
}

// ---- audiences ----

TEST_F(EventsSocketTest, AudiencesResolveAndKeepOrderAndRepeats) {
    sql("INSERT INTO channel_members VALUES (10, 3, '{}'), (10, 1, '{}'), (10, 2, '{}'), (11, 9, '{}'),"
        " (10, 'not-an-id', '{}'), (10, -4, '{}')");
    StdoutCapture log;
    auto client = connect();

    // The order is the database's; rows that hold no id are skipped.
    std::vector<uint64_t> expected_members;
    {
        auto g = th::hold(*state->db);
        auto st = g->prepare("SELECT user_id FROM channel_members WHERE channel_id = 10");
        while (st.step())
            if (st.column_type(0) == SQLITE_INTEGER && st.get_int64(0) >= 0) expected_members.push_back(st.get_u64(0));
        EXPECT_EQ(fanout::channel_members(*g, 10), expected_members);
    }
    ASSERT_EQ(std::set<uint64_t>(expected_members.begin(), expected_members.end()), (std::set<uint64_t>{1, 2, 3}));

    publish(Audience::Channel{10}, UserEvent::TypingStop{10, 1});
    publish(Audience::Users{{5, 5, 2, 5}}, UserEvent::TypingStop{10, 2});
    publish(Audience::User{9}, UserEvent::TypingStop{10, 3});
    // Nobody to tell: dropped without a word.
    publish(Audience::Users{{}}, UserEvent::TypingStop{10, 4});
    publish(Audience::Channel{12}, UserEvent::TypingStop{12, 5});
    publish_sentinel();

    std::string members = "[";
    for (size_t i = 0; i < expected_members.size(); ++i) members += (i ? "," : "") + std::to_string(expected_members[i]);
    members += "]";
    EXPECT_EQ(client.next_frame(), wrap(members, R"({"type":"typing.stop","channel_id":10,"user_id":1})"));
    EXPECT_EQ(client.next_frame(), wrap("[5,5,2,5]", R"({"type":"typing.stop","channel_id":10,"user_id":2})"));
    EXPECT_EQ(client.next_frame(), wrap("[9]", R"({"type":"typing.stop","channel_id":10,"user_id":3})"));
    EXPECT_EQ(client.next_frame(), SENTINEL);
    EXPECT_EQ(log.count("fanout"), 0u) << log.text();
}

TEST_F(EventsSocketTest, FailedResolutionLogsOneErrorLineAndDropsTheEvent) {
    StdoutCapture log;
    auto client = connect();
    const std::string line = "ERROR mirn_tavrin_server::fanout: fanout audience resolution failed; dropping event error=";

    // An id that does not fit a SQL integer fails the bind.
    publish(Audience::Channel{uint64_t{1} << 63}, UserEvent::ChannelRemoved{1});
    publish_sentinel();
    EXPECT_EQ(client.next_frame(), SENTINEL);
    EXPECT_EQ(log.count(line), 1u) << log.text();

    // A missing table fails the statement.
    sql("DROP TABLE channel_members");
    publish(Audience::Channel{10}, UserEvent::ChannelRemoved{2});
    publish_sentinel();
    EXPECT_EQ(client.next_frame(), SENTINEL);
    EXPECT_EQ(log.count(line), 2u) << log.text();
    EXPECT_EQ(log.count(line + "no such table: channel_members"), 1u) << log.text();
}

TEST_F(EventsSocketTest, PresenceAudienceIsEveryoneSharingAWorkspace) {
    sql("INSERT INTO workspace_members VALUES (1, 1, '{}'), (1, 2, '{}'), (2, 1, '{}'), (2, 3, '{}'), (3, 4, '{}'),"
        " (2, 'x', '{}')");
    auto g = th::hold(*state->db);
    auto sorted = [](std::vector<uint64_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(fanout::presence_audience(*g, 1)), (std::vector<uint64_t>{1, 2, 3}));  // once each
    EXPECT_EQ(sorted(fanout::presence_audience(*g, 3)), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(fanout::presence_audience(*g, 4), (std::vector<uint64_t>{4}));
    EXPECT_TRUE(fanout::presence_audience(*g, 5).empty());
    EXPECT_THROW(fanout::presence_audience(*g, uint64_t{1} << 63), db::DbError);
}

// ---- the socket ----

TEST_F(EventsSocketTest, SubscribersGetTheSameFramesInOrderAndLateOnesNothingEarlier) {
    // Sent while nobody listens: gone for good.
    publish(Audience::User{1}, UserEvent::ChannelRemoved{1});
    EXPECT_FALSE(bus->send(fanout::Envelope{{1}, UserEvent::ChannelRemoved{2}}));

    std::vector<th::EventsClient> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connect());
    const int n = 300;
    for (int i = 0; i < n; ++i) publish(Audience::User{static_cast<uint64_t>(i)}, UserEvent::MessageDeleted{uint64_t(i), 7});

    std::vector<std::vector<std::string>> got(clients.size());
    for (size_t c = 0; c < clients.size(); ++c)
        for (int i = 0; i < n; ++i) {
            auto f = clients[c].next_frame();
            ASSERT_TRUE(f) << "client " << c << " frame " << i;
            got[c].push_back(*f);
        }
    EXPECT_EQ(got[0].front(), wrap("[0]", R"({"type":"message.deleted","message_id":0,"channel_id":7})"));
    EXPECT_EQ(got[0].back(), wrap("[299]", R"({"type":"message.deleted","message_id":299,"channel_id":7})"));
    EXPECT_EQ(got[1], got[0]);
    EXPECT_EQ(got[2], got[0]);

    auto late = connect();
    publish_sentinel();
    EXPECT_EQ(late.next_frame(), SENTINEL);
    for (auto& c : clients) EXPECT_EQ(c.next_frame(), SENTINEL);
}

TEST_F(EventsSocketTest, DisconnectedSubscriberDoesNotDisturbTheOthers) {
    StdoutCapture log;
    auto a = connect();
    auto b = connect();
    auto c = connect();
    // Bytes from clients are never read and change nothing.
    ASSERT_TRUE(a.send_raw("hello? {\"subscribe\":true}\n"));
    ASSERT_TRUE(b.send_raw("bye"));
    b.close();

    const int n = 50;
    for (int i = 0; i < n; ++i) publish(Audience::User{1}, UserEvent::ChannelRemoved{uint64_t(i)});
    for (auto* cl : {&a, &c})
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(cl->next_frame(),
                      wrap("[1]", R"({"type":"channel.removed","channel_id":)" + std::to_string(i) + "}"));
    // The gone client was released, quietly.
    EXPECT_TRUE(eventually([&] { return bus->subscriber_count() == 2; }));
    EXPECT_EQ(log.count("events.sock"), 0u) << log.text();
}

TEST_F(EventsSocketTest, ClientThatClosesIsReleasedWithNothingSent) {
    StdoutCapture log;
    auto stays = connect();
    ASSERT_TRUE(stays.send_raw("noise"));
    auto gone = connect();
    gone.close();
    EXPECT_TRUE(eventually([&] { return bus->subscriber_count() == 1; })) << bus->subscriber_count();
    auto half = connect();
    ASSERT_EQ(::shutdown(half.fd(), SHUT_WR), 0);  // the end of its stream is the end of it
    EXPECT_TRUE(eventually([&] { return bus->subscriber_count() == 1; })) << bus->subscriber_count();
    EXPECT_TRUE(half.wait_closed());
    publish_sentinel();
    EXPECT_EQ(stays.next_frame(), SENTINEL);
    EXPECT_EQ(log.count("events.sock"), 0u) << log.text();
}

TEST_F(EventsSocketTest, SlowSubscriberLagsPastCapacityThenSkipsAndGoesOn) {
    StdoutCapture log;
    auto fast = connect();
    auto slow = connect();  // never reads until the end

    std::atomic<int> fast_seen{0};
    std::vector<uint64_t> fast_ids;
    std::thread reader([&] {
        for (;;) {
            auto j = fast.next_json(th::PATIENCE);
            if (!j) return;
            auto id = (*j)["event"]["message"]["id"].get<uint64_t>();
            if (id == 0 && fast_seen.load() > 0) return;  // the closing marker
            fast_ids.push_back(id);
            fast_seen.fetch_add(1);
        }
    });

    // Big envelopes fill the slow client's socket buffer quickly; pacing on the fast client keeps
    // it from lagging too.
    const int total = 1024 + 400;
    const std::string filler(8000, 'y');
    bool stuck = false;
    for (int i = 1; i <= total && !stuck; ++i) {
        publish(Audience::User{1}, UserEvent::MessageCreated{json{{"id", i}, {"content", filler}}});
        // Only bounds a failing test: a loaded sanitizer build may take long to deliver one.
        auto deadline = std::chrono::steady_clock::now() + th::PATIENCE;
        while (fast_seen.load() < i && !stuck) {
            std::this_thread::yield();
            stuck = std::chrono::steady_clock::now() > deadline;
        }
    }
    publish(Audience::User{1}, UserEvent::MessageCreated{json{{"id", 0}, {"content", ""}}});
    reader.join();
    ASSERT_FALSE(stuck) << "fast client stuck at " << fast_seen.load();
    ASSERT_EQ(fast_ids.size(), size_t(total));
    for (int i = 0; i < total; ++i) ASSERT_EQ(fast_ids[size_t(i)], uint64_t(i + 1));

    // The slow client gets what its writer had taken before the buffer filled, then, after the
    // gap, the newest 1024 envelopes the bus still holds (the last of them the marker).
    std::vector<uint64_t> slow_ids;
    for (;;) {
        auto j = slow.next_json();
        ASSERT_TRUE(j);
        auto id = (*j)["event"]["message"]["id"].get<uint64_t>();
        if (id == 0) break;
        slow_ids.push_back(id);
    }
    ASSERT_FALSE(slow_ids.empty());
    size_t head = 0;
    while (head < slow_ids.size() && slow_ids[head] == head + 1) ++head;
    ASSERT_GT(head, 0u);
    ASSERT_LT(head, 1024u) << "the slow client never lagged";
    const uint64_t first_kept_seq = total + 1 - 1024;  // envelope s carries id s + 1
    ASSERT_EQ(slow_ids.size() - head, 1023u);
    for (size_t k = head; k < slow_ids.size(); ++k) ASSERT_EQ(slow_ids[k], first_kept_seq + 1 + (k - head));

    const uint64_t dropped = first_kept_seq - head;
    EXPECT_EQ(log.count("WARN mirn_tavrin_server: events.sock subscriber lagged dropped=" + std::to_string(dropped)),
              1u)
        << log.text();
    EXPECT_EQ(log.count("events.sock subscriber lagged"), 1u);
}

// The lag lines of a log: when each was written (microseconds of the UTC day count) and its count.
std::vector<std::pair<int64_t, uint64_t>> lag_lines(const std::string& text) {
    const std::string needle = " WARN mirn_tavrin_server: events.sock subscriber lagged dropped=";
    std::vector<std::pair<int64_t, uint64_t>> out;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) {
        const size_t start = text.rfind('\n', p) == std::string::npos ? 0 : text.rfind('\n', p) + 1;
        std::tm tm{};
        long micros = 0;
        if (std::sscanf(text.c_str() + start, "%d-%d-%dT%d:%d:%d.%ldZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
            continue;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        const int64_t at = static_cast<int64_t>(::timegm(&tm)) * 1000000 + micros;
        out.emplace_back(at, std::strtoull(text.c_str() + p + needle.size(), nullptr, 10));
    }
    return out;
}

TEST_F(EventsSocketTest, RepeatedLagIsLoggedAtMostOnceASecondWithAllThatWasLost) {
    StdoutCapture log;
    auto slow = connect();
    const std::string filler(8000, 'y');
    constexpr int ROUNDS = 6;
    constexpr int PER_ROUND = 1024 + 300;
    uint64_t sent = 0, received = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // Nothing is read while a round goes out: the writer fills the socket and falls behind the bus.
        for (int i = 0; i < PER_ROUND; ++i)
            bus->send(fanout::Envelope{{1}, UserEvent::MessageCreated{json{{"id", ++sent}, {"content", filler}}}});
        const uint64_t marker = ++sent;
        bus->send(fanout::Envelope{{1}, UserEvent::MessageCreated{json{{"id", marker}, {"content", ""}}}});
        for (;;) {
            auto j = slow.next_json();
            ASSERT_TRUE(j) << "round " << round;
            ++received;
            if ((*j)["event"]["message"]["id"].get<uint64_t>() == marker) break;
        }
    }
    const uint64_t lost = sent - received;
    ASSERT_GE(lost, uint64_t(ROUNDS)) << "the client did not lag in every round";

    // The losses not yet told when the rounds end are told within a second or so, without more envelopes.
    uint64_t told = 0;
    EXPECT_TRUE(eventually(
        [&] {
            told = 0;
            for (const auto& [at, n] : lag_lines(log.text())) told += n;
            return told >= lost;
        },
        30s))
        << log.text();
    EXPECT_EQ(told, lost);
    const auto lines = lag_lines(log.text());
    ASSERT_FALSE(lines.empty());
    for (size_t i = 1; i < lines.size(); ++i) {
        // A second apart by the server's clock; the log's clock may differ from it by a hair.
        EXPECT_GE(lines[i].first - lines[i - 1].first, 1000000 - 5000) << "line " << i << "\n" << log.text();
        EXPECT_GT(lines[i].second, 0u);
    }
}

TEST_F(EventsSocketTest, AcceptErrorIsLoggedAndRetried) {
    // The caps come from the descriptor limit where nothing set them, read when first needed: fixed
    // now, so a subscriber accepted under the lowered limit (a descriptor another thread frees
    // meanwhile) cannot shrink them to a single subscriber.
    http::configure_connections(std::nullopt, std::nullopt, 2);
    StdoutCapture log;
    // A client socket made before the limit drops; the server's accept then has no descriptor to use.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    bool logged = rc == 0 && log.wait_for("WARN mirn_tavrin_server: events.sock accept error error=Too many open files (os error 24)");
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(logged) << log.text();

    // With descriptors back, the waiting client is accepted on a later try.
    EXPECT_TRUE(eventually([&] { return bus->subscriber_count() == 1; }));
    th::EventsClient dummy(sock_path);  // an ordinary client next to it
    EXPECT_TRUE(eventually([&] { return bus->subscriber_count() == 2; }));
    publish_sentinel();
    EXPECT_EQ(dummy.next_frame(), SENTINEL);
    ::close(fd);
}

// ---- through the server ----

using th::open_sockets;

// What each descriptor is, for a failure message.
std::string descriptor_targets(int pid) {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out += "\n  " + e.path().filename().string() + " -> " + std::filesystem::read_symlink(e.path(), ec).string();
    return out;
}

TEST(EventsServer, SubscribersThatCloseAreReleasedAtOnce) {
    th::Server srv;
    {
        th::EventsClient first(srv.events_sock);
    }
    const size_t before = open_sockets(srv.pid());
    for (int i = 0; i < 2000; ++i) {
        int fd = th::unix_connect(srv.events_sock);
        ASSERT_GE(fd, 0) << "cycle " << i;
        ::close(fd);
    }
    // Nothing was ever published: only reading can notice that these clients have gone.
    // However long a busy machine takes to notice 2,000 closes, the count comes back.
    EXPECT_TRUE(eventually([&] { return open_sockets(srv.pid()) <= before + 2; }, 120s))
        << open_sockets(srv.pid()) << " sockets open, " << before << " before:" << descriptor_targets(srv.pid());
    EXPECT_EQ(srv.http("GET", "/health").status, 200);
    EXPECT_TRUE(srv.rpc("system.ping").contains("result"));
}

// ---- the bus itself ----

TEST(EventsBus, LagSkipsTheOldestAndCountsThem) {
    fanout::EventBus bus(4);
    EXPECT_FALSE(bus.send(fanout::Envelope{{1}, UserEvent::ChannelRemoved{0}}));
    auto behind = bus.subscribe();
    auto keeping_up = bus.subscribe();
    auto id_of = [](const fanout::Received& r) {
        return std::get<UserEvent::ChannelRemoved>(r.envelope->envelope().event.value).channel_id;
    };

    for (uint64_t i = 1; i <= 4; ++i) ASSERT_TRUE(bus.send(fanout::Envelope{{1}, UserEvent::ChannelRemoved{i}}));
    for (uint64_t i = 1; i <= 4; ++i) {
        auto r = keeping_up.try_recv();
        ASSERT_TRUE(r && r->kind == fanout::Received::Kind::Envelope);
        EXPECT_EQ(id_of(*r), i);
    }
    EXPECT_FALSE(keeping_up.try_recv());
    for (uint64_t i = 5; i <= 10; ++i) ASSERT_TRUE(bus.send(fanout::Envelope{{1}, UserEvent::ChannelRemoved{i}}));

    // Exactly `capacity` behind is still whole; one more and the oldest go.
    auto r = behind.try_recv();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind, fanout::Received::Kind::Lagged);
    EXPECT_EQ(r->dropped, 6u);
    for (uint64_t i = 7; i <= 10; ++i) {
        auto e = behind.try_recv();
        ASSERT_TRUE(e && e->kind == fanout::Received::Kind::Envelope);
        EXPECT_EQ(id_of(*e), i);
    }
    EXPECT_FALSE(behind.try_recv());

    auto k = keeping_up.try_recv();
    ASSERT_TRUE(k && k->kind == fanout::Received::Kind::Lagged);
    EXPECT_EQ(k->dropped, 2u);
}

TEST(EventsBus, EnvelopeIsWrittenOnceForAllSubscribers) {
    fanout::EventBus bus(8);
    auto a = bus.subscribe();
    auto b = bus.subscribe();
    ASSERT_TRUE(bus.send(fanout::Envelope{{2, 2}, UserEvent::TypingStop{1, 2}}));
    auto ra = a.try_recv();
    auto rb = b.try_recv();
    ASSERT_TRUE(ra && rb && ra->envelope && rb->envelope);
    auto pa = ra->envelope->payload();
    auto pb = rb->envelope->payload();
    ASSERT_TRUE(pa.bytes);
    EXPECT_EQ(pa.bytes, pb.bytes);
    EXPECT_EQ(*pa.bytes, R"({"recipients":[2,2],"event":{"type":"typing.stop","channel_id":1,"user_id":2}})");
}

TEST(EventsBus, ClosesWhenTheLastSenderGoesAndKeepsNothingWithoutSubscribers) {
    auto bus = std::make_unique<fanout::EventBus>(4);
    {
        auto gone = bus->subscribe();
        ASSERT_TRUE(bus->send(fanout::Envelope{{1}, UserEvent::ChannelRemoved{1}}));
    }
    EXPECT_EQ(bus->subscriber_count(), 0u);
    auto sub = bus->subscribe();
    EXPECT_FALSE(sub.try_recv());  // nothing kept from before
    ASSERT_TRUE(bus->send(fanout::Envelope{{1}, UserEvent::ChannelRemoved{2}}));
    bus.reset();
    auto r = sub.try_recv();
    ASSERT_TRUE(r && r->kind == fanout::Received::Kind::Envelope);  // what was sent is still delivered
    auto c = sub.try_recv();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, fanout::Received::Kind::Closed);
}

TEST(EventsBus, WaitingWriterEndsWhenTheBusCloses) {
    asio::io_context ioc;
    auto bus = std::make_unique<fanout::EventBus>(4);
    std::vector<fanout::Received::Kind> seen;
    asio::co_spawn(
        ioc,
        // Everything through parameters: a coroutine lambda's captures die with the lambda.
        [](fanout::Subscriber sub, std::vector<fanout::Received::Kind>* out) -> asio::awaitable<void> {
            for (;;) {
                auto r = co_await sub.recv();
                out->push_back(r.kind);
                if (r.kind == fanout::Received::Kind::Closed) co_return;
            }
        }(bus->subscribe(), &seen),
        asio::detached);
    ioc.poll();  // the task is now waiting; the wait keeps the context from running out of work
    EXPECT_FALSE(ioc.stopped());
    bus->send(fanout::Envelope{{1}, UserEvent::ChannelRemoved{1}});
    bus.reset();
    ioc.run_for(th::PATIENCE);
    EXPECT_TRUE(ioc.stopped());
    EXPECT_EQ(seen, (std::vector<fanout::Received::Kind>{fanout::Received::Kind::Envelope,
                                                        fanout::Received::Kind::Closed}));
}

TEST(EventsBus, CancelledWaitEndsAloneAndTheOthersGoOn) {
    asio::io_context ioc;
    fanout::EventBus bus(4);
    std::vector<std::string> seen;
    asio::cancellation_signal cancel;
    auto reader = [](fanout::Subscriber sub, std::string name, std::vector<std::string>* out) -> asio::awaitable<void> {
        try {
            auto r = co_await sub.recv();
            out->push_back(name + (r.kind == fanout::Received::Kind::Envelope ? " got it" : " other"));
        } catch (const boost::system::system_error& e) {
            out->push_back(name + (e.code() == asio::error::operation_aborted ? " aborted" : " failed"));
        }
    };
    // The one to cancel waits between two others.
    asio::co_spawn(ioc, reader(bus.subscribe(), "first", &seen), asio::detached);
    asio::co_spawn(ioc, reader(bus.subscribe(), "middle", &seen), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(ioc, reader(bus.subscribe(), "last", &seen), asio::detached);
    ioc.poll();
    ASSERT_TRUE(seen.empty());
    cancel.emit(asio::cancellation_type::terminal);
    ioc.poll();
    EXPECT_EQ(seen, std::vector<std::string>{"middle aborted"});
    EXPECT_EQ(bus.subscriber_count(), 2u);
    bus.send(fanout::Envelope{{1}, UserEvent::ChannelRemoved{1}});
    ioc.run_for(th::PATIENCE);
    EXPECT_EQ(seen, (std::vector<std::string>{"middle aborted", "first got it", "last got it"}));
}

}  // namespace
