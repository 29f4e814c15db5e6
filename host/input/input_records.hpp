// The process-wide records of viewer input that the driver thread, the local-user watcher and the
// sessions share: what viewers hold down, when they last acted and until when they wait for the
// computer's own user.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/guarded.hpp"
#include "common/wire.hpp"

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

// Absent at start and after every release.
common::Guarded<std::optional<HeldInput>>& held_input();
// Set by the local-user watcher while the computer's own user is busy with the mouse.
common::Guarded<std::optional<std::chrono::steady_clock::time_point>>& input_paused_until();
common::Guarded<std::chrono::steady_clock::time_point>& last_viewer_input();

}  // namespace qv::host
