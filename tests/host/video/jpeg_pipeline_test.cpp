/*
 * Checks the JPEG side of the host without a display. A scripted capture function hands the
 * pipeline one picture at a time, and each test runs single cycles in its own thread, then reads
 * the published frame from a receiver without waiting. The receiver is subscribed before the cycle
 * it is to observe, and a new subscription itself asks for a refresh. The last two tests leave the
 * pipeline out and compare the encoder's files directly.
 */
#include <gtest/gtest.h>

#include "host/convert/convert.hpp"
#include "host/video/jpeg_pipeline.hpp"
#include "tests/support/fake_display.hpp"
#include "tests/support/video_decode.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// Every byte, the fourth of each pixel included, gets the same shade, so the channel order cannot
// matter. Rows have no padding: a width of 1920 gives a stride of 7680 bytes and, at 1080 rows,
// 8,294,400 bytes.
std::shared_ptr<const CapturedFrame> plain(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
    auto f = std::make_shared<CapturedFrame>();
    f->width = w;
    f->height = h;
    f->stride = std::uint64_t{w} * 4;
    f->pixels.assign(f->stride * h, shade);
    return f;
}

class JpegPipelineTest : public ::testing::Test {
protected:
    ScopedEnv pattern{"QV_TEST_PATTERN", nullptr};
    ScopedEnv fps{"QV_JPEG_FPS", "20"};
    FrameSender sender{kJpegChannelCapacity};
    std::shared_ptr<const CapturedFrame> next;  // what the next capture returns; null: unchanged
    int calls = 0;
    // Stays last: its capture function uses next and calls through this, and it sends through
    // sender. Members are built in order and destroyed in reverse, so all three outlive it.
    JpegPipeline pipeline{sender, [this](CaptureState&) -> common::Expected<std::shared_ptr<const CapturedFrame>> {
                              ++calls;
                              // Hands the picture out once and leaves null behind, so the
                              // following cycle sees an unchanged screen unless the test sets next
                              // again.
                              return std::exchange(next, nullptr);
                          }};

    void SetUp() override {
        // The size cases below count on the Balanced limit of 1280 pixels for JPEG width.
        set_quality(QualityPreset::Balanced);
        jpeg_refresh_request = false;
    }

    // Takes at most one frame and returns null if the cycle published nothing. A frame left unread
    // by an earlier cycle would come out first.
    std::shared_ptr<const EncodedFrame> cycle(FrameReceiver& rx) {
        pipeline.run_cycle();
        return rx.try_recv().item;
    }
};

TEST_F(JpegPipelineTest, PublishesBaselineFilesAtTheTargetSize) {
    auto rx = sender.subscribe();
    // 1920 is over the limit, so both sides shrink by 1280/1920: 1080 becomes 720. The other two
    // fit and keep their scale, but odd sides drop to the even number below: 1001x333 gives
    // 1000x332.
    const struct {
        std::uint32_t w, h, want_w, want_h;
    } cases[] = {{1920, 1080, 1280, 720}, {640, 480, 640, 480}, {1001, 333, 1000, 332}};
    std::uint64_t seq = 0;
    for (const auto& c : cases) {
        next = plain(c.w, c.h, static_cast<std::uint8_t>(c.w));
        auto frame = cycle(rx);
        ASSERT_TRUE(frame);
        // Published frames are numbered from 1 without gaps; the source size changes between
        // cases, but the count goes on.
        EXPECT_EQ(frame->seq, ++seq);
        EXPECT_TRUE(frame->key);
        EXPECT_TRUE(frame->jpeg);
        EXPECT_EQ(frame->width, c.want_w);
        EXPECT_EQ(frame->height, c.want_h);
        EXPECT_EQ(frame->source_width, c.w);
        EXPECT_EQ(frame->source_height, c.h);
        const auto header = read_jpeg(frame->data);
        EXPECT_TRUE(header.decodes);
        EXPECT_EQ(header.width, static_cast<int>(c.want_w));
        EXPECT_EQ(header.height, static_cast<int>(c.want_h));
        EXPECT_EQ(header.subsampling, TJSAMP_444);
        EXPECT_TRUE(is_baseline_jpeg(frame->data));
    }
}

TEST_F(JpegPipelineTest, RefreshesResendTheLastPictureOnAStaticScreen) {
    auto first = sender.subscribe();
    next = plain(64, 48, 100);
    ASSERT_TRUE(cycle(first));
    EXPECT_FALSE(cycle(first));  // unchanged: nothing

    jpeg_refresh_request = true;
    auto second = sender.subscribe();  // a new viewer: refresh now, the request waits
    auto joined = cycle(second);
    ASSERT_TRUE(joined);
    // A resent picture takes a new number, although its content is that of frame 1.
    EXPECT_EQ(joined->seq, 2u);
    EXPECT_TRUE(jpeg_refresh_request);
    auto requested = cycle(second);  // the pending request is served in the next cycle
    ASSERT_TRUE(requested);
    EXPECT_EQ(requested->seq, 3u);
    EXPECT_FALSE(jpeg_refresh_request);
    EXPECT_FALSE(cycle(second));
}

TEST_F(JpegPipelineTest, RefreshWithoutAnyPictureIsDropped) {
    auto rx = sender.subscribe();
    EXPECT_FALSE(cycle(rx));  // the new viewer's refresh finds nothing to resend
    jpeg_refresh_request = true;
    EXPECT_FALSE(cycle(rx));
    // The request is used up even though nothing could be sent; it does not wait for a first
    // picture.
    EXPECT_FALSE(jpeg_refresh_request);
    EXPECT_EQ(calls, 2);
}

TEST(EncodeJpeg, QualityChangesTheFile) {
    std::vector<std::uint8_t> rgb(64 * 64 * 3);
    // Uneven content, with values from 0 to 250, gives the quality setting detail to discard; a
    // flat picture would hardly differ in size.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 31 % 251);
    auto low = encode_jpeg(rgb.data(), 64, 64, 35);
    auto high = encode_jpeg(rgb.data(), 64, 64, 90);
    ASSERT_TRUE(low);
    ASSERT_TRUE(high);
    EXPECT_LT(low->size(), high->size());
    EXPECT_TRUE(read_jpeg(*high).decodes);
}

// The pipeline hands unscaled pictures to the encoder in their own byte order: the file must be the
// one our RGB pass would have given.
TEST(EncodeJpeg, CapturedPixelsInEitherOrderGiveTheSameFileAsTheirRgb) {
    // One encoder serves both byte orders and both entry points, so anything carried over from an
    // earlier call would show up as a different file.
    JpegEncoder encoder;
    for (const bool rgba : {true, false}) {
        CapturedFrame frame;
        frame.width = 48;
        frame.height = 30;
        frame.stride = 48 * 4;
        frame.rgba = rgba;
        frame.pixels.resize(frame.stride * frame.height);
        for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
            frame.pixels[i] = static_cast<std::uint8_t>(i * 37 % 253);
        }
        // The target size equals the source size, so this pass only reorders the channels and does
        // not scale.
        const auto rgb = convert_to_rgb(frame, frame.width, frame.height);
        auto direct = encoder.encode_frame(frame, 80);
        auto through_rgb = encoder.encode_rgb(rgb.data(), frame.width, frame.height, 80);
        ASSERT_TRUE(direct);
        ASSERT_TRUE(through_rgb);
        EXPECT_EQ(*direct, *through_rgb) << "rgba " << rgba;
        EXPECT_EQ(*through_rgb, *encode_jpeg(rgb.data(), frame.width, frame.height, 80));
    }
}

}  // namespace
}  // namespace qv::testing
