/*
 * Turns captured screen pictures into JPEG files with libjpeg-turbo and broadcasts them to the
 * subscribed viewers, one cycle at a time. A cycle counts the receivers, reads the settings, paces
 * itself, captures, encodes and sends; a step that leaves nothing to deliver ends it early. What
 * is kept between cycles (last picture, preset, receiver count, buffers) is used without a lock,
 * so one thread must run all cycles. Other threads influence the loop through the refresh flag,
 * the quality preset and the wake signal.
 */
#include "host/video/jpeg_pipeline.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <thread>

#include "host/convert/convert.hpp"
#include "host/video/video_log.hpp"

namespace qv::host {

// Starts and destroys a library encoder for this one picture; a loop should keep a JpegEncoder
// instead.
common::Expected<std::vector<std::uint8_t>> encode_jpeg(const std::uint8_t* rgb, std::uint32_t width,
                                                        std::uint32_t height, int quality) {
    JpegEncoder encoder;
    return encoder.encode_rgb(rgb, width, height, quality);
}

// The start may fail and leave a null handle; encode() then tries again.
JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
    if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
}

common::Expected<std::vector<std::uint8_t>> JpegEncoder::encode_rgb(const std::uint8_t* rgb, std::uint32_t width,
                                                                    std::uint32_t height, int quality) {
    return encode(rgb, width, height, std::size_t{width} * 3, TJPF_RGB, quality);
}

common::Expected<std::vector<std::uint8_t>> JpegEncoder::encode_frame(const CapturedFrame& frame, int quality) {
    // The stride is passed because captured rows may be longer than their pixels. Both formats
    // take four bytes a pixel and ignore the fourth.
    return encode(frame.pixels.data(), frame.width, frame.height, frame.stride, frame.rgba ? TJPF_RGBX : TJPF_BGRX,
                  quality);
}

common::Expected<std::vector<std::uint8_t>> JpegEncoder::encode(const std::uint8_t* pixels, std::uint32_t width,
                                                                std::uint32_t height, std::size_t pitch, int format,
                                                                int quality) {
    if (handle_ == nullptr) {
        handle_ = tjInitCompress();
        if (handle_ == nullptr) return common::Error("cannot start the JPEG encoder");
    }
    const auto handle = static_cast<tjhandle>(handle_);
    // A null buffer makes the library allocate the output itself, so it must be released with
    // tjFree, not delete or free.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // The pitch is in bytes and stands between width and height; all are plain integers, so a
    // swapped pair would still compile.
    const int rc = tjCompress2(handle, pixels, static_cast<int>(width), static_cast<int>(pitch),
                               static_cast<int>(height), format, &out, &size, TJSAMP_444, quality, 0);
    common::Expected<std::vector<std::uint8_t>> result = common::Error("JPEG encoding failed");
    if (rc == 0 && out != nullptr && size > 0) {
        result = std::vector<std::uint8_t>(out, out + size);
    } else {
        result = common::Error("JPEG encoding failed", common::Error(tjGetErrorStr2(handle)));
    }
    // Both outcomes pass here: the result already holds its own copy of the bytes or the error
    // text.
    tjFree(out);
    return result;
}

JpegPipeline::JpegPipeline(FrameSender sender, CaptureFunction capture, ChangeWaitFunction wait)
    : sender_(std::move(sender)),
      capture_(std::move(capture)),
      wait_(std::move(wait)),
      previous_preset_(current_quality()) {
    // A new subscriber ends a wait for screen changes, so its first picture need not wait out
    // kStillWaitLimit.
    sender_.on_subscribe(wake_capture_stages);
}

void JpegPipeline::run(const std::stop_token& stop) {
    // A stop request ends a wait for screen changes at once. The plain sleeps in run_cycle are not
    // cut short, so stopping can still take one of those.
    std::stop_callback end_wait(stop, [this] { wake_.notify(); });
    while (!stop.stop_requested()) {
        run_cycle();
    }
}

