// The viewer's frame: one-shot events, the picture's texture, the banner, and when the window closes.
#include "tests/support/viewer_frame_fixture.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using app::gui::Rgba;

// Checks how one viewer frame turns session state into drawing, window flags and side effects. The
// tests change the shared state through state() or picture(), or set fields of app, then run
// frames on the harness h and look at what was drawn, which textures exist, what reached the
// clipboard and what was sent. A change shows only after the next frame, so the order is always
// set, draw, check. Where a handle from state() is kept in a variable, braces end its life before
// the frame runs.
class ViewerWindows : public ViewerFrame {};

TEST_F(ViewerWindows, RefusalBeforeAnyPictureStaysOnTheCouldNotConnectPageUntilBack) {
    h.frame();
    ASSERT_NE(h.find_all("Waiting for the screen... the remote computer may need to accept the connection.").size(),
              0u);
    {
        auto s = state();
        s->status_text = "Error: wrong password";
        s->finished = true;
    }
    // Several frames run because the error page has to last: with neither a connection nor a
    // picture so far, finished must not close the window by itself.
    h.frames(3);
    EXPECT_TRUE(app.viewer_open);
    ASSERT_NE(h.find("Could not connect"), nullptr);
    ASSERT_NE(h.find("Error: wrong password"), nullptr);
    EXPECT_FALSE(app.toast.has_value());
    // Back tears down the window, the shared state and the queue together. No toast follows, as
    // the page has already shown the reason.
    h.click("\u27F5 Back");
    EXPECT_FALSE(app.viewer_open);
    EXPECT_FALSE(app.viewer_shared);
    EXPECT_FALSE(app.viewer_queue);
    EXPECT_FALSE(app.toast.has_value());
}

TEST_F(ViewerWindows, EndAfterConnectedClosesTheWindowInTheSameFrameWithAToast) {
    h.frame();
    {
        auto s = state();
        // connected alone, with no picture, is enough for the end to close the window instead of
        // leading to the error page.
        s->connected = true;
        s->status_text = "Session ended by the computer's user";
        s->finished = true;
    }
    h.frame();
    EXPECT_FALSE(app.viewer_open);
    EXPECT_EQ(app.toast, "Session ended: Session ended by the computer's user");
    // Compares the whole list, so one request with no delay must be there and nothing else.
    EXPECT_EQ(h.redraws, std::vector<std::chrono::milliseconds>{0ms});
    EXPECT_EQ(h.find("Could not connect"), nullptr);
}

TEST_F(ViewerWindows, EndAfterAPictureWithoutConnectedClosesTooAndFreesTheTexture) {
    // Here connected is never set by the test; having shown a picture has to count as a session
    // that had begun.
    picture(64, 32);
    h.frame();
    ASSERT_TRUE(app.screen_texture);
    // The id is copied first because closing lets go of app.screen_texture, while the harness
    // keeps its record under that id and can still tell that it was freed.
    const auto id = app.screen_texture->id.value;
    {
        auto s = state();
        s->status_text = "Disconnected";
        s->finished = true;
    }
    h.frame();
    EXPECT_FALSE(app.viewer_open);
    EXPECT_EQ(app.toast, "Session ended: Disconnected");
    EXPECT_TRUE(h.textures.at(id).freed);
}

TEST_F(ViewerWindows, PictureOfEqualSizeUpdatesTheTextureInPlaceAndANewSizeReplacesIt) {
    // The third argument ends up in the pixel bytes, which is how the check on rgba.front() below
    // tells the pictures apart.
    picture(64, 32, 10);
    h.frame();
    ASSERT_TRUE(app.screen_texture);
    const auto first = app.screen_texture->id.value;
    EXPECT_EQ(app.screen_texture->name, "screen");
    // Two pictures between frames: only the second reaches the texture.
    picture(64, 32, 20);
    picture(64, 32, 30);
    h.frame();
    EXPECT_EQ(app.screen_texture->id.value, first);
    // Creating the texture does not count as an update, so 1 means that the picture filled with 20
    // was never uploaded.
    EXPECT_EQ(h.textures.at(first).updates, 1);
    EXPECT_EQ(h.textures.at(first).rgba.front(), 30);
    // Only the width differs, which is already enough for a new texture; the old one must be freed
    // and not just dropped.
    picture(128, 32);
    h.frame();
    EXPECT_NE(app.screen_texture->id.value, first);
    EXPECT_TRUE(h.textures.at(first).freed);
    EXPECT_EQ(app.screen_texture->width, 128u);
    // Beyond the largest texture: not uploaded, the previous one stays.
    h.texture_limit = 100;
    const auto kept = app.screen_texture->id.value;
    // One side over the limit is enough: 200 exceeds 100 although 20 does not. The kept texture is
    // 128 wide, itself above the limit, but it was uploaded before the limit was lowered.
    picture(200, 20);
    h.frame();
    EXPECT_EQ(app.screen_texture->id.value, kept);
    EXPECT_EQ(app.screen_texture->width, 128u);
    EXPECT_EQ(h.redraws.back(), 16ms);
}

