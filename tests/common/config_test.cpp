/*
 * Fixes the rules for the configuration folder and the files in it: where the folder lies, when it
 * is refused, how a file is replaced, and how settings.json and rendezvous.json are read and
 * written. The tests set environment variables or place raw files under the fixture's temporary
 * root, call the loaders and savers, and compare the records or the bytes on disk. Loaders return
 * a default record when a file cannot be used, while writers return an error. The last part covers
 * how a built-in relay fills gaps in the stored one without being saved.
 */
#include "common/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <limits>
#include <span>

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "common/strict_json.hpp"
#include "tests/support/temp_home_fixture.hpp"

namespace qv::testing {

using namespace qv::common;
namespace {

namespace fs = std::filesystem;

// ---- Folder rules ----

// settings with `lan` on and whatever `more` changes.
HostSettings lan_and(void (*more)(HostSettings&) = [](HostSettings&) {}) {
    // A lambda without captures converts to the plain function pointer, so a case can state its
    // extra changes inline.
    HostSettings s;
    s.lan = true;
    more(s);
    return s;
}

using ConfigDir = TempHomeFixture;

TEST_F(ConfigDir, HomeWinsOverUserProfileAndIsCreatedOwnerOnly) {
    set("USERPROFILE", (root_ / "profile").string());
    auto dir = config_dir();
    ASSERT_TRUE(dir) << dir.error().full_text();
    EXPECT_EQ(*dir, folder());
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_FALSE(fs::exists(root_ / "profile"));
}

TEST_F(ConfigDir, UserProfileWhenHomeIsUnsetOrNotUtf8) {
    // The second value holds the byte 0xff, which never occurs in UTF-8, so HOME counts as
    // unusable and the profile folder takes over.
    for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("/tmp/\xff")}) {
        set("HOME", home);
        set("USERPROFILE", (root_ / "profile").string());
        auto dir = config_dir();
        ASSERT_TRUE(dir) << dir.error().full_text();
        EXPECT_EQ(*dir, root_ / "profile" / ".config" / "quorvane");
        EXPECT_TRUE(fs::is_directory(*dir));
    }
}

TEST_F(ConfigDir, TemporaryFolderWhenNeitherIsUsable) {
    set("HOME", std::nullopt);
    set("USERPROFILE", "\xc3");
    set("TMPDIR", (root_ / "tmp").string());
    fs::create_directory(root_ / "tmp");
    // HOME is unset and USERPROFILE is a lone 0xc3, the start of an unfinished UTF-8 sequence, so
    // both are passed over and TMPDIR is used.
    auto dir = config_dir();
    ASSERT_TRUE(dir) << dir.error().full_text();
    EXPECT_EQ(*dir, root_ / "tmp" / ".config" / "quorvane");
    EXPECT_TRUE(fs::is_directory(*dir));
}

