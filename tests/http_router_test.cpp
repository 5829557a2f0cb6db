// Pool routes and the identity headers at the connection, in process: a router with test-only pool
// routes, served by the real accept loops on a Unix socket and on a TCP listener, their connections
// on connection threads of their own; and how those threads are shared out.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http.hpp"
#include "routes.hpp"
#include "support/harness.hpp"
#include "support/state.hpp"

namespace {

namespace asio = boost::asio;
using th::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Shows what a pool route is handed.
http::Response echo(AppState&, uint64_t id, const http::Request& req, const http::PeerAddr& peer) {
    json seen = {{"id", id}, {"method", std::string(req.method_string())}, {"peer", peer.has_value()}};
    for (const char* name : {"X-Mirn-User", "X-Mirn-Context", "X-Mirn-Claims", "X-Other"}) {
        auto it = req.find(name);
        seen[name] = it == req.end() ? json(nullptr) : json(std::string(it->value()));
    }
    return http::json_response(200, seen.dump());
}

http::Response throws(AppState&, uint64_t id, const http::Request&, const http::PeerAddr&) {
    if (id == 1) throw std::runtime_error("route broke");
    if (id == 2) throw std::bad_alloc();
    throw 7;  // not even a std::exception
}

class PoolRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto router = std::make_shared<routes::Router>(th::local_state(dir.path + "/t.db"), pool);
        router->add_pool_route("/test/echo/{id}", echo);
        router->add_pool_route("/test/throw/{id}", throws);
        http::RouterPtr shared = router;
        sock = dir.path + "/rpc.sock";
        asio::co_spawn(io, http::rpc_accept_loop(http::bind_unix(io.get_executor(), sock), shared, &connections),
                       asio::detached);
        http::setup_overlay_listener(io.get_executor(),
                                     http::parse_overlay_bind(th::ipv6_loopback_available() ? "[::1]:0" : "127.0.0.1:0"),
                                     dir.path, shared, &connections);
        ASSERT_TRUE(th::split_host_port(th::read_file(dir.path + "/tcp.addr"), tcp_host, tcp_port));
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        io.stop();
        for (auto& t : threads) t.join();
        pool->join();
    }

    th::HttpResponse unix_get(const std::string& method, const std::string& target, const Headers& h = {}) {
        return th::http_request(sock, method, target, h);
    }
    th::HttpResponse tcp_get(const std::string& method, const std::string& target, const Headers& h = {}) {
        return th::tcp_http_request(tcp_host, tcp_port, method, target, h);
    }

    th::TempDir dir;
    http::ConnectionThreads connections{2};  // outlives the accept loops in `io`
    asio::io_context io;
    std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(2);
    std::vector<std::thread> threads;
    std::string sock, tcp_host;
    uint16_t tcp_port = 0;
};

TEST_F(PoolRoutes, IdentityHeadersAreStrippedOverTcp) {
    const Headers sent = {{"X-Mirn-User", "alice"},  {"x-mirn-context", "7"}, {"X-MIRN-CLAIMS", "c"},
                          {"X-Mirn-User", "second"}, {"X-Other", "kept"}};
    auto u = unix_get("GET", "/test/echo/5", sent);
    ASSERT_EQ(u.status, 200) << u.raw;
    EXPECT_EQ(json::parse(u.body), json::parse(R"({"id":5,"method":"GET","peer":false,"X-Mirn-User":"alice",
        "X-Mirn-Context":"7","X-Mirn-Claims":"c","X-Other":"kept"})"));

    auto t = tcp_get("GET", "/test/echo/5", sent);
    ASSERT_EQ(t.status, 200) << t.raw;
    EXPECT_EQ(json::parse(t.body), json::parse(R"({"id":5,"method":"GET","peer":true,"X-Mirn-User":null,
        "X-Mirn-Context":null,"X-Mirn-Claims":null,"X-Other":"kept"})"));

    // Every request of a kept-alive TCP connection, not just its first.
    int fd = th::tcp_connect(tcp_host, tcp_port);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 2; ++i) {
        th::send_all(fd, th::build_request("GET", "/test/echo/" + std::to_string(i), sent, "", true));
        auto r = th::parse_response(th::recv_until(fd, "\"peer\":true}"));
        ASSERT_EQ(r.status, 200) << r.raw;
        EXPECT_TRUE(json::parse(r.body)["X-Mirn-User"].is_null()) << r.body;
    }
    ::close(fd);
}

