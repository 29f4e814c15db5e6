// The "qv-jpeg" loop for browsers that cannot decode H.264: paces itself to the preset's JPEG rate,
// captures, converts new pictures to RGB and publishes each as one baseline JPEG file; re-sends the
// last picture when a viewer joins, asks for a refresh or the preset changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/error.hpp"
#include "host/video/h264_pipeline.hpp"

namespace qv::host {

// One baseline JFIF file, 4:4:4, at quality 1..100, from packed RGB rows of width x 3 bytes.
common::Expected<std::vector<std::uint8_t>> encode_jpeg(const std::uint8_t* rgb, std::uint32_t width,
                                                        std::uint32_t height, int quality);

// A JPEG encoder kept from picture to picture: starting the library's encoder costs more than a small
// picture's encoding.
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // As encode_jpeg.
    common::Expected<std::vector<std::uint8_t>> encode_rgb(const std::uint8_t* rgb, std::uint32_t width,
                                                           std::uint32_t height, int quality);
    // The same file from a usable() captured picture at its own size, read in its own byte order.
    common::Expected<std::vector<std::uint8_t>> encode_frame(const CapturedFrame& frame, int quality);

private:
    common::Expected<std::vector<std::uint8_t>> encode(const std::uint8_t* pixels, std::uint32_t width,
                                                       std::uint32_t height, std::size_t pitch, int format,
                                                       int quality);
    void* handle_ = nullptr;
};

class JpegPipeline {
public:
    // `wait` as for H264Pipeline.
    explicit JpegPipeline(FrameSender sender, CaptureFunction capture = screen_capture(), ChangeWaitFunction wait = {});

    // One cycle: may sleep for pacing, idling or after an error.
    void run_cycle();
    void run(const std::stop_token& stop);

private:
    FrameSender sender_;
    CaptureFunction capture_;
    ChangeWaitFunction wait_;
    platform::WakeSignal wake_;
    CaptureWakeRegistration wake_registration_{wake_};
    std::size_t previous_receivers_ = 0;
    QualityPreset previous_preset_;
    std::optional<SteadyClock::time_point> previous_cycle_;
    CaptureState capture_state_;
    std::shared_ptr<const CapturedFrame> last_picture_;
    std::uint32_t capture_errors_ = 0;
    std::uint64_t pictures_ = 0;
    std::vector<std::uint8_t> rgb_;
    JpegEncoder encoder_;
};

// The body of thread "qv-jpeg"; never returns.
// Runs until `stop` is requested (at the end of a cycle).
void run_jpeg_pipeline(FrameSender sender, std::stop_token stop);

}  // namespace qv::host
