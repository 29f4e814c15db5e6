// Operating-system threads with a name (shown by ps, top and debuggers), and threads that run at most once
// at a time under a process-wide flag.
#pragma once

#include "common/error.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace qv::common {

// The longest thread name the system keeps, in bytes.
inline constexpr std::size_t kMaxThreadName = 15;

// `name` cut to `kMaxThreadName` bytes, without splitting a UTF-8 character.
std::string thread_name_for(std::string_view name);

// Starts a detached thread that takes the name (cut as above) and runs `body`.
// Error: "cannot start thread {name}" with the system's cause.
Expected<void> start_named_thread(std::string_view name, std::function<void()> body);

// Runs `start` unless `running` is already set. `running` is set first, so that of several callers at once
// exactly one starts; when `start` fails it is cleared again, so that a later call retries. Gives true when
// this call started, false when it was running already.
Expected<bool> start_once(std::atomic<bool>& running, const std::function<Expected<void>()>& start);

// `start_named_thread` under `start_once`. The thread owns `running` once started: it clears it when it ends
// (or, if it may end and start over, as its own stopping rule says).
Expected<bool> start_named_thread_once(std::atomic<bool>& running, std::string_view name, std::function<void()> body);

}  // namespace qv::common
