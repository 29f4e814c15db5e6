// The picture decoders on streams made by OpenH264 and TurboJPEG.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

#include "app/net/video_decode.hpp"
#include "host/video/h264_pipeline.hpp"

namespace qv::testing {

using namespace qv::app;
namespace {

struct Rgb {
    int r, g, b;
};

// The host's limited-range conversion of one colour.
void fill_i420(std::vector<std::uint8_t>& i420, std::uint32_t w, std::uint32_t h, Rgb c) {
    const int y = ((47 * c.r + 157 * c.g + 16 * c.b + 128) >> 8) + 16;
    const int u = ((113 * c.b - 87 * c.g - 26 * c.r + 128) >> 8) + 128;
    const int v = ((113 * c.r - 102 * c.g - 11 * c.b + 128) >> 8) + 128;
    i420.assign(std::size_t(w) * h * 3 / 2, 0);
    std::fill_n(i420.begin(), std::size_t(w) * h, static_cast<std::uint8_t>(y));
    std::fill_n(i420.begin() + std::size_t(w) * h, std::size_t(w) * h / 4, static_cast<std::uint8_t>(u));
    std::fill(i420.begin() + std::size_t(w) * h * 5 / 4, i420.end(), static_cast<std::uint8_t>(v));
}

void expect_colour(const DecodedPicture& p, Rgb c, int tolerance) {
    ASSERT_FALSE(p.rgba.empty());
    for (std::size_t at : {std::size_t(0), p.rgba.size() / 2 / 4 * 4, p.rgba.size() - 4}) {
        EXPECT_NEAR(p.rgba[at], c.r, tolerance);
        EXPECT_NEAR(p.rgba[at + 1], c.g, tolerance);
        EXPECT_NEAR(p.rgba[at + 2], c.b, tolerance);
        EXPECT_EQ(p.rgba[at + 3], 255);
    }
}

TEST(H264Decode, DecodesAnOpenH264StreamFromItsKeyframe) {
    const std::uint32_t w = 320, h = 180;
    auto encoder = host::H264Encoder::open(w, h, 1'000'000, 30);
    ASSERT_TRUE(encoder) << encoder.error().full_text();
    std::vector<std::uint8_t> i420;
    std::vector<std::vector<std::uint8_t>> stream;
    const Rgb colours[] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}};
    for (int i = 0; i < 3; ++i) {
        fill_i420(i420, w, h, colours[i]);
        auto picture = (*encoder)->encode(i420.data(), std::uint64_t(i) * 33);
        ASSERT_TRUE(picture) << picture.error().full_text();
        stream.push_back(picture->data);
    }

    auto decoder = open_h264_decoder();
    ASSERT_TRUE(decoder) << decoder.error().full_text();
    // Data that gives no picture yet leaves the decoder usable for the stream that follows.
    const std::vector<std::uint8_t> junk{0, 0, 0, 1, 0x65, 1, 2, 3};
    auto early = decode_h264_frame(*decoder, junk);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text(), "no decodable frame yet (waiting for a keyframe)");
    EXPECT_FALSE(decode_h264_frame(*decoder, {}));

    for (int i = 0; i < 3; ++i) {
        auto picture = decode_h264_frame(*decoder, stream[std::size_t(i)]);
        ASSERT_TRUE(picture) << i << ": " << picture.error().full_text();
        EXPECT_EQ(picture->width, w);
        EXPECT_EQ(picture->height, h);
        expect_colour(*picture, colours[i], 8);
    }
}

TEST(H264Decode, SplitsAnAccessUnitAtItsStartCodes) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        Bytes data;
        std::vector<Bytes> units;
    };
    const std::vector<Case> cases = {
        {"four-byte start codes keep one trailing zero on all but the last unit",
         {0, 0, 0, 1, 0x67, 5, 0, 0, 0, 1, 0x68, 6},
         {{0, 0, 1, 0x67, 5, 0}, {0, 0, 1, 0x68, 6}}},
        {"three-byte start codes", {0, 0, 1, 0x65, 7, 0, 0, 1, 0x41}, {{0, 0, 1, 0x65, 7}, {0, 0, 1, 0x41}}},
        {"bytes before the first start code are left out", {9, 9, 0, 0, 0, 1, 0x65}, {{0, 0, 1, 0x65}}},
        {"longer runs of zeros", {0, 0, 0, 0, 0, 1, 0x65, 0, 0, 0, 0, 1, 0x41}, {{0, 0, 1, 0x65, 0, 0}, {0, 0, 1, 0x41}}},
        {"no start code", {1, 2, 3, 0, 0, 2}, {}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> got;
        for (auto unit : split_nal_units(c.data)) got.emplace_back(unit.begin(), unit.end());
        EXPECT_EQ(got, c.units) << c.name;
    }
}

