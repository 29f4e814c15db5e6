/*
 * Checks the beacon's JSON text and the sending loop of run_lan_beacon. The JSON tests compare
 * exact bytes; the sending tests point a BeaconRoute at a real UDP listener on loopback and read
 * back what arrives. The route's send limit or a stop token is what ends the loop in these tests.
 */
#include "common/beacon.hpp"

#include <array>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace qv::testing {

using namespace qv::common;
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

Beacon beacon(std::string name, std::uint16_t port) {
    Beacon b;
    b.name = std::move(name);
    b.port = port;
    return b;
}

TEST(BeaconJson, CompactInFixedOrder) {
    // Quotes, backslashes and control characters are escaped, while UTF-8 text beyond ASCII goes
    // out as raw bytes.
    const std::pair<Beacon, std::string> cases[] = {
        {beacon("ab", 33200), R"({"v":4,"name":"ab","port":33200,"fp":"","proto":6})"},
        {beacon("", 1), R"({"v":4,"name":"","port":1,"fp":"","proto":6})"},
        {beacon("a\"b\\c\n\x01", 65535), R"({"v":4,"name":"a\"b\\c\n\u0001","port":65535,"fp":"","proto":6})"},
        {beacon("Zoë 電脑", 7), "{\"v\":4,\"name\":\"Zoë 電脑\",\"port\":7,\"fp\":\"\",\"proto\":6}"},
    };
    for (const auto& [beacon, json] : cases) EXPECT_EQ(beacon_to_json(beacon), json);
    EXPECT_EQ(beacon_to_json(beacon("ab", 33200)).size(), 50u);
}

// A loopback socket stands in for the broadcast address.
class BeaconSend : public ::testing::Test {
protected:
    void SetUp() override {
        listener_.open(udp::v4());
        // Port 0 lets the system pick a free port, which is why the destination port can be read
        // only after the bind.
        listener_.bind({asio::ip::address_v4::loopback(), 0});
        route_.bind_address = "127.0.0.1";
        route_.destination = "127.0.0.1";
        route_.destination_port = listener_.local_endpoint().port();
        route_.interval = std::chrono::milliseconds(1);
    }

    asio::io_context io_;
    udp::socket listener_{io_};
    BeaconRoute route_;
};

TEST_F(BeaconSend, SameDatagramEveryTime) {
    route_.max_sends = 3;
    // The call returns after three sends, and the datagrams wait in the listener's socket buffer,
    // so no second thread is needed.
    run_lan_beacon("ab", 33200, route_);
    std::optional<udp::endpoint> first_source;
    for (int i = 0; i < 3; ++i) {
        std::array<char, 2048> buf{};
        udp::endpoint source;
        std::size_t n = listener_.receive_from(asio::buffer(buf), source);
        EXPECT_EQ(std::string(buf.data(), n), R"({"v":4,"name":"ab","port":33200,"fp":"","proto":6})");
        if (!first_source) first_source = source;
        // An unchanged source address and port shows that the sends share one socket instead of
        // opening a new one each time.
        EXPECT_EQ(source, *first_source);
    }
    EXPECT_EQ(listener_.available(), 0u);
}

TEST_F(BeaconSend, BindFailureWritesOneLineAndSendsNothing) {
    // The listener already holds this port, so the beacon cannot bind it.
    route_.bind_port = listener_.local_endpoint().port();
    // Should the bind succeed after all, this limit makes the call return after one send, so the
    // test fails and does not hang.
    route_.max_sends = 1;
    ::testing::internal::CaptureStderr();
    run_lan_beacon("ab", 33200, route_);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "discovery bind error: Address already in use\n");
    EXPECT_EQ(listener_.available(), 0u);
}

TEST_F(BeaconSend, StopEndsTheAnnouncingInTheMiddleOfItsPause) {
    route_.interval = std::chrono::hours(1);
    std::stop_source stop;
    std::jthread announcing([&] { run_lan_beacon("ab", 33200, route_, stop.get_token()); });
    std::array<char, 2048> buf{};
    udp::endpoint source;
    // This receive blocks until the first datagram is in, so the stop request falls after that
    // send, with an hour of pause ahead.
    EXPECT_GT(listener_.receive_from(asio::buffer(buf), source), 0u);
    stop.request_stop();
    announcing.join();  // would wait an hour if the pause ignored the stop
    EXPECT_EQ(listener_.available(), 0u);
}

}  // namespace
}  // namespace qv::testing
