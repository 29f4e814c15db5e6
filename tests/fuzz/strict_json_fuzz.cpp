// Any input is refused or read as a value that the compact writer writes back to text read as the same
// value; the strict reader never accepts what the plain one refuses, nor text nested past the limit; the
// reader of replies, at the same limit, reads exactly what the plain one reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto strict = qv::common::parse_strict_json(text);
    auto plain = qv::common::parse_json(text);
    if (strict && !plain) std::abort();
    if (strict && *strict != *plain) std::abort();
    auto peer = qv::common::parse_peer_json(text, qv::common::kMaxJsonDepth);
    if (peer.has_value() != plain.has_value() || (peer && *peer != *plain)) std::abort();
    for (const auto* value : {strict ? &*strict : nullptr, plain ? &*plain : nullptr}) {
        if (!value) continue;
        if (!qv::common::json_nesting_within(text, qv::common::kMaxJsonDepth)) std::abort();
        const std::string written = qv::common::compact_json(*value);
        auto again = qv::common::parse_strict_json(written);
        if (!again || *again != *value) std::abort();
        if (qv::common::compact_json(*again) != written) std::abort();
    }
    return 0;
}
