/*
 * Checks the capture step from a fake display to a finished picture: choosing the monitor, reading
 * it, covering private windows, drawing the pointer and comparing the result with the last
 * picture. A step gives a picture, a null pointer when nothing changed, or an error, and the
 * capture state carries the fingerprint and spare buffers from one step to the next. The test
 * pattern, the fingerprint and the pointer drawing are also tested alone. The monitor choice and
 * the last injected pointer live outside that state, so tests that depend on the choice look at it
 * first.
 */
#include <gtest/gtest.h>

#include "host/video/capture.hpp"
#include "host/video/monitors.hpp"
#include "host/input/pointer_records.hpp"
#include "tests/support/fake_display.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// Rows are found through the stride, so this also works where a row is longer than width * 4.
std::array<std::uint8_t, 4> at(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &f.pixels[y * f.stride + x * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(TestPattern, BoxMovesAndBlueCounts) {
    const CapturedFrame first = draw_test_pattern(0);
    EXPECT_EQ(first.width, 1280u);
    EXPECT_EQ(first.height, 720u);
    EXPECT_TRUE(first.rgba);
    // In picture 0 the white box covers columns 8 to 127 and rows 301 to 419; the probes sit just
    // inside and just outside each edge. Outside it, red follows x and green follows y, rounded
    // down: column 128 gives 128 * 255 / 1280 = 25.5, so 25, and row 420 gives 148.75, so 148.
    EXPECT_EQ(at(first, 8, 301), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(at(first, 127, 419), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(at(first, 7, 301), (std::array<std::uint8_t, 4>{1, 106, 3, 255}));  // 7*255/1280, 301*255/720
    EXPECT_EQ(at(first, 128, 301)[0], 25);
    EXPECT_EQ(at(first, 8, 300), (std::array<std::uint8_t, 4>{1, 106, 3, 255}));
    EXPECT_EQ(at(first, 8, 420)[1], 148);
    EXPECT_EQ(at(first, 1279, 719), (std::array<std::uint8_t, 4>{254, 254, 3, 255}));

    const CapturedFrame wrapped = draw_test_pattern(144);
    // By picture 144 the box has wrapped to the left edge and covers columns 0 to 119, still 120
    // wide. Blue tells box from background here.
    EXPECT_EQ(at(wrapped, 0, 350)[2], 255);
    EXPECT_EQ(at(wrapped, 119, 350)[2], 255);
    EXPECT_NE(at(wrapped, 120, 350)[2], 255);
    EXPECT_EQ(at(draw_test_pattern(255), 0, 0)[2], 0);
}

TEST(TestPattern, CaptureStepDrawsItWithoutTouchingTheDisplay) {
    ScopedEnv on("QV_TEST_PATTERN", "1");
    FakeDisplay display;
    CaptureState state;
    for (std::uint32_t t = 0; t < 3; ++t) {
        auto frame = capture_with_privacy_mask(state, &display);
        ASSERT_TRUE(frame);
        ASSERT_TRUE(*frame);
        // The state counts the pictures it has drawn, so step t must equal pattern t byte for
        // byte.
        EXPECT_EQ((*frame)->pixels, draw_test_pattern(t).pixels);
        EXPECT_EQ(last_captured_frame(), *frame);
    }
    EXPECT_EQ(display.monitor_calls, 0);
}

TEST(Fingerprint, CoversEveryByteAndTheSize) {
    // 80003 bytes are 10000 groups of eight and a tail of three. The changed bytes lie in the
    // first group (0 and 5), in the last full group (size - 9 = 79994) and in the tail (size - 1 =
    // 80002), so a hash that skips the tail fails.
    std::vector<std::uint8_t> bytes(100 * 200 * 4 + 3, 7);
    const std::uint64_t base = frame_fingerprint(bytes, 100, 200);
    // Both shapes hold the same number of bytes, so only the hashed size can tell them apart.
    EXPECT_NE(frame_fingerprint(bytes, 200, 100), base);
    for (const std::size_t i : {std::size_t{0}, std::size_t{5}, bytes.size() - 9, bytes.size() - 1}) {
        auto changed = bytes;
        changed[i] ^= 1;
        EXPECT_NE(frame_fingerprint(changed, 100, 200), base) << i;
    }
    EXPECT_EQ(frame_fingerprint(bytes, 100, 200), base);
    // Known value: the offset basis folded with the size alone.
    EXPECT_EQ(frame_fingerprint({}, 0, 0), 0xcbf29ce484222325ull);
}

TEST(DrawPointer, ArrowWithOutlineClippedAtTheEdges) {
    std::vector<std::uint8_t> pixels(100 * 100 * 4, 128);
    draw_pointer(pixels, 100, 100, 10, 10, 1.0f);
    auto px = [&](int x, int y) { return pixels[(y * 100 + x) * 4]; };
    EXPECT_EQ(px(10, 11), 20);   // edge: dark
    EXPECT_EQ(px(12, 17), 250);  // inside: light
    EXPECT_EQ(px(25, 10), 128);  // outside
    EXPECT_EQ(px(9, 9), 128);

    std::vector<std::uint8_t> big(100 * 100 * 4, 128);
    draw_pointer(big, 100, 100, 10, 10, 1.5f);
    int painted_small = 0, painted_big = 0;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        painted_small += pixels[i] != 128;
        painted_big += big[i] != 128;
    }
    // The bound is 2 and not 2.25 because whole pixels only approximate the scaled outline.
    EXPECT_GT(painted_big, painted_small * 2);  // 1.5 x the size, 2.25 x the area

    std::vector<std::uint8_t> corner(20 * 20 * 4, 128);
    draw_pointer(corner, 20, 20, 19, 19, 1.0f);  // only the tip fits; nothing is written outside
    EXPECT_EQ(corner.size(), 20u * 20 * 4);
    EXPECT_EQ(corner[(19 * 20 + 19) * 4], 20);
}

platform::Monitor monitor(int x, unsigned w, unsigned h, bool primary) {
    platform::Monitor m;
    m.x = x;
    m.width = w;
    m.height = h;
    m.primary = primary;
    return m;
}

class CaptureStepTest : public ::testing::Test {
protected:
    TempHome home;
    ScopedEnv pattern{"QV_TEST_PATTERN", nullptr};
    FakeDisplay display;
    CaptureState state;

    // The monitors lie side by side: number 0 covers desktop columns 0 to 63, and number 1, the
    // primary, starts at 64. Desktop positions on number 1 are therefore 64 more than picture
    // columns.
    void SetUp() override { display.monitor_list = {monitor(0, 64, 48, false), monitor(64, 32, 16, true)}; }
    // Null means an unchanged screen or an error, but an error also fails the test here, so
    // callers may read null as unchanged.
    std::shared_ptr<const CapturedFrame> step() {
        auto r = capture_with_privacy_mask(state, &display);
        EXPECT_TRUE(r) << (r ? "" : r.error().full_text());
        return r ? *r : nullptr;
    }
};

TEST_F(CaptureStepTest, UnchangedScreenIsReportedAndSelectionGivesANewPicture) {
    const std::uint64_t chosen = chosen_monitor();
    auto first = step();
    ASSERT_TRUE(first);
    // The choice can already be set when this test starts, so the width is known only when none
    // was made.
    if (chosen == kNoMonitorChosen) {
        EXPECT_EQ(first->width, 32u);  // the primary monitor
    }
    EXPECT_EQ(first->stride, first->width * 4u);
    EXPECT_EQ(at(*first, 0, 0), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
    EXPECT_FALSE(step());
    EXPECT_FALSE(step());
    display.fill[0] = 11;
    EXPECT_TRUE(step());
    EXPECT_FALSE(step());

    ASSERT_TRUE(select_monitor(0, &display));
    auto chosen_picture = step();
    ASSERT_TRUE(chosen_picture);
    EXPECT_EQ(chosen_picture->width, 64u);
    EXPECT_EQ(read_capture_origin().x, 0);
    ASSERT_TRUE(select_monitor(1, &display));
    auto second = step();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->width, 32u);
    EXPECT_EQ(read_capture_origin().x, 64);
    ASSERT_TRUE(select_monitor(1, &display));  // the same monitor again still gives a picture
    EXPECT_TRUE(step());
}

// Later pictures are hashed from their first changed row on: the kept fingerprint must still be that
// of the whole picture, for even and odd widths (rows then start between 8-byte groups).
TEST_F(CaptureStepTest, FingerprintOfPartlyChangedPicturesIsThatOfTheWholePicture) {
    for (const std::uint32_t width : {34u, 33u}) {
        // Rows of 34 pixels take 136 bytes, a multiple of 8. Rows of 33 take 132, so row 11 starts
        // at byte 1452, four bytes into a group, and resuming the hash there must take in the
        // group's first half as well.
        display.monitor_list = {monitor(0, width, 40, true)};
        display.fill[0] = 10;
        display.cursor.reset();
        CaptureState fresh;
        std::uint64_t previous = 0;
        // Compares the fingerprint kept by the step with one computed afresh over all pixels. The
        // check against the previous value makes sure that the picture really changed.
        const auto check = [&](const char* what) {
            auto r = capture_with_privacy_mask(fresh, &display);
            ASSERT_TRUE(r);
            ASSERT_TRUE(*r) << what;
            const CapturedFrame& f = **r;
            EXPECT_EQ(fresh.last_hash, frame_fingerprint(f.pixels, f.width, f.height)) << width << " " << what;
            EXPECT_NE(fresh.last_hash, previous);
            previous = fresh.last_hash;
        };
        check("first");
        const struct {
            std::int32_t row;
            const char* what;
        } moves[] = {{30, "low"}, {11, "higher"}, {0, "top"}, {38, "bottom edge"}, {12, "odd row"}, {30, "low again"}};
        // A move changes the rows where the arrow was as well as those where it now is, so the
        // first changed row is the higher of the two: 11 when going from 30 to 11, but still 0
        // when going from 0 to 38.
        for (const auto& m : moves) {
            display.cursor = platform::Point{3, m.row};
            check(m.what);
        }
        auto same = capture_with_privacy_mask(fresh, &display);
        ASSERT_TRUE(same);
        EXPECT_FALSE(*same);
        display.fill[0] = 12;
        check("every row");
    }
}

// An idle pipeline lets go of the buffers kept for later steps; the steps after it still compare with
// the last picture returned.
TEST_F(CaptureStepTest, ReleasingSpareBuffersKeepsTheLastPicture) {
    ASSERT_TRUE(step());
    display.fill[0] = 11;
    ASSERT_TRUE(step());  // the first picture's buffer goes back to the pool
    EXPECT_FALSE(step());  // read into a buffer that is kept for the next step
    EXPECT_FALSE(state.spare.empty());
    release_spare_buffers(state);
    EXPECT_TRUE(state.spare.empty());
    // The pool object itself stays, only its buffers go, and the fingerprint of the last picture
    // is not touched.
    ASSERT_TRUE(state.pool);
    EXPECT_TRUE(state.pool->buffers.empty());
    EXPECT_FALSE(step());
    display.fill[0] = 12;
    auto next = step();
    ASSERT_TRUE(next);
    EXPECT_EQ(state.last_hash, frame_fingerprint(next->pixels, next->width, next->height));
    EXPECT_FALSE(step());
}

TEST_F(CaptureStepTest, ChoiceBeyondTheListCapturesThePrimary) {
    display.monitor_list.push_back(monitor(96, 8, 8, false));
    // Index 2 is valid when chosen and points past the end once the third monitor is gone.
    ASSERT_TRUE(select_monitor(2, &display));
    display.monitor_list.pop_back();
    auto picture = step();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 32u);
}

TEST_F(CaptureStepTest, ErrorsAndRecovery) {
    display.fail_monitors = true;
    auto failed = capture_with_privacy_mask(state, &display);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(),
              "failed to list monitors (macOS: Screen Recording permission required): no server");
    display.fail_monitors = false;
    display.monitor_list.clear();
    failed = capture_with_privacy_mask(state, &display);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(), "no monitor");

    SetUp();
    ASSERT_TRUE(step());
    display.fail_capture = true;
    // Counted before the failing step, so the one extra listing at the end covers both steps: the
    // failing one still uses the monitor it knew.
    const int calls = display.monitor_calls;
    failed = capture_with_privacy_mask(state, &display);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(),
              "screen capture failed (macOS: Screen Recording permission required): grab refused");
    display.fail_capture = false;
    // The monitor is listed again, and the unchanged picture still counts as unchanged.
    EXPECT_FALSE(step());
    EXPECT_EQ(display.monitor_calls, calls + 1);
}

