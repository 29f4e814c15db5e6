// Collects what the default logger writes while a test runs.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

#include "tests/support/ring_log.hpp"

namespace qv::testing {

// Swaps the process-wide spdlog default logger for one that writes at every level into the sink
// inherited from RingLog, and puts the earlier logger back on destruction, so captures that
// overlap must end in reverse order.
class LogCapture : public qv::testing::RingLog {
public:
    LogCapture() : RingLog(256) {
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

private:
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace qv::testing
