// Any datagram is refused or read as an announcement whose texts are valid UTF-8; the listener shows its
// name with the control characters removed, which leaves valid UTF-8 without any.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/hosting/lan.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto beacon = qv::app::parse_beacon_json(text);
    if (!beacon) return 0;
    if (!qv::common::is_valid_utf8(beacon->name) || !qv::common::is_valid_utf8(beacon->fp)) std::abort();
    for (const char32_t c : qv::common::utf8_to_u32(qv::common::strip_control_chars(beacon->name))) {
        if (qv::common::is_display_control(c)) std::abort();
    }
    return 0;
}
