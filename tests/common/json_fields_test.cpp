// Field tables: one table writes a record in its order and reads it back under each field's need.
#include "common/json_fields.hpp"

#include <gtest/gtest.h>

namespace qv::testing {
namespace {

using common::FieldNeed;
using common::Json;
using common::JsonField;

// The initial values are what a field keeps when its key is absent. 7 and true differ from the
// zero values of their types, so a kept default can be told from a cleared one.
struct Sample {
    std::string name;
    std::uint64_t count = 7;
    bool flag = true;
    std::vector<std::string> tags;
    std::optional<std::string> parent;
    bool operator==(const Sample&) const = default;
};

// Entry order sets both the written order and the positions of the array form. tags and parent
// name no need, and behave like Optional in the cases below: they may be absent, but a wrong type
// fails.
constexpr JsonField<Sample> kSampleFields[] = {
    {"name", &Sample::name, FieldNeed::Required},
    {"count", &Sample::count, FieldNeed::Optional},
    {"flag", &Sample::flag, FieldNeed::Lenient},
    {"tags", &Sample::tags},
    {"parent", &Sample::parent},
};

TEST(JsonFields, WritesInTableOrderAndReadsBack) {
    const Sample s{"a", 3, false, {"x", "y"}, std::nullopt};
    // An empty optional is written as null, not left out.
    const common::OrderedJson j = common::record_to_json(s, kSampleFields);
    EXPECT_EQ(common::dump_compact(j), R"({"name":"a","count":3,"flag":false,"tags":["x","y"],"parent":null})");
    auto back = common::record_from_json<Sample>(Json::parse(j.dump()), kSampleFields);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(JsonFields, EachNeedDecidesAboutMissingAndWrongValues) {
    // Required fails when absent, and a null there counts as a wrong type. Optional keeps its
    // default when absent but fails on a bad value, while Lenient keeps its default even then:
    // "no" leaves flag true. Unknown keys are ignored. For count, -1 and 18446744073709551616, one
    // above the 64-bit maximum, are out of range, but "1" and 1.5 are wrong types.
    const struct {
        const char* text;
        std::optional<Sample> expected;  // none: the record does not read
        const char* error = "";
    } cases[] = {
        {R"({"name":"a"})", Sample{"a", 7, true, {}, std::nullopt}},
        {R"({"name":"a","other":[1],"parent":"p"})", Sample{"a", 7, true, {}, "p"}},
        {R"({"count":1})", std::nullopt, "\"name\" is missing"},
        {R"({"name":null})", std::nullopt, "\"name\" has the wrong type"},
        {R"({"name":"a","count":"1"})", std::nullopt, "\"count\" has the wrong type"},
        {R"({"name":"a","count":-1})", std::nullopt, "\"count\" is out of range"},
        {R"({"name":"a","count":18446744073709551616})", std::nullopt, "\"count\" is out of range"},
        {R"({"name":"a","count":1.5})", std::nullopt, "\"count\" has the wrong type"},
        {R"({"name":"a","flag":"no"})", Sample{"a", 7, true, {}, std::nullopt}},
        {R"({"name":"a","tags":["x",1]})", std::nullopt, "\"tags\" has the wrong type"},
        {R"({"name":"a","parent":5})", std::nullopt, "\"parent\" has the wrong type"},
        {R"(["a",1,true,[],null])", std::nullopt, "not a JSON object"},
    };
    for (const auto& c : cases) {
        auto got = common::record_from_json<Sample>(Json::parse(c.text), kSampleFields);
        if (c.expected) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().full_text();
            EXPECT_EQ(*got, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().full_text(), c.error) << c.text;
        }
    }
}

TEST(JsonFields, PositionalFormNeedsEveryFieldInOrder) {
    Sample s;
    // Array element i goes to table entry i, and the record is filled in place.
    ASSERT_TRUE(common::read_positional_fields<Sample>(Json::parse(R"(["a",1,false,["t"],"p"])"), s, kSampleFields));
    EXPECT_EQ(s, (Sample{"a", 1, false, {"t"}, "p"}));
    // In turn: one element short, one too many, the first two swapped, and an object where an
    // array is needed.
    for (const char* text :
         {R"(["a",1,false,["t"]])", R"(["a",1,false,["t"],"p",0])", R"([1,"a",false,[],null])", R"({"name":"a"})"}) {
        Sample other;
        EXPECT_FALSE(common::read_positional_fields<Sample>(Json::parse(text), other, kSampleFields)) << text;
    }
}

}  // namespace
}  // namespace qv::testing
