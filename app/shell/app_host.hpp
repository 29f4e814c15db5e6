// The embedded host as the main window sees it: copies of the host's records taken under their locks, and
// plain calls that change it and return at once. The window reaches the host only through this seam; the
// real one calls host/, tests use an in-memory one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/hosting/input_markers.hpp"
#include "common/error.hpp"
#include "host/approval/pending.hpp"
#include "host/core/switch_back.hpp"
#include "host/status/status.hpp"

namespace qv::app {

class AppHost {
public:
    virtual ~AppHost() = default;
    virtual host::HostStatus status() = 0;
    virtual std::size_t session_count() = 0;
    virtual bool full_view() = 0;
    virtual std::optional<host::SwitchBack> take_switch_back() = 0;
    virtual std::uint64_t request_counter() = 0;
    virtual std::vector<host::PendingView> pending_requests() = 0;
    virtual void answer_pending_request(std::uint64_t id, host::PendingAnswer answer) = 0;
    // True while less than 0.7 s have passed since the host injected a viewer's input of that kind.
    virtual bool input_injected_recently(InputMarker marker) = 0;
    // Tells every session to end; the number of sessions there were.
    virtual std::size_t close_all_sessions() = 0;
};

// The text the host thread stores when the embedded host fails: the error and each cause after ": ".
std::string host_error_text(const common::Error& error);

// The process's running host, whose questions go to `questions` (app_host_embedded.cpp, over the hosting
// side).
std::unique_ptr<AppHost> make_embedded_app_host(std::shared_ptr<host::PendingQueue> questions);

}  // namespace qv::app
