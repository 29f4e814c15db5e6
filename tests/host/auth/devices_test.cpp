// The trusted and blocked device files: their exact text, what reads as an empty list, token hashes
// and the derived device key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/support/admit_fixture.hpp"
#include "common/config.hpp"
#include "common/crypto.hpp"
#include "common/e2e.hpp"
#include "common/hex.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

class DevicesTest : public AdmitFixture {};

// Has the length of a SHA-256 hash in hex; the list tests store it as it is.
const std::string kHash(64, 'a');

TEST_F(DevicesTest, TrustedListIsWrittenPrettyInFieldOrder) {
    // The values follow the field order of Device: hash, label, added, id, salt, key, last_used,
    // ask, vid. Different digits in id, salt and key make swapped fields show up in the text.
    Device d{kHash,
             "Bob \u00E9",
             1700000000,
             std::string(32, '1'),
             std::string(32, '2'),
             std::string(64, '3'),
             1700000100,
             true,
             "vid0123456789abcdef"};
    ASSERT_TRUE(save_trusted_devices({d}));
    const std::string expected =
        "[\n"
        "  {\n"
        "    \"hash\": \"" +
        kHash +
        "\",\n"
        "    \"label\": \"Bob \u00E9\",\n"
        "    \"added\": 1700000000,\n"
        "    \"id\": \"" +
        std::string(32, '1') +
        "\",\n"
        "    \"salt\": \"" +
        std::string(32, '2') +
        "\",\n"
        "    \"key\": \"" +
        std::string(64, '3') +
        "\",\n"
        "    \"last_used\": 1700000100,\n"
        "    \"ask\": true,\n"
        "    \"vid\": \"vid0123456789abcdef\"\n"
        "  }\n"
        "]";
    // Compares the whole file: two-space indents, the accented letter written as itself and not
    // escaped, and no newline at the end.
    EXPECT_EQ(read_config("trusted_devices.json"), expected);
    EXPECT_EQ(load_trusted_devices(), std::vector<Device>{d});
}

// A FIFO in place of the list would hold every device login, and the list's lock, until a writer came.
TEST_F(DevicesTest, ListThatIsNoRegularFileReadsEmptyAtOnce) {
    auto dir = common::config_dir();
    ASSERT_TRUE(dir);
    const std::filesystem::path fifo = *dir / "trusted_devices.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read runs on its own thread so that the test can give up on it. It holds the list lock,
    // as a stuck login would.
    auto read = std::async(std::launch::async, [] {
        const DeviceListsLock lock = lock_device_lists();
        return load_trusted_devices();
    });
    const bool at_once = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Must come before the assertion: a future from std::async waits for its task when destroyed,
    // so leaving early with a stuck read would hang the test. Opening the other end lets the
    // reader's open return, and closing it gives end of file.
    if (!at_once) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the stuck read go
    ASSERT_TRUE(at_once);
    EXPECT_TRUE(read.get().empty());
}

TEST_F(DevicesTest, BlockedListIsWrittenPrettyInFieldOrder) {
    // The vid is empty on purpose: it is still written, as an empty string, and not left out.
    Blocked b{"0123456789abcdef", "Eve", "", std::string(32, 'd'), 42};
    ASSERT_TRUE(save_blocked_devices({b}));
    EXPECT_EQ(read_config("blocked_devices.json"),
              "[\n"
              "  {\n"
              "    \"handle\": \"0123456789abcdef\",\n"
              "    \"label\": \"Eve\",\n"
              "    \"vid\": \"\",\n"
              "    \"device\": \"" +
                  std::string(32, 'd') +
                  "\",\n"
                  "    \"added\": 42\n"
                  "  }\n"
                  "]");
    EXPECT_EQ(load_blocked_devices(), std::vector<Blocked>{b});
}

TEST_F(DevicesTest, EmptyListsAreWrittenAsBrackets) {
    ASSERT_TRUE(save_trusted_devices({}));
    ASSERT_TRUE(save_blocked_devices({}));
    EXPECT_EQ(read_config("trusted_devices.json"), "[]");
    EXPECT_EQ(read_config("blocked_devices.json"), "[]");
}

TEST_F(DevicesTest, MinimalRecordReadsWithDefaultsAndUnknownKeysDisappear) {
    // Spacing and key order do not matter for reading; only hash, label and added have to be
    // there.
    write_config("trusted_devices.json",
                 R"( [ {"label":"x","added":5,"hash":")" + kHash + R"(","extra":{"a":[1,2]}} ] )");
    auto list = load_trusted_devices();
    ASSERT_EQ(list.size(), 1u);
    // Absent text fields become empty, last_used 0 and ask false.
    EXPECT_EQ(list[0], (Device{kHash, "x", 5, "", "", "", 0, false, ""}));
    // Unknown keys are dropped on reading, so writing the list back loses them for good.
    ASSERT_TRUE(save_trusted_devices(list));
    EXPECT_EQ(read_config("trusted_devices.json")->find("extra"), std::string::npos);
}

