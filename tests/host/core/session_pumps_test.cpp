/*
 * Runs the session's outgoing writer and the incoming direct-path pump against in-memory queues
 * and streams. The writer takes messages from five queues, seals them and sends them on the
 * connection, or over a direct path once one is handed to it. The test owns the io_context and
 * runs it for short periods on its own thread, so coroutines make progress only inside those runs.
 * Each test therefore queues something, runs the context and then looks at the other end.
 */
#include "host/core/session_pumps.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "host/video/video_frames.hpp"
#include "tests/support/memory_stream.hpp"

namespace qv::testing {
namespace {

namespace asio = boost::asio;
using common::Bytes;
using common::WireMsg;

// Two calls with the same seed give a matching pair, one to seal and one to open. Different seeds
// tell the routes apart: 1 is the connection, 2 the outgoing direct path and 3 the incoming one.
common::RecordCipher cipher(std::uint8_t seed) {
    std::array<std::uint8_t, 32> key{};
    key[0] = seed;
    return common::new_record_cipher(key);
}

// The writer with its sources held by the test and its connection in memory.
class WriterRig {
public:
    // The sending ends stay with the rig and the receiving ends move into the writer, so a test
    // plays the part of every source.
    WriterRig() {
        auto [handoff_tx, handoff_rx] = common::make_bounded_queue<host::DirectPathSender>(2);
        auto [control_tx, control_rx] = common::make_bounded_queue<std::string>(8);
        auto [audio_tx, audio_rx] = common::make_bounded_queue<WireMsg>(8);
        auto [video_tx, video_rx] = common::make_bounded_queue<WireMsg>(8);
        auto [file_tx, file_rx] = common::make_bounded_queue<WireMsg>(8);
        handoff.emplace(std::move(handoff_tx));
        control.emplace(std::move(control_tx));
        audio.emplace(std::move(audio_tx));
        video.emplace(std::move(video_tx));
        file.emplace(std::move(file_tx));
        auto [host_end, viewer_end] = MemoryLink::make(link_);
        viewer_ = std::move(viewer_end);
        // This only queues the coroutine; the writer does not start until the first run().
        asio::co_spawn(
            io,
            host::pump_session_out(std::shared_ptr<common::ByteStream>(std::move(host_end.writer)), cipher(1),
                                   host::OutSources{std::move(handoff_rx), std::move(control_rx), std::move(audio_rx),
                                                    std::move(video_rx), std::move(file_rx)}),
            asio::detached);
        // The writer has no use for the host's reading end; it is kept so that it lives as long as
        // the rig.
        keep_reader_ = std::move(host_end.reader);
    }

    // The next message the viewer reads on the connection.
    std::optional<WireMsg> read_connection() {
        std::optional<WireMsg> out;
        // The read is queued first and run() then drives both the writer and this reader. The
        // result stays empty if no message was read in that time.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto msg = co_await common::read_secure_message(*viewer_.reader, opener_, 1'000'000);
                if (msg) out.emplace(std::move(*msg));
            },
            asio::detached);
        run();
        return out;
    }
    void run() {
        // A context that ran out of work stays stopped, and without restart the next run_for would
        // return at once.
        io.restart();
        io.run_for(std::chrono::milliseconds(200));
    }

    // Declared first and so destroyed last: the queues and streams below go away while the context
    // still exists.
    asio::io_context io;
    std::optional<common::QueueSender<host::DirectPathSender>> handoff;
    std::optional<common::QueueSender<std::string>> control;
    std::optional<common::QueueSender<WireMsg>> audio;
    std::optional<common::QueueSender<WireMsg>> video;
    std::optional<common::QueueSender<WireMsg>> file;

private:
    std::shared_ptr<MemoryLink> link_;
    StreamEnds viewer_;
    std::unique_ptr<common::ByteStream> keep_reader_;
    // One cipher serves every read, so successive messages are opened in the order the writer
    // sealed them.
    common::RecordCipher opener_ = cipher(1);
};

