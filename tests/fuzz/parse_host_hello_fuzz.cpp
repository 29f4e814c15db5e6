#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/e2e.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto hello = qv::common::parse_host_hello(bytes);
    if (hello) {
        // Anything accepted is a whole hello with a sane cost.
        if (size != qv::common::kHelloSize || hello->iterations < 10'000 || hello->iterations > 5'000'000) std::abort();
        // The viewer's step must refuse or accept a hostile key without trouble; keep the cost
        // down by only running it at the lowest count.
        if (hello->iterations == 10'000) (void)qv::common::run_client_handshake(bytes, "fuzz");
    } else if (hello.error().text().empty()) {
        std::abort();
    }
    return 0;
}
