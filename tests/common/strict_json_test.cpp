/*
 * Pins down how JSON text is parsed, how values are read into C++ variables and how documents are
 * written out. The strict parser refuses duplicate keys, the lenient one lets the last duplicate
 * count, and a third takes its depth limit from the caller and reports faults by byte. Refusals of
 * text are checked by their message, so rewording an error breaks these tests. Small helpers build
 * deeply nested input or parse a literal before a typed read.
 */
#include "common/strict_json.hpp"

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

namespace qv::testing {

using namespace qv::common;
namespace {

TEST(ParseStrictJson, AcceptsOneValueWithJsonWhiteSpace) {
    // A key may repeat in different objects: the inner "a" and the one in the next array element
    // do not clash with the outer "a".
    for (const char* text :
         {"{}", " \t\r\n[1, {\"a\": {\"a\": 1}}, {\"a\": 2}]\n", "\"x\"", "null", "{\"k\": \"Zoë\"}"}) {
        auto json = parse_strict_json(text);
        EXPECT_TRUE(json) << text << ": " << json.error().full_text();
    }
}

TEST(ParseStrictJson, RefusalsSayWhy) {
    // Form feed is refused because JSON white space is space, tab, line feed and carriage return
    // only. The last text escapes a low surrogate with no high one before it.
    const std::pair<std::string, const char*> cases[] = {
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {"{\"a\": \"\xC3\"}", "not UTF-8"},
        {"{\"a\": 1, \"a\": 1}", "duplicate JSON key \"a\""},
        {"[{\"x\": {\"deep\": 1, \"deep\": 2}}]", "duplicate JSON key \"deep\""},
        {"", "malformed JSON"},
        {"{} {}", "malformed JSON"},
        {"{\"a\": 1,}", "malformed JSON"},
        {"{\"a\": 1} // c", "malformed JSON"},
        {"\f{}", "malformed JSON"},
        {"{\"a\": \"\\udc00\"}", "malformed JSON"},
    };
    for (const auto& [text, why] : cases) {
        auto json = parse_strict_json(text);
        ASSERT_FALSE(json) << text;
        EXPECT_NE(json.error().full_text().find(why), std::string::npos) << json.error().full_text();
    }
}

std::string nested(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonNesting, DeeperThanTheBoundIsRefusedByBothReaders) {
    for (auto parse : {&parse_strict_json, &parse_json}) {
        EXPECT_TRUE(parse(nested(kMaxJsonDepth)));
        // The object counts as a level too, so it leaves room for one array less than the bound.
        EXPECT_TRUE(parse("{\"a\":" + nested(kMaxJsonDepth - 1) + "}"));
        // The last text is never closed, yet the expected error is the depth and not the syntax:
        // the bound has to be noticed before the parser reaches the end of the input.
        for (const std::string& text : {nested(kMaxJsonDepth + 1), "{\"a\":" + nested(kMaxJsonDepth) + "}",
                                        R"({"t":"ping","ts":)" + nested(100'000) + "}", std::string(200'000, '[')}) {
            auto json = parse(text);
            ASSERT_FALSE(json);
            EXPECT_EQ(json.error().full_text(), "JSON nested deeper than 64 levels");
        }
    }
}

TEST(JsonNesting, BracketsInsideStringsDoNotCount) {
    // The escaped quote in the middle must not end the string, or the 1000 braces after it would
    // count as nesting.
    const std::string deep_text = "\"" + std::string(1'000, '[') + "\\\"" + std::string(1'000, '{') + "\"";
    EXPECT_TRUE(json_nesting_within(deep_text, 1));
    EXPECT_TRUE(parse_json("[" + deep_text + "]"));
    // Depth falls back at each closing bracket, so this text peaks at 2 although it opens four
    // arrays.
    EXPECT_TRUE(json_nesting_within("[[]][[]]", 2));
    EXPECT_FALSE(json_nesting_within("[[[]]]", 2));
    // Here the backslash is itself escaped, so the quote after it does close the string. The two
    // brackets that follow are real and bring the depth to 3.
    EXPECT_FALSE(json_nesting_within(R"(["\\"[[)", 2));
}

TEST(ParseJson, LastOfTwoEqualKeysCountsAndErrorsNeverQuoteTheText) {
    auto json = parse_json(R"({"a":1,"a":2})");
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["a"], 2);
    // Each text fails in another way: an unterminated string, a broken literal, a bare word and
    // bad UTF-8. The word stands near the fault, where an error that quotes its input would show
    // it.
    for (const char* text :
         {R"({"t":"clip","text":"hunter2)", R"({"hunter2":tru})", "hunter2", "{\"x\":\"\xC3hunter2\"}"}) {
        for (auto parse : {&parse_strict_json, &parse_json}) {
            auto refused = parse(text);
            ASSERT_FALSE(refused) << text;
            EXPECT_EQ(refused.error().full_text().find("hunter2"), std::string::npos) << refused.error().full_text();
        }
    }
}

TEST(ParsePeerJson, OneValueWithTrailingWhiteSpaceOnlyAndFaultsByTheirByte) {
    for (const char* text : {"[1,2]", "{\"ok\":true} \n\t\r", "\"x\"", "{\"a\":1,\"a\":2}"}) {
        auto json = parse_peer_json(text, 128);
        EXPECT_TRUE(json) << text << ": " << json.error().full_text();
    }
    EXPECT_EQ((*parse_peer_json(R"({"a":1,"a":2})", 128))["a"], 2);
    struct Case {
        std::string text;
        const char* error;
    };
    // Bytes are counted from 1, and input that ends too early is reported one past its end: the 15
    // bytes of the unterminated "key" text give 16. For depth, the position is that of the first
    // bracket too many: 5 bytes of object prefix plus 128 brackets give 133, since the object is
    // already one level.
    const Case cases[] = {
        {R"({"ok":true} x)", "invalid JSON at byte 13"},
        {R"({"ok":true}{})", "invalid JSON at byte 12"},
        {R"({"key":"hunter2)", "invalid JSON at byte 16"},
        {"{\"k\":\"\xC3hunter2\"}", "invalid JSON at byte 8"},  // stopped at the byte after the lone lead byte
        {"[1e999]", "invalid JSON at byte 6"},  // out of range: the library's exception has no position
        {"", "invalid JSON at byte 1"},
        {nested(129), "invalid JSON at byte 129"},
        {"{\"a\":" + nested(128) + "}", "invalid JSON at byte 133"},
    };
    for (const Case& c : cases) {
        auto json = parse_peer_json(c.text, 128);
        ASSERT_FALSE(json) << c.text;
        EXPECT_EQ(json.error().full_text(), c.error) << c.text;
    }
    EXPECT_TRUE(parse_peer_json(nested(128), 128));
}

TEST(ReadStrictJsonFile, MissingFileFails) {
    auto json = read_strict_json_file(std::filesystem::path("/nonexistent-qv") / "x.json");
    ASSERT_FALSE(json);
    EXPECT_NE(json.error().full_text().find("cannot open"), std::string::npos);
}

template <class T>
FieldStatus read_as(const char* text, T& out) {
    return read_value(Json::parse(text), out);
}

TEST(ReadValue, IntegersTellWrongTypeFromOutOfRange) {
    struct Case {
        const char* text;
        FieldStatus u64, u16, i64;
    };
    using S = FieldStatus;
    // A number written with a fraction or exponent is WrongType even if its value is whole, as
    // with 1.0 and 1e2. An integer that does not fit is OutOfRange, so 65536 fails for u16 alone
    // and -1 for both unsigned types.
    const Case cases[] = {
        {"0", S::Ok, S::Ok, S::Ok},
        {"65535", S::Ok, S::Ok, S::Ok},
        {"65536", S::Ok, S::OutOfRange, S::Ok},
        {"18446744073709551615", S::Ok, S::OutOfRange, S::OutOfRange},
        {"18446744073709551616", S::OutOfRange, S::OutOfRange, S::OutOfRange},
        {"-1", S::OutOfRange, S::OutOfRange, S::Ok},
        {"-9223372036854775809", S::OutOfRange, S::OutOfRange, S::OutOfRange},
        {"1.5", S::WrongType, S::WrongType, S::WrongType},
        {"1.0", S::WrongType, S::WrongType, S::WrongType},
        {"1e2", S::WrongType, S::WrongType, S::WrongType},
        {"\"1\"", S::WrongType, S::WrongType, S::WrongType},
        {"true", S::WrongType, S::WrongType, S::WrongType},
        {"null", S::WrongType, S::WrongType, S::WrongType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t u64 = 7;
        std::uint16_t u16 = 7;
        std::int64_t i64 = 7;
        EXPECT_EQ(read_as(c.text, u64), c.u64);
        EXPECT_EQ(read_as(c.text, u16), c.u16);
        EXPECT_EQ(read_as(c.text, i64), c.i64);
        // A refused read must leave the 7 set above untouched.
        if (c.u64 != S::Ok) {
            EXPECT_EQ(u64, 7u);
        }
    }
    // The ends of the ranges must arrive exactly. A detour through double would round UINT64_MAX
    // up to 2^64.
    std::uint64_t max = 0;
    ASSERT_EQ(read_as("18446744073709551615", max), S::Ok);
    EXPECT_EQ(max, UINT64_MAX);
    std::int64_t neg = 0;
    ASSERT_EQ(read_as("-9223372036854775808", neg), S::Ok);
    EXPECT_EQ(neg, INT64_MIN);
}

TEST(ReadValue, ListsReadWholeOrNotAtAll) {
    std::vector<std::uint64_t> numbers{9};
    // The first element is fine and the second is not, so a reader that stored elements as it went
    // would lose the 9 checked below.
    EXPECT_EQ(read_as("[1, -2]", numbers), FieldStatus::OutOfRange);
    EXPECT_EQ(read_as("[1, \"2\"]", numbers), FieldStatus::WrongType);
    EXPECT_EQ(read_as("{}", numbers), FieldStatus::WrongType);
    EXPECT_EQ(numbers, std::vector<std::uint64_t>{9});
    EXPECT_EQ(read_as("[3, 1]", numbers), FieldStatus::Ok);
    // A successful read replaces the old content instead of appending to it, and keeps the order
    // of the input.
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{3, 1}));

