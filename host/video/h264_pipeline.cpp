/*
 * Turns captured pictures into H.264 frames with OpenH264 and sends them to the viewers. Normally
 * two threads work as a pair: a capture stage runs prepare(), which paces, captures and converts
 * to I420, and the calling thread runs encode(), which adjusts the bitrate, encodes and sends.
 * Between them lies a single place for the newest job, so a slow encoder drops pictures instead of
 * falling behind. Without a second thread both steps run in turn. Key picture requests travel
 * through the shared flag h264_keyframe_request, which each capture step takes and which is set
 * again when no key picture came of it.
 */
#include "host/video/h264_pipeline.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "host/convert/convert.hpp"
#include "host/lib/worker_thread.hpp"
#include "host/video/video_log.hpp"

namespace qv::host {
namespace {

using std::chrono::milliseconds;

void sleep_for(SteadyClock::duration d) { std::this_thread::sleep_for(d); }

double seconds_of(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

double milliseconds_of(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// ---- Bitrate

std::uint32_t BitrateControl::target(std::uint32_t preset_bitrate, SteadyClock::time_point now,
                                     std::atomic<std::uint32_t>& congestion) {
    // Looks at congestion once a second at most, and exchange(0) empties the counter, so a burst
    // of reports makes one cut. The factor falls by 30% a cut, down to 0.2: 1, 0.7, 0.49, 0.343,
    // 0.24, 0.2. Once more than six seconds have passed since the last cut it climbs 15% a check:
    // 0.7, 0.805, 0.926, 1.
    if (now - last_check_ >= std::chrono::seconds(1)) {
        last_check_ = now;
        if (congestion.exchange(0) != 0) {
            factor_ = std::max(factor_ * 0.7f, 0.2f);
            last_cut_ = now;
        } else if (factor_ < 1.0f && last_cut_ && now - *last_cut_ > std::chrono::seconds(6)) {
            factor_ = std::min(factor_ * 1.15f, 1.0f);
        }
    }
    const float wanted = static_cast<float>(preset_bitrate) * factor_;
    std::uint32_t bits = 0;
    // Converting a float beyond the range of the integer type is undefined, so large values are
    // capped before the cast.
    if (wanted >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) {
        bits = std::numeric_limits<std::uint32_t>::max();
    } else if (wanted > 0.0f) {
        bits = static_cast<std::uint32_t>(wanted);
    }
    // The floor holds whatever the preset: 1,000,000 bit/s at factor 0.2 would be 200,000 and
    // becomes 300,000.
    return std::max(bits, 300'000u);
}

// Answers how long to sleep before the next picture; the caller must really sleep that long, as
// previous_ already moves to the planned time. With an interval of 33 ms and a picture at 0, a
// call at 20 answers 13 and plans 33. A call at 80 answers zero and counts on from 80, so lost
// time is not made up by a burst.
SteadyClock::duration FramePacer::wait(SteadyClock::time_point now, SteadyClock::duration interval) {
    if (previous_ && now < *previous_ + interval) {
        *previous_ += interval;
        return *previous_ - now;
    }
    previous_ = now;
    return SteadyClock::duration::zero();
}

int h264_level_for(std::uint32_t width, std::uint32_t height) {
    // 2,088,960 is 1920 x 1088, so full HD stays at level 4.1 and 2560 x 1440 gets 5.1. The
    // product is taken in 64 bits so that large sizes cannot wrap.
    return std::uint64_t{width} * height > 2'088'960 ? 51 : 41;
}

// ---- Encoder

struct H264Encoder::Impl {
    ISVCEncoder* encoder = nullptr;
    SEncParamExt params{};
    bool initialised = false;
    ~Impl() {
        if (encoder != nullptr) {
            // Only an encoder that took its parameters is uninitialised, and that comes before it
            // is destroyed.
            if (initialised) encoder->Uninitialize();
            WelsDestroySVCEncoder(encoder);
        }
    }

    // The library takes its parameters with the first picture; a refusal then is that picture's error.
    common::Expected<void> initialise() {
        if (initialised) return {};
        const int width = params.iPicWidth;
        const int height = params.iPicHeight;
        // The limit holds for either orientation: 3840x2160 and 2160x3840 pass, 2400x2400 does
        // not, as its shorter side is over 2160.
        if (std::max(width, height) > 3840 || std::min(width, height) > 2160) {
            return common::Error("picture of " + std::to_string(width) + "x" + std::to_string(height) +
                                 " is larger than the encoder takes");
        }
        if (const int rc = encoder->InitializeExt(&params); rc != 0) {
            return common::Error("initialisation failed (rc=" + std::to_string(rc) + ")");
        }
        initialised = true;
        int trace = WELS_LOG_QUIET;
        encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
        int format = videoFormatI420;
        encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
        return {};
    }
};

H264Encoder::H264Encoder(std::unique_ptr<Impl> impl, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate)
    : impl_(std::move(impl)), width_(width), height_(height), bitrate_(bitrate) {}

H264Encoder::~H264Encoder() = default;

common::Expected<std::unique_ptr<H264Encoder>> H264Encoder::open(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t bitrate, std::uint32_t fps) {
    auto impl = std::make_unique<Impl>();
    if (WelsCreateSVCEncoder(&impl->encoder) != 0 || impl->encoder == nullptr) {
        impl->encoder = nullptr;
        return common::Error("cannot create the encoder");
    }
    SEncParamExt& p = impl->params;
    // Fills the whole structure with the library's defaults, so it must come before the settings
    // below.
    impl->encoder->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    // Capped at the largest int: a huge unsigned size would otherwise turn negative and slip past
    // the size check in initialise().
    p.iPicWidth = static_cast<int>(std::min<std::uint32_t>(width, std::numeric_limits<int>::max()));
    p.iPicHeight = static_cast<int>(std::min<std::uint32_t>(height, std::numeric_limits<int>::max()));
    p.iTargetBitrate = static_cast<int>(std::min<std::uint32_t>(bitrate, std::numeric_limits<int>::max()));
    p.iRCMode = RC_QUALITY_MODE;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    // There is a single spatial layer, so it repeats the size, rate and bitrate of the whole
    // stream.
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = static_cast<float>(fps);
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iTargetBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.uiLevelIdc = static_cast<ELevelIdc>(h264_level_for(width, height));
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    layer.bVideoSignalTypePresent = true;
    // Written into the stream for the decoder: limited range, and 1 stands for BT.709 in the H.264
    // tables of primaries, transfer and matrix.
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = 1;
    layer.uiTransferCharacteristics = 1;
    layer.uiColorMatrix = 1;
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    // Counted in pictures, not in time: at 30 fps a key picture comes after 300 pictures, which is
    // ten seconds only while the screen keeps changing.
    p.uiIntraPeriod = 10 * fps;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // Lets the encoder leave out a picture to hold the bitrate; encode() then answers with empty
    // data and no error.
    p.bEnableFrameSkip = true;
    p.iMaxQp = 51;
    p.iMinQp = 0;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = 0;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableSceneChangeDetect = true;
    return std::unique_ptr<H264Encoder>(new H264Encoder(std::move(impl), width, height, bitrate));
}

int H264Encoder::set_bitrate(std::uint32_t bitrate) {
    // Until the first picture the library has no parameters yet, so the new rate goes into the
    // ones it will be given.
    if (!impl_->initialised) {
        const int bits = static_cast<int>(std::min<std::uint32_t>(bitrate, std::numeric_limits<int>::max()));
        impl_->params.iTargetBitrate = bits;
        impl_->params.sSpatialLayers[0].iSpatialBitrate = bits;
        impl_->params.sSpatialLayers[0].iMaxSpatialBitrate = bits;
        bitrate_ = bitrate;
        return 0;
    }
    SBitrateInfo info{};
    info.iLayer = SPATIAL_LAYER_ALL;
    info.iBitrate = static_cast<int>(std::min<std::uint32_t>(bitrate, std::numeric_limits<int>::max()));
    const int rc = impl_->encoder->SetOption(ENCODER_OPTION_BITRATE, &info);
    // On a refusal bitrate() keeps the old value, so the pipeline still sees the difference and
    // tries again with a later picture.
    if (rc == 0) {
        bitrate_ = bitrate;
    }
    return rc;
}

void H264Encoder::force_intra() {
    // The first picture after initialisation is a key picture anyway.
    if (impl_->initialised) impl_->encoder->ForceIntraFrame(true);
}

// Expects a tightly packed I420 picture of exactly the encoder's size, with even sides. Empty data
// in the result means the picture was skipped, which is not an error.
common::Expected<H264Picture> H264Encoder::encode(const std::uint8_t* i420, std::uint64_t timestamp_ms) {
    if (auto ready = impl_->initialise(); !ready) {
        return std::move(ready).error();
    }
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = static_cast<int>(width_);
    picture.iPicHeight = static_cast<int>(height_);
    picture.iStride[0] = static_cast<int>(width_);
    picture.iStride[1] = static_cast<int>(width_ / 2);
    picture.iStride[2] = static_cast<int>(width_ / 2);
    // The planes follow one another: for 1280x720 luma takes 921,600 bytes, the first chroma plane
    // starts there and the second at 1,152,000, both with rows of 640 bytes.
    const std::size_t luma = std::size_t{width_} * height_;
    picture.pData[0] = const_cast<std::uint8_t*>(i420);
    picture.pData[1] = const_cast<std::uint8_t*>(i420 + luma);
    picture.pData[2] = const_cast<std::uint8_t*>(i420 + luma + luma / 4);
    picture.uiTimeStamp = static_cast<long long>(timestamp_ms);

    SFrameBSInfo info{};
    if (const int rc = impl_->encoder->EncodeFrame(&picture, &info); rc != cmResultSuccess) {
        return common::Error("encoder returned " + std::to_string(rc));
    }
    H264Picture out;
    out.key = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    if (info.eFrameType == videoFrameTypeSkip) {
        return out;
    }
    // The NAL units of a layer lie back to back in its buffer, so the sum of their lengths is the
    // layer's size. The layers are joined in order because parameter sets come ahead of the
    // picture that needs them.
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        std::size_t size = 0;
        for (int n = 0; n < layer.iNalCount; ++n) {
            size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        }
        out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return out;
}

// ---- Pipeline

CaptureFunction screen_capture() {
    // Names no display, so the capture uses the connection of whichever thread runs prepare().
    return [](CaptureState& state) { return capture_with_privacy_mask(state); };
}

ChangeWaitFunction screen_change_wait() {
    return [](std::chrono::milliseconds timeout, platform::WakeSignal& wake) {
        return wait_for_screen_change(timeout, wake);
    };
}

H264Pipeline::H264Pipeline(FrameSender sender, CaptureFunction capture, ChangeWaitFunction wait)
    : sender_(std::move(sender)),
      capture_(std::move(capture)),
      wait_(std::move(wait)),
      previous_preset_(current_quality()),
      start_(SteadyClock::now()),
      bitrate_(start_) {
    window_.start = start_;
    // A new viewer is a request of its own: it gets a key picture of a screen that stays still.
    sender_.on_subscribe(wake_capture_stages);
}

void H264Pipeline::wait_for_change() {
    // Without a wait function this returns at once, and the pacer alone spaces the capture steps.
    if (wait_) wait_(kStillWaitLimit, wake_);
}

H264Pipeline::~H264Pipeline() = default;

void H264Pipeline::close_encoder() { encoder_.reset(); }

// Closing the encoder makes the next viewer's first picture open a new one. The log line comes
// once, as later idle calls find no encoder.
void H264Pipeline::go_idle() {
    if (encoder_) {
        video_log()->info("no viewers left; H.264 pipeline idle");
        close_encoder();
    }
}

void H264Pipeline::run_cycle() {
    Job job;
    // The buffer is lent to the job and taken back at the end, so its memory serves from cycle to
    // cycle.
    job.i420 = std::move(i420_);
    prepare(job);
    if (job.kind == Job::Kind::Idle) {
        go_idle();
        // Swapping with an empty vector gives the memory back; clear() would keep it.
        std::vector<std::uint8_t>().swap(job.i420);
        sleep_for(milliseconds(100));
    } else if (job.kind == Job::Kind::Picture) {
        encode(job);
    }
    i420_ = std::move(job.i420);
}

void H264Pipeline::run(const std::stop_token& stop) {
    // Shared by both threads under its mutex. It is declared before the capture stage so that it
    // outlives that thread.
    struct Handoff {
        std::mutex mutex;
        std::condition_variable_any ready;
        std::optional<Job> job;                          // the newest, idle or a picture
        std::vector<std::vector<std::uint8_t>> buffers;  // I420 buffers back from the encoder
    } handoff;
    auto capture_stage = WorkerThread::start("qv-h264-capture", [this, &handoff](std::stop_token own) {
        // Ends a running wait for a screen change, so a stop need not sit out the still-screen
        // limit.
        std::stop_callback end_wait(own, [this] { wake_.notify(); });
        // A free buffer, else the one of a picture the encoder has not taken yet, which the newer picture
        // replaces anyway: two buffers at most, one being encoded and one being filled or waiting.
        const auto buffer = [&handoff](Job& job) {
            std::lock_guard lock(handoff.mutex);
            if (!handoff.buffers.empty()) {
                job.i420 = std::move(handoff.buffers.back());
                handoff.buffers.pop_back();
            } else if (handoff.job && handoff.job->kind == Job::Kind::Picture) {
                job.force = job.force || handoff.job->force;
                job.preset_changed = job.preset_changed || handoff.job->preset_changed;
                job.i420 = std::move(handoff.job->i420);
                handoff.job.reset();
            }
        };
        while (!own.stop_requested()) {
            Job job;
            // Read before prepare(), which sets the count to zero. Idle is thus handed over once,
            // when the last viewer leaves, and not again at each idle step.
            const bool had_viewers = previous_receivers_ != 0;
            prepare(job, buffer);
            if (job.kind == Job::Kind::Nothing) continue;
            const bool idle = job.kind == Job::Kind::Idle;
            if (!idle || had_viewers) {
                std::lock_guard lock(handoff.mutex);
                if (handoff.job) {
                    // Not encoded in time: the newer picture goes instead, with the older one's requests.
                    job.force = job.force || handoff.job->force;
                    job.preset_changed = job.preset_changed || handoff.job->preset_changed;
                    handoff.buffers.push_back(std::move(handoff.job->i420));
                }
                handoff.job = std::move(job);
                handoff.ready.notify_one();
            }
            if (idle) sleep_unless_stopped(own, milliseconds(100));
        }
    });
    if (!capture_stage) {
        // Without a second thread the cycles run here, one after the other.
        video_log()->warn("{}; capturing on the encoder's thread", capture_stage.error().full_text());
        while (!stop.stop_requested()) run_cycle();
        return;
    }
    // Passes the stop on to the capture stage. Destroyed before capture_stage, which it refers to.
    std::stop_callback stop_capture(stop, [&] { capture_stage->request_stop(); });
    while (!stop.stop_requested()) {
        Job job;
        {
            std::unique_lock lock(handoff.mutex);
            // False only when a stop was asked for and no job is waiting.
            if (!handoff.ready.wait(lock, stop, [&] { return handoff.job.has_value(); })) break;
            job = std::move(*handoff.job);
            handoff.job.reset();
        }
        if (job.kind == Job::Kind::Idle) {
            go_idle();
        } else {
            // Encoded without the lock, so the capture stage can fill and hand over the next
            // picture meanwhile.
            encode(job);
        }
        std::lock_guard lock(handoff.mutex);
        if (job.kind == Job::Kind::Idle) {
            handoff.buffers.clear();  // the next viewer may be a long way off
        } else if (!job.i420.empty() && handoff.buffers.empty()) {
            // Kept only if no buffer is free; a replaced picture may have left one already, and
            // then this one goes with the job.
            handoff.buffers.push_back(std::move(job.i420));
        }
    }
    capture_stage->stop_and_join();
}

// Does one capture step and leaves its outcome in job.kind: Idle without viewers, Picture when
// job.i420 is filled, Nothing on the other returns. The pacer, capture state and previous counts
// have no lock, so one thread at a time may call it.
void H264Pipeline::prepare(Job& job, const std::function<void(Job&)>& buffer) {
    job.kind = Job::Kind::Nothing;
    job.force = false;
    const std::size_t receivers = sender_.receiver_count();
    if (receivers == 0) {
        if (previous_receivers_ != 0) release_spare_buffers(capture_state_);
        previous_receivers_ = 0;
        job.kind = Job::Kind::Idle;
        return;
    }
    // A higher count means somebody joined, who can decode nothing before a key picture.
    if (receivers > previous_receivers_) {
        h264_keyframe_request.store(true);
    }
    previous_receivers_ = receivers;
    job.receivers = receivers;

    const QualityPreset preset = current_quality();
    job.settings = video_settings(preset);
    job.preset_changed = false;
    if (preset != previous_preset_) {
        h264_keyframe_request.store(true);
        job.preset_changed = true;
        previous_preset_ = preset;
    }

    // At 30 fps this is 33,333 microseconds; a preset with 0 fps counts as 1, which avoids a
    // division by zero.
    const auto interval = std::chrono::microseconds(1'000'000 / std::max(job.settings.fps, 1u));
    if (const auto wait = pacer_.wait(SteadyClock::now(), interval); wait > SteadyClock::duration::zero()) {
        sleep_for(wait);
    }

    // Taken after the pacing sleep, so requests that came during it are met by this picture, and
    // before the capture, so later ones stay set for the next step.
    const bool force = h264_keyframe_request.exchange(false);

    job.captured_at = SteadyClock::now();
    auto captured = capture_(capture_state_);
    if (!captured) {
        ++capture_errors_;
        // Logs the first three failures and then every fiftieth, so a lasting fault does not flood
        // the log. Only a new picture sets the count back.
        if (capture_errors_ < 4 || capture_errors_ % 50 == 0) {
            video_log()->warn("capture error ({}): {}", capture_errors_, captured.error().full_text());
        }
        if (force) {
            h264_keyframe_request.store(true);
        }
        sleep_for(milliseconds(200));
        return;
    }
    std::shared_ptr<const CapturedFrame> picture = std::move(*captured);
    if (picture) {
        capture_errors_ = 0;
        // Kept so that a key picture can be made of a screen that stays still, where the capture
        // answers null.
        last_picture_ = picture;
    } else if (force && last_picture_) {
        picture = last_picture_;
    } else {
        // With a request open but no picture to repeat, it is put back and the next step tries
        // again without waiting for a change.
        if (force) {
            h264_keyframe_request.store(true);
        } else {
            wait_for_change();
        }
        return;
    }

    const auto convert_start = SteadyClock::now();
    if (!picture->usable()) {
        return;
    }
    job.size = target_picture_size(picture->width, picture->height, job.settings.h264_max_width);
    // Asked for only now that there is a picture to convert: this may take the waiting job out of
    // the handoff, and a step that finds nothing must leave that job to the encoder.
    if (buffer) buffer(job);
    convert_to_i420_into(*picture, job.size.width, job.size.height, job.i420);
    job.convert = SteadyClock::now() - convert_start;
    job.source_width = picture->width;
    job.source_height = picture->height;
    // The buffer call may have brought in the request of the job it replaced, so the two are
    // joined.
    job.force = job.force || force;
    job.kind = Job::Kind::Picture;
}

void H264Pipeline::encode(Job& job) {
    const VideoSettings& settings = job.settings;
    const PictureSize size = job.size;
    bool force = job.force;
    if (job.preset_changed) {
        bitrate_.reset();
    }
    window_.convert += job.convert;

    const std::uint32_t target = bitrate_.target(settings.bitrate, SteadyClock::now(), congestion_count);

    // An encoder is tied to its size, so another monitor resolution or width limit needs a new
    // one.
    if (!encoder_ || encoder_->width() != size.width || encoder_->height() != size.height) {
        auto opened = H264Encoder::open(size.width, size.height, target, settings.fps);
        if (!opened) {
            video_log()->warn("failed to open h264 encoder: {}", opened.error().full_text());
            sleep_for(std::chrono::seconds(1));
            return;
        }
        encoder_ = std::move(*opened);
        ++encoder_opens_;
        video_log()->info("H.264 encoder: {}x{}, {} kbit/s, {} fps", size.width, size.height, target / 1000,
                          settings.fps);
        // A new encoder starts with a key picture by itself; this makes the check after encoding
        // ask again should it not.
        force = true;
    } else {
        const std::uint32_t current = encoder_->bitrate();
        const std::uint32_t change = target > current ? target - current : current - target;
        // Changes of up to 5% are left alone: at 4,000,000 bit/s a target of 3,900,000 is ignored,
        // while a cut to 2,800,000 is applied.
        if (change > current / 20) {
            video_log()->debug("bitrate: {} -> {} kbit/s", current / 1000, target / 1000);
            if (const int rc = encoder_->set_bitrate(target); rc != 0) {
                video_log()->debug("failed to change bitrate (rc={})", rc);
            }
        }
    }

    if (force) {
        encoder_->force_intra();
    }
    const auto encode_start = SteadyClock::now();
    // Counted from the start of the pipeline, so the times run on when an encoder is replaced.
    const auto timestamp =
        static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(encode_start - start_).count());
    auto encoded = encoder_->encode(job.i420.data(), timestamp);
    if (!encoded) {
        video_log()->warn("h264 encode error: {}", encoded.error().full_text());
        // Does not go on with an encoder that failed: the next picture opens a new one, which also
        // begins with a key picture.
        close_encoder();
        return;
    }
    window_.encode += SteadyClock::now() - encode_start;

    // Comes before the check for empty data, so a forced picture that the encoder skipped is asked
    // for again too.
    if (force && !encoded->key) {
        h264_keyframe_request.store(true);
    }
    if (encoded->data.empty()) {
        return;
    }

    auto frame = std::make_shared<EncodedFrame>();
    frame->data = std::move(encoded->data);
    // Counted only here, so skipped and failed pictures leave no gap in the sequence.
    frame->seq = ++pictures_;
    frame->width = size.width;
    frame->height = size.height;
    frame->source_width = job.source_width;
    frame->source_height = job.source_height;
    frame->key = encoded->key;
    frame->jpeg = false;
    frame->captured_at = job.captured_at;
    window_.pictures += 1;
    // Read before the send, which gives the frame away.
    window_.bytes += frame->data.size();
    sender_.send(std::move(frame));

    log_statistics(job.receivers);
}

// Runs only after a picture was sent, so a still screen logs nothing and a window may last well
// beyond ten seconds.
void H264Pipeline::log_statistics(std::size_t receivers) {
    const auto now = SteadyClock::now();
    const auto length = now - window_.start;
    if (length < std::chrono::seconds(10)) {
        return;
    }
    const double t = seconds_of(length);
    // The times include pictures the encoder skipped but are divided by the pictures sent. As for
    // the rates, 300 pictures with 5,000,000 bytes in 10 s give 30 fps and 4000 kbit/s.
    const double per = static_cast<double>(std::max<std::uint64_t>(window_.pictures, 1));
    video_log()->info("video: {:.1f} fps, {:.0f} kbit/s, convert {:.1f} ms, encode {:.1f} ms, {}x{}, viewers {}",
                      static_cast<double>(window_.pictures) / t, static_cast<double>(window_.bytes) * 8 / 1000 / t,
                      milliseconds_of(window_.convert) / per, milliseconds_of(window_.encode) / per,
                      encoder_ ? encoder_->width() : 0, encoder_ ? encoder_->height() : 0, receivers);
    window_ = Window{now};
}

void run_h264_pipeline(FrameSender sender, std::stop_token stop) {
    H264Pipeline pipeline(std::move(sender), screen_capture(), screen_change_wait());
    pipeline.run(stop);
}

}  // namespace qv::host
