// The real desktop app in a network namespace of its own, with a temporary HOME and an Xvfb of the test's
// own holding a window of class "KeePassXC" and one of class "Notes": a scripted viewer on 127.0.0.1 decodes
// the app's pictures while the test works the Settings page with the pointer and the keyboard. The private
// window is painted over, "🖥 Everything" shows it in the next pictures, and a word saved in "Private apps"
// paints another window over, all without a restart. Where to click comes from drawing the same page at the
// same size in the test.
#include <gtest/gtest.h>

#if defined(QV_APP_BINARY) && defined(QV_HEADLESS_VIEWER)

#include <poll.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <thread>

#include "app/net/video_decode.hpp"
#include "app/shell/app_update.hpp"
#include "common/wire.hpp"
#include "tests/net/net_namespace.hpp"
#include "tests/support/blackbox_support.hpp"
#include "common/tls.hpp"
#include "tests/support/fake_app_host.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/test_certificate.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/ui_harness.hpp"
#include "tests/support/xvfb_server.hpp"

// Last: Xlib's macros clash with names of the headers above.
#include "tests/support/x_client.hpp"

namespace qv::testing {
namespace {

// Runs the desktop app as a separate process and checks it from outside, through the pictures a
// viewer receives, the files it writes under HOME and what it prints. A test first draws the page
// in its own process to learn where the controls are, then starts the app, waits for its window
// and sends real pointer and key events to those places. The fixture shares one network namespace
// and one X server between the app and the test's helpers, so sockets have to be opened inside
// that namespace and X programs need its display. Waits on the app are bounded by the patience
// below.
constexpr auto kAppPatience = std::chrono::minutes(3);
const std::string kPassword = "correct horse battery";

// A point in pixels of the app's window. click() passes it on as a screen position, so it holds as
// long as the window lies at the top left corner of the display.
struct Spot {
    float x = 0, y = 0;
};

// Where the controls are, drawn by the same code at the window's size with the same two open apps.
struct SettingsSpots {
    Spot settings, privacy, everything, safe_view, private_apps_field, save_list;
};

// Plays the way to the Privacy tab on a fake host and notes the middle of each control just before
// it is used. The harness size and the two app rows have to match the real run, otherwise the
// places drift apart from what the app draws.
SettingsSpots find_spots() {
    SettingsSpots spots;
    FakeAppHost host;
    host.app_rows = {{"KeePassXC", true}, {"Notes", false}};
    RecordingWindow window;
    app::DesktopApp app;
    UiHarness ui{1120, 720};
    ui.draw = [&](app::gui::UiContext& c) { app::app_update(app, c, window, host); };
    // Throws when a control is not drawn, so a renamed label fails here by name and not later as a
    // click on the wrong place.
    const auto centre = [&](const std::string& label, const std::string& kind) {
        const DrawnItem* item = ui.find(label, kind);
        if (item == nullptr) throw std::runtime_error("not drawn: " + label);
        return Spot{(item->rect.x0 + item->rect.x1) / 2, (item->rect.y0 + item->rect.y1) / 2};
    };
    ui.frames(2);
    spots.settings = centre("Settings", "nav");
    ui.click("Settings", "nav");
    ui.frames(2);
    spots.privacy = centre("Privacy", "button");
    // The Privacy controls can be looked up once their tab has been drawn, so the click and the
    // frames come before the next four lookups.
    ui.click("Privacy", "button");
    ui.frames(2);
    spots.everything = centre("\U0001F5A5 Everything", "button");
    spots.safe_view = centre("\U0001F6E1 Safe view", "button");
    spots.private_apps_field = centre("keepass, bitwarden, banking", "text_field");
    spots.save_list = centre("Save list", "button");
    return spots;
}

// The other tabs' controls, drawn the same way: Security's "New password now", General's log-in switch and
// the Server tab's switch, server field and save button.
struct MoreSpots {
    Spot settings, security, general, server, new_password, autostart, reachable, server_field, save_server;
};

// Finds a switch by its row, comparing the vertical middle of the title with that of each switch.
// A title at 100 to 120 has its middle at 110: a switch at 98 to 122 is 0 away and taken, one with
// its middle at 154 is 44 away and passed over. Throws when the title or a switch near it is not
// drawn.
Spot switch_beside(const UiHarness& ui, const std::string& title) {
    const DrawnItem* label = ui.find(title, "label");
    if (label == nullptr) throw std::runtime_error("not drawn: " + title);
    const float mid = (label->rect.y0 + label->rect.y1) / 2;
    const DrawnItem* best = nullptr;
    for (const DrawnItem& item : ui.drawn()) {
        if (item.kind != "switch") continue;
        const float d = std::abs((item.rect.y0 + item.rect.y1) / 2 - mid);
        // Less than 21 pixels counts as the same row. Among several the nearest wins, and on a tie
        // the one drawn first stays.
        if (d < 21 && (best == nullptr || d < std::abs((best->rect.y0 + best->rect.y1) / 2 - mid))) best = &item;
    }
    if (best == nullptr) throw std::runtime_error("no switch beside " + title);
    return Spot{(best->rect.x0 + best->rect.x1) / 2, (best->rect.y0 + best->rect.y1) / 2};
}

// Collects the places of three tabs in one pass. Each control is measured while its own tab is on
// show.
MoreSpots find_more_spots() {
    MoreSpots spots;
    FakeAppHost host;
    RecordingWindow window;
    app::DesktopApp app;
    UiHarness ui{1120, 720};
    ui.draw = [&](app::gui::UiContext& c) { app::app_update(app, c, window, host); };
    const auto centre = [&](const std::string& label, const std::string& kind) {
        const DrawnItem* item = ui.find(label, kind);
        if (item == nullptr) throw std::runtime_error("not drawn: " + label);
        return Spot{(item->rect.x0 + item->rect.x1) / 2, (item->rect.y0 + item->rect.y1) / 2};
    };
    ui.frames(2);
    spots.settings = centre("Settings", "nav");
    ui.click("Settings", "nav");
    ui.frames(2);
    spots.security = centre("Security", "button");
    spots.general = centre("General", "button");
    spots.server = centre("Server", "button");
    // The server controls are read without a tab click, so this relies on Settings opening on the
    // Server tab.
    spots.reachable = switch_beside(ui, "Reachable over the internet");
    spots.server_field = centre("built-in server", "text_field");
    spots.save_server = centre("Save and reconnect", "button");
    ui.click("Security", "button");
    ui.frames(2);
    spots.new_password = centre("New password now", "button");
    ui.click("General", "button");
    ui.frames(2);
    spots.autostart = switch_beside(ui, "Start Quorvane when I log in");
    return spots;
}

// The three colour tests read red, green and blue from an RGBA pixel. Their limits are wide
// because video coding shifts colours: the window painted 0,200,0 still counts as green at
// 40,170,50. The ranges do not overlap, so a pixel passes at most one of them.
bool dark(const std::uint8_t* p) { return p[0] < 60 && p[1] < 60 && p[2] < 60; }
bool green(const std::uint8_t* p) { return p[1] > 140 && p[0] < 90 && p[2] < 90; }
bool magenta(const std::uint8_t* p) { return p[0] > 140 && p[2] > 140 && p[1] < 90; }

// Holds the surroundings of one app process. SetUp prepares the display, the two windows and the
// server file but leaves the start to the test, because the tests need different environments and
// one needs a relay running first.
class SettingsBlackBox : public TempHomeFixture {
protected:
    void SetUp() override {
        TempHomeFixture::SetUp();
        // A skip leaves SetUp at once and the test body does not run, but TearDown still does.
        // That is why TearDown checks the app and the display before stopping them.
        if (!net_.error().empty()) GTEST_SKIP() << net_.error();
        auto xvfb = XvfbServer::start();
        ASSERT_TRUE(xvfb) << xvfb.error().full_text();
        xvfb_ = std::move(*xvfb);
        x_ = std::make_unique<XClient>(xvfb_->display());
        // Both windows start at x 1300, to the right of the 1120 pixels the page is drawn for, so
        // the app does not cover them. Their middles, 1500,250 and 1500,750, are the points
        // picture_shows() samples.
        const Window keepass = x_->window(1300, 100, 400, 300, Rgb{0, 200, 0});
        x_->set_class(keepass, "keepassxc", "KeePassXC");
        const Window notes = x_->window(1300, 600, 400, 300, Rgb{220, 0, 220});
        x_->set_class(notes, "notes", "Notes");
        // The app starts with its server switched off. The server test turns it on through the
        // page and relies on this start.
        write_raw("rendezvous.json", R"({"server": "", "fp": "", "no_server": true})");
    }
    void TearDown() override {
        // Taken down from the outside in: the viewer leaves the app, the app stops, the test's X
        // connection closes, and the X server they both used goes last.
        viewer_.reset();
        if (app_) app_->stop();
        x_.reset();
        if (xvfb_) xvfb_->stop();
        TempHomeFixture::TearDown();
    }

