// recents.json: the stored form, sealed credentials, reading older plain files, and same_computer.
#include <gtest/gtest.h>

#include "app/recents/recents.hpp"
#include "tests/support/temp_home_fixture.hpp"

namespace qv::testing {
namespace {

using app::RecentEntry;

// Takes lists of recent entries to JSON and back, partly in memory with a given key and partly
// through recents.json in a temporary home. Passwords and device tokens are sealed on writing; on
// reading, a value that does not unseal is used as it stands, which is how plain files still load.
// recents_from_json tells a damaged text from an empty list, while load_recents turns both into an
// empty list. The SameComputer test needs no file and only compares addresses.
class Recents : public TempHomeFixture {};

// Builds an entry with a fixed time and the address as its name, so that tests give only the
// members they care about. Favourite and thumbnail keep their defaults.
RecentEntry entry(std::string addr, std::string password = "", std::string device = "") {
    RecentEntry e;
    e.addr = addr;
    e.name = addr;
    e.last_seen = 1700000000;
    e.password = std::move(password);
    e.device = std::move(device);
    return e;
}

TEST(SameComputer, ComparesIdsByDigitsAndOtherTargetsTrimmed) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Nine digits make an id, compared without blanks and dashes: "123-456-789" equals
    // "123456789". Anything else is compared as trimmed text, so the ten digits of "1234-567890"
    // differ from "1234567890" by the dash, and an id with a port is not the bare id.
    const Case cases[] = {
        {"123456789", " 123 456 789 ", true},    {"123-456-789", "123456789", true},
        {"123456789", "123456789:33200", false}, {"10.0.0.5", "10.0.0.5 ", true},
        {"10.0.0.5", "10.0.0.6", false},         {"1234567890", " 1234567890", true},  // ten digits: trimmed texts
        {"1234567890", "1234-567890", false},    {"123456789", "123456788", false},
        {"pc:33200", "pc:33200", true},
    };
    for (const Case& c : cases) EXPECT_EQ(app::same_computer(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST_F(Recents, FileHoldsTheFixedFormWithoutCredentialsInTheClear) {
    // The address holds blanks and comes back with them: writing does not reduce an id to its
    // digits.
    RecentEntry a = entry("123 456 789", "hunter2-secret", std::string(64, 'a'));
    a.thumb = "thumb_123_456_789.png";
    a.fav = true;
    RecentEntry b = entry("10.0.0.5:33200");
    ASSERT_TRUE(app::write_recents({a, b}));
    const auto text = read_raw("recents.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("hunter2-secret"), std::string::npos);
    EXPECT_EQ(text->find(std::string(64, 'a')), std::string::npos);
    // Members in their order, two-space indent, no thumbnail as null, empty credentials as empty texts.
    const std::string second = R"({
    "addr": "10.0.0.5:33200",
    "name": "10.0.0.5:33200",
    "fav": false,
    "last_seen": 1700000000,
    "thumb": null,
    "device": "",
    "password": ""
  })";
    // Searched for inside the file because the first entry holds sealed values that change with
    // every write; the second has none, so its text is fixed.
    EXPECT_NE(text->find(second), std::string::npos) << *text;
    EXPECT_EQ(mode_of(folder() / "recents.json"), 0600u);
    // Writing the list also made the key file, as there were credentials to seal and no key yet.
    EXPECT_EQ(mode_of(folder() / "protection.key"), 0600u);
    const auto back = app::load_recents();
    ASSERT_EQ(back.size(), 2u);
    // The whole entry is compared, so the password and token must have been unsealed with the key
    // just made.
    EXPECT_EQ(back[0], a);
    EXPECT_EQ(back[1], b);
}

TEST_F(Recents, PlainCredentialsOfAnOlderFileStillReadAndAreSealedAtTheNextSave) {
    // Neither value opens as sealed text, so both are taken as they are.
    write_raw("recents.json", R"([{"addr":"10.0.0.5:33200","name":"office","fav":false,"last_seen":5,
        "thumb":null,"device":"plain-token","password":"plain pass"}])");
    auto list = app::load_recents();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].password, "plain pass");
    EXPECT_EQ(list[0].device, "plain-token");
    // Saving the loaded list unchanged is enough to seal what was plain.
    app::save_recents(list);
    const auto text = read_raw("recents.json");
    EXPECT_EQ(text->find("plain pass"), std::string::npos);
    EXPECT_EQ(text->find("plain-token"), std::string::npos);
    EXPECT_EQ(app::load_recents()[0].password, "plain pass");
}

