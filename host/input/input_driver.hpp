// The input driver: every viewer's keyboard and mouse events go through one bounded queue to one thread,
// "qv-input", which applies them in arrival order through the platform's input injector. Also the records
// of what viewers hold down and of where the driver last placed the pointer.
#pragma once

#include "common/error.hpp"
#include "common/wire.hpp"
#include "host/input/input_records.hpp"
#include "host/input/pointer_records.hpp"
#include "platform/input.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::host {

inline constexpr std::size_t kMaxTextChars = 4096;
inline constexpr std::int32_t kMaxScrollNotches = 20;

// queue_input's work: hands one event to the driver without waiting. Errors: "input queue full", "input
// driver closed", "failed to start input thread". With QV_INPUT_DRY exactly "1" the event is only logged.
common::Expected<void> enqueue_input(common::InputEvent event);

// The bookkeeping after queue_input accepted a viewer's event: presses are remembered, releases forgotten.
void note_held_input(const common::InputEvent& event);

// Takes the held buttons, leaving the keys; empty when nothing is held.
std::vector<common::MouseButton> take_held_buttons();
std::optional<HeldInput> held_input_copy();

// The position the local-user watcher measures local moves from.
std::optional<PointerPosition> read_pointer_reference();
void write_pointer_reference(PointerPosition position);
// When the driver last placed the pointer.
std::optional<std::chrono::steady_clock::time_point> read_last_pointer_injection();

// input_event_text's work: the dry-run line's text of an event, e.g. MouseMove { x: 10, y: 20 }.
std::string describe_input(const common::InputEvent& event);

// Applies one event through `injector`; pointer positions are offset by the captured monitor's origin.
common::Expected<void> apply_input_event(platform::InputInjector& injector, const common::InputEvent& event);

using InjectorFactory = std::function<common::Expected<std::unique_ptr<platform::InputInjector>>()>;

// Closes the driver's queue and waits for "qv-input" to end; the next event starts a new driver.
void stop_input_driver();

// Test seams: the injector the next driver opens (empty: the platform's default display), and a reset that
// lets the running driver end and forgets the held input and pointer records.
void set_input_injector_factory_for_tests(InjectorFactory factory);
void reset_input_driver_for_tests();

}  // namespace qv::host
