// Viewer input for the computer: one bounded queue from every session to the input driver thread
// "qv-input", and the process-wide records of what viewers hold down and when they last acted.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "common/guarded.hpp"
#include "common/wire.hpp"

namespace qv::host {

inline constexpr std::size_t input_queue_capacity = 512;

// Hands the event to the driver without waiting. Errors: "input queue full", "input driver closed".
// With QV_INPUT_DRY set to "1" it only logs the event.
common::Expected<void> queue_input(common::InputEvent event);

// The event as the dry-run log line shows it, e.g. "MouseMove { x: 10, y: 20 }".
std::string input_event_text(const common::InputEvent& event);

struct KeyCodeHash {
    std::size_t operator()(const common::KeyCode& k) const noexcept;
};

// Keys and buttons that viewers pressed and did not release.
struct HeldInput {
    std::vector<common::MouseButton> buttons;  // order of first press, each once
    std::unordered_set<common::KeyCode, KeyCodeHash> keys;
};

// Absent at start and after every release.
common::Guarded<std::optional<HeldInput>>& held_input();
// Set by the local-user watcher while the computer's own user is busy with the mouse.
common::Guarded<std::optional<std::chrono::steady_clock::time_point>>& input_paused_until();
common::Guarded<std::chrono::steady_clock::time_point>& last_viewer_input();

// Queues a release of every held key, then of every held button, and forgets them. Never fails.
void release_held_input();

// Starts the local-user watcher once; later calls do nothing until it is stopped.
void start_local_user_watch();

// Stops the input driver "qv-input" and the local-user watcher and waits for both.
void stop_input();

}  // namespace qv::host
