// issued_keys.json: its exact form, the key never in the clear, reading older plain files and damaged ones.
#include <gtest/gtest.h>

#include "app/recents/issued_keys.hpp"
#include "app/recents/protected_text.hpp"
#include "common/strict_json.hpp"
#include "tests/support/temp_home_fixture.hpp"

namespace qv::testing {
namespace {

using app::IssuedKey;
using app::IssuedKeys;

// Writes and reads issued_keys.json in a temporary home and checks the raw text, the file mode and
// the loaded map. Keys are sealed on the way out and opened on the way in, with the protection key
// kept in the same home. Writing has two forms: write_issued_keys tells whether it worked,
// save_issued_keys stays silent on failure.
class IssuedKeysFile : public TempHomeFixture {};

TEST_F(IssuedKeysFile, WrittenPrettyByAscendingIdWithTheKeyProtectedAndOwnerOnly) {
    // Given with k9 first, but ids sort as texts: '1' comes before '9', so k10 is written before
    // k9.
    const IssuedKeys keys = {{"k9", {"ann@example.org", "AK-SECRET-9", "Ann"}},
                             {"k10", {"", "AK-SECRET-10", "Office"}}};
    ASSERT_TRUE(app::write_issued_keys(keys));
    const auto text = read_raw("issued_keys.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(mode_of(folder() / "issued_keys.json"), 0600u);
    EXPECT_EQ(text->find("AK-SECRET"), std::string::npos) << *text;

    // The protected values differ each time: compare the file with each put back in the clear.
    auto doc = common::parse_strict_json(*text);
    ASSERT_TRUE(doc);
    const std::string protection_key = app::load_protection_key();
    std::string in_clear = *text;
    for (const char* id : {"k10", "k9"}) {
        const std::string stored = (*doc)[id]["key"].get<std::string>();
        auto plain = app::unprotect_text(stored, protection_key, "quorvane issued_keys key");
        ASSERT_TRUE(plain) << id;
        // The Base64 text stands unescaped in the file, so the parsed value is found there as it
        // is; if it were not, replace would throw.
        in_clear.replace(in_clear.find(stored), stored.size(), *plain);
    }
    EXPECT_EQ(in_clear, R"({
  "k10": {
    "email": "",
    "key": "AK-SECRET-10",
    "name": "Office"
  },
  "k9": {
    "email": "ann@example.org",
    "key": "AK-SECRET-9",
    "name": "Ann"
  }
})");
    EXPECT_EQ(app::load_issued_keys(), keys);

    ASSERT_TRUE(app::write_issued_keys({}));
    EXPECT_EQ(read_raw("issued_keys.json"), std::optional<std::string>("{}"));
}

TEST_F(IssuedKeysFile, PlainKeysOfAnOlderFileReadAndAreProtectedAtTheNextSave) {
    // A key that does not open as a sealed value is taken as plain text, which lets this file
    // load.
    write_raw("issued_keys.json", R"({"k1": {"email": "a@b.c", "key": "AK-PLAIN-1", "name": "Ann"}})");
    IssuedKeys keys = app::load_issued_keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys["k1"], (IssuedKey{"a@b.c", "AK-PLAIN-1", "Ann"}));
    keys["k2"] = {"", "AK-NEW-2", "Bob"};
    app::save_issued_keys(keys);
    const auto text = read_raw("issued_keys.json");
    EXPECT_EQ(text->find("AK-PLAIN-1"), std::string::npos);
    EXPECT_EQ(text->find("AK-NEW-2"), std::string::npos);
    // The old key and the new one both come back, so the save sealed the two alike.
    EXPECT_EQ(app::load_issued_keys(), keys);
}

TEST_F(IssuedKeysFile, UnreadableFilesGiveAnEmptyMapAndAFailedWriteIsIgnored) {
    struct Case {
        const char* text;
        std::size_t entries;
    };
    const Case cases[] = {
        {R"({"k1": {"email": "a@b.c", "key": "k", "name": "Ann"}})", 1},
        {R"({"k1": {"name": 5}})", 1},  // members that are not texts read as empty
        {R"({"k1": "AK"})", 0},
        {R"([{"k1": {}}])", 0},
        {"not json", 0},
        {"", 0},
    };
    // An entry counts only if its value is an object inside a top-level object: "AK" is skipped,
    // and an array, bad JSON or an empty text gives no entries.
    for (const Case& c : cases) EXPECT_EQ(app::issued_keys_from_json(c.text, "").size(), c.entries) << c.text;
    EXPECT_TRUE(app::issued_keys_from_json(R"({"k1": {"name": 5}})", "")["k1"].name.empty());
    EXPECT_TRUE(app::load_issued_keys().empty());

    common::fail_config_writes_at(common::WriteStep::Rename);
    app::save_issued_keys({{"k1", {"", "AK", "x"}}});
    // Switched off again, or the writes that follow would fail too.
    common::fail_config_writes_at(std::nullopt);
    // A write stopped at the rename leaves nothing under the real name, so loading still finds no
    // keys.
    EXPECT_TRUE(app::load_issued_keys().empty());
}

}  // namespace
}  // namespace qv::testing