    // Starts the app inside the namespace with HOME set to the fixture's directory, so the test
    // can read the files it writes. Without the environment password the app keeps its own in a
    // file, which the password test reads and replaces.
    void start_app(bool environment_password = true, std::vector<std::string> env = {}) {
        SpawnOptions spawn;
        spawn.capture_stdout = true;
        spawn.stderr_path = (root_ / "app-stderr.txt").string();
        // Software rendering lets the window draw without a graphics card.
        spawn.extra_env = {"HOME=" + root_.string(), "LIBGL_ALWAYS_SOFTWARE=1", "DISPLAY=" + xvfb_->display(),
                           "QUORVANE_AUTO_ACCEPT=1",
                           std::string("LSAN_OPTIONS=suppressions=") + QV_WEBRTC_LSAN_SUPP + ":print_suppressions=0"};
        if (environment_password) spawn.extra_env.push_back("QUORVANE_PASS=" + kPassword);
        spawn.extra_env.insert(spawn.extra_env.end(), env.begin(), env.end());
        app_ = std::make_unique<ChildProcess>(ChildProcess::spawn(net_.inside({QV_APP_BINARY}), spawn));
    }
    std::string errors() const { return read_file(root_ / "app-stderr.txt"); }
    // What the app printed so far, read without waiting.
    const std::string& printed() {
        char buffer[4096];
        pollfd p{app_->stdout_fd(), POLLIN, 0};
        // A zero timeout makes poll return at once when nothing is waiting. At the end of the
        // output poll still reports the descriptor as ready, and the read of 0 bytes is what ends
        // the loop.
        while (::poll(&p, 1, 0) > 0) {
            const ssize_t n = ::read(app_->stdout_fd(), buffer, sizeof buffer);
            if (n <= 0) break;
            out_.append(buffer, static_cast<std::size_t>(n));
        }
        // The text is kept across calls, so a line that arrives in two reads is still found by a
        // later search.
        return out_;
    }

