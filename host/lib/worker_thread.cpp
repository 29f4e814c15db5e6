/*
 * Starts a named jthread around a body and ends it by stop request and join, or by join alone;
 * sleep_unless_stopped() lets a body pause without delaying that stop.
 */
#include "host/lib/worker_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>

#include "common/named_thread.hpp"

namespace qv::host {

common::Expected<WorkerThread> WorkerThread::start(std::string_view name, std::function<void(std::stop_token)> body) {
    WorkerThread worker;
    std::string short_name = common::thread_name_for(name);
    try {
        // The lambda accepts a stop_token, so jthread passes in its own and request_stop() reaches
        // the body.
        worker.thread_ = std::jthread([short_name, body = std::move(body)](std::stop_token stop) {
            pthread_setname_np(pthread_self(), short_name.c_str());
            body(std::move(stop));
        });
    } catch (const std::system_error& e) {
        return common::Error("cannot start thread " + std::string(name), common::Error(e.code().message()));
    }
    return worker;
}

void WorkerThread::stop_and_join() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // a body that drops its own owner cannot wait for itself
        return;
    }
    thread_.join();
}

void WorkerThread::join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    thread_.join();
}

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::steady_clock::duration d) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wakeup does not cut the sleep: the timeout or a
    // stop ends it, and a stop requested earlier returns at once.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace qv::host
