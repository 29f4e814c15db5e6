#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/net/host_messages.hpp"

// Whatever control text the host sends, the viewer's state stays within its own rules: only "ended" ends the
// session and it always says so, the recent transfers stay a short list, a granted token is a whole one,
// and a round trip is never longer than the session.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qv::app::ViewerShared shared;
    {
        auto s = shared.lock();
        s->files_level = "wait";
        s->upload = qv::app::UploadStatus{"f", 0, 10};
        s->listing = std::make_shared<const qv::app::RemoteListing>(
            qv::app::RemoteListing{"/a", {}, std::nullopt, std::nullopt});
    }
    const auto start = qv::app::Clock::now();
    const bool goes_on = qv::app::handle_host_message(text, shared, start, start + std::chrono::seconds(5));
    const qv::app::ViewerState s = shared.get();
    if (!goes_on && !s.finished) std::abort();
    if (s.finished_transfers.size() > 5) std::abort();
    if (s.granted_device_token && s.granted_device_token->size() != 64) std::abort();
    if (s.round_trip_ms > 5000) std::abort();
    return 0;
}
