#include <gtest/gtest.h>

#include "host/core/host_session.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

const SteadyTime kT0 = SteadyTime{} + std::chrono::hours(1);

std::shared_ptr<const EncodedFrame> frame(std::uint64_t seq, bool key = false, bool jpeg = false) {
    auto f = std::make_shared<EncodedFrame>();
    f->seq = seq;
    f->key = key || jpeg;
    f->jpeg = jpeg;
    f->data = {1};
    return f;
}

class SendWindowTest : public ::testing::Test {
protected:
    void SetUp() override { clear_flags(); }
    static void clear_flags() {
        h264_keyframe_request.store(false);
        jpeg_refresh_request.store(false);
        congestion_count.store(0);
    }
    // An open H.264 window that has had an acknowledgement, with `n` frames sent at `sent`.
    static SendWindow open_window(std::size_t n, SteadyTime sent) {
        SendWindow w = new_send_window(false, kT0);
        EXPECT_TRUE(window_allows_frame(w, *frame(1, true), kT0));
        note_frame_sent(w, frame(1, true), kT0);
        ack_frames(w, 1);
        for (std::size_t i = 0; i < n; ++i) note_frame_sent(w, frame(2 + i), sent);
        clear_flags();
        return w;
    }
};

TEST_F(SendWindowTest, NewWindowWaitsForAKeyPictureThenPacesByAcknowledgements) {
    SendWindow w = new_send_window(false, kT0);
    EXPECT_TRUE(w.stalled);
    EXPECT_TRUE(h264_keyframe_request.load());
    EXPECT_FALSE(jpeg_refresh_request.load());
    h264_keyframe_request.store(false);

    // A delta frame within the first second: refused, and the creation's request covers it.
    EXPECT_FALSE(window_allows_frame(w, *frame(1), kT0 + nanoseconds(500'000'000)));
    EXPECT_FALSE(h264_keyframe_request.load());
    EXPECT_EQ(congestion_count.load(), 0u);

    EXPECT_TRUE(window_allows_frame(w, *frame(2, true), kT0));
    note_frame_sent(w, frame(2, true), kT0);
    EXPECT_FALSE(w.stalled);
    EXPECT_EQ(w.newest_frame->seq, 2u);

    ack_frames(w, 2);
    for (std::uint64_t seq = 3; seq <= 9; ++seq) {
        ASSERT_TRUE(window_allows_frame(w, *frame(seq), kT0)) << seq;
        note_frame_sent(w, frame(seq), kT0);
    }
    // Seven unacknowledged frames in flight; the eighth goes out, the ninth is refused.
    EXPECT_TRUE(window_allows_frame(w, *frame(10), kT0));
    note_frame_sent(w, frame(10), kT0);
    EXPECT_FALSE(window_allows_frame(w, *frame(11), kT0));
    EXPECT_TRUE(w.stalled);
    EXPECT_EQ(congestion_count.load(), 1u);
    EXPECT_FALSE(h264_keyframe_request.load());  // the creation's request is under a second old
}

TEST_F(SendWindowTest, WithoutAcknowledgementsEveryFrameGoesAndTheQueueStaysAt120) {
    SendWindow w = new_send_window(false, kT0);
    note_frame_sent(w, frame(1, true), kT0);
    for (std::uint64_t seq = 2; seq <= 300; ++seq) {
        ASSERT_TRUE(window_allows_frame(w, *frame(seq), kT0 + nanoseconds(seq)));
        note_frame_sent(w, frame(seq), kT0 + nanoseconds(seq));
    }
    ASSERT_EQ(w.in_flight.size(), 120u);
    EXPECT_EQ(w.in_flight.front().first, 181u);
    EXPECT_EQ(w.in_flight.back().first, 300u);
}