TEST_F(ConfigDir, EmptyHomeMeansTheWorkingFolder) {
    set("HOME", "");
    set("USERPROFILE", (root_ / "profile").string());
    // An empty HOME gives a relative path. Moving into the test root first makes that path land in
    // the folder that folder() names.
    fs::current_path(root_);
    auto dir = config_dir();
    ASSERT_TRUE(dir) << dir.error().full_text();
    EXPECT_EQ(*dir, fs::path(".config/quorvane"));
    EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(ConfigDir, RecreatedAfterRemoval) {
    ASSERT_TRUE(config_dir());
    fs::remove_all(root_ / ".config");
    // The second call has to look at the disk again; a path remembered from the first call would
    // point to a folder that is gone.
    ASSERT_TRUE(config_dir());
    EXPECT_TRUE(fs::is_directory(folder()));
}

// A folder someone else could have prepared is not trusted: reads give defaults, writes fail.
struct UnsafeCase {
    const char* what;
    // Part of the error text that config_dir must give for this case.
    const char* reason;
    // Builds the folder in its refused state. The parent exists by then, and the folder itself
    // does not.
    void (*make)(const fs::path& folder, const fs::path& root);
};

// GoogleTest finds this by its name and uses it to print the parameter; without it, a failure
// would show raw bytes.
void PrintTo(const UnsafeCase& c, std::ostream* os) { *os << c.what; }

class UnsafeFolder : public TempHomeFixture, public ::testing::WithParamInterface<UnsafeCase> {};

TEST_P(UnsafeFolder, IsRefusedForReadsAndWrites) {
    const UnsafeCase& c = GetParam();
    // Changing a folder's owner needs root, so this case is skipped for ordinary users.
    if (std::string(c.what) == "other owner" && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    fs::create_directories(root_ / ".config");
    // This must come before the files are written, as it creates the folder they go into. Both
    // files hold usable content, so getting defaults below shows that the folder was refused, not
    // that a file was missing or broken.
    c.make(folder(), root_);
    write_raw(folder() / "settings.json", R"({"lan": true})");
    write_raw(folder() / "host_id", "123456789");

    auto dir = config_dir();
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().full_text().find(c.reason), std::string::npos) << dir.error().full_text();
    EXPECT_EQ(load_host_settings(), HostSettings{});

    // The record differs from the stored text in full_view, so a write that went through would
    // change the bytes compared below.
    auto saved = save_host_settings(lan_and([](HostSettings& s) { s.full_view = true; }));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().full_text().find("not safe to use"), std::string::npos);
    EXPECT_EQ(read_raw(folder() / "settings.json"), R"({"lan": true})");

    // The caller still gets an id, but not the stored one, and the file keeps its content.
    EXPECT_NE(load_or_create_host_id(), "123456789");
    EXPECT_EQ(read_raw(folder() / "host_id"), "123456789");
}

// Each case breaks one rule alone. Mode 0770 sets the write bit for the group and 0703 sets it for
// others only, so both bits are tested apart; 0755 sets neither, which leaves the owner as the
// reason. The link's target is 0700, so the link itself is what gets refused. The modes are set
// with chmod because the umask would trim those given at creation.
INSTANTIATE_TEST_SUITE_P(Kinds, UnsafeFolder,
                         ::testing::Values(UnsafeCase{"symbolic link", "symbolic link",
                                                      [](const fs::path& folder, const fs::path& root) {
                                                          fs::create_directory(root / "elsewhere");
                                                          ::chmod((root / "elsewhere").c_str(), 0700);
                                                          fs::create_directory_symlink(root / "elsewhere", folder);
                                                      }},
                                           UnsafeCase{"group writable", "writable by group or others",
                                                      [](const fs::path& folder, const fs::path&) {
                                                          fs::create_directory(folder);
                                                          ::chmod(folder.c_str(), 0770);
                                                      }},
                                           UnsafeCase{"world writable", "writable by group or others",
                                                      [](const fs::path& folder, const fs::path&) {
                                                          fs::create_directory(folder);
                                                          ::chmod(folder.c_str(), 0703);
                                                      }},
                                           UnsafeCase{"other owner", "another user",
                                                      [](const fs::path& folder, const fs::path&) {
                                                          fs::create_directory(folder);
                                                          ::chmod(folder.c_str(), 0755);
                                                          // ASSERT_EQ needs a function returning void, and a
                                                          // failure leaves just this lambda, not the test that
                                                          // called it.
                                                          ASSERT_EQ(::chown(folder.c_str(), 54321, 54321), 0);
                                                      }}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so "group
                             // writable" becomes "group_writable".
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

// ---- Writing files ----

using WriteConfigFile = TempHomeFixture;

TEST_F(WriteConfigFile, ReplacesTheFileWholeAndOwnerOnly) {
    auto dir = config_dir();
    ASSERT_TRUE(dir);
    const fs::path file = *dir / "password";
    // The old content is longer than the new, so writing over it without cutting it off would
    // leave a visible tail.
    write_raw(file, "a much longer old content");
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(write_config_file(file, "new"));
    EXPECT_EQ(read_raw(file), "new");
    EXPECT_EQ(mode_of(file), 0600u);
    // One entry in the folder means that the temporary file became the target and did not stay
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(*dir), fs::directory_iterator()), 1);
}

