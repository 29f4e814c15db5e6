// The Settings page in the main window over the embedded host (settings.json and rendezvous.json in a
// temporary HOME) or an in-memory one: what each tab shows, what its controls store, and what a failure says.
#include <gtest/gtest.h>

#include <cmath>

#include "app/pages/settings_page.hpp"
#include "app/shell/app_update.hpp"
#include "app/shell/settings_actions.hpp"
#include "host/approval/pending.hpp"
#include "host/privacy/privacy.hpp"
#include "host/status/status.hpp"
#include "tests/support/fake_app_host.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

// Drives the Settings page inside the test process: a test clicks drawn controls or sets fields of
// the app state, draws a frame, and compares the config files, the host's state, the toast and the
// drawn items. The frame callback looks up the active host each time, so a test can put the
// in-memory host in place of the embedded one before its first frame. Privacy settings and host
// status outlive a single test, so both are reset before and after each one. The plain text
// helpers of the page are checked with tables and need no window.
class SettingsPage : public TempHomeFixture {
protected:
    void SetUp() override {
        TempHomeFixture::SetUp();
        // Comes after the base SetUp, so the settings are read from the new temporary HOME and not
        // from the one before.
        host::reload_privacy_settings();
        host::update_host_status([](host::HostStatus& s) { s = host::HostStatus{}; });
        connects.attach(app);
        seams.autostart = &autostart;
        seams.url_opener = &urls;
        seams.folder_opener = &folders;
        app.page = app::kSettingsPage;
        // The callback reads the active pointer in every frame, so changing the pointer is enough
        // to change hosts.
        ui.draw = [this](app::gui::UiContext& c) { app::app_update(app, c, window, *active, seams); };
    }
    void TearDown() override {
        host::reload_privacy_settings();
        host::update_host_status([](host::HostStatus& s) { s = host::HostStatus{}; });
        TempHomeFixture::TearDown();
    }

    // Shows a tab (fields are filled on the page's first frame).
    void show_tab(std::uint8_t tab) {
        // The tabs used here are 0 for the server and key, 1 for password and devices, 2 for
        // privacy, 3 for connections and 4 for general settings.
        app.settings_tab = tab;
        ui.frames(2);
    }
    // The switch in the row of a title: the nearest one whose middle lies within the row.
    const DrawnItem* switch_of(const std::string& title) {
        const DrawnItem* label = ui.find(title, "label");
        if (label == nullptr) return nullptr;
        const DrawnItem* best = nullptr;
        // The start value is also the row limit, and a switch exactly 21 away is left out. With
        // switches 30, 4 and 12 away, the first is refused, the second taken and the third is no
        // nearer.
        float best_distance = 21;
        for (const DrawnItem& item : ui.drawn()) {
            if (item.kind != "switch") continue;
            const float d = std::abs((item.rect.y0 + item.rect.y1) / 2 - (label->rect.y0 + label->rect.y1) / 2);
            if (d < best_distance) {
                best = &item;
                best_distance = d;
            }
        }
        // The result describes the last drawn frame, so tests ask again after a click. Null means
        // that the title or a switch beside it is not drawn.
        return best;
    }
    // Clicks the middle of the switch and draws one more frame, so that the checks after it see
    // the new state.
    void click_switch_of(const std::string& title) {
        const DrawnItem* found = switch_of(title);
        ASSERT_NE(found, nullptr) << "no switch beside " << title;
        ui.click_at((found->rect.x0 + found->rect.x1) / 2, (found->rect.y0 + found->rect.y1) / 2);
        ui.frame();
    }
    // The chosen segment is known by its accent fill. A button that is not drawn counts as not
    // chosen.
    bool segment_chosen(const std::string& label) {
        const DrawnItem* b = ui.find(label, "button");
        return b != nullptr && b->fill == app::gui::palette::accent;
    }
    // No toast reads as empty text, so a comparison fails with a message instead of throwing.
    std::string toast() const { return app.toast.value_or(""); }

    std::unique_ptr<app::AppHost> embedded = app::make_embedded_app_host(std::make_shared<host::PendingQueue>());
    FakeAppHost fake;
    // Points at a host owned by the members above and has to stay declared after the embedded one,
    // because members are initialised in that order.
    app::AppHost* active = embedded.get();
    RecordingConnects connects;
    RecordingWindow window;
    RecordingAutostart autostart;
    RecordingUrlOpener urls;
    RecordingFolderOpener folders;
    app::FrameSeams seams;
    app::DesktopApp app;
    UiHarness ui{1120, 900};
};