TEST_F(ViewerWindows, OneShotEventsAreTakenOnce) {
    // The entry carries the address of the fixture's session target, so the frame can find it and
    // replace the password "old".
    app.recents.push_back(app::RecentEntry{"10.0.0.5:33200", "office", false, 1, std::nullopt, "", "old"});
    app.session_password = "new password";
    app.password_text = "new password";
    {
        auto s = state();
        s->accepted = true;
        s->connected = true;
        s->host_clipboard = "from the host";
        s->granted_device_token = std::string(64, 'b');
    }
    h.frame();
    EXPECT_EQ(app.recents[0].password, "new password");
    EXPECT_EQ(app.recents[0].device, std::string(64, 'b'));
    EXPECT_TRUE(app.password_text.empty());
    EXPECT_EQ(h.clipboard_writes, std::vector<std::string>{"from the host"});
    {
        auto s = state();
        // The frame resets the flag and empties both optionals as it handles them; this is what
        // keeps later frames from acting on them again.
        EXPECT_FALSE(s->accepted);
        EXPECT_FALSE(s->host_clipboard.has_value());
        EXPECT_FALSE(s->granted_device_token.has_value());
    }
    // A marker value: handling the acceptance a second time would show up as this text being
    // overwritten.
    app.recents[0].password = "changed meanwhile";
    h.frames(2);
    EXPECT_EQ(app.recents[0].password, "changed meanwhile");
    EXPECT_EQ(h.clipboard_writes.size(), 1u);
}

// Each case sends one text under a different pair of switches. Both switches must be on, and an
// empty text is not copied even then, so that it cannot wipe the local clipboard.
TEST_F(ViewerWindows, HostClipboardReachesThisComputerOnlyWhenSharedAndAllowed) {
    struct Case {
        bool share;
        bool allowed;
        std::string text;
        bool copied;
    };
    const Case cases[] = {
        {true, true, "x", true}, {false, true, "x", false}, {true, false, "x", false}, {true, true, "", false}};
    for (const Case& c : cases) {
        // Cleared for each case so that the counts below belong to this case alone.
        h.clipboard_writes.clear();
        app.share_clipboard = c.share;
        {
            auto s = state();
            s->permissions.clipboard = c.allowed;
            s->host_clipboard = c.text;
        }
        h.frame();
        EXPECT_EQ(h.clipboard_writes.size(), c.copied ? 1u : 0u) << c.share << c.allowed << c.text;
        // Turning sharing on later does not bring a dropped text back.
        app.share_clipboard = true;
        {
            auto s = state();
            s->permissions.clipboard = true;
        }
        h.frame();
        // The count must not move: still 1 for the copied text, which is not written twice, and
        // still 0 for the others, whose text was discarded in the earlier frame rather than kept
        // waiting.
        EXPECT_EQ(h.clipboard_writes.size(), c.copied ? 1u : 0u);
    }
}

TEST_F(ViewerWindows, NoticeShowsForSixSecondsAndViewOnlyTakesPrecedence) {
    {
        auto s = state();
        s->notice = "Received report.pdf";
        // 5900 ms leaves 100 ms of the six seconds for the frame to run in. At 6000 ms, further
        // down, the notice has to be gone.
        s->notice_at = app::Clock::now() - 5900ms;
    }
    h.frame();
    const DrawnItem* banner = h.find("Received report.pdf", "banner");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->colour, (Rgba{47, 192, 113}));
    EXPECT_EQ(banner->fill, app::gui::mix(app::gui::palette::card, Rgba{47, 192, 113}, 0.18f));
    EXPECT_EQ(banner->stroke, app::gui::mix(app::gui::palette::card, Rgba{47, 192, 113}, 0.60f));
    state()->notice_at = app::Clock::now() - 6000ms;
    h.frame();
    EXPECT_EQ(h.find("Received report.pdf", "banner"), nullptr);
    // An instant after now counts as fresh.
    state()->notice_at = app::Clock::now() + 10s;
    h.frame();
    EXPECT_NE(h.find("Received report.pdf", "banner"), nullptr);
    // The notice is still fresh, being dated ten seconds ahead, so its absence now comes from the
    // view-only banner taking its place and not from its age.
    state()->permissions.control = false;
    h.frame();
    EXPECT_EQ(h.find("Received report.pdf", "banner"), nullptr);
    const DrawnItem* view_only = h.find("View only: the computer's user turned off your mouse and keyboard.", "banner");
    ASSERT_NE(view_only, nullptr);
    EXPECT_EQ(view_only->colour, (Rgba{245, 165, 36}));
}