TEST(SessionWriterTest, SendsOverTheDirectPathWhileItLasts) {
    WriterRig rig;
    auto [records_tx, records_rx] = common::make_bounded_queue<Bytes>(64);
    ASSERT_EQ(rig.handoff->try_send(host::DirectPathSender{cipher(2), std::move(records_tx)}), common::TrySend::Sent);
    // The writer has to take the direct path before the message is queued; with both waiting at
    // once, the test would depend on which it picks first.
    rig.run();
    ASSERT_EQ(rig.control->try_send(R"({"t":"hello"})"), common::TrySend::Sent);
    rig.run();
    auto sealed = records_rx.try_recv();
    ASSERT_EQ(sealed.status, common::QueueStatus::Item);
    // Opening with seed 2 shows that the record was sealed by the cipher handed over with the
    // path, not by the connection's.
    common::RecordCipher opener = cipher(2);
    auto plain = common::e2e_open(opener, *sealed.item);
    ASSERT_TRUE(plain);
    auto msg = common::decode_message(*plain);
    ASSERT_TRUE(msg);
    ASSERT_TRUE(std::holds_alternative<common::wire::Json>(*msg));
    EXPECT_EQ(std::get<common::wire::Json>(*msg).text, R"({"t":"hello"})");
}

// The writer learns that the path is gone only when it tries to send. The message in its hands
// must then go out on the connection, so frame 41 arrives there instead of being lost.
TEST(SessionWriterTest, FallsBackWithTheSameMessageAndAsksForAKeyPicture) {
    WriterRig rig;
    auto [records_tx, records_rx] = common::make_bounded_queue<Bytes>(64);
    ASSERT_EQ(rig.handoff->try_send(host::DirectPathSender{cipher(2), std::move(records_tx)}), common::TrySend::Sent);
    rig.run();
    { auto gone = std::move(records_rx); }  // the path ended
    // The request flag is shared by the process, so it is cleared to make sure that the fallback
    // is what sets it.
    host::h264_keyframe_request.store(false);
    common::VideoFrame frame;
    frame.seq = 41;
    frame.width = 2;
    frame.height = 2;
    frame.codec = common::VideoCodec::H264;
    frame.data = Bytes{0, 0, 0, 1, 0x41};
    ASSERT_EQ(rig.video->try_send(WireMsg{frame}), common::TrySend::Sent);
    auto got = rig.read_connection();
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<common::VideoFrame>(*got));
    EXPECT_EQ(std::get<common::VideoFrame>(*got).seq, 41u);
    EXPECT_TRUE(host::h264_keyframe_request.load());

    // A later message takes the connection as well, without any new handoff: the fallback lasts.
    ASSERT_EQ(rig.control->try_send(R"({"t":"next"})"), common::TrySend::Sent);
    auto next = rig.read_connection();
    ASSERT_TRUE(next);
    ASSERT_TRUE(std::holds_alternative<common::wire::Json>(*next));
}

// The done handle carries no value. Empty means that the pump is running, and Closed that it has
// ended or, for a second start, that none was started.
TEST(DirectInStarterTest, HandleCompletesWhenThePumpEndsAndASecondStartDoesNothing) {
    asio::io_context io;
    auto [inbound_tx, inbound_rx] = common::make_bounded_queue<WireMsg>(8);
    host::DirectInPumpStarter start = host::make_direct_in_starter(io.get_executor(), std::move(inbound_tx));
    auto [records_tx, records_rx] = common::make_bounded_queue<Bytes>(8);
    host::InboundPumpDone done = start(std::move(records_rx), cipher(3));
    // other_tx stays alive to the end of the test, so the second handle cannot be closed because
    // its queue ended.
    auto [other_tx, other_rx] = common::make_bounded_queue<Bytes>(8);
    host::InboundPumpDone second = start(std::move(other_rx), cipher(3));
    EXPECT_EQ(second.try_recv().status, common::OneShotStatus::Closed);

    common::RecordCipher sealer = cipher(3);
    const Bytes encoded = common::encode_message(WireMsg{common::wire::Json{R"({"t":"ping"})"}});
    ASSERT_EQ(records_tx.try_send(*common::e2e_seal(sealer, encoded)), common::TrySend::Sent);
    io.run_for(std::chrono::milliseconds(100));
    auto msg = inbound_rx.try_recv();
    ASSERT_EQ(msg.status, common::QueueStatus::Item);
    // One message has passed through, yet the pump goes on for as long as the record queue has a
    // sender.
    EXPECT_EQ(done.try_recv().status, common::OneShotStatus::Empty);

    { auto end = std::move(records_tx); }
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(done.try_recv().status, common::OneShotStatus::Closed);
}

}  // namespace
}  // namespace qv::testing