TEST_F(SettingsPage, AnEnvironmentPasswordLeavesOnlyTheDevicesCard) {
    show_tab(1);
    // The card is seen first without the flag, so that its absence below is due to the flag.
    EXPECT_NE(ui.find("Password", "label"), nullptr);
    EXPECT_NE(ui.find("Open Devices", "button"), nullptr);
    host::update_host_status([](host::HostStatus& s) { s.password_from_env = true; });
    ui.frame();
    EXPECT_EQ(ui.find("Password", "label"), nullptr);
    EXPECT_EQ(ui.find("New password now", "button"), nullptr);
    EXPECT_NE(ui.find("Open Devices", "button"), nullptr);
    ui.click("Open Devices", "button");
    EXPECT_EQ(app.page, app::kDevicesPage);
}

TEST_F(SettingsPage, RadioRowsWriteThePasswordPolicy) {
    show_tab(1);
    const std::pair<const char*, const char*> rows[] = {{"Changes after every session", "session"},
                                                        {"Stays the same", "never"},
                                                        {"Changes when Quorvane starts", "start"}};
    // Each row after the first is clicked while another word is stored, so a click that stored
    // nothing would be noticed.
    for (const auto& [title, word] : rows) {
        ui.click(title, "radio");
        ui.frame();
        EXPECT_EQ(common::load_host_settings().password_change, word) << title;
        // Looked up again after the frame and checked for null, because the next line reads
        // through the pointer.
        ASSERT_NE(ui.find(title, "radio"), nullptr);
        EXPECT_TRUE(ui.find(title, "radio")->selected) << title;
    }
    EXPECT_FALSE(common::load_host_settings().fixed_password);
}

TEST_F(SettingsPage, NewPasswordNowShowsTheNewCode) {
    show_tab(1);
    ui.click("New password now", "button");
    EXPECT_TRUE(app.show_password);
    EXPECT_EQ(toast(), "New password created");
    const auto code = read_raw("password");
    ASSERT_TRUE(code);
    // The file and the host's status have to agree to the letter, so the code shown is the one
    // written.
    EXPECT_EQ(host::host_status_copy().password, *code);
}

TEST_F(SettingsPage, TheLocalNetworkSwitchTwiceLeavesNoNote) {
    show_tab(3);
    const std::string title = "Allow connections from the local network";
    click_switch_of(title);
    EXPECT_TRUE(common::load_host_settings().lan);
    EXPECT_NE(ui.find("Restart Quorvane to apply this.", "label"), nullptr);
    // Going from off to on and back ends at the value the test started with. The note follows that
    // difference and not the fact that the switch was touched.
    click_switch_of(title);
    EXPECT_FALSE(common::load_host_settings().lan);
    EXPECT_EQ(ui.find("Restart Quorvane to apply this.", "label"), nullptr);

    // The title is positive but the stored field is its opposite: switching this off stores
    // direct_off as true. It does not bring up the restart note.
    click_switch_of("Direct connections when possible");
    EXPECT_TRUE(common::load_host_settings().direct_off);
    ASSERT_NE(switch_of("Direct connections when possible"), nullptr);
    EXPECT_FALSE(switch_of("Direct connections when possible")->selected) << "shows what settings.json says";
    EXPECT_EQ(ui.find("Restart Quorvane to apply this.", "label"), nullptr);
}

TEST_F(SettingsPage, BlackingOutAnAppInEverythingSwitchesToSafeView) {
    // The host is changed before the tab is shown, because the page fills its fields from the host
    // in its first frame.
    active = &fake;
    fake.full_view_on = true;
    fake.app_rows = {{"KeePassXC", false}};
    fake.private_words = {"keepass"};
    show_tab(2);
    EXPECT_TRUE(segment_chosen("\U0001F5A5 Everything"));
    EXPECT_NE(ui.find("Switch to Safe view", "button"), nullptr);
    click_switch_of("KeePassXC");
    // The order matters here: the app is hidden first and the full view ends after it, so the safe
    // view begins with the app already on the list.
    EXPECT_EQ(fake.setting_calls, (std::vector<std::string>{"hide KeePassXC", "full view off"}));
    EXPECT_TRUE(segment_chosen("\U0001F6E1 Safe view")) << "in the same click";
    EXPECT_EQ(toast(), "KeePassXC is hidden from viewers");
    EXPECT_EQ(app.private_apps_text, "keepass");
    EXPECT_EQ(ui.find("Switch to Safe view", "button"), nullptr);
}

TEST_F(SettingsPage, SegmentsSetTheViewAtOnce) {
    show_tab(2);
    ui.click("\U0001F5A5 Everything", "button");
    ui.frame();
    EXPECT_TRUE(common::load_host_settings().full_view);
    // The file and the value in force are checked separately, since a stored choice alone would
    // not change what viewers see now.
    EXPECT_TRUE(host::full_view());
    EXPECT_NE(ui.find_all("Viewers see the screen exactly as you do").size(), 0u);
    ui.click("Switch to Safe view", "button");
    ui.frame();
    EXPECT_FALSE(host::full_view());
}

