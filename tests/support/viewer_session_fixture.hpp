// One registered viewer session with its outgoing queue and download channel, the received-files folder
// in the test's HOME, the test-pattern screen, input events caught instead of injected, and a scripted
// operator at a terminal of its own.
#pragma once

#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/admit_fixture.hpp"
#include "tests/support/scripted_operator.hpp"
#include "host/core/dispatch.hpp"
#include "host/core/file_requests.hpp"
#include "host/core/host_session.hpp"
#include "host/video/monitors.hpp"
#include "host/core/screens.hpp"

namespace qv::testing {

class ViewerSessionFixture : public AdmitFixture {
protected:
    void SetUp() override {
        operator_.start();
        state_options_.console = operator_.console_options();
        AdmitFixture::SetUp();
        setenv("QV_TEST_PATTERN", "1", 1);
        host::select_monitor(0);
        shared_ = home_ / "shared";
        setenv("QUORVANE_DIR", shared_.c_str(), 1);
    }

    void TearDown() override {
        session_.reset();
        out_rx_.reset();
        events_rx_.reset();
        operator_.stop();
        unsetenv("QV_TEST_PATTERN");
        unsetenv("QUORVANE_DIR");
        AdmitFixture::TearDown();
    }

    // Registers a session of the given class; with_events: it has a download channel.
    host::HostSession& open_session(host::AccessClass access = host::AccessClass::Ordinary, bool with_events = true) {
        auto [tx, rx] = common::make_bounded_queue<std::string>(64);
        out_rx_.emplace(std::move(rx));
        session_.emplace(host::new_host_session(host::register_session("Ann", "app 10.0.0.2:5000", true, access, true),
                                                host::new_send_window(false), std::move(tx), host::DirectPathKit{},
                                                context_));
        if (with_events) {
            auto [etx, erx] = common::make_bounded_queue<common::FileChunk>(4);
            events_rx_.emplace(std::move(erx));
            set_event_sender(*session_, std::move(etx));
        }
        return *session_;
    }

    // The pause after a refused screen question, for the sessions opened from now on.
    void set_screen_question_pause(std::chrono::milliseconds pause) {
        host::HostContext context = *context_;
        context.screen_question_pause = pause;
        context_ = std::make_shared<const host::HostContext>(std::move(context));
    }

    void set_permissions(host::PermissionSet p) {
        host::set_session_permissions(session_->registration.id, p);
        session_->registration.control.mark_seen();
    }

    // The next control message to the viewer, waiting for a task to send it.
    std::string next_message() {
        for (int i = 0; i < 20'000; ++i) {
            auto got = out_rx_->try_recv();
            if (got.status == common::QueueStatus::Item) return *got.item;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "no message to the viewer";
        return {};
    }

    // Nothing is queued for the viewer now (for replies that would come at once).
    bool nothing_queued() { return out_rx_->try_recv().status == common::QueueStatus::Empty; }

    std::optional<common::FileChunk> next_chunk() {
        for (int i = 0; i < 20'000; ++i) {
            auto got = events_rx_->try_recv();
            if (got.status == common::QueueStatus::Item) return std::move(*got.item);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "no file chunk";
        return std::nullopt;
    }

    std::string dispatch(const std::string& text) {
        auto r = host::dispatch_viewer_message(*session_, text);
        return r ? std::string() : r.error().full_text();
    }

    std::vector<common::InputEvent> events() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

    // The scripted operator types these answers, one per question printed.
    void operator_answers(std::vector<std::string> answers) { operator_.answer_with(std::move(answers)); }

    std::string console_text() { return operator_.console(); }

    void write_shared(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(shared_);
        std::ofstream(shared_ / name, std::ios::binary) << bytes;
    }

    std::filesystem::path shared_;
    // The desktop app's queue for the questions only its window answers; nobody answers it unless a test
    // plays the app.
    std::shared_ptr<host::PendingQueue> app_queue_ = std::make_shared<host::PendingQueue>();
    // Its input events are caught here instead of injected.
    std::shared_ptr<const host::HostContext> context_ = std::make_shared<const host::HostContext>(host::HostContext{
        host::make_console_operator(app_queue_), host::default_host_context()->tasks,
        host::default_host_context()->blocking, nullptr, [this](const common::InputEvent& e) -> common::Expected<void> {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            return {};
        }});
    std::optional<host::HostSession> session_;
    std::optional<common::QueueReceiver<std::string>> out_rx_;
    std::optional<common::QueueReceiver<common::FileChunk>> events_rx_;

private:
    ScriptedOperator operator_;
    std::mutex mutex_;
    std::vector<common::InputEvent> events_;
};

}  // namespace qv::testing
