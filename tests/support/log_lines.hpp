// The captured log lines that begin with a text.
#pragma once

#include "tests/support/ring_log.hpp"

#include <string>
#include <vector>

namespace qv::testing {

inline std::vector<std::string> lines_starting(const RingLog& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
}

}  // namespace qv::testing