    std::vector<std::string> texts;
    EXPECT_EQ(read_as("[\"a\", null]", texts), FieldStatus::WrongType);
    EXPECT_EQ(read_as("[]", texts), FieldStatus::Ok);
    EXPECT_TRUE(texts.empty());
}

TEST(ReadField, MissingNullAndWrongTypes) {
    Json object = Json::parse(R"({"b": true, "s": "x", "n": null})");
    bool b = false;
    std::string s;
    EXPECT_EQ(read_field(object, "b", b), FieldStatus::Ok);
    EXPECT_TRUE(b);
    EXPECT_EQ(read_field(object, "s", s), FieldStatus::Ok);
    EXPECT_EQ(s, "x");
    EXPECT_EQ(read_field(object, "absent", b), FieldStatus::Missing);
    // A null member is present, so it is WrongType and not Missing. The same status is expected
    // when the container is not an object at all.
    EXPECT_EQ(read_field(object, "n", b), FieldStatus::WrongType);
    EXPECT_EQ(read_field(object, "s", b), FieldStatus::WrongType);
    EXPECT_EQ(read_field(Json::array(), "b", b), FieldStatus::WrongType);
}

TEST(Dump, PrettyAndCompactLayouts) {
    // The keys are deliberately not in alphabetical order: both layouts must keep the order of
    // insertion.
    OrderedJson j = OrderedJson::object();
    j["z"] = 1;
    j["a"] = OrderedJson::array({"x", OrderedJson::array(), OrderedJson::object({{"k", false}})});
    j["e"] = OrderedJson::array();
    EXPECT_EQ(dump_pretty(j),
              "{\n  \"z\": 1,\n  \"a\": [\n    \"x\",\n    [],\n    {\n      \"k\": false\n    }\n  ],\n"
              "  \"e\": []\n}");
    EXPECT_EQ(dump_compact(j), R"({"z":1,"a":["x",[],{"k":false}],"e":[]})");
    EXPECT_EQ(dump_pretty(OrderedJson::array()), "[]");
    // A byte that is not UTF-8 comes out as U+FFFD, so the dump still yields valid text instead of
    // failing.
    EXPECT_EQ(dump_compact(OrderedJson("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace qv::testing
