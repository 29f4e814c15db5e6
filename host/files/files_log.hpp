#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/logging.hpp"

namespace qv::host {

// The file services' logger: uploads, downloads and listings.
inline std::shared_ptr<spdlog::logger> files_log() {
    static auto log = common::component_logger("quorvane_host::files");
    return log;
}

}  // namespace qv::host
