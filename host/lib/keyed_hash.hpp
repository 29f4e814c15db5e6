// Tables keyed by ids that come from viewers: the hash is keyed once per process at random, so a viewer
// cannot choose ids that collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace qv::host {

struct RandomKeyedHash {
    std::size_t operator()(std::uint64_t key) const noexcept;
};

template <class Value>
using ViewerIdMap = std::unordered_map<std::uint64_t, Value, RandomKeyedHash>;

}  // namespace qv::host
