// One viewer session's state, shared by its connection, its tasks and its window behind one lock, the
// queue of messages the window sends, and the session's stop signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/net/pixel_buffer.hpp"
#include "common/bounded_queue.hpp"
#include "common/guarded.hpp"
#include "common/watch.hpp"
#include "common/wire.hpp"

namespace qv::app {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kOutgoingCapacity = 256;
inline constexpr std::uint64_t kNoScreenIndex = std::numeric_limits<std::uint64_t>::max();

struct ViewerImage {
    PixelBuffer rgba;  // width × height pixels, R G B A, rows from the top
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t declared_width = 0;  // as the video frame announced it
    std::uint32_t declared_height = 0;
};

struct RemoteMonitor {
    std::string label;
    std::uint64_t index = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint64_t w = 0;
    std::uint64_t h = 0;
    bool open = false;
    bool primary = false;
    bool listed = false;
    friend bool operator==(const RemoteMonitor&, const RemoteMonitor&) = default;
};

struct RemoteFileEntry {
    std::string name;
    bool is_dir = false;
    std::uint64_t size = 0;
    friend bool operator==(const RemoteFileEntry&, const RemoteFileEntry&) = default;
};

struct RemoteListing {
    std::string path;
    std::vector<RemoteFileEntry> entries;
    std::optional<std::string> parent;
    std::optional<std::string> error;
    friend bool operator==(const RemoteListing&, const RemoteListing&) = default;
};

struct FinishedTransfer {
    std::string name;
    std::string path;
    friend bool operator==(const FinishedTransfer&, const FinishedTransfer&) = default;
};

struct UploadStatus {
    std::string name;
    std::uint64_t acked = 0;
    std::uint64_t total = 0;
};

struct DownloadStatus {
    std::string name;
    std::uint64_t transfer_id = 0;
    std::uint64_t received = 0;
    std::uint64_t size = 0;
};

struct ViewerPermissions {
    bool control = true;
    bool sound = true;
    bool files = true;
    bool clipboard = true;
    friend bool operator==(const ViewerPermissions&, const ViewerPermissions&) = default;
};

enum class ShareAnswer { None, Yes, No };
enum class TrustAnswer { None, Trust, Cancel };

struct TrustQuestion {
    std::string relay;
    std::string fingerprint;
};

struct ViewerState {
    std::string status_text = "Connecting...";
    bool finished = false;
    std::optional<std::string> device_token;
    bool sound_wanted = true;
    bool accepted = false;  // one-shot
    bool connected = false;
    bool wrong_password = false;   // one-shot
    bool device_rejected = false;  // one-shot
    std::optional<ViewerImage> latest_image;
    std::uint32_t screen_width = 0;
    std::uint32_t screen_height = 0;
    float frame_rate = 0;
    bool direct_active = false;
    std::optional<DownloadStatus> download;
    std::optional<std::string> last_download_path;
    std::optional<std::string> notice;
    Clock::time_point notice_at{};
    std::string remote_os;
    bool remote_cursor = false;
    std::string quality_preset;
    ViewerPermissions permissions;
    std::uint32_t round_trip_ms = 0;
    std::vector<RemoteMonitor> monitors;
    std::uint64_t current_monitor = 0;
    std::optional<std::uint64_t> screen_refused;   // one-shot
    ShareAnswer share_answer = ShareAnswer::None;  // one-shot
    std::string files_level;
    std::string shared_folder;
    std::uint64_t files_max = 0;
    bool files_granted = false;  // one-shot
    // Replaced whole, never changed in place: the window keeps a reference instead of copying it each frame.
    std::shared_ptr<const RemoteListing> listing;
    std::optional<Clock::time_point> listing_requested_at;
    std::vector<FinishedTransfer> finished_transfers;
    std::optional<UploadStatus> upload;
    bool upload_cancel_requested = false;
    std::optional<std::string> granted_device_token;  // one-shot
    std::optional<std::string> host_clipboard;        // one-shot
    bool switch_requested = false;                    // one-shot
    bool switch_accepted = false;                     // one-shot
    std::optional<TrustQuestion> trust_question;
    TrustAnswer trust_answer = TrustAnswer::None;

    void set_notice(std::string text) {
        notice = std::move(text);
        notice_at = Clock::now();
    }
};

using ViewerShared = common::Guarded<ViewerState>;
using ViewerSharedPtr = std::shared_ptr<ViewerShared>;

// A new session's state: the device token the target gave earlier and whether the user wants sound.
inline ViewerSharedPtr make_viewer_shared(std::optional<std::string> device_token, bool sound_wanted) {
    ViewerState state;
    state.device_token = std::move(device_token);
    state.sound_wanted = sound_wanted;
    return std::make_shared<ViewerShared>(std::move(state));
}

using OutgoingSender = common::QueueSender<common::WireMsg>;
using OutgoingReceiver = common::QueueReceiver<common::WireMsg>;

inline std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue() {
    return common::make_bounded_queue<common::WireMsg>(kOutgoingCapacity);
}

// The window changes the value to stop the session; releasing every sender stops it too.
using StopSender = common::WatchSender<std::uint64_t>;
using StopReceiver = common::WatchReceiver<std::uint64_t>;

inline void request_stop(const StopSender& stop) {
    stop.modify([](std::uint64_t& v) { ++v; });
}

}  // namespace qv::app
