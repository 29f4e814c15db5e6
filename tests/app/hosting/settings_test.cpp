// The settings the app's pages change: settings.json's keys and the relay settings of rendezvous.json,
// written byte for byte as the files' layout says, and a failed save returned and logged.
#include <gtest/gtest.h>

#include "app/hosting/settings.hpp"
#include "host/server/relay_link.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/temp_home_fixture.hpp"

namespace qv::testing {
namespace {

// The arguments are pasted in as they stand: booleans come as the words "true" or "false", and
// change is the one value put between quotes. The text is compared byte for byte, so key order,
// the two-space indent and the missing newline at the end all count. welcome_done is fixed at true
// because the setter test starts from a file that has it so.
std::string settings_file(const std::string& lan, const std::string& fixed, const std::string& change,
                          const std::string& direct_off) {
    return "{\n  \"lan\": " + lan + ",\n  \"fixed_password\": " + fixed + ",\n  \"password_change\": \"" + change +
           "\",\n  \"direct_off\": " + direct_off +
           ",\n  \"full_view\": false,\n  \"private_apps\": [],\n  \"private_apps_set\": false,\n"
           "  \"notices_shown_upto\": 0,\n  \"no_update_check\": false,\n  \"no_auto_update\": false,\n"
           "  \"welcome_done\": true,\n  \"viewer_screens\": []\n}";
}

// The strings go in without escaping, so they must not hold quotes or backslashes. Like
// settings_file, the result has no newline at its end.
std::string relay_file(const std::string& server, const std::string& fp, const std::string& web,
                       const std::string& key, bool no_server) {
    return "{\n  \"server\": \"" + server + "\",\n  \"fp\": \"" + fp + "\",\n  \"web_url\": \"" + web +
           "\",\n  \"register_key\": \"" + key + "\",\n  \"no_server\": " + (no_server ? "true" : "false") + "\n}";
}

class HostingSettings : public TempHomeFixture {};

TEST_F(HostingSettings, SettersChangeOneKeyAndKeepTheRest) {
    // Two keys are enough to start with: the first save has to write the absent ones with their
    // defaults and carry these two over.
    write_raw("settings.json", R"({"welcome_done": true, "fixed_password": true})");
    ASSERT_TRUE(app::set_lan_allowed(true));
    EXPECT_EQ(read_raw("settings.json"), settings_file("true", "true", "", "false"));
    // The file holds the opposite of the argument: direct connections refused is stored as
    // direct_off true, and allowing them again brings back false.
    ASSERT_TRUE(app::set_direct_allowed(false));
    EXPECT_EQ(read_raw("settings.json"), settings_file("true", "true", "", "true"));
    ASSERT_TRUE(app::set_direct_allowed(true));
    EXPECT_EQ(read_raw("settings.json"), settings_file("true", "true", "", "false"));
    // Index 0 comes last so that "start" has to replace another word, not the empty value the file
    // begins with. The first choice also turns fixed_password from true to false, and it stays
    // false from then on.
    for (const auto& [index, word] : {std::pair{1u, "session"}, std::pair{2u, "never"}, std::pair{0u, "start"}}) {
        ASSERT_TRUE(app::set_password_policy(index));
        EXPECT_EQ(read_raw("settings.json"), settings_file("true", "false", word, "false")) << index;
    }
    // Indexes run from 0 to 2, so 3 is the first one outside. It is refused, and the file still
    // holds "start" from the last round.
    EXPECT_FALSE(app::set_password_policy(3));
    EXPECT_EQ(read_raw("settings.json"), settings_file("true", "false", "start", "false"));
    ASSERT_TRUE(app::set_lan_allowed(false));
    EXPECT_EQ(read_raw("settings.json"), settings_file("false", "false", "start", "false"));
}

TEST_F(HostingSettings, FailedSaveIsReturnedLoggedAndLeavesTheOldFile) {
    ComponentLog log("quorvane::hosting");
    // Both files are written in a compact form that the setters never produce, so even a rewrite
    // with the same values would show in the comparison below.
    write_raw("settings.json", R"({"lan": true})");
    write_raw("rendezvous.json", R"({"server": "old:1"})");
    // The fault stays set across calls, which is why this one line makes both saves below fail. At
    // the rename step the old file must still be in place.
    common::fail_config_writes_at(common::WriteStep::Rename);
    auto lan = app::set_lan_allowed(false);
    ASSERT_FALSE(lan);
    auto relay = app::save_relay_settings("new:2", "", "", true);
    ASSERT_FALSE(relay);
    // Cleared here so that saves made later in the same process work again.
    common::fail_config_writes_at(std::nullopt);
    EXPECT_EQ(read_raw("settings.json"), R"({"lan": true})");
    EXPECT_EQ(read_raw("rendezvous.json"), R"({"server": "old:1"})");
    // Comparing the whole list checks the order and that nothing else was logged. Each line ends
    // with the same error text the caller got back.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning could not write settings.json: " + lan.error().full_text(),
                                                     "warning could not write rendezvous.json: " +
                                                         relay.error().full_text()}));
}

