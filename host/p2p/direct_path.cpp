/*
 * Starts a direct path from a session's type-erased hand-over: it fills in the real system
 * services, its own stack check and the caller's pool, then runs the overload that answers the
 * offer. A kit without a hand-over is refused with a message to the viewer.
 */
#include "host/p2p/direct_path.hpp"

#include <mutex>

#include "common/control_messages.hpp"
#include "common/async_waits.hpp"
#include "common/logging.hpp"
#include "host/lib/runtime.hpp"
#include "host/p2p/p2p_session.hpp"

namespace qv::host {

boost::asio::awaitable<void> run_p2p_session(DirectPathKit kit, common::QueueSender<std::string> outgoing,
                                             std::uint64_t session_id, std::string label, std::string offer,
                                             std::shared_ptr<boost::asio::thread_pool> blocking) {
    // The cast checks nothing, so `transport` must be null or hold a DirectPathHandover; null
    // stays null and is caught next.
    auto handover = std::static_pointer_cast<DirectPathHandover>(kit.transport);
    if (!handover) {
        common::component_logger("quorvane_host::core")
            ->info("{}: no direct connection: this session cannot move to a direct path", label);
        std::string off = common::encode_host_message(common::P2pOffMsg{});
        (void)co_await common::send(outgoing, std::move(off));
        co_return;
    }
    DirectPathPlatform platform = real_direct_path_platform();
    platform.available = checked_direct_path_stack;
    platform.blocking = std::move(blocking);
    // Moves the contents out of the shared object, so a kit serves one offer.
    co_await run_p2p_session(std::move(*handover), std::move(outgoing), session_id, std::move(label), std::move(offer),
                             std::move(platform));
}

common::Expected<void> checked_direct_path_stack() {
    static std::once_flag logged;
    auto ready = platform::webrtc_available();
    if (!ready) {
        // Each call asks the stack again and returns that result; the flag limits just the
        // logging.
        std::call_once(logged, [&ready] {
            common::component_logger("quorvane_host::p2p")
                ->error("direct connections are off: {}", ready.error().full_text());
        });
    }
    return ready;
}

}  // namespace qv::host
