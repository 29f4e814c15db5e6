/*
 * Forwards the input calls to the driver and the local-user watcher, and turns the record of held
 * input into release events that go through queue_input.
 */
#include "host/input/input.hpp"

#include "host/input/input_driver.hpp"
#include "host/input/local_user.hpp"

namespace qv::host {

std::string input_event_text(const common::InputEvent& event) { return describe_input(event); }

common::Expected<void> queue_input(common::InputEvent event) { return enqueue_input(std::move(event)); }

void release_held_input() {
    std::optional<HeldInput> held;
    {
        // The lock covers only the exchange, not the queueing. The record is left empty, so a
        // second call releases nothing.
        auto h = held_input().lock();
        held = std::exchange(*h, std::nullopt);
    }
    if (!held) return;
    for (const auto& key : held->keys) (void)queue_input(common::input::Key{key, false});
    for (auto button : held->buttons) (void)queue_input(common::input::MouseUp{button});
}

void start_local_user_watch() { start_local_user_watcher(); }

void stop_input() {
    // The watcher releases held buttons through the driver, so it ends first.
    stop_local_user_watcher();
    stop_input_driver();
}

}  // namespace qv::host
