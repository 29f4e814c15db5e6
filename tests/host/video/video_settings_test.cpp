#include <gtest/gtest.h>

#include "host/video/video_settings.hpp"
#include "tests/support/fake_display.hpp"
#include "tests/support/log_capture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

TEST(ParseQuality, NamesAndAliasesAreExact) {
    const struct {
        const char* text;
        QualityPreset want;
    } cases[] = {{"fast", 0},    {"low", 0},      {"balanced", 1}, {"medium", 1}, {"sharp", 2},  {"high", 2},
                 {"Sharp", 255}, {" sharp", 255}, {"sharp ", 255}, {"", 255},     {"ultra", 255}};
    for (const auto& c : cases) {
        EXPECT_EQ(parse_quality(c.text), c.want) << c.text;
    }
}

TEST(QualityFromEnvironment, TrimsAndFallsBackToBalanced) {
    const struct {
        const char* value;  // null: unset
        QualityPreset want;
    } cases[] = {{"sharp", 2}, {"  sharp \t", 2}, {"Sharp", 1}, {nullptr, 1}, {"fast", 0}, {"\xff", 1}, {"", 1}};
    for (const auto& c : cases) {
        ScopedEnv env("QV_QUALITY", c.value);
        EXPECT_EQ(quality_from_environment(), c.want) << (c.value ? c.value : "(unset)");
    }
}

TEST(CurrentQuality, SetQualityChangesThePresetForEveryone) {
    ScopedEnv env("QV_QUALITY", "balanced");
    LogCapture log;
    const QualityPreset first = current_quality();
    EXPECT_LE(first, 2);
    set_quality(parse_quality("high"));
    EXPECT_EQ(current_quality(), 2);
    set_quality(2);
    EXPECT_EQ(current_quality(), 2);
    EXPECT_EQ(log.count("info video quality: sharp"), first == 2 ? 0u : 1u);
    set_quality(0);
    EXPECT_EQ(current_quality(), 0);
    EXPECT_EQ(quality_name(0), "fast");
    EXPECT_EQ(quality_name(1), "balanced");
    EXPECT_EQ(quality_name(2), "sharp");
}

TEST(ReadEnvU32InRange, ParsesOnlyPlainNumbersWithinTheRange) {
    const struct {
        const char* value;
        std::optional<std::uint32_t> want;
    } cases[] = {{"800", 800},       {"+800", 800}, {" 800 ", 800}, {"640", 640},  {"7680", 7680},
                 {"7681", {}},       {"639", {}},   {"-800", {}},   {"+", {}},     {"-", {}},
                 {"", {}},           {"  ", {}},    {"abc", {}},    {"8O0", {}},   {"99999999999", {}},
                 {"4294967296", {}}, {"++800", {}}, {"0x300", {}},  {nullptr, {}}, {"\xc3", {}}};
    for (const auto& c : cases) {
        ScopedEnv env("QV_TEST_NUMBER", c.value);
        EXPECT_EQ(read_env_u32_in_range("QV_TEST_NUMBER", 640, 7680), c.want) << (c.value ? c.value : "(unset)");
    }
}

struct Env {
    const char* fps = nullptr;
    const char* width = nullptr;
    const char* bitrate = nullptr;
    const char* jpeg_q = nullptr;
    const char* jpeg_fps = nullptr;
};

VideoSettings settings_with(const Env& e, QualityPreset preset) {
    ScopedEnv a("QV_FPS", e.fps), b("QV_MAX_WIDTH", e.width), c("QV_BITRATE_BPS", e.bitrate), d("QV_JPEG_Q", e.jpeg_q),
        f("QV_JPEG_FPS", e.jpeg_fps);
    return video_settings(preset);
}

TEST(VideoSettings, PresetTableWithDefaults) {
    EXPECT_EQ(settings_with({}, 0), (VideoSettings{1280, 2'666'666, 30, 960, 8, 55}));
    EXPECT_EQ(settings_with({}, 1), (VideoSettings{1920, 8'000'000, 30, 1280, 10, 70}));
    EXPECT_EQ(settings_with({}, 2), (VideoSettings{3840, 16'000'000, 30, 1920, 10, 82}));
    EXPECT_EQ(settings_with({}, 7), settings_with({}, 2));
}

TEST(VideoSettings, EnvironmentEdges) {
    EXPECT_EQ(settings_with({.width = "7681"}, 1).h264_max_width, 1920u);
    EXPECT_EQ(settings_with({.width = "641"}, 1).h264_max_width, 640u);
    EXPECT_EQ(settings_with({.width = "+800"}, 1).h264_max_width, 800u);
    EXPECT_EQ(settings_with({.width = "-800"}, 1).h264_max_width, 1920u);
    EXPECT_EQ(settings_with({.bitrate = "50000000"}, 2).bitrate, 100'000'000u);
    EXPECT_EQ(settings_with({.bitrate = "500000"}, 0).bitrate, 1'500'000u);
    EXPECT_EQ(settings_with({.jpeg_q = "95"}, 2).jpeg_quality, 90);
    EXPECT_EQ(settings_with({.jpeg_q = "30"}, 0).jpeg_quality, 35);
    const VideoSettings narrow_fast = settings_with({.width = "640"}, 0);
    EXPECT_EQ(narrow_fast.jpeg_max_width, 960u);
    EXPECT_EQ(narrow_fast.h264_max_width, 640u);
    EXPECT_EQ(settings_with({.jpeg_fps = "20"}, 0).jpeg_fps, 8u);
    EXPECT_EQ(settings_with({.jpeg_fps = "20"}, 1).jpeg_fps, 20u);
    EXPECT_EQ(settings_with({.fps = "60"}, 0).fps, 60u);
    EXPECT_EQ(settings_with({.fps = "61"}, 2).fps, 30u);
    EXPECT_EQ(settings_with({.width = "3000"}, 2).jpeg_max_width, 1920u);
    EXPECT_EQ(settings_with({.width = "1000"}, 2).jpeg_max_width, 1000u);
}

}  // namespace
}  // namespace qv::testing
