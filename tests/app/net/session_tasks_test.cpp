// The session writer's keep-alive pings: their text, the two at start, and the two cadences, told apart by
// the path each one takes once a direct path is held.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <vector>

#include "app/net/session_tasks.hpp"
#include "common/async_waits.hpp"
#include "common/frames.hpp"
#include "common/strict_json.hpp"
#include "tests/support/memory_stream.hpp"

namespace qv::testing {

using namespace qv::app;
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string wire_json(const common::WireMsg& m) {
    auto* j = std::get_if<common::wire::Json>(&m);
    return j ? j->text : std::string("(not json)");
}

std::uint64_t ts_of(const common::WireMsg& m) {
    auto parsed = common::Json::parse(wire_json(m));
    EXPECT_EQ(parsed["t"], "ping");
    return parsed["ts"].get<std::uint64_t>();
}

TEST(PingMessage, WholeMillisecondsSinceTheSessionStart) {
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(wire_json(make_ping_message(start, start + 1500ms)), R"({"t":"ping","ts":1500})");
    EXPECT_EQ(wire_json(make_ping_message(start, start + 1999999ns)), R"({"t":"ping","ts":1})");
    EXPECT_EQ(wire_json(make_ping_message(start, start)), R"({"t":"ping","ts":0})");
    EXPECT_EQ(wire_json(make_ping_message(start, start - 1s)), R"({"t":"ping","ts":0})");
    const WriterPeriods real;
    EXPECT_EQ(real.fast, 2s);
    EXPECT_EQ(real.slow, 10s);
}

// With a direct path handed over before the first pass, the fast pings all go over it and the slow ones
// all stay on the stream, so each cadence can be read on its own. A ping is never sent before its tick
// (ts >= k × period), and none is skipped: the test waits until each path has its count.
TEST(SessionWriter, TwoPingsAtStartThenEachOnItsOwnGrid) {
    // Periods of a second and more: on a loaded machine the writer's first turn came 308 ms after the start.
    constexpr auto kFast = 1000ms;
    constexpr auto kSlow = 5000ms;
    constexpr std::size_t kFastWanted = 11;  // ticks 0 .. 10000 ms
    constexpr std::size_t kSlowWanted = 3;   // ticks 0, 5000, 10000 ms

    std::array<std::uint8_t, 32> stream_key{}, direct_key{};
    stream_key.fill(1);
    direct_key.fill(2);
    std::shared_ptr<qv::testing::MemoryLink> link;
    auto [host_end, viewer_end] = qv::testing::MemoryLink::make(link);

    auto [switch_tx, switch_rx] = common::make_bounded_queue<DirectSender>(kSwitchOverCapacity);
    auto [control_tx, control_rx] = common::make_bounded_queue<common::WireMsg>(kControlCapacity);
    auto [outgoing_sender, outgoing_rx] = make_outgoing_queue();
    std::optional<OutgoingSender> outgoing_tx(std::move(outgoing_sender));
    auto [ack_tx, ack_rx] = common::make_bounded_queue<std::uint64_t>(kAckCapacity);
    auto [records_tx, records_rx] = common::make_bounded_queue<common::Bytes>(256);
    ASSERT_EQ(switch_tx.try_send(DirectSender{common::new_record_cipher(direct_key), std::move(records_tx)}),
              common::TrySend::Sent);

    asio::io_context io;
    const Clock::time_point session_start = Clock::now();
    asio::co_spawn(
        io,
        run_session_writer(
            std::move(viewer_end.writer), common::new_record_cipher(stream_key), session_start,
            WriterQueues{std::move(switch_rx), std::move(control_rx), std::move(outgoing_rx), std::move(ack_rx)},
            WriterPeriods{kFast, kSlow}),
        asio::detached);

    std::vector<std::uint64_t> on_stream, on_direct;
    auto host = [&]() -> asio::awaitable<void> {
        common::RecordCipher stream_open = common::new_record_cipher(stream_key);
        while (on_stream.size() < kSlowWanted) {
            auto msg = co_await common::read_secure_message(*host_end.reader, stream_open, common::kMaxBlob);
            if (!msg) co_return;
            on_stream.push_back(ts_of(*msg));
        }
    };
    auto direct = [&]() -> asio::awaitable<void> {
        common::RecordCipher direct_open = common::new_record_cipher(direct_key);
        while (on_direct.size() < kFastWanted) {
            auto got = co_await common::recv(records_rx);
            if (got.status != common::QueueStatus::Item) co_return;
            auto plain = common::e2e_open(direct_open, *got.item);
            if (!plain) co_return;
            auto msg = common::decode_message(*plain);
            if (!msg) co_return;
            on_direct.push_back(ts_of(*msg));
        }
    };
    asio::co_spawn(io, host(), asio::detached);
    asio::co_spawn(io, direct(), asio::detached);
    const Clock::time_point deadline = Clock::now() + 60s;
    while ((on_stream.size() < kSlowWanted || on_direct.size() < kFastWanted) && Clock::now() < deadline) {
        io.run_one_for(100ms);
    }
    ASSERT_EQ(on_stream.size(), kSlowWanted);
    ASSERT_EQ(on_direct.size(), kFastWanted);

    // The two at start: one on each path, before either period has run out.
    EXPECT_LT(on_direct[0], std::uint64_t(kFast / 1ms));
    EXPECT_LT(on_stream[0], std::uint64_t(kFast / 1ms));
    for (std::size_t k = 0; k < kFastWanted; ++k) EXPECT_GE(on_direct[k], k * (kFast / 1ms)) << k;
    for (std::size_t k = 0; k < kSlowWanted; ++k) EXPECT_GE(on_stream[k], k * (kSlow / 1ms)) << k;

    // Closing the window's queue ends the writer, which then leaves the stream: the host reads its end.
    outgoing_tx.reset();
    bool ended = false;
    auto until_end = [&]() -> asio::awaitable<void> {
        common::RecordCipher stream_open = common::new_record_cipher(stream_key);
        stream_open.set_counter_for_testing(kSlowWanted);
        for (;;) {
            auto msg = co_await common::read_secure_message(*host_end.reader, stream_open, common::kMaxBlob);
            if (!msg) break;
        }
        ended = true;
    };
    asio::co_spawn(io, until_end(), asio::detached);
    const Clock::time_point end_deadline = Clock::now() + 30s;
    while (!ended && Clock::now() < end_deadline) io.run_one_for(100ms);
    EXPECT_TRUE(ended);
}

// A direct path whose data loop has gone: the message that finds it gone, and every later one, go on the stream.
TEST(SessionWriter, FallsBackToTheStreamWhenTheDirectPathIsGone) {
    std::array<std::uint8_t, 32> stream_key{}, direct_key{};
    stream_key.fill(3);
    direct_key.fill(4);
    std::shared_ptr<qv::testing::MemoryLink> link;
    auto [host_end, viewer_end] = qv::testing::MemoryLink::make(link);
    auto [switch_tx, switch_rx] = common::make_bounded_queue<DirectSender>(kSwitchOverCapacity);
    auto [control_tx, control_rx] = common::make_bounded_queue<common::WireMsg>(kControlCapacity);
    auto [outgoing_tx, outgoing_rx] = make_outgoing_queue();
    auto [ack_tx, ack_rx] = common::make_bounded_queue<std::uint64_t>(kAckCapacity);
    {
        auto [records_tx, records_rx] = common::make_bounded_queue<common::Bytes>(256);
        ASSERT_EQ(switch_tx.try_send(DirectSender{common::new_record_cipher(direct_key), std::move(records_tx)}),
                  common::TrySend::Sent);
    }  // the data loop's end goes here
    ASSERT_EQ(ack_tx.try_send(7), common::TrySend::Sent);

    asio::io_context io;
    asio::co_spawn(io,
                   run_session_writer(std::move(viewer_end.writer), common::new_record_cipher(stream_key), Clock::now(),
                                      WriterQueues{std::move(switch_rx), std::move(control_rx), std::move(outgoing_rx),
                                                   std::move(ack_rx)},
                                      WriterPeriods{100ms, 10s}),
                   asio::detached);
    std::vector<common::WireMsg> got;
    auto host = [&]() -> asio::awaitable<void> {
        common::RecordCipher open = common::new_record_cipher(stream_key);
        while (got.size() < 5) {
            auto msg = co_await common::read_secure_message(*host_end.reader, open, common::kMaxBlob);
            if (!msg) co_return;
            got.push_back(std::move(*msg));
        }
    };
    asio::co_spawn(io, host(), asio::detached);
    const Clock::time_point deadline = Clock::now() + 30s;
    while (got.size() < 5 && Clock::now() < deadline) io.run_one_for(100ms);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], common::WireMsg(common::wire::Ack{7}));
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_TRUE(wire_json(got[i]).starts_with(R"({"t":"ping","ts":)"));
}

