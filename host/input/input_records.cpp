/*
 * Gives access to the shared input records through the process slot and hashes key codes for the
 * held-key set. Each accessor looks up the current owner anew, so after an install it reaches the
 * new records.
 */
#include "host/input/input_records.hpp"

#include <functional>

#include "host/lib/process_slot.hpp"

namespace qv::host {

std::size_t KeyCodeHash::operator()(const common::KeyCode& k) const noexcept {
    // For keys other than Char, ch counts as 0, so whatever it holds cannot change their hash.
    const std::uint64_t ch = k.key == common::NamedKey::Char ? k.ch : 0;
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.key) << 32 | ch);
}

std::shared_ptr<InputRecords> install_input_records(std::shared_ptr<InputRecords> records) {
    return process_slot<InputRecords>().install(std::move(records));
}

std::shared_ptr<InputRecords> input_records() { return process_slot<InputRecords>().get(); }

common::Guarded<std::optional<HeldInput>>& held_input() { return process_slot<InputRecords>().get()->held; }

common::Guarded<std::optional<std::chrono::steady_clock::time_point>>& input_paused_until() {
    return process_slot<InputRecords>().get()->paused_until;
}

common::Guarded<std::chrono::steady_clock::time_point>& last_viewer_input() {
    return process_slot<InputRecords>().get()->last_viewer_input;
}

}  // namespace qv::host
