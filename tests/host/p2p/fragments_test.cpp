/*
 * Checks that split_record and Reassembler undo each other. A fragment is one marker byte, zero
 * for the last and anything else for more to come, followed by at most 16,384 bytes of payload.
 * Reassembler collects payload across calls to add, which gives an error, nothing yet, or the
 * finished record, and then takes the next record. Fragments therefore have to be added in the
 * order they were split.
 */
#include "host/p2p/fragments.hpp"

#include <gtest/gtest.h>

namespace qv::testing {
namespace {

using common::Bytes;
using host::Reassembler;
using host::split_record;

// Varied bytes, so a lost or repeated one shows in a comparison: index 0 gives 1, 1 gives 8, and
// 37 gives 260, which wraps to 4.
Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return out;
}

TEST(FragmentsTest, SplitSizes) {
    struct Case {
        std::size_t record;
        std::vector<std::pair<std::uint8_t, std::size_t>> fragments;  // (more byte, fragment size)
    };
    const std::vector<Case> cases = {
        {0, {{0, 1}}},
        {1, {{0, 2}}},
        {16'384, {{0, 16'385}}},
        {16'385, {{1, 16'385}, {0, 2}}},
        {40'000, {{1, 16'385}, {1, 16'385}, {0, 7'233}}},
    };
    for (const Case& c : cases) {
        const Bytes record = pattern(c.record);
        const auto fragments = split_record(record);
        ASSERT_EQ(fragments.size(), c.fragments.size()) << c.record;
        Bytes joined;
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            EXPECT_EQ(fragments[i][0], c.fragments[i].first) << c.record << " #" << i;
            EXPECT_EQ(fragments[i].size(), c.fragments[i].second) << c.record << " #" << i;
            joined.insert(joined.end(), fragments[i].begin() + 1, fragments[i].end());
        }
        EXPECT_EQ(joined, record) << c.record;
    }
}

TEST(FragmentsTest, JoinsWhatSplitMade) {
    // One joiner for all sizes, so bytes left over from one record would spoil the next.
    Reassembler joiner;
    for (std::size_t size : {0u, 5u, 16'384u, 16'385u, 100'000u}) {
        const Bytes record = pattern(size);
        const auto fragments = split_record(record);
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            auto out = joiner.add(fragments[i]);
            ASSERT_TRUE(out);
            EXPECT_EQ(out->has_value(), i + 1 == fragments.size());
            if (*out) {
                EXPECT_EQ(**out, record);
            }
        }
    }
}

TEST(FragmentsTest, AnyNonZeroFirstByteMeansMoreAndEmptyMessagesAreIgnored) {
    Reassembler joiner;
    auto a = joiner.add(Bytes{2, 'a', 'b'});
    ASSERT_TRUE(a);
    EXPECT_FALSE(*a);
    auto empty = joiner.add(Bytes{});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    auto nothing = joiner.add(Bytes{1});  // a fragment of one byte adds nothing
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    // The joiner still holds a and b: the empty message neither ended the record nor cleared it.
    auto end = joiner.add(Bytes{0, 'c'});
    ASSERT_TRUE(end);
    ASSERT_TRUE(*end);
    EXPECT_EQ(**end, (Bytes{'a', 'b', 'c'}));
    auto lone = joiner.add(Bytes{0});
    ASSERT_TRUE(lone && *lone);
    EXPECT_TRUE((*lone)->empty());
}

TEST(FragmentsTest, RecordSizeLimit) {
    const Bytes chunk(1 + host::kFragmentPayloadMax, 1);
    const std::size_t chunks = host::kDirectRecordMax / host::kFragmentPayloadMax;  // 2048
    {
        Reassembler joiner;
        // The chunk's first byte is 1 as well, so none of these ends the record, and 2048 x 16,384
        // bytes reach the limit exactly.
        for (std::size_t i = 0; i < chunks; ++i) ASSERT_TRUE(joiner.add(chunk));
        auto whole = joiner.add(Bytes{0});
        ASSERT_TRUE(whole && *whole);
        EXPECT_EQ((*whole)->size(), host::kDirectRecordMax);
    }
    {
        Reassembler joiner;
        for (std::size_t i = 0; i < chunks; ++i) ASSERT_TRUE(joiner.add(chunk));
        // The single payload byte is one too many, and the error comes from the add that crosses
        // the limit.
        auto over = joiner.add(Bytes{0, 9});
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().full_text(), "message too large");
    }
}

}  // namespace
}  // namespace qv::testing
