// What viewers see, changed from the app while the host runs: the stored choices, the capture step's next
// picture, the open-apps rows, the screens offered and the preview picture.
#include <gtest/gtest.h>

#include <memory>

#include "app/hosting/privacy.hpp"
#include "host/status/status.hpp"
#include "host/video/capture.hpp"
#include "host/video/monitors.hpp"
#include "tests/support/fake_display.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_home_fixture.hpp"

namespace qv::testing {
namespace {

// Changes what viewers may see through the app's functions and checks the result at up to three
// places: the saved settings, the values the running host uses and the events on its status board.
// The fixture gives each test a temporary home, freshly loaded privacy settings and a board of its
// own, and puts the earlier board back afterwards. A fake display stands in for the screen where
// pictures are captured or screens offered. The rows of open apps and the preview picture are
// plain functions, tested on made-up windows and frames.
class ViewerPrivacy : public TempHomeFixture {
protected:
    void SetUp() override {
        TempHomeFixture::SetUp();
        // Comes after the base has set up the home, because the settings are read from there.
        // Without it the values in force could be those of an earlier test.
        host::reload_privacy_settings();
        replaced_ = host::install_status_board(board_);
    }
    void TearDown() override {
        host::install_status_board(replaced_);
        host::reload_privacy_settings();  // the next test reads its own HOME
        TempHomeFixture::TearDown();
    }
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : board_->copy().events) out.push_back(e.text);
        return out;
    }

    // The board's callback ignores what it is given, since the tests read the events from the
    // board itself.
    std::shared_ptr<host::StatusBoard> board_ = std::make_shared<host::StatusBoard>([](std::string_view) {});
    std::shared_ptr<host::StatusBoard> replaced_;
};

TEST_F(ViewerPrivacy, FullViewIsSavedAnnouncedAndInForceAtOnce) {
    ASSERT_TRUE(app::set_full_view(true));
    EXPECT_TRUE(common::load_host_settings().full_view);
    EXPECT_TRUE(host::full_view());
    ASSERT_TRUE(app::set_full_view(false));
    EXPECT_FALSE(common::load_host_settings().full_view);
    EXPECT_FALSE(host::full_view());
    EXPECT_EQ(events(), (std::vector<std::string>{"Viewers now see everything (full control).",
                                                  "Safe view: Quorvane and private apps are hidden from viewers."}));
}

TEST_F(ViewerPrivacy, AFailedSaveChangesNothingAndSaysWhy) {
    // Makes the save fail at its rename step. The failure stays switched on until it is cleared,
    // so that happens before the checks and before any other test has to save.
    common::fail_config_writes_at(common::WriteStep::Rename);
    EXPECT_FALSE(app::set_full_view(true));
    EXPECT_FALSE(app::set_private_apps(std::vector<std::string>{"notes"}));
    common::fail_config_writes_at(std::nullopt);
    EXPECT_FALSE(host::full_view());
    // Empty settings stand for the built-in words, which must still be in force after the failed
    // save.
    EXPECT_EQ(host::private_apps_in_force(), host::private_app_words(common::HostSettings{}));
    EXPECT_TRUE(events().empty());
}

TEST_F(ViewerPrivacy, PrivateAppsTrimmedLowerCasedBlanksAndRepeatsDropped) {
    // The first two come down to the same "keepass" and the blank goes, so two words remain in the
    // order of their first appearance.
    ASSERT_TRUE(app::set_private_apps(std::vector<std::string>{"  KeePass ", "keepass", "", "Bank"}));
    const common::HostSettings s = common::load_host_settings();
    EXPECT_EQ(s.private_apps, (std::vector<std::string>{"keepass", "bank"}));
    EXPECT_TRUE(s.private_apps_set);
    EXPECT_EQ(host::private_apps_in_force(), s.private_apps);

    // An emptied list is a choice of its own. The private_apps_set flag tells it from settings
    // that were never changed, where the built-in words apply.
    ASSERT_TRUE(app::set_private_apps(std::vector<std::string>{" ", ""}));
    EXPECT_TRUE(common::load_host_settings().private_apps.empty());
    EXPECT_TRUE(common::load_host_settings().private_apps_set);
    EXPECT_TRUE(host::private_apps_in_force().empty());
}

TEST_F(ViewerPrivacy, AppPrivateAddsOnlyWhatIsNotCoveredAndRemovesWhatTheNameContains) {
    const std::vector<std::string> built_in = host::private_app_words(common::HostSettings{});
    // The first change stores the built-in words too.
    ASSERT_TRUE(app::set_app_private(" KeePassXC ", true));
    // The name contains the built-in word "keepass", so it is covered already and no word is
    // added.
    EXPECT_EQ(common::load_host_settings().private_apps, built_in);
    EXPECT_TRUE(common::load_host_settings().private_apps_set);

    // No built-in word occurs in this name, so it goes to the end of the list in lower case.
    ASSERT_TRUE(app::set_app_private("Notes", true));
    std::vector<std::string> expected = built_in;
    expected.push_back("notes");
    EXPECT_EQ(common::load_host_settings().private_apps, expected);

    // Removal takes out the words found within the name, not just an equal one: "keepassxc" is not
    // in the list, but the "keepass" that covers it is.
    ASSERT_TRUE(app::set_app_private("KeePassXC", false));
    std::erase(expected, "keepass");
    EXPECT_EQ(common::load_host_settings().private_apps, expected);
    EXPECT_EQ(host::private_apps_in_force(), expected);
}

