#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/logging.hpp"

namespace qv::host {

// The sound module's logger: capture, encoding and the feed.
inline std::shared_ptr<spdlog::logger> audio_log() {
    static auto log = common::component_logger("quorvane_host::audio");
    return log;
}

}  // namespace qv::host
