// The encoder threads end to end on the test pattern (no display needed). Each test runs in a process
// of its own, so the threads it starts do not meet another test's.
#include <gtest/gtest.h>

#include <thread>

#include "host/video/encoder_threads.hpp"
#include "tests/support/fake_display.hpp"
#include "tests/support/video_decode.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

using namespace std::chrono_literals;

// The next picture; `lagged` is set when pictures were lost before it (a receiver that fell behind).
std::shared_ptr<const EncodedFrame> wait_for_frame(FrameReceiver& rx, bool* lagged = nullptr) {
    for (int i = 0; i < 1000; ++i) {
        auto got = rx.try_recv();
        if (got.status == common::BroadcastStatus::Item) return got.item;
        if (got.status == common::BroadcastStatus::Lagged && lagged) *lagged = true;
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

TEST(EncoderThreads, H264ThreadPublishesTheTestPatternStartingWithAKeyPicture) {
    ScopedEnv pattern("QV_TEST_PATTERN", "1");
    ScopedEnv quality("QV_QUALITY", "fast");  // 1280 wide: the pattern is not scaled
    // Slow enough that a test thread the loaded machine keeps waiting does not fall more than the
    // channel's four pictures behind, and so miss the key picture.
    ScopedEnv fps("QV_FPS", "5");
    auto sender = start_h264_thread();
    ASSERT_TRUE(sender) << sender.error().full_text();
    auto again = start_h264_thread();
    ASSERT_TRUE(again);
    auto rx = sender->subscribe();
    EXPECT_EQ(again->receiver_count(), 1u);  // the same channel

    auto first = wait_for_frame(rx);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->key);
    // Three pictures in a row from a key picture. A test thread that a loaded machine kept waiting past
    // the channel's pictures misses some and cannot decode what follows: it asks for a key picture, as a
    // session does, and starts again from there.
    std::vector<std::shared_ptr<const EncodedFrame>> run{first};
    for (int tries = 0; run.size() < 3 && tries < 20; ++tries) {
        bool lagged = false;
        auto frame = wait_for_frame(rx, &lagged);
        ASSERT_TRUE(frame);
        if (lagged) {
            run.clear();
            h264_keyframe_request.store(true);
        }
        if (run.empty() && !frame->key) continue;
        run.push_back(frame);
    }
    ASSERT_EQ(run.size(), 3u);
    H264Decoder decoder;
    std::vector<std::uint8_t> stream;
    for (const auto& frame : run) {
        EXPECT_EQ(frame->width, 1280u);
        EXPECT_EQ(frame->height, 720u);
        EXPECT_EQ(decoder.decode(frame->data), (DecodedSize{1280, 720}));
        stream.insert(stream.end(), frame->data.begin(), frame->data.end());
    }
    if (auto probe = ffprobe_h264(stream)) {
        EXPECT_EQ(*probe, "1280,720,3");
    }
}

TEST(EncoderThreads, JpegThreadPublishesTheTestPattern) {
    ScopedEnv pattern("QV_TEST_PATTERN", "1");
    ScopedEnv quality("QV_QUALITY", "fast");
    auto sender = start_jpeg_thread();
    ASSERT_TRUE(sender) << sender.error().full_text();
    auto rx = sender->subscribe();
    auto frame = wait_for_frame(rx);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->jpeg);
    EXPECT_EQ(frame->width, 960u);
    EXPECT_EQ(frame->height, 540u);
    EXPECT_EQ(frame->source_width, 1280u);
    const auto header = read_jpeg(frame->data);
    EXPECT_TRUE(header.decodes);
    EXPECT_EQ(header.width, 960);
}

}  // namespace
}  // namespace qv::testing
