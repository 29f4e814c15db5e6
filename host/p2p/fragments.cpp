/*
 * Cuts records into flagged fragments and joins them again; the joiner keeps the unfinished record
 * between calls, so one instance must get a channel's fragments in the order they were cut.
 */
#include "host/p2p/fragments.hpp"

#include <algorithm>

namespace qv::host {

std::vector<common::Bytes> split_record(std::span<const std::uint8_t> record) {
    std::vector<common::Bytes> out;
    out.reserve(record.size() / kFragmentPayloadMax + 1);
    std::size_t at = 0;
    // Runs at least once, which gives an empty record its fragment. 40,000 bytes give payloads of
    // 16,384, 16,384 and 7,232 with flags 1, 1 and 0.
    do {
        const std::size_t n = std::min(kFragmentPayloadMax, record.size() - at);
        const bool more = at + n < record.size();
        common::Bytes fragment;
        fragment.reserve(n + 1);
        fragment.push_back(more ? 1 : 0);
        fragment.insert(fragment.end(), record.begin() + static_cast<std::ptrdiff_t>(at),
                        record.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.push_back(std::move(fragment));
        at += n;
    } while (at < record.size());
    return out;
}

common::Expected<std::optional<common::Bytes>> Reassembler::add(std::span<const std::uint8_t> fragment) {
    if (fragment.empty()) return std::optional<common::Bytes>{};
    const auto body = fragment.subspan(1);
    // Subtracting from the limit avoids an overflowing sum; a record of exactly the limit passes.
    if (body.size() > kDirectRecordMax - std::min(pending_.size(), kDirectRecordMax)) {
        pending_ = {};
        return common::Error("message too large");
    }
    pending_.insert(pending_.end(), body.begin(), body.end());
    if (fragment[0] != 0) return std::optional<common::Bytes>{};
    return std::optional<common::Bytes>{std::exchange(pending_, {})};
}

}  // namespace qv::host