// One call of save_relay_settings: server, web and key as typed, spaces included, and file as the
// exact rendezvous.json expected afterwards.
struct RelayCase {
    const char* name;
    const char* server;
    const char* web;
    const char* key;
    bool use_relay;
    std::string file;
};

TEST_F(HostingSettings, RelaySettingsAreStoredAsTheFileWantsThem) {
    // The saved fingerprint is made of f and the built-in one of b, so a fingerprint in the result
    // tells where it came from.
    const std::string fp(64, 'f');
    const common::DefaultRelay built_in{"relay.example.net:33202", std::string(64, 'b'), "https://connect.example.net"};
    // For example " relay.local " is trimmed and gets port 33202; as that differs from
    // old.example:4000, the old fingerprint is emptied. Input that amounts to the built-in relay
    // is stored as empty strings, with or without the port or a closing slash. The built-in web
    // address is left out only when the server is the built-in one too.
    const RelayCase cases[] = {
        {"host name alone gets the port; fingerprint forgotten", " relay.local ", "", "", true,
         relay_file("relay.local:33202", "", "", "", false)},
        {"same server keeps the fingerprint", "old.example:4000", "https://web.example//", " KEY123 ", true,
         relay_file("old.example:4000", fp, "https://web.example", "KEY123", false)},
        {"spaces only: the built-in relay", "   ", "https://connect.example.net/", "", true,
         relay_file("", "", "", "", false)},
        {"the built-in endpoint without its port", "relay.example.net", "https://connect.example.net", "", true,
         relay_file("", "", "", "", false)},
        {"the built-in web address beside another server stays", "x.example:1", "https://connect.example.net", "",
         true, relay_file("x.example:1", "", "https://connect.example.net", "", false)},
        {"relay off still stores the rest", "old.example:4000", "", "k", false,
         relay_file("old.example:4000", fp, "", "k", true)},
    };
    for (const RelayCase& c : cases) {
        // Each case starts from the same saved server and fingerprint, so whether the fingerprint
        // survives depends on that case's input alone.
        write_raw("rendezvous.json", relay_file("old.example:4000", fp, "", "", false));
        // The listener has to exist before the save, because it reports changes made after
        // listen().
        auto woken = host::relay_settings_changed().listen();
        ASSERT_TRUE(app::save_relay_settings(c.server, c.web, c.key, c.use_relay, built_in)) << c.name;
        EXPECT_EQ(read_raw("rendezvous.json"), c.file) << c.name;
        EXPECT_TRUE(woken.has_changed()) << c.name << ": the relay link is woken to connect again";
    }

    // A build without a built-in relay compares with nothing.
    write_raw("rendezvous.json", relay_file("", "", "", "", false));
    // This web address became an empty string in the cases above, where it matched the built-in
    // one. With an empty DefaultRelay there is no match, so it is kept.
    ASSERT_TRUE(app::save_relay_settings("", "https://connect.example.net", "", true, common::DefaultRelay{}));
    EXPECT_EQ(read_raw("rendezvous.json"), relay_file("", "", "https://connect.example.net", "", false));
}

}  // namespace
}  // namespace qv::testing
