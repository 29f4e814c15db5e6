// Loopback capture through PulseAudio: the default sink's monitor source, recorded in the sink's own format
// so that the server does not convert; playback on the default sink in the format asked for, with a short
// buffer. All PulseAudio work runs on its threaded main loop.
#include "platform/sound.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace qv::platform {

// The capture and playback specs ask for little-endian samples, and emit and on_write then treat
// those bytes as native integers and floats.
static_assert(std::endian::native == std::endian::little, "the sample formats below assume a little-endian machine");

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
    case SampleFormat::U8:
        return "U8";
    case SampleFormat::ALaw:
        return "ALaw";
    case SampleFormat::ULaw:
        return "ULaw";
    case SampleFormat::I16:
        return "I16";
    case SampleFormat::I16BE:
        return "I16BE";
    case SampleFormat::I24:
        return "I24";
    case SampleFormat::I24BE:
        return "I24BE";
    case SampleFormat::I24In32:
        return "I24In32";
    case SampleFormat::I24In32BE:
        return "I24In32BE";
    case SampleFormat::I32:
        return "I32";
    case SampleFormat::I32BE:
        return "I32BE";
    case SampleFormat::F32:
        return "F32";
    case SampleFormat::F32BE:
        return "F32BE";
    }
    // Reached only for a value outside the cases above. With no default label, a compiler can warn
    // when a new enumerator lacks a case.
    return "unknown";
}

namespace {

using common::Error;
using common::Expected;

// One message for each way of having no usable output: no reachable server, no default sink, or a
// sink without a monitor source.
constexpr char kNoDevice[] = "no sound output device";

// Covers what a sink may report, which is more than can be captured: default_format can return
// I24, which build_loopback_capture refuses.
std::optional<SampleFormat> from_pulse(pa_sample_format_t format) {
    switch (format) {
    case PA_SAMPLE_U8:
        return SampleFormat::U8;
    case PA_SAMPLE_ALAW:
        return SampleFormat::ALaw;
    case PA_SAMPLE_ULAW:
        return SampleFormat::ULaw;
    case PA_SAMPLE_S16LE:
        return SampleFormat::I16;
    case PA_SAMPLE_S16BE:
        return SampleFormat::I16BE;
    case PA_SAMPLE_S24LE:
        return SampleFormat::I24;
    case PA_SAMPLE_S24BE:
        return SampleFormat::I24BE;
    case PA_SAMPLE_S24_32LE:
        return SampleFormat::I24In32;
    case PA_SAMPLE_S24_32BE:
        return SampleFormat::I24In32BE;
    case PA_SAMPLE_S32LE:
        return SampleFormat::I32;
    case PA_SAMPLE_S32BE:
        return SampleFormat::I32BE;
    case PA_SAMPLE_FLOAT32LE:
        return SampleFormat::F32;
    case PA_SAMPLE_FLOAT32BE:
        return SampleFormat::F32BE;
    default:
        return std::nullopt;
    }
}

// The formats that deliver can hand over as typed samples. A format added here needs its own case
// there, because the default branch of deliver treats the bytes as 16-bit integers.
std::optional<pa_sample_format_t> capture_format(SampleFormat format) {
    switch (format) {
    case SampleFormat::I16:
        return PA_SAMPLE_S16LE;
    case SampleFormat::I32:
        return PA_SAMPLE_S32LE;
    case SampleFormat::F32:
        return PA_SAMPLE_FLOAT32LE;
    default:
        return std::nullopt;
    }
}

// Holds the main loop lock for a scope (callers run outside the main loop thread).
class LoopLock {
public:
    // While the lock is held the loop thread runs no callbacks, except during
    // pa_threaded_mainloop_wait, which releases the lock until it is signalled.
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// One connection to the sound server, shared by a device and the streams built on it.
class PulseConnection {
public:
    // The loop is stopped first, and without the lock, because stopping joins its thread; after
    // that the context can be taken down with no callback running. The context goes before the
    // loop whose API it uses. The last reference must not be dropped inside a callback, since the
    // loop thread cannot join itself. The null tests cover a connect that failed halfway.
    ~PulseConnection() {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    // Connects without starting a server of our own; any failure to reach one means there is no device.
    static Expected<std::shared_ptr<PulseConnection>> connect() {
        auto connection = std::make_shared<PulseConnection>();
        connection->loop_ = pa_threaded_mainloop_new();
        if (!connection->loop_) return Error("cannot start the sound system's event loop");
        connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "Quorvane");
        if (!connection->context_) return Error("cannot start the sound system's event loop");
        // Set before connecting so that no state change is missed. The callback gets just the
        // loop, as all it does is wake the waiter.
        pa_context_set_state_callback(connection->context_, &PulseConnection::on_state, connection->loop_);
        if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return Error(kNoDevice);
        }
        if (pa_threaded_mainloop_start(connection->loop_) < 0) {
            return Error("cannot start the sound system's event loop");
        }
        // Declared after the connection, so an early return releases the lock before the
        // destructor stops the loop; stopping it with the lock held would deadlock.
        LoopLock lock(connection->loop_);
        // The state is read before the first wait, since the loop may already have made progress,
        // and again after each wake-up, since a signal does not say what changed.
        while (true) {
            pa_context_state_t state = pa_context_get_state(connection->context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return Error(kNoDevice);
            pa_threaded_mainloop_wait(connection->loop_);
        }
        return connection;
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    // The context keeps just its latest error number, so this is read right after the failed call,
    // with the lock held or on the loop thread.
    std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

    // Waits for an operation to finish; the caller holds the main loop lock.
    void wait(pa_operation* operation) {
        // A null operation means that the request was not issued. This method reports no failure:
        // callers see it from their own result still being unset.
        if (!operation) return;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            // An operation may not finish once the connection is lost. Cancelling it also keeps
            // its callback from running later with a pointer into the caller's finished stack
            // frame.
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                pa_operation_cancel(operation);
                break;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        pa_operation_unref(operation);
    }

    // Waits until a stream just connected is ready; the server's reason when it failed instead. The caller
    // holds the main loop lock.
    Expected<void> wait_until_ready(pa_stream* stream) {
        // Relies on the stream's state callback being set before it was connected, since that
        // callback's signal ends the wait.
        while (true) {
            pa_stream_state_t state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) return {};
            if (!PA_STREAM_IS_GOOD(state)) return Error(last_error());
            pa_threaded_mainloop_wait(loop_);
        }
    }

