// The records of viewer input that the driver thread, the local-user watcher and the sessions share:
// what viewers hold down, when they last acted, until when they wait for the computer's own user, and
// where the driver last put the pointer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/guarded.hpp"
#include "common/wire.hpp"
#include "host/input/pointer_records.hpp"

namespace qv::host {

inline constexpr std::size_t kInputQueueCapacity = 512;

struct KeyCodeHash {
    std::size_t operator()(const common::KeyCode& k) const noexcept;
};

// Keys and buttons that viewers pressed and did not release.
struct HeldInput {
    std::vector<common::MouseButton> buttons;  // order of first press, each once
    std::unordered_set<common::KeyCode, KeyCodeHash> keys;
};

// One host's records. One owner per running host (HostState installs it); outside a run the process's
// own serves.
struct InputRecords {
    // Absent at start and after every release.
    common::Guarded<std::optional<HeldInput>> held;
    // Set by the local-user watcher while the computer's own user is busy with the mouse.
    common::Guarded<std::optional<std::chrono::steady_clock::time_point>> paused_until;
    // The clock's epoch stands for "no viewer input yet".
    common::Guarded<std::chrono::steady_clock::time_point> last_viewer_input;
    // The position the local-user watcher measures local moves from.
    common::Guarded<std::optional<PointerPosition>> pointer_reference;
    // When the driver last placed the pointer.
    common::Guarded<std::optional<std::chrono::steady_clock::time_point>> last_injection;
};

// Installs `records` (null: the process's own) and returns the owner it replaces.
std::shared_ptr<InputRecords> install_input_records(std::shared_ptr<InputRecords> records);

// The current owner (the installed one, else the process's own).
std::shared_ptr<InputRecords> input_records();
// Its records; callers hold them only for what they do now.
common::Guarded<std::optional<HeldInput>>& held_input();
common::Guarded<std::optional<std::chrono::steady_clock::time_point>>& input_paused_until();
common::Guarded<std::chrono::steady_clock::time_point>& last_viewer_input();

}  // namespace qv::host