TEST_F(Recents, CredentialsSealedByTheEarlierVersionStillReadAndTheirKeyIsKept) {
    // recents.key and a password sealed without the magic, as the earlier version wrote them.
    write_raw("recents.key", std::string(32, 'k'));
    write_raw("recents.json", R"([{"addr":"a:1","name":"a","fav":false,"last_seen":1,"thumb":null,"device":"",
        "password":"AAMWOqDDZijLNRfWXmqGG0rrlmJe6QK+QibyiHQ4yToMMx41OV7P"}])");
    auto list = app::load_recents();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].password, "legacy pass");
    list.push_back(entry("b:2", "new pass"));
    // Saving must take over the key of recents.key. With a newly made key, anything still sealed
    // under the old one would be lost.
    app::save_recents(list);
    EXPECT_EQ(read_raw("protection.key"), std::optional<std::string>(std::string(32, 'k')));
    const auto back = app::load_recents();
    ASSERT_EQ(back.size(), 2u);
    // Both passwords open after the save, the old one and the one just added, so one key serves
    // the whole file.
    EXPECT_EQ(back[0].password, "legacy pass");
    EXPECT_EQ(back[1].password, "new pass");
}

TEST_F(Recents, SealedValuesAreBoundToTheirKeyAndField) {
    const std::string key(32, 'k');
    // The key is passed in, so this test needs no key file.
    const std::string text = app::recents_to_json({entry("a:1", "pw", "tok")}, key);
    auto same = app::recents_from_json(text, key);
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)[0].password, "pw");
    // Under another key nothing unseals: the stored text is taken as it is, never a wrong plain value.
    auto other = app::recents_from_json(text, std::string(32, 'x'));
    ASSERT_TRUE(other);
    EXPECT_NE((*other)[0].password, "pw");
    // Not empty either: the caller gets the sealed text in place of the password and is not told
    // that it failed to open.
    EXPECT_FALSE((*other)[0].password.empty());
    // A password sealed value moved into the device member does not unseal there.
    const std::string sealed_password = text.substr(text.find("\"password\": \"") + 13);
    std::string swapped = R"([{"addr":"a:1","name":"a","fav":false,"last_seen":1,"device":")" +
                          sealed_password.substr(0, sealed_password.find('"')) + "\"}]";
    auto moved = app::recents_from_json(swapped, key);
    ASSERT_TRUE(moved);
    // The key is right here, so only the field can make the difference: each credential is sealed
    // with a purpose of its own.
    EXPECT_NE((*moved)[0].device, "pw");
    // The same secret seals differently each time.
    EXPECT_NE(app::recents_to_json({entry("a:1", "pw")}, key), app::recents_to_json({entry("a:1", "pw")}, key));
}

TEST_F(Recents, ReadingRulesForMissingMembersAndDamagedFiles) {
    struct Case {
        const char* text;
        // No value means the text is refused as a whole, which is not the same as 0 entries: "[]"
        // is a valid empty list.
        std::optional<std::size_t> entries;
    };
    // Thumb, device and password may be missing, as the first row shows. A missing fav, a negative
    // last_seen or a top level that is not an array refuses the text.
    const Case cases[] = {
        {R"([{"addr":"a","name":"a","fav":true,"last_seen":1}])", 1},
        {R"([{"addr":"a","name":"a","fav":true,"last_seen":1,"thumb":"t.png"}])", 1},
        {R"([{"addr":"a","name":"a","last_seen":1}])", std::nullopt},  // no fav
        {R"([{"addr":"a","name":"a","fav":true,"last_seen":-1}])", std::nullopt},
        {R"({"addr":"a"})", std::nullopt},
        {"not json", std::nullopt},
        {"[]", 0},
    };
    for (const Case& c : cases) {
        auto list = app::recents_from_json(c.text, "");
        // Asserted before the list is used, so that the expected count is read only where there is
        // one.
        ASSERT_EQ(list.has_value(), c.entries.has_value()) << c.text;
        if (list) {
            EXPECT_EQ(list->size(), *c.entries) << c.text;
            for (const auto& e : *list) {
                EXPECT_TRUE(e.password.empty());
                EXPECT_TRUE(e.device.empty());
            }
        }
    }
    write_raw("recents.json", R"([{"addr":"a","name":"a","last_seen":1}])");
    // The same text that gives no value above is an empty list here, so a damaged file looks like
    // a missing one to callers.
    EXPECT_TRUE(app::load_recents().empty());
    EXPECT_TRUE(app::recents_from_json(R"([{"addr":"a","name":"a","fav":true,"last_seen":1,"thumb":"t.png"}])", "")
                    ->front()
                    .thumb == std::optional<std::string>("t.png"));
}

TEST_F(Recents, MissingFileGivesAnEmptyListAndAFailedWriteIsIgnored) {
    EXPECT_TRUE(app::load_recents().empty());
    common::fail_config_writes_at(common::WriteStep::Rename);
    // Returns normally although the rename fails: the list is lost, but the caller is not
    // disturbed.
    app::save_recents({entry("a:1", "pw")});
    common::fail_config_writes_at(std::nullopt);
    // The failed write left no partial recents.json behind that could be read as a list.
    EXPECT_TRUE(app::load_recents().empty());
}

}  // namespace
}  // namespace qv::testing
