// The modal window: its look, that later modals lie above earlier ones, that nothing beside the frame
// (backdrop clicks, Escape) reaches the page or closes it, and the dialogs' header and button row.
#include <gtest/gtest.h>
#include <imgui.h>

#include <optional>
#include <string>
#include <vector>

#include "app/gui/modal.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

using namespace app::gui;

struct ModalScene {
    bool page_clicked = false;
    std::vector<std::string> answered;
    std::vector<std::string> modals{"first dialog"};

    void attach(UiHarness& h) {
        h.draw = [this](UiContext&) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
            // A big button under where the backdrop and the frame lie.
            if (show_button(secondary_button("Page button"), true, ImGui::GetContentRegionAvail()).clicked) {
                page_clicked = true;
            }
            ImGui::End();
            for (const std::string& id : modals) {
                modal_window(id, 300, [&] {
                    if (show_button(primary_button("Answer " + id), true, ImVec2(300, 40)).clicked) answered.push_back(id);
                });
            }
        };
    }
};

TEST(ModalWindow, HasTheDialogLookCentredOverABlackBackdrop) {
    UiHarness h(1000, 700);
    ModalScene scene;
    scene.attach(h);
    h.frames(3);
    const DrawnItem* frame = h.find("first dialog", "modal");
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->fill, palette::card);
    EXPECT_EQ(frame->stroke, palette::border);
    EXPECT_FLOAT_EQ(frame->rect.width(), 300 + 2 * 22);
    EXPECT_NEAR((frame->rect.x0 + frame->rect.x1) / 2, 500, 1);
    EXPECT_NEAR((frame->rect.y0 + frame->rect.y1) / 2, 350, 1);
    const DrawnItem* backdrop = h.find("first dialog", "modal_backdrop");
    ASSERT_NE(backdrop, nullptr);
    EXPECT_EQ(backdrop->fill, (Rgba{0, 0, 0, 150}));
    EXPECT_EQ(backdrop->rect, (Rect{0, 0, 1000, 700}));
    const DrawnItem* answer = h.find("Answer first dialog", "button");
    ASSERT_NE(answer, nullptr);
    EXPECT_NEAR(answer->rect.x0 - frame->rect.x0, 22, 0.5);
    EXPECT_NEAR(answer->rect.y0 - frame->rect.y0, 22, 0.5);
}

TEST(ModalWindow, BackdropClicksAndEscapeReachNothingAndTheFrameStays) {
    UiHarness h(1000, 700);
    ModalScene scene;
    scene.attach(h);
    h.frames(2);
    h.click_at(20, 20);  // on the page button, under the backdrop
    h.key(Key::Escape, true);
    h.frame();
    h.key(Key::Escape, false);
    h.frames(2);
    EXPECT_FALSE(scene.page_clicked);
    EXPECT_TRUE(scene.answered.empty());
    h.click("Answer first dialog", "button");
    EXPECT_EQ(scene.answered, std::vector<std::string>{"first dialog"});

    // Without the modal the same place does reach the page: the backdrop was what held it.
    scene.modals.clear();
    h.frames(2);
    h.click_at(20, 20);
    EXPECT_TRUE(scene.page_clicked);
}

TEST(ModalWindow, ALaterModalLiesAboveAndTakesTheClick) {
    UiHarness h(1000, 700);
    ModalScene scene;
    scene.modals = {"close dialog", "question 7"};
    scene.attach(h);
    h.frames(3);
    // Both frames are centred at the same place; the click at the centre goes to the one drawn last.
    h.click_at(500, 350);
    EXPECT_EQ(scene.answered, std::vector<std::string>{"question 7"});
    // Once it is gone the earlier one answers.
    scene.modals = {"close dialog"};
    h.frames(2);
    h.click_at(500, 350);
    EXPECT_EQ(scene.answered, (std::vector<std::string>{"question 7", "close dialog"}));
}

TEST(DialogParts, HeaderAndButtonRowFromTheRight) {
    UiHarness h(1000, 700);
    std::optional<std::size_t> chosen;
    h.draw = [&](UiContext&) {
        modal_window("dialog", 460, [&] {
            dialog_body("\u23FB", palette::red, "Close Quorvane?", [] { dialog_line("A line."); });
            ImGui::Dummy(ImVec2(0, 14));
            auto c = dialog_buttons({{primary_button("Right"), "the rightmost"}, {secondary_button("Next"), ""}},
                                    {{muted_text("Left"), "apart"}});
            if (c) chosen = c;
        });
    };
    h.frames(3);
    const DrawnItem* frame = h.find("dialog", "modal");
    const DrawnItem* badge = h.find("\u23FB", "badge");
    const DrawnItem* title = h.find("Close Quorvane?", "label");
    const DrawnItem* right = h.find("Right", "button");
    const DrawnItem* next = h.find("Next", "button");
    const DrawnItem* left = h.find("Left", "button");
    ASSERT_TRUE(frame && badge && title && right && next && left);
    EXPECT_EQ(badge->colour, palette::red);
    EXPECT_EQ(title->font_size, 18);
    EXPECT_NEAR(title->rect.x0, badge->rect.x1 + 6, 0.5);
    EXPECT_NEAR(right->rect.x1, frame->rect.x1 - 22, 0.5);
    EXPECT_LT(next->rect.x1, right->rect.x0);
    EXPECT_NEAR(left->rect.x0, frame->rect.x0 + 22, 0.5);
    EXPECT_FLOAT_EQ(right->rect.height(), 32);
    EXPECT_EQ(right->tooltip, "the rightmost");
    h.click("Left", "button");
    EXPECT_EQ(chosen, 2u);
    h.click("Next", "button");
    EXPECT_EQ(chosen, 1u);
}

}  // namespace
}  // namespace qv::testing