host::WindowEntry app_window(std::string name, bool own_hidden = false) {
    host::WindowEntry w;
    w.app_name = std::move(name);
    w.own_hidden = own_hidden;
    return w;
}

TEST(AppWindowRows, EachAppOnceSortedNeverThisAppsOwn) {
    // The spellings of KeePassXC become one row that shows the first, trimmed. Blank names, the
    // app's own windows and the one marked own_hidden give no row. Sorting ignores case: by plain
    // character codes "Firefox" would come before "bank app".
    const std::vector<host::WindowEntry> windows{
        app_window("zed"),          app_window(" KeePassXC "), app_window("keepassxc"),   app_window("KEEPASSXC"),
        app_window("Quorvane"),     app_window("quorvane session"), app_window("Signal", true), app_window("  "),
        app_window("Firefox"),      app_window("bank app")};
    const std::vector<std::string> words{"keepass", "bank"};
    EXPECT_EQ(app::app_window_rows(windows, words),
              (std::vector<app::AppWindowRow>{{"bank app", true}, {"Firefox", false}, {"KeePassXC", true}, {"zed", false}}));
    EXPECT_TRUE(app::app_window_rows({}, words).empty());
}

// The capture step's next picture follows each change: a private window painted over, shown in full view,
// and another one painted over once its word is saved.
TEST_F(ViewerPrivacy, NextCapturedPictureFollowsEachChange) {
    ScopedEnv pattern("QV_TEST_PATTERN", nullptr);
    FakeDisplay display;
    platform::Monitor m;
    m.width = 40;
    m.height = 20;
    m.primary = true;
    display.monitor_list = {m};
    const auto window = [](std::string cls, int x) {
        platform::WindowInfo w;
        w.class_name = std::move(cls);
        w.visible = true;
        w.x = x;
        w.y = 2;
        w.width = 8;
        w.height = 8;
        return w;
    };
    // The windows cover columns 2 to 9 and 20 to 27, both in rows 2 to 9. The samples at columns 4
    // and 22 of row 5 therefore lie well inside them.
    display.window_list = {window("KeePassXC", 2), window("Notes", 20)};
    host::CaptureState state;
    // Captures a new picture at each call, with the same state carried on, and returns the first
    // byte of a pixel in row 5. For x = 4 in a picture 40 wide that is byte 4 * (5 * 40 + 4) =
    // 816. A missing picture gives 0, which matches neither expected value.
    const auto pixel_at = [&](std::uint32_t x) {
        auto frame = host::capture_with_privacy_mask(state, &display);
        EXPECT_TRUE(frame);
        const auto latest = host::last_captured_frame();
        EXPECT_TRUE(latest);
        return latest ? latest->pixels[4 * (std::size_t{5} * latest->width + x)] : 0;
    };
    constexpr std::uint8_t kScreen = 10;  // the fake screen's red
    constexpr std::uint8_t kCovered = 24;
    // With nothing saved yet the built-in words apply: they cover KeePassXC but not Notes.
    EXPECT_EQ(pixel_at(4), kCovered);
    EXPECT_EQ(pixel_at(22), kScreen);
    ASSERT_TRUE(app::set_full_view(true));
    EXPECT_EQ(pixel_at(4), kScreen);
    ASSERT_TRUE(app::set_full_view(false));
    EXPECT_EQ(pixel_at(4), kCovered);
    ASSERT_TRUE(app::set_private_apps(std::vector<std::string>{"keepass", "notes"}));
    EXPECT_EQ(pixel_at(22), kCovered);
    EXPECT_EQ(pixel_at(4), kCovered);
}