TEST_F(SendWindowTest, WindowLimitsAtTheirEdges) {
    struct Case {
        const char* name;
        std::size_t in_flight;
        nanoseconds oldest_age;
        bool allowed;
        std::size_t left;  // entries after the look
    };
    const Case cases[] = {
        {"7 in flight, oldest exactly 0.7 s", 7, nanoseconds(700'000'000), true, 7},
        {"8 in flight", 8, nanoseconds(0), false, 8},
        {"oldest 0.700000001 s", 1, nanoseconds(700'000'001), false, 1},
        {"oldest exactly 2 s stays", 1, nanoseconds(2'000'000'000), false, 1},
        {"oldest 2.000000001 s is forgotten", 1, nanoseconds(2'000'000'001), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SteadyTime sent = kT0 + seconds(10);
        SendWindow w = open_window(c.in_flight, sent);
        EXPECT_EQ(window_allows_frame(w, *frame(100), sent + c.oldest_age), c.allowed);
        EXPECT_EQ(w.in_flight.size(), c.left);
        EXPECT_EQ(w.stalled, !c.allowed);
        EXPECT_EQ(congestion_count.load(), c.allowed ? 0u : 1u);
    }
}

TEST_F(SendWindowTest, KeyRequestsAreSpacedByMoreThanOneSecond) {
    const SteadyTime sent = kT0 + seconds(10);
    SendWindow w = open_window(8, sent);
    w.last_key_request.reset();

    EXPECT_FALSE(window_allows_frame(w, *frame(50), sent));
    EXPECT_TRUE(h264_keyframe_request.exchange(false));
    EXPECT_FALSE(window_allows_frame(w, *frame(51), sent + nanoseconds(300'000'000)));
    EXPECT_FALSE(h264_keyframe_request.load());
    EXPECT_FALSE(window_allows_frame(w, *frame(52), sent + seconds(1)));  // exactly 1 s: not yet
    EXPECT_FALSE(h264_keyframe_request.load());
    EXPECT_FALSE(window_allows_frame(w, *frame(53), sent + nanoseconds(1'000'000'001)));
    EXPECT_TRUE(h264_keyframe_request.load());
    EXPECT_EQ(*w.last_key_request, sent + nanoseconds(1'000'000'001));
    // Stalled delta frames never reach the room test, so they count no congestion.
    EXPECT_EQ(congestion_count.load(), 1u);
}

TEST_F(SendWindowTest, StalledWindowRefusesKeyPicturesWithoutRoomAndCountsEach) {
    const SteadyTime sent = kT0 + seconds(10);
    SendWindow w = open_window(8, sent);
    EXPECT_FALSE(window_allows_frame(w, *frame(50, true), sent));
    EXPECT_FALSE(window_allows_frame(w, *frame(51, true), sent));
    EXPECT_EQ(congestion_count.load(), 2u);
    ack_frames(w, 9);
    EXPECT_TRUE(window_allows_frame(w, *frame(52, true), sent));
    note_frame_sent(w, frame(52, true), sent);
    EXPECT_FALSE(w.stalled);
}

TEST_F(SendWindowTest, RefusedJpegFrameCountsNoCongestionAndRequestsNothing) {
    SendWindow w = new_send_window(true, kT0);
    EXPECT_TRUE(jpeg_refresh_request.exchange(false));
    EXPECT_FALSE(h264_keyframe_request.load());
    note_frame_sent(w, frame(1, false, true), kT0);
    ack_frames(w, 0);
    for (std::uint64_t seq = 2; seq <= 8; ++seq) note_frame_sent(w, frame(seq, false, true), kT0);
    EXPECT_FALSE(window_allows_frame(w, *frame(9, false, true), kT0 + seconds(1)));
    EXPECT_TRUE(w.stalled);
    EXPECT_EQ(congestion_count.load(), 0u);
    EXPECT_FALSE(jpeg_refresh_request.load());
    EXPECT_FALSE(h264_keyframe_request.load());
}

TEST_F(SendWindowTest, AcknowledgementsRemoveFromTheOldestEndOnly) {
    SendWindow w = new_send_window(false, kT0);
    for (std::uint64_t seq : {5, 6, 9, 7, 10}) note_frame_sent(w, frame(seq), kT0);

    ack_frames(w, 4);  // smaller than the oldest: only marks the window acknowledged
    EXPECT_TRUE(w.acked);
    EXPECT_EQ(w.in_flight.size(), 5u);

    ack_frames(w, 8);  // stops at 9; the 7 behind it stays
    ASSERT_EQ(w.in_flight.size(), 3u);
    EXPECT_EQ(w.in_flight.front().first, 9u);
    EXPECT_EQ(w.in_flight[1].first, 7u);
}

TEST_F(SendWindowTest, ViewerKeyPictureRequestEmptiesAndStalls) {
    SendWindow w = open_window(3, kT0 + seconds(10));
    reset_send_window(w, kT0 + seconds(10));
    EXPECT_TRUE(w.in_flight.empty());
    EXPECT_TRUE(w.stalled);
    EXPECT_TRUE(w.acked);
    EXPECT_TRUE(h264_keyframe_request.load());
}

TEST_F(SendWindowTest, ResumeAfterStall) {
    SendWindow h264 = open_window(0, kT0);
    h264.stalled = true;
    resume_after_stall(h264, kT0 + seconds(5));
    EXPECT_TRUE(h264.stalled);
    EXPECT_FALSE(h264_keyframe_request.load());

    SendWindow jpeg = new_send_window(true, kT0);
    ack_frames(jpeg, 0);
    for (std::uint64_t seq = 1; seq <= 8; ++seq) note_frame_sent(jpeg, frame(seq, false, true), kT0);
    jpeg.stalled = true;
    jpeg_refresh_request.store(false);
    resume_after_stall(jpeg, kT0 + nanoseconds(100));  // no room yet
    EXPECT_TRUE(jpeg.stalled);
    EXPECT_FALSE(jpeg_refresh_request.load());
    resume_after_stall(jpeg, kT0 + nanoseconds(2'000'000'001));  // all expired
    EXPECT_FALSE(jpeg.stalled);
    EXPECT_TRUE(jpeg_refresh_request.load());
    EXPECT_EQ(*jpeg.last_key_request, kT0 + nanoseconds(2'000'000'001));
}

// A stalled H.264 window asks again on its own once it has room, so a key picture it had to refuse (the only
// picture a screen that stopped changing sends) is made again; never within a second of the last request, never
// without room, never for a window that is not stalled or for a JPEG viewer.
TEST_F(SendWindowTest, StalledH264WindowAsksAgainForItsKeyPictureOnceItHasRoom) {
    struct Case {
        const char* name;
        std::size_t in_flight;  // unacknowledged, sent 10 s after the window was made
        bool stalled;
        bool jpeg;
        nanoseconds since_request;  // from the last request to the look
        nanoseconds since_sent;     // from the frames in flight to the look
        bool asks;
    };
    const Case cases[] = {
        {"room, last request 1.000000001 s ago", 0, true, false, nanoseconds(1'000'000'001), nanoseconds(0), true},
        {"room, last request exactly 1 s ago", 0, true, false, nanoseconds(1'000'000'000), nanoseconds(0), false},
        {"8 in flight, 0.5 s old", 8, true, false, nanoseconds(1'500'000'000), nanoseconds(500'000'000), false},
        {"one in flight, 1.5 s old", 1, true, false, seconds(3), nanoseconds(1'500'000'000), false},
        {"the frames in flight forgotten after 2 s", 8, true, false, seconds(3), nanoseconds(2'000'000'001), true},
        {"not stalled", 0, false, false, seconds(3), nanoseconds(0), false},
        {"a JPEG viewer", 0, true, true, seconds(3), nanoseconds(0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SteadyTime sent = kT0 + seconds(10);
        const SteadyTime look = sent + c.since_sent;
        SendWindow w = open_window(c.in_flight, sent);
        w.jpeg_viewer = c.jpeg;
        w.stalled = c.stalled;
        w.last_key_request = look - c.since_request;
        ask_again_while_stalled(w, look);
        EXPECT_EQ(h264_keyframe_request.exchange(false), c.asks);
        EXPECT_FALSE(jpeg_refresh_request.exchange(false));
        EXPECT_EQ(*w.last_key_request, c.asks ? look : look - c.since_request);
        EXPECT_EQ(w.stalled, c.stalled);  // only a key picture sent opens the window
        EXPECT_EQ(congestion_count.load(), 0u);
    }
}

}  // namespace
}  // namespace qv::testing
