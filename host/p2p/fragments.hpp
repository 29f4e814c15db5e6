// The direct path's fragment format: one data-channel message is one fragment, a "more" byte (0: the
// record ends here) and then up to 16,384 bytes of the record. The same at every end of the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/hex.hpp"

namespace qv::host {

inline constexpr std::size_t kFragmentPayloadMax = 16'384;
inline constexpr std::size_t kDirectRecordMax = 33'554'432;

// The fragments of one record, in order; a record of 0 bytes gives the single fragment {0}.
std::vector<common::Bytes> split_record(std::span<const std::uint8_t> record);

// Joins incoming fragments back into records.
class Reassembler {
public:
    // A whole record when this fragment ended one; none while more are to come or for an empty message.
    // Error "message too large" when the record would exceed `kDirectRecordMax`.
    common::Expected<std::optional<common::Bytes>> add(std::span<const std::uint8_t> fragment);

private:
    common::Bytes pending_;
};

}  // namespace qv::host
