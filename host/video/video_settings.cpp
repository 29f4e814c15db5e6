/*
 * Keeps the process-wide quality preset and turns it into the sizes, rates and qualities the
 * picture pipelines use. The preset comes from the environment at first use, then from a cached
 * byte that set_quality replaces. The numbers are not cached: video_settings reads its environment
 * overrides at every call and then adapts them to the preset.
 */
#include "host/video/video_settings.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

#include "common/env.hpp"
#include "common/text.hpp"
#include "host/video/capture_wake.hpp"
#include "host/video/video_log.hpp"

namespace qv::host {
namespace {

// Indexed by the preset's numeric value, so the order must follow the enumerators.
constexpr std::array<std::string_view, 3> kPresetNames{"fast", "balanced", "sharp"};

// Read and written from encoder threads and session tasks alike; a lone byte needs no lock. kNotRead
// until the first current_quality or set_quality.
constexpr std::uint8_t kNotRead = 255;
std::atomic<std::uint8_t> quality_cache{kNotRead};

}  // namespace

// The comparison is exact and case-sensitive, so callers trim the text first. Each preset has a
// second accepted name.
std::optional<QualityPreset> parse_quality(std::string_view text) {
    if (text == "fast" || text == "low") return QualityPreset::Fast;
    if (text == "balanced" || text == "medium") return QualityPreset::Balanced;
    if (text == "sharp" || text == "high") return QualityPreset::Sharp;
    return std::nullopt;
}

std::string_view quality_name(QualityPreset preset) {
    // A value outside the presets is clamped to the last name, which keeps the index inside the
    // array.
    return kPresetNames[std::min<std::size_t>(static_cast<std::size_t>(preset), 2)];
}

QualityPreset quality_from_environment() {
    const auto text = common::env_text("QV_QUALITY");
    if (!text) {
        return QualityPreset::Balanced;
    }
    // Unknown text counts like an unset variable; " high " is trimmed and gives Sharp.
    return parse_quality(common::trim_unicode(*text)).value_or(QualityPreset::Balanced);
}

QualityPreset current_quality() {
    // Relaxed ordering is enough because no other data is published through this byte.
    const std::uint8_t cached = quality_cache.load(std::memory_order_relaxed);
    if (cached != kNotRead) {
        return static_cast<QualityPreset>(cached);
    }
    const QualityPreset preset = quality_from_environment();
    quality_cache.store(static_cast<std::uint8_t>(preset), std::memory_order_relaxed);
    return preset;
}

void set_quality(QualityPreset preset) {
    // Setting the preset already in force neither logs nor wakes anyone.
    if (current_quality() == preset) {
        return;
    }
    video_log()->info("video quality: {}", quality_name(preset));
    quality_cache.store(static_cast<std::uint8_t>(preset), std::memory_order_relaxed);
    // Must follow the store: a woken stage compares presets at once and would otherwise still find
    // the old one.
    wake_capture_stages();
}

std::optional<std::uint32_t> read_env_u32_in_range(const char* name, std::uint32_t min, std::uint32_t max) {
    const auto raw = common::env_text(name);
    if (!raw) {
        return std::nullopt;
    }
    const auto value = common::parse_unsigned(common::trim_unicode(*raw), max);
    // An out-of-range value is dropped, not clamped: QV_FPS=4 gives the default 30, not 5.
    if (!value || *value < min) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

VideoSettings video_settings(QualityPreset preset) {
    const std::uint32_t fps = read_env_u32_in_range("QV_FPS", 5, 60).value_or(30);
    // Clearing the lowest bit makes the width even, so 1367 becomes 1366; I420 stores colour at
    // half the width.
    const std::uint32_t width = read_env_u32_in_range("QV_MAX_WIDTH", 640, 7680).value_or(1920) & ~1u;
    const std::uint32_t bitrate = read_env_u32_in_range("QV_BITRATE_BPS", 500'000, 50'000'000).value_or(8'000'000);
    const std::uint32_t quality = read_env_u32_in_range("QV_JPEG_Q", 30, 95).value_or(70);
    const std::uint32_t jpeg_fps = read_env_u32_in_range("QV_JPEG_FPS", 2, 20).value_or(10);

    VideoSettings s;
    s.fps = fps;
    switch (preset) {
    case QualityPreset::Fast:
        s.h264_max_width = std::min(width, 1280u);
        // The default 8,000,000 gives 2,666,666; the floor takes effect for settings below
        // 4,500,000.
        s.bitrate = std::max(bitrate / 3, 1'500'000u);
        s.jpeg_max_width = 960;
        s.jpeg_fps = std::min(jpeg_fps, 8u);
        // 70 becomes 55. Raising the value to 50 first keeps the result at 35 or more.
        s.jpeg_quality = static_cast<std::uint8_t>(std::max(quality, 50u) - 15);
        break;
    case QualityPreset::Balanced:
        s.h264_max_width = width;
        s.bitrate = bitrate;
        s.jpeg_max_width = std::min(width, 1280u);
        s.jpeg_fps = jpeg_fps;
        s.jpeg_quality = static_cast<std::uint8_t>(quality);
        break;
    // Covers Sharp and any value outside the presets, in line with quality_name.
    default:
        // Fixed here: QV_MAX_WIDTH limits only the JPEG width in this preset.
        s.h264_max_width = 3840;
        // The largest accepted bitrate doubles to 100,000,000, which still fits 32 bits.
        s.bitrate = std::max(2 * bitrate, 16'000'000u);
        s.jpeg_max_width = std::min(width, 1920u);
        s.jpeg_fps = jpeg_fps;
        // 70 becomes 82, while 95 would reach 107 and is held at 90.
        s.jpeg_quality = static_cast<std::uint8_t>(std::min(quality + 12, 90u));
        break;
    }
    return s;
}

}  // namespace qv::host
