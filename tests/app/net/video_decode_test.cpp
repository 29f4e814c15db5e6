// The picture decoders on streams made by OpenH264 and TurboJPEG.
#include <gtest/gtest.h>

#include <turbojpeg.h>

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
