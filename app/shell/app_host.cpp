#include "app/shell/app_host.hpp"

#include "host/input/local_user.hpp"
#include "host/privacy/privacy.hpp"
#include "host/server/program.hpp"
#include "host/sessions/sessions.hpp"

namespace qv::app {

namespace {

constexpr std::chrono::milliseconds kInputGuard{700};

class EmbeddedAppHost final : public AppHost {
public:
    explicit EmbeddedAppHost(std::shared_ptr<host::PendingQueue> questions) : questions_(std::move(questions)) {}

    host::HostStatus status() override { return host::host_status_copy(); }
    std::size_t session_count() override { return host::registered_session_count(); }
    bool full_view() override { return host::full_view(); }
    std::optional<host::SwitchBack> take_switch_back() override { return host::take_switch_back(); }
    std::uint64_t request_counter() override { return questions_->change_count(); }
    std::vector<host::PendingView> pending_requests() override { return questions_->list(); }
    void answer_pending_request(std::uint64_t id, host::PendingAnswer answer) override {
        (void)questions_->answer(id, answer);
    }
    // The host records one time for every injected viewer input, pointer moves included; both markers read it,
    // so the filter holds back a little more than clicks and keys after a remote pointer move.
    bool input_injected_recently(InputMarker) override {
        const auto last = host::read_last_viewer_input();
        return last && std::chrono::steady_clock::now() - *last < kInputGuard;
    }
    std::size_t close_all_sessions() override { return host::close_all_sessions(); }
    std::vector<TrustedDeviceRow> trusted_devices() override { return trusted_devices_for_ui(); }
    std::vector<BlockedDeviceRow> blocked_devices() override { return blocked_devices_for_ui(); }
    bool forget_trusted_device(std::string_view hash) override { return app::forget_trusted_device(hash); }
    bool mark_own_device(std::string_view hash, bool own) override { return app::mark_own_device(hash, own); }
    bool block_trusted_device(std::string_view hash) override { return app::block_trusted_device(hash); }
    bool unblock_device(std::string_view handle) override { return app::unblock_device(handle); }
    std::size_t forget_trusted_devices() override { return host::forget_trusted_devices(); }
    std::vector<host::RecentSession> recent_sessions() override { return host::recent_sessions_for_ui(); }
    void clear_recent_sessions() override { host::clear_recent_sessions(); }

private:
    std::shared_ptr<host::PendingQueue> questions_;
};

}  // namespace

std::string host_error_text(const common::Error& error) { return error.full_text(); }

std::unique_ptr<AppHost> make_embedded_app_host(std::shared_ptr<host::PendingQueue> questions) {
    return std::make_unique<EmbeddedAppHost>(std::move(questions));
}

}  // namespace qv::app
