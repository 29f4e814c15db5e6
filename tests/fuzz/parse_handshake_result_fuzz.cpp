#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/e2e.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto result = qv::common::parse_handshake_result(bytes);
    if (result) {
        if (size != 33 || data[0] != 0) std::abort();
    } else if (!qv::common::is_valid_utf8(result.error().text())) {
        // The refusal text is shown to the user, so it must always be valid UTF-8.
        std::abort();
    }
    return 0;
}
