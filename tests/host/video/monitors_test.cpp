// The choice of monitor is process-wide; ctest runs each test in a process of its own, so no monitor is
// chosen when a test starts.
#include <gtest/gtest.h>

#include "host/video/monitors.hpp"
#include "host/video/video_frames.hpp"
#include "tests/support/fake_display.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// Leaves y and id at their defaults; the tests below address monitors by their position in the
// list.
platform::Monitor screen(std::string name, int x, unsigned w, unsigned h, bool primary) {
    platform::Monitor m;
    m.name = std::move(name);
    m.x = x;
    m.width = w;
    m.height = h;
    m.primary = primary;
    return m;
}

// Settings saved by a test go to a temporary home, and the pattern variable starts unset, so the
// monitor list comes from the fake display.
class MonitorsTest : public ::testing::Test {
protected:
    TempHome home;
    ScopedEnv pattern{"QV_TEST_PATTERN", nullptr};
    FakeDisplay display;
};

// An empty name is replaced by one that counts from 1, while the index i counts from 0. Keys come
// out in alphabetical order, which the exact comparison relies on.
TEST_F(MonitorsTest, MessageIsByteExactForOneUnnamedMonitor) {
    display.monitor_list = {screen("", 0, 1920, 1080, true)};
    EXPECT_EQ(
        monitors_message(false, &display).dump(),
        R"({"current":0,"list":[{"h":1080,"i":0,"name":"Screen 1","open":true,"primary":true,"w":1920,"x":0,"y":0}],"t":"monitors","unshared":[]})");
}

TEST_F(MonitorsTest, TestPatternModeListsOneSyntheticMonitor) {
    ScopedEnv on("QV_TEST_PATTERN", "1");
    EXPECT_EQ(
        monitors_message(false, &display).dump(),
        R"({"current":0,"list":[{"h":720,"i":0,"name":"Test pattern","open":true,"primary":true,"w":1280,"x":0,"y":0}],"t":"monitors","unshared":[]})");
    // The synthetic monitor is listed without asking the display at all.
    EXPECT_EQ(display.monitor_calls, 0);
    // Only the exact text 1 turns the mode on: nothing is trimmed, unlike QV_QUALITY, and other
    // words for yes do not count.
    for (const char* value : {" 1", "true", "1 ", "0"}) {
        ScopedEnv other("QV_TEST_PATTERN", value);
        EXPECT_FALSE(test_pattern_mode()) << value;
    }
}

TEST_F(MonitorsTest, CurrentIsThePrimaryUntilChosenAndNegativeEdgesPass) {
    display.monitor_list = {screen("left", -1280, 1280, 1024, false), screen("main", 0, 1920, 1080, true)};
    const auto message = monitors_message(false, &display);
    // Nothing has been chosen, so the primary counts as current, here index 1 and not the first
    // entry.
    EXPECT_EQ(message["current"], 1);
    EXPECT_EQ(message["list"][0]["x"], -1280);
    EXPECT_EQ(message["list"][0]["name"], "left");
    EXPECT_EQ(message["list"][1]["i"], 1);
}

TEST_F(MonitorsTest, ViewerScreensDecideWhichMonitorsAreOpen) {
    display.monitor_list = {screen("a", 0, 800, 600, true), screen("b", 800, 800, 600, false)};
    common::HostSettings settings;
    // The numbers are list positions, so this opens only the second monitor to viewers.
    settings.viewer_screens = {1};
    home.save(settings);
    const auto limited = monitors_message(false, &display);
    EXPECT_EQ(limited["list"][0]["open"], false);
    EXPECT_EQ(limited["list"][1]["open"], true);
    // With true as first argument the message is the owner's, and the viewer limit does not close
    // anything in it.
    const auto owner = monitors_message(true, &display);
    EXPECT_EQ(owner["list"][0]["open"], true);
    EXPECT_EQ(owner["list"][1]["open"], true);
    EXPECT_FALSE(monitor_open_to_viewers(0));
    EXPECT_TRUE(monitor_open_to_viewers(1));
    // A monitor closed by viewer_screens is not thereby an unshared one; the two lists are
    // separate.
    EXPECT_TRUE(unshared_monitors().empty());
}

TEST_F(MonitorsTest, SelectionOutsideTheListChangesNothing) {
    display.monitor_list = {screen("", 0, 1920, 1080, true)};
    auto watcher = monitor_changed().subscribe();
    h264_keyframe_request = false;
    jpeg_refresh_request = false;
    const std::uint64_t generation = monitor_generation();
    // With one monitor, 1 is the first index past the end. A refused choice must leave no trace,
    // so the watcher, both request flags, the generation and the current index are all checked.
    EXPECT_FALSE(select_monitor(1, &display));
    EXPECT_FALSE(watcher.has_changed());
    EXPECT_FALSE(h264_keyframe_request);
    EXPECT_FALSE(jpeg_refresh_request);
    EXPECT_EQ(monitor_generation(), generation);
    EXPECT_EQ(current_monitor_index(&display), 0u);
}

TEST_F(MonitorsTest, SelectionStoresTheChoiceWakesWatchersAndRequestsPictures) {
    display.monitor_list = {screen("a", 0, 800, 600, true), screen("b", 800, 800, 600, false)};
    auto watcher = monitor_changed().subscribe();
    for (int round = 0; round < 2; ++round) {  // choosing the same monitor again does it all again
        // Cleared in each round, as the flags set by the first selection would otherwise satisfy
        // the checks of the second.
        h264_keyframe_request = false;
        jpeg_refresh_request = false;
        const std::uint64_t generation = monitor_generation();
        EXPECT_TRUE(select_monitor(1, &display));
        EXPECT_TRUE(watcher.has_changed());
        // Without this the watcher would still report the first round's change in the second
        // round.
        watcher.mark_seen();
        EXPECT_TRUE(h264_keyframe_request);
        EXPECT_TRUE(jpeg_refresh_request);
        EXPECT_EQ(monitor_generation(), generation + 1);
        EXPECT_EQ(chosen_monitor(), 1u);
        EXPECT_EQ(monitors_message(false, &display)["current"], 1);
    }
    // The choice stays when that monitor goes away.
    display.monitor_list.pop_back();
    // Index 1 is now past the end of the list, yet it is still reported; there is no fall back to
    // the primary at 0.
    EXPECT_EQ(current_monitor_index(&display), 1u);
}

TEST_F(MonitorsTest, FailedEnumerationGivesAnEmptyList) {
    display.fail_monitors = true;
    // No choice is reported as 0. Working the number out from the present choice keeps the
    // expected text right even if a monitor was chosen earlier in the process.
    const std::string current = std::to_string(chosen_monitor() == kNoMonitorChosen ? 0 : chosen_monitor());
    EXPECT_EQ(monitors_message(false, &display).dump(),
              R"({"current":)" + current + R"(,"list":[],"t":"monitors","unshared":[]})");
    // With an empty list even index 0 is out of range.
    EXPECT_FALSE(select_monitor(0, &display));
}

}  // namespace
}  // namespace qv::testing
