/*
 * Keeps pending notifications in the counter of a non-blocking eventfd: notify adds one, take
 * reads the counter, which resets it to zero, and wait alternates take with poll until a deadline.
 */
#include "platform/wake_signal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace qv::platform {

WakeSignal::WakeSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) close(fd_);
}

void WakeSignal::notify() {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    // A full counter (never in practice) is already readable.
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

bool WakeSignal::take() {
    if (fd_ < 0) return false;
    std::uint64_t count = 0;
    return read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

bool WakeSignal::wait(std::chrono::milliseconds timeout) {
    if (fd_ < 0) {
        std::this_thread::sleep_for(timeout);
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (take()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // The cast cuts off part milliseconds, so one is added: with 4.7 ms left, poll gets 5 and
        // not 4. A signal that interrupts it only starts another round.
        const int ready = poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace qv::platform
