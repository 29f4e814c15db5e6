/*
 * Exercises the making, formatting and storing of identifiers: nine-digit computer ids, 64-digit
 * hex secrets and access codes. Random results are checked for their shape over one or more draws
 * rather than for a value. The host id and host secret tests run on TempHomeFixture: they plant or
 * inspect the raw file, then call the load-or-create function to see whether the stored text is
 * reused, tidied only in the returned value, or replaced.
 */
#include "common/ids.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/temp_home_fixture.hpp"
#include "common/text.hpp"

namespace qv::testing {

using namespace qv::common;
namespace {

namespace fs = std::filesystem;

// An empty string passes, because all_of is true for an empty range, so the tests check the length
// as well.
bool all_digits(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool all_lower_hex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(FormatId, GroupsNineBytesAndLeavesOtherTextsAlone) {
    // Grouping depends on a length of exactly nine; eight or ten digits come back as they were,
    // and leading zeros survive.
    const std::pair<const char*, const char*> cases[] = {
        {"123456789", "123 456 789"},
        {"000012345", "000 012 345"},
        {"12345678", "12345678"},
        {"1234567890", "1234567890"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(format_id(in), out) << in;
}

TEST(NewComputerId, AlwaysNineDigits) {
    // With evenly drawn ids, about one in ten starts with a zero, so 200 draws would almost surely
    // show a number printed without its padding.
    for (int i = 0; i < 200; ++i) {
        std::string id = new_computer_id();
        ASSERT_EQ(id.size(), 9u) << id;
        ASSERT_TRUE(all_digits(id)) << id;
    }
}

TEST(RandomHexSecret, SixtyFourLowerCaseHexDigits) {
    std::string a = random_hex_secret();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_TRUE(all_lower_hex(a)) << a;
    // 64 hex digits are 256 bits, so two equal draws would mean a broken generator, not chance.
    EXPECT_NE(a, random_hex_secret());
}

TEST(AccessCode, FormatAndAlphabet) {
    // Leaves out i, l, o, 0 and 1, which gives 23 letters and 8 digits.
    const std::string alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
    std::set<char> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string code = make_access_code();
        ASSERT_EQ(code.size(), 11u) << code;
        ASSERT_EQ(code[5], '-') << code;
        for (std::size_t k = 0; k < code.size(); ++k) {
            // Index 5 is the dash, so each code adds ten drawn characters.
            if (k == 5) continue;
            ASSERT_NE(alphabet.find(code[k]), std::string::npos) << code;
            seen.insert(code[k]);
        }
    }
    // 10,000 draws reach every one of the 31 characters, the first and the last included.
    EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(AccessCode, MatchesHoweverItIsTyped) {
    std::string code = make_access_code();
    std::string typed = code;
    std::transform(typed.begin(), typed.end(), typed.begin(), [](char c) { return c == '-' ? ' ' : std::toupper(c); });
    typed = "  " + typed + "\t";
    EXPECT_EQ(normalize_password(typed), normalize_password(code));
    // The normal form is the ten characters without the dash: indexes 0 to 4, then 6 to 10.
    EXPECT_EQ(normalize_password(code), code.substr(0, 5) + code.substr(6));
}

using HostId = TempHomeFixture;

TEST_F(HostId, MadeOnceThenReused) {
    std::string id = load_or_create_host_id();
    EXPECT_EQ(id.size(), 9u);
    EXPECT_TRUE(all_digits(id));
    EXPECT_EQ(read_raw("host_id"), id);
    // Owner may read and write; group and others get nothing.
    EXPECT_EQ(mode_of(folder() / "host_id"), 0600u);
    EXPECT_EQ(load_or_create_host_id(), id);
}

TEST_F(HostId, SurroundingWhiteSpaceIsAcceptedAndKept) {
    // The last literal is split because a hex escape takes in as many hex digits as follow, and
    // would swallow the id's own digits.
    for (const char* text : {"012345678\n", "  012345678  ",
                             "\xE3\x80\x80"
                             "012345678\r\n"}) {
        write_raw("host_id", text);
        EXPECT_EQ(load_or_create_host_id(), "012345678");
        // A file that reads as valid is not rewritten, even though the returned id is trimmed.
        EXPECT_EQ(read_raw("host_id"), text);
    }
}

TEST_F(HostId, MalformedFileIsReplaced) {
    // White space is forgiven around the id but not inside it, so even the grouped form that
    // format_id produces is replaced.
    const char* cases[] = {"12345678",
                           "1234567890",
                           "1234a6789",
                           "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94"
                           "\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97\xEF\xBC\x98\xEF\xBC\x99",
                           "12345\xff"
                           "789",
                           "123 456 789",
                           ""};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        write_raw("host_id", text);
        std::string id = load_or_create_host_id();
        EXPECT_EQ(id.size(), 9u);
        EXPECT_TRUE(all_digits(id));
        EXPECT_EQ(read_raw("host_id"), id);
    }
}

using HostSecret = TempHomeFixture;

TEST_F(HostSecret, MadeOnceThenReused) {
    std::string secret = load_or_create_host_secret();
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_TRUE(all_lower_hex(secret));
    EXPECT_EQ(read_raw("host_secret"), secret);
    EXPECT_EQ(mode_of(folder() / "host_secret"), 0600u);
    EXPECT_EQ(load_or_create_host_secret(), secret);
}

TEST_F(HostSecret, UpperCaseIsReturnedLowerAndLeftInTheFile) {
    const std::string upper = std::string(32, 'A') + std::string(32, '9') + "\n";
    write_raw("host_secret", upper);
    // The result is both trimmed and lowered, while the file keeps its upper case and its newline.
    EXPECT_EQ(load_or_create_host_secret(), std::string(32, 'a') + std::string(32, '9'));
    EXPECT_EQ(read_raw("host_secret"), upper);
}

TEST_F(HostSecret, WrongLengthOrDigitsAreReplaced) {
    for (const std::string& text :
         {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
        SCOPED_TRACE(text);
        write_raw("host_secret", text);
        std::string secret = load_or_create_host_secret();
        EXPECT_EQ(secret.size(), 64u);
        EXPECT_TRUE(all_lower_hex(secret));
        EXPECT_NE(secret, text);
        EXPECT_EQ(read_raw("host_secret"), secret);
    }
}

TEST_F(HostSecret, UnstorableSecretServesThisRunOnly) {
    // A plain file where the folder should be: nothing can be stored, and each call makes a new one.
    fs::create_directories(root_ / ".config");
    write_raw(root_ / ".config" / "quorvane", "not a folder");
    std::string first = load_or_create_host_secret();
    // The caller still gets a usable secret when storing fails.
    EXPECT_EQ(first.size(), 64u);
    EXPECT_NE(load_or_create_host_secret(), first);
}

}  // namespace
}  // namespace qv::testing
