// Any input either is refused or decodes to a message that encodes back to exactly the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/rv_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    auto msg = qv::common::decode_rv_msg(input);
    if (!msg) return 0;
    qv::common::Bytes again = qv::common::encode_rv_msg(*msg);
    if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) std::abort();
    return 0;
}
