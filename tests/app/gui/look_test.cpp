// The app's look: palette, tint rule, style values and the shared widgets, drawn in the headless harness.
#include <gtest/gtest.h>
#include <imgui.h>

#include "common/text.hpp"
#include "app/gui/look.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

using namespace app::gui;

// Draws `body` inside one borderless window that fills the harness.
void in_window(UiHarness& h, std::function<void()> body) {
    // The body is stored, not run: the harness calls it for each frame it draws, so whatever the
    // body captures by reference must outlive those frames. A second call replaces the first body.
    h.draw = [body = std::move(body)](UiContext&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
    };
}

TEST(Look, TintsFollowTheRuleWithHalvesAwayFromZero) {
    struct Case {
        Rgba colour;
        float fraction;
        Rgba expected;
    };
    // Fraction 0 gives the card colour and 1 the colour itself, with the tints in between: red's
    // first channel goes from 52 at 0.13 over 71 at 0.22 to 138 at 0.55. A fraction of 2.0 counts
    // as 1, shown with white and black at both ends of the channel range.
    const Case cases[] = {
        {palette::green, 0.20f, {30, 61, 51}},    // tag chip in green
        {palette::amber, 0.20f, {70, 56, 36}},    // tag chip in amber
        {palette::accent, 0.13f, {34, 42, 64}},   // accent at 0.13
        {palette::accent, 0.55f, {62, 86, 156}},  // the permission chip's fill
        {palette::red, 0.13f, {52, 35, 41}},
        {palette::red, 0.55f, {138, 53, 59}},
        {palette::red, 0.22f, {71, 38, 45}},
        {palette::red, 0.5f, {128, 51, 57}},
        {palette::accent, 0.0f, palette::card},
        {palette::accent, 1.0f, palette::accent},
        {Rgba{255, 255, 255}, 2.0f, {255, 255, 255}},  // clamped
        {Rgba{0, 0, 0}, 2.0f, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The int cast makes the message show the channel as a number instead of a character.
        EXPECT_EQ(tint(c.colour, c.fraction), c.expected) << int(c.colour.r) << " at " << c.fraction;
    }
}

TEST(Look, StyleCarriesTheAppsSpacingAndColours) {
    // No frame is drawn, so the style must be in place as soon as the harness is built.
    UiHarness h;
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_EQ(style.ItemSpacing.x, 8);
    EXPECT_EQ(style.ItemSpacing.y, 8);
    EXPECT_EQ(style.FramePadding.x, 12);
    EXPECT_EQ(style.FrameRounding, 8);
    EXPECT_EQ(style.PopupRounding, 10);
    EXPECT_EQ(style.WindowPadding.x, 6);
    EXPECT_EQ(style.IndentSpacing, 18);
    auto colour = [&](ImGuiCol c) {
        const ImVec4 v = style.Colors[c];
        // ImGui keeps channels as floats from 0 to 1. Adding 0.5 before the cast rounds to the
        // nearest byte; without it an alpha of 140 stored as 140/255 could come back as 139.
        return Rgba{static_cast<std::uint8_t>(v.x * 255 + 0.5f), static_cast<std::uint8_t>(v.y * 255 + 0.5f),
                    static_cast<std::uint8_t>(v.z * 255 + 0.5f), static_cast<std::uint8_t>(v.w * 255 + 0.5f)};
    };
    EXPECT_EQ(colour(ImGuiCol_WindowBg), palette::panel);
    EXPECT_EQ(colour(ImGuiCol_Button), palette::secondary);
    EXPECT_EQ(colour(ImGuiCol_ButtonHovered), (Rgba{45, 50, 62}));
    EXPECT_EQ(colour(ImGuiCol_ButtonActive), (Rgba{52, 58, 72}));
    EXPECT_EQ(colour(ImGuiCol_TextSelectedBg), (Rgba{91, 132, 255, 140}));
    EXPECT_EQ(colour(ImGuiCol_ModalWindowDimBg), (Rgba{0, 0, 0, 150}));
}

TEST(Look, ProgressBarFillsAtLeastSixPointsOnceStarted) {
    struct Case {
        float width;
        float fraction;
        std::optional<float> fill;
    };
    // The fill is the width times the fraction, but no less than 6: 100 at 0.01 would be 1 and 90
    // at 0.06 would be 5.4, so both become 6. A fraction of 1.5 stops at the full 100, and at 0 no
    // fill item is drawn, which nullopt stands for.
    const Case cases[] = {{100, 0.0f, std::nullopt}, {100, 0.01f, 6.0f},  {100, 0.5f, 50.0f},
                          {100, 1.0f, 100.0f},       {100, 1.5f, 100.0f}, {90, 0.06f, 6.0f}};
    for (const Case& c : cases) {
        UiHarness h;
        in_window(h, [&] { progress_bar(c.width, c.fraction); });
        h.frame();
        const DrawnItem* track = h.find("track", "progress_track");
        ASSERT_NE(track, nullptr);
        EXPECT_FLOAT_EQ(track->rect.width(), c.width);
        EXPECT_FLOAT_EQ(track->rect.height(), 6);
        EXPECT_EQ(track->fill, palette::border);
        const DrawnItem* fill = h.find("fill", "progress_fill");
        if (!c.fill) {
            EXPECT_EQ(fill, nullptr) << c.fraction;
        } else {
            ASSERT_NE(fill, nullptr) << c.fraction;
            EXPECT_FLOAT_EQ(fill->rect.width(), *c.fill) << c.fraction;
            EXPECT_EQ(fill->fill, palette::accent);
        }
    }
}

TEST(Look, CountdownBarClampsItsFraction) {
    // One value below the range, one inside and one above: they fill none, a quarter and all of
    // the width. Unlike the progress bar, the fill item is there even at zero width.
    for (float fraction : {-0.5f, 0.25f, 1.7f}) {
        UiHarness h;
        float width = 0;
        in_window(h, [&] {
            // The available width can only be asked for while the window is open, so it is taken
            // inside the body and compared after the frame.
            width = ImGui::GetContentRegionAvail().x;
            countdown_bar(fraction, palette::amber);
        });
        h.frame();
        const DrawnItem* fill = h.find("countdown", "progress_fill");
        ASSERT_NE(fill, nullptr);
        EXPECT_FLOAT_EQ(fill->rect.width(), width * std::clamp(fraction, 0.0f, 1.0f));
        EXPECT_FLOAT_EQ(fill->rect.height(), 3);
    }
}

TEST(Look, IconButtonKeepsAnExplicitColourOnHover) {
    UiHarness h;
    in_window(h, [&] {
        icon_button(IconKind::Copy, "Copy", palette::green);
        icon_button(IconKind::Close, "Close");
    });
    h.frame();
    const DrawnItem* copy = h.find("icon 0");
    const DrawnItem* close = h.find("icon 4");
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(copy->colour, palette::green);
    EXPECT_EQ(close->colour, palette::muted);
    EXPECT_EQ(copy->tooltip, "Copy");
    EXPECT_FLOAT_EQ(copy->rect.width(), 28);
    // The pointer is aimed at the middle of the place drawn in the last frame; the hover look
    // appears with the next frame.
    h.move_pointer((copy->rect.x0 + copy->rect.x1) / 2, (copy->rect.y0 + copy->rect.y1) / 2);
    h.frame();
    // Looked up again because the earlier pointer was taken before the hover. The given green
    // stays, and only the fill behind the icon changes.
    EXPECT_EQ(h.find("icon 0")->colour, palette::green);
    EXPECT_EQ(h.find("icon 0")->fill, palette::secondary);
    const DrawnItem* c2 = h.find("icon 4");
    h.move_pointer((c2->rect.x0 + c2->rect.x1) / 2, (c2->rect.y0 + c2->rect.y1) / 2);
    h.frame();
    // Close was given no colour of its own, so it turns from muted to the text colour under the
    // pointer.
    EXPECT_EQ(h.find("icon 4")->colour, palette::text);
}

TEST(Look, ToggleSwitchFlipsOnClickAndOnSpaceOrEnterWhenFocused) {
    UiHarness h;
    bool value = false;
    int changes = 0;
    in_window(h, [&] {
        if (toggle_switch(value).changed) ++changes;
    });
    h.frame();
    // The item's label follows the state: it is found as "off" before the click and as "on" after
    // it.
    h.click("off", "switch");
    EXPECT_TRUE(value);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(h.find("on", "switch")->fill, palette::accent);
    // The click left the focus on the switch, so the keys reach it without the pointer. Two flips
    // bring the value back to true, hence the comparison with the value before each key.
    for (Key k : {Key::Space, Key::Enter}) {
        const bool before = value;
        // Press and release each get a frame of their own, so that ImGui sees the key go down and
        // up. A second flip in any of these frames would restore the old value and fail the check.
        h.key(k, true);
        h.frame();
        h.key(k, false);
        h.frame();
        h.frame();
        EXPECT_NE(value, before) << static_cast<int>(k);
    }
    // One change from the click and one from each key; a held key that counted twice would give
    // more.
    EXPECT_EQ(changes, 3);
}

TEST(Look, TagChipIsItsTextPlusSixteenWideAndTwentyHigh) {
    UiHarness h;
    in_window(h, [&] {
        tag_chip("direct", palette::green);
        tag_chip("via server", palette::muted);
    });
    h.frame();
    const DrawnItem* chip = h.find("direct", "chip");
    ASSERT_NE(chip, nullptr);
    EXPECT_FLOAT_EQ(chip->rect.height(), 20);
    // The expected width is measured with the chip's own font size, so the check depends on the
    // padding and not on fixed glyph widths.
    EXPECT_FLOAT_EQ(chip->rect.width(), text_size(app_font(11.5f), 11.5f, "direct").x + 16);
    // The same numbers as green at 0.20 in the tint table above.
    EXPECT_EQ(chip->fill, (Rgba{30, 61, 51}));
    EXPECT_EQ(chip->colour, palette::green);
}

TEST(Look, PageHeaderWithoutSubtitleDrawsTheTitleAndTheGapOnly) {
    UiHarness h;
    float after = 0, before = 0;
    in_window(h, [&] {
        before = ImGui::GetCursorScreenPos().y;
        page_header("Devices", "");
        after = ImGui::GetCursorScreenPos().y;
    });
    h.frame();
    int labels = 0;
    // The comparison adds 1 for each label, so an empty subtitle drawn as an empty label would
    // make the count 2.
    for (const DrawnItem& item : h.drawn()) labels += item.kind == "label";
    EXPECT_EQ(labels, 1);
    const DrawnItem* title = h.find("Devices");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->font_size, kHeadingSize);
    // The cursor after the header must lie at least 10 below the title's lower edge, which is the
    // gap kept even without a subtitle.
    EXPECT_GE(after - title->rect.y1, 10.0f);
    EXPECT_GT(after, before);

    // Replaces the body, so the next frame draws the header with a subtitle in the same harness.
    in_window(h, [&] { page_header("Devices", "Computers you trust"); });
    h.frame();
    ASSERT_NE(h.find("Computers you trust"), nullptr);
    EXPECT_EQ(h.find("Computers you trust")->colour, palette::muted);
}

