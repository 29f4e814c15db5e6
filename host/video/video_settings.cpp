#include "host/video/video_settings.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

#include "common/env.hpp"
#include "common/text.hpp"

namespace qv::host {
namespace {

constexpr std::array<std::string_view, 3> preset_names{"fast", "balanced", "sharp"};

// Read and written from encoder threads and session tasks alike; a lone byte needs no lock.
std::atomic<std::uint8_t> quality_cache{quality_unknown};

}  // namespace

QualityPreset parse_quality(std::string_view text) {
    if (text == "fast" || text == "low") return 0;
    if (text == "balanced" || text == "medium") return 1;
    if (text == "sharp" || text == "high") return 2;
    return quality_unknown;
}

std::string_view quality_name(QualityPreset preset) { return preset_names[std::min<std::size_t>(preset, 2)]; }

QualityPreset quality_from_environment() {
    const auto text = common::env_text("QV_QUALITY");
    if (!text) {
        return 1;
    }
    const QualityPreset parsed = parse_quality(common::trim_unicode(*text));
    return parsed == quality_unknown ? 1 : parsed;
}

QualityPreset current_quality() {
    const std::uint8_t cached = quality_cache.load(std::memory_order_relaxed);
    if (cached == 0 || cached == 2) {
        return cached;
    }
    if (cached != quality_unknown) {
        return 1;
    }
    const QualityPreset preset = quality_from_environment();
    quality_cache.store(preset, std::memory_order_relaxed);
    return preset;
}

void set_quality(QualityPreset preset) {
    if (current_quality() == preset) {
        return;
    }
    spdlog::info("video quality: {}", quality_name(preset));
    quality_cache.store(preset, std::memory_order_relaxed);
}

std::optional<std::uint32_t> read_env_u32_in_range(const char* name, std::uint32_t min, std::uint32_t max) {
    const auto raw = common::env_text(name);
    if (!raw) {
        return std::nullopt;
    }
    const auto value = common::parse_unsigned(common::trim_unicode(*raw), max);
    if (!value || *value < min) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

VideoSettings video_settings(QualityPreset preset) {
    const std::uint32_t fps = read_env_u32_in_range("QV_FPS", 5, 60).value_or(30);
    const std::uint32_t width = read_env_u32_in_range("QV_MAX_WIDTH", 640, 7680).value_or(1920) & ~1u;
    const std::uint32_t bitrate = read_env_u32_in_range("QV_BITRATE_BPS", 500'000, 50'000'000).value_or(8'000'000);
    const std::uint32_t quality = read_env_u32_in_range("QV_JPEG_Q", 30, 95).value_or(70);
    const std::uint32_t jpeg_fps = read_env_u32_in_range("QV_JPEG_FPS", 2, 20).value_or(10);

    VideoSettings s;
    s.fps = fps;
    switch (preset) {
    case 0:
        s.h264_max_width = std::min(width, 1280u);
        s.bitrate = std::max(bitrate / 3, 1'500'000u);
        s.jpeg_max_width = 960;
        s.jpeg_fps = std::min(jpeg_fps, 8u);
        s.jpeg_quality = static_cast<std::uint8_t>(std::max(quality, 50u) - 15);
        break;
    case 1:
        s.h264_max_width = width;
        s.bitrate = bitrate;
        s.jpeg_max_width = std::min(width, 1280u);
        s.jpeg_fps = jpeg_fps;
        s.jpeg_quality = static_cast<std::uint8_t>(quality);
        break;
    default:
        s.h264_max_width = 3840;
        s.bitrate = std::max(2 * bitrate, 16'000'000u);
        s.jpeg_max_width = std::min(width, 1920u);
        s.jpeg_fps = jpeg_fps;
        s.jpeg_quality = static_cast<std::uint8_t>(std::min(quality + 12, 90u));
        break;
    }
    return s;
}

}  // namespace qv::host