    // Starts a stream that was connected corked.
    Expected<void> uncork(pa_stream* stream) {
        LoopLock lock(loop_);
        // Covers a stream that was not created as well as one that has failed or been closed since
        // connecting.
        if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) return Error("the sound stream has ended");
        // The result and the struct pointing to it may live on the stack, because wait returns
        // only when the operation has ended or been cancelled.
        int success = 0;
        struct Done {
            pa_threaded_mainloop* loop;
            int* success;
        } done{loop_, &success};
        auto on_done = [](pa_stream*, int ok, void* data) {
            auto* d = static_cast<Done*>(data);
            *d->success = ok;
            pa_threaded_mainloop_signal(d->loop, 0);
        };
        // The argument 0 lifts the cork. The flag stays 0 when the server refuses, the request is
        // not issued or the connection is lost, so one test below covers all three.
        wait(pa_stream_cork(stream, 0, on_done, &done));
        if (!success) return Error(last_error());
        return {};
    }

private:
    static void on_state(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Used in three steps: the constructor stores the callbacks, connect opens the stream corked, and
// start lets the data flow. PulseAudio holds a pointer to this object from connect on, so it must
// stay at its address. The data and error callbacks run on the loop thread with the loop lock
// held, so they should return quickly.
class PulseCaptureStream final : public SoundCaptureStream {
public:
    PulseCaptureStream(std::shared_ptr<PulseConnection> connection, SoundFormat format, SoundDataCallback on_data,
                       SoundErrorCallback on_error)
        : connection_(std::move(connection)),
          format_(format),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    ~PulseCaptureStream() override {
        // With the lock held no callback is in progress, and once they are unset none can start on
        // a destroyed object. Unsetting them before the disconnect also keeps a wanted end from
        // being reported as an error. The lock is released when this body ends, before connection_
        // is, so a last reference stops the loop unlocked.
        LoopLock lock(connection_->loop());
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        on_data_ = nullptr;
        on_error_ = nullptr;
    }

    Expected<void> connect(const std::string& source, const pa_channel_map* channel_map) {
        // The dereference relies on build_loopback_capture having refused formats that
        // capture_format does not know.
        pa_sample_spec spec{*capture_format(format_.sample_format), format_.rate,
                            static_cast<std::uint8_t>(format_.channels)};
        if (!pa_sample_spec_valid(&spec)) return Error("cannot open the sound capture stream: invalid format");
        // Not zero for a valid spec, which matters because deliver divides by it. Stereo F32 gives
        // 2 x 4 = 8 bytes.
        frame_bytes_ = pa_frame_size(&spec);
        LoopLock lock(connection_->loop());
        stream_ = pa_stream_new(connection_->context(), "Quorvane sound capture", &spec, channel_map);
        if (!stream_) return Error("cannot open the sound capture stream: " + connection_->last_error());
        pa_stream_set_state_callback(stream_, &PulseCaptureStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseCaptureStream::on_read, this);
        pa_buffer_attr attr;
        // All bits set is the value that leaves a field to the server; only the fragment size is
        // chosen here.
        std::memset(&attr, 0xff, sizeof attr);
        // Pieces of 10 ms: stereo F32 at 48000 Hz is 480 frames of 8 bytes, 3840 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
        // Corked, so that no sound arrives before start. The latency flag lets the server adjust
        // the device's own buffering to the requested size, and the last flag keeps the stream
        // from being moved to another device.
        auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
            return Error("cannot open the sound capture stream: " + connection_->last_error());
        }
        // After a failure stream_ stays set, and the destructor disconnects and releases it.
        if (auto ready = connection_->wait_until_ready(stream_); !ready) {
            return Error("cannot open the sound capture stream: " + ready.error().text());
        }
        return {};
    }

    Expected<void> start() override { return connection_->uncork(stream_); }

private:
    static void on_state(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseCaptureStream*>(data);
        pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            // The stream is over for good: say why, then let go of the callbacks (and what they hold).
            if (self->on_error_) {
                // The context's error explains a failure; a terminated stream need not have set
                // one, so it gets a text of its own.
                std::string why = state == PA_STREAM_FAILED ? self->connection_->last_error()
                                                            : std::string("the sound stream was closed");
                self->on_error_(why);
            }
            self->on_data_ = nullptr;
            self->on_error_ = nullptr;
        }
        // Wakes wait_until_ready, which reads the new state itself.
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    }