TEST_F(PoolRoutes, FollowTheRouterRules) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        json id;  // the id the handler got, for a 200
        const char* allow;
    };
    const Case cases[] = {
        {"GET", "/test/echo/7", 200, 7, nullptr},
        {"GET", "/test/echo/+7", 200, 7, nullptr},
        {"GET", "/test/echo/%37", 200, 7, nullptr},
        {"GET", "/test/echo/18446744073709551615", 200, 18446744073709551615ull, nullptr},
        {"GET", "/test/echo/7?x=1", 200, 7, nullptr},
        {"GET", "/test/echo/abc", 400, nullptr, nullptr},
        {"GET", "/test/echo/-1", 400, nullptr, nullptr},
        {"GET", "/test/echo/18446744073709551616", 400, nullptr, nullptr},
        {"GET", "/test/echo/", 404, nullptr, nullptr},
        {"GET", "/test/echo/1/2", 404, nullptr, nullptr},
        {"GET", "/test/echo", 404, nullptr, nullptr},
        {"POST", "/test/echo/1", 405, nullptr, "GET,HEAD"},
        {"DELETE", "/test/echo/1", 405, nullptr, "GET,HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = unix_get(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << r.raw;
        if (c.status == 200) {
            EXPECT_EQ(json::parse(r.body)["id"], c.id);
        }
        if (c.allow) {
            EXPECT_EQ(r.header("allow"), c.allow);
        }
    }
    EXPECT_EQ(unix_get("GET", "/test/echo/abc").body, "Invalid URL: Cannot parse `abc` to a `u64`");

    // HEAD: the GET answer's header, without its body; the handler runs all the same.
    auto get = unix_get("GET", "/test/echo/42");
    auto head = unix_get("HEAD", "/test/echo/42");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "application/json");
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size() + 1));  // "HEAD" is one byte longer
    EXPECT_EQ(head.raw.substr(head.raw.find("\r\n\r\n") + 4), "");
}

TEST_F(PoolRoutes, WhatAHandlerThrowsIsAnswered500) {
    for (const char* id : {"1", "2", "3"}) {
        SCOPED_TRACE(id);
        auto r = unix_get("GET", std::string("/test/throw/") + id);
        EXPECT_EQ(r.status, 500) << r.raw;
        EXPECT_EQ(r.body, "");
        // The pool and its threads go on.
        EXPECT_EQ(unix_get("GET", "/test/echo/1").status, 200);
    }
}

// A new connection goes to the thread serving the fewest; a place given back counts no more.
TEST(ConnectionThreads, NewConnectionsGoToTheThreadServingTheFewest) {
    http::ConnectionThreads threads(3);
    ASSERT_EQ(threads.size(), 3u);
    std::optional<http::ConnectionThreads::Place> first(threads.take()), second(threads.take()), third(threads.take());
    auto* a = &first->io();
    auto* b = &second->io();
    auto* c = &third->io();
    EXPECT_TRUE(a != b && b != c && a != c);
    second.reset();  // b serves none now
    for (int i = 0; i < 4; ++i) EXPECT_EQ(&threads.take().io(), b) << i;  // each given back at once
    auto again = threads.take();
    EXPECT_EQ(&again.io(), b);
    auto fourth = threads.take();  // all serve one: any of them
    // Each place's io_context is run by a thread of its own.
    std::promise<std::thread::id> ran_on;
    asio::post(fourth.io(), [&] { ran_on.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

TEST(PoolRouteTable, PatternsAndReplacement) {
    th::TempDir dir;
    auto pool = std::make_shared<asio::thread_pool>(1);
    routes::Router router(th::local_state(dir.path + "/t.db"), pool);
    for (const char* bad : {"/x", "/x/", "x/{id}", "/{id}", "/x/{id}/y", "/x/{name}", "/x/{a}/{id}", "/x{id}"}) {
        EXPECT_THROW(router.add_pool_route(bad, echo), std::invalid_argument) << bad;
    }
    router.add_pool_route("/x/{id}", throws);
    router.add_pool_route("/x/{id}", echo);  // the second registration wins

    http::Request req{boost::beast::http::verb::get, "/x/9", 11};
    auto d = router.route(req);
    ASSERT_NE(d.pool, nullptr);
    EXPECT_FALSE(d.wants_body);
    EXPECT_EQ(d.id, 9u);
    auto res = (*d.pool)(*router.state(), d.id, req, std::nullopt);
    EXPECT_EQ(json::parse(res.body())["id"], 9);

    // The attachment download is a pool route from the start; without a caller it answers 401.
    req.target("/api/attachment/3");
    d = router.route(req);
    ASSERT_NE(d.pool, nullptr);
    EXPECT_EQ((*d.pool)(*router.state(), d.id, req, std::nullopt).result_int(), 401);
    pool->join();
}

}  // namespace
