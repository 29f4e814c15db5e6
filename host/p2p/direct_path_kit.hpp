// What a session's carrier leaves for the direct path: the carrier's hand-over, which the session only
// moves, whole, to the first accepted direct-path offer.
#pragma once

#include <memory>

namespace qv::host {

// What the session front-end gives the direct-path task.
struct DirectPathKit {
    std::shared_ptr<void> transport;
};

}  // namespace qv::host
