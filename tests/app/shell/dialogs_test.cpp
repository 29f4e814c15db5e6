// The dialogs: each question kind's texts, buttons and answers, the countdown, the close and make-own-device
// dialogs, the notices' answer row and badge, and the order of the modals in one frame.
#include <gtest/gtest.h>

#include <chrono>

#include "app/gui/modal.hpp"
#include "app/pages/access_key_note.hpp"
#include "app/shell/app_update.hpp"
#include "app/shell/dialogs.hpp"
#include "tests/support/fake_app_host.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
namespace palette = app::gui::palette;

// Label and source are fixed strings, so the expected texts can quote them. The two flags pick the
// variant: approval(false, true) yields Allow, Always allow, Deny and Block under "Connection
// request", while approval(true, false) yields just Allow and Deny under "Trusted device".
host::ApprovalRequest approval(bool trusted, bool can_block) {
    host::ApprovalRequest r;
    r.question.label = "app Ann (via internet)";
    r.question.source = "through the relay from 203.0.113.7";
    r.question.known_device = trusted;
    r.question.can_block = can_block;
    return r;
}

// Draws one question's dialog in a modal and keeps what it answered.
struct QuestionScene {
    host::PendingQuestion question;
    std::uint64_t secs = 0;
    // Grows by one for each answer the dialog returns. Frames in which nothing was clicked return
    // an empty optional and add nothing.
    std::vector<host::PendingAnswer> answers;
    // The drawing lambda holds this, so the scene must stay where it is, neither moved nor
    // destroyed, while h still draws frames. Changing question or secs between frames would show
    // in the next one.
    void attach(UiHarness& h) {
        h.draw = [this](app::gui::UiContext&) {
            app::gui::modal_window("question", app::kQuestionDialogWidth, [&] {
                if (auto a = app::question_dialog(app::question_look(question), secs)) answers.push_back(*a);
            });
        };
    }
};

// Reads the labels from where the buttons were placed, not from the order they were drawn in, so
// the expectations describe what a user sees. It takes in all buttons of the last drawn frame, not
// just those of one modal.
std::vector<std::string> button_labels(const UiHarness& h) {
    std::vector<std::pair<float, std::string>> found;
    for (const DrawnItem& item : h.drawn()) {
        if (item.kind == "button") found.emplace_back(item.rect.x0, item.label);
    }
    // A larger left edge comes first, so the rightmost button leads the list and a link at the
    // dialog's left edge, such as Block, ends it.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> labels;
    for (const auto& f : found) labels.push_back(f.second);
    return labels;  // right to left
}

