/*
 * Keeps the capture origin and the last injected pointer position as process-wide values. Each has
 * its own mutex and is copied whole, so a reader never sees x from one write and y from another.
 */
#include "host/input/pointer_records.hpp"

#include <mutex>

namespace qv::host {
namespace {

std::mutex origin_mutex;
CaptureOrigin origin_record;

std::mutex pointer_mutex;
std::optional<PointerPosition> pointer_record;

}  // namespace

CaptureOrigin read_capture_origin() {
    std::lock_guard lock(origin_mutex);
    return origin_record;
}

void write_capture_origin(const CaptureOrigin& origin) {
    std::lock_guard lock(origin_mutex);
    origin_record = origin;
}

std::optional<PointerPosition> read_last_injected_pointer() {
    std::lock_guard lock(pointer_mutex);
    return pointer_record;
}

void write_last_injected_pointer(PointerPosition position) {
    std::lock_guard lock(pointer_mutex);
    pointer_record = position;
}

}  // namespace qv::host