TEST_F(DevicesTest, ListsThatAreNotExactlyRightReadEmpty) {
    const std::string good = R"({"hash":"h","label":"l","added":1})";
    // One wrong detail empties the whole list, even next to a good record, as in the non-object
    // case. 18446744073709551616 is 2 to the 64th, one more than an unsigned 64-bit number can
    // hold.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"missing hash", R"([{"label":"l","added":1}])"},
        {"missing added", R"([{"hash":"h","label":"l"}])"},
        {"trailing text", "[" + good + "] x"},
        {"second array", "[" + good + "][]"},
        {"doubled key", R"([{"hash":"h","hash":"h","label":"l","added":1}])"},
        {"ask of wrong type", R"([{"hash":"h","label":"l","added":1,"ask":"yes"}])"},
        {"negative added", R"([{"hash":"h","label":"l","added":-1}])"},
        {"fractional last_used", R"([{"hash":"h","label":"l","added":1,"last_used":1.5}])"},
        {"added beyond 64 bits", R"([{"hash":"h","label":"l","added":18446744073709551616}])"},
        {"not an array", good},
        {"array of a non-object", "[" + good + ",1]"},
        {"invalid UTF-8", "[{\"hash\":\"h\xff\",\"label\":\"l\",\"added\":1}]"},
    };
    for (const auto& [what, text] : cases) {
        write_config("trusted_devices.json", text);
        EXPECT_TRUE(load_trusted_devices().empty()) << what;
    }
    // The good record loads on its own, so the cases above fail for the reason they name. Its
    // one-letter hash also shows that the length is not checked here.
    write_config("trusted_devices.json", "[" + good + "]");
    EXPECT_EQ(load_trusted_devices().size(), 1u);

    // A blocked record needs its handle; vid and device may be absent and then read as empty, but
    // a device of the wrong type empties the list.
    write_config("blocked_devices.json", R"([{"label":"l","added":1}])");
    EXPECT_TRUE(load_blocked_devices().empty());
    write_config("blocked_devices.json", R"([{"handle":"h","label":"l","added":1,"device":7}])");
    EXPECT_TRUE(load_blocked_devices().empty());
    write_config("blocked_devices.json", R"([{"handle":"h","label":"l","added":1}])");
    EXPECT_EQ(load_blocked_devices(), (std::vector<Blocked>{{"h", "l", "", "", 1}}));
}

TEST_F(DevicesTest, FailedWriteIsReported) {
    // Makes the write step fail, so even an empty list cannot be saved.
    common::fail_config_writes_at(common::WriteStep::Write);
    auto saved = save_trusted_devices({});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "could not write trusted device list");
}

TEST(DeviceTokenHash, TrimsLowerCasesAndChecksTheForm) {
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The hash is taken over the lower-case text of the token, not over the bytes its hex digits
    // stand for.
    auto expected = common::to_hex(common::sha256(common::as_bytes(token)));
    EXPECT_EQ(device_token_hash(token), expected);
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(device_token_hash(upper), expected);
    // U+3000 is the ideographic space, so trimming covers Unicode blanks and not just ASCII ones.
    EXPECT_EQ(device_token_hash(" \t" + token + "\u3000"), expected);

    // One character short, one too many, a letter and a sign that are not hex, and nothing. The
    // last has 62 characters plus a two-byte letter: 64 bytes in all, so a check of the length
    // alone would let it through.
    for (const std::string& bad : {token.substr(1), token + "0", token.substr(1) + "g", token.substr(1) + "-",
                                   std::string(), token.substr(2) + "\u00E9"}) {
        EXPECT_EQ(device_token_hash(bad), std::nullopt) << bad;
    }
}

TEST(DeviceSecret, DerivesTheDeviceIdAndAKeyOverItsOwnSalt) {
    // Begins with capitals, so the key below only matches if the token is lowered before the
    // derivation.
    const std::string token = "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
    Device d{kHash, "Bob", 7, "", "", "", 9, true, "v"};
    Device filled = set_device_secret(d, token);
    EXPECT_EQ(filled.id, common::device_id_of_token(token));
    EXPECT_EQ(filled.id.size(), 32u);
    ASSERT_EQ(filled.salt.size(), 32u);
    ASSERT_EQ(filled.key.size(), 64u);
    std::string lower = token;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The derivation takes the 16 salt bytes, not the 32 hex characters stored in the record.
    auto salt = common::from_hex(filled.salt);
    ASSERT_TRUE(salt);
    auto key = common::pbkdf2_sha256(common::as_bytes(lower), *salt, common::kDeviceIterations);
    EXPECT_EQ(filled.key, common::to_hex(key.span()));
    // With the three derived fields emptied the record must equal the original, which shows that
    // no other field was touched.
    filled.id = filled.salt = filled.key = "";
    EXPECT_EQ(filled, d);
    // Each call draws a new salt, so the same token does not give the same stored key twice.
    EXPECT_NE(set_device_secret(d, token).salt, set_device_secret(d, token).salt);
}

}  // namespace
}  // namespace qv::testing