// The NAL units of an Annex B access unit, each with a four-byte start code.
std::vector<std::vector<std::uint8_t>> units_of(const std::vector<std::uint8_t>& access_unit) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto unit : split_nal_units(access_unit)) {
        std::vector<std::uint8_t> u{0};
        u.insert(u.end(), unit.begin(), unit.end());
        while (u.size() > 4 && u.back() == 0) u.pop_back();
        out.push_back(std::move(u));
    }
    return out;
}

// One damaged unit costs only itself: the good units of the same access unit still give the picture.
TEST(H264Decode, ABadUnitAmongGoodOnesStillGivesThePicture) {
    const std::uint32_t w = 320, h = 180;
    auto encoder = host::H264Encoder::open(w, h, 1'000'000, 30);
    ASSERT_TRUE(encoder) << encoder.error().full_text();
    std::vector<std::uint8_t> i420;
    const Rgb colour{40, 200, 40};
    fill_i420(i420, w, h, colour);
    auto key = (*encoder)->encode(i420.data(), 0);
    ASSERT_TRUE(key) << key.error().full_text();
    const auto good = units_of(key->data);
    ASSERT_GE(good.size(), 3u);  // parameter sets, then the picture's slice(s)

    // A slice header that cannot be parsed, and a unit whose forbidden bit is set.
    const std::vector<std::uint8_t> broken_slice{0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<std::uint8_t> forbidden{0, 0, 0, 1, 0xE5, 0x88, 0x84, 0x00, 0x33};
    struct Case {
        const char* name;
        std::size_t at;  // the bad unit goes before good[at]
        std::vector<std::uint8_t> bad;
    };
    const std::vector<Case> cases = {
        {"broken slice before the picture", good.size() - 1, broken_slice},
        {"broken slice after the picture", good.size(), broken_slice},
        {"forbidden bit between the parameter sets", 1, forbidden},
        {"forbidden bit before the picture", good.size() - 1, forbidden},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> access_unit;
        for (std::size_t i = 0; i <= good.size(); ++i) {
            if (i == c.at) access_unit.insert(access_unit.end(), c.bad.begin(), c.bad.end());
            if (i < good.size()) access_unit.insert(access_unit.end(), good[i].begin(), good[i].end());
        }
        auto decoder = open_h264_decoder();
        ASSERT_TRUE(decoder) << decoder.error().full_text();
        auto picture = decode_h264_frame(*decoder, access_unit);
        ASSERT_TRUE(picture) << c.name << ": " << picture.error().full_text();
        EXPECT_EQ(picture->width, w) << c.name;
        EXPECT_EQ(picture->height, h) << c.name;
        expect_colour(*picture, colour, 8);
    }
}

TEST(H264Decode, ConversionFollowsTheLimitedRangeFormula) {
    // Every 8th value of Y, U and V against the exact formula.
    for (int y = 0; y < 256; y += 8) {
        for (int u = 0; u < 256; u += 8) {
            for (int v = 0; v < 256; v += 8) {
                const std::uint8_t Y[4] = {std::uint8_t(y), std::uint8_t(y), std::uint8_t(y), std::uint8_t(y)};
                const std::uint8_t U = std::uint8_t(u), V = std::uint8_t(v);
                std::uint8_t out[16];
                i420_to_rgba(Y, 2, &U, &V, 1, 2, 2, out);
                const double c = 255.0 / 219.0 * (y - 16);
                const double r = c + 255.0 / 224.0 * 1.5748 * (v - 128);
                const double g = c - 255.0 / 224.0 * (0.1873 * (u - 128) + 0.4681 * (v - 128));
                const double b = c + 255.0 / 224.0 * 1.8556 * (u - 128);
                auto clamp = [](double x) { return std::clamp(x, 0.0, 255.0); };
                EXPECT_NEAR(out[0], clamp(r), 1.5) << y << " " << u << " " << v;
                EXPECT_NEAR(out[1], clamp(g), 1.5) << y << " " << u << " " << v;
                EXPECT_NEAR(out[2], clamp(b), 1.5) << y << " " << u << " " << v;
                EXPECT_EQ(out[3], 255);
            }
        }
    }
}

// The straightforward per-pixel form of the conversion, which the blocked one must match byte for byte.
std::vector<std::uint8_t> reference_rgba(const std::uint8_t* y, int y_stride, const std::uint8_t* u,
                                         const std::uint8_t* v, int uv_stride, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> out;
    auto byte = [](int x) { return std::uint8_t(std::clamp(x, 0, 255)); };
    for (std::uint32_t row = 0; row < h; ++row) {
        for (std::uint32_t col = 0; col < w; ++col) {
            const int c = 298 * (y[row * y_stride + col] - 16) + 128;
            const int d = u[row / 2 * uv_stride + col / 2] - 128;
            const int e = v[row / 2 * uv_stride + col / 2] - 128;
            out.push_back(byte((c + 459 * e) >> 8));
            out.push_back(byte((c - 55 * d - 136 * e) >> 8));
            out.push_back(byte((c + 541 * d) >> 8));
            out.push_back(255);
        }
    }
    return out;
}

TEST(H264Decode, BlockedConversionMatchesThePerPixelFormAtEveryWidthAndHeight) {
    // Widths around the block size exercise the tail and an odd last chroma column; padded strides show a
    // row read from the wrong place; odd heights a last row sharing its chroma with none.
    struct Case {
        std::uint32_t w, h, y_pad, uv_pad;
    };
    const Case cases[] = {{1, 1, 0, 0},  {2, 2, 0, 0},  {3, 3, 5, 1},    {31, 2, 0, 0},
                          {32, 2, 0, 0}, {33, 3, 7, 3}, {63, 5, 1, 0},   {64, 4, 32, 16},
                          {65, 1, 0, 0}, {97, 7, 3, 2}, {1920, 2, 0, 0}, {1921, 3, 64, 32}};
    std::uint32_t seed = 12345;
    auto next = [&seed] { return std::uint8_t((seed = seed * 1103515245u + 12345u) >> 16); };
    for (const Case& c : cases) {
        const int y_stride = int(c.w + c.y_pad);
        const int uv_stride = int((c.w + 1) / 2 + c.uv_pad);
        std::vector<std::uint8_t> y(std::size_t(y_stride) * c.h), u(std::size_t(uv_stride) * ((c.h + 1) / 2)),
            v(u.size());
        for (auto* plane : {&y, &u, &v}) std::generate(plane->begin(), plane->end(), next);
        // Exactly the picture's size, so a write past its end is caught under AddressSanitizer.
        std::vector<std::uint8_t> out(std::size_t(c.w) * c.h * 4);
        i420_to_rgba(y.data(), y_stride, u.data(), v.data(), uv_stride, c.w, c.h, out.data());
        EXPECT_EQ(out, reference_rgba(y.data(), y_stride, u.data(), v.data(), uv_stride, c.w, c.h))
            << c.w << "x" << c.h;
    }
}

TEST(PixelBuffer, FreedPictureMemoryIsReusedOnlyForPicturesOfItsOwnSize) {
    const std::size_t small = kPixelBlockMinimum, large = kPixelBlockMinimum * 3;
    const void* first = nullptr;
    {
        PixelBuffer picture(small);
        first = picture.data();
        std::fill(picture.begin(), picture.end(), 7);
    }
    // After a change of picture size every byte of the new buffer is writable (a smaller cached block handed
    // out here would be overrun); the earlier block is still kept for its own size.
    PixelBuffer grown(large);
    std::fill(grown.begin(), grown.end(), 9);
    EXPECT_EQ(grown.back(), 9);
    PixelBuffer again(small);
    EXPECT_EQ(static_cast<const void*>(again.data()), first);
    std::fill(again.begin(), again.end(), 1);
}

std::vector<std::uint8_t> make_jpeg(int w, int h, Rgb c) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = std::uint8_t(c.r);
        rgb[i + 1] = std::uint8_t(c.g);
        rgb[i + 2] = std::uint8_t(c.b);
    }
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
    std::vector<std::uint8_t> bytes(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return bytes;
}