void JpegPipeline::run_cycle() {
    const std::size_t receivers = sender_.receiver_count();
    if (receivers == 0) {
        // True only in the first cycle after the last viewer left, so the buffers are released
        // once and not at every idle poll.
        if (previous_receivers_ != 0) {
            // The next viewer may be a long way off.
            release_spare_buffers(capture_state_);
            // Swapping with an empty vector gives the memory back; clear() would keep the
            // capacity.
            std::vector<std::uint8_t>().swap(rgb_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        previous_receivers_ = 0;
        return;
    }
    // A new viewer gets a picture now; a pending request stays for a later cycle.
    bool refresh = receivers > previous_receivers_ || jpeg_refresh_request.exchange(false);
    previous_receivers_ = receivers;

    const QualityPreset preset = current_quality();
    const VideoSettings settings = video_settings(preset);
    const bool preset_changed = preset != previous_preset_;
    previous_preset_ = preset;

    // 10 pictures a second give 100,000 microseconds, 8 give 125,000. The lower bound of 1
    // prevents a division by zero.
    const auto interval = std::chrono::microseconds(1'000'000 / std::max(settings.jpeg_fps, 1u));
    if (previous_cycle_) {
        // Measured from the start of the previous cycle, so its work counts towards the interval:
        // after 30 ms of work at 10 pictures a second, 70 ms of sleep remain.
        const auto elapsed = SteadyClock::now() - *previous_cycle_;
        if (elapsed < interval) {
            std::this_thread::sleep_for(interval - elapsed);
        }
    }
    // Taken after the sleep, so a late cycle moves the schedule on and is not followed by a burst.
    previous_cycle_ = SteadyClock::now();

    const auto captured_at = SteadyClock::now();
    auto captured = capture_(capture_state_);
    // Capture has three outcomes: an error, a null pointer for an unchanged picture, or a new
    // picture.
    if (!captured) {
        ++capture_errors_;
        // Logs errors 1, 2, 3, 50, 100 and so on. Only a new picture resets the count, an
        // unchanged one does not.
        if (capture_errors_ < 4 || capture_errors_ % 50 == 0) {
            video_log()->warn("JPEG capture error ({}): {}", capture_errors_, captured.error().full_text());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return;
    }
    std::shared_ptr<const CapturedFrame> picture = std::move(*captured);
    if (picture) {
        capture_errors_ = 0;
        last_picture_ = picture;
    } else if ((refresh || preset_changed) && last_picture_) {
        picture = last_picture_;
    } else {
        // Waits only when nobody asked for a picture. Without a wait function the pacing above is
        // all that spaces the cycles.
        if (wait_ && !refresh && !preset_changed) wait_(kStillWaitLimit, wake_);
        return;
    }

    if (!picture->usable()) {
        return;
    }
    const PictureSize size = target_picture_size(picture->width, picture->height, settings.jpeg_max_width);
    common::Expected<std::vector<std::uint8_t>> jpeg = common::Error("JPEG encoding failed");
    if (size.width == picture->width && size.height == picture->height) {
        // The encoder reads the captured pixels as they are; only a smaller picture needs our pass.
        jpeg = encoder_.encode_frame(*picture, settings.jpeg_quality);
    } else {
        // rgb_ is kept between cycles so that its memory can be reused. encode_rgb expects its
        // rows packed, without padding.
        convert_to_rgb_into(*picture, size.width, size.height, rgb_);
        jpeg = encoder_.encode_rgb(rgb_.data(), size.width, size.height, settings.jpeg_quality);
    }
    if (!jpeg) {
        return;
    }
    auto frame = std::make_shared<EncodedFrame>();
    frame->data = std::move(*jpeg);
    // Counted only after a successful encoding, so a failed picture leaves no gap in the numbers.
    frame->seq = ++pictures_;
    frame->width = size.width;
    frame->height = size.height;
    frame->source_width = picture->width;
    frame->source_height = picture->height;
    frame->key = true;
    frame->jpeg = true;
    frame->captured_at = captured_at;
    sender_.send(std::move(frame));
}

void run_jpeg_pipeline(FrameSender sender, std::stop_token stop) {
    // With a wait function given, a still screen is not polled at the JPEG rate.
    JpegPipeline pipeline(std::move(sender), screen_capture(), screen_change_wait());
    pipeline.run(stop);
}

}  // namespace qv::host
