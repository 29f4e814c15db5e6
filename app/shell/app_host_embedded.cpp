#include "app/hosting/host_status.hpp"
#include "app/hosting/input_markers.hpp"
#include "app/shell/app_host.hpp"
#include "host/privacy/privacy.hpp"
#include "host/sessions/sessions.hpp"
#include "host/status/status.hpp"

namespace qv::app {

namespace {

class EmbeddedAppHost final : public AppHost {
public:
    explicit EmbeddedAppHost(std::shared_ptr<host::PendingQueue> questions) : questions_(std::move(questions)) {}

    // With the number of trusted devices, which the shared record does not keep.
    host::HostStatus status() override { return host_status_snapshot(*host::status_board()); }
    std::size_t session_count() override { return host::registered_session_count(); }
    bool full_view() override { return host::full_view(); }
    std::optional<host::SwitchBack> take_switch_back() override { return host::take_switch_back(); }
    std::uint64_t request_counter() override { return questions_->change_count(); }
    std::vector<host::PendingView> pending_requests() override { return questions_->list(); }
    void answer_pending_request(std::uint64_t id, host::PendingAnswer answer) override {
        (void)questions_->answer(id, answer);
    }
    // The marks of clicks, wheel steps and keys; a remote pointer move marks nothing.
    bool input_injected_recently(InputMarker marker) override { return app::input_injected_recently(marker); }
    std::size_t close_all_sessions() override { return host::close_all_sessions(); }

private:
    std::shared_ptr<host::PendingQueue> questions_;
};

}  // namespace

std::unique_ptr<AppHost> make_embedded_app_host(std::shared_ptr<host::PendingQueue> questions) {
    return std::make_unique<EmbeddedAppHost>(std::move(questions));
}

}  // namespace qv::app
