// A whole viewer session over a stream that leads to the host: the login, then the session loop, which
// runs the writer and reader, decodes pictures, stores downloads and applies the host's control messages,
// until the user stops it, the host ends it or the connection goes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/audio/sound_output.hpp"
#include "app/net/host_messages.hpp"
#include "app/net/login.hpp"
#include "app/net/session_tasks.hpp"
#include "app/net/viewer_shared.hpp"
#include "common/error.hpp"
#include "common/stream.hpp"
#include "host/core/screens.hpp"
#include "host/p2p/p2p_session.hpp"

namespace qv::app {

// Durations of the loop, replaceable in tests.
struct SessionOptions {
    LoginOptions login;
    WriterPeriods writer;
    Clock::duration silence_tick = std::chrono::seconds(2);
    Clock::duration silence_limit = std::chrono::seconds(15);
    // Whether a direct path is tried (settings.json), and the system services the attempt uses.
    std::function<bool()> direct_allowed = host::direct_path_allowed;
    std::function<host::DirectPathPlatform()> direct_platform = host::real_direct_path_platform;
    // Where the session's sound plays.
    SoundDeviceOpener sound_device = platform::default_sound_output;
};

struct ViewerConnection {
    std::unique_ptr<common::ByteStream> reader;
    std::unique_ptr<common::ByteStream> writer;
    std::string password;
    StopReceiver stop;
    ViewerSharedPtr shared;
    OutgoingReceiver outgoing;
};

// The host counts as silent once more than `limit` has passed since its last message; exactly `limit` is
// not silence yet.
bool host_went_silent(Clock::time_point last_inbound, Clock::time_point now, Clock::duration limit);

// Success when the session was accepted and has since ended (the reason stands in `status_text`), or when
// the user stopped it during the login; otherwise the error.
boost::asio::awaitable<common::Expected<void>> run_viewer_session(ViewerConnection connection,
                                                                  boost::asio::thread_pool& blocking,
                                                                  SessionOptions options = {});

}  // namespace qv::app
