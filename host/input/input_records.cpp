#include "host/input/input_records.hpp"

#include <functional>

namespace qv::host {

std::size_t KeyCodeHash::operator()(const common::KeyCode& k) const noexcept {
    const std::uint64_t ch = k.key == common::NamedKey::Char ? k.ch : 0;
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.key) << 32 | ch);
}

common::Guarded<std::optional<HeldInput>>& held_input() {
    static common::Guarded<std::optional<HeldInput>> held;
    return held;
}

common::Guarded<std::optional<std::chrono::steady_clock::time_point>>& input_paused_until() {
    static common::Guarded<std::optional<std::chrono::steady_clock::time_point>> until;
    return until;
}

common::Guarded<std::chrono::steady_clock::time_point>& last_viewer_input() {
    static common::Guarded<std::chrono::steady_clock::time_point> last;
    return last;
}

}  // namespace qv::host
