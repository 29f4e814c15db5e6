// Announcements of computers on the local network: the beacon reader's table, and the listener on a
// loopback port of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "app/hosting/lan.hpp"
#include "tests/support/test_process.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// Checks how announcements on the local network are read and how the listener hands them on. The
// reader gets a table of accepted and refused texts. The listener runs on its own thread on a
// loopback port, is fed real datagrams and passes peers to a callback that stores them under a
// mutex. Since datagrams sent before it is bound are lost, the test repeats the first until it
// arrives, then sends the rest and waits for a closing one. A last test checks that a listener
// that cannot bind returns at once.
TEST(LanBeacons, ReaderTakesObjectOrArrayAndNothingElse) {
    struct Case {
        const char* text;
        bool valid;
    };
    // An object may have its keys in any order and carry unknown ones, but each known key must be
    // there once and with the right type. An array needs exactly five values, in the order v,
    // name, port, fp, proto. Ports end at 65535, so 70000 fails. 4294967296 is 2^32, one more than
    // 32 bits hold, and 4.0 is not taken as an integer. A byte order mark or text after the value
    // is refused too.
    const Case cases[] = {
        {R"({"v":4,"name":"Office","port":33200,"fp":"","proto":6})", true},
        {R"(  {"proto":6,"fp":"x","port":1,"name":"Office","v":4,"extra":[1,{"a":null}]} )", true},
        {R"([4,"Office",33200,"",6])", true},
        {R"({"v":4,"name":"Office","port":70000,"fp":"","proto":6})", false},
        {R"({"v":4,"name":"Office","port":-1,"fp":"","proto":6})", false},
        {R"({"v":4.0,"name":"Office","port":1,"fp":"","proto":6})", false},
        {R"({"v":4294967296,"name":"Office","port":1,"fp":"","proto":6})", false},
        {R"({"v":4,"name":"Office","port":1,"fp":"","proto":6,"v":4})", false},
        {R"({"v":4,"name":"Office","port":1,"proto":6})", false},
        {R"({"v":4,"name":7,"port":1,"fp":"","proto":6})", false},
        {R"([4,"Office",33200,""])", false},
        {R"([4,"Office",33200,"",6,7])", false},
        {R"({"v":4,"name":"Office","port":1,"fp":"","proto":6} x)", false},
        {"\xEF\xBB\xBF{\"v\":4,\"name\":\"Office\",\"port\":1,\"fp\":\"\",\"proto\":6}", false},
        {"", false},
        {"4", false},
    };
    for (const Case& c : cases) EXPECT_EQ(bool(app::parse_beacon_json(c.text)), c.valid) << c.text;

    // The three numbers differ from one another, as do the two texts, so a mix-up of array
    // positions would show.
    auto read = app::parse_beacon_json(R"([3,"Den",9,"f",7])");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->v, 3u);
    EXPECT_EQ(read->name, "Den");
    EXPECT_EQ(read->port, 9u);
    EXPECT_EQ(read->fp, "f");
    EXPECT_EQ(read->proto, 7u);
}

// A UDP port on loopback that is free now, and a socket that sends from loopback.
std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed address leaves the port at 0, which makes the kernel choose a free one.
    // getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

void send_datagram(std::uint16_t port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

TEST(LanBeacons, ListenerHandsOnVersion4AnnouncementsWithTheSender) {
    const std::uint16_t port = free_udp_port();
    std::mutex mutex;
    std::vector<app::LanPeer> heard;
    // Declared after the mutex and the list, so it is destroyed first. If an assertion ends the
    // test early, the thread is stopped and joined while what its callback uses still exists.
    std::jthread listener([&](std::stop_token stop) {
        app::listen_lan_beacons(
            [&](app::LanPeer peer) {
                std::lock_guard lock(mutex);
                heard.push_back(std::move(peer));
            },
            "127.0.0.1:" + std::to_string(port), stop);
    });
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return heard.size();
    };
    // The listener binds on its own thread: announce until the first is heard.
    const std::string first = R"({"v":4,"name":"First","port":1,"fp":"","proto":6})";
    // Several copies of the first announcement may be sent before one is heard, so more than one
    // can arrive. The name check below skips them all.
    ASSERT_TRUE(wait_until([&] {
        send_datagram(port, first);
        return count() > 0;
    }, 30s));

    // The JSON around the name takes 44 bytes, 15 before it and 29 after, which brings the
    // datagram to exactly 2048.
    const std::string padded_name(2048 - 44, 'x');
    const std::string exactly_2048 = R"({"v":4,"name":")" + padded_name + R"(","port":3,"fp":"","proto":6})";
    ASSERT_EQ(exactly_2048.size(), 2048u);
    // One more x makes 2049 bytes. Such a datagram must be dropped whole, not cut to the limit and
    // read.
    const std::string too_long = R"({"v":4,"name":")" + padded_name + R"(x","port":3,"fp":"","proto":6})";
    // Four of these are handed on. Versions 3 and 5, the bad port, the plain text and the long one
    // are dropped. The name with escaped control characters and a direction mark arrives without
    // them, as "Bell Neighbour".
    for (const std::string& datagram : {
             std::string(R"({"v":3,"name":"Old","port":1,"fp":"","proto":6})"),
             std::string(R"({"v":5,"name":"New","port":1,"fp":"","proto":6})"),
             std::string(R"({"v":4,"name":"Far","port":70000,"fp":"","proto":6})"),
             std::string("not json"),
             too_long,
             std::string("{\"v\":4,\"name\":\"\\u0007Bell\\u202e Neighbour\\u001b\",\"port\":33200,\"fp\":\"\",\"proto\":6}"),
             std::string(R"([4,"Array",33300,"",6])"),
             exactly_2048,
             std::string(R"({"v":4,"name":"Last","port":2,"fp":"","proto":6})"),
         }) {
        send_datagram(port, datagram);
    }
    // "Last" is sent last, so once it is heard the datagrams before it have been dealt with.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return !heard.empty() && heard.back().beacon.name == "Last";
    }, 30s));
    listener.request_stop();
    // After the join no callback can run, so the list is read below without the mutex.
    listener.join();

    std::vector<std::string> names;
    for (const app::LanPeer& p : heard) {
        if (p.beacon.name == "First") continue;
        names.push_back(p.beacon.name.size() > 100 ? "(2048 bytes)" : p.beacon.name);
        EXPECT_EQ(p.address, "127.0.0.1");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Bell Neighbour", "Array", "(2048 bytes)", "Last"}));
    EXPECT_EQ(heard.back().beacon.port, 2u);
}

TEST(LanBeacons, TakenPortEndsTheListenerAtOnce) {
    // This socket keeps the port bound while the listener tries to take it.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t size = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &size);
    // A plain int is enough, because the listener runs on this very thread here.
    int sent = 0;
    // Returns (a stop is never requested) instead of listening.
    app::listen_lan_beacons([&](app::LanPeer) { ++sent; }, "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    // An address that cannot be read ends the listener in the same way as a taken port.
    app::listen_lan_beacons([&](app::LanPeer) { ++sent; }, "not an address");
    ::close(holder);
    EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace qv::testing
