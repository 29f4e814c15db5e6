/*
 * Passes the window's calls on to free functions of the host and of the app's hosting side, which
 * own the state. The object itself holds just the question queue: the counter shows that it
 * changed, the list gives the open questions, and an answer goes back by id. The input check is
 * worked out here from the time of the last viewer input and a fixed guard span.
 */
#include "app/shell/app_host.hpp"

#include "app/hosting/settings.hpp"
#include "host/auth/auth.hpp"
#include "host/files/files.hpp"
#include "host/input/local_user.hpp"
#include "host/privacy/privacy.hpp"
#include "host/sessions/sessions.hpp"

namespace qv::app {

namespace {

// How long a viewer's input casts doubt on the window's own events: an input 699 ms old still
// counts, one exactly 700 ms old no longer does.
constexpr std::chrono::milliseconds kInputGuard{700};

class EmbeddedAppHost final : public AppHost {
public:
    // The queue must not be null: the counter, the list and the answer call use it without a
    // check.
    explicit EmbeddedAppHost(std::shared_ptr<host::PendingQueue> questions) : questions_(std::move(questions)) {}

    host::HostStatus status() override { return host::host_status_copy(); }
    std::size_t session_count() override { return host::registered_session_count(); }
    bool full_view() override { return host::full_view(); }
    std::optional<host::SwitchBack> take_switch_back() override { return host::take_switch_back(); }
    std::uint64_t request_counter() override { return questions_->change_count(); }
    std::vector<host::PendingView> pending_requests() override { return questions_->list(); }
    // An answer names its question by id, not by its place in the list, because the queue can
    // change between listing and answering.
    void answer_pending_request(std::uint64_t id, host::PendingAnswer answer) override {
        (void)questions_->answer(id, answer);
    }
    // The host records one time for every injected viewer input, pointer moves included; both markers read it,
    // so the filter holds back a little more than clicks and keys after a remote pointer move.
    bool input_injected_recently(InputMarker) override {
        // With no recorded input the result is false, so events pass until a viewer first acts.
        // The steady clock keeps a change of the system time from stretching or cutting the span.
        const auto last = host::read_last_viewer_input();
        return last && std::chrono::steady_clock::now() - *last < kInputGuard;
    }
    std::size_t close_all_sessions() override { return host::close_all_sessions(); }

    // The app:: prefix matters here and below: without it the name would find this member, which
    // would call itself without end.
    common::Expected<void> set_full_view(bool on) override { return app::set_full_view(on); }
    common::Expected<void> set_private_apps(const std::vector<std::string>& entries) override {
        return app::set_private_apps(entries);
    }
    common::Expected<void> set_app_private(const std::string& name, bool make_private) override {
        return app::set_app_private(name, make_private);
    }
    std::vector<AppWindowRow> open_app_windows() override { return app::open_app_windows(); }
    std::vector<std::string> effective_private_apps() override { return host::effective_private_apps(); }
    common::Expected<void> set_screen_offered(std::uint64_t index, bool offered) override {
        return app::set_screen_offered(index, offered);
    }
    std::optional<ScreenPreview> shared_screen_preview(std::uint32_t max_width) override {
        return app::shared_screen_preview(max_width);
    }
    std::uint8_t password_policy() override { return static_cast<std::uint8_t>(host::password_policy()); }
    common::Expected<void> set_password_policy(unsigned index) override { return app::set_password_policy(index); }
    std::optional<std::string> new_access_code_now() override { return host::new_access_code_now(); }
    common::Expected<void> set_lan_allowed(bool allowed) override { return app::set_lan_allowed(allowed); }
    common::Expected<void> set_direct_allowed(bool allowed) override { return app::set_direct_allowed(allowed); }
    common::Expected<void> save_relay_settings(const std::string& server, const std::string& web_url,
                                               const std::string& access_key, bool use_relay) override {
        return app::save_relay_settings(server, web_url, access_key, use_relay);
    }
    std::string received_files_dir() override { return host::received_files_dir().string(); }

private:
    std::shared_ptr<host::PendingQueue> questions_;
};

}  // namespace

std::string host_error_text(const common::Error& error) { return error.full_text(); }

// The class is local to this file, so callers hold it through the interface alone.
std::unique_ptr<AppHost> make_embedded_app_host(std::shared_ptr<host::PendingQueue> questions) {
    return std::make_unique<EmbeddedAppHost>(std::move(questions));
}

}  // namespace qv::app