TEST_F(SettingsPage, SaveListSplitsAtCommasAndLineBreaksAndRefillsTheField) {
    show_tab(2);
    // Splits into "Bank", " notes", "KeePass" and some empty pieces from the line break pair and
    // the commas. Saving trims them, makes them lower case and drops the empty ones, which leaves
    // three words.
    app.private_apps_text = "Bank, notes\nKeePass\r\n,,";
    ui.frame();
    ui.click("Save list", "button");
    EXPECT_EQ(common::load_host_settings().private_apps, (std::vector<std::string>{"bank", "notes", "keepass"}));
    EXPECT_EQ(host::private_apps_in_force(), (std::vector<std::string>{"bank", "notes", "keepass"}));
    // The field is filled again from the saved list, so it shows the cleaned words and not what
    // was typed.
    EXPECT_EQ(app.private_apps_text, "bank, notes, keepass");
    EXPECT_EQ(toast(), "Private apps saved");
}

TEST_F(SettingsPage, AFailedSaveSaysSoInsteadOfTheConfirmation) {
    show_tab(2);
    app.private_apps_text = "bank";
    ui.frame();
    // The failure stays switched on until it is cleared below, so it meets the saves of both tabs.
    common::fail_config_writes_at(common::WriteStep::Rename);
    ui.click("Save list", "button");
    EXPECT_TRUE(toast().starts_with("Could not save: ")) << toast();
    EXPECT_EQ(app.private_apps_text, "bank") << "the typed list stays";

    show_tab(0);
    // Clears the first message, otherwise the next check could pass on the old text.
    app.toast.reset();
    ui.click("Save and reconnect", "button");
    EXPECT_TRUE(toast().starts_with("Could not save: ")) << toast();
    common::fail_config_writes_at(std::nullopt);
    // The same button again with writing restored, which shows that a failed save does not block
    // the next one.
    ui.click("Save and reconnect", "button");
    EXPECT_EQ(toast(), "Server settings saved");
}

TEST_F(SettingsPage, ATabAboveFourShowsGeneral) {
    show_tab(9);
    EXPECT_NE(ui.find("Start Quorvane when I log in", "label"), nullptr);
    // The version is written out in full, so this line has to change whenever the app's version
    // does.
    EXPECT_NE(ui.find("Quorvane 0.15.1", "label"), nullptr);
    EXPECT_NE(ui.find_all("twice a day").size(), 0u);
}

TEST_F(SettingsPage, AFailingAutostartSaysWhyAndSpringsBack) {
    show_tab(4);
    // The reason has blanks and a line break around it, and the toast is expected to show it
    // without them.
    autostart.fail = "  cannot write ~/.config/autostart  \n";
    click_switch_of("Start Quorvane when I log in");
    EXPECT_EQ(toast(), "Could not change: cannot write ~/.config/autostart");
    EXPECT_FALSE(app.autostart);
    ASSERT_NE(switch_of("Start Quorvane when I log in"), nullptr);
    EXPECT_FALSE(switch_of("Start Quorvane when I log in")->selected);

    autostart.fail.reset();
    click_switch_of("Start Quorvane when I log in");
    EXPECT_TRUE(app.autostart);
    // Two requests to add: the failed one left the switch off, so the second click asks for the
    // same thing again and not for removal.
    EXPECT_EQ(autostart.calls, (std::vector<std::string>{"add", "add"}));
}

TEST_F(SettingsPage, UpdateSwitchesAndTheReceivedFilesFolder) {
    show_tab(4);
    click_switch_of("Check for new versions");
    click_switch_of("Install updates automatically");
    // Both fields are stored as negatives, so switching the two rows off makes them true.
    EXPECT_TRUE(common::load_host_settings().no_update_check);
    EXPECT_TRUE(common::load_host_settings().no_auto_update);
    ui.click("Open folder", "button");
    ASSERT_EQ(folders.opened.size(), 1u);
    // The opener is handed a folder that exists by then, even in a fresh HOME.
    EXPECT_TRUE(std::filesystem::is_directory(folders.opened[0]));
}

