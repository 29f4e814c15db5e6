/*
 * Starts detached threads that name themselves before running their body, and uses an atomic flag
 * to let only one caller at a time start a piece of work.
 */
#include "common/named_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

namespace qv::common {

std::string thread_name_for(std::string_view name) {
    if (name.size() <= kMaxThreadName) {
        return std::string(name);
    }
    // `name[end]` is the first byte dropped. With 14 ASCII letters and a two-byte character, byte
    // 15 is a continuation byte, so the cut moves back to 14.
    std::size_t end = kMaxThreadName;
    // Back off over UTF-8 continuation bytes so that the cut falls between characters.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(name.substr(0, end));
}

Expected<void> start_named_thread(std::string_view name, std::function<void()> body) {
    std::string short_name = thread_name_for(name);
    try {
        std::thread([short_name, body = std::move(body)] {
            pthread_setname_np(pthread_self(), short_name.c_str());
            // An exception that escapes `body` ends the process.
            body();
        }).detach();
    } catch (const std::system_error& e) {
        return Error("cannot start thread " + std::string(name), Error(e.code().message()));
    }
    return {};
}

Expected<bool> start_once(std::atomic<bool>& running, const std::function<Expected<void>()>& start) {
    // `exchange` returns the old value, so only the caller that changed false to true goes on.
    if (running.exchange(true, std::memory_order_acq_rel)) {
        return false;
    }
    Expected<void> started = start();
    if (!started) {
        running.store(false, std::memory_order_release);
        return std::move(started).error();
    }
    return true;
}

Expected<bool> start_named_thread_once(std::atomic<bool>& running, std::string_view name, std::function<void()> body) {
    // Capturing by reference works because `start_once` calls this at most once, before it
    // returns.
    return start_once(running, [&] { return start_named_thread(name, std::move(body)); });
}

}  // namespace qv::common