    static void on_read(pa_stream* stream, std::size_t, void* data) {
        auto* self = static_cast<PulseCaptureStream*>(data);
        const void* bytes = nullptr;
        std::size_t length = 0;
        // An error is returned as the largest size_t, which passes this test; the peek below then
        // fails and ends the loop.
        while (pa_stream_readable_size(stream) > 0) {
            // Length 0 means an empty buffer, for which drop must not be called. A null pointer
            // with a length is a hole and has to be dropped like data, or the loop would meet it
            // again.
            if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) break;
            // A hole (no data) is skipped.
            if (bytes) self->deliver(static_cast<const std::uint8_t*>(bytes), length);
            pa_stream_drop(stream);
        }
    }

    // Hands over whole frames as typed, aligned samples; a partial frame waits for the rest.
    void deliver(const std::uint8_t* bytes, std::size_t length) {
        // Empty once on_state has reported the end of the stream.
        if (!on_data_) return;
        staging_.insert(staging_.end(), bytes, bytes + length);
        // Rounded down to whole frames: with 8-byte frames, 20 staged bytes give 16, and the other
        // 4 stay for the next call.
        std::size_t whole = staging_.size() / frame_bytes_ * frame_bytes_;
        if (whole == 0) return;
        switch (format_.sample_format) {
        case SampleFormat::F32:
            emit(floats_, whole);
            break;
        case SampleFormat::I32:
            emit(ints32_, whole);
            break;
        // This is I16, the one remaining format that capture_format admits.
        default:
            emit(ints16_, whole);
            break;
        }
        staging_.erase(staging_.begin(), staging_.begin() + static_cast<std::ptrdiff_t>(whole));
    }

    // Copies into a vector of the sample type, as the byte buffer promises no alignment for it.
    // The vector is a member, so its memory is reused; the span given to the callback is
    // overwritten by the next delivery and must not be kept.
    template <class T>
    void emit(std::vector<T>& samples, std::size_t bytes) {
        samples.resize(bytes / sizeof(T));
        std::memcpy(samples.data(), staging_.data(), bytes);
        on_data_(SampleBuffer(std::span<const T>(samples)));
    }

    std::shared_ptr<PulseConnection> connection_;
    SoundFormat format_;
    SoundDataCallback on_data_;
    SoundErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    std::size_t frame_bytes_ = 1;
    // Between calls this holds less than one frame.
    std::vector<std::uint8_t> staging_;
    std::vector<float> floats_;
    std::vector<std::int32_t> ints32_;
    std::vector<std::int16_t> ints16_;
};

