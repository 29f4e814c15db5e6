// Collects what one component's logger ("quorvane_host::p2p") writes while a test runs, at every level.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "common/logging.hpp"
#include "tests/support/ring_log.hpp"

namespace qv::testing {

// Adds its own sink to the component's logger and lowers the level to trace, then on destruction
// takes that sink out again and puts the earlier level back, so the logger is left as it was
// found.
class ComponentLog : public RingLog {
public:
    explicit ComponentLog(const std::string& component)
        : RingLog(512), logger_(common::component_logger(component)), level_(logger_->level()) {
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::trace);
    }
    ~ComponentLog() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(level_);
    }
    ComponentLog(const ComponentLog&) = delete;
    ComponentLog& operator=(const ComponentLog&) = delete;

private:
    // Must stay declared before level_, whose initialiser reads the level from this logger.
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum level_;
};

}  // namespace qv::testing
