// A fixture for tests of running sessions: registered sessions with their outgoing queues, and a way to
// run one wait of the session loop to its end.
#pragma once

#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/core/host_session.hpp"
#include "host/core/session_loop.hpp"
#include "tests/support/host_fixture.hpp"

namespace qv::testing {

struct TestSession {
    host::HostSession session;
    common::QueueReceiver<std::string> outgoing;
};

class SessionFixture : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        for (const char* v : kSessionVars) unsetenv(v);
        setenv("QV_INPUT_DRY", "1", 1);
        setenv("QV_TEST_PATTERN", "1", 1);
    }
    void TearDown() override {
        for (const char* v : kSessionVars) unsetenv(v);
        HostFixture::TearDown();
    }

    static TestSession make_session(host::AccessClass access = host::AccessClass::Ordinary,
                                    std::string_view label = "viewer") {
        host::SessionHandle reg = host::register_session(label, "127.0.0.1:5000", true, access, false);
        auto [sender, receiver] = common::make_bounded_queue<std::string>(64);
        return TestSession{host::new_host_session(std::move(reg), host::new_send_window(false), std::move(sender), {}),
                           std::move(receiver)};
    }

    // Runs one wait of the session loop to its end.
    static host::CoreEvent next_event(host::HostSession& session) {
        boost::asio::io_context context;
        std::optional<host::CoreEvent> out;
        boost::asio::co_spawn(context, host::run_session_core(session),
                              [&out](std::exception_ptr e, host::CoreEvent event) {
                                  if (e) std::rethrow_exception(e);
                                  out = std::move(event);
                              });
        context.run();
        return std::move(*out);
    }

    // The text of a SendText event; empty for any other event.
    static std::string sent_text(const host::CoreEvent& event) {
        const auto* text = std::get_if<host::core_event::SendText>(&event);
        return text ? text->text : std::string();
    }

    static constexpr const char* kSessionVars[] = {"QV_INPUT_DRY", "QV_TEST_PATTERN", "QV_TEST_TONE", "QUORVANE_DIR",
                                                   "QV_MAX_FILE_BYTES"};
};

}  // namespace qv::testing
