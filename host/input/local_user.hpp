// The local-user watcher "qv-local-user": when the person at the computer moves the mouse while viewers
// control it, viewer input waits for a moment and the buttons viewers hold are released.
#pragma once

#include "common/error.hpp"
#include "host/input/pointer_records.hpp"
#include "host/lib/worker_thread.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

// The watcher thread "qv-local-user". One owner per running host (HostState makes it with the pointer
// source its options name and installs it); outside a run the process's own serves, reading the system's
// pointer.
class LocalUserWatch {
public:
    // `cursor` reads the pointer; empty: the system's, through an input injector of the watcher's own.
    explicit LocalUserWatch(LocalUserWatcher::Cursor cursor = {});
    LocalUserWatch(const LocalUserWatch&) = delete;
    LocalUserWatch& operator=(const LocalUserWatch&) = delete;
    ~LocalUserWatch();

    // Starts the thread once; a failed start is not tried again until a stop.
    void start();
    // Stops the thread and waits for it; a later start runs a new one.
    void stop();

private:
    const LocalUserWatcher::Cursor cursor_;
    std::mutex mutex_;
    bool tried_ = false;
    WorkerThread thread_;
};

// Installs `watch` (null: the process's own) and returns the owner it replaces.
std::shared_ptr<LocalUserWatch> install_local_user_watch(std::shared_ptr<LocalUserWatch> watch);

// The current owner's start (start_local_user_watch's work) and stop.
void start_local_user_watcher();
void stop_local_user_watcher();

}  // namespace qv::host