TEST(JpegDecode, PicturesBrokenDataAndOversizedSides) {
    const auto good = make_jpeg(64, 48, {30, 160, 220});
    auto picture = decode_jpeg_frame(good);
    ASSERT_TRUE(picture) << picture.error().full_text();
    EXPECT_EQ(picture->width, 64u);
    EXPECT_EQ(picture->height, 48u);
    expect_colour(*picture, {30, 160, 220}, 6);

    const std::vector<std::uint8_t> broken(good.begin(), good.begin() + 20);
    auto failed = decode_jpeg_frame(broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "jpeg decode");

    // The frame header declares 16,385 or 16,384 pixels a side: refused before any picture memory, or read.
    for (const auto& [side, refused] : {std::pair{16'385, true}, std::pair{16'384, false}}) {
        auto bytes = good;
        for (std::size_t i = 0; i + 8 < bytes.size(); ++i) {
            if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
                bytes[i + 5] = std::uint8_t(side >> 8);  // height
                bytes[i + 6] = std::uint8_t(side & 0xFF);
                break;
            }
        }
        auto big = decode_jpeg_frame(bytes);
        if (refused) {
            ASSERT_FALSE(big);
            EXPECT_EQ(big.error().full_text(), "jpeg decode: image too large: 64x16385");
        } else if (!big) {
            // The data then ends early for so tall a picture; the decoder may refuse it, but not for its size.
            EXPECT_EQ(big.error().text(), "jpeg decode");
            EXPECT_EQ(big.error().full_text().find("too large"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace qv::testing
