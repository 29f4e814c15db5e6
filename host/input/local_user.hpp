// The local-user watcher "qv-local-user": when the person at the computer moves the mouse while viewers
// control it, viewer input waits for a moment and the buttons viewers hold are released.
#pragma once

#include "common/error.hpp"
#include "host/input/pointer_records.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace qv::host {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr auto kWatchActivePoll = std::chrono::milliseconds(8);
inline constexpr auto kWatchIdlePoll = std::chrono::milliseconds(500);
inline constexpr auto kViewerActivityWindow = std::chrono::seconds(30);
inline constexpr auto kInjectionGuard = std::chrono::milliseconds(6);
inline constexpr std::int32_t kLocalMoveDistance = 6;  // more than this on either axis is a move
inline constexpr auto kLocalMoveWindow = std::chrono::milliseconds(200);
inline constexpr auto kViewerPause = std::chrono::milliseconds(1500);

std::optional<SteadyTime> read_last_viewer_input();
void write_last_viewer_input(SteadyTime t);
std::optional<SteadyTime> read_input_paused_until();

// start_local_user_watch's work: starts the watcher thread once per process; a failed start is not tried
// again.
void start_local_user_watcher();
// Stops the watcher and waits for it; a later start runs a new one.
void stop_local_user_watcher();

// The watcher's loop, one pass at a time, with the clock, the sleep and the system pointer given.
class LocalUserWatcher {
public:
    using Cursor = std::function<common::Expected<PointerPosition>()>;
    using Clock = std::function<SteadyTime()>;
    using Sleep = std::function<void(std::chrono::steady_clock::duration)>;

    LocalUserWatcher(Cursor cursor, Clock clock, Sleep sleep)
        : cursor_(std::move(cursor)), clock_(std::move(clock)), sleep_(std::move(sleep)) {}

    void run_pass();

private:
    Cursor cursor_;
    Clock clock_;
    Sleep sleep_;
    std::deque<SteadyTime> local_moves_;
};

// Test seams: the records back to their start, and the pointer source of the watcher thread.
void reset_local_user_for_tests();
void set_local_user_cursor_for_tests(LocalUserWatcher::Cursor cursor);

}  // namespace qv::host
