// The quality preset in force for the whole process and the video settings derived from it and from
// the environment (QV_FPS, QV_MAX_WIDTH, QV_BITRATE_BPS, QV_JPEG_Q, QV_JPEG_FPS, QV_QUALITY).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::host {

enum class QualityPreset : std::uint8_t { Fast = 0, Balanced = 1, Sharp = 2 };

struct VideoSettings {
    std::uint32_t h264_max_width = 0;
    std::uint32_t bitrate = 0;
    std::uint32_t fps = 0;
    std::uint32_t jpeg_max_width = 0;
    std::uint32_t jpeg_fps = 0;
    std::uint8_t jpeg_quality = 0;

    bool operator==(const VideoSettings&) const = default;
};

// "fast"/"low", "balanced"/"medium", "sharp"/"high"; exact bytes, anything else none.
std::optional<QualityPreset> parse_quality(std::string_view text);

// "fast", "balanced" or "sharp"; any other value names sharp.
std::string_view quality_name(QualityPreset preset);

// The preset in force; QV_QUALITY is read at the first call unless set_quality came first.
QualityPreset current_quality();

// Logs "video quality: {name}" and stores the preset when it differs.
void set_quality(QualityPreset preset);

// QV_QUALITY as the first current_quality reads it: trimmed, unrecognised or absent gives Balanced.
QualityPreset quality_from_environment();

// An unsigned decimal environment value within [min, max]; none when absent, not UTF-8, malformed or
// out of range (never clamped).
std::optional<std::uint32_t> read_env_u32_in_range(const char* name, std::uint32_t min, std::uint32_t max);

// Reads the five variables afresh on every call.
VideoSettings video_settings(QualityPreset preset);

}  // namespace qv::host
