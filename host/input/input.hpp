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
#include "host/input/input_records.hpp"

namespace qv::host {

// Hands the event to the driver without waiting. Errors: "input queue full", "input driver closed".
// With QV_INPUT_DRY set to "1" it only logs the event.
common::Expected<void> queue_input(common::InputEvent event);

// The event as the dry-run log line shows it, e.g. "MouseMove { x: 10, y: 20 }".
std::string input_event_text(const common::InputEvent& event);

// Queues a release of every held key, then of every held button, and forgets them. Never fails.
void release_held_input();

// Starts the local-user watcher once; later calls do nothing until it is stopped.
void start_local_user_watch();

// Stops the local-user watcher and then the input driver "qv-input", and waits for both.
void stop_input();

}  // namespace qv::host
