// The viewer's sound: the host's 20 ms Opus packets are decoded, brought to the output device's rate and
// queued in a ring that the device's callback plays from, after a 60 ms prebuffer and with at most 250 ms
// buffered. Failures are logged under "quorvane::audio"; the session then goes on without sound.
#pragma once

#include "common/error.hpp"
#include "common/stereo_resampler.hpp"
#include "platform/sound.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

struct OpusDecoder;

namespace qv::app {

inline constexpr std::uint32_t kSoundDecodeRate = 48000;
inline constexpr std::size_t kDecodeBufferSamples = 11520;
inline constexpr auto kSoundDeviceWait = std::chrono::seconds(5);
inline constexpr auto kSoundStopPoll = std::chrono::milliseconds(200);

// Interleaved stereo at the device's rate, whatever the device's channel count. `playing` false means
// priming: the device stays silent until `samples` reaches the prebuffer.
struct SoundRing {
    std::mutex mutex;
    std::deque<float> samples;
    bool playing = false;
};

struct OutputCallbackState {
    std::shared_ptr<SoundRing> ring;
    std::uint32_t prebuffer = 0;  // samples of `ring->samples`: 60 ms of stereo at the device's rate
    std::uint32_t channels = 0;
    std::vector<float> scratch;  // the 16-bit callback's float buffer
};

// What the output thread tells the start: the device's sample rate, or why there is no sound.
using SoundStartReport = std::variant<std::uint32_t, std::string>;

// The report channel: one report at most; a report nobody waits for any more is dropped.
struct SoundReportSlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<SoundStartReport> report;
    bool sender_gone = false;
};

class SoundReportSender {
public:
    explicit SoundReportSender(std::shared_ptr<SoundReportSlot> slot) : slot_(std::move(slot)) {}
    SoundReportSender(SoundReportSender&&) noexcept = default;
    SoundReportSender& operator=(SoundReportSender&&) = delete;
    ~SoundReportSender();
    void send(SoundStartReport report);

private:
    std::shared_ptr<SoundReportSlot> slot_;
};

using SoundDeviceOpener = std::function<common::Expected<std::unique_ptr<platform::SoundOutputDevice>>()>;

class SoundPlayer;

// Opens the device on the thread "qv-sound-out" and waits for it at most 5 s. None when there is no sound
// output (logged, except when the thread or the decoder cannot be made). Blocks: never call it on the
// connection's runtime.
std::optional<SoundPlayer> start_sound_output(const SoundDeviceOpener& open = platform::default_sound_output);
// Decodes one packet (empty: a lost packet, concealed) and queues its sound; a packet that does not decode
// changes nothing.
void play_opus_packet(SoundPlayer& player, std::span<const std::uint8_t> packet);

class SoundPlayer {
public:
    SoundPlayer(SoundPlayer&& other) noexcept;
    SoundPlayer& operator=(SoundPlayer&& other) noexcept;
    // Tells the output thread to close the device.
    ~SoundPlayer();

    const std::shared_ptr<SoundRing>& ring() const { return ring_; }
    const std::optional<common::StereoResampler>& resampler() const { return resampler_; }
    std::size_t max_buffered() const { return max_buffered_; }

private:
    friend std::optional<SoundPlayer> start_sound_output(const SoundDeviceOpener& open);
    friend void play_opus_packet(SoundPlayer& player, std::span<const std::uint8_t> packet);
    SoundPlayer() = default;
    void release();

    OpusDecoder* decoder_ = nullptr;
    std::vector<float> decode_buffer_;
    std::vector<float> resampled_;
    std::optional<common::StereoResampler> resampler_;
    std::size_t max_buffered_ = 0;
    std::shared_ptr<SoundRing> ring_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

// The body of "qv-sound-out": opens the device, reports, keeps it playing until `stop`, then closes it.
void run_sound_output(std::shared_ptr<SoundRing> ring, std::shared_ptr<std::atomic<bool>> stop,
                      SoundReportSender report, const SoundDeviceOpener& open);
void sound_output_thread(std::shared_ptr<SoundRing> ring, std::shared_ptr<std::atomic<bool>> stop,
                         SoundReportSender report, const SoundDeviceOpener& open);

// The device callbacks.
void fill_from_sound_ring(OutputCallbackState& state, std::span<float> buffer);
void fill_output_f32(OutputCallbackState& state, std::span<float> buffer);
void fill_output_i16(OutputCallbackState& state, std::span<std::int16_t> buffer);
void sound_output_error(const std::string& text);

}  // namespace qv::app