// The reader hands on what it read in order, then exactly one error item (its outermost text), and ends.
TEST(SessionReader, OneErrorItemThenTheEnd) {
    std::array<std::uint8_t, 32> key{};
    key.fill(5);
    std::shared_ptr<qv::testing::MemoryLink> link;
    auto [host_end, viewer_end] = qv::testing::MemoryLink::make(link);
    auto [inbound_tx, inbound_rx] = common::make_bounded_queue<InboundItem>(kInboundCapacity);
    asio::io_context io;
    asio::co_spawn(
        io, run_session_reader(std::move(viewer_end.reader), common::new_record_cipher(key), std::move(inbound_tx)),
        asio::detached);
    auto host = [&]() -> asio::awaitable<void> {
        common::RecordCipher seal = common::new_record_cipher(key);
        const common::WireMsg first{common::wire::Ack{1}};
        const common::WireMsg second{common::wire::Ack{2}};
        (void)co_await common::write_secure_message(*host_end.writer, seal, first);
        (void)co_await common::write_secure_message(*host_end.writer, seal, second);
        const common::Bytes forged(40, 0x5a);
        (void)co_await common::write_blob(*host_end.writer, forged);
        (void)co_await common::write_secure_message(*host_end.writer, seal, first);
    };
    asio::co_spawn(io, host(), asio::detached);
    std::vector<InboundItem> items;
    bool closed = false;
    const Clock::time_point deadline = Clock::now() + 30s;
    while (!closed && Clock::now() < deadline) {
        io.run_one_for(50ms);
        for (;;) {
            auto got = inbound_rx.try_recv();
            if (got.status == common::QueueStatus::Closed) closed = true;
            if (got.status != common::QueueStatus::Item) break;
            items.push_back(std::move(*got.item));
        }
    }
    EXPECT_TRUE(closed);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::get<common::WireMsg>(items[0]), common::WireMsg(common::wire::Ack{1}));
    EXPECT_EQ(std::get<common::WireMsg>(items[1]), common::WireMsg(common::wire::Ack{2}));
    ASSERT_TRUE(std::holds_alternative<InboundError>(items[2]));
    EXPECT_FALSE(std::get<InboundError>(items[2]).text.empty());
    EXPECT_EQ(std::get<InboundError>(items[2]).text.find(": "), std::string::npos)
        << std::get<InboundError>(items[2]).text;
}

}  // namespace
}  // namespace qv::testing
