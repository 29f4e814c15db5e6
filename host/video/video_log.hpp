#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/logging.hpp"

namespace qv::host {

// The video module's logger: settings and the picture pipelines.
inline std::shared_ptr<spdlog::logger> video_log() {
    static auto log = common::component_logger("quorvane_host::video");
    return log;
}

}  // namespace qv::host