TEST_F(ViewerWindows, SwitchAcceptedEndsTheSessionEvenWhenAskedInTheSameFrame) {
    int questions = 0;
    app.parts.switch_sides_window = [&](app::ViewerWindowState&, app::gui::UiContext&, const std::string&) { ++questions; };
    // Two flags share this name. The one in app must be cleared when the switch goes through; the
    // one in the shared state opens the question.
    app.switch_requested = true;
    {
        auto s = state();
        s->switch_requested = true;
        s->switch_accepted = true;
    }
    h.frame();
    EXPECT_TRUE(app.switch_question_open);
    // The question is marked open in this frame, yet its window is never drawn, because the
    // accepted switch ends the session first.
    EXPECT_EQ(questions, 0);
    EXPECT_FALSE(app.viewer_open);
    EXPECT_FALSE(app.switch_requested);
    EXPECT_TRUE(app.switched_sides);
    EXPECT_EQ(app.toast, "Switched sides: the other computer now controls this one");
}

TEST_F(ViewerWindows, SwitchQuestionIsDrawnWithTheNameOrTheTarget) {
    std::vector<std::string> asked;
    app.parts.switch_sides_window = [&](app::ViewerWindowState&, app::gui::UiContext&, const std::string& who) {
        asked.push_back(who);
    };
    // Set once but drawn in two frames: the question stays open, and the name is looked up anew
    // each time, so it changes from the target to "Office PC".
    state()->switch_requested = true;
    h.frame();
    app.session_lan_name = "Office PC";
    h.frame();
    EXPECT_EQ(asked, (std::vector<std::string>{"10.0.0.5:33200", "Office PC"}));
}

TEST_F(ViewerWindows, RestoreButtonShowsTheToolbarInTheSameFrame) {
    app.toolbar_hidden = true;
    h.frames(2);  // a floating area takes its size in its first frame
    ASSERT_NE(h.find("\u23F7"), nullptr);
    EXPECT_EQ(h.find("\u23F7")->tooltip, "Show the bar");
    EXPECT_EQ(h.find("toolbar", "panel"), nullptr);
    // No further frame is run after the click, so the toolbar must come from the frame that
    // handled it.
    h.click("\u23F7");
    EXPECT_FALSE(app.toolbar_hidden);
    EXPECT_NE(h.find("toolbar", "panel"), nullptr);
    EXPECT_EQ(h.find("toolbar", "panel")->fill, (Rgba{21, 24, 30}));
}

TEST_F(ViewerWindows, FilesAccessGrantedAsksForTheListingOnlyOnceThePanelIsOpen) {
    // The grant arrives while the panel is closed. It has to be remembered without sending
    // anything until the panel opens.
    state()->files_granted = true;
    h.frame();
    EXPECT_TRUE(sent().empty());
    app.files_panel_open = true;
    h.frame();
    EXPECT_EQ(sent(), std::vector<std::string>{R"(json {"path":"","t":"ls"})"});
    EXPECT_TRUE(state()->listing_requested_at.has_value());
    h.frame();
    // sent() gives only what came since the previous call, so empty means that the listing was not
    // asked for again.
    EXPECT_TRUE(sent().empty());
}

