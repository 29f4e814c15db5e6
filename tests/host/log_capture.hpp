// Collects the host's log lines during a test instead of printing them.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::host::testing {

// An object swaps spdlog's process-wide default logger for one that stores its lines, and the
// destructor puts back the logger it found. Nested objects must therefore go in reverse order of
// creation.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("test", sink_);
        // A new spdlog logger starts at info, which would drop debug lines before they reach the
        // sink.
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }

    // "level: text" for each line so far.
    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    std::vector<std::string> lines_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        }
        return out;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // base_sink already holds its own mutex here, but lines() does not take that one; this
            // second mutex keeps a reader from copying the vector while a line is added.
            std::lock_guard lock(lines_mutex);
            lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + ": " +
                            std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
        mutable std::mutex lines_mutex;
        std::vector<std::string> lines;
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace qv::host::testing