// The counterpart of the capture stream, with the same steps and thread rules, but driven by
// demand: the server asks for bytes, and on_fill_ writes the samples straight into a buffer that
// PulseAudio provides.
class PulsePlaybackStream final : public SoundPlaybackStream {
public:
    PulsePlaybackStream(std::shared_ptr<PulseConnection> connection, SoundFormat format, SoundFillCallback on_fill,
                        SoundErrorCallback on_error)
        : connection_(std::move(connection)),
          format_(format),
          on_fill_(std::move(on_fill)),
          on_error_(std::move(on_error)) {}

    ~PulsePlaybackStream() override {
        // As in the capture stream, the callbacks are unset under the lock before the stream and
        // the functions they use go away.
        LoopLock lock(connection_->loop());
        if (stream_) {
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        on_fill_ = nullptr;
        on_error_ = nullptr;
    }

    Expected<void> connect(const std::string& sink, const pa_channel_map* channel_map) {
        // build_playback admits only F32 and I16, so what is not F32 is I16.
        const pa_sample_format_t sample =
            format_.sample_format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
        pa_sample_spec spec{sample, format_.rate, static_cast<std::uint8_t>(format_.channels)};
        if (!pa_sample_spec_valid(&spec)) return Error("invalid format");
        frame_bytes_ = pa_frame_size(&spec);
        LoopLock lock(connection_->loop());
        stream_ = pa_stream_new(connection_->context(), "Quorvane sound", &spec, channel_map);
        if (!stream_) return Error(connection_->last_error());
        pa_stream_set_state_callback(stream_, &PulsePlaybackStream::on_state, this);
        pa_stream_set_write_callback(stream_, &PulsePlaybackStream::on_write, this);
        // The server's default buffering (two seconds, taken in large pieces) would ask the callback for more
        // than its caller keeps queued (a quarter of a second) and so play in bursts with gaps; a short buffer
        // refilled in small pieces keeps the sound whole and the delay low.
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        // Stereo F32 at 48000 Hz is 384 bytes per millisecond, so the target is 19200 bytes and
        // the smallest refill request 3840.
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50'000, &spec));
        attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
        auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        // The two null arguments leave the volume to the server and tie the stream to no other for
        // synchronisation.
        if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0) {
            return Error(connection_->last_error());
        }
        return connection_->wait_until_ready(stream_);
    }

    Expected<void> start() override { return connection_->uncork(stream_); }

private:
    static void on_state(pa_stream* stream, void* data) {
        auto* self = static_cast<PulsePlaybackStream*>(data);
        // Unlike capture, a terminated stream is not reported, and the callbacks are kept until
        // destruction.
        if (pa_stream_get_state(stream) == PA_STREAM_FAILED && self->on_error_) {
            self->on_error_(self->connection_->last_error());
        }
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    }