TEST_F(CaptureStepTest, PointerIsDrawnUnlessAViewerPutItThere) {
    const std::uint64_t chosen = chosen_monitor();
    // The positions below are on monitor 1, which is captured when it is chosen or, as the
    // primary, when nothing is.
    if (chosen != kNoMonitorChosen && chosen != 1) GTEST_SKIP();
    display.cursor = platform::Point{64 + 5, 3};
    auto with_pointer = step();
    ASSERT_TRUE(with_pointer);
    EXPECT_EQ(at(*with_pointer, 5, 4)[0], 20);  // the arrow's dark edge below its tip
    // The cursor is at (69, 3) and the injected point at (70, 5), so they differ by 1 and 2 and
    // the arrow is left out. At (73, 3) the difference is 3 columns, and it is drawn again.
    write_last_injected_pointer({64 + 6, 5});   // within 2 pixels on both axes
    auto without = step();
    ASSERT_TRUE(without);
    EXPECT_EQ(at(*without, 5, 4)[0], 10);
    display.cursor = platform::Point{64 + 9, 3};  // the local user moved it on
    auto again = step();
    ASSERT_TRUE(again);
    EXPECT_EQ(at(*again, 9, 4)[0], 20);
    display.cursor = platform::Point{0, 3};  // on the other monitor
    auto off = step();
    ASSERT_TRUE(off);
    EXPECT_EQ(at(*off, 0, 4)[0], 10);
}

TEST_F(CaptureStepTest, PrivateWindowIsPaintedInPictureCoordinates) {
    const std::uint64_t chosen = chosen_monitor();
    if (chosen != kNoMonitorChosen && chosen != 1) GTEST_SKIP();
    platform::WindowInfo w;
    w.class_name = "KeePassXC";
    w.title = "vault";
    w.visible = true;
    w.x = 64 + 4;
    w.y = 2;
    w.width = 10;
    w.height = 6;
    display.window_list = {w};
    auto picture = step();
    ASSERT_TRUE(picture);
    // Desktop column 68 is picture column 4, so the window covers columns 4 to 13 and rows 2 to 7.
    // The probes take two opposite corners and the pixels just beyond them, which keep the
    // screen's colour.
    EXPECT_EQ(at(*picture, 4, 2), (std::array<std::uint8_t, 4>{24, 24, 28, 255}));
    EXPECT_EQ(at(*picture, 13, 7), (std::array<std::uint8_t, 4>{24, 24, 28, 255}));
    EXPECT_EQ(at(*picture, 14, 7)[0], 10);
    EXPECT_EQ(at(*picture, 3, 2)[0], 10);
}

}  // namespace
}  // namespace qv::testing