TEST(ServerStatus, FirstMatchWins) {
    using S = std::optional<std::string>;
    struct Case {
        bool online;
        S server, error;
        std::optional<std::string> text;
        app::gui::Rgba colour;
    };
    const auto red = app::gui::palette::red, amber = app::gui::palette::amber, green = app::gui::palette::green;
    // The rows follow the order of the decision. Being online wins over an old error, and without
    // a server there is no text even with an error. A server without an error is still connecting.
    // A rejection is shown as the server's own words, without the prefix and the version in
    // brackets: "key revoked". The prefix includes its final blank, so the row one byte shorter is
    // shown as it is, in red.
    const Case cases[] = {
        {true, "r:1", "boom", "Connected", green},
        {false, std::nullopt, "boom", std::nullopt, red},
        {false, "r:1", std::nullopt, "Connecting\u2026", amber},
        {false, "r:1", "registration rejected: key revoked (Quorvane 0.15.1)", "The server says: key revoked", amber},
        {false, "r:1", "registration rejected: ", "The server says: ", amber},  // 23 bytes
        {false, "r:1", "registration rejected:", "registration rejected:", red},  // 22 bytes
        {false, "r:1", "connection refused", "connection refused", red},
    };
    for (const Case& c : cases) {
        const auto status = app::server_status_text(c.online, c.server, c.error);
        // Stops before the text is read when one side has a status and the other has none.
        ASSERT_EQ(status.has_value(), c.text.has_value()) << c.error.value_or("");
        // Rows without a text end here, so their colour is not compared.
        if (!status) continue;
        EXPECT_EQ(status->text, *c.text);
        EXPECT_EQ(status->colour, c.colour) << status->text;
    }
}

TEST(OwnerKey, SixteenHexDigitsAfterTrimming) {
    // Fifteen digits are too few, and sixteen characters ending in g fail on that letter alone.
    // Capitals are accepted, and blanks or a line break around the key do not count towards its
    // length.
    const std::pair<const char*, bool> cases[] = {{"0123456789abcde", false}, {"0123456789abcdef", true},
                                                  {" 0123456789ABCDEF\n", true}, {"0123456789abcdeg", false},
                                                  {"g123456789abcdef0", false}, {"", false}};
    for (const auto& [key, owner] : cases) EXPECT_EQ(app::is_owner_key(key), owner) << key;
}

TEST(PrivateAppsText, SplitAtCommasAndLineBreaks) {
    // The split leaves its pieces raw: " b" keeps its blank, and the return and the line feed each
    // split, which gives the empty piece between c and d. Cleaning up belongs to the save.
    EXPECT_EQ(app::split_private_apps_text("a, b\nc\r\nd"), (std::vector<std::string>{"a", " b", "c", "", "d"}));
    EXPECT_EQ(app::join_private_apps({"a", "b"}), "a, b");
}

TEST_F(SettingsPage, ServerTabKeyNotesCopyAndTheSwitchedOffSave) {
    show_tab(0);
    // No key, reachable: the sign-in card.
    EXPECT_NE(ui.find("Sign in with email", "button"), nullptr);
    EXPECT_EQ(ui.find("Copy", "button"), nullptr);
    app.access_key_text = "   ";
    ui.frame();
    EXPECT_EQ(ui.find("Copy", "button"), nullptr) << "no Copy for a blank key";

    // A key that is not an owner key hides the sign-in card but does not offer the access keys.
    app.access_key_text = "0123456789abcde";  // 15: no owner key
    ui.frame();
    EXPECT_EQ(ui.find("Access keys", "button"), nullptr);
    EXPECT_EQ(ui.find("Sign in with email", "button"), nullptr);
    app.access_key_text = " 0123456789abcdef ";
    ui.frame();
    EXPECT_NE(ui.find("Access keys", "button"), nullptr);
    ui.click("Copy", "button");
    // The field holds the key with a blank on each side, and the copy leaves them out.
    EXPECT_EQ(ui.clipboard, "0123456789abcdef");
    EXPECT_EQ(toast(), "Access key copied");

    click_switch_of("Reachable over the internet");
    EXPECT_FALSE(app.reachable);
    // The switch changes the page's state alone, and the file follows with the save.
    EXPECT_FALSE(common::load_relay_config().no_server) << "nothing stored before the save";
    app.server_text = "relay.example";
    ui.frame();
    ui.click("Save and reconnect", "button");
    const common::RvConfig stored = common::load_relay_config();
    EXPECT_TRUE(stored.no_server);
    // The name was typed without a port, so the save adds one.
    EXPECT_EQ(stored.server, "relay.example:33202");
    EXPECT_EQ(stored.register_key, "0123456789abcdef");
}

TEST_F(SettingsPage, OpeningThePageAgainDiscardsUnsavedServerEdits) {
    common::RvConfig stored;
    stored.server = "stored:1";
    stored.register_key = "k";
    // Written before the tab is shown, because the page reads the file when it opens.
    ASSERT_TRUE(common::save_relay_config(stored));
    show_tab(0);
    EXPECT_EQ(app.server_text, "stored:1");
    app.server_text = "edited";
    app.page = app::kHomePage;
    // The page has to be away for a drawn frame. The next frame on Settings then counts as opening
    // it again and replaces "edited" with "stored:1".
    ui.frame();
    app.page = app::kSettingsPage;
    ui.frame();
    EXPECT_EQ(app.server_text, "stored:1");
    EXPECT_EQ(app.access_key_text, "k");
}

}  // namespace
}  // namespace qv::testing