TEST(Look, ButtonsHaveTheirLooksAndMinimumHeights) {
    UiHarness h;
    bool clicked = false;
    in_window(h, [&] {
        // The click is reported in a single frame while the body runs in each one, so it is
        // latched in the flag instead of assigned.
        if (show_button(primary_button("Connect")).clicked) clicked = true;
        show_button(secondary_button("Later"));
        // The second argument is the enabled state; false still draws the button, in its danger
        // fill, but it takes no clicks.
        show_button(danger_button("Disconnect"), false);
        show_button(muted_text("Settings\xE2\x80\xA6"));
    });
    h.frame();
    const DrawnItem* connect = h.find("Connect");
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->fill, palette::accent);
    EXPECT_EQ(connect->colour, palette::white);
    EXPECT_FALSE(connect->stroke.has_value());
    EXPECT_GE(connect->rect.height(), 30);
    EXPECT_EQ(h.find("Later")->stroke, palette::border);
    EXPECT_EQ(h.find("Disconnect")->fill, (Rgba{71, 38, 45}));
    EXPECT_FALSE(h.find("Disconnect")->enabled);
    const DrawnItem* link = h.find("Settings\xE2\x80\xA6");
    // A button made from plain text has no fill, and its minimum height is 26 instead of the 30 of
    // a filled one.
    EXPECT_FALSE(link->fill.has_value());
    EXPECT_EQ(link->colour, palette::muted);
    EXPECT_GE(link->rect.height(), 26);
    h.click("Connect");
    EXPECT_TRUE(clicked);
    // A disabled button never clicks.
    h.click("Disconnect");
    EXPECT_FALSE(h.find("Disconnect")->clicked);
}