TEST_F(ViewerPrivacy, ScreensOfferedKeepOneOpenAndMoveTheCapture) {
    FakeDisplay display;
    platform::Monitor left;
    left.width = 100;
    left.height = 100;
    left.primary = true;
    platform::Monitor right = left;
    right.x = 100;
    right.primary = false;
    display.monitor_list = {left, right};
    // Starts on the second screen, so withdrawing the first leaves the capture alone and
    // withdrawing the second has to move it.
    ASSERT_TRUE(host::select_monitor(1, &display));
    const auto stored = [] { return common::load_host_settings().viewer_screens; };

    // Read before the change, because the check below needs a value to compare the counter with.
    const std::uint64_t signals = host::monitor_changed().get();
    ASSERT_TRUE(app::set_screen_offered(0, false, &display));
    // The setting lists the indexes of the offered screens, counted from 0. An empty list means
    // all of them.
    EXPECT_EQ(stored(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(host::current_monitor_index(&display), 1u);
    EXPECT_GT(host::monitor_changed().get(), signals) << "sessions resend their screen list";

    // Refusing to close the last screen is not reported as a failure: the call returns true and
    // the list stays.
    ASSERT_TRUE(app::set_screen_offered(1, false, &display));  // the last one open: nothing changes
    EXPECT_EQ(stored(), std::vector<std::uint64_t>{1});
    ASSERT_TRUE(app::set_screen_offered(0, true, &display));
    EXPECT_TRUE(stored().empty()) << "all screens";

    ASSERT_TRUE(app::set_screen_offered(1, false, &display));  // the captured one: the capture moves
    EXPECT_EQ(stored(), std::vector<std::uint64_t>{0});
    EXPECT_EQ(host::current_monitor_index(&display), 0u);

    // An index beyond the two screens is also answered with true and must not end up in the list.
    ASSERT_TRUE(app::set_screen_offered(7, true, &display));  // no such screen
    EXPECT_EQ(stored(), std::vector<std::uint64_t>{0});
}

// Each pixel holds its own column and row in the first two bytes, so a test can tell which source
// pixel an output came from. The values wrap at 256. With a width or height of 0 there are no
// pixels and the loop, which divides by w, does not run.
host::CapturedFrame frame_of(std::uint32_t w, std::uint32_t h, bool rgba = true) {
    host::CapturedFrame f;
    f.width = w;
    f.height = h;
    f.stride = std::uint64_t{w} * 4;
    f.rgba = rgba;
    f.pixels.resize(f.stride * h);
    for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
        const std::size_t px = i / 4;
        f.pixels[i] = static_cast<std::uint8_t>(px % w);      // column
        f.pixels[i + 1] = static_cast<std::uint8_t>(px / w);  // row
        f.pixels[i + 2] = 7;
        f.pixels[i + 3] = 0;
    }
    return f;
}

TEST(ScreenPreview, SizesStepsAndChannelOrder) {
    // The step is the width divided by the maximum, rounded up, and both sides are divided by it,
    // rounding down. 1920 / 280 gives step 7, so 274 by 154, while 281 just misses step 1 and
    // halves to 140 by 50. A maximum of 0 works like 1: the step is 10, and the height 4 / 10
    // comes to 0, which still gives a picture, though an empty one.
    const struct {
        std::uint32_t w, h, max, out_w, out_h;
    } sizes[] = {{1920, 1080, 280, 274, 154}, {280, 100, 280, 280, 100}, {281, 100, 280, 140, 50},
                 {10, 4, 0, 1, 0}, {5, 5, 1, 1, 1}};
    for (const auto& c : sizes) {
        const auto p = app::screen_preview(frame_of(c.w, c.h), c.max);
        ASSERT_TRUE(p) << c.w;
        EXPECT_EQ(p->width, c.out_w) << c.w << " " << c.max;
        EXPECT_EQ(p->height, c.out_h) << c.w << " " << c.max;
        EXPECT_EQ(p->rgba.size(), std::size_t{c.out_w} * c.out_h * 4) << c.w;
    }
    // Sampled, not averaged: output (r, c) is source (3r, 3c); blue-green-red swapped; alpha 255.
    const auto p = app::screen_preview(frame_of(9, 9, false), 3);
    ASSERT_TRUE(p);
    // Row 1, column 2 of the 3 by 3 output is source row 3, column 6. Its bytes 6, 3, 7 come out
    // as 7, 3, 6, and the source's fourth byte of 0 becomes 255.
    const std::uint8_t* px = &p->rgba[(1 * 3 + 2) * 4];
    EXPECT_EQ(px[0], 7);
    EXPECT_EQ(px[1], 3);
    EXPECT_EQ(px[2], 6);
    EXPECT_EQ(px[3], 255);
}

TEST(ScreenPreview, EmptyOrShortPicturesGiveNone) {
    EXPECT_FALSE(app::screen_preview(frame_of(0, 10), 280));
    EXPECT_FALSE(app::screen_preview(frame_of(10, 0), 280));
    host::CapturedFrame shorter = frame_of(20, 20);
    // Cuts off the last of the 20 rows. At full size row 19 is needed, so there is no preview.
    // With a maximum of 10 the step is 2 and the last row read is 18, which is still there.
    shorter.pixels.resize(shorter.stride * 19);
    EXPECT_FALSE(app::screen_preview(shorter, 20)) << "a frame too short for its rows";
    EXPECT_TRUE(app::screen_preview(shorter, 10)) << "every second row: the missing one is not read";
}

}  // namespace
}  // namespace qv::testing
