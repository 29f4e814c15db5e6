/*
 * Checks how quality names and environment variables become the limits the encoders work with.
 * Tables of text cases go through the parsers, and each case sets its variables only for its own
 * scope, so one cannot affect the next. For the full settings, a preset supplies the base values
 * and the variables then replace, cap or scale them. Just one test changes the preset shared by
 * the process; the others pass theirs in or read it from the environment.
 */
#include <gtest/gtest.h>

#include "host/video/video_settings.hpp"
#include "tests/support/fake_display.hpp"
#include "tests/support/component_log.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

constexpr auto kFast = QualityPreset::Fast;
constexpr auto kBalanced = QualityPreset::Balanced;
constexpr auto kSharp = QualityPreset::Sharp;

// Neither case nor surrounding spaces are forgiven here; an unknown name gives no value, and the
// choice of a default is left to the caller.
TEST(ParseQuality, NamesAndAliasesAreExact) {
    const struct {
        const char* text;
        std::optional<QualityPreset> want;
    } cases[] = {{"fast", kFast},  {"low", kFast}, {"balanced", kBalanced}, {"medium", kBalanced}, {"sharp", kSharp},
                 {"high", kSharp}, {"Sharp", {}},  {" sharp", {}},          {"sharp ", {}},        {"", {}},
                 {"ultra", {}}};
    for (const auto& c : cases) {
        EXPECT_EQ(parse_quality(c.text), c.want) << c.text;
    }
}

// Spaces and tabs are removed before the name is parsed, but case still counts. Unset, empty,
// unknown and non-UTF-8 values all end as Balanced.
TEST(QualityFromEnvironment, TrimsAndFallsBackToBalanced) {
    const struct {
        const char* value;  // null: unset
        QualityPreset want;
    } cases[] = {{"sharp", kSharp}, {"  sharp \t", kSharp}, {"Sharp", kBalanced}, {nullptr, kBalanced},
                 {"fast", kFast},   {"\xff", kBalanced},    {"", kBalanced}};
    for (const auto& c : cases) {
        ScopedEnv env("QV_QUALITY", c.value);
        EXPECT_EQ(quality_from_environment(), c.want) << (c.value ? c.value : "(unset)");
    }
}

TEST(CurrentQuality, SetQualityChangesThePresetForEveryone) {
    ScopedEnv env("QV_QUALITY", "balanced");
    ComponentLog log{"quorvane_host::video"};
    // Read and not assumed, because a test that ran earlier in the same process may have set
    // another preset.
    const QualityPreset first = current_quality();
    set_quality(parse_quality("high").value());
    EXPECT_EQ(current_quality(), kSharp);
    set_quality(kSharp);
    EXPECT_EQ(current_quality(), kSharp);
    // Only a real change is logged: the second switch to Sharp adds no line, and the first adds
    // none if the preset was Sharp already.
    EXPECT_EQ(log.count("info video quality: sharp"), first == kSharp ? 0u : 1u);
    set_quality(kFast);
    EXPECT_EQ(current_quality(), kFast);
    EXPECT_EQ(quality_name(kFast), "fast");
    EXPECT_EQ(quality_name(kBalanced), "balanced");
    EXPECT_EQ(quality_name(kSharp), "sharp");
}

// Both bounds belong to the range, and one plus sign and outer spaces are accepted. 0x300 would be
// 768 and in range, but hexadecimal is refused. 4294967296 is one more than 32 bits can hold and
// must give no value instead of wrapping.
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

// A null member leaves its variable unset, so a test names only what it changes. Designated
// initializers must follow the order of the members.
struct Env {
    const char* fps = nullptr;
    const char* width = nullptr;
    const char* bitrate = nullptr;
    const char* jpeg_q = nullptr;
    const char* jpeg_fps = nullptr;
};

// All five variables are set or unset for each call, whatever the outer environment holds. They
// stay in force until the settings have been computed and are put back on return.
VideoSettings settings_with(const Env& e, QualityPreset preset) {
    ScopedEnv a("QV_FPS", e.fps), b("QV_MAX_WIDTH", e.width), c("QV_BITRATE_BPS", e.bitrate), d("QV_JPEG_Q", e.jpeg_q),
        f("QV_JPEG_FPS", e.jpeg_fps);
    return video_settings(preset);
}

// The default bitrate of 8,000,000 is the Balanced one: Fast takes a third, rounded down to
// 2,666,666, and Sharp takes double.
TEST(VideoSettings, PresetTableWithDefaults) {
    EXPECT_EQ(settings_with({}, kFast), (VideoSettings{1280, 2'666'666, 30, 960, 8, 55}));
    EXPECT_EQ(settings_with({}, kBalanced), (VideoSettings{1920, 8'000'000, 30, 1280, 10, 70}));
    EXPECT_EQ(settings_with({}, kSharp), (VideoSettings{3840, 16'000'000, 30, 1920, 10, 82}));
    // A value outside the enum is treated like Sharp.
    EXPECT_EQ(settings_with({}, static_cast<QualityPreset>(7)), settings_with({}, kSharp));
}

TEST(VideoSettings, EnvironmentEdges) {
    // A width out of range is ignored, not clamped, so the preset's 1920 stays. An accepted odd
    // width drops to the even number below, 641 to 640.
    EXPECT_EQ(settings_with({.width = "7681"}, kBalanced).h264_max_width, 1920u);
    EXPECT_EQ(settings_with({.width = "641"}, kBalanced).h264_max_width, 640u);
    EXPECT_EQ(settings_with({.width = "+800"}, kBalanced).h264_max_width, 800u);
    EXPECT_EQ(settings_with({.width = "-800"}, kBalanced).h264_max_width, 1920u);
    // The preset's factor applies to the variable too: 50,000,000 doubles for Sharp. For Fast,
    // 500,000 / 3 would be 166,666, so the floor of 1,500,000 takes over.
    EXPECT_EQ(settings_with({.bitrate = "50000000"}, kSharp).bitrate, 100'000'000u);
    EXPECT_EQ(settings_with({.bitrate = "500000"}, kFast).bitrate, 1'500'000u);
    // JPEG quality is clamped to 35 to 90, not ignored: ignoring 95 would have left Sharp's 82.
    EXPECT_EQ(settings_with({.jpeg_q = "95"}, kSharp).jpeg_quality, 90);
    EXPECT_EQ(settings_with({.jpeg_q = "30"}, kFast).jpeg_quality, 35);
    const VideoSettings narrow_fast = settings_with({.width = "640"}, kFast);
    // Narrowing H.264 to 640 does not narrow the JPEG width of Fast. Under Sharp, further down,
    // the JPEG width is the smaller of 1920 and the variable.
    EXPECT_EQ(narrow_fast.jpeg_max_width, 960u);
    EXPECT_EQ(narrow_fast.h264_max_width, 640u);
    // Fast stays at 8 frames a second when 20 are asked for, while Balanced follows the variable.
    EXPECT_EQ(settings_with({.jpeg_fps = "20"}, kFast).jpeg_fps, 8u);
    EXPECT_EQ(settings_with({.jpeg_fps = "20"}, kBalanced).jpeg_fps, 20u);
    EXPECT_EQ(settings_with({.fps = "60"}, kFast).fps, 60u);
    EXPECT_EQ(settings_with({.fps = "61"}, kSharp).fps, 30u);
    EXPECT_EQ(settings_with({.width = "3000"}, kSharp).jpeg_max_width, 1920u);
    EXPECT_EQ(settings_with({.width = "1000"}, kSharp).jpeg_max_width, 1000u);
}

}  // namespace
}  // namespace qv::testing
