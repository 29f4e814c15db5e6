// A whole native login and session in memory: the host's side is the production session
// (run_native_session) over an in-memory link; the viewer's side takes the app's own handshake with a
// password or a device token, then follows a script: its auth message and a list of control messages,
// reading one reply to each before it closes.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <variant>

#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "common/stream.hpp"
#include "host/core/native_core.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/viewer_login.hpp"
#include "tests/support/viewer_session_fixture.hpp"

namespace qv::testing {

namespace asio = boost::asio;
using common::Expected;
using common::WireMsg;

inline constexpr std::size_t kSessionMessageMax = 1'000'000;

struct HostOutcome {
    bool admitted = false;                    // the session was registered
    std::optional<host::AccessClass> access;  // its access class, as the registry showed it
    std::string error;                        // the session's error; empty when it ended normally
};

struct ViewerOutcome {
    std::vector<WireMsg> received;  // after the handshake, in order, without pictures and sound
    std::string error;
    std::optional<host::AccessClass> access;  // what the registry said while the viewer was in
    std::size_t pictures = 0;                 // video frames seen
};

// The text of a control message; a marker for any other message.
inline std::string json_text(const WireMsg& m) {
    auto* j = std::get_if<common::wire::Json>(&m);
    return j ? j->text : std::string("(not a control message)");
}

// The next message that is not a picture or sound (those flow on their own once the session runs).
inline asio::awaitable<Expected<WireMsg>> next_reply(common::ByteStream& in, common::RecordCipher& receive,
                                                     std::size_t& pictures) {
    for (;;) {
        auto msg = co_await common::read_secure_message(in, receive, kSessionMessageMax);
        if (!msg) co_return msg;
        if (std::holds_alternative<common::VideoFrame>(*msg)) ++pictures;
        if (std::holds_alternative<common::VideoFrame>(*msg) || std::holds_alternative<common::AudioChunk>(*msg)) {
            continue;
        }
        co_return msg;
    }
}

// The viewer: logs in, sends Login and its auth message, reads until the host's verdict (and the welcome
// when admitted), then sends each scripted message and reads one reply to each, and with `await_picture`
// goes on reading until a picture came; then closes its sending side and lets the host end the session.
inline asio::awaitable<ViewerOutcome> run_scripted_viewer(qv::testing::StreamEnds ends, std::string secret,
                                                          std::optional<std::string> token, std::string auth,
                                                          std::vector<std::string> script, bool await_picture = false) {
    ViewerOutcome out;
    common::ByteStream& in = *ends.reader;
    common::ByteStream& s = *ends.writer;
    auto keys = co_await qv::testing::viewer_login(in, s, std::move(secret), std::move(token), std::move(auth));
    if (!keys) {
        out.error = keys.error().full_text();
        co_return out;
    }
    for (;;) {
        auto msg = co_await next_reply(in, keys->receive, out.pictures);
        if (!msg) co_return out;
        out.received.push_back(*msg);
        if (std::holds_alternative<common::wire::Rejected>(*msg)) co_return out;
        if (std::holds_alternative<common::wire::Json>(*msg)) break;  // the welcome
    }
    if (auto views = host::session_views(); views.size() == 1) out.access = views[0].access;
    for (const std::string& line : script) {
        const WireMsg line_msg{common::wire::Json{line}};
        (void)co_await common::write_secure_message(s, keys->send, line_msg);
        auto msg = co_await next_reply(in, keys->receive, out.pictures);
        if (!msg) co_return out;
        out.received.push_back(*msg);
    }
    while (await_picture && out.pictures == 0) {
        auto msg = co_await common::read_secure_message(in, keys->receive, kSessionMessageMax);
        if (!msg) co_return out;
        if (std::holds_alternative<common::VideoFrame>(*msg)) ++out.pictures;
    }
    co_return out;  // dropping the halves closes the viewer's side
}

class LoginHarness : public ViewerSessionFixture {
protected:
    void SetUp() override {
        ViewerSessionFixture::SetUp();
        setenv("QUORVANE_PASS", "correct horse 42", 1);
        (void)host::init_password(false);
    }

    // fail_at: the link fails at that operation (see MemoryLink); link_failed_ tells whether it got there.
    std::pair<HostOutcome, ViewerOutcome> login(std::string secret, std::optional<std::string> token, std::string auth,
                                                std::vector<std::string> script = {},
                                                std::size_t fail_at = qv::testing::MemoryLink::kNever) {
        std::shared_ptr<qv::testing::MemoryLink> link;
        auto [host_end, viewer_end] = qv::testing::MemoryLink::make(link, fail_at);
        asio::io_context io;
        auto host = asio::co_spawn(
            io,
            host::run_native_session(host::ConnectionHalves{std::move(host_end.reader), std::move(host_end.writer)},
                                     "app 10.0.0.9:50000", "10.0.0.9"),
            asio::use_future);
        auto viewer = asio::co_spawn(io,
                                     run_scripted_viewer(std::move(viewer_end), std::move(secret), std::move(token),
                                                         std::move(auth), std::move(script)),
                                     asio::use_future);
        io.run();
        link_failed_ = link->failed();
        const Expected<void> result = host.get();
        ViewerOutcome seen = viewer.get();
        HostOutcome out;
        out.admitted = seen.access.has_value();
        out.access = seen.access;
        if (!result) out.error = result.error().full_text();
        return {std::move(out), std::move(seen)};
    }

    bool link_failed_ = false;
};

}  // namespace qv::testing
