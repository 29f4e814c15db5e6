// The session toolbar, its settings drop-down and its special-keys drop-down.
#include "tests/support/viewer_frame_fixture.hpp"

#include "app/viewer/toolbar.hpp"

namespace qv::testing {
namespace {

using app::gui::Rgba;
using Strings = std::vector<std::string>;

// Drives the session toolbar through the fixture's harness `h`: a test changes `state()` or `app`,
// draws a frame, finds the drawn items by label and kind, and clicks them. Results show up as
// fields of `app` and the state, or as the messages `sent()` returns. What is drawn follows a
// change only after another `h.frame()`, so that call has to stand between the change and the
// lookup. `sent()` hands over just what was sent since it was last called, so a test can check one
// step at a time.
class Toolbar : public ViewerFrame {
protected:
    // One frame is drawn up front, so a test can look up or click a toolbar item as its first
    // step.
    void SetUp() override {
        ViewerFrame::SetUp();
        h.frame();
    }
    // The frame after the click draws the drop-down's contents, so callers can look up its items
    // straight away.
    void open_menu(const std::string& label) {
        h.click(label, "menu_button");
        h.frame();
    }
};

TEST(ToolbarText, DetailsLineAndOperatingSystemNames) {
    // The frame rate is rounded to a whole number: 29.7 is shown as 30.
    EXPECT_EQ(app::details_line("Connected", 1920, 1080, 29.7f, 12),
              "Connected \u00B7 1920\u00D71080 \u00B7 30 fps \u00B7 12 ms");
    // A round trip of 0 drops the "ms" part altogether, while a size and a rate of 0 are still
    // written out.
    EXPECT_EQ(app::details_line("Connecting\u2026", 0, 0, 0, 0), "Connecting\u2026 \u00B7 0\u00D70 \u00B7 0 fps");
    EXPECT_EQ(app::os_display_name("windows"), "Windows");
    EXPECT_EQ(app::os_display_name("macos"), "macOS");
    EXPECT_EQ(app::os_display_name("linux"), "Linux");
    // Only the lower-case identifiers are translated; a name that matches none of them comes back
    // unchanged, as "Windows" and "haiku" do.
    EXPECT_EQ(app::os_display_name("Windows"), "Windows");
    EXPECT_EQ(app::os_display_name("haiku"), "haiku");
}

TEST_F(Toolbar, ShowsTheTitleAndDetails) {
    {
        // The inner block ends the life of `s` before `h.frame()` draws from the same state.
        auto s = state();
        s->status_text = "Connected";
        s->screen_width = 1920;
        s->screen_height = 1080;
        s->frame_rate = 29.7f;
        s->round_trip_ms = 12;
    }
    h.frame();
    const std::string details = "Connected \u00B7 1920\u00D71080 \u00B7 30 fps \u00B7 12 ms";
    ASSERT_NE(h.find(details), nullptr);
    EXPECT_EQ(h.find(details)->tooltip, details);
    EXPECT_EQ(h.find(details)->colour, (Rgba{142, 148, 162}));
    const DrawnItem* bye = h.find("\u2716  Disconnect");
    ASSERT_NE(bye, nullptr);
    EXPECT_EQ(bye->fill, (Rgba{229, 72, 77}));
    EXPECT_EQ(bye->colour, (Rgba{255, 255, 255}));
    EXPECT_EQ(bye->tooltip, "End the session");
}

// The badge and the settings menu's CONNECTION line name the path the session really uses: a computer ID
// goes through the relay server, an address straight to that computer, and a session moved to the
// peer-to-peer path says so whatever it started from.
TEST_F(Toolbar, ThePathBadgeAndConnectionLineSayHowTheDataTravels) {
    const Rgba muted{142, 148, 162}, green{47, 191, 113};
    // `chip`, `colour` and `tooltip` are checked on the toolbar's badge, `line` inside the
    // settings menu.
    struct Case {
        const char* target;
        bool direct_active;
        const char* chip;
        Rgba colour;
        const char* tooltip;
        const char* line;
    };
    const Case cases[] = {
        {"123456789", false, "via server", muted,
         "End-to-end encrypted through the server (a direct path was not possible or is still being tried)",
         "Through the server, end-to-end encrypted"},
        {"127.0.0.1:33200", false, "direct", green,
         "Connected straight to 127.0.0.1:33200, end-to-end encrypted: the data does not go through a server",
         "Direct: straight to 127.0.0.1:33200, end-to-end encrypted"},
        {"123456789", true, "direct", green,
         "Peer-to-peer: the data goes straight between the devices, not through the server",
         "Direct: straight between the devices (peer-to-peer)"},
        {"10.0.0.5:33200", true, "direct", green,
         "Peer-to-peer: the data goes straight between the devices, not through the server",
         "Direct: straight between the devices (peer-to-peer)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.direct_active ? " peer-to-peer" : ""));
        app.session_target = c.target;
        state()->direct_active = c.direct_active;
        h.frame();
        const DrawnItem* chip = h.find(c.chip, "chip");
        ASSERT_NE(chip, nullptr);
        EXPECT_EQ(chip->colour, c.colour);
        EXPECT_EQ(chip->tooltip, c.tooltip);
        open_menu("\u2699 Settings");
        EXPECT_NE(h.find(c.line), nullptr);
        // The rounds share one window, so the menu must be shut before the next one clicks
        // Settings again.
        h.click_at(5, 790);  // outside the drop-down: it closes
        // Neither text occurs in the badge labels "direct" and "via server", so a match here could
        // not come from the badge.
        EXPECT_TRUE(h.find_all("Direct: ").empty() && h.find_all("Through the server").empty());
    }
}

TEST_F(Toolbar, DisconnectSaysByeAndEndsTheSession) {
    h.click("\u2716  Disconnect");
    EXPECT_FALSE(app.viewer_open);
    EXPECT_EQ(sent(), Strings{R"(json {"t":"bye"})"});
}

TEST_F(Toolbar, ScreenChooserOnlyWithTwoScreens) {
    EXPECT_TRUE(h.find_all("Screen", "button").empty());
    state()->monitors.resize(2);
    // A leftover notice is planted to show that opening the screen picker clears it.
    app.viewer_notice = "old note";
    h.frame();
    ASSERT_NE(h.find("\U0001F5A5 Screen 1 of 2"), nullptr);
    EXPECT_EQ(h.find("\U0001F5A5 Screen 1 of 2")->tooltip, "Choose which screen to see");
    h.click("\U0001F5A5 Screen 1 of 2");
    EXPECT_TRUE(app.screen_picker_open);
    EXPECT_FALSE(app.viewer_notice.has_value());
}

// One click changes two values, the session's `sound_wanted` and the application's own `sound_on`.
TEST_F(Toolbar, SoundToggleSendsTheNewWishAndKeepsItAcrossSessions) {
    h.click("\U0001F50A");
    EXPECT_FALSE(app.sound_on);
    EXPECT_FALSE(state()->sound_wanted);
    // The button's label is the icon of the present setting, so after a click it has to be found
    // under the other icon, in a new frame.
    h.frame();
    ASSERT_NE(h.find("\U0001F507"), nullptr);
    EXPECT_EQ(h.find("\U0001F507")->tooltip, "Sound off (click to play)");
    h.click("\U0001F507");
    EXPECT_TRUE(app.sound_on);
    // Each message carries the new setting itself, not a request to toggle. The comparison is on
    // text, so the order of the keys ("on" before "t") matters.
    EXPECT_EQ(sent(), (Strings{R"(json {"on":false,"t":"audio"})", R"(json {"on":true,"t":"audio"})"}));
}

TEST_F(Toolbar, FilesOpensWithHelloThenListingAndClosesSilently) {
    h.click("\U0001F4C1 Files");
    EXPECT_TRUE(app.files_panel_open);
    EXPECT_EQ(sent(), (Strings{R"(json {"t":"files_hello"})", R"(json {"path":"","t":"ls"})"}));
    h.click("\U0001F4C1 Files");
    EXPECT_FALSE(app.files_panel_open);
    // The two opening messages were taken by the call above, so an empty list means that closing
    // sent nothing of its own.
    EXPECT_TRUE(sent().empty());
}

TEST_F(Toolbar, WithheldPermissionsDisableTheirControls) {
    {
        auto s = state();
        s->permissions.control = false;
        s->permissions.sound = false;
        s->permissions.files = false;
    }
    h.frame();
    // A withheld control is still drawn, only disabled, which is why it can be found and its
    // `enabled` read.
    EXPECT_FALSE(h.find("\u2328 Keys", "menu_button")->enabled);
    EXPECT_FALSE(h.find("\U0001F50A")->enabled);
    EXPECT_FALSE(h.find("\U0001F4C1 Files")->enabled);
    // Clicking the disabled button must leave the menu shut, so none of its items may appear in
    // the next frame.
    h.click("\u2328 Keys", "menu_button");
    h.frame();
    EXPECT_EQ(h.find("Ctrl+Alt+Del", "menu_item"), nullptr);
    h.click("\U0001F4C1 Files");
    EXPECT_FALSE(app.files_panel_open);
}

TEST_F(Toolbar, SwitchSidesOnlyWhileThisComputerIsOnlineAndNoRequestIsOut) {
    EXPECT_EQ(h.find("\u21C4 Switch sides"), nullptr);
    int requests = 0;
    app.host_online = [] { return true; };
    // This callback takes the place of the real request and raises `switch_requested` itself; that
    // flag is what removes the button from the next frame.
    app.request_switch_sides = [&](app::ViewerWindowState& a, bool reply) {
        EXPECT_FALSE(reply);
        a.switch_requested = true;
        ++requests;
    };
    h.frame();
    h.click("\u21C4 Switch sides");
    EXPECT_EQ(requests, 1);
    h.frame();
    EXPECT_EQ(h.find("\u21C4 Switch sides"), nullptr);
}

TEST_F(Toolbar, SettingsTooltipNamesTheQualityAndFullScreenAndHideWork) {
    // A preset the tooltip does not know, such as "odd", is named "Balanced".
    for (const auto& [preset, q] : std::vector<std::pair<std::string, std::string>>{
             {"", "Balanced"}, {"fast", "Fast"}, {"sharp", "Sharp"}, {"odd", "Balanced"}}) {
        state()->quality_preset = preset;
        h.frame();
        EXPECT_EQ(h.find("\u2699 Settings", "menu_button")->tooltip,
                  "Quality (" + q + "), size, clipboard, permissions, connection");
    }
    EXPECT_EQ(h.find("\u26F6")->tooltip, "Full screen");
    h.click("\u26F6");
    EXPECT_TRUE(h.is_fullscreen);
    h.frame();
    // The icon is the same in both modes; only the tooltip tells them apart.
    EXPECT_EQ(h.find("\u26F6")->tooltip, "Exit full screen");
    h.click("\u23F6");
    EXPECT_TRUE(app.toolbar_hidden);
}

TEST_F(Toolbar, UploadRowShowsProgressAndCancelAsksTheSender) {
    // With a total of 0 bytes the share is shown as 0% and no bar is filled.
    state()->upload = app::UploadStatus{"big.iso", 0, 0};
    h.frame();
    ASSERT_NE(h.find("0% \u00B7 0 B of 0 B"), nullptr);
    EXPECT_EQ(h.find("fill", "progress_fill"), nullptr);
    // 1048576 of 4194304 is a quarter, hence 25%. A megabyte counts as 1024 × 1024 bytes here,
    // hence 1.0 MB of 4.0 MB.
    state()->upload = app::UploadStatus{"big.iso", 1048576, 4194304};
    h.frame();
    ASSERT_NE(h.find("25% \u00B7 1.0 MB of 4.0 MB"), nullptr);
    h.click("Cancel");
    EXPECT_TRUE(state()->upload_cancel_requested);
}

TEST_F(Toolbar, QualityHighlightFollowsTheHostAndEveryClickAsks) {
    state()->quality_preset = "balanced";
    h.frame();
    open_menu("\u2699 Settings");
    EXPECT_TRUE(h.find("Balanced", "selectable")->selected);
    EXPECT_FALSE(h.find("Fast", "selectable")->selected);
    EXPECT_EQ(h.find("Sharp", "selectable")->tooltip, "More detail, more data");
    // Balanced is already highlighted, yet clicking it still sends the request.
    h.click("Balanced", "selectable");
    EXPECT_EQ(sent(), Strings{R"(json {"p":"balanced","t":"quality"})"});
    // Balanced was clicked last but is no longer lit once the state changes, so the highlight is
    // drawn from the state and not from the click.
    state()->quality_preset = "";
    open_menu("\u2699 Settings");
    for (const char* p : {"Fast", "Balanced", "Sharp"}) EXPECT_FALSE(h.find(p, "selectable")->selected) << p;
}

TEST_F(Toolbar, SizeChoicesSetTheZoomWithoutTellingTheHost) {
    // The zoom is a factor, 1.5 for "150%"; having no value means "Fit".
    app.zoom = 1.5f;
    open_menu("\u2699 Settings");
    EXPECT_TRUE(h.find("150%", "selectable")->selected);
    EXPECT_FALSE(h.find("Fit", "selectable")->selected);
    EXPECT_FALSE(h.find("100%", "selectable")->selected);
    h.click("Fit", "selectable");
    EXPECT_FALSE(app.zoom.has_value());
    EXPECT_TRUE(sent().empty());
    // 1.25 lies between two choices, and neither neighbour is lit: only an exact match counts.
    app.zoom = 1.25f;
    open_menu("\u2699 Settings");
    for (const char* z : {"Fit", "100%", "150%", "200%"}) EXPECT_FALSE(h.find(z, "selectable")->selected) << z;
}

TEST_F(Toolbar, WithdrawnClipboardDisablesTheCheckboxAndListsWhatIsWithheld) {
    state()->permissions.clipboard = false;
    h.frame();
    open_menu("\u2699 Settings");
    const DrawnItem* box = h.find("Share the clipboard with that computer", "checkbox");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->enabled);
    // The tick stays although the box is disabled: the user's own wish is kept apart from the
    // permission, and the click further down must not change it either.
    EXPECT_TRUE(box->selected);
    EXPECT_NE(h.find("The computer's user turned the shared clipboard off."), nullptr);
    const DrawnItem* mark = h.find("\u2716 Clipboard");
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->colour, (Rgba{142, 148, 162}));
    EXPECT_EQ(mark->tooltip, "Turned off by the computer's user");
    EXPECT_EQ(h.find("\u2714 Sound")->colour, (Rgba{47, 191, 113}));
    EXPECT_EQ(h.find("\u2714 Sound")->tooltip, "Allowed");
    h.click("Share the clipboard with that computer", "checkbox");
    EXPECT_TRUE(app.share_clipboard);
}

TEST_F(Toolbar, ConnectionSectionNamesThePathSizeAndSystem) {
    {
        auto s = state();
        s->screen_width = 1280;
        s->screen_height = 720;
        // 24.4 is shown as 24, the rounding-down side of the 29.7 that becomes 30.
        s->frame_rate = 24.4f;
        s->remote_os = "windows";
    }
    h.frame();
    open_menu("\u2699 Settings");
    EXPECT_NE(h.find("Direct: straight to 10.0.0.5:33200, end-to-end encrypted"), nullptr);
    EXPECT_NE(h.find("1280\u00D7720 \u00B7 24 fps"), nullptr);
    EXPECT_NE(h.find("That computer runs Windows"), nullptr);
    state()->remote_os = "";
    // The menu is still open from above, so a frame is enough to redraw it from the changed state.
    h.frame();
    EXPECT_TRUE(h.find_all("That computer runs").empty());
}

TEST_F(Toolbar, KeysMenuSendsEachComboAsPressesThenReleasesInReverse) {
    // Keys are released in the opposite order to their presses, so a modifier is held for as long
    // as the key it applies to. Characters appear in quotes ('l'), named keys without.
    const std::pair<const char*, Strings> combos[] = {
        {"Ctrl+Alt+Del",
         {"key Ctrl down", "key Alt down", "key Delete down", "key Delete up", "key Alt up", "key Ctrl up"}},
        {"Ctrl+Shift+Esc (Task Manager)",
         {"key Ctrl down", "key Shift down", "key Escape down", "key Escape up", "key Shift up", "key Ctrl up"}},
        {"Win+L (lock)", {"key Meta down", "key 'l' down", "key 'l' up", "key Meta up"}},
        {"Win / \u2318", {"key Meta down", "key Meta up"}},
        {"Print Screen", {"key PrintScreen down", "key PrintScreen up"}},
        {"Esc", {"key Escape down", "key Escape up"}},
    };
    for (const auto& [label, expected] : combos) {
        open_menu("\u2328 Keys");
        h.click(label, "menu_item");
        EXPECT_EQ(sent(), expected) << label;
        h.frame();
        EXPECT_EQ(h.find(label, "menu_item"), nullptr) << "the menu closes";
    }
}

TEST_F(Toolbar, PasteAsTypingSendsAtMost4096Characters) {
    const std::string paste = "Paste this computer's clipboard as typing";
    // No value in `sent_bytes` means that no message at all may go out, as opposed to one with an
    // empty text.
    struct Case {
        std::optional<std::string> clipboard;
        std::optional<std::size_t> sent_bytes;
    };
    // "é" takes two bytes in UTF-8, so these 4096 characters are 8192 bytes; a limit counted in
    // bytes would cut them in half.
    std::string multibyte;
    for (int i = 0; i < 4096; ++i) multibyte += "\u00e9";
    // The 5000 letters are cut to 4096. The "z" is character 4097 and is dropped, leaving the 8192
    // bytes before it. Line break and tab count as characters and are kept: 4 + 1 + 1 + 3 = 9.
    const Case cases[] = {{std::string(5000, 'x'), 4096},      {multibyte, multibyte.size()},
                          {multibyte + "z", multibyte.size()}, {std::string("line\n\ttab"), 9},
                          {std::string(), std::nullopt},       {std::nullopt, std::nullopt}};
    for (const Case& c : cases) {
        h.clipboard = c.clipboard;
        open_menu("\u2328 Keys");
        h.click(paste, "menu_item");
        const Strings got = sent();
        if (!c.sent_bytes) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            // Only the length is compared: the 5 bytes of "text " plus the text, so 4101 for the
            // first case.
            EXPECT_EQ(got[0].size(), std::string("text ").size() + *c.sent_bytes);
        }
        // The menu has to close after the click even when there was nothing to send.
        h.frame();
        EXPECT_EQ(h.find(paste, "menu_item"), nullptr);
    }
}

}  // namespace
}  // namespace qv::testing