// Runs one table through the same checks: badge, title, texts, button order, countdown bar, the
// line about the automatic answer, and then a click on each button to see which value comes back.
TEST(QuestionDialog, EachKindHasItsTextsButtonsAndAnswers) {
    struct Case {
        const char* name;
        host::PendingQuestion question;
        std::uint64_t secs;
        const char* badge;
        const char* title;
        std::vector<std::string> texts;
        std::vector<std::string> buttons;  // right to left
        // Empty when the kind draws no bar. The window is the full time in seconds that the bar's
        // width is measured against, which is separate from the seconds left in secs.
        std::optional<std::pair<std::uint32_t, app::gui::Rgba>> bar;  // window and colour
        // Null when the dialog must not announce an automatic answer.
        const char* automatic;
        // Must be as long as buttons, since both are read with the same index. For the first
        // approval, Allow gives 2, Always allow 3, Deny 0 and Block 1.
        std::vector<std::uint8_t> values;  // in the order of `buttons`
        host::AnswerKind kind;
    };
    // The seconds differ on purpose between rows: 12 of 30 gives a partly filled bar, 30 of 30 a
    // full one, 0 of 30 an empty one, and 30 of 60 for file access a half one, which would show up
    // a window mistaken for 30.
    const Case cases[] = {
        {"approval", approval(false, true), 12, "\U0001F5A5", "Connection request",
         {"app Ann (via internet) wants to see and control this computer.", "through the relay from 203.0.113.7",
          "They entered this computer's password. Allow only if you expect them."},
         {"Allow", "Always allow", "Deny", "Block"}, std::make_pair(30u, palette::accent),
         "Denied automatically in 12 s", {2, 3, 0, 1}, host::AnswerKind::Approval},
        {"trusted approval", approval(true, false), 30, "\u2605", "Trusted device",
         {"app Ann (via internet) wants to see and control this computer."}, {"Allow", "Deny"},
         std::make_pair(30u, palette::green), "Denied automatically in 30 s", {2, 0}, host::AnswerKind::Approval},
        {"relay certificate", host::RelayCertificateRequest{"relay.example:33202", "AB:CD:EF"}, 200, "\U0001F512",
         "First connection to the server",
         {"Server: relay.example:33202", "AB:CD:EF",
          "Its certificate fingerprint must match the one printed at the end of the server setup. It is remembered after "
          "you trust it."},
         {"Trust", "Cancel"}, std::nullopt, nullptr, {1, 0}, host::AnswerKind::RelayCertificate},
        {"switch sides", host::SwitchSidesRequest{"Ann"}, 44, "\u21C4", "Switch sides?",
         {"Ann offers to switch: you would control their computer, and they stop controlling this one."},
         {"Switch", "No"}, std::nullopt, "Declined automatically in 44 s", {1, 0}, host::AnswerKind::SwitchSides},
        {"show screen", host::ShowScreenRequest{"Ann", "Screen 2"}, 0, "\U0001F5A5", "Show another screen?",
         {"Ann asks to see Screen 2.", "Everyone connected sees the screen you show."},
         {"Show Screen 2", "Keep the current screen"}, std::make_pair(30u, palette::accent),
         "Declined automatically in 0 s", {1, 0}, host::AnswerKind::Screens},
        {"share screens", host::ShareScreensRequest{"Ann", 1, 3}, 5, "\U0001F5A5", "Share your other screens?",
         {"Ann asks to see another screen. Viewers can see 1 of your 3 screens: only those picked in the desktop's "
          "sharing dialog."},
         {"Share screens\u2026", "Not now"}, std::make_pair(30u, palette::accent), "Declined automatically in 5 s",
         {1, 0}, host::AnswerKind::Screens},
        {"file access", host::FileAccessRequest{"Ann", "/home/u/Quorvane"}, 30, "\U0001F4C1", "Let them use your files?",
         {"Ann (a trusted device) wants to browse the folders and disks of this computer, send files into them and take "
          "files from them.",
          "System folders and hidden files stay out of reach. You see every file that comes and goes.",
          "Otherwise they can use only the shared folder: /home/u/Quorvane"},
         {"Allow for this session", "Only the shared folder"}, std::make_pair(60u, palette::accent),
         "Only the shared folder in 30 s", {1, 0}, host::AnswerKind::FileAccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness and scene per row keep the drawn items and the collected answers of one
        // kind out of the next.
        UiHarness h(1000, 800);
        QuestionScene scene{c.question, c.secs, {}};
        scene.attach(h);
        h.frames(3);
        const DrawnItem* badge = h.find(c.badge, "badge");
        // Stops here when the badge is missing, since without it the dialog was not drawn as
        // expected and the later checks would say little.
        ASSERT_NE(badge, nullptr);
        EXPECT_NE(h.find(c.title, "label"), nullptr);
        for (const std::string& text : c.texts) EXPECT_NE(h.find(text), nullptr) << text;
        EXPECT_EQ(button_labels(h), c.buttons);
        // Both parts of the bar carry the label "countdown" and are told apart by their kind.
        const DrawnItem* fill = h.find("countdown", "progress_fill");
        const DrawnItem* track = h.find("countdown", "progress_track");
        EXPECT_EQ(fill != nullptr, c.bar.has_value());
        // The expectation above reports a wrong bar but lets the test run on, so the pointers are
        // tested before they are read.
        if (c.bar && fill && track) {
            EXPECT_EQ(fill->fill, c.bar->second);
            // The filled part is the share of time left: 12 s of 30 fills 0.4 of the track. The
            // cap at 1 keeps the expected width within the track if a row has more seconds than
            // its window. Half a pixel of difference is allowed.
            EXPECT_NEAR(fill->rect.width(), track->rect.width() * std::min(1.0f, float(c.secs) / c.bar->first), 0.5);
        }
        if (c.automatic) {
            EXPECT_NE(h.find(c.automatic), nullptr);
        } else {
            // The relay certificate is the row without such a line, even though it is given 200 s.
            EXPECT_TRUE(h.find_all("automatically").empty());
        }
        if (std::string(c.name) == "trusted approval") {
            // The first row requires the sentence about the entered password, so this shows that
            // it depends on the device being known.
            EXPECT_TRUE(h.find_all("password").empty());  // no password note
        }
        // The scene records an answer without closing the dialog, so all the buttons can be
        // clicked one after another in the same modal. The size check proves that a click gave
        // exactly one answer and keeps the index below in range.
        for (std::size_t i = 0; i < c.buttons.size(); ++i) {
            h.click(c.buttons[i], "button");
            ASSERT_EQ(scene.answers.size(), i + 1) << c.buttons[i];
            EXPECT_EQ(scene.answers[i], (host::PendingAnswer{c.kind, c.values[i]})) << c.buttons[i];
        }
    }
}

// Checks placement, look and tooltips while blocking is offered. The case where it is not offered
// is covered by the "trusted approval" row above, whose button list has no Block.
TEST(QuestionDialog, BlockSitsApartAtTheLeftAndOnlyWhenOffered) {
    UiHarness h(1000, 800);
    QuestionScene scene{approval(false, true), 10, {}};
    scene.attach(h);
    h.frames(3);
    const DrawnItem* frame = h.find("question", "modal");
    const DrawnItem* block = h.find("Block", "button");
    ASSERT_TRUE(frame && block);
    // The link starts 22 units inside the modal's left edge, with half a unit of tolerance.
    EXPECT_NEAR(block->rect.x0, frame->rect.x0 + 22, 0.5);
    EXPECT_EQ(block->tooltip, "Deny, and refuse this device from now on without asking");
    EXPECT_FALSE(block->fill);  // a link
    EXPECT_EQ(h.find("Allow", "button")->tooltip, "Allow this connection");
    EXPECT_EQ(h.find("Always allow", "button")->tooltip, "No password next time. You still confirm every connection.");
}

// The first argument is the deadline and the second the current time. Parts of a second are
// dropped: 29.9 s gives 29 and 999 ms gives 0. A deadline already 5 s past gives 0 instead of a
// negative or wrapped number.
TEST(QuestionDialog, SecondsLeftRoundDownAndStopAtZero) {
    // The same instant is passed as the current time in all four calls, so the time the test
    // itself takes cannot change a result.
    const auto t0 = app::Clock::now();
    EXPECT_EQ(app::seconds_left(t0 + 29900ms, t0), 29u);
    EXPECT_EQ(app::seconds_left(t0 + 1s, t0), 1u);
    EXPECT_EQ(app::seconds_left(t0 + 999ms, t0), 0u);
    EXPECT_EQ(app::seconds_left(t0 - 5s, t0), 0u);
}

// Draws complete frames through app_update over a fake host and a recording window. A test sets
// state on app, host or seams, draws, and then reads the drawn items or the recorded calls.
class Dialogs : public TempHomeFixture {
protected:
    void SetUp() override {
        TempHomeFixture::SetUp();
        host.status_record.id = "123456789";
        // The members are reached through this on each draw, so a change made between two frames
        // takes effect in the next without attaching anything again.
        ui.draw = [this](app::gui::UiContext& c) { app::app_update(app, c, window, host, seams); };
    }
    FakeAppHost host;
    RecordingWindow window;
    app::FrameSeams seams;
    app::DesktopApp app;
    // Declared last and therefore destroyed first, before the objects its draw function refers to.
    UiHarness ui{1120, 800};
};

// The hints build up with what would be lost: connected devices, the open viewer, and last the
// sentence that applies in all three cases. Cancel must then leave everything running.
TEST_F(Dialogs, TheCloseDialogSaysWhatClosingEnds) {
    struct Case {
        std::size_t sessions;
        bool viewer;
        std::vector<std::string> hints;
    };
    const std::string always = "While Quorvane is closed, this computer cannot be reached remotely.";
    const Case cases[] = {
        {0, false, {always}},
        {2, false, {"2 device(s) are connected to this computer right now. Closing ends their session.", always}},
        {1, true,
         {"1 device(s) are connected to this computer right now. Closing ends their session.",
          "Your connection to the remote computer ends too.", always}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sessions);
        host.sessions = c.sessions;
        app.viewer_open = c.viewer;
        // Set for each case, as the loop changes sessions and viewer under the same app object.
        app.close_dialog_open = true;
        ui.frames(2);
        const DrawnItem* frame = ui.find("close dialog", "modal");
        ASSERT_NE(frame, nullptr);
        std::vector<std::string> hints;
        for (const DrawnItem& item : ui.drawn()) {
            // The page behind the dialog draws labels too, so the hints are picked by colour, font
            // size and a top left corner inside the modal's frame. A change to the hint style in
            // the dialog has to be made here as well.
            if (item.kind == "label" && item.colour == palette::muted && item.font_size == 12.5f &&
                frame->rect.contains(item.rect.x0, item.rect.y0)) {
                hints.push_back(item.label);
            }
        }
        // Compares the whole list, so a missing hint, an extra one or a different order fails.
        EXPECT_EQ(hints, c.hints);
        EXPECT_NE(ui.find("\u23FB", "badge"), nullptr);
        EXPECT_EQ(ui.find("Close", "button")->fill, palette::red);
        // An empty fill means the button has no background of its own, which leaves the red Close
        // as the one that stands out.
        EXPECT_FALSE(ui.find("Cancel", "button")->fill);
    }
    app.viewer_open = false;
    ui.click("Cancel", "button");
    EXPECT_FALSE(app.close_dialog_open);
    // Cancel has to clear the open flag without setting the confirmed one, and no command may have
    // reached the window.
    EXPECT_FALSE(app.close_confirmed);
    EXPECT_TRUE(window.commands.empty());
}

// Goes through three prompts: accepted with the device present, accepted with the device gone, and
// cancelled. The prompt has to be empty after each.
TEST_F(Dialogs, MakeOwnDeviceMarksItAndClosesEitherWay) {
    std::vector<std::pair<std::string, bool>> marked;
    bool found = true;
    // Stands in for the stored device list. It notes the call and returns found, which is captured
    // by reference, so setting it to false later changes the outcome of the next click.
    seams.mark_own_device = [&](std::string_view id, bool own) {
        marked.emplace_back(std::string(id), own);
        return found;
    };
    app.own_device_prompt = std::make_pair(std::string("dev-1"), std::string("Ann's phone"));
    ui.frames(2);
    EXPECT_NE(ui.find("Make \u201CAnn's phone\u201D your device?"), nullptr);
    EXPECT_EQ(ui.find("\U0001F3E0", "badge")->colour, palette::amber);
    ui.click("Make it my device");
    EXPECT_EQ(marked, (std::vector<std::pair<std::string, bool>>{{"dev-1", true}}));
    // The toast uses the name from the prompt's second part, while the seam was called with the id
    // from the first.
    EXPECT_EQ(app.toast, "Ann's phone is now one of your devices");
    EXPECT_FALSE(app.own_device_prompt);

    found = false;  // gone in the meantime: no toast
    // Without this the toast of the first prompt would still be set and the check below could not
    // tell whether a new one was made.
    app.toast.reset();
    app.own_device_prompt = std::make_pair(std::string("dev-2"), std::string("Old laptop"));
    ui.frames(2);
    ui.click("Make it my device");
    EXPECT_FALSE(app.toast);
    EXPECT_FALSE(app.own_device_prompt);

    app.own_device_prompt = std::make_pair(std::string("dev-3"), std::string("Tablet"));
    ui.frames(2);
    ui.click("Cancel");
    // Two calls came from the two accepted prompts, so Cancel added none.
    EXPECT_EQ(marked.size(), 2u);
    EXPECT_FALSE(app.own_device_prompt);
}

// Opens all three at once. Their order in the frame decides which one is on top, and they are then
// answered from the top down.
TEST_F(Dialogs, ModalsLieInTheirOrderCloseQuestionOwnDevice) {
    app.close_dialog_open = true;
    // The deadline lies 60 s ahead so that the question does not run out during the test. The 9 is
    // its number, which appears in the modal's label "question 9".
    host.questions.push_back({host::SwitchSidesRequest{"Ann"}, app::Clock::now() + 60s, 9});
    app.own_device_prompt = std::make_pair(std::string("dev-1"), std::string("Ann's phone"));
    ui.frames(3);
    std::vector<std::string> order;
    for (const DrawnItem& item : ui.drawn()) {
        if (item.kind == "modal") order.push_back(item.label);
    }
    // Items are listed in the order drawn, so the first is at the bottom and the last on top.
    EXPECT_EQ(order, (std::vector<std::string>{"close dialog", "question 9", "own device dialog"}));
    // The top one takes the click at the centre, whatever lies below.
    const auto cancels = ui.find_all("Cancel", "button");  // the close dialog's and, drawn last, the own-device one's
    ASSERT_EQ(cancels.size(), 2u);
    // Two buttons are labelled Cancel, so the click goes to the middle of the second one's
    // rectangle instead of going by label.
    ui.click_at((cancels[1]->rect.x0 + cancels[1]->rect.x1) / 2, (cancels[1]->rect.y0 + cancels[1]->rect.y1) / 2);
    EXPECT_FALSE(app.own_device_prompt);
    // The close dialog has a Cancel of its own, and it must not have received the same click.
    EXPECT_TRUE(app.close_dialog_open);
    // Draws once without the own-device dialog, so that the question is the top modal when "No" is
    // clicked.
    ui.frame();
    ui.click("No", "button");
    ASSERT_EQ(host.answers.size(), 1u);
    // "No" is answer value 0, as in the table of question kinds above.
    EXPECT_EQ(host.answers[0].second, (host::PendingAnswer{host::AnswerKind::SwitchSides, 0}));
}

// Checks which answer each button gives and how the flag passed to notices_badge picks between an
// amber warning sign and a key in the accent colour.
TEST(NoticesDialog, AnswerRowAndBadge) {
    UiHarness h(1000, 800);
    app::NoticesAnswer answer = app::NoticesAnswer::None;
    std::vector<app::NoticesAnswer> answers;
    h.draw = [&](app::gui::UiContext&) {
        app::gui::modal_window("notices", 460, [&] {
            answer = app::notices_answer_row();
            // The row is drawn in each frame and gives None when nothing was clicked, so just real
            // answers are kept. The modal stays open after the first, which lets both buttons be
            // tried.
            if (answer != app::NoticesAnswer::None) answers.push_back(answer);
        });
    };
    h.frames(3);
    EXPECT_EQ(button_labels(h), (std::vector<std::string>{"Open Access keys", "OK"}));
    EXPECT_EQ(h.find("OK", "button")->tooltip, "They stay on the Access keys page");
    h.click("OK");
    h.click("Open Access keys");
    EXPECT_EQ(answers, (std::vector<app::NoticesAnswer>{app::NoticesAnswer::Ok, app::NoticesAnswer::OpenAccessKeys}));
    EXPECT_EQ(app::notices_badge(true).glyph, "\u26A0");
    EXPECT_EQ(app::notices_badge(true).colour, palette::amber);
    EXPECT_EQ(app::notices_badge(false).glyph, "\U0001F511");
    EXPECT_EQ(app::notices_badge(false).colour, palette::accent);
}

// The number passed in has to appear in the title, here 3, with the explanation below it.
TEST(AccessKeyReuseNote, NamesTheCount) {
    UiHarness h(800, 600);
    h.draw = [](app::gui::UiContext&) {
        // The note is drawn straight into the current ImGui window, so the test opens one with a
        // fixed place and size around the call.
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("card", nullptr, ImGuiWindowFlags_NoDecoration);
        app::access_key_reuse_note(3);
        ImGui::End();
    };
    h.frames(2);
    const DrawnItem* title = h.find("Your key is already used on 3 computers.");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->colour, palette::text);
    EXPECT_NE(h.find("Use it on this computer? Your other computers lose their place; when they come online they take "
                     "a free one again, so one of them may have to sign in again."),
              nullptr);
}

}  // namespace
}  // namespace qv::testing
