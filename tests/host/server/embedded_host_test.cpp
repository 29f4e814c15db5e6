// The host embedded in a program of its own, as the desktop app runs it: run_host on the program's own
// I/O threads with the window-queue operator, an approval answered through the queue, then a stop after
// which no thread that the host started is left; browser connections still open at the stop end with the
// host.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "host/approval/operator.hpp"
#include "host/approval/pending.hpp"
#include "host/server/server.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/no_relay.hpp"
#include "tests/support/ws_client.hpp"

namespace qv::testing {
namespace {

namespace asio = boost::asio;

constexpr const char* kPassword = "correct horse battery";

// The threads of this process, from the kernel's list.
std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++n;
        }
        ::closedir(dir);
    }
    return n;
}

template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A viewer connected once the host listens.
std::unique_ptr<ScriptedViewer> connect_when_listening(std::uint16_t port) {
    std::unique_ptr<ScriptedViewer> viewer;
    eventually([&] {
        try {
            viewer = std::make_unique<ScriptedViewer>(port);
        } catch (const std::runtime_error&) {
        }
        return viewer != nullptr;
    });
    return viewer;
}

// A plain TCP connection to 127.0.0.1:port; -1 when none could be made.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// True when the peer has closed the connection, seen within `limit` (whatever it sent before is skipped).
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

template <class T>
const T* as(const common::Expected<common::WireMsg>& msg) {
    return msg ? std::get_if<T>(&*msg) : nullptr;
}

class EmbeddedHost : public ::testing::Test {
protected:
    void SetUp() override { write_no_relay_config(home_.path()); }

    void TearDown() override {
        if (io_threads_.empty()) return;
        stop_->request();
        if (ended_.valid()) (void)ended_.wait_for(kPatience);
        io_.stop();
        for (auto& thread : io_threads_) thread.join();
    }

    // run_host with the window-queue operator on two I/O threads of the test's own.
    void start_host(std::shared_ptr<host::PendingQueue> queue) {
        host::HostOptions options;
        options.questions = host::make_window_operator(std::move(queue));
        options.stop = stop_;
        ended_ = asio::co_spawn(io_, host::run_host(std::move(options)), asio::use_future);
        for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
    }

    // Asks the host to stop; true when it ended in time and without an error.
    bool stop_host() {
        stop_->request();
        return ended_.wait_for(kPatience) == std::future_status::ready && ended_.get();
    }

    // True when nothing of the host is left on the I/O threads: they ran out of work by themselves. Joins them.
    bool drain() {
        const bool drained = eventually([&] { return io_.stopped(); });
        if (!drained) io_.stop();
        for (auto& thread : io_threads_) thread.join();
        io_threads_.clear();
        return drained;
    }

    TempDir home_;
    std::uint16_t native_port_ = free_port();
    std::uint16_t web_port_ = free_port();
    const std::string native_port_text_ = std::to_string(native_port_);
    const std::string web_port_text_ = std::to_string(web_port_);
    ScopedEnv env_[12] = {
        {"HOME", home_.path().string()},
        {"QV_NATIVE_PORT", native_port_text_},
        {"QV_HTTP_PORT", web_port_text_},
        {"QV_NATIVE_BIND", "127.0.0.1"},
        {"QV_WEB_BIND", "127.0.0.1"},
        {"QV_LAN", "0"},
        {"QV_TEST_PATTERN", "1"},
        {"QV_TEST_TONE", "1"},
        {"QV_INPUT_DRY", "1"},
        {"QUORVANE_PASS", std::string(kPassword)},
        {"QUORVANE_AUTO_ACCEPT", std::nullopt},
        {"QV_RV_SERVER", std::nullopt},
    };
    std::shared_ptr<host::HostStop> stop_ = std::make_shared<host::HostStop>();
    asio::io_context io_;
    std::future<common::Expected<void>> ended_;
    std::vector<std::thread> io_threads_;
};

TEST_F(EmbeddedHost, ApprovalAnsweredInTheWindowQueueThenAStopEndsEveryHostThread) {
    const std::size_t threads_before = thread_count();
    auto queue = std::make_shared<host::PendingQueue>();
    start_host(queue);

    {
        auto viewer = connect_when_listening(native_port_);
        ASSERT_NE(viewer, nullptr);
        ASSERT_TRUE(viewer->handshake(kPassword));
        ASSERT_TRUE(viewer->login(R"({"t":"auth","name":"Tester"})"));
        EXPECT_NE(as<common::wire::Waiting>(viewer->receive()), nullptr);

        std::vector<host::PendingView> pending;
        ASSERT_TRUE(eventually([&] { return !(pending = queue->list()).empty(); }));
        ASSERT_EQ(pending.size(), 1u);
        const auto* question = std::get_if<host::ApprovalRequest>(&pending.front().request);
        ASSERT_NE(question, nullptr);
        EXPECT_NE(question->question.label.find("Tester"), std::string::npos);
        ASSERT_TRUE(queue->answer(pending.front().id, {host::AnswerKind::Approval,
                                                       static_cast<std::uint8_t>(host::ApprovalDecision::AllowOnce)}));

        EXPECT_NE(as<common::wire::Accepted>(viewer->receive()), nullptr);
        auto welcome = viewer->receive();
        ASSERT_NE(as<common::wire::Json>(welcome), nullptr);
        EXPECT_EQ(nlohmann::json::parse(std::get<common::wire::Json>(*welcome).text).value("t", ""), "welcome");

        EXPECT_GT(thread_count(), threads_before);  // the host's pools and workers run

        // The host ends while the viewer is still connected: the session is told and ended.
        EXPECT_TRUE(stop_host());
    }

    // Nothing of the host is left on the program's I/O threads.
    EXPECT_TRUE(drain()) << "tasks of the host were still waiting after it ended";
    EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(EmbeddedHost, BrowserConnectionsStillOpenAtTheStopEndBeforeTheHostReturns) {
    start_host(std::make_shared<host::PendingQueue>());

    // A page in its handshake (the host has offered its key and waits for the answer) and an idle
    // keep-alive connection after one request: each would wait many seconds more on its own.
    std::unique_ptr<WsClient> ws;
    ASSERT_TRUE(eventually([&] {
        ws = std::make_unique<WsClient>(web_port_);
        return ws->connected();
    }));
    const std::string web_host = "127.0.0.1:" + web_port_text_;
    ASSERT_EQ(ws->open(web_host, "http://" + web_host), 101);
    ASSERT_TRUE(ws->send_text(R"({"t":"hello","e2e":true})"));
    ASSERT_TRUE(ws->recv().has_value());

    const int idle = connect_loopback(web_port_);
    ASSERT_GE(idle, 0);
    const std::string request = "GET /info HTTP/1.1\r\nHost: " + web_host + "\r\n\r\n";
    ASSERT_EQ(::send(idle, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pollfd answered{idle, POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1);

    ASSERT_TRUE(stop_host());
    // Both were ended by the host before it returned; their own limits are far longer than this wait.
    EXPECT_TRUE(closed_by_peer(idle, std::chrono::seconds(5)));
    ::close(idle);
    const auto last = ws->recv();
    EXPECT_TRUE(!last || last->opcode == 8);
    EXPECT_TRUE(drain()) << "tasks of the host were still waiting after it ended";
}

}  // namespace
}  // namespace qv::testing
