#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/logging.hpp"

namespace qv::host {

// The web server's and the browser sessions' logger.
inline std::shared_ptr<spdlog::logger> web_log() {
    static auto log = common::component_logger("quorvane_host::web");
    return log;
}

}  // namespace qv::host
