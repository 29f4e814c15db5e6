// A ring of formatted log lines ("{level} {text}") that a test reads back; the log captures attach it to
// the logger they watch.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qv::testing {

class RingLog {
public:
    explicit RingLog(std::size_t capacity) : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)) {
        sink_->set_pattern("%l %v");
    }

    // Lines as "{level} {text}", e.g. "info video quality: sharp".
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

protected:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace qv::testing
