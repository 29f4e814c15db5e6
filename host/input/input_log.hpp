#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/logging.hpp"

namespace qv::host {

// The input module's logger: the driver and the local-user watcher.
inline std::shared_ptr<spdlog::logger> input_log() {
    static auto log = common::component_logger("quorvane_host::input");
    return log;
}

}  // namespace qv::host
