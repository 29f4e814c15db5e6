/*
 * Keeps one slot for each encoder thread, holding the sender of its frame channel and the thread
 * itself. A start hands out the sender already in the slot; otherwise it makes a channel, starts
 * the thread with a copy of the sender and fills the slot only once that worked, so a failed start
 * leaves it empty. Stopping joins the thread and then empties the slot.
 */
#include "host/video/encoder_threads.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "host/lib/worker_thread.hpp"
#include "host/video/h264_pipeline.hpp"
#include "host/video/jpeg_pipeline.hpp"

namespace qv::host {
namespace {

std::atomic<bool> refuse_starts{false};

struct StartSlot {
    std::mutex mutex;  // held through a start and a stop, so that concurrent callers wait for it
    std::optional<FrameSender> sender;
    WorkerThread thread;
};

common::Expected<FrameSender> start_once(StartSlot& slot, std::size_t capacity, const char* name, const char* failure,
                                         void (*body)(FrameSender, std::stop_token)) {
    std::lock_guard lock(slot.mutex);
    if (slot.sender) {
        return *slot.sender;
    }
    // Looked at after the slot, so a sender already there is still handed out while starts are
    // refused.
    if (refuse_starts.load()) {
        return common::Error(failure, common::Error("cannot start thread " + std::string(name),
                                                    common::Error(std::generic_category().message(EAGAIN))));
    }
    FrameSender sender(capacity);
    // The thread's copy is moved on into the body; the other one stays for the slot and the
    // caller.
    FrameSender for_thread = sender;
    auto started = WorkerThread::start(
        name, [body, for_thread](std::stop_token stop) mutable { body(std::move(for_thread), std::move(stop)); });
    if (!started) {
        return common::Error(failure, std::move(started).error());
    }
    slot.thread = std::move(*started);
    slot.sender = sender;
    return sender;
}

void stop_slot(StartSlot& slot) {
    std::lock_guard lock(slot.mutex);
    slot.thread.stop_and_join();
    // start_once takes a slot without a sender as one to start.
    slot.sender.reset();
}

// Stopped at the latest when the process ends; the host stops them itself before that.
StartSlot h264_slot;
StartSlot jpeg_slot;

}  // namespace

common::Expected<FrameSender> start_h264_thread() {
    return start_once(h264_slot, kH264ChannelCapacity, "qv-h264", "failed to start h264 thread", run_h264_pipeline);
}

common::Expected<FrameSender> start_jpeg_thread() {
    return start_once(jpeg_slot, kJpegChannelCapacity, "qv-jpeg", "failed to start jpeg thread", run_jpeg_pipeline);
}

void refuse_encoder_thread_starts(bool refuse) { refuse_starts.store(refuse); }

void stop_encoder_threads() {
    stop_slot(h264_slot);
    stop_slot(jpeg_slot);
}

}  // namespace qv::host
