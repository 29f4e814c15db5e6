// The web server's routes in process, spoken to with raw HTTP over 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "host/web/page.hpp"
#include "host/web/web_server.hpp"
#include "tests/support/http_answer.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Port 0 lets the system pick an unused port. The acceptor closes when this returns, which leaves
// the number free for the server to bind.
std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

using qv::testing::Answer;
using qv::testing::read_answer;

// Runs the real server on a background thread while the test thread plays the client with blocking
// calls. io_ belongs to the server and is run by thread_. client_io_ only backs the client sockets
// and is never run, so both sides can wait on each other without a deadlock.
class WebServerTest : public ::testing::Test {
protected:
    void start(const char* max_sessions = nullptr) {
        // The environment is written before the server thread exists, because setenv is not safe
        // while another thread may be reading the environment.
        if (max_sessions) setenv("QV_MAX_WEB_SESSIONS", max_sessions, 1);
        port_ = free_port();
        asio::co_spawn(io_, run_web_server("127.0.0.1", "Desk \"7\" é", port_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        // The server is up once a connection is accepted.
        for (int i = 0; i < 200; ++i) {
            // Each try gets a fresh socket. The one that connects is closed on return without
            // sending a request, so it is only a probe; 200 tries with 50 ms pauses give the
            // server about 10 seconds.
            tcp::socket s(client_io_);
            boost::system::error_code ec;
            s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
            if (!ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "web server did not start";
    }
    void TearDown() override {
        // stop() has to come before join(), since run() would otherwise go on for as long as the
        // server has work. The variables are cleared only after the join, when no server thread
        // can read them, and this also removes the origin list a test set itself.
        io_.stop();
        if (thread_.joinable()) thread_.join();
        unsetenv("QV_MAX_WEB_SESSIONS");
        unsetenv("QV_ALLOWED_ORIGIN");
    }

    tcp::socket connect() {
        tcp::socket s(client_io_);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        return s;
    }
    // One request on one connection. A HEAD answer carries a content-length but no body, so the
    // reader has to be told not to wait for those bytes.
    Answer ask(const std::string& request, bool head_request = false) {
        auto s = connect();
        asio::write(s, asio::buffer(request));
        return read_answer(s, head_request);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // The Host header is a parameter because the tests claim names other than the address they
    // connect to. With nullopt the Origin line is left out altogether, which is not the same as
    // sending an empty one. The key is fixed, so the expected accept value is a constant too.
    std::string upgrade(const std::string& host_header, const std::optional<std::string>& origin) const {
        std::string r = "GET /ws HTTP/1.1\r\nHost: " + host_header +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        if (origin) r += "Origin: " + *origin + "\r\n";
        return r + "\r\n";
    }

    asio::io_context io_;
    asio::io_context client_io_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

TEST_F(WebServerTest, PageInfoAndTheOtherRoutes) {
    start();
    // The query string shows that routing looks at the path alone.
    const Answer page = ask("GET /?x=1 HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.body, browser_page());
    for (const char* name : {"cache-control", "x-content-type-options", "referrer-policy", "x-frame-options",
                             "permissions-policy", "content-security-policy"}) {
        EXPECT_TRUE(page.headers.count(name)) << name;
    }
    const Answer head = ask("HEAD / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n", true);
    EXPECT_EQ(head.status, 200);
    // HEAD must announce the size that GET would send, although its own body is empty.
    EXPECT_EQ(head.headers.at("content-length"), std::to_string(browser_page().size()));
    EXPECT_TRUE(head.body.empty());

    const Answer info = ask("GET /info HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.headers.at("content-type"), "application/json");
    EXPECT_EQ(info.headers.at("x-frame-options"), "DENY");
    EXPECT_EQ(info.body, "{\"name\":\"Desk \\\"7\\\" \xc3\xa9\",\"role\":\"host\",\"v\":6}");

    // An unknown path gives 404, and a known path with the wrong method gives 405. GET /ws has the
    // right path and method but lacks the upgrade headers, hence 400.
    const std::pair<std::string, int> others[] = {
        {"GET /index.html", 404}, {"POST /info", 405}, {"POST /ws", 405}, {"DELETE /", 405}, {"GET /ws", 400}};
    for (const auto& [line, status] : others) {
        const Answer a = ask(line + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(a.status, status) << line;
        EXPECT_FALSE(a.headers.count("content-security-policy")) << line;
    }
}

TEST_F(WebServerTest, OriginRuleDecidesBeforeAnyUpgrade) {
    // Set before start() for the same reason as the session limit. The spaces around the entries
    // are deliberate: both origins are expected to match below, so the list must be trimmed.
    setenv("QV_ALLOWED_ORIGIN", " http://a.example , https://b.example:8443 ", 1);
    // Five of the cases upgrade. A limit of 100 keeps a permit that an earlier case has not yet
    // given back from turning a later 101 into a 503.
    start("100");
    struct Case {
        std::string host_header;
        std::optional<std::string> origin;
        int status;
    };
    // An origin passes when it is http or https plus exactly the Host sent, or when it is on the
    // list. The comparison is literal: a trailing slash or a LOCALHOST in capitals is refused.
    // Agreement with Host is not enough by itself, as evil.example shows.
    const Case cases[] = {
        {host(), "http://" + host(), 101},
        {host(), "https://" + host(), 101},
        {"localhost:" + std::to_string(port_), "http://localhost:" + std::to_string(port_), 101},
        {host(), std::nullopt, 403},
        {host(), "http://" + host() + "/", 403},
        {"LOCALHOST:" + std::to_string(port_), "http://localhost:" + std::to_string(port_), 403},
        {"evil.example:" + std::to_string(port_), "http://evil.example:" + std::to_string(port_), 403},
        {host(), "http://a.example", 101},
        {host(), "https://b.example:8443", 101},
        {host(), "http://c.example", 403},
    };
    for (const Case& c : cases) {
        auto s = connect();
        asio::write(s, asio::buffer(upgrade(c.host_header, c.origin)));
        const Answer a = read_answer(s);
        EXPECT_EQ(a.status, c.status) << c.host_header << " " << c.origin.value_or("(none)");
        if (c.status == 101) {
            EXPECT_EQ(a.headers.at("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        }
        if (c.status == 403) {
            // The refusal says in plain words what to set, with the page's own origin when it sent one.
            EXPECT_EQ(a.headers.at("content-type"), "text/plain; charset=utf-8");
            // Without an origin the hint holds a fixed example address, whose port is literal text
            // and not port_. The newline in the search makes sure that nothing follows the value
            // on its line.
            EXPECT_NE(a.body.find("QV_ALLOWED_ORIGIN=" + c.origin.value_or("http://name-you-used:33201") + "\n"),
                      std::string::npos)
                << a.body;
        }
    }
}

TEST_F(WebServerTest, SessionLimitRefusesWith503AndAFreedPermitIsReused) {
    start("1");
    // A plain GET "/ws" takes no permit.
    EXPECT_EQ(ask("GET /ws HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n").status, 400);
    // Held in an optional so that the connection can be closed in the middle of the test while its
    // permit is the only one.
    std::optional<tcp::socket> first = connect();
    asio::write(*first, asio::buffer(upgrade(host(), "http://" + host())));
    EXPECT_EQ(read_answer(*first).status, 101);
    {
        auto s = connect();
        asio::write(s, asio::buffer(upgrade(host(), "http://" + host())));
        EXPECT_EQ(read_answer(s).status, 503);
    }
    first.reset();  // the session ends with its connection and gives its permit back
    int status = 0;
    // The server notices the close on its own thread, so the first tries may still get 503. Each
    // refused socket closes at the end of its pass, and the loop stops at the first 101 or after
    // about 10 seconds.
    for (int i = 0; i < 200 && status != 101; ++i) {
        auto s = connect();
        asio::write(s, asio::buffer(upgrade(host(), "http://" + host())));
        status = read_answer(s).status;
        if (status != 101) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 101);
}

}  // namespace
}  // namespace qv::testing
