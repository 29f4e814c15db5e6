// The input driver: every viewer's keyboard and mouse events go through one bounded queue to one thread,
// "qv-input", which applies them in arrival order through the platform's input injector. Also the records
// of what viewers hold down and of where the driver last placed the pointer.
#pragma once

#include "common/bounded_queue.hpp"
#include "common/error.hpp"
#include "common/wire.hpp"
#include "host/input/input_records.hpp"
#include "host/input/pointer_records.hpp"
#include "host/lib/worker_thread.hpp"
#include "platform/input.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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

// The driver thread "qv-input" and its queue, started by the first event. One owner per running host
// (HostState makes it with the injector its options name and installs it); outside a run the process's own
// serves, with the platform's injector.
class InputDriver {
public:
    // `injector` opens the driver's injector; empty: the platform's, on the default display.
    explicit InputDriver(InjectorFactory injector = {});
    InputDriver(const InputDriver&) = delete;
    InputDriver& operator=(const InputDriver&) = delete;
    ~InputDriver();

    // enqueue_input's work without the dry run.
    common::Expected<void> enqueue(common::InputEvent event);
    // Closes the queue and waits for "qv-input" to end; the next event starts a new driver.
    void stop();

private:
    common::Expected<void> start_thread();

    const InjectorFactory injector_;
    // Held through a start and a stop, so that concurrent first callers wait for the one start.
    std::mutex mutex_;
    std::optional<common::QueueSender<common::InputEvent>> sender_;
    WorkerThread thread_;
};

// Installs `driver` (null: the process's own) and returns the owner it replaces.
std::shared_ptr<InputDriver> install_input_driver(std::shared_ptr<InputDriver> driver);

// Stops the current driver (InputDriver::stop).
void stop_input_driver();

}  // namespace qv::host
