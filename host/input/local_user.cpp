/*
 * Detects pointer movement that the input driver did not cause and then sets a pause for viewers.
 * One thread repeats run_pass, which compares the system's pointer with the shared reference
 * position. Two moves close together write the pause time and queue releases for the buttons
 * viewers hold. The time of the last viewer input decides whether a pass watches closely or idles.
 */
#include "host/input/local_user.hpp"

#include "host/lib/process_slot.hpp"
#include "host/lib/worker_thread.hpp"
#include "host/input/input_records.hpp"
#include "host/input/input_driver.hpp"
#include "platform/input.hpp"
#include "host/input/input_log.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace qv::host {
namespace {

void write_input_paused_until(SteadyTime t) {
    auto record = input_paused_until().lock();
    *record = t;
}

LocalUserWatcher::Cursor system_cursor() {
    // The watcher reads the pointer through an injector of its own, opened on first need.
    auto injector = std::make_shared<std::unique_ptr<platform::InputInjector>>();
    // The shared_ptr makes the lambda copyable, as std::function requires, and lets its copies use
    // one injector. A failed open leaves it empty, so the next read tries again.
    return [injector]() -> common::Expected<PointerPosition> {
        if (!*injector) {
            auto opened = platform::open_input_injector();
            if (!opened) {
                return opened.error();
            }
            *injector = std::move(*opened);
        }
        auto at = (*injector)->pointer_position();
        if (!at) {
            return at.error();
        }
        return PointerPosition{at->x, at->y};
    };
}

}  // namespace

// The record starts at the clock's epoch, which stands for "no viewer input yet".
std::optional<SteadyTime> read_last_viewer_input() {
    auto record = last_viewer_input().lock();
    if (*record == SteadyTime{}) {
        return std::nullopt;
    }
    return *record;
}

void write_last_viewer_input(SteadyTime t) {
    auto record = last_viewer_input().lock();
    *record = t;
}

std::optional<SteadyTime> read_input_paused_until() {
    auto record = input_paused_until().lock();
    return *record;
}

LocalUserWatch::LocalUserWatch(LocalUserWatcher::Cursor cursor) : cursor_(std::move(cursor)) {}

LocalUserWatch::~LocalUserWatch() { stop(); }

void LocalUserWatch::start() {
    std::lock_guard lock(mutex_);
    if (tried_) return;
    // A failed start leaves viewers never paused; it is not tried again.
    tried_ = true;
    // The body copies the cursor source, and each thread gets its own watcher, so a restart begins
    // with no remembered moves.
    auto body = [cursor = cursor_ ? cursor_ : system_cursor()](std::stop_token stop) {
        LocalUserWatcher watcher(
            cursor, [] { return std::chrono::steady_clock::now(); },
            [&stop](std::chrono::steady_clock::duration d) { (void)sleep_unless_stopped(stop, d); });
        while (!stop.stop_requested()) {
            watcher.run_pass();
        }
    };
    if (auto started = WorkerThread::start("qv-local-user", body)) thread_ = std::move(*started);
}

void LocalUserWatch::stop() {
    std::lock_guard lock(mutex_);
    thread_.stop_and_join();
    // Clearing this is what lets start() run again, after a failed start too.
    tried_ = false;
}

std::shared_ptr<LocalUserWatch> install_local_user_watch(std::shared_ptr<LocalUserWatch> watch) {
    return process_slot<LocalUserWatch>().install(std::move(watch));
}

void start_local_user_watcher() { process_slot<LocalUserWatch>().get()->start(); }

void stop_local_user_watcher() { process_slot<LocalUserWatch>().get()->stop(); }

void LocalUserWatcher::run_pass() {
    const auto last_input = read_last_viewer_input();
    // Viewer input exactly 30 s old already counts as idle; moves seen earlier are then dropped.
    if (!last_input || clock_() - *last_input >= kViewerActivityWindow) {
        local_moves_.clear();
        sleep_(kWatchIdlePoll);
        return;
    }
    sleep_(kWatchActivePoll);
    // The reference is read before the cursor and compared again below: if it changed in between,
    // the two positions don't belong together and the pass is discarded.
    const auto reference = read_pointer_reference();
    const auto cursor = cursor_();
    if (!cursor) {
        return;
    }
    const auto injected = read_last_pointer_injection();
    const SteadyTime polled = clock_();
    // A pointer the driver placed up to 6 ms ago may explain the difference, so it is not taken
    // for a local move.
    const bool placed_recently = injected && (*injected > polled || polled - *injected <= kInjectionGuard);
    if (!reference) {
        return;
    }
    if (read_pointer_reference() != reference || placed_recently) {
        return;
    }
    // Widening to 64 bits keeps the subtraction from overflowing. From x = 100, a cursor at 106 is
    // ignored and one at 107 is a move.
    if (std::abs(static_cast<std::int64_t>(cursor->x) - reference->x) <= kLocalMoveDistance &&
        std::abs(static_cast<std::int64_t>(cursor->y) - reference->y) <= kLocalMoveDistance) {
        return;
    }
    const SteadyTime now = clock_();
    std::erase_if(local_moves_, [&](SteadyTime t) { return t <= now && now - t >= kLocalMoveWindow; });
    local_moves_.push_back(now);
    // The next move is measured from here; otherwise one displacement would count again on the
    // next pass and pass for two moves.
    write_pointer_reference(*cursor);
    if (local_moves_.size() < 2) {
        return;
    }
    local_moves_.clear();
    const auto paused = read_input_paused_until();
    // A pause still running is only extended; the log line and the button releases belong to its
    // beginning.
    const bool in_force = paused && *paused > now;
    write_input_paused_until(now + kViewerPause);
    if (in_force) {
        return;
    }
    input_log()->info("the computer's user took the mouse: viewers wait");
    for (common::MouseButton button : take_held_buttons()) {
        (void)enqueue_input(common::input::MouseUp{button});
    }
}

}  // namespace qv::host
