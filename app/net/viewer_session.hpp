// A whole viewer session over a stream that leads to the host: the login, then the session loop, which
// runs the writer and reader, decodes pictures, stores downloads and applies the host's control messages,
// until the user stops it, the host ends it or the connection goes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "app/net/login.hpp"
#include "app/net/session_tasks.hpp"
#include "app/net/viewer_shared.hpp"
#include "common/error.hpp"
#include "common/stream.hpp"

namespace qv::app {

// Durations of the loop, replaceable in tests.
struct SessionOptions {
    LoginOptions login;
    WriterPeriods writer;
    Clock::duration silence_tick = std::chrono::seconds(2);
    Clock::duration silence_limit = std::chrono::seconds(15);
};

struct ViewerConnection {
    std::unique_ptr<common::ByteStream> reader;
    std::unique_ptr<common::ByteStream> writer;
    std::string password;
    StopReceiver stop;
    ViewerSharedPtr shared;
    OutgoingReceiver outgoing;
};

// Success when the session was accepted and has since ended (the reason stands in `status_text`), or when
// the user stopped it during the login; otherwise the error.
boost::asio::awaitable<common::Expected<void>> run_viewer_session(ViewerConnection connection,
                                                                  boost::asio::thread_pool& blocking,
                                                                  SessionOptions options = {});

// Applies one JSON control message from the host; false when the host ended the session.
bool handle_host_message(std::string_view text, ViewerShared& shared, Clock::time_point session_start,
                         Clock::time_point now = Clock::now());

}  // namespace qv::app
