/*
 * Checks the H.264 side of the host, from the parts that decide rate, level and timing up to the
 * whole pipeline. Scripted screens stand in for the display: the pipeline calls the capture
 * function, encodes what it returns and publishes to a channel the tests subscribe to. The first
 * pipeline tests run one cycle at a time on the test's own thread, the last ones run the loop on a
 * second thread. The key picture request and the congestion count are globals shared with the
 * pipeline, so the fixtures clear them before each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/video/h264_pipeline.hpp"
#include "tests/support/fake_display.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/video_decode.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

using namespace std::chrono_literals;

// ---- Bitrate adaptation

TEST(BitrateControl, CutsWhileCongestedAndRecoversSlowly) {
    const auto t0 = SteadyClock::time_point{} + 1000s;
    BitrateControl control(t0);
    std::atomic<std::uint32_t> congestion{0};
    const std::uint32_t base = 8'000'000;
    struct Step {
        std::chrono::milliseconds at;
        std::uint32_t events;  // congestion reported before this step
        std::uint32_t want;
    };
    // Each cut multiplies the rate by 0.7 until the floor: 1,920,800 * 0.7 = 1,344,560 is raised
    // to 20 % of 8,000,000. The cut at 6000 ms changes nothing in the rate but still restarts the
    // 6 s wait, so the first raise comes at 13000 ms, to 1,600,000 * 1.15 = 1,840,000. After that
    // every check a second apart may raise again.
    const Step steps[] = {
        {0ms, 0, 8'000'000},     {500ms, 3, 8'000'000},  // under a second since the check: the count waits
        {1000ms, 0, 5'600'000},                          // one second with congestion: 70 %
        {2000ms, 1, 3'920'000},  {3000ms, 1, 2'744'000},
        {4000ms, 1, 1'920'800},  {5000ms, 1, 1'600'000},  // floor: 20 %
        {6000ms, 1, 1'600'000},  {7000ms, 0, 1'600'000},  // 1 s after the last cut
        {12000ms, 0, 1'600'000},                          // exactly 6 s after the last cut: not yet
        {12500ms, 0, 1'600'000},                          // under a second since the last check
        {13000ms, 0, 1'840'000},                          // more than 6 s: +15 %
        {14000ms, 0, 2'116'000}, {14900ms, 0, 2'116'000},
    };
    for (const Step& s : steps) {
        // Added to, not set: events that arrive between two checks must stay in the counter until
        // a check takes them, as the 3 from 500 ms do until 1000 ms.
        congestion += s.events;
        const std::uint32_t got = control.target(base, t0 + s.at, congestion);
        // The factor is a float, so the product can be off by a bit or two per second.
        EXPECT_NEAR(static_cast<double>(got), s.want, 2.0) << s.at.count() << " ms";
    }
    control.reset();
    // No time has passed since the last step, so the full rate can only come from the reset.
    EXPECT_EQ(control.target(base, t0 + 14900ms, congestion), base);
}

TEST(BitrateControl, NeverBelow300kAndRecoversToTheFullRate) {
    const auto t0 = SteadyClock::time_point{} + 1000s;
    BitrateControl control(t0);
    std::atomic<std::uint32_t> congestion{0};
    for (int s = 1; s <= 10; ++s) {
        congestion = 1;
        control.target(1'000'000, t0 + std::chrono::seconds(s), congestion);
    }
    // A fifth of 1,000,000 would be 200,000, so the absolute floor of 300,000 applies. The factor
    // itself stays at 0.2, and recovery starts from there.
    EXPECT_EQ(control.target(1'000'000, t0 + 10s, congestion), 300'000u);
    EXPECT_FLOAT_EQ(control.factor(), 0.2f);
    // The last cut was at 10 s, so 17 s is the first check here that may raise. From 0.2 it takes
    // twelve raises of 15 % to pass 1, which is reached at 28 s; the later checks show that the
    // factor stops at the full rate.
    for (int s = 17; s < 40; ++s) control.target(1'000'000, t0 + std::chrono::seconds(s), congestion);
    EXPECT_EQ(control.target(1'000'000, t0 + 40s, congestion), 1'000'000u);
    EXPECT_EQ(congestion.load(), 0u);
}

TEST(H264Level, AboveTenEightyIsLevelFiveOne) {
    // 1088 is 1080 rounded up to whole blocks of 16 lines, so both heights must give the same
    // level. 1922 is the next even width above the limit.
    EXPECT_EQ(h264_level_for(1920, 1080), 41);
    EXPECT_EQ(h264_level_for(1920, 1088), 41);
    EXPECT_EQ(h264_level_for(3840, 2160), 51);
    EXPECT_EQ(h264_level_for(1922, 1088), 51);
}

// A scripted clock: each sleep overruns by 2 ms, and the capture and encoding of a cycle take 5 ms.
TEST(FramePacer, HoldsTheRateThoughSleepsOverrun) {
    FramePacer pacer;
    const auto interval = std::chrono::microseconds(33'333);
    SteadyClock::time_point now{};
    const SteadyClock::time_point first = now;
    EXPECT_EQ(pacer.wait(now, interval), SteadyClock::duration::zero());  // the first cycle starts at once
    for (int cycle = 1; cycle <= 300; ++cycle) {
        now += 5ms;
        // The wait runs up to a planned start, not for a fixed time. Cycle 1 asks at 5 ms and
        // waits 28.333 ms, wakes at 35.333 ms, and cycle 2 then waits only until 66.666 ms.
        // Counting from each late wake-up would add the 2 ms every time.
        const auto wait = pacer.wait(now, interval);
        ASSERT_GT(wait, SteadyClock::duration::zero()) << cycle;
        now += wait + 2ms;
    }
    // 300 intervals after the first start, give or take the last overrun: 30 cycles a second, not 28.
    EXPECT_GE(now - first, 300 * interval);
    EXPECT_LE(now - first, 300 * interval + 2ms);
}

TEST(FramePacer, LateCycleCountsFromItsStartWithoutABurst) {
    FramePacer pacer;
    const auto interval = std::chrono::microseconds(33'333);
    SteadyClock::time_point now{};
    (void)pacer.wait(now, interval);
    now += 100ms;  // a stall of three intervals
    // The planned start was at 33.333 ms, so this cycle runs at once and its own start at 100 ms
    // becomes the new base. The starts missed in between are not made up.
    EXPECT_EQ(pacer.wait(now, interval), SteadyClock::duration::zero());
    now += 5ms;
    EXPECT_EQ(pacer.wait(now, interval), interval - 5ms);  // a whole interval after the late start
    // A shorter interval (a preset with more pictures a second) counts from the cycle before.
    now += interval - 5ms + 1ms;
    // The cycle before was planned for 133.333 ms and it is now 134.333 ms. With 10 ms the next
    // start is 143.333 ms, 9 ms away.
    EXPECT_EQ(pacer.wait(now, 10ms), 9ms);
}

// ---- Pipeline on scripted pictures

std::shared_ptr<const CapturedFrame> scene(std::uint32_t w, std::uint32_t h, std::uint32_t t) {
    auto f = std::make_shared<CapturedFrame>();
    f->width = w;
    f->height = h;
    f->stride = std::uint64_t{w} * 4;
    f->pixels.resize(f->stride * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &f->pixels[y * f->stride + x * 4];
            // An 8 x 8 box moves two pixels per step and wraps before it would leave the picture:
            // at width 160 it starts at column 6 for t = 3 and is back at 0 for t = 76. The width
            // must be more than 8, or the remainder divides by zero or the subtraction wraps.
            const bool box = x >= 2 * t % (w - 8) && x < 2 * t % (w - 8) + 8 && y >= 10 && y < 18;
            p[0] = box ? 255 : static_cast<std::uint8_t>(x);
            p[1] = box ? 255 : static_cast<std::uint8_t>(y);
            p[2] = 90;
            p[3] = 255;
        }
    }
    return f;
}

// Hands out a new scene each call unless told the screen is static; counts the calls.
struct ScriptedScreen {
    std::uint32_t width = 160;
    std::uint32_t height = 120;
    std::uint32_t t = 0;
    bool still = false;
    bool fail = false;
    int calls = 0;

    CaptureFunction function() {
        // The function keeps a pointer to this object, so the screen must stay in place for as
        // long as the pipeline may call it. Tests change the fields between cycles to steer the
        // next capture.
        return [this](CaptureState&) -> common::Expected<std::shared_ptr<const CapturedFrame>> {
            // Counted before the outcome is chosen, so failed and unchanged captures count too. A
            // failure takes precedence over a still screen, and t moves on only when a scene is
            // handed out.
            ++calls;
            if (fail) return common::Error("grab refused");
            if (still) return std::shared_ptr<const CapturedFrame>();
            return scene(width, height, t++);
        };
    }
};

class H264PipelineTest : public ::testing::Test {
protected:
    ScopedEnv pattern{"QV_TEST_PATTERN", nullptr};
    ScopedEnv fps{"QV_FPS", "60"};
    FrameSender sender{kH264ChannelCapacity};
    ScriptedScreen screen;
    // Declared last because it is built from the sender and the screen; it is also destroyed
    // first, while both still exist.
    H264Pipeline pipeline{sender, screen.function()};

    void SetUp() override {
        h264_keyframe_request = false;
        congestion_count = 0;
    }

    // Runs one cycle and gives what it published, if anything.
    std::shared_ptr<const EncodedFrame> cycle(FrameReceiver& rx) {
        pipeline.run_cycle();
        auto got = rx.try_recv();
        // Each cycle is read right away, so the channel never fills up; a lag here would mean that
        // one cycle published more than the channel holds.
        EXPECT_NE(got.status, common::BroadcastStatus::Lagged);
        return got.item;
    }
};

TEST_F(H264PipelineTest, IdleWithoutViewersCapturesNothing) {
    pipeline.run_cycle();
    EXPECT_EQ(screen.calls, 0);
    EXPECT_EQ(pipeline.encoder_opens(), 0u);
}

TEST_F(H264PipelineTest, FirstPictureIsAKeyPictureThatDecodersRead) {
    // Subscribing comes before the first cycle, since a pipeline without viewers does not capture.
    auto rx = sender.subscribe();
    std::vector<std::uint8_t> stream;
    H264Decoder decoder;
    for (int i = 0; i < 5; ++i) {
        const auto before = std::chrono::steady_clock::now();
        auto frame = cycle(rx);
        ASSERT_TRUE(frame);
        // Pacing sleeps come first: the capture instant lies within the cycle, not at its start.
        EXPECT_GE(frame->captured_at, before);
        EXPECT_LE(frame->captured_at, std::chrono::steady_clock::now());
        EXPECT_EQ(frame->seq, static_cast<std::uint64_t>(i + 1));
        // One decoder reads all five pictures in order, because those after the key picture build
        // on the ones before them.
        EXPECT_EQ(frame->key, i == 0);
        EXPECT_FALSE(frame->jpeg);
        EXPECT_EQ(frame->width, 160u);
        EXPECT_EQ(frame->height, 120u);
        EXPECT_EQ(frame->source_width, 160u);
        ASSERT_GE(frame->data.size(), 4u);
        EXPECT_EQ(frame->data[0], 0);
        // A zero in the third byte tells the four-byte start code 00 00 00 01 from the three-byte
        // one, which has its 1 there.
        EXPECT_EQ(frame->data[2], 0);
        EXPECT_EQ(decoder.decode(frame->data), (DecodedSize{160, 120})) << i;
        stream.insert(stream.end(), frame->data.begin(), frame->data.end());
    }
    if (auto probe = ffprobe_h264(stream)) {
        EXPECT_EQ(*probe, "160,120,5");
    }
}

TEST_F(H264PipelineTest, KeyPictureRequestGivesExactlyOneKeyPicture) {
    auto rx = sender.subscribe();
    ASSERT_TRUE(cycle(rx)->key);
    ASSERT_FALSE(cycle(rx)->key);
    h264_keyframe_request = true;
    h264_keyframe_request = true;  // requests between two cycles collapse
    auto forced = cycle(rx);
    ASSERT_TRUE(forced);
    EXPECT_TRUE(forced->key);
    // Serving the request clears the flag; if it stayed set, every later picture would be a key
    // picture.
    EXPECT_FALSE(h264_keyframe_request);
    for (int i = 0; i < 3; ++i) {
        auto next = cycle(rx);
        ASSERT_TRUE(next);
        EXPECT_FALSE(next->key);
    }
}

TEST_F(H264PipelineTest, SizeChangeReopensTheEncoder) {
    auto rx = sender.subscribe();
    ASSERT_TRUE(cycle(rx));
    ASSERT_TRUE(cycle(rx));
    EXPECT_EQ(pipeline.encoder_opens(), 1u);
    screen.width = 97;  // odd: sent one narrower
    screen.height = 64;
    auto resized = cycle(rx);
    ASSERT_TRUE(resized);
    EXPECT_EQ(pipeline.encoder_opens(), 2u);
    // A new encoder has no earlier pictures to refer to, so its first one must be a key picture.
    // The fresh decoder below confirms that it can be read alone.
    EXPECT_TRUE(resized->key);
    EXPECT_EQ(resized->width, 96u);
    EXPECT_EQ(resized->height, 64u);
    // The source width keeps the captured 97 although only 96 columns are encoded.
    EXPECT_EQ(resized->source_width, 97u);
    H264Decoder decoder;
    EXPECT_EQ(decoder.decode(resized->data), (DecodedSize{96, 64}));
}

TEST_F(H264PipelineTest, StaticScreenSendsOneKeyPictureToANewViewerThenNothing) {
    auto first = sender.subscribe();
    ASSERT_TRUE(cycle(first));
    screen.still = true;
    EXPECT_FALSE(cycle(first));
    // The new subscription is what asks for a key picture. As the screen reports no change, the
    // pipeline encodes the picture it kept from the first cycle again.
    auto second = sender.subscribe();
    auto again = cycle(second);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->key);
    // Compares pointers: both viewers share one encoded picture, not two equal ones.
    EXPECT_EQ(first.try_recv().item, again);  // the first viewer gets the same picture
    EXPECT_FALSE(cycle(second));
    EXPECT_FALSE(cycle(second));
}

TEST_F(H264PipelineTest, RequestThatCannotBeServedIsKept) {
    ComponentLog log{"quorvane_host::video"};
    screen.fail = true;
    auto rx = sender.subscribe();
    pipeline.run_cycle();  // the new viewer's request meets a capture error
    // The flag may be cleared only when a key picture goes out. Lost here, the viewer would have
    // nothing it could start decoding from.
    EXPECT_TRUE(h264_keyframe_request);
    EXPECT_EQ(log.count("warning capture error (1): grab refused"), 1u);
    screen.fail = false;
    screen.still = true;
    pipeline.run_cycle();  // no picture yet to re-encode
    // Unlike the static screen test above, no capture has succeeded yet, so there is no kept
    // picture to fall back on.
    EXPECT_TRUE(h264_keyframe_request);
    screen.still = false;
    auto frame = cycle(rx);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->key);
}

TEST_F(H264PipelineTest, ViewersLeavingClosesTheEncoderAndANewViewerReopensIt) {
    ComponentLog log{"quorvane_host::video"};
    {
        auto rx = sender.subscribe();
        ASSERT_TRUE(cycle(rx));
    }
    EXPECT_EQ(log.count("info H.264 encoder: 160x120, 8000 kbit/s, 60 fps"), 1u);
    // The receiver went out of scope above, and this cycle is the one that notices it. The call
    // count is taken afterwards, so the next cycle must add no capture and no second idle message.
    pipeline.run_cycle();
    const int calls = screen.calls;
    pipeline.run_cycle();
    EXPECT_EQ(screen.calls, calls);
    EXPECT_EQ(log.count("info no viewers left; H.264 pipeline idle"), 1u);
    auto rx = sender.subscribe();
    auto frame = cycle(rx);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->key);
    EXPECT_EQ(pipeline.encoder_opens(), 2u);
}

TEST_F(H264PipelineTest, EncoderRefusingItsFirstPictureIsAnEncodeErrorAndTheNextPictureOpensANewOne) {
    ComponentLog log{"quorvane_host::video"};
    auto rx = sender.subscribe();
    screen.width = 200;
    screen.height = 3900;  // taller than the encoder takes
    EXPECT_FALSE(cycle(rx));
    // Opening succeeds and is logged; the size is refused only when the first picture is encoded.
    // The two must stay apart in the log, which is why the loop below looks for the open failure
    // message.
    EXPECT_EQ(log.count("info H.264 encoder: 200x3900, 8000 kbit/s, 60 fps"), 1u);
    EXPECT_EQ(log.count("warning h264 encode error: picture of 200x3900 is larger than the encoder takes"), 1u);
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("failed to open h264 encoder"), std::string::npos) << line;
    }
    screen.width = 160;
    screen.height = 120;
    auto frame = cycle(rx);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->key);
    // The refused encoder counts as one opening and its replacement as the second.
    EXPECT_EQ(pipeline.encoder_opens(), 2u);
    H264Decoder decoder;
    EXPECT_EQ(decoder.decode(frame->data), (DecodedSize{160, 120}));
}

// ---- The pipeline thread in two stages (capture and conversion beside encoding)

// A moving scene for a capture stage on its own thread; counts the calls.
struct MovingScreen {
    // Atomic because the capture stage advances both counters on its own thread while the test
    // reads the calls.
    std::atomic<std::uint32_t> t{0};
    std::atomic<int> calls{0};

    CaptureFunction function() {
        return [this](CaptureState&) -> common::Expected<std::shared_ptr<const CapturedFrame>> {
            ++calls;
            return scene(160, 120, t++);
        };
    }
};

// Waits up to `limit` for the next frame; null when none came. Frames lost to a slow test thread are
// counted in `lost`.
std::shared_ptr<const EncodedFrame> next_frame(FrameReceiver& rx, std::size_t& lost,
                                               std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto got = rx.try_recv();
        if (got.status == common::BroadcastStatus::Item) return got.item;
        if (got.status == common::BroadcastStatus::Lagged) {
            // Adds one per lag report. It goes straight back to the channel without sleeping,
            // since later frames may already be waiting there.
            ++lost;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
}

class TwoStagePipelineTest : public ::testing::Test {
protected:
    ScopedEnv pattern{"QV_TEST_PATTERN", nullptr};
    // 20 pictures a second leave 50 ms each, so a test thread has time to decode one before the
    // next arrives.
    ScopedEnv fps{"QV_FPS", "20"};
    FrameSender sender{kH264ChannelCapacity};
    MovingScreen screen;
    H264Pipeline pipeline{sender, screen.function()};

    void SetUp() override {
        h264_keyframe_request = false;
        congestion_count = 0;
    }
};

TEST_F(TwoStagePipelineTest, PicturesComeInCaptureOrderFromAKeyPictureAndRequestsAreServed) {
    auto rx = sender.subscribe();
    // Started after the subscription, so the first picture, with sequence number 1, cannot be
    // missed. When an assertion returns early, the jthread's destructor requests the stop and
    // joins before the pipeline is destroyed.
    std::jthread running([this](std::stop_token stop) { pipeline.run(stop); });
    std::size_t lost = 0;
    auto first = next_frame(rx, lost);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->key);
    EXPECT_EQ(first->seq, 1u);
    EXPECT_EQ(first->width, 160u);
    H264Decoder decoder;
    EXPECT_EQ(decoder.decode(first->data), (DecodedSize{160, 120}));
    auto previous = first;
    for (int i = 0; i < 6; ++i) {
        auto frame = next_frame(rx, lost);
        ASSERT_TRUE(frame) << i;
        EXPECT_GT(frame->seq, previous->seq);
        EXPECT_GT(frame->captured_at, previous->captured_at);
        // After any loss the decoder lacks a picture the next ones refer to, and numbers and key
        // pictures may no longer follow the plain pattern. The strict checks then stay off for the
        // rest of the loop.
        if (lost == 0) {
            EXPECT_EQ(frame->seq, previous->seq + 1);
            EXPECT_FALSE(frame->key) << frame->seq;
            EXPECT_EQ(decoder.decode(frame->data), (DecodedSize{160, 120})) << frame->seq;
        }
        previous = frame;
    }
    // A request reaches the capture stage, travels with its picture and is served by the encoder.
    h264_keyframe_request = true;
    std::shared_ptr<const EncodedFrame> forced;
    // Pictures already captured or queued when the request was made come out first, so the key
    // picture may be several frames away.
    for (int i = 0; i < 20 && !forced; ++i) {
        auto frame = next_frame(rx, lost);
        ASSERT_TRUE(frame);
        if (frame->key) forced = frame;
    }
    ASSERT_TRUE(forced);
    EXPECT_GT(forced->seq, previous->seq);

    running.request_stop();
    running.join();
    // Read after the join, when the loop has returned. The 200 ms that follow span four capture
    // intervals, in which a stage still running would raise the count.
    const int calls = screen.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(screen.calls, calls);
    // Still one opening: the forced key picture came from the running encoder, not from a reopened
    // one.
    EXPECT_EQ(pipeline.encoder_opens(), 1u);
}

TEST_F(TwoStagePipelineTest, ViewersLeavingStopTheCaptureAndCloseTheEncoderOnce) {
    ComponentLog log{"quorvane_host::video"};
    std::jthread running([this](std::stop_token stop) { pipeline.run(stop); });
    std::size_t lost = 0;
    {
        auto rx = sender.subscribe();
        ASSERT_TRUE(next_frame(rx, lost));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The pipeline notices the lost viewer on its own thread at some later moment, so the test
    // polls the log and gives up after a minute.
    while (log.count("info no viewers left; H.264 pipeline idle") == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(log.count("info no viewers left; H.264 pipeline idle"), 1u);
    const int calls = screen.calls;
    // 400 ms are eight capture intervals; neither another capture nor a second idle message may
    // appear in them.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(screen.calls, calls);
    EXPECT_EQ(log.count("info no viewers left; H.264 pipeline idle"), 1u);

    auto rx = sender.subscribe();
    auto frame = next_frame(rx, lost);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->key);
    running.request_stop();
    running.join();
    // Read after the join, so the pipeline thread can no longer change the count: one opening for
    // each viewer.
    EXPECT_EQ(pipeline.encoder_opens(), 2u);
}

}  // namespace
}  // namespace qv::testing
