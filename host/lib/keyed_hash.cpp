/*
 * Hashes 64-bit ids by mixing in a random seed.
 */
#include "host/lib/keyed_hash.hpp"

#include "common/random.hpp"

namespace qv::host {

std::size_t RandomKeyedHash::operator()(std::uint64_t key) const noexcept {
    // Drawn on first use and then fixed: if it changed, existing map entries could no longer be
    // found.
    static const std::uint64_t seed = std::uint64_t{common::random_u32()} << 32 | std::uint64_t{common::random_u32()};
    // splitmix64's finaliser over the keyed id.
    std::uint64_t z = key ^ seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(z ^ (z >> 31));
}

}  // namespace qv::host
