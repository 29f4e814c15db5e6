#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/logging.hpp"

namespace qv::host {

// The network front's logger: the listener, the relay link and the sessions it starts.
inline std::shared_ptr<spdlog::logger> server_log() {
    static auto log = common::component_logger("quorvane_host::server");
    return log;
}

}  // namespace qv::host
