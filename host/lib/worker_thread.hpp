// The host's worker threads as owned objects: a named thread that can be asked to stop and is joined
// by its owner, so that an embedding program ends with none of them still running.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/error.hpp"

namespace qv::host {

class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(WorkerThread&&) noexcept = default;
    WorkerThread& operator=(WorkerThread&& other) noexcept {
        stop_and_join();
        thread_ = std::move(other.thread_);
        return *this;
    }
    ~WorkerThread() { stop_and_join(); }

    // Starts `body` on a thread with the name (cut to what the system keeps); the body ends when its
    // stop token says so. Error: "cannot start thread {name}" with the system's cause.
    static common::Expected<WorkerThread> start(std::string_view name, std::function<void(std::stop_token)> body);

    bool joinable() const { return thread_.joinable(); }
    void request_stop() { thread_.request_stop(); }
    // Asks the body to stop and waits for it; nothing when no thread runs.
    void stop_and_join();
    // Waits for a body that ends by itself.
    void join();

private:
    std::jthread thread_;
};

// Sleeps for `d` unless a stop is requested first; false when the sleep was cut by the stop.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::steady_clock::duration d);

}  // namespace qv::host