// At a desktop's, a phone's upright and a phone's sideways window size: the toolbar wraps inside the window,
// the banner and the screen chooser stay below it and inside the window, and the picture (wider or narrower
// than the space) sits in the middle of the space below the toolbar.
TEST_F(ViewerWindows, NothingDrawnHidesAnotherAtDesktopAndPhoneSizes) {
    using app::gui::Rect;
    // Rectangles must share more than half a point both ways to overlap, so touching edges pass.
    // With a.x1 at 100, a b.x0 of 99.6 is no overlap, while 99 is one if the heights cross too.
    auto overlap = [](const Rect& a, const Rect& b) {
        return a.x0 < b.x1 - 0.5f && b.x0 < a.x1 - 0.5f && a.y0 < b.y1 - 0.5f && b.y0 < a.y1 - 0.5f;
    };
    auto inside = [](const Rect& r, float w, float h) {
        return r.x0 >= -0.5f && r.y0 >= -0.5f && r.x1 <= w + 0.5f && r.y1 <= h + 0.5f;
    };
    auto show = [](const Rect& r) { return fmt::format("({:.1f},{:.1f})-({:.1f},{:.1f})", r.x0, r.y0, r.x1, r.y1); };
    // Two screens give the chooser a reason to open, and the long name tests its width in the 390
    // point window.
    state()->monitors = {{"Screen 1", 0, 0, 0, 1920, 1080, true, true, true},
                         {"Screen 2 (the one on the left of the desk)", 1, 1920, 0, 1280, 1024, true, false, true}};
    for (const auto& [w, h_pt] : {std::pair{1366.0f, 800.0f}, {390.0f, 844.0f}, {844.0f, 390.0f}}) {
        // One picture is wide (1.78 to 1) and one narrow (0.59 to 1), so both the width and the
        // height get to be the limiting side.
        for (const auto& [pw, ph] : {std::pair{1920u, 1080u}, {640u, 1080u}}) {
            for (const bool control : {true, false}) {
                SCOPED_TRACE(
                    fmt::format("{}x{} window, {}x{} picture{}", w, h_pt, pw, ph, control ? "" : ", view only"));
                UiHarness sized(w, h_pt);
                // Each combination gets a new harness but draws the same app, so what app
                // remembers from the previous round must be reset below.
                sized.draw = h.draw;
                app.screen_texture.reset();  // a texture belongs to its harness
                // Without this the chooser would open in the first round only, and the assertion
                // on screen_picker_open would fail in the next.
                app.picker_shown_once = false;
                state()->permissions.control = control;
                picture(pw, ph);
                sized.frames(3);  // windows sized to their content take it in their first frames
                ASSERT_TRUE(app.screen_picker_open);
                const DrawnItem* toolbar = sized.find("toolbar", "panel");
                const DrawnItem* chooser = sized.find("Choose a screen", "window");
                const DrawnItem* pic = sized.find("screen", "picture");
                // find gives null for something not drawn, so this must come before the rectangles
                // are read. A failure leaves the whole test, not just this combination.
                ASSERT_TRUE(toolbar && chooser && pic);
                EXPECT_TRUE(inside(toolbar->rect, w, h_pt)) << show(toolbar->rect);
                EXPECT_TRUE(inside(chooser->rect, w, h_pt)) << show(chooser->rect);
                EXPECT_FALSE(overlap(chooser->rect, toolbar->rect)) << show(chooser->rect) << show(toolbar->rect);
                // The toolbar's controls (the chooser's own scroll with it in a low window).
                for (const DrawnItem& item : sized.drawn()) {
                    if ((item.kind == "button" || item.kind == "menu_button" || item.kind == "chip") &&
                        item.rect.y0 < toolbar->rect.y1) {
                        EXPECT_TRUE(inside(item.rect, w, h_pt)) << item.label << " " << show(item.rect);
                    }
                }
                if (!control) {
                    const auto banners = sized.find_all("View only", "banner");
                    ASSERT_EQ(banners.size(), 1u);
                    EXPECT_TRUE(inside(banners[0]->rect, w, h_pt)) << show(banners[0]->rect);
                    EXPECT_FALSE(overlap(banners[0]->rect, toolbar->rect)) << show(banners[0]->rect);
                    EXPECT_FALSE(overlap(banners[0]->rect, chooser->rect)) << show(banners[0]->rect);
                }
                // The picture fills the space one way and is centred the other.
                const Rect area{0, toolbar->rect.y1, w, h_pt};
                // Equal margins on both sides mean centred. With a toolbar 44 high in the 390 by
                // 844 window, a picture 219 high would have 290.5 above and below.
                EXPECT_NEAR(pic->rect.x0 - area.x0, area.x1 - pic->rect.x1, 1.0f) << show(pic->rect);
                EXPECT_NEAR(pic->rect.y0 - area.y0, area.y1 - pic->rect.y1, 1.0f) << show(pic->rect);
                // Either side may be the one that fills: in that example the width matches at 390,
                // while 219 against 800 does not.
                EXPECT_TRUE(std::abs(pic->rect.width() - area.width()) < 1.0f ||
                            std::abs(pic->rect.height() - area.height()) < 1.0f)
                    << show(pic->rect);
            }
        }
    }
}

TEST_F(ViewerWindows, TitleIsTheNameOrTheTargetInDisplayForm) {
    // Nine digits are shown in groups of three; once a name is known, it replaces them.
    app.session_target = "123456789";
    h.frame();
    EXPECT_NE(h.find("123 456 789"), nullptr);
    app.session_lan_name = "Office PC";
    h.frame();
    EXPECT_NE(h.find("Office PC"), nullptr);
}

}  // namespace
}  // namespace qv::testing