TEST(Look, PermissionToggleShowsItsStateInFillAndHoverText) {
    UiHarness h;
    bool sound = true;
    in_window(h, [&] { permission_toggle(sound, "Sound", "Sound"); });
    h.frame();
    // The accent at 0.55 from the tint table, so an allowed permission is tinted and one turned
    // off falls back to the plain card.
    EXPECT_EQ(h.find("Sound")->fill, (Rgba{62, 86, 156}));
    EXPECT_EQ(h.find("Sound")->tooltip, "Sound: allowed (click to turn off)");
    h.click("Sound");
    EXPECT_FALSE(sound);
    // Another frame is drawn so that the look and hover text come from the flipped value.
    h.frame();
    EXPECT_EQ(h.find("Sound")->fill, palette::card);
    EXPECT_EQ(h.find("Sound")->colour, palette::dim);
    EXPECT_EQ(h.find("Sound")->tooltip, "Sound: off (click to allow)");
}

TEST(Look, SegmentedPickerMarksTheChoiceAndReportsAChange) {
    UiHarness h;
    int value = 2;
    bool changed = false;
    // Each choice holds its label, its value and its hover text. The value 2 therefore selects
    // "Part", whatever its position in the list.
    const std::vector<Choice<int>> choices = {{"Full", 1, "All of it"}, {"Part", 2, "Some"}, {"None", 3, ""}};
    in_window(h, [&] { segmented_picker(choices, value, changed); });
    h.frame();
    EXPECT_EQ(h.find("Part")->fill, palette::accent);
    EXPECT_FALSE(h.find("Full")->fill.has_value());
    EXPECT_EQ(h.find("Full")->colour, palette::muted);
    EXPECT_EQ(h.find("Full")->tooltip, "All of it");
    h.click("None");
    // The picker writes the chosen value through the reference and sets changed; nothing in this
    // body clears the flag, so it can be read after later frames.
    EXPECT_EQ(value, 3);
    EXPECT_TRUE(changed);
}

