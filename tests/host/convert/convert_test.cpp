/*
 * Checks the conversion of captured four-byte pixels to packed RGB and to planar I420, with and
 * without scaling. Span tables give the source columns and rows behind each output pixel; the
 * pixels of such a block are averaged rounding down, and I420 is then computed from the scaled
 * picture. The tests build frames in both byte orders and compare the results with known values,
 * with the same formulas worked out pixel by pixel, or with one direct call of the row worker.
 * Wide vector code, portable code and any split among workers must give identical bytes, so the
 * comparisons are exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/convert/convert.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// Builds a frame of one colour with no padding between rows. The arguments are in red, green, blue
// order whatever the layout; with `rgba` false, blue is stored first.
CapturedFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                    bool rgba = true) {
    CapturedFrame f;
    f.width = w;
    f.height = h;
    // Widened before multiplying, so the product is computed in 64 bits.
    f.stride = std::uint64_t{w} * 4;
    f.rgba = rgba;
    f.pixels.resize(f.stride * h);
    for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
        f.pixels[i] = rgba ? r : b;
        f.pixels[i + 1] = g;
        f.pixels[i + 2] = rgba ? b : r;
        f.pixels[i + 3] = 255;
    }
    return f;
}

// Every pixel different, in the given byte order.
CapturedFrame gradient(std::uint32_t w, std::uint32_t h, bool rgba) {
    // Takes the size, stride and alpha from a black frame, then overwrites the three colour bytes
    // below.
    CapturedFrame f = solid(w, h, 0, 0, 0, rgba);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &f.pixels[y * f.stride + x * 4];
            // The cast keeps the low eight bits, so the ramp wraps: at x = 40, y = 0 red is 280 -
            // 256 = 24.
            const std::uint8_t r = static_cast<std::uint8_t>(x * 7 + y);
            const std::uint8_t b = static_cast<std::uint8_t>(y * 13 + x * 3);
            p[rgba ? 0 : 2] = r;
            p[1] = static_cast<std::uint8_t>(x ^ y);
            p[rgba ? 2 : 0] = b;
        }
    }
    return f;
}

// Blocks of red, blue, yellow and cyan on the first four rows from column 4 on, each 4 pixels wide,
// whose chroma meets the clamps at 240 and 16 (also once halved).
void paint_strong_colours(CapturedFrame& f) {
    // Full red gives V = ((113 * 255 + 128) >> 8) + 128 = 241, cut to 240, and blue does the same
    // for U. Yellow gives U = 15 and cyan V = 15, both raised to 16.
    const std::uint8_t strong[4][3] = {{255, 0, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}};
    // The limits keep the writes inside small frames: one 2 pixels wide gets no blocks at all. At
    // the last column, 19, the index is (19 - 4) / 4 = 3.
    for (std::uint32_t y = 0; y < std::min(f.height, 4u); ++y) {
        for (std::uint32_t x = 4; x < std::min(f.width, 20u); ++x) {
            const std::uint8_t* rgb = strong[(x - 4) / 4];
            std::uint8_t* p = &f.pixels[y * f.stride + x * 4];
            p[f.rgba ? 0 : 2] = rgb[0];
            p[1] = rgb[1];
            p[f.rgba ? 2 : 0] = rgb[2];
        }
    }
}

// Runs the body with the wide vector instructions allowed, then without, and allows them again.
template <class Body>
void with_and_without_wide_vectors(Body body) {
    for (const bool wide : {true, false}) {
        allow_wide_vectors(wide);
        body(wide ? " wide" : " portable");
    }
    // The setting outlives the call, so it is put back for later tests. A failed ASSERT inside the
    // body returns from the body alone, so this line is still reached.
    allow_wide_vectors(true);
}

TEST(ScaleSpans, KnownTables) {
    const auto down = make_scale_spans(1920, 1280);
    ASSERT_EQ(down.size(), 1280u);
    // The ratio is 1.5 and the bounds are rounded down: output 1 covers 1.5 to 3, hence {1, 3},
    // and output 1279 starts at 1918.5, hence 1918.
    EXPECT_EQ(down[0], (ScaleSpan{0, 1}));
    EXPECT_EQ(down[1], (ScaleSpan{1, 3}));
    EXPECT_EQ(down[1279], (ScaleSpan{1918, 1920}));
    EXPECT_EQ(make_scale_spans(5, 5), (std::vector<ScaleSpan>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));
    // Enlarging repeats source positions; every span still holds one.
    EXPECT_EQ(make_scale_spans(2, 5), (std::vector<ScaleSpan>{{0, 1}, {0, 1}, {0, 1}, {1, 2}, {1, 2}}));
}

TEST(ScaleSpans, CoverTheSourceWithoutOverlapOrEmptySpans) {
    // These pairs shrink or keep the size. Enlarging is left out because its spans repeat source
    // positions and so do not join end to end.
    for (const auto& [from, to] : {std::pair{1366u, 1280u}, {1080u, 718u}, {7u, 3u}, {3840u, 2u}, {1u, 1u}}) {
        const auto spans = make_scale_spans(from, to);
        ASSERT_EQ(spans.size(), to);
        EXPECT_EQ(spans.front().start, 0u);
        EXPECT_EQ(spans.back().end, from);
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_LT(spans[i].start, spans[i].end);
            if (i > 0) {
                // Each span starts where the one before it ended, so no source position is skipped
                // or averaged twice.
                EXPECT_EQ(spans[i].start, spans[i - 1].end);
            }
        }
    }
}

TEST(ConvertToRgb, UnscaledCopiesPixelsInEitherByteOrder) {
    for (const bool rgba : {true, false}) {
        const CapturedFrame f = gradient(64, 9, rgba);
        // The output is red, green, blue for both input layouts. The gradient's channels differ
        // from one another, so swapped bytes would show.
        const auto rgb = convert_to_rgb(f, 64, 9);
        ASSERT_EQ(rgb.size(), 64u * 9 * 3);
        for (std::uint32_t y = 0; y < 9; ++y) {
            for (std::uint32_t x = 0; x < 64; ++x) {
                const std::uint8_t* p = &f.pixels[y * f.stride + x * 4];
                const std::uint8_t* q = &rgb[(y * 64 + x) * 3];
                EXPECT_EQ(q[0], p[rgba ? 0 : 2]);
                EXPECT_EQ(q[1], p[1]);
                EXPECT_EQ(q[2], p[rgba ? 2 : 0]);
            }
        }
    }
}

TEST(ConvertToRgb, ScalingAveragesAndRoundsDown) {
    CapturedFrame f = solid(4, 2, 0, 0, 0);
    // Left 2x2 block: red values 10, 11, 12, 14 -> average 11.75 -> 11.
    const std::uint8_t reds[] = {10, 11, 12, 14};
    // A row is 16 bytes, so offsets 0 and 4 are the first two pixels of row 0, and 16 and 20 those
    // directly below them.
    f.pixels[0] = reds[0];
    f.pixels[4] = reds[1];
    f.pixels[16] = reds[2];
    f.pixels[20] = reds[3];
    const auto rgb = convert_to_rgb(f, 2, 1);
    ASSERT_EQ(rgb.size(), 6u);
    EXPECT_EQ(rgb[0], 11);
    // The right-hand block is black and must stay 0; anything else would mean that the blocks
    // overlap.
    EXPECT_EQ(rgb[3], 0);
}

TEST(ConvertToI420, KnownColours) {
    // The luma weights add up to 220, so white gives ((220 * 255 + 128) >> 8) + 16 = 235. The
    // chroma weights cancel out, 113 - 87 - 26 = 0, which leaves greys at 128. For red, U is ((-26
    // * 255 + 128) >> 8) + 128 = 102, the shift rounding downwards.
    const struct {
        std::uint8_t r, g, b, y, u, v;
    } cases[] = {{255, 0, 0, 63, 102, 240},
                 {255, 255, 255, 235, 128, 128},
                 {0, 0, 0, 16, 128, 128},
                 {128, 128, 128, 126, 128, 128}};
    for (const auto& c : cases) {
        for (const bool rgba : {true, false}) {
            const auto planes = convert_to_i420(solid(2, 2, c.r, c.g, c.b, rgba), 2, 2);
            // A 2x2 picture is four luma bytes, then one U and one V.
            ASSERT_EQ(planes.size(), 6u);
            EXPECT_EQ(planes[0], c.y);
            EXPECT_EQ(planes[3], c.y);
            EXPECT_EQ(planes[4], c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
            EXPECT_EQ(planes[5], c.v);
        }
    }
}

TEST(ConvertToI420, ScaledPlanesMatchTheRgbConversionRowByRow) {
    const CapturedFrame f = gradient(37, 23, true);
    const std::uint32_t w = 20, h = 14;
    const auto planes = convert_to_i420(f, w, h);
    // Here 280 luma bytes are followed by 70 of U and 70 of V, so U starts at 280 and V at 350.
    ASSERT_EQ(planes.size(), w * h * 3 / 2);
    const auto rgb = convert_to_rgb(f, w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = &rgb[(y * w + x) * 3];
            // Luma is computed from the scaled RGB pixel, which ties both conversions to the same
            // averaging.
            EXPECT_EQ(planes[y * w + x], ((47 * p[0] + 157 * p[1] + 16 * p[2] + 128) >> 8) + 16);
        }
    }
    // A chroma sample averages its 2x2 block of the scaled picture.
    const std::uint8_t* a = &rgb[0];
    const std::uint8_t* b = &rgb[3];
    const std::uint8_t* c = &rgb[w * 3];
    const std::uint8_t* d = &rgb[w * 3 + 3];
    // Adding 2 before the shift rounds to nearest, unlike the scaling average, which rounds down.
    const int r = (a[0] + b[0] + c[0] + d[0] + 2) >> 2;
    const int g = (a[1] + b[1] + c[1] + d[1] + 2) >> 2;
    const int bl = (a[2] + b[2] + c[2] + d[2] + 2) >> 2;
    EXPECT_EQ(planes[w * h], std::clamp(((113 * bl - 87 * g - 26 * r + 128) >> 8) + 128, 16, 240));
    EXPECT_EQ(planes[w * h + w * h / 4], std::clamp(((113 * r - 102 * g - 11 * bl + 128) >> 8) + 128, 16, 240));
}

// Unscaled pictures of random pixels against the formulas worked pixel by pixel: widths around the
// 16-pixel blocks, both byte orders, rows with padding after them.
TEST(ConvertToI420, UnscaledMatchesThePixelFormulas) {
    // A fixed seed repeats the same pixels in each run, so a failure can be reproduced. The top
    // byte is used because the low bits of such a generator repeat after short periods.
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(seed >> 24);
    };
    // Widths 2 and 14 are less than one 16-pixel block, 16 is exactly one, and 18, 34 and 62 leave
    // 2, 2 and 14 pixels over after whole blocks.
    for (const std::uint32_t w : {2u, 14u, 16u, 18u, 34u, 62u}) {
        for (const bool rgba : {true, false}) {
            for (const std::uint64_t padding : {0u, 12u}) {
                const std::uint32_t h = 6;
                CapturedFrame f;
                f.width = w;
                f.height = h;
                // Padding bytes are filled with random values too, so code that took rows to be `w
                // * 4` bytes apart would read wrong pixels from the second row on.
                f.stride = std::uint64_t{w} * 4 + padding;
                f.rgba = rgba;
                f.pixels.resize(f.stride * h);
                for (auto& byte : f.pixels) byte = next();
                // Extremes where the chroma sums are largest and smallest.
                for (std::size_t i = 0; i < 8; ++i) f.pixels[i] = 255;
                // Two pure green pixels under the two white ones above. Green is byte 1 in both
                // layouts, and the alpha of 0 must have no effect.
                for (std::size_t i = 0; i < 8; ++i) f.pixels[f.stride + i] = i % 4 == 1 ? 255 : 0;
                paint_strong_colours(f);
                // Both paths must give the bytes worked out below.
                std::vector<std::uint8_t> planes;
                with_and_without_wide_vectors([&](const char* how) {
                    auto converted = convert_to_i420(f, w, h);
                    // The first pass, with wide vectors, has nothing to compare with and just
                    // fills `planes`; the portable pass is then compared with it.
                    if (!planes.empty()) {
                        EXPECT_EQ(converted, planes) << w << " " << rgba << how;
                    }
                    planes = std::move(converted);
                });
                ASSERT_EQ(planes.size(), std::size_t{w} * h * 3 / 2);
                const auto rgb_at = [&](std::uint32_t x, std::uint32_t y, int c) -> int {
                    const std::uint8_t* p = &f.pixels[y * f.stride + x * 4];
                    // Red is at 0 and blue at 2 in RGBA, the reverse in BGRA. For blue in BGRA
                    // both sides of the comparison are false, so it is true and picks byte 0.
                    return c == 1 ? p[1] : p[(c == 0) == rgba ? 0 : 2];
                };
                for (std::uint32_t y = 0; y < h; ++y) {
                    for (std::uint32_t x = 0; x < w; ++x) {
                        const int luma =
                            ((47 * rgb_at(x, y, 0) + 157 * rgb_at(x, y, 1) + 16 * rgb_at(x, y, 2) + 128) >> 8) + 16;
                        ASSERT_EQ(planes[y * w + x], luma) << w << " " << rgba << " " << x << "," << y;
                    }
                }
                for (std::uint32_t k = 0; k < h / 2; ++k) {
                    for (std::uint32_t j = 0; j < w / 2; ++j) {
                        int avg[3];
                        for (int c = 0; c < 3; ++c) {
                            avg[c] = (rgb_at(2 * j, 2 * k, c) + rgb_at(2 * j + 1, 2 * k, c) +
                                      rgb_at(2 * j, 2 * k + 1, c) + rgb_at(2 * j + 1, 2 * k + 1, c) + 2) >>
                                     2;
                        }
                        const int u =
                            std::clamp(((113 * avg[2] - 87 * avg[1] - 26 * avg[0] + 128) >> 8) + 128, 16, 240);
                        const int v =
                            std::clamp(((113 * avg[0] - 102 * avg[1] - 11 * avg[2] + 128) >> 8) + 128, 16, 240);
                        // A chroma row holds `w / 2` samples: at width 18 that is 9, so j = 2 in
                        // row k = 1 is sample 11. V uses the same index, a quarter of the luma
                        // size further on.
                        const std::size_t at = k * (w / 2) + j;
                        ASSERT_EQ(planes[w * h + at], u) << w << " " << rgba << " " << j << "," << k;
                        ASSERT_EQ(planes[w * h + w * h / 4 + at], v) << w << " " << rgba << " " << j << "," << k;
                    }
                }
            }
        }
    }
}

TEST(ConvertToI420, ResultDoesNotDependOnTheWorkSplit) {
    // 720 output rows give several workers; every row pair must still be converted exactly once.
    const CapturedFrame f = gradient(160, 720, true);
    const auto parallel = convert_to_i420(f, 160, 720);
    std::vector<std::uint8_t> serial(parallel.size());
    const auto cols = make_scale_spans(160, 160);
    const auto rows = make_scale_spans(720, 720);
    std::span<std::uint8_t> all(serial);
    // One direct call gets all three planes whole: 115200 luma bytes, then 28800 each for U and V.
    // Its result is the reference for the split conversion.
    yuv_rows_worker(f, cols, rows, all.subspan(0, 160 * 720), all.subspan(160 * 720, 80 * 360),
                    all.subspan(160 * 720 + 80 * 360, 80 * 360), 0);
    EXPECT_EQ(parallel, serial);
}

// Conversions run by several threads at once, each many times over, each thread with pictures of its own
// size and scaling: every result equals the one-thread conversion of the same picture, whichever of the
// workers kept between pictures took which rows, and the threads end with their workers.
TEST(ConvertToI420, ThreadsConvertingAtOnceGetExactlyTheirOwnPictures) {
    struct Case {
        std::uint32_t width, height, out_width, out_height;
    };
    // The cases differ in size and scaling, so rows that ended up in another thread's picture
    // would not match. Only the width of 300 is divisible by 3 and uses RGBA; the others use BGRA.
    const Case cases[] = {{160, 720, 160, 720}, {320, 480, 160, 240}, {300, 200, 200, 130}, {64, 64, 64, 64}};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (const Case& c : cases) {
        // The case is copied into the thread, while the counter is shared by reference and must
        // outlive it, which the joins below ensure.
        threads.emplace_back([c, &wrong] {
            const CapturedFrame f = gradient(c.width, c.height, c.width % 3 == 0);
            const auto cols = make_scale_spans(c.width, c.out_width);
            const auto rows = make_scale_spans(c.height, c.out_height);
            const std::size_t luma = std::size_t{c.out_width} * c.out_height;
            std::vector<std::uint8_t> serial(luma * 3 / 2);
            std::span<std::uint8_t> all(serial);
            yuv_rows_worker(f, cols, rows, all.subspan(0, luma), all.subspan(luma, luma / 4),
                            all.subspan(luma + luma / 4, luma / 4), 0);
            // The same buffer is passed in for all 30 rounds, so it already holds a full picture
            // from the second round on.
            std::vector<std::uint8_t> out;
            for (int i = 0; i < 30; ++i) {
                convert_to_i420_into(f, c.out_width, c.out_height, out);
                if (out != serial) ++wrong;
            }
        });
    }
    // The counter is read after all threads have ended, so no mismatch can be missed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Scaled conversions of random pixels against the area average worked out block by block from the
// span tables: halving (4K to 1080p, in groups of four and eight pixels and a rest, some row pairs of
// three source rows), uneven ratios, one axis only, enlarging, and blocks too large for the fast
// division, in both byte orders and with padded rows; with and without the wide vector instructions.
TEST(ConvertScaled, MatchesTheAreaAverageOfEachBlock) {
    with_and_without_wide_vectors([](const char* how) {
        std::uint32_t seed = 777;
        const auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<std::uint8_t>(seed >> 24);
        };
        // The output sizes set the block sizes: 600x4 to 2x2 averages 600 pixels per block, and
        // 4100x4 averages 4100. 10x8 to 24x16 enlarges, and 40x30 to 40x14 scales the rows alone.
        const struct {
            std::uint32_t w, h, out_w, out_h;
        } cases[] = {{96, 54, 48, 26}, {64, 36, 48, 28}, {41, 23, 40, 22}, {40, 30, 40, 14}, {30, 20, 16, 20},
                     {10, 8, 24, 16},  {600, 4, 2, 2},   {8, 600, 2, 2},   {4100, 4, 2, 2},  {8300, 2, 2, 2},
                     {6, 6, 4, 4},     {38, 12, 19, 6},  {96, 54, 48, 27}, {4, 4, 2, 2},     {16, 4, 8, 2},
                     {20, 8, 10, 4},   {36, 12, 18, 6},  {44, 9, 22, 4},   {64, 36, 32, 18}, {3840, 8, 1920, 4}};
        for (const auto& c : cases) {
            for (const bool rgba : {true, false}) {
                for (const std::uint64_t padding : {0u, 8u}) {
                    CapturedFrame f;
                    f.width = c.w;
                    f.height = c.h;
                    f.stride = std::uint64_t{c.w} * 4 + padding;
                    f.rgba = rgba;
                    f.pixels.resize(f.stride * c.h);
                    for (auto& byte : f.pixels) byte = next();
                    // Saturated blocks, where the sums are largest.
                    for (std::size_t i = 0; i < 16 && i < f.stride; ++i) f.pixels[i] = f.pixels[f.stride + i] = 255;
                    paint_strong_colours(f);
                    const auto cols = make_scale_spans(c.w, c.out_w);
                    const auto rows = make_scale_spans(c.h, c.out_h);
                    // Holds the expected RGB picture; the expected luma and chroma below are
                    // worked out from it as well.
                    std::vector<std::uint8_t> want(std::size_t{c.out_w} * c.out_h * 3);
                    for (std::uint32_t oy = 0; oy < c.out_h; ++oy) {
                        for (std::uint32_t ox = 0; ox < c.out_w; ++ox) {
                            // Wide sums, since a block of 4150 white pixels already adds up to
                            // 1058250 per channel.
                            std::uint64_t sum[3] = {0, 0, 0};
                            for (std::uint32_t y = rows[oy].start; y < rows[oy].end; ++y) {
                                for (std::uint32_t x = cols[ox].start; x < cols[ox].end; ++x) {
                                    const std::uint8_t* p = &f.pixels[y * f.stride + x * 4];
                                    sum[0] += p[rgba ? 0 : 2];
                                    sum[1] += p[1];
                                    sum[2] += p[rgba ? 2 : 0];
                                }
                            }
                            // Spans differ in length by position, so the divisor is worked out for
                            // each block: three rows by two columns give 6.
                            const std::uint64_t n =
                                std::uint64_t{rows[oy].end - rows[oy].start} * (cols[ox].end - cols[ox].start);
                            for (int k = 0; k < 3; ++k) {
                                want[(std::size_t{oy} * c.out_w + ox) * 3 + k] = static_cast<std::uint8_t>(sum[k] / n);
                            }
                        }
                    }
                    const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h) + " to " +
                                              std::to_string(c.out_w) + "x" + std::to_string(c.out_h) +
                                              (rgba ? " rgba" : " bgra") + " padding " + std::to_string(padding) + how;
                    // RGB is checked first, so a mismatch that appears only in the planes points
                    // to the colour step rather than the averaging.
                    ASSERT_EQ(convert_to_rgb(f, c.out_w, c.out_h), want) << where;
                    // I420 needs whole 2x2 blocks for its chroma, so the 19x6 and 48x27 outputs
                    // are checked as RGB only.
                    if (c.out_w % 2 != 0 || c.out_h % 2 != 0) continue;
                    const auto planes = convert_to_i420(f, c.out_w, c.out_h);
                    const std::size_t luma = std::size_t{c.out_w} * c.out_h;
                    for (std::size_t i = 0; i < luma; ++i) {
                        const std::uint8_t* p = &want[i * 3];
                        ASSERT_EQ(planes[i], ((47 * p[0] + 157 * p[1] + 16 * p[2] + 128) >> 8) + 16)
                            << where << " " << i;
                    }
                    for (std::uint32_t k = 0; k < c.out_h / 2; ++k) {
                        for (std::uint32_t j = 0; j < c.out_w / 2; ++j) {
                            int avg[3];
                            for (int ch = 0; ch < 3; ++ch) {
                                const auto at = [&](std::uint32_t x, std::uint32_t y) {
                                    // Reads the scaled picture, not the source, so chroma is
                                    // rounded twice: down in scaling, then to nearest here. Scaled
                                    // values 10, 11, 11 and 11 give (43 + 2) >> 2 = 11.
                                    return want[(std::size_t{y} * c.out_w + x) * 3 + ch];
                                };
                                avg[ch] = (at(2 * j, 2 * k) + at(2 * j + 1, 2 * k) + at(2 * j, 2 * k + 1) +
                                           at(2 * j + 1, 2 * k + 1) + 2) >>
                                          2;
                            }
                            const int u =
                                std::clamp(((113 * avg[2] - 87 * avg[1] - 26 * avg[0] + 128) >> 8) + 128, 16, 240);
                            const int v =
                                std::clamp(((113 * avg[0] - 102 * avg[1] - 11 * avg[2] + 128) >> 8) + 128, 16, 240);
                            const std::size_t at = std::size_t{k} * (c.out_w / 2) + j;
                            ASSERT_EQ(planes[luma + at], u) << where << " " << j << "," << k;
                            ASSERT_EQ(planes[luma + luma / 4 + at], v) << where << " " << j << "," << k;
                        }
                    }
                }
            }
        }
    });
}

TEST(ConversionWorkers, AtMostFourAndNoMoreThanTheUnits) {
    // A single unit leaves no choice but one worker. The larger counts are checked as limits,
    // without fixing an exact number.
    EXPECT_EQ(conversion_workers(1), 1u);
    EXPECT_LE(conversion_workers(2), 2u);
    EXPECT_LE(conversion_workers(360), 4u);
    EXPECT_GE(conversion_workers(360), 1u);
}

TEST(TargetPictureSize, NeverEnlargedAlwaysEven) {
    EXPECT_EQ(target_picture_size(2560, 1440, 1920), (PictureSize{1920, 1080}));
    EXPECT_EQ(target_picture_size(2560, 1440, 1280), (PictureSize{1280, 720}));
    // The height would be 768 * 1280 / 1366 = 719.6; rounded down to an even number it is 718.
    // Even sizes are what the halved chroma planes need.
    EXPECT_EQ(target_picture_size(1366, 768, 1280), (PictureSize{1280, 718}));
    EXPECT_EQ(target_picture_size(1920, 1080, 960), (PictureSize{960, 540}));
    EXPECT_EQ(target_picture_size(1280, 1024, 960), (PictureSize{960, 768}));
    // The limit is wider than the picture, so nothing is scaled and the odd sizes just drop by
    // one.
    EXPECT_EQ(target_picture_size(801, 601, 3840), (PictureSize{800, 600}));
    EXPECT_EQ(target_picture_size(3, 3, 1920), (PictureSize{2, 2}));
    // The height works out at 0.75, which would round down to 0; 2 is the smallest size given.
    EXPECT_EQ(target_picture_size(4000, 3, 1000), (PictureSize{1000, 2}));
}

}  // namespace
}  // namespace qv::testing
