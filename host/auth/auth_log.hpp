#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/logging.hpp"

namespace qv::host {

// The logins' logger: the password and the device lists.
inline std::shared_ptr<spdlog::logger> auth_log() {
    static auto log = common::component_logger("quorvane_host::auth");
    return log;
}

}  // namespace qv::host