TEST(Look, HumanSizesTurnOverAtEachPowerOf1024) {
    // The cases sit on both sides of a step. 1048575 is one byte short of a megabyte and shows as
    // 1023 KB, so kilobytes are cut down, not rounded up to 1024. From megabytes on there is one
    // decimal: 1610612736 / 1073741824 = 1.5.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},       {1024, "1 KB"},         {1048575, "1023 KB"},
        {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(common::human_size(n), text) << n;
}

TEST(Look, TransferCardShowsAFullBarAndNothingLeftWhenDoneExceedsTotal) {
    UiHarness h;
    // 3000 bytes done of 2048 is held to the total, so the card reads 100%, 2 KB of 2 KB and 0 B
    // left, not a share above 100% or a remainder below zero.
    in_window(h, [&] { tinted_frame("Receiving", "report.pdf", 3000, 2048, true); });
    h.frame();
    const DrawnItem* frame = h.find("transfer", "frame");
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->fill, (Rgba{33, 39, 58}));
    EXPECT_EQ(frame->stroke, (Rgba{46, 60, 102}));
    ASSERT_NE(h.find("100%"), nullptr);
    EXPECT_EQ(h.find("100%")->colour, palette::accent);
    ASSERT_NE(h.find("2 KB of 2 KB \xC2\xB7 0 B left"), nullptr);
    ASSERT_NE(h.find("Receiving report.pdf"), nullptr);
    const DrawnItem* track = h.find("track", "progress_track");
    const DrawnItem* fill = h.find("fill", "progress_fill");
    ASSERT_NE(fill, nullptr);
    // Compared with the track, since the bar's width follows from the card and is not given here.
    EXPECT_FLOAT_EQ(fill->rect.width(), track->rect.width());
}

