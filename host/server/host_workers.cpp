/*
 * Ends the host's workers through a fixed sequence of stop calls, each made only after the one
 * before it has returned.
 */
#include "host/server/host_workers.hpp"

#include "host/approval/console_prompt.hpp"
#include "host/audio/audio.hpp"
#include "host/auth/auth.hpp"
#include "host/clipboard/clipboard.hpp"
#include "host/input/input.hpp"
#include "host/video/encoder_threads.hpp"
#include "platform/webrtc_engine.hpp"

namespace qv::host {

void stop_host_workers() {
    stop_input();
    stop_clipboard();
    stop_sound_capture();
    stop_encoder_threads();
    finish_password_rotations();
    stop_console_reader();
    platform::stop_webrtc_loop();
}

}  // namespace qv::host