    // Waits until the app's window is mapped and has drawn its navigation (its colour at the left).
    void wait_for_window() {
        ASSERT_TRUE(wait_until(
            [&] {
                // Reads one pixel of the whole screen at 100,400, which shows whatever window lies
                // there. Before the app has drawn, the colour is another one and the wait goes on.
                XImage* image = XGetImage(x_->dpy(), x_->root(), 100, 400, 1, 1, AllPlanes, ZPixmap);
                if (image == nullptr) return false;
                const unsigned long p = XGetPixel(image, 0, 0);
                XDestroyImage(image);
                // Red 21, green 24, blue 30 packed as 0x15181E. The comparison is exact because
                // this pixel comes from the X server and not through the video coding.
                return p == ((21ul << 16) | (24ul << 8) | 30ul);
            },
            kAppPatience))
            << errors();
        // The first matching pixel can come before the app is ready for input, so the first click
        // is held back a little.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    // A viewer connected to the app's host once it listens.
    std::unique_ptr<ScriptedViewer> dial() {
        // Retries until the app accepts a connection. The result is null when the patience runs
        // out, so callers check it before use.
        std::unique_ptr<ScriptedViewer> viewer;
        EXPECT_TRUE(wait_until(
            [&] {
                // Loopback is separate in each network namespace, so the connection has to be made
                // from a thread that is inside the app's.
                ThreadInNamespace inside(net_);
                try {
                    viewer = std::make_unique<ScriptedViewer>(33200);
                    return true;
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    return false;
                }
            },
            kAppPatience))
            << errors();
        return viewer;
    }

    // Needs an app started with the environment password, since the handshake uses the same
    // constant. The login comes after the handshake, and the decoder is opened fresh because it
    // follows one stream of pictures.
    void connect_viewer() {
        viewer_ = dial();
        ASSERT_TRUE(viewer_);
        ASSERT_TRUE(viewer_->handshake(kPassword));
        ASSERT_TRUE(viewer_->login(R"({"t":"auth","name":"Tester"})"));
        auto decoder = app::open_h264_decoder();
        ASSERT_TRUE(decoder);
        decoder_ = std::move(*decoder);
    }

    // Reads pictures until one shows both windows as wanted; false when none did within the patience.
    bool picture_shows(const std::function<bool(const std::uint8_t*)>& at_keepass,
                       const std::function<bool(const std::uint8_t*)>& at_notes) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // A failed receive ends the search at once. The deadline is looked at between
            // messages, so it does not cut a running receive short.
            auto message = viewer_->receive();
            if (!message) return false;
            const auto* frame = std::get_if<common::VideoFrame>(&*message);
            if (frame == nullptr) continue;
            (void)viewer_->send(common::WireMsg{common::wire::Ack{frame->seq}});
            // Each picture goes through the decoder, including those that do not match, because
            // later H.264 pictures build on earlier ones.
            auto picture = app::decode_h264_frame(decoder_, frame->data);
            if (!picture || picture->width == 0) continue;
            const auto pixel = [&](int x, int y) {
                // Turns a point of a 1920 by 1080 screen into one of the picture, which may be
                // smaller. At 960 by 540 the point 1500,250 becomes 750,125, and its four bytes
                // start at (125 * 960 + 750) * 4 = 483000. Multiplying before dividing keeps the
                // whole-number division from giving 0.
                const std::size_t px = static_cast<std::size_t>(x) * picture->width / 1920;
                const std::size_t py = static_cast<std::size_t>(y) * picture->height / 1080;
                return &picture->rgba[(py * picture->width + px) * 4];
            };
            // Both points are judged in the same picture, so two half-right pictures do not add up
            // to a match.
            if (at_keepass(pixel(1500, 250)) && at_notes(pixel(1500, 750))) return true;
        }
        return false;
    }

