// Collects what one component's logger ("quorvane_host::p2p") writes while a test runs, at every level.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/logging.hpp"

namespace qv::testing {

class ComponentLog {
public:
    explicit ComponentLog(const std::string& component)
        : logger_(common::component_logger(component)),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)),
          level_(logger_->level()) {
        sink_->set_pattern("%l %v");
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

    // Lines as "{level} {text}", e.g. "debug direct path closed".
    std::vector<std::string> lines() const {
        std::vector<std::string> out = sink_->last_formatted();
        for (std::string& line : out) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        return out;
    }
    std::size_t count(const std::string& line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum level_;
};

}  // namespace qv::testing
