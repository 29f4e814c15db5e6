// The app's local-network threads on a loopback port of the test's own: announcements reach the shared
// list (a new name replaces the old in place, another port adds an entry), and a port another program holds
// leaves the list empty while the app goes on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "app/shell/lan_threads.hpp"
#include "tests/support/test_process.hpp"

namespace qv::testing {
namespace {

// A UDP socket bound to a free loopback port, closed with the object.
class LoopbackUdp {
public:
    LoopbackUdp() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t size = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackUdp() { ::close(fd_); }
    LoopbackUdp(const LoopbackUdp&) = delete;
    LoopbackUdp& operator=(const LoopbackUdp&) = delete;

    std::uint16_t port() const { return port_; }
    void send_to(std::uint16_t port, const std::string& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

std::string announcement(const std::string& name, int port) {
    return R"({"v": 4, "name": ")" + name + R"(", "port": )" + std::to_string(port) + R"(, "fp": "", "proto": 1})";
}

bool lists(const app::LanList& list, const std::string& name, std::uint16_t port) {
    const auto entries = list.copy();
    return std::any_of(entries.begin(), entries.end(), [&](const app::LanEntry& e) {
        return e.addr == "127.0.0.1" && e.name == name && e.port == port;
    });
}

TEST(LanThreads, AnnouncementsReachTheSharedList) {
    std::uint16_t port = 0;
    {
        LoopbackUdp probe;
        port = probe.port();
    }
    LoopbackUdp sender;
    auto list = std::make_shared<app::LanList>();
    app::LanThreads threads(list, "127.0.0.1:" + std::to_string(port));
    // Sent again until heard: the listener may not have bound its socket yet.
    ASSERT_TRUE(wait_until([&] {
        sender.send_to(port, announcement("desk", 33200));
        return lists(*list, "desk", 33200);
    }));
    ASSERT_TRUE(wait_until([&] {
        sender.send_to(port, announcement("desk renamed", 33200));
        return lists(*list, "desk renamed", 33200);
    }));
    ASSERT_TRUE(wait_until([&] {
        sender.send_to(port, announcement("second", 33300));
        return lists(*list, "second", 33300);
    }));
    EXPECT_EQ(list->copy().size(), 2u);
}

TEST(LanThreads, APortHeldElsewhereLeavesTheListEmpty) {
    const LoopbackUdp holder;
    auto list = std::make_shared<app::LanList>();
    {
        app::LanThreads threads(list, "127.0.0.1:" + std::to_string(holder.port()));
        const LoopbackUdp sender;
        for (int i = 0; i < 5; ++i) sender.send_to(holder.port(), announcement("desk", 33200));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(list->copy().empty());
}

}  // namespace
}  // namespace qv::testing