TEST(Look, TransferCardWithNothingToSendShowsAnEmptyBar) {
    UiHarness h;
    bool cancelled = false;
    // The card stands left of the || so that it is drawn in each frame; the other way round it
    // would vanish once cancelled is true. The right side keeps a click from an earlier frame.
    in_window(h, [&] { cancelled = tinted_frame("Sending", "empty.txt", 0, 0, true) || cancelled; });
    h.frame();
    // With a total of 0 there is no share to work out; the card shows 0% and no fill, yet can
    // still be cancelled.
    EXPECT_NE(h.find("0%"), nullptr);
    EXPECT_EQ(h.find("fill", "progress_fill"), nullptr);
    EXPECT_NE(h.find("0 B of 0 B \xC2\xB7 0 B left"), nullptr);
    h.click("Cancel");
    EXPECT_TRUE(cancelled);
}

TEST(Look, OneLineTextIsCutWithAnEllipsisAndShowsItsFullTextOnHover) {
    UiHarness h;
    const std::string long_text = "A very long computer name that does not fit into the column at all";
    in_window(h, [&] { one_line(long_text, kBodySize, palette::text, 120); });
    h.frame();
    // The item is recorded under its full text although the drawn one is shorter, so tests can
    // find it by the whole name.
    const DrawnItem* item = h.find(long_text);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->tooltip, long_text);
    const std::string cut = elide(long_text, app_font(kBodySize), kBodySize, 120);
    EXPECT_LT(cut.size(), long_text.size());
    // The ellipsis is one character but three bytes in UTF-8, hence the last three bytes.
    EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
    // The limit of 120 includes the ellipsis. A text that already fits comes back unchanged, as
    // the next check shows.
    EXPECT_LE(text_size(app_font(kBodySize), kBodySize, cut).x, 120);
    EXPECT_EQ(elide("short", app_font(kBodySize), kBodySize, 120), "short");
}

TEST(Look, IconBadgeIsACircleOfTheTintAtTwentyTwoPercent) {
    UiHarness h;
    in_window(h, [&] { icon_badge("\xF0\x9F\x9B\xA1", palette::amber); });
    h.frame();
    const DrawnItem* badge = h.find("\xF0\x9F\x9B\xA1", "badge");
    ASSERT_NE(badge, nullptr);
    EXPECT_FLOAT_EQ(badge->rect.width(), 44);
    // Worked out with tint itself, whose numbers are pinned down in the first test.
    EXPECT_EQ(badge->fill, tint(palette::amber, 0.22f));
}

TEST(Look, ListRowPlacesItsFirstItemAtTheRightEdge) {
    UiHarness h;
    float right = 0;
    in_window(h, [&] {
        // The right edge is the cursor plus the width still free, taken before the row moves the
        // cursor.
        right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
        list_row([](RowFromRight& row) {
            // Each place call sets the spot for the button right after it, so the two must
            // alternate and use the same size. Places run from right to left: "Open" touches the
            // edge and "Forget" ends before it begins.
            row.place(60, 30);
            show_button(secondary_button("Open"), true, ImVec2(60, 30));
            row.place(60, 30);
            show_button(secondary_button("Forget"), true, ImVec2(60, 30));
        });
    });
    h.frame();
    EXPECT_FLOAT_EQ(h.find("Open")->rect.x1, right);
    EXPECT_LT(h.find("Forget")->rect.x1, h.find("Open")->rect.x0);
}

}  // namespace
}  // namespace qv::testing