TEST_F(WriteConfigFile, FailureAtAnyStepLeavesTheOldFileWhole) {
    auto dir = config_dir();
    ASSERT_TRUE(dir);
    const fs::path file = *dir / "trusted_devices.json";
    for (auto [step, name] : {std::pair{WriteStep::Create, "create"}, std::pair{WriteStep::Write, "write"},
                              std::pair{WriteStep::Sync, "sync"}, std::pair{WriteStep::Rename, "rename"}}) {
        SCOPED_TRACE(name);
        write_raw(file, "[\"old\"]");
        // This switch stays set until it is cleared, so it is cleared right after the call. An
        // ASSERT that returned earlier would leave it on for later tests.
        fail_config_writes_at(step);
        auto result = write_config_file(file, "[\"new\", \"longer\"]");
        fail_config_writes_at(std::nullopt);
        ASSERT_FALSE(result);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. For the sync step the text must begin with "cannot write", the path, and then
        // "sync: "; what follows is left open.
        EXPECT_EQ(result.error().full_text().rfind("cannot write " + file.string() + ": " + name + ": ", 0), 0u)
            << result.error().full_text();
        EXPECT_EQ(read_raw(file), "[\"old\"]");
        // No temporary file is left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(*dir), fs::directory_iterator()), 1);
    }
}

TEST_F(WriteConfigFile, TemporaryFilesOfCutShortWritesGoAfterAMinute) {
    auto dir = config_dir();
    ASSERT_TRUE(dir);
    const auto two_minutes_ago = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    // A leftover is recognised by its name: a dot, the target's name, another dot and six letters
    // or digits.
    const char* stale[] = {".trusted_devices.json.Ab3xZ9", ".password.000000"};
    // Old files that miss the pattern stay: one has a dash in its ending, one lacks the leading
    // dot, one has no ending, and one starts with two dots.
    const char* kept_old[] = {".trusted_devices.json.Ab3-Z9", "trusted_devices.json.Ab3xZ9", ".notes", "..x.abcdef"};
    const char* fresh[] = {".settings.json.q1w2e3"};
    for (auto names : {std::span<const char* const>(stale), std::span<const char* const>(kept_old)}) {
        for (const char* name : names) {
            write_raw(*dir / name, "{\"key\": \"secret\"}");
            // The time is set after the write, because writing would renew it.
            fs::last_write_time(*dir / name, two_minutes_ago);
        }
    }
    for (const char* name : fresh) write_raw(*dir / name, "{}");
    // The folder's name and age both fit the pattern, so it must be spared for not being a regular
    // file.
    fs::create_directory(*dir / ".folder.abcdef");
    fs::last_write_time(*dir / ".folder.abcdef", two_minutes_ago);

    // Writing one file clears the leftovers of others too: neither stale name belongs to
    // settings.json.
    ASSERT_TRUE(write_config_file(*dir / "settings.json", "{}"));
    for (const char* name : stale) EXPECT_FALSE(fs::exists(*dir / name)) << name;
    for (const char* name : kept_old) EXPECT_TRUE(fs::exists(*dir / name)) << name;
    for (const char* name : fresh) EXPECT_TRUE(fs::exists(*dir / name)) << name;
    EXPECT_TRUE(fs::exists(*dir / ".folder.abcdef"));
}

TEST_F(WriteConfigFile, MissingFolderIsAnError) {
    // The writer does not make missing folders, so the failure comes at the create step.
    auto result = write_config_file(root_ / "absent" / "settings.json", "{}");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().full_text().find("create"), std::string::npos);
}

// ---- settings.json ----

constexpr const char* kDefaultSettings = R"({
  "lan": false,
  "fixed_password": false,
  "password_change": "",
  "direct_off": false,
  "full_view": false,
  "private_apps": [],
  "private_apps_set": false,
  "notices_shown_upto": 0,
  "no_update_check": false,
  "no_auto_update": false,
  "welcome_done": false,
  "viewer_screens": []
})";