    static void on_write(pa_stream* stream, std::size_t bytes, void* data) {
        auto* self = static_cast<PulsePlaybackStream*>(data);
        if (!self->on_fill_) return;
        // The block granted below may be smaller than the request, so this repeats until less than
        // one frame is still wanted.
        while (bytes >= self->frame_bytes_) {
            void* buffer = nullptr;
            std::size_t length = bytes / self->frame_bytes_ * self->frame_bytes_;
            if (pa_stream_begin_write(stream, &buffer, &length) < 0 || !buffer) return;
            // The granted length need not be a whole number of frames, and a partial one would
            // shift the channels of what follows.
            length = length / self->frame_bytes_ * self->frame_bytes_;
            if (length == 0) {
                // A begun write has to be either written or cancelled.
                pa_stream_cancel_write(stream);
                return;
            }
            if (self->format_.sample_format == SampleFormat::F32) {
                // The whole span is written afterwards whatever the callback did, so it must fill
                // all of it, with silence where it has no sound.
                self->on_fill_(PlaybackBuffer(std::span<float>(static_cast<float*>(buffer), length / sizeof(float))));
            } else {
                self->on_fill_(PlaybackBuffer(
                    std::span<std::int16_t>(static_cast<std::int16_t*>(buffer), length / sizeof(std::int16_t))));
            }
            // No free function is passed, since the buffer came from pa_stream_begin_write and
            // belongs to PulseAudio.
            if (pa_stream_write(stream, buffer, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            // The minimum keeps the unsigned count from wrapping round if more was granted than
            // remained.
            bytes -= std::min(bytes, length);
        }
    }

    std::shared_ptr<PulseConnection> connection_;
    SoundFormat format_;
    SoundFillCallback on_fill_;
    SoundErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    std::size_t frame_bytes_ = 1;
};

// Holds what the default sink was when the device was opened; a later change of the default does
// not alter it. Streams share the connection, so they may outlive the device.
class PulseOutputDevice final : public SoundOutputDevice {
public:
    static Expected<std::unique_ptr<SoundOutputDevice>> open() {
        auto connection = PulseConnection::connect();
        if (!connection) return connection.error();
        auto device = std::unique_ptr<PulseOutputDevice>(new PulseOutputDevice(std::move(*connection)));
        PulseConnection& pulse = *device->connection_;
        // Declared after the device, so an error return unlocks before the device lets go of the
        // connection and so stops the loop.
        LoopLock lock(pulse.loop());

        struct Query {
            PulseOutputDevice* device;
            pa_threaded_mainloop* loop;
            std::string sink;
            bool found = false;
        } query{device.get(), pulse.loop(), {}, false};
        auto on_server = [](pa_context*, const pa_server_info* info, void* data) {
            auto* q = static_cast<Query*>(data);
            // A null info means that the query failed. The name is copied because the server info
            // is valid only during the callback.
            if (info && info->default_sink_name) q->sink = info->default_sink_name;
            pa_threaded_mainloop_signal(q->loop, 0);
        };
        pulse.wait(pa_context_get_server_info(pulse.context(), on_server, &query));
        // Stands for a failed query and a lost connection too, as wait reports neither.
        if (query.sink.empty()) return Error(kNoDevice);

        auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* q = static_cast<Query*>(data);
            // The callback runs once for the sink and again with eol set to close the list, or
            // with a negative eol and no info on an error. Only the first real entry is taken.
            if (info && eol == 0 && !q->found) {
                q->found = true;
                q->device->sample_spec_ = info->sample_spec;
                q->device->channel_map_ = info->channel_map;
                q->device->monitor_source_ = info->monitor_source_name ? info->monitor_source_name : "";
            }
            pa_threaded_mainloop_signal(q->loop, 0);
        };
        pulse.wait(pa_context_get_sink_info_by_name(pulse.context(), query.sink.c_str(), on_sink, &query));
        if (!query.found || device->monitor_source_.empty()) return Error(kNoDevice);
        device->sink_ = query.sink;
        return std::unique_ptr<SoundOutputDevice>(std::move(device));
    }

    // The sink's own format, which capture or playback may not accept; a caller must be ready to
    // choose another.
    Expected<SoundFormat> default_format() override {
        std::optional<SampleFormat> format = from_pulse(sample_spec_.format);
        if (!format) return Error("the sound server reports an unknown sample format");
        return SoundFormat{sample_spec_.rate, sample_spec_.channels, *format};
    }

    Expected<std::unique_ptr<SoundCaptureStream>> build_loopback_capture(const SoundFormat& format,
                                                                         SoundDataCallback on_data,
                                                                         SoundErrorCallback on_error) override {
        if (!capture_format(format.sample_format)) {
            return Error("cannot capture sound as " + std::string(sample_format_name(format.sample_format)));
        }
        auto stream =
            std::make_unique<PulseCaptureStream>(connection_, format, std::move(on_data), std::move(on_error));
        // The sink's channel order is kept when the channel count is its own; otherwise the server's default.
        const pa_channel_map* map = format.channels == channel_map_.channels ? &channel_map_ : nullptr;
        // On failure the stream is destroyed here, and the callbacks moved into it with it.
        if (auto connected = stream->connect(monitor_source_, map); !connected) return connected.error();
        return std::unique_ptr<SoundCaptureStream>(std::move(stream));
    }

    Expected<std::unique_ptr<SoundPlaybackStream>> build_playback(const SoundFormat& format, SoundFillCallback on_fill,
                                                                  SoundErrorCallback on_error) override {
        if (format.sample_format != SampleFormat::F32 && format.sample_format != SampleFormat::I16) {
            return Error("cannot play sound as " + std::string(sample_format_name(format.sample_format)));
        }
        auto stream =
            std::make_unique<PulsePlaybackStream>(connection_, format, std::move(on_fill), std::move(on_error));
        const pa_channel_map* map = format.channels == channel_map_.channels ? &channel_map_ : nullptr;
        if (auto connected = stream->connect(sink_, map); !connected) return connected.error();
        return std::unique_ptr<SoundPlaybackStream>(std::move(stream));
    }

private:
    explicit PulseOutputDevice(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

    std::shared_ptr<PulseConnection> connection_;
    pa_sample_spec sample_spec_{};
    pa_channel_map channel_map_{};
    // The source that capture records from, while sink_ below is what playback writes to; both are
    // found in open.
    std::string monitor_source_;
    std::string sink_;
};

}  // namespace

Expected<std::unique_ptr<SoundOutputDevice>> default_sound_output() { return PulseOutputDevice::open(); }

}  // namespace qv::platform
