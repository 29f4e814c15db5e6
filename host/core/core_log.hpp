#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/logging.hpp"

namespace qv::host {

// The session core's logger.
inline std::shared_ptr<spdlog::logger> core_log() {
    static auto log = common::component_logger("quorvane_host::core");
    return log;
}

}  // namespace qv::host