    // Runs an X tool to its end on the test's display and fails on a non-zero exit. The failure
    // text reads argv[1], so a command needs at least one argument.
    void run(const std::vector<std::string>& argv) {
        ScopedEnv display("DISPLAY", xvfb_->display());
        auto child = ChildProcess::spawn(argv, SpawnOptions{});
        ASSERT_TRUE(wait_until([&] { return !child.running(); }, kAppPatience));
        ASSERT_EQ(child.wait(), 0) << argv[0] << " " << argv[1];
    }
    // Moves first and presses after a pause, so the app can draw a frame with the pointer over the
    // control. The longer pause afterwards lets the page change before the next click.
    void click(Spot s) {
        run({"xdotool", "mousemove", std::to_string(static_cast<int>(s.x)), std::to_string(static_cast<int>(s.y))});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        run({"xdotool", "click", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }

    NetNamespace net_;
    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<XClient> x_;
    std::unique_ptr<ChildProcess> app_;
    std::unique_ptr<ScriptedViewer> viewer_;
    app::H264Decoder decoder_;
    std::string out_;
};

TEST_F(SettingsBlackBox, WhatViewersSeeFollowsThePageWithoutARestart) {
    const SettingsSpots spots = find_spots();
    start_app();
    ASSERT_NO_FATAL_FAILURE(wait_for_window());
    ASSERT_NO_FATAL_FAILURE(connect_viewer());
    // Checked before any click, so the later change to green is known to come from the page.
    EXPECT_TRUE(picture_shows(dark, magenta)) << "the private window is painted over\n" << errors();

    click(spots.settings);
    click(spots.privacy);
    click(spots.everything);
    EXPECT_TRUE(picture_shows(green, magenta)) << "Everything shows it\n" << errors();
    EXPECT_TRUE(wait_until([&] { return printed().find("Viewers now see everything (full control).") != std::string::npos; },
                           kAppPatience))
        << printed();
    // The test reads the settings file the app process wrote, as both use the same HOME.
    EXPECT_TRUE(common::load_host_settings().full_view);

    click(spots.safe_view);
    EXPECT_TRUE(picture_shows(dark, magenta)) << errors();
    EXPECT_FALSE(common::load_host_settings().full_view);

    // Switches off key repeat, so a key held a little too long on a slow machine does not type its
    // letter twice.
    run({"xset", "r", "off"});
    click(spots.private_apps_field);
    // Puts the caret at the end, so the typed text is added to the words already there. Replacing
    // them would uncover the first window.
    run({"xdotool", "key", "ctrl+End"});
    run({"xdotool", "type", "--delay", "60", ", notes"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    click(spots.save_list);
    // Dark at both points shows that the new word works and that the old ones were kept.
    EXPECT_TRUE(picture_shows(dark, dark)) << "a saved word paints the other window over\n" << errors();
    const auto words = common::load_host_settings().private_apps;
    EXPECT_NE(std::find(words.begin(), words.end(), "notes"), words.end());
    EXPECT_TRUE(app_->running()) << "no restart";
}

// Cuts white space from the end only, such as the line break after a stored password.
std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// "New password now" replaces the password (the old one is refused from then on), the log-in switch makes and
// removes the desktop entry, and "Save and reconnect" stores the trimmed server and registers with it at once.
TEST_F(SettingsBlackBox, NewPasswordAutostartAndServerSave) {
    const MoreSpots spots = find_more_spots();
    const Credential credential = make_credential({});
    std::unique_ptr<RelayDouble> relay;
    {
        // The relay opens its socket here, so it listens on the loopback the app sees.
        ThreadInNamespace inside(net_);
        ASSERT_EQ(inside.error(), "");
        relay = std::make_unique<RelayDouble>(RelayDouble::Transport::Tls, &credential);
    }
    // The app is given the fingerprint of the relay's certificate, so both have to come from the
    // same credential.
    start_app(false, {"QV_RV_FP=" + common::certificate_fingerprint(credential.der())});
    ASSERT_NO_FATAL_FAILURE(wait_for_window());
    // This connection only shows that the host is listening. The password file is read after it,
    // when the app has finished starting.
    std::unique_ptr<ScriptedViewer> first = dial();
    ASSERT_TRUE(first);
    first.reset();
    const std::string old_password = trimmed(read_raw("password").value_or(""));
    ASSERT_FALSE(old_password.empty());

    click(spots.settings);
    click(spots.security);
    click(spots.new_password);
    std::string new_password;
    ASSERT_TRUE(wait_until(
        [&] {
            new_password = trimmed(read_raw("password").value_or(""));
            // An empty read does not count as a new password, so a file caught in the middle of
            // being replaced is read again.
            return !new_password.empty() && new_password != old_password;
        },
        kAppPatience));
    {
        // Each password is tried on a connection of its own, and the refused one is closed before
        // the next begins.
        auto refused = dial();
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->handshake(old_password)) << "the old password is refused";
    }
    {
        auto accepted = dial();
        ASSERT_TRUE(accepted);
        EXPECT_TRUE(accepted->handshake(new_password));
    }

    const std::filesystem::path entry = root_ / ".config/autostart/quorvane.desktop";
    click(spots.general);
    click(spots.autostart);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(entry); }, kAppPatience)) << errors();
    EXPECT_NE(read_file(entry).find("Exec="), std::string::npos);
    // The same place is clicked again: the first click made the entry, this one has to remove it.
    click(spots.autostart);
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(entry); }, kAppPatience)) << errors();

    click(spots.server);
    // The stored file says no server, so this click turns the switch on. The save further down is
    // what stores it.
    click(spots.reachable);
    click(spots.server_field);
    run({"xset", "r", "off"});
    // No registration so far, which ties the one counted at the end to the save.
    EXPECT_EQ(relay->count_of(relay_codec::kRegister), 0u);
    // The blanks around the address are typed on purpose: the stored value is compared with the
    // bare address.
    run({"xdotool", "type", "--delay", "60", "  " + relay->address() + " "});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    click(spots.save_server);
    ASSERT_TRUE(wait_until([&] { return common::load_relay_config().server == relay->address(); }, kAppPatience))
        << read_raw("rendezvous.json").value_or("");
    EXPECT_FALSE(common::load_relay_config().no_server);
    // One or more is enough, because the app may register again while the test is looking.
    EXPECT_TRUE(RelayDouble::eventually([&] { return relay->count_of(relay_codec::kRegister) >= 1; }))
        << "a Register after the save\n" << errors();
    EXPECT_TRUE(app_->running());
}

}  // namespace
}  // namespace qv::testing

#endif
