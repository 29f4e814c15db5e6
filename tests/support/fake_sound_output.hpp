// A sound output device of the tests' own: its format, buffer size, opening delay and failures are chosen by
// the test, and the test drives the device's callbacks by hand. The record outlives the device and its stream,
// so that a test can see when the stream was closed.
#pragma once

#include "app/audio/sound_output.hpp"
#include "platform/sound.hpp"

#include <pthread.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

// Drives sound playback without hardware through one shared record. The opener makes a device, the
// device's build_playback() stores the caller's callbacks in the record, and the stream's
// destructor clears them again. Between those two points the test runs the callbacks on its own
// thread with the fill methods and raise_error(). A failure chosen in the configuration is
// reported at its own step: opening, asking the format, building or starting.
struct FakeSoundConfig {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    platform::SampleFormat format = platform::SampleFormat::F32;
    std::size_t buffer_frames = 480;
    std::chrono::milliseconds open_delay{0};
    bool no_device = false;
    std::optional<std::string> format_error = std::nullopt;
    std::optional<std::string> build_error = std::nullopt;
    std::optional<std::string> start_error = std::nullopt;
};

struct FakeSoundRecord {
    explicit FakeSoundRecord(FakeSoundConfig c) : config(std::move(c)) {}

    // Const, so the device and stream read it without the mutex; the mutable fields below are
    // written under it.
    const FakeSoundConfig config;
    mutable std::mutex mutex;
    std::string opener_thread;
    std::optional<platform::SoundFormat> built;
    bool started = false;
    bool closed = false;
    platform::SoundFillCallback fill;
    platform::SoundErrorCallback error;

    bool is_closed() const {
        std::lock_guard lock(mutex);
        return closed;
    }
    bool is_started() const {
        std::lock_guard lock(mutex);
        return started;
    }

    // One device buffer as the device would ask for it; empty when no stream plays.
    std::vector<float> fill_f32(std::size_t frames = 0) {
        // The mutex stays held while the callback runs, so the stream cannot be closed in the
        // middle of a fill. The callback must not destroy the stream or call this record's locking
        // methods, since the mutex is not recursive.
        std::lock_guard lock(mutex);
        if (!fill) return {};
        // Zero frames means the configured size: 480 frames of 2 channels make 960 samples by
        // default. The starting value 99 lies far outside the usual -1 to 1 range, so samples the
        // callback leaves unwritten stand out.
        std::vector<float> buffer((frames ? frames : config.buffer_frames) * config.channels, 99.0f);
        fill(platform::PlaybackBuffer(std::span<float>(buffer)));
        return buffer;
    }
    // Neither fill method looks at config.format, so the test picks the one that matches it. The
    // callback is available from build_playback() on, even before start().
    std::vector<std::int16_t> fill_i16(std::size_t frames = 0) {
        std::lock_guard lock(mutex);
        if (!fill) return {};
        std::vector<std::int16_t> buffer((frames ? frames : config.buffer_frames) * config.channels, 99);
        fill(platform::PlaybackBuffer(std::span<std::int16_t>(buffer)));
        return buffer;
    }
    void raise_error(const std::string& text) {
        // The error callback also runs under the mutex, with the same limits as a fill.
        std::lock_guard lock(mutex);
        if (error) error(text);
    }
};

class FakePlaybackStream final : public platform::SoundPlaybackStream {
public:
    explicit FakePlaybackStream(std::shared_ptr<FakeSoundRecord> record) : record_(std::move(record)) {}
    ~FakePlaybackStream() override {
        // Waits for a running callback to finish before clearing. Afterwards fills return an empty
        // buffer and raise_error() does nothing.
        std::lock_guard lock(record_->mutex);
        record_->fill = nullptr;
        record_->error = nullptr;
        record_->closed = true;
    }
    common::Expected<void> start() override {
        // A failed start leaves `started` false, but the callbacks stay in place until the stream
        // is destroyed.
        if (record_->config.start_error) return common::Error(*record_->config.start_error);
        std::lock_guard lock(record_->mutex);
        record_->started = true;
        return {};
    }

private:
    std::shared_ptr<FakeSoundRecord> record_;
};

class FakeSoundDevice final : public platform::SoundOutputDevice {
public:
    explicit FakeSoundDevice(std::shared_ptr<FakeSoundRecord> record) : record_(std::move(record)) {}

    common::Expected<platform::SoundFormat> default_format() override {
        if (record_->config.format_error) return common::Error(*record_->config.format_error);
        return platform::SoundFormat{record_->config.rate, record_->config.channels, record_->config.format};
    }
    common::Expected<std::unique_ptr<platform::SoundCaptureStream>> build_loopback_capture(
        const platform::SoundFormat&, platform::SoundDataCallback, platform::SoundErrorCallback) override {
        return common::Error("no capture on the fake device");
    }
    common::Expected<std::unique_ptr<platform::SoundPlaybackStream>> build_playback(
        const platform::SoundFormat& format, platform::SoundFillCallback on_fill,
        platform::SoundErrorCallback on_error) override {
        if (record_->config.build_error) return common::Error(*record_->config.build_error);
        auto stream = std::make_unique<FakePlaybackStream>(record_);
        std::lock_guard lock(record_->mutex);
        // Keeps the format the caller asked for, which is not compared with the configured one, so
        // a test can check the choice.
        record_->built = format;
        record_->fill = std::move(on_fill);
        record_->error = std::move(on_error);
        return std::unique_ptr<platform::SoundPlaybackStream>(std::move(stream));
    }

private:
    std::shared_ptr<FakeSoundRecord> record_;
};

inline app::SoundDeviceOpener fake_sound_opener(std::shared_ptr<FakeSoundRecord> record) {
    // Holds its own share of the record, which therefore lives at least as long as the opener.
    return [record]() -> common::Expected<std::unique_ptr<platform::SoundOutputDevice>> {
        {
            // Linux thread names take at most 16 bytes with the closing zero, so this buffer fits
            // any of them.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lock(record->mutex);
            record->opener_thread = name;
        }
        // The lock is released before this wait, so the test can read the record while opening is
        // still delayed. The no_device error also comes only after the delay.
        std::this_thread::sleep_for(record->config.open_delay);
        if (record->config.no_device) return common::Error("no sound output device");
        return std::unique_ptr<platform::SoundOutputDevice>(std::make_unique<FakeSoundDevice>(record));
    };
}

}  // namespace qv::testing
