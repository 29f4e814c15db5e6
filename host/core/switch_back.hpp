// The switch-back slot: where an accepted switch of sides leaves the address the desktop app connects to.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::host {

// Where the desktop app connects after its user accepted switching sides.
struct SwitchBack {
    std::string computer_id;   // 9 ASCII digits
    std::string switch_token;  // 64 characters
    std::string label;
    friend bool operator==(const SwitchBack&, const SwitchBack&) = default;
};

// The record of the last accepted switch of sides, until the desktop app takes it. One owner per running
// host (HostState installs it); outside a run the process's own serves.
class SwitchBackSlot {
public:
    void put(SwitchBack record);
    std::optional<SwitchBack> take();

private:
    std::mutex mutex_;
    std::optional<SwitchBack> record_;
};

// Installs `slot` (null: the process's own) and returns the owner it replaces.
std::shared_ptr<SwitchBackSlot> install_switch_back_slot(std::shared_ptr<SwitchBackSlot> slot);

// Takes the current slot's record, leaving it empty (the desktop app's window, once per frame).
std::optional<SwitchBack> take_switch_back();

}  // namespace qv::host
