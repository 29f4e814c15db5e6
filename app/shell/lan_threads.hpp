// The computers heard on the local network while the app runs: a listener thread reads the announcements
// and hands each over a channel to a collector thread, which keeps the shared list up to date. Both end
// when the listener cannot bind its socket (another program holds the port: the list stays empty), or when
// the object goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/pages/home_state.hpp"

namespace qv::app {

class LanThreads {
public:
    // `address` is where the listener binds ("host:port").
    LanThreads(std::shared_ptr<LanList> list, std::string_view address);
    // Stops the listener and waits for both threads.
    ~LanThreads();
    LanThreads(const LanThreads&) = delete;
    LanThreads& operator=(const LanThreads&) = delete;

    struct Channel;

private:
    std::shared_ptr<Channel> channel_;
    std::jthread collector_;
    std::jthread listener_;
};

}  // namespace qv::app
