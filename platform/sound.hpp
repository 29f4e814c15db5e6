// Sound devices: loopback capture of what the default sound output plays, and playback on it.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qv::platform {

// Sample formats a sound device can have. I16, I32 and F32 are in the machine's own byte order (the ones a
// capture stream delivers); BE marks big-endian, I24In32 a 24-bit sample in 32 bits.
enum class SampleFormat : std::uint8_t {
    U8,
    ALaw,
    ULaw,
    I16,
    I16BE,
    I24,
    I24BE,
    I24In32,
    I24In32BE,
    I32,
    I32BE,
    F32,
    F32BE,
};

// Our short name of a format, e.g. "I24".
std::string_view sample_format_name(SampleFormat format);

struct SoundFormat {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    SampleFormat sample_format = SampleFormat::F32;
};

// Interleaved samples of one delivery, in the stream's channel count and order; valid during the call only.
using SampleBuffer = std::variant<std::span<const float>, std::span<const std::int32_t>, std::span<const std::int16_t>>;
using SoundDataCallback = std::function<void(const SampleBuffer&)>;
// Takes the sound system's description of a fault.
using SoundErrorCallback = std::function<void(const std::string&)>;

// Both callbacks run on the sound system's own thread. When the stream stops for good (its device or the sound
// server went away) the error callback hears why, and then both callbacks are released there. Destroying the
// stream stops the capture and releases them too.
class SoundCaptureStream {
public:
    virtual ~SoundCaptureStream() = default;
    virtual common::Expected<void> start() = 0;
};

// A device buffer to fill, interleaved in the stream's channel count and sample format; valid during the call
// only.
using PlaybackBuffer = std::variant<std::span<float>, std::span<std::int16_t>>;
using SoundFillCallback = std::function<void(const PlaybackBuffer&)>;

// Plays nothing until started; the fill callback runs on the sound system's own thread whenever the device
// needs samples, the error callback there when the stream fails. Destroying the stream closes it and releases
// both callbacks.
class SoundPlaybackStream {
public:
    virtual ~SoundPlaybackStream() = default;
    virtual common::Expected<void> start() = 0;
};

class SoundOutputDevice {
public:
    virtual ~SoundOutputDevice() = default;
    // The format the device plays in.
    virtual common::Expected<SoundFormat> default_format() = 0;
    // A capture of what the device plays, delivered in `format` (whose sample format must be I16, I32 or F32);
    // it delivers nothing until started.
    virtual common::Expected<std::unique_ptr<SoundCaptureStream>> build_loopback_capture(
        const SoundFormat& format, SoundDataCallback on_data, SoundErrorCallback on_error) = 0;
    // A playback stream on the device in `format` (whose sample format must be F32 or I16), buffering about
    // 50 ms and asking for samples in pieces of about 10 ms.
    virtual common::Expected<std::unique_ptr<SoundPlaybackStream>> build_playback(const SoundFormat& format,
                                                                                  SoundFillCallback on_fill,
                                                                                  SoundErrorCallback on_error) = 0;
};

// The current default output device. Fails with "no sound output device" when there is none, also when no
// sound server answers. The device stays the one found here even if the default changes later.
common::Expected<std::unique_ptr<SoundOutputDevice>> default_sound_output();

}  // namespace qv::platform
