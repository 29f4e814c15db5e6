#pragma once

#include <string>
#include <system_error>

#include "common/error.hpp"

namespace qv::host {

// The system's text for an errno value.
inline common::Error os_error(int code) { return common::Error(std::generic_category().message(code)); }

}  // namespace qv::host
