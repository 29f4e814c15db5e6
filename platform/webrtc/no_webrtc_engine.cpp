// Builds without GStreamer: the direct path is never offered.
#include "platform/webrtc_engine.hpp"

namespace qv::platform {

common::Expected<void> webrtc_available() { return common::Error("this build has no WebRTC engine"); }

void stop_webrtc_loop() {}

common::Expected<std::unique_ptr<WebRtcEngine>> make_webrtc_engine(const WebRtcEndpoint&) {
    return common::Error("this build has no WebRTC engine");
}

}  // namespace qv::platform
