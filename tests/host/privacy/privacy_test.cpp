/*
 * Follows the privacy mask from window list to pixels: windows are classified, the resulting
 * entries are painted over a 4-byte-per-pixel picture, and a short memory holds on to the previous
 * mask when it changes. Further tests cover the window listing that feeds this, the cached list of
 * open apps, the one-time notices about windows that hide themselves, and the reloading of saved
 * settings. Decision, painting and memory tests pass their inputs in directly; the settings and
 * cache tests use state that outlives a call, so they set up a temporary home and reload before
 * checking.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/privacy/privacy.hpp"
#include "host/core/host_state.hpp"
#include "tests/support/fake_display.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// The flags for shell, self-hiding and own hidden windows keep their defaults; tests set them
// afterwards.
WindowEntry window(std::string app, std::string title, int x = 100, int y = 100, int w = 300, int h = 300) {
    WindowEntry e;
    e.app_name = std::move(app);
    e.title = std::move(title);
    e.x = x;
    e.y = y;
    e.width = w;
    e.height = h;
    return e;
}

// Words for settings nobody has saved, computed once before the tests run, so the decision tests
// do not depend on a settings file.
const std::vector<std::string> kBuiltIn = private_app_words(common::HostSettings{});

// Runs the decision on a list of one, so no other window can influence the result and front()
// always has an entry.
MaskEntry decide(const WindowEntry& w, bool full = false, float scale = 1.0f) {
    const std::vector<WindowEntry> list{w};
    return decide_mask(list, scale, full, kBuiltIn).front();
}

TEST(PrivacyDecision, Rules) {
    WindowEntry shell = window("Desktop", "keepass");
    shell.is_shell = true;
    WindowEntry hider = window("Signal", "Signal");
    hider.hides_itself = true;
    WindowEntry own = window("", "");
    own.own_hidden = true;
    // Full view lifts the cover from private apps but not from the host's own hidden window, and
    // stripes stay either way. The shell is exempt even with a private word in its title. Of the
    // two quorvane process windows, only the one titled as the session bar stays visible. In the
    // last row the literal is split because D is a hex digit and would otherwise be read as part
    // of the \x89 escape.
    const struct {
        const char* what;
        WindowEntry w;
        bool full;
        bool covered;
        // Rows at the top of the window left unpainted, so a browser matched by title keeps its
        // upper strip visible.
        int band;
        bool striped;
    } cases[] = {
        {"private app", window("KeePassXC", "Passwords.kdbx"), false, true, 0, false},
        {"private app in full view", window("KeePassXC", "Passwords.kdbx"), true, false, 0, false},
        {"ordinary app", window("gedit", "notes.txt"), false, false, 0, false},
        {"title in a non-browser", window("Notepad", "lastpass export.txt"), false, true, 0, false},
        {"title in a browser", window("Google Chrome", "Bitwarden Web Vault"), false, true, 88, false},
        {"session bar", window("quorvane", "Quorvane session"), false, false, 0, false},
        {"desktop app", window("Something", "Quorvane"), false, true, 0, false},
        {"own process name", window("quorvane", "Settings"), false, true, 0, false},
        {"shell", shell, false, false, 0, false},
        {"hides itself", hider, false, false, 0, true},
        {"hides itself in full view", hider, true, false, 0, true},
        {"own hidden window", own, false, true, 0, false},
        {"own hidden window in full view", own, true, true, 0, false},
        {"lower-casing is Unicode",
         window("\xC3\x89"
                "DITEUR",
                "KEEPASS \xC3\x89"),
         false, true, 0, false},
    };
    for (const auto& c : cases) {
        const MaskEntry m = decide(c.w, c.full);
        EXPECT_EQ(m.covered, c.covered) << c.what;
        EXPECT_EQ(m.band, c.band) << c.what;
        EXPECT_EQ(m.striped, c.striped) << c.what;
        // At scale 1 the entry takes over the window's geometry unchanged, band or not.
        EXPECT_EQ(m.x, c.w.x);
        EXPECT_EQ(m.height, c.w.height);
    }
}

// The band is 88 at scale 1 and 88 * 1.5 = 132 at scale 1.5. A window only 150 high gets 50
// instead, so a short window is not left mostly bare. A NaN scale gives 0, which leaves no strip
// uncovered.
TEST(PrivacyDecision, BrowserBandFollowsHeightAndScale) {
    const auto browser = window("firefox", "Bitwarden", 0, 0, 800, 900);
    EXPECT_EQ(decide(browser, false, 1.0f).band, 88);
    EXPECT_EQ(decide(browser, false, 1.5f).band, 132);
    EXPECT_EQ(decide(window("firefox", "Bitwarden", 0, 0, 800, 150), false, 1.0f).band, 50);
    EXPECT_EQ(decide(browser, false, std::numeric_limits<float>::quiet_NaN()).band, 0);
}

TEST(PrivateAppWords, BuiltInUntilTheOwnerSavesAListWordsLowerCasedBlanksSkipped) {
    EXPECT_EQ(kBuiltIn.size(), 9u);
    EXPECT_EQ(kBuiltIn.front(), "keepass");
    common::HostSettings emptied;
    // This flag tells a list the owner emptied on purpose from one never saved; without it the
    // empty list would bring back the built-in words.
    emptied.private_apps_set = true;
    EXPECT_TRUE(private_app_words(emptied).empty());
    common::HostSettings edited;
    // The flag is not set here, yet the words count: it matters only for an empty list. Words are
    // trimmed and lower-cased, and the two blank ones vanish, so four entries become two.
    edited.private_apps = {"KeePass", "", "  ", " Vault "};
    EXPECT_EQ(private_app_words(edited), (std::vector<std::string>{"keepass", "vault"}));
    // With the owner's list emptied nothing is private, yet the system's own windows still are.
    const std::vector<WindowEntry> list{window("KeePassXC", "x"), window("quorvane", "y")};
    // Mask entries come back in window order, so index 0 is KeePassXC and index 1 the host's own
    // window.
    const auto mask = decide_mask(list, 1.0f, false, private_app_words(emptied));
    EXPECT_FALSE(mask[0].covered);
    EXPECT_TRUE(mask[1].covered);
    // A blank word does not cover every window.
    EXPECT_FALSE(
        decide_mask(std::vector<WindowEntry>{window("gedit", "a b")}, 1.0f, false, private_app_words(edited))[0]
            .covered);
}

// Every byte is 200, alpha included, so painted pixels differ from untouched ones in all four
// channels.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
    return std::vector<std::uint8_t>(w * h * 4, 200);
}

// Rows are packed without padding: in a picture 100 wide, pixel (0, 14) starts at byte 5600. The
// cast comes first so the product is computed in size_t. Coordinates must lie inside the picture,
// as nothing checks them.
std::array<std::uint8_t, 4> at(const std::vector<std::uint8_t>& p, std::uint32_t w, int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
    return {p[i], p[i + 1], p[i + 2], p[i + 3]};
}

constexpr std::array<std::uint8_t, 4> kDark{24, 24, 28, 255};
constexpr std::array<std::uint8_t, 4> kLight{46, 46, 54, 255};
constexpr std::array<std::uint8_t, 4> kUntouched{200, 200, 200, 200};

TEST(PaintPrivacyMask, CoveredBandAndClipping) {
    auto p = picture(100, 80);
    // Values are x, y, width, height, band, covered, striped. Columns -10 to 29 are clipped to 0
    // to 29, rows 10 to 109 to 10 to 79, and the band of 5 spares rows 10 to 14, so painting
    // starts at row 15.
    const std::vector<MaskEntry> mask{{-10, 10, 40, 100, 5, true, false}};
    paint_privacy_mask(p, 100, 80, mask);
    EXPECT_EQ(at(p, 100, 0, 14), kUntouched);  // inside the band
    EXPECT_EQ(at(p, 100, 0, 15), kDark);
    EXPECT_EQ(at(p, 100, 29, 79), kDark);  // clipped at the bottom, painted to the edge
    EXPECT_EQ(at(p, 100, 30, 40), kUntouched);
}

TEST(PaintPrivacyMask, WindowAboveKeepsItsPixels) {
    auto p = picture(100, 100);
    // Entry 0 lies above entry 1 and covers its right half; it is not painted itself.
    const std::vector<MaskEntry> mask{{50, 0, 50, 50, 0, false, false}, {0, 0, 100, 100, 0, true, false}};
    // List order is stacking order, topmost first. The upper window spans columns 50 to 99 and
    // rows 0 to 49, so (99, 49) is spared while (99, 50), just below it, is painted.
    paint_privacy_mask(p, 100, 100, mask);
    EXPECT_EQ(at(p, 100, 49, 10), kDark);
    EXPECT_EQ(at(p, 100, 50, 10), kUntouched);
    EXPECT_EQ(at(p, 100, 99, 49), kUntouched);
    EXPECT_EQ(at(p, 100, 99, 50), kDark);
    // A window in the middle of a row leaves two painted pieces.
    auto q = picture(100, 10);
    // The upper window takes columns 40 to 59, so the lower one is painted in 0 to 39 and again
    // from 60.
    const std::vector<MaskEntry> middle{{40, 0, 20, 10, 0, false, false}, {0, 0, 100, 10, 0, true, false}};
    paint_privacy_mask(q, 100, 10, middle);
    EXPECT_EQ(at(q, 100, 39, 5), kDark);
    EXPECT_EQ(at(q, 100, 45, 5), kUntouched);
    EXPECT_EQ(at(q, 100, 60, 5), kDark);
}

TEST(PaintPrivacyMask, StripesAreFourteenPixelsWideAndIgnoreTheBand) {
    auto p = picture(60, 30);
    // Striped but not covered, and still painted. The colour follows (x + y) / 14, dark when even
    // and light when odd, which makes the stripes diagonal; 28 / 14 = 2 is dark again. The points
    // checked lie within the first 10 rows, where a band of 10 would have spared them.
    const std::vector<MaskEntry> mask{{0, 0, 60, 30, 10, false, true}};
    paint_privacy_mask(p, 60, 30, mask);
    EXPECT_EQ(at(p, 60, 0, 0), kDark);  // (0+0)/14 = 0
    EXPECT_EQ(at(p, 60, 13, 0), kDark);
    EXPECT_EQ(at(p, 60, 14, 0), kLight);  // 14/14 = 1
    EXPECT_EQ(at(p, 60, 10, 5), kLight);  // 15/14 = 1
    EXPECT_EQ(at(p, 60, 28, 0), kDark);
}

TEST(PaintPrivacyMask, EntriesOffThePictureOrEmptyPaintNothing) {
    auto p = picture(50, 50);
    // In turn: starts right of and below the picture, ends at x = -100 left of it, has no width,
    // and has a band of 40 on a height of 20, which leaves no rows to paint.
    const std::vector<MaskEntry> mask{{500, 500, 100, 100, 0, true, false},
                                      {-200, 0, 100, 50, 0, true, false},
                                      {10, 10, 0, 20, 0, true, false},
                                      {10, 10, 20, 20, 40, true, false}};
    paint_privacy_mask(p, 50, 50, mask);
    EXPECT_EQ(p, picture(50, 50));
}

// remember returns the previous mask only if the new one differs and came less than a second after
// it. Times are passed in, so the test needs no sleeping.
TEST(MaskMemory, KeepsTheOldMaskForUnderOneSecondWhenItChanged) {
    MaskMemory memory;
    const auto t0 = MaskMemory::Clock::now();
    const std::vector<MaskEntry> with{{0, 0, 10, 10, 0, true, false}};
    const std::vector<MaskEntry> without{};
    EXPECT_FALSE(memory.remember(with, t0));
    EXPECT_FALSE(memory.remember(with, t0 + std::chrono::milliseconds(100)));  // unchanged
    auto kept = memory.remember(without, t0 + std::chrono::milliseconds(900));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, with);
    // The gap runs from the call at 900 ms, not from t0: 1900 - 900 is exactly 1000 ms, which is
    // already too old.
    EXPECT_FALSE(memory.remember(with, t0 + std::chrono::milliseconds(1900)));    // exactly one second: dropped
    // The last call was at 1900 ms, so the gap is -900 ms; a negative gap counts as recent and the
    // old mask is kept.
    EXPECT_TRUE(memory.remember(without, t0 + std::chrono::milliseconds(1000)));  // clock went back
}

// The open-apps list reads the window list of the mask step while it is fresh, else lists the windows
// itself and keeps that list in its place.
TEST(AppWindowsCached, MaskStepsListWhileFreshElseItsOwn) {
    TempHome home;
    // Must follow TempHome, so that the settings in force come from the temporary home and not
    // from an earlier test.
    reload_privacy_settings();
    // Visible and with a real size, because list_windows drops windows that lack either.
    auto named = [](std::string cls) {
        platform::WindowInfo w;
        w.class_name = std::move(cls);
        w.visible = true;
        w.width = 10;
        w.height = 10;
        return w;
    };
    FakeDisplay captured;
    captured.window_list = {named("Captured")};
    FakeDisplay own;
    own.window_list = {named("Listed")};
    // Taken before the mask step below, whose result is discarded because the call is made only to
    // leave its window list behind.
    const auto t0 = std::chrono::steady_clock::now();
    (void)plan_privacy_mask(captured, 0, 0, 1.0f);
    const auto names = [](const std::vector<WindowEntry>& list) {
        std::vector<std::string> out;
        for (const auto& w : list) out.push_back(w.app_name);
        return out;
    };
    // At 1.5 s the captured list is still fresh, so `own` is not consulted. At 3 s it has expired
    // and `own` is listed in its place.
    EXPECT_EQ(names(app_windows_cached(&own, t0 + std::chrono::milliseconds(1500))), std::vector<std::string>{"Captured"});
    EXPECT_EQ(names(app_windows_cached(&own, t0 + std::chrono::seconds(3))), std::vector<std::string>{"Listed"});
    own.window_list.clear();
    // The list stored at 3 s is only one second old here, so emptying the display does not show
    // yet; at 6 s it is three seconds old and is read again.
    EXPECT_EQ(names(app_windows_cached(&own, t0 + std::chrono::seconds(4))), std::vector<std::string>{"Listed"})
        << "kept for two seconds";
    EXPECT_TRUE(app_windows_cached(&own, t0 + std::chrono::seconds(6)).empty());
}

TEST(MaskMemory, ForgetDropsThePreviousMask) {
    MaskMemory memory;
    const auto t0 = MaskMemory::Clock::now();
    const std::vector<MaskEntry> with{{0, 0, 10, 10, 0, true, false}};
    EXPECT_FALSE(memory.remember(with, t0));
    // Without this the call below would hand back the covered mask, since it differs and comes
    // only 100 ms later.
    memory.forget();
    EXPECT_FALSE(memory.remember({}, t0 + std::chrono::milliseconds(100)));
}

TEST(AnnounceHidingWindows, OncePerApplication) {
    // Declared before the state, whose callback appends to it by reference, so it outlives that
    // callback.
    std::vector<std::string> status;
    HostState state([&status](std::string_view line) { status.emplace_back(line); });
    state.start();
    // Subscribed before the first announcement, so that has_changed reports the notes sent from
    // here on.
    auto note = viewer_note().subscribe();
    WindowEntry hider = window("  Signal ", "Signal");
    hider.hides_itself = true;
    WindowEntry untitled = window("", " Secret notes ");
    untitled.hides_itself = true;
    // The hiding window appears twice, which must still give one notice; the gedit window does not
    // hide itself and gives none.
    const std::vector<WindowEntry> list{hider, window("gedit", "x"), hider};
    announce_hiding_windows(list);
    ASSERT_TRUE(note.has_changed());
    EXPECT_EQ(
        note.get_and_mark_seen(),
        std::optional<std::string>("Signal hides its window from screen sharing; you see a striped box where it is."));
    // The names already announced are remembered between calls, so the same list is silent the
    // second time.
    announce_hiding_windows(list);
    EXPECT_FALSE(note.has_changed());
    EXPECT_EQ(std::count(status.begin(), status.end(),
                         "Signal hides its window from screen sharing (its own setting, e.g. Signal: Settings, "
                         "Privacy, Screen security). Viewers see a striped box there."),
              1);
    // With no application name the title stands in, trimmed the same way.
    announce_hiding_windows(std::vector<WindowEntry>{untitled});
    EXPECT_EQ(note.get_and_mark_seen(),
              std::optional<std::string>(
                  "Secret notes hides its window from screen sharing; you see a striped box where it is."));
}

TEST(ListWindows, KeepsVisibleWindowsAndNamesThem) {
    FakeDisplay display;
    auto info = [](std::string cls, std::string title, bool visible = true) {
        platform::WindowInfo w;
        w.class_name = std::move(cls);
        w.title = std::move(title);
        w.visible = visible;
        w.x = 1;
        w.y = 2;
        w.width = 30;
        w.height = 40;
        return w;
    };
    platform::WindowInfo minimized = info("A", "minimized");
    minimized.minimized = true;
    platform::WindowInfo tooltip = info("Tip", "");
    tooltip.kind = platform::WindowKind::Tool;
    platform::WindowInfo panel = info("Panel", "");
    panel.kind = platform::WindowKind::Dock;
    platform::WindowInfo mine = info("Mine", "mine");
    // The host's own windows are left out of the list unless they are excluded from capture; then
    // they are kept and marked own_hidden, so that the decision step can cover them.
    mine.pid = static_cast<std::uint32_t>(::getpid());
    platform::WindowInfo mine_hidden = mine;
    mine_hidden.excluded_from_capture = true;
    platform::WindowInfo other_hidden = info("Signal", "chat");
    other_hidden.excluded_from_capture = true;
    platform::WindowInfo empty = info("E", "empty");
    empty.width = 0;
    display.window_list = {info("KeePassXC", "db"),
                           info("Hidden", "h", false),
                           minimized,
                           tooltip,
                           panel,
                           mine,
                           mine_hidden,
                           other_hidden,
                           empty};
    const auto list = list_windows(display);
    // Four of nine remain, in display order: the plain window, the dock as shell, the own hidden
    // window and the other app's hidden one. Not visible, minimized, tool, own ordinary and
    // zero-width windows are dropped. The assertion guards the indexing below.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].app_name, "KeePassXC");  // no process id: the class names it
    EXPECT_EQ(list[0].title, "db");
    EXPECT_EQ(list[0].x, 1);
    EXPECT_EQ(list[0].height, 40);
    EXPECT_TRUE(list[1].is_shell);
    EXPECT_TRUE(list[2].own_hidden);
    // The two marks exclude each other: the process id decides whether a window excluded from
    // capture counts as the host's own or as another application hiding itself.
    EXPECT_FALSE(list[2].hides_itself);
    EXPECT_TRUE(list[3].hides_itself);
    EXPECT_FALSE(list[3].own_hidden);
    EXPECT_FALSE(list[2].app_name.empty());  // named after this test program
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {

using namespace qv::host;
namespace {

// The settings page saves the view and the private-app words while the host runs; both take effect once
// it asks for them to be read again, and not before.
TEST(PrivacySettings, ChangesTakeEffectWhenReloaded) {
    TempHome home;
    common::HostSettings settings;
    settings.full_view = true;
    home.save(settings);
    reload_privacy_settings();
    EXPECT_TRUE(full_view());

    settings.full_view = false;
    settings.private_apps = {"  Notes  "};
    settings.private_apps_set = true;
    home.save(settings);
    EXPECT_TRUE(full_view()) << "read again before the settings page asked";

    reload_privacy_settings();
    EXPECT_FALSE(full_view());
    EXPECT_EQ(private_apps_in_force(), std::vector<std::string>{"notes"});

    // private_apps_set is still true from the previous save, so the cleared list means no private
    // apps instead of falling back to the built-in words.
    settings.private_apps.clear();
    home.save(settings);
    reload_privacy_settings();
    EXPECT_TRUE(private_apps_in_force().empty());
    reload_privacy_settings();  // the next test reads its own HOME afresh
}

}  // namespace
}  // namespace qv::testing
