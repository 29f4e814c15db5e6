#include "host/input/input.hpp"

#include "host/input/input_driver.hpp"
#include "host/input/local_user.hpp"

namespace qv::host {

std::size_t KeyCodeHash::operator()(const common::KeyCode& k) const noexcept {
    const std::uint64_t ch = k.key == common::NamedKey::Char ? k.ch : 0;
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.key) << 32 | ch);
}

std::string input_event_text(const common::InputEvent& event) { return describe_input(event); }

common::Expected<void> queue_input(common::InputEvent event) { return enqueue_input(std::move(event)); }

Locked<std::optional<HeldInput>>& held_input() {
    static Locked<std::optional<HeldInput>> held;
    return held;
}

Locked<std::optional<std::chrono::steady_clock::time_point>>& input_paused_until() {
    static Locked<std::optional<std::chrono::steady_clock::time_point>> until;
    return until;
}

Locked<std::chrono::steady_clock::time_point>& last_viewer_input() {
    static Locked<std::chrono::steady_clock::time_point> last;
    return last;
}

void release_held_input() {
    std::optional<HeldInput> held;
    {
        auto& h = held_input();
        std::lock_guard lock(h.mutex);
        held = std::exchange(h.value, std::nullopt);
    }
    if (!held) return;
    for (const auto& key : held->keys) (void)queue_input(common::input::Key{key, false});
    for (auto button : held->buttons) (void)queue_input(common::input::MouseUp{button});
}

void start_local_user_watch() { start_local_user_watcher(); }

}  // namespace qv::host
