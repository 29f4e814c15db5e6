#include "host/video/encoder_threads.hpp"

#include <mutex>
#include <optional>

#include "common/named_thread.hpp"
#include "host/video/h264_pipeline.hpp"
#include "host/video/jpeg_pipeline.hpp"

namespace qv::host {
namespace {

struct StartSlot {
    std::mutex mutex;  // held through a start, so that concurrent callers wait for it
    std::optional<FrameSender> sender;
};

common::Expected<FrameSender> start_once(StartSlot& slot, std::size_t capacity, const char* name,
                                         const char* failure, void (*body)(FrameSender)) {
    std::lock_guard lock(slot.mutex);
    if (slot.sender) {
        return *slot.sender;
    }
    FrameSender sender(capacity);
    FrameSender for_thread = sender;
    auto started = common::start_named_thread(name, [body, for_thread]() mutable { body(std::move(for_thread)); });
    if (!started) {
        return common::Error(failure, std::move(started).error());
    }
    slot.sender = sender;
    return sender;
}

StartSlot h264_slot;
StartSlot jpeg_slot;

}  // namespace

common::Expected<FrameSender> start_h264_thread() {
    return start_once(h264_slot, h264_channel_capacity, "qv-h264", "failed to start h264 thread",
                      [](FrameSender s) { run_h264_pipeline(std::move(s)); });
}

common::Expected<FrameSender> start_jpeg_thread() {
    return start_once(jpeg_slot, jpeg_channel_capacity, "qv-jpeg", "failed to start jpeg thread",
                      [](FrameSender s) { run_jpeg_pipeline(std::move(s)); });
}

}  // namespace qv::host
