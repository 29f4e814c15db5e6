// What a running host hands to its listener, its sessions and their tasks: the operator who answers the
// host's questions, the executor of background tasks, the pool of blocking steps, the connections it
// serves (which its end shuts and waits for), where the viewers' input events go and how long a viewer
// waits after a refused screen question. The start-up
// (run_host) makes one and owns what is in it; a session made without a host around it (tests, tools)
// gets the default one: the console operator and the process's own pools.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "common/error.hpp"
#include "common/wire.hpp"
#include "host/approval/operator.hpp"
#include "host/lib/open_connections.hpp"

namespace qv::host {

// After a refused screen question the viewer may not ask about screens again for this long.
inline constexpr auto kScreenQuestionPause = std::chrono::seconds(20);

struct HostContext {
    std::shared_ptr<Operator> questions;
    boost::asio::any_io_executor tasks;
    std::shared_ptr<boost::asio::thread_pool> blocking;  // never null in a context handed out
    std::shared_ptr<OpenConnections> connections{};      // null: nobody waits for them
    // Takes each viewer input event that passed the checks; empty: the input driver.
    std::function<common::Expected<void>(const common::InputEvent&)> input_sink{};
    std::chrono::milliseconds screen_question_pause = kScreenQuestionPause;
};

std::shared_ptr<const HostContext> default_host_context();

}  // namespace qv::host
