// viewer_id: kept when it holds 32 hexadecimal digits (white space around them aside), otherwise replaced by
// a new lower-case ID, written whole and owner-only.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/net/host_seams.hpp"
#include "tests/support/temp_home_fixture.hpp"

namespace qv::testing {
namespace {

// Checks how the stored viewer ID is loaded, by writing the file raw in a temporary home, calling
// app::load_viewer_id and comparing both the returned ID and the file afterwards. The first test
// walks through a table of stored texts. The second starts without a file, makes the write fail
// once and then lets it succeed.
class ViewerId : public TempHomeFixture {};

// Upper-case digits fail here, so the upper-case stored IDs cannot pass for new ones.
bool is_fresh_viewer_id(const std::string& id) {
    return id.size() == 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST_F(ViewerId, AStoredIdIsKeptAndAnythingElseReplaced) {
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    struct Case {
        std::string stored;
        std::optional<std::string> kept;
    };
    const Case cases[] = {
        {upper, upper},
        {" \t" + upper + "\r\n", upper},
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {upper.substr(1), std::nullopt},                // 31 digits
        {upper + "0", std::nullopt},                     // 33 digits
        {upper + "\nsomething else", std::nullopt},      // a trailing line of other text
        {"0123456789ABCDEF0123456789ABCDEG", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        write_raw("viewer_id", c.stored);
        const std::string id = app::load_viewer_id();
        if (c.kept) {
            EXPECT_EQ(id, *c.kept) << c.stored;
            // The white space around the ID stays in the file; it is trimmed from the returned ID
            // alone.
            EXPECT_EQ(read_raw("viewer_id"), c.stored) << "left as it was";
        } else {
            EXPECT_TRUE(is_fresh_viewer_id(id)) << c.stored << " gave " << id;
            EXPECT_EQ(read_raw("viewer_id"), id) << "no line end";
            EXPECT_EQ(mode_of(folder() / "viewer_id"), 0600u);
        }
    }
}

TEST_F(ViewerId, MadeOnFirstUseThenStableAndAFailedWriteStillGivesAnId) {
    // With the rename failing, an ID is returned but no file appears. Passing std::nullopt below
    // ends the failure, which the second half needs to store its ID.
    common::fail_config_writes_at(common::WriteStep::Rename);
    const std::string unsaved = app::load_viewer_id();
    EXPECT_TRUE(is_fresh_viewer_id(unsaved));
    EXPECT_FALSE(read_raw("viewer_id"));
    common::fail_config_writes_at(std::nullopt);

    const std::string first = app::load_viewer_id();
    EXPECT_TRUE(is_fresh_viewer_id(first));
    // A different ID shows that the unsaved one was not remembered either.
    EXPECT_NE(first, unsaved);
    EXPECT_EQ(mode_of(folder() / "viewer_id"), 0600u);
    EXPECT_EQ(app::load_viewer_id(), first);
}

}  // namespace
}  // namespace qv::testing
