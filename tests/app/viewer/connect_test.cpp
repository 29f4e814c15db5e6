// The connect action's window side: its checks, the recent computers, and the slot it fills and resets.
#include <gtest/gtest.h>

#include "app/shell/connect.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

// Each test calls start_connection directly and checks the app's fields, with the harness serving
// only as the drawing context for textures. The call checks the input first, then ends the old
// session, fills the viewer slot and saves the recent computers, while the connection itself runs
// on a thread. Nothing waits for a connection to succeed, so the tests need no server. Because of
// those threads, each test must end by joining them.
class Connect : public TempHomeFixture {
protected:
    void TearDown() override {
        // The threads must end first: they could still be using the app, the environment or the
        // temporary home, which are all cleared after this.
        app::join_connection_threads(app);
        ::unsetenv("QV_RV_SERVER");
        TempHomeFixture::TearDown();
    }
    app::DesktopApp app;
    UiHarness h;
};

TEST_F(Connect, ChecksComeBeforeAnythingStarts) {
    ::unsetenv("QV_RV_SERVER");
    struct Case {
        std::string target;
        std::string password;
        std::optional<std::string> token;
        std::string message;
    };
    // One row for each check. A password of only spaces and tabs counts as empty, and a computer
    // ID needs a server, which neither the environment nor the fresh home provides.
    const Case cases[] = {
        {"", "pw", std::nullopt, "Enter a computer ID or address."},
        {"10.0.0.5", "  \t", std::nullopt, "Enter the password shown on that computer."},
        {"123 456 789", "pw", std::nullopt, "To connect by ID, set the server first (Settings)."},
    };
    for (const Case& c : cases) {
        // Cleared so that the message of the row before cannot pass for this one.
        app.connect_message.clear();
        app::start_connection(app, c.target, c.password, c.token, &h);
        EXPECT_EQ(app.connect_message, c.message) << c.target;
        EXPECT_FALSE(app.viewer_open);
        EXPECT_TRUE(app.recents.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(folder() / "recents.json"));
}

TEST_F(Connect, AnAddressGetsTheDefaultPortAndARecentEntry) {
    app.connect_message = "old";
    app::start_connection(app, "127.0.0.1", " spaced ", std::nullopt, &h);
    EXPECT_TRUE(app.viewer_open);
    // An address without a port gets 33200. The password is passed on with its spaces, as they may
    // belong to it, although a password of nothing but blanks is refused.
    EXPECT_EQ(app.session_target, "127.0.0.1:33200");
    EXPECT_EQ(app.session_password, " spaced ");
    EXPECT_TRUE(app.connect_message.empty());
    ASSERT_TRUE(app.viewer_shared);
    ASSERT_TRUE(app.viewer_queue);
    ASSERT_EQ(app.recents.size(), 1u);
    EXPECT_EQ(app.recents[0].addr, "127.0.0.1:33200");
    EXPECT_EQ(app.recents[0].name, "127.0.0.1:33200");
    EXPECT_GT(app.recents[0].last_seen, 0u);
    // The list is written at once, before it is known whether the connection works.
    EXPECT_EQ(app::load_recents(), app.recents);
    EXPECT_TRUE(app.viewer_shared->lock()->sound_wanted);
}

TEST_F(Connect, AComputerIdGoesThroughTheRelayAndKeepsItsTypedForm) {
    ::setenv("QV_RV_SERVER", "127.0.0.1:9", 1);
    app::start_connection(app, "123 456 789", "pw", std::nullopt, &h);
    EXPECT_TRUE(app.viewer_open);
    // The ID is kept as typed, spaces included, in both the session and the recents. The relay
    // address comes from the environment variable and need not answer.
    EXPECT_EQ(app.session_target, "123 456 789");
    EXPECT_EQ(app.recents[0].addr, "123 456 789");
}

TEST_F(Connect, RecentsAreSortedFavouritesFirstAndCutToTwenty) {
    // Twenty favourites, last seen at 100 to 119. The new computer is more recent but no
    // favourite, so it comes 21st and is cut, while fav19 with 119 leads.
    for (int i = 0; i < 20; ++i) {
        app.recents.push_back(app::RecentEntry{"fav" + std::to_string(i) + ":1", "f", true,
                                               static_cast<std::uint64_t>(100 + i), std::nullopt, "", ""});
    }
    app::start_connection(app, "127.0.0.1:9", "pw", std::nullopt, &h);
    ASSERT_EQ(app.recents.size(), 20u);
    EXPECT_EQ(app.recents.front().addr, "fav19:1");
    for (const auto& e : app.recents) EXPECT_TRUE(e.fav);
    // A known computer keeps its credentials and moves up.
    app.recents.resize(3);
    app.recents[2].fav = false;
    app.recents[2].password = "kept";
    app.recents[2].device = std::string(64, 'e');
    // Copied, because the call sorts the list and a reference into it could end up at another
    // entry.
    const std::string addr = app.recents[2].addr;
    app::start_connection(app, addr, "pw", std::nullopt, &h);
    // The entry is updated and not added twice. It stays third, behind the two favourites left,
    // and the typed "pw" does not replace the stored password.
    ASSERT_EQ(app.recents.size(), 3u);
    EXPECT_EQ(app.recents[2].password, "kept");
    EXPECT_EQ(app.recents[2].device, std::string(64, 'e'));
}

TEST_F(Connect, ANewConnectionResetsTheWindowStateAndEndsTheOldSession) {
    app::start_connection(app, "127.0.0.1:9", "pw", std::nullopt, &h);
    // The app lets go of this state on the next connection; the copy keeps it alive so that its
    // end can be watched.
    const auto old_shared = app.viewer_shared;
    app.screen_texture = h.create_texture("screen", 4, 4, std::vector<std::uint8_t>(64, 0));
    const auto texture = app.screen_texture->id.value;
    // Keys, buttons and modifiers noted as sent belong to the old session. Carried over, they
    // would make the new one believe they are already held down on the other side.
    app.pressed_keys.insert(U'a');
    app.buttons_down.left = true;
    app.modifiers_sent.ctrl = true;
    app.wheel_remainder = {0.5f, 0.5f};
    app.pointer_sent = std::pair{1u, 2u};
    app.toolbar_hidden = true;
    app.screen_picker_open = true;
    app.thumbnail_saved = true;
    app.switch_requested = true;  // an earlier refusal must not hide the offer for good
    app.zoom = 2.0f;
    app.share_clipboard = false;
    app.files_panel_open = true;
    app::start_connection(app, "127.0.0.1:10", "pw", std::nullopt, &h);
    EXPECT_NE(app.viewer_shared, old_shared);
    EXPECT_TRUE(h.textures.at(texture).freed);
    EXPECT_FALSE(app.screen_texture);
    EXPECT_TRUE(app.pressed_keys.empty());
    EXPECT_EQ(app.buttons_down, app::ButtonsDown{});
    EXPECT_EQ(app.modifiers_sent, app::ModifierState{});
    EXPECT_EQ(app.wheel_remainder, (std::pair{0.0f, 0.0f}));
    EXPECT_FALSE(app.pointer_sent);
    EXPECT_FALSE(app.toolbar_hidden);
    EXPECT_FALSE(app.screen_picker_open);
    EXPECT_FALSE(app.thumbnail_saved);
    EXPECT_FALSE(app.switch_requested);
    // The zoom, the clipboard choice and the files panel are the user's settings for the window,
    // so they outlast the session.
    EXPECT_EQ(app.zoom, 2.0f);
    EXPECT_FALSE(app.share_clipboard);
    EXPECT_TRUE(app.files_panel_open);
    // The old session was told to stop: it ends by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The lock is taken afresh for each look, so the session's thread can get in between to set
    // its end. The loop stops as soon as it does; 20 s is only the limit.
    while (!old_shared->lock()->finished && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(old_shared->lock()->finished);
}

TEST_F(Connect, EndingAnEmptySlotChangesNothingElse) {
    app.session_target = "kept";
    // Ending with no session open is allowed and leaves the last target in place.
    app::end_viewer_session(app, &h);
    EXPECT_FALSE(app.viewer_open);
    EXPECT_EQ(app.session_target, "kept");
    app::show_toast(app, "hello");
    EXPECT_EQ(app.toast, "hello");
}

}  // namespace
}  // namespace qv::testing
