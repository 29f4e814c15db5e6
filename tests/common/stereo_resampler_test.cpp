#include "common/stereo_resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qv::testing {
namespace {

using common::StereoResampler;

// Left a ramp, right its negative plus a wobble, so that a swapped channel or a skipped frame shows.
std::vector<float> test_signal(std::size_t frames) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i) {
        out.push_back(static_cast<float>(i));
        out.push_back(-static_cast<float>(i) + 0.25f * static_cast<float>(std::sin(0.3 * static_cast<double>(i))));
    }
    return out;
}

TEST(StereoResampler, InterpolatesBetweenFramesAndKeepsTheLastOneForTheNextCall) {
    StereoResampler up(0.5);
    std::vector<float> out;
    up.process(std::vector<float>{0, 0, 10, -10, 20, -20}, out);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 5, -5, 10, -10, 15, -15}));
    EXPECT_EQ(up.pending_frames(), 1u);
    EXPECT_DOUBLE_EQ(up.position(), 0.0);

    out.clear();
    up.process(std::vector<float>{30, -30}, out);
    EXPECT_EQ(out, (std::vector<float>{20, -20, 25, -25}));
}

TEST(StereoResampler, NothingInNothingOutAndOneFrameWaits) {
    StereoResampler r(48000.0 / 44100.0);
    std::vector<float> out;
    r.process({}, out);
    EXPECT_TRUE(out.empty());
    r.produce(out);
    EXPECT_TRUE(out.empty());
    r.process(std::vector<float>{1, 2}, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(r.pending_frames(), 1u);
}

// Equal but for the rounding of the carried position (the ramp's values reach 9600).
void expect_close(const std::vector<float>& got, const std::vector<float>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], expected[i], 1e-6 + 1e-5 * std::fabs(expected[i])) << "sample " << i;
    }
}

// Blocks of any size give the same output as one call with everything: the read position is carried from
// one block to the next, so no frame is skipped or repeated at the borders.
TEST(StereoResampler, BlockBordersChangeNothing) {
    struct Case {
        double step;
        std::size_t block;
    };
    const Case cases[] = {
        {48000.0 / 44100.0, 960},
        {48000.0 / 44100.0, 1},
        {44100.0 / 48000.0, 441},
        {48000.0 / 96000.0, 7},
        {2.0, 3},
        {1.0, 960},
        {3.7, 5},
    };
    const std::vector<float> signal = test_signal(9600);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "step " << c.step << " block " << c.block);
        StereoResampler whole(c.step);
        std::vector<float> expected;
        whole.process(signal, expected);

        StereoResampler split(c.step);
        std::vector<float> got;
        for (std::size_t at = 0; at < signal.size(); at += 2 * c.block) {
            const std::size_t n = std::min(2 * c.block, signal.size() - at);
            split.process(std::span<const float>(signal.data() + at, n), got);
        }
        expect_close(got, expected);
        EXPECT_NEAR(split.position(), whole.position(), 1e-9);
        EXPECT_EQ(split.pending_frames(), whole.pending_frames());
        EXPECT_GE(split.position(), 0.0);
    }
}

TEST(StereoResampler, From48kTo44_1kGives882FramesPerPacketOnAverage) {
    StereoResampler r(48000.0 / 44100.0);
    const std::vector<float> packet = test_signal(960);
    std::vector<float> out;
    for (int i = 0; i < 100; ++i) r.process(packet, out);
    // 96000 input frames, less the one kept back, at 44100 / 48000.
    EXPECT_NEAR(static_cast<double>(out.size() / 2), 88200.0, 1.0);
    // Each output frame lies on the line between its neighbours in the input: the ramp on the left.
    for (std::size_t f = 0; f < 881; ++f) {
        EXPECT_NEAR(out[2 * f], static_cast<float>(static_cast<double>(f) * 48000.0 / 44100.0), 1e-3) << f;
    }
}

}  // namespace
}  // namespace qv::testing
