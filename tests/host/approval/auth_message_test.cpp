// The viewer's "auth" message: what is accepted as one, and how each field is cleaned and cut.
#include <gtest/gtest.h>

#include "host/approval/auth_message.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// Escaping is left to the JSON library, so control characters and two-byte letters in the cases
// reach the parser as valid JSON strings.
std::string json_string(const std::string& s) { return common::Json(s).dump(); }

TEST(AuthMessage, OnlyAnObjectWithTheExactTypeIsAnAuthMessage) {
    // Missing fields are no error: a message with only the type equals a default-constructed
    // AuthMessage.
    EXPECT_EQ(parse_auth_message(R"({"t":"auth"})"), AuthMessage{});
    // Each text fails in one respect: the type's case, a trailing space in it, an array instead of
    // an object, another key, a number as the type, no JSON, no text, or characters after a
    // complete object.
    for (const char* text : {R"({"t":"Auth"})", R"({"t":"auth ")", R"(["t","auth"])", R"({"type":"auth"})",
                             R"({"t":1})", "not json", "", R"({"t":"auth"} x)"}) {
        EXPECT_EQ(parse_auth_message(text), std::nullopt) << text;
    }
    // The brackets balance, so this is well-formed JSON with the right type; only its 100 nested
    // arrays can be the reason for refusing it.
    const std::string deep = R"({"t":"auth","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_EQ(parse_auth_message(deep), std::nullopt);
}

TEST(AuthMessage, FieldsAreReadCleanedAndCut) {
    struct Case {
        const char* what;
        std::string json;  // the message's other keys
        AuthMessage expected;
    };
    const std::string n70(70, 'n');
    const std::string letters16 = "abcdefghABCDEF12";
    // Expected values stand in the order device, resume, name, vid, switch. Cleaning comes before
    // counting: 20 controls and 50 letters make 70 characters, yet all 50 letters pass the limit
    // of 60. The same order lets a vid with a tab reach its minimum of 16, while a hyphen drops
    // the whole vid.
    const std::vector<Case> cases = {
        {"name of 70 keeps 60", R"("name":)" + json_string(n70), {"", "", std::string(60, 'n'), "", false}},
        {"line feed inside a name is dropped", R"("name":"ab\ncd")", {"", "", "abcd", "", false}},
        {"controls do not count",
         R"("name":)" + json_string(std::string(20, '\x01') + std::string(50, 'x')),
         {"", "", std::string(50, 'x'), "", false}},
        {"C1 removed, no-break space kept",
         "\"name\":\"a\\u0085b\\u00a0c\\u007fd\\u009fe\"",
         {"", "", "ab\u00A0cde", "", false}},
        {"bidirectional controls removed",
         "\"name\":\"a\\u202eb\\u202ac\\u2066d\\u2069e\\u200ef\"",
         {"", "", "abcde\u200Ef", "", false}},
        {"characters, not bytes",
         R"("name":)" + json_string(std::string() + "\u00E9" + std::string(69, 'y')),
         {"", "", "\u00E9" + std::string(59, 'y'), "", false}},
        {"device and resume cut to 64",
         R"("device":)" + json_string(std::string(70, 'd')) + R"(,"resume":"r")",
         {std::string(64, 'd'), "r", "", "", false}},
        {"vid of 15 is dropped", R"("vid":"abcdefghABCDEF1")", {}},
        {"vid of 16", R"("vid":")" + letters16 + "\"", {"", "", "", letters16, false}},
        {"vid of 80 keeps 64", R"("vid":")" + std::string(80, 'v') + "\"", {"", "", "", std::string(64, 'v'), false}},
        {"vid with a hyphen", R"("vid":"abcdefgh-ABCDEF12")", {}},
        {"vid with a tab keeps the letters", R"("vid":"abcdefgh\tABCDEF12")", {"", "", "", letters16, false}},
        {"vid as a number", R"("vid":1234567890123456789)", {}},
        {"non-ASCII vid", R"("vid":"abcdefghABCDEF1\u00e9")", {}},
        {"switch true", R"("switch":true)", {"", "", "", "", true}},
        {"switch as text", R"("switch":"true")", {}},
        {"name not a string", R"("name":["x"],"device":null)", {}},
    };
    for (const auto& c : cases) {
        const std::string text = R"({"t":"auth",)" + c.json + "}";
        EXPECT_EQ(parse_auth_message(text), c.expected) << c.what;
    }
}

TEST(AuthMessage, CleanTextFieldOfANonObjectIsEmpty) {
    // A non-object gives an empty string instead of an exception, just like the missing key below.
    EXPECT_EQ(clean_text_field(common::Json::array({"x"}), "name", 10), "");
    EXPECT_EQ(clean_text_field(common::Json{{"name", "abc"}}, "name", 2), "ab");
    EXPECT_EQ(clean_text_field(common::Json{{"name", "abc"}}, "other", 2), "");
}

}  // namespace
}  // namespace qv::testing
