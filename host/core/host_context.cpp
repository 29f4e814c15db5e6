#include "host/core/host_context.hpp"

#include "host/lib/runtime.hpp"

namespace qv::host {

std::shared_ptr<const HostContext> default_host_context() {
    static const auto context = std::make_shared<const HostContext>(
        HostContext{make_console_operator(), task_executor(),
                    std::shared_ptr<boost::asio::thread_pool>(std::shared_ptr<void>(), &blocking_pool())});
    return context;
}

}  // namespace qv::host