HostSettings full_settings() {
    HostSettings s;
    s.lan = true;
    s.fixed_password = true;
    s.password_change = "session";
    s.direct_off = true;
    s.full_view = true;
    s.private_apps = {"Vault \"Pro\"", "back\\slash", "tab\there\x01", "Zoë 密码"};
    s.private_apps_set = true;
    // The largest 64-bit value fits neither a signed integer nor a double exactly, so a detour
    // through either type would change it.
    s.notices_shown_upto = std::numeric_limits<std::uint64_t>::max();
    s.no_update_check = true;
    s.no_auto_update = true;
    s.welcome_done = true;
    s.viewer_screens = {0, 2, 18446744073709551615ull};
    return s;
}

constexpr const char* kFullSettings = R"({
  "lan": true,
  "fixed_password": true,
  "password_change": "session",
  "direct_off": true,
  "full_view": true,
  "private_apps": [
    "Vault \"Pro\"",
    "back\\slash",
    "tab\there\u0001",
    "Zoë 密码"
  ],
  "private_apps_set": true,
  "notices_shown_upto": 18446744073709551615,
  "no_update_check": true,
  "no_auto_update": true,
  "welcome_done": true,
  "viewer_screens": [
    0,
    2,
    18446744073709551615
  ]
})";

using SettingsFile = TempHomeFixture;

TEST_F(SettingsFile, WrittenByteExactAndReadBack) {
    for (auto [record, text] :
         {std::pair{HostSettings{}, kDefaultSettings}, std::pair{full_settings(), kFullSettings}}) {
        ASSERT_TRUE(save_host_settings(record));
        // The comparison is byte for byte, so key order, the two-space indent, the form of empty
        // lists and the missing final newline are all fixed.
        EXPECT_EQ(read_raw("settings.json"), text);
        EXPECT_EQ(mode_of(folder() / "settings.json"), 0600u);
        EXPECT_EQ(load_host_settings(), record);
    }
}

