// The two encoder threads, "qv-h264" and "qv-jpeg": each is started by the first session that needs its
// stream and then runs until the host stops the encoders, publishing on its frame channel.
#pragma once

#include "common/error.hpp"
#include "host/video/video_frames.hpp"

namespace qv::host {

// The sending side of the H.264 frame channel; the first call makes the channel and starts "qv-h264".
// Subscribe to it for a receiver. Error: "failed to start h264 thread" with the system's cause; the
// next call tries again.
common::Expected<FrameSender> start_h264_thread();

// The same for the JPEG frame channel and "qv-jpeg" ("failed to start jpeg thread").
common::Expected<FrameSender> start_jpeg_thread();

// Stops both encoder threads and waits for them; their frame channels close once their receivers are
// gone. A later start makes new channels and threads.
void stop_encoder_threads();

// Tests: while set, a start that would make a thread fails as when the system refuses new threads.
void refuse_encoder_thread_starts(bool refuse);

}  // namespace qv::host
