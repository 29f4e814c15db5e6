// The "qv-h264" loop: paces itself to the preset's frame rate, captures, skips unchanged pictures,
// converts to I420, encodes with OpenH264 and publishes on the H.264 frame channel. It serves key
// picture requests, lowers the bitrate while viewers report congestion and closes its encoder while
// nobody watches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/error.hpp"
#include "host/convert/convert.hpp"
#include "host/video/capture.hpp"
#include "host/video/capture_wake.hpp"
#include "host/video/video_frames.hpp"
#include "host/video/video_settings.hpp"

namespace qv::host {

using SteadyClock = std::chrono::steady_clock;

// The bitrate factor: cut to 70 % for every second with congestion (never below 20 %), grown by 15 % a
// second once the last cut is more than 6 s old.
class BitrateControl {
public:
    explicit BitrateControl(SteadyClock::time_point start) : last_check_(start) {}

    // This cycle's target for the preset's bitrate; takes `congestion` at most once a second.
    std::uint32_t target(std::uint32_t preset_bitrate, SteadyClock::time_point now,
                         std::atomic<std::uint32_t>& congestion);
    void reset() { factor_ = 1.0f; }
    float factor() const { return factor_; }

private:
    float factor_ = 1.0f;
    SteadyClock::time_point last_check_;
    std::optional<SteadyClock::time_point> last_cut_;
};

// Paces the cycles to the frame rate: a cycle starts one interval after the previous one. A cycle that
// waited counts from the moment it was due, so the time a sleep overruns is not added to every
// interval; a late one counts from when it starts, so a stall is not followed by a burst.
class FramePacer {
public:
    // How long to wait before the cycle that could start at `now` (zero when it is due or late).
    SteadyClock::duration wait(SteadyClock::time_point now, SteadyClock::duration interval);

private:
    std::optional<SteadyClock::time_point> previous_;
};

// 41, or 51 for pictures of more than 1920 x 1088 pixels.
int h264_level_for(std::uint32_t width, std::uint32_t height);

struct H264Picture {
    std::vector<std::uint8_t> data;  // empty when the encoder skipped the picture
    bool key = false;
};

// One open OpenH264 encoder for one picture size. The library takes its settings with the first picture,
// so a size it refuses comes back as that picture's error.
class H264Encoder {
public:
    static common::Expected<std::unique_ptr<H264Encoder>> open(std::uint32_t width, std::uint32_t height,
                                                               std::uint32_t bitrate, std::uint32_t fps);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t bitrate() const { return bitrate_; }

    // 0 on success (the bitrate is then the new one), else the library's code.
    int set_bitrate(std::uint32_t bitrate);
    void force_intra();
    // i420: width x height x 3 / 2 bytes.
    common::Expected<H264Picture> encode(const std::uint8_t* i420, std::uint64_t timestamp_ms);

private:
    struct Impl;
    explicit H264Encoder(std::unique_ptr<Impl> impl, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate);
    std::unique_ptr<Impl> impl_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t bitrate_;
};

using CaptureFunction = std::function<common::Expected<std::shared_ptr<const CapturedFrame>>(CaptureState&)>;

// The capture step on the calling thread's own display connection.
CaptureFunction screen_capture();

// Waits after an unchanged picture until the next may differ, the signal is notified or the time is up.
using ChangeWaitFunction = std::function<platform::ChangeWait(std::chrono::milliseconds, platform::WakeSignal&)>;

// wait_for_screen_change on the calling thread's own display connection.
ChangeWaitFunction screen_change_wait();

// How long a capture stage that waits for the screen waits at most: a picture the display did not
// report changing (a pointer warped over a window that takes its motion, say) is found this late.
inline constexpr std::chrono::seconds kStillWaitLimit{5};

class H264Pipeline {
public:
    // Without `wait` the cycles run at the frame rate whatever the screen does; with it, a cycle that
    // found the picture unchanged waits for the screen to change or for a request before the next.
    explicit H264Pipeline(FrameSender sender, CaptureFunction capture = screen_capture(), ChangeWaitFunction wait = {});
    ~H264Pipeline();

    // One cycle on the calling thread, capture to publication: may sleep for pacing, idling or after an
    // error.
    void run_cycle();
    // The same cycles until `stop`, in two stages: a thread of its own ("qv-h264-capture") paces,
    // captures and converts each picture while this thread encodes and publishes the one before. The
    // capture stage hands over one picture at a time; one the encoder has not taken yet is replaced by
    // the newer one, keeping its key-picture request.
    void run(const std::stop_token& stop);

    // How often an encoder was opened (each opening starts with a key picture).
    std::uint64_t encoder_opens() const { return encoder_opens_; }

private:
    // One cycle's picture on its way from the capture stage to the encoder.
    struct Job {
        enum class Kind { Nothing, Idle, Picture } kind = Kind::Nothing;
        std::size_t receivers = 0;
        VideoSettings settings;
        bool preset_changed = false;
        bool force = false;
        PictureSize size;
        std::uint32_t source_width = 0;
        std::uint32_t source_height = 0;
        SteadyClock::time_point captured_at;
        SteadyClock::duration convert{};
        std::vector<std::uint8_t> i420;
    };
    // The cycle up to the converted picture (receivers, requests, settings, pacing, capture,
    // conversion into job.i420); sleeps where the cycle sleeps, except when there are no viewers.
    // `buffer` gives the job its I420 buffer once there is a picture to convert (the job keeps the one
    // it has when there is none).
    void prepare(Job& job, const std::function<void(Job&)>& buffer = {});
    // The rest: bitrate, encoder, encoding, publication and statistics.
    void encode(Job& job);
    void close_encoder();
    void go_idle();
    void log_statistics(std::size_t receivers);

    void wait_for_change();

    FrameSender sender_;
    CaptureFunction capture_;
    ChangeWaitFunction wait_;
    platform::WakeSignal wake_;
    CaptureWakeRegistration wake_registration_{wake_};
    std::size_t previous_receivers_ = 0;
    QualityPreset previous_preset_;
    SteadyClock::time_point start_;
    BitrateControl bitrate_;
    FramePacer pacer_;
    CaptureState capture_state_;
    std::shared_ptr<const CapturedFrame> last_picture_;
    std::uint32_t capture_errors_ = 0;
    std::vector<std::uint8_t> i420_;  // the buffer of the picture being prepared
    std::unique_ptr<H264Encoder> encoder_;
    std::uint64_t pictures_ = 0;
    std::uint64_t encoder_opens_ = 0;

    struct Window {
        SteadyClock::time_point start;
        std::uint64_t pictures = 0;
        std::uint64_t bytes = 0;
        SteadyClock::duration convert{};
        SteadyClock::duration encode{};
    } window_;
};

// The body of thread "qv-h264"; never returns.
// Runs until `stop` is requested (at the end of a cycle).
void run_h264_pipeline(FrameSender sender, std::stop_token stop);

}  // namespace qv::host