TEST_F(SettingsFile, AcceptedForms) {
    struct Case {
        const char* text;
        HostSettings expected;
    };
    // Missing keys keep their defaults, unknown keys are ignored whatever they hold, and list
    // order is kept as written.
    const Case cases[] = {
        {"{}", {}},
        {" \t\r\n{\"lan\": true}\n ", lan_and()},
        {R"({"lan": true, "unknown": [[{"k": 1}], null, 2.5]})", lan_and()},
        // The same key in sibling objects is not a doubled key.
        {R"({"lan": true, "x": [{"a": 1}, {"a": 2}], "y": {"a": {"a": 1}}})", lan_and()},
        {R"({"lan": true, "notices_shown_upto": 18446744073709551615})",
         lan_and([](HostSettings& s) { s.notices_shown_upto = 18446744073709551615ull; })},
        {R"({"viewer_screens": [3, 1], "password_change": "never", "private_apps": []})",
         [] {
             HostSettings s;
             s.password_change = "never";
             s.viewer_screens = {3, 1};
             return s;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_raw("settings.json", c.text);
        EXPECT_EQ(load_host_settings(), c.expected);
    }
}

// Each of these holds "lan": true somewhere, so a partly read file would show.
TEST_F(SettingsFile, BrokenFilesReadAsTheDefaultRecord) {
    // One fault anywhere discards the whole record, even when "lan" came before it. Repeated keys
    // count as a fault inside unknown values too. Numbers must be written as plain integers: 1.0
    // is refused despite its whole value, and 18446744073709551616 is one more than 64 bits can
    // hold.
    const std::string cases[] = {
        "",
        "  \n\t",
        "\xEF\xBB\xBF{\"lan\": true}",
        R"({"lan": true}{"lan": true})",
        R"({"lan": true} x)",
        R"({"lan": true,})",
        R"({"lan": true /* note */})",
        R"({"lan": true, "full_view": null})",
        R"({"lan": true, "lan": true})",
        R"({"lan": true, "x": {"a": 1, "b": {"c": 1, "c": 2}}})",
        R"({"lan": true, "x": [{"a": 1, "a": 1}]})",
        R"({"lan": true, "notices_shown_upto": -1})",
        R"({"lan": true, "notices_shown_upto": 1.5})",
        R"({"lan": true, "notices_shown_upto": 1.0})",
        R"({"lan": true, "notices_shown_upto": 18446744073709551616})",
        R"({"lan": true, "notices_shown_upto": "1"})",
        R"({"lan": true, "viewer_screens": [1, -2]})",
        R"({"lan": true, "viewer_screens": 1})",
        R"({"lan": true, "private_apps": ["a", 1]})",
        R"({"lan": true, "password_change": false})",
        R"({"lan": "true"})",
        "{\"lan\": true, \"password_change\": \"\xff\"}",
        "{\"lan\": true, \"x\": 1}\xff",
        R"({"lan": true, "password_change": "\ud800"})",
        "[true]",
        "\"lan\"",
        "null",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        write_raw("settings.json", text);
        EXPECT_EQ(load_host_settings(), HostSettings{});
    }
}

TEST_F(SettingsFile, MissingOrUnreadableReadsAsDefault) {
    EXPECT_EQ(load_host_settings(), HostSettings{});
    // A folder with the file's name exists but cannot be read as a file.
    fs::create_directories(folder() / "settings.json");
    EXPECT_EQ(load_host_settings(), HostSettings{});
}

// Opening a FIFO for reading would wait for a writer; a device login holding the list's lock would
// wait with it.
TEST_F(SettingsFile, SomethingOtherThanARegularFileReadsAsDefaultAtOnce) {
    ASSERT_TRUE(config_dir());
    const fs::path fifo = folder() / "settings.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read runs on its own thread so that the test can notice a hang after 20 seconds.
    auto read = std::async(std::launch::async, [] { return load_host_settings(); });
    const bool at_once = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The future's destructor waits for the thread, so a read still stuck here would hang the test
    // even after the assertion failed. O_NONBLOCK keeps this open from waiting in turn if no
    // reader is there.
    if (!at_once) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the stuck read go
    ASSERT_TRUE(at_once);
    EXPECT_EQ(read.get(), HostSettings{});
    auto bytes = read_file_bytes(folder() / "settings.json");
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().full_text(),
              "cannot read " + (folder() / "settings.json").string() + ": not a regular file");
    fs::remove(folder() / "settings.json");
    // The link leads to a device that yields bytes without end, so reading until the end would
    // never finish.
    fs::create_symlink("/dev/zero", folder() / "settings.json");
    EXPECT_EQ(load_host_settings(), HostSettings{});
}

// ---- rendezvous.json ----

using RelayFile = TempHomeFixture;

TEST_F(RelayFile, WrittenByteExactAndReadBack) {
    const RvConfig full{"relay.example.net:33202", "AB:cd", "https://relay.example.net", "key \"1\"", true};
    // Empty fields are written out as well, so the file always carries the same five keys in the
    // same order.
    const std::pair<RvConfig, const char*> cases[] = {
        {RvConfig{},
         "{\n  \"server\": \"\",\n  \"fp\": \"\",\n  \"web_url\": \"\",\n  \"register_key\": \"\",\n"
         "  \"no_server\": false\n}"},
        {full,
         "{\n  \"server\": \"relay.example.net:33202\",\n  \"fp\": \"AB:cd\",\n"
         "  \"web_url\": \"https://relay.example.net\",\n  \"register_key\": \"key \\\"1\\\"\",\n"
         "  \"no_server\": true\n}"},
    };
    for (const auto& [record, text] : cases) {
        ASSERT_TRUE(save_relay_config(record));
        EXPECT_EQ(read_raw("rendezvous.json"), text);
        EXPECT_EQ(load_relay_config(), record);
    }
}

TEST_F(RelayFile, ServerAndFpAreRequired) {
    // Both keys must be present, but "fp" may be empty. The other keys may be left out, yet a
    // wrong type in one of them turns the whole record into the default, so the good "server" is
    // lost as well.
    const std::pair<const char*, RvConfig> cases[] = {
        {R"({"server": "a:1", "fp": "ff"})", {"a:1", "ff", "", "", false}},
        {R"({"server": "a:1", "fp": "", "register_key": "k", "other": 1})", {"a:1", "", "", "k", false}},
        {R"({"server": "a:1"})", {}},
        {R"({"fp": "ff", "no_server": true})", {}},
        {R"({"server": "a:1", "fp": null})", {}},
        {R"({"server": "a:1", "fp": "", "no_server": "yes"})", {}},
        {R"({"server": "a:1", "fp": "", "web_url": 5})", {}},
        {R"(["a:1", "ff"])", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        write_raw("rendezvous.json", text);
        EXPECT_EQ(load_relay_config(), expected);
    }
}

// ---- The default relay ----

TEST(DefaultRelay, FilledInAsTheRulesSay) {
    // The relay is passed in as an argument, so these cases do not depend on the one built into
    // the program.
    const DefaultRelay builtin{"relay.quorvane.test:33202", std::string(64, 'a'), "https://quorvane.test"};
    struct Case {
        const char* what;
        RvConfig read;
        RvConfig expected;
    };
    // A blank server, which includes one made of U+3000 spaces, takes server and pin together from
    // the built-in relay, because a stored pin belongs to another server. The web address is
    // filled only if blank too. With a configured server nothing is filled in, and no_server
    // clears the server alone. The register key passes through unchanged.
    const Case cases[] = {
        {"empty server takes the built-in relay",
         {"", "", "", "k", false},
         {builtin.server, builtin.fp, builtin.web_url, "k", false}},
        {"blank server drops the stored pin",
         {" \t\u3000", "ffff", "", "", false},
         {builtin.server, builtin.fp, builtin.web_url, "", false}},
        {"own web address stays",
         {"", "ffff", "https://mine.test", "", false},
         {builtin.server, builtin.fp, "https://mine.test", "", false}},
        {"blank web address is filled",
         {"", "", " \n", "", false},
         {builtin.server, builtin.fp, builtin.web_url, "", false}},
        {"configured server stays untrimmed", {" host:1 ", "", "", "", false}, {" host:1 ", "", "", "", false}},
        {"no relay at all", {"host:1", "ff", "https://w", "k", true}, {"", "ff", "https://w", "k", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(apply_default_relay(c.read, builtin), c.expected);
    }
}

TEST(DefaultRelay, NoneBuiltInMeansNoRelayUnlessConfigured) {
    // With nothing to fall back on, a blank server becomes empty and no_server turns true, while
    // the pin and the key stay.
    EXPECT_EQ(apply_default_relay(RvConfig{" ", "ff", "", "k", false}, DefaultRelay{}),
              (RvConfig{"", "ff", "", "k", true}));
    EXPECT_EQ(apply_default_relay(RvConfig{"host:1", "ff", "", "", false}, DefaultRelay{}),
              (RvConfig{"host:1", "ff", "", "", false}));
}

using EffectiveRelay = TempHomeFixture;

TEST_F(EffectiveRelay, ReadsTheFileAndNeverSavesIt) {
    const std::string text =
        R"({"server": "relay.test:1", "fp": "ff", "web_url": "w", "register_key": "k", "no_server": true})";
    write_raw("rendezvous.json", text);
    // no_server empties the server in the result, while the file below still names it, which shows
    // that the adjusted record was not written back.
    EXPECT_EQ(effective_relay_config(), (RvConfig{"", "ff", "w", "k", true}));
    EXPECT_EQ(read_raw("rendezvous.json"), text);

    // A file without "fp" is unusable as a whole: the fallback applies to the default record.
    write_raw("rendezvous.json", R"({"server": "relay.test:1"})");
    // The expected value is computed from the built-in relay, so the check holds whether or not
    // one is set.
    EXPECT_EQ(effective_relay_config(), apply_default_relay(RvConfig{}, built_in_relay()));
}

}  // namespace
}  // namespace qv::testing
