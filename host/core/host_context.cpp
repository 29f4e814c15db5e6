/*
 * Builds the default host context on first use and shares that one afterwards.
 */
#include "host/core/host_context.hpp"

#include "host/lib/runtime.hpp"

namespace qv::host {

std::shared_ptr<const HostContext> default_host_context() {
    // The pool pointer has an empty owner, so dropping it does not destroy the process's pool.
    static const auto context = std::make_shared<const HostContext>(
        HostContext{.questions = make_console_operator(),
                    .tasks = task_executor(),
                    .blocking = std::shared_ptr<boost::asio::thread_pool>(std::shared_ptr<void>(), &blocking_pool())});
    return context;
}

}  // namespace qv::host
