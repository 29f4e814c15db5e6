// One admitted viewer's session as the host keeps it: the video send window, the registration, the feeds
// of sound, clipboard, screen changes and notes, the file-transfer tables and the outgoing queue.
//
// A HostSession belongs to its session's task; the dispatcher, the session loop and the file and screen
// handlers run there one call at a time, so it has no lock. Only the members that are shared pointers or
// senders cross to other tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/bounded_queue.hpp"
#include "common/control_messages.hpp"
#include "common/strict_json.hpp"
#include "common/watch.hpp"
#include "common/wire.hpp"
#include "host/audio/audio.hpp"
#include "host/clipboard/clipboard.hpp"
#include "host/sessions/sessions.hpp"
#include "host/video/video_frames.hpp"

namespace qv::host {

using SteadyTime = std::chrono::steady_clock::time_point;

// ---- Send window: video flow control of one viewer.

inline constexpr std::size_t send_window_frames = 7;
inline constexpr std::chrono::nanoseconds send_window_oldest_age{700'000'000};
inline constexpr std::chrono::seconds send_window_expiry{2};
inline constexpr std::size_t send_window_queue_limit = 120;
inline constexpr std::chrono::seconds key_request_spacing{1};

struct SendWindow {
    std::deque<std::pair<std::uint64_t, SteadyTime>> in_flight;  // sent, not acknowledged; oldest first
    std::optional<SteadyTime> last_key_request;
    std::shared_ptr<const EncodedFrame> newest_frame;
    bool acked = false;
    bool stalled = false;
    bool jpeg_viewer = false;
};

// Starts stalled, with a key-picture request (or JPEG refresh) raised.
SendWindow new_send_window(bool jpeg_viewer, SteadyTime now = std::chrono::steady_clock::now());
// Asked before each frame; false: skip this one.
bool window_allows_frame(SendWindow& window, const EncodedFrame& frame,
                         SteadyTime now = std::chrono::steady_clock::now());
void note_frame_sent(SendWindow& window, std::shared_ptr<const EncodedFrame> frame,
                     SteadyTime now = std::chrono::steady_clock::now());
void ack_frames(SendWindow& window, std::uint64_t up_to);
// The viewer asked for a key picture.
void reset_send_window(SendWindow& window, SteadyTime now = std::chrono::steady_clock::now());
// A lost picture, or one the carrier had no room for: stalls, counts the congestion for the H.264
// encoder and asks for a key picture at most once a second.
void note_congestion(SendWindow& window, SteadyTime now = std::chrono::steady_clock::now());
// A JPEG viewer's periodic chance to start again after a stall.
void resume_after_stall(SendWindow& window, SteadyTime now = std::chrono::steady_clock::now());

// ---- The session object.

// What the session front-end gives the direct-path task; the session only moves it, whole, to the first
// accepted direct-path offer.
struct DirectPathKit {
    std::shared_ptr<void> transport;
};

enum class FileGrantValue : std::uint8_t { NotAsked = 0, Asking = 1, Allowed = 2, SharedOnly = 3 };

// The session's answer to the file-access question, shared with the question's task.
class FileGrant {
public:
    FileGrant() : cell_(std::make_shared<Cell>()) {}
    FileGrantValue load() const {
        std::lock_guard lock(cell_->mutex);
        return cell_->value;
    }
    void store(FileGrantValue value) const {
        std::lock_guard lock(cell_->mutex);
        cell_->value = value;
    }
    // Moves NotAsked to Asking under the lock; false when the question was already asked.
    bool begin_asking() const {
        std::lock_guard lock(cell_->mutex);
        if (cell_->value != FileGrantValue::NotAsked) return false;
        cell_->value = FileGrantValue::Asking;
        return true;
    }

private:
    struct Cell {
        std::mutex mutex;
        FileGrantValue value = FileGrantValue::NotAsked;
    };
    std::shared_ptr<Cell> cell_;
};

// Hashing of ids that come from viewers, keyed once per process at random.
struct RandomKeyedHash {
    std::size_t operator()(std::uint64_t key) const noexcept;
};

struct UploadEntry {
    std::string name;
    SteadyTime started;
};

using OutgoingSender = common::QueueSender<std::string>;
using EventSender = common::QueueSender<common::FileChunk>;

class HostSession {
public:
    HostSession(HostSession&&) noexcept = default;
    HostSession& operator=(HostSession&&) = delete;
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;
    // Cancels and reports the uploads still open, then releases everything.
    ~HostSession();

    SendWindow window;
    SessionHandle registration;
    common::WatchReceiver<std::uint64_t> screen_change;
    common::WatchReceiver<std::optional<std::string>> note;
    std::unordered_map<std::uint64_t, UploadEntry, RandomKeyedHash> uploads;
    std::unordered_map<std::uint64_t, std::shared_ptr<std::atomic<bool>>, RandomKeyedHash> downloads;
    std::unordered_map<std::uint64_t, std::string, RandomKeyedHash> upload_dirs;  // at most 16
    std::optional<ClipboardReceiver> clipboard_feed;
    std::optional<DirectPathKit> direct_path_kit;
    std::string display_label;
    std::optional<SoundReceiver> sound_feed;
    bool audio_on = false;
    bool audio_pcm = false;
    OutgoingSender outgoing;
    std::shared_ptr<std::atomic<bool>> screen_question;
    FileGrant file_grant;
    std::optional<EventSender> event_sender;
    bool busy_sent = false;
    // When the session loop last asked the viewer to switch sides; a viewer's switch reply consumes it.
    std::optional<SteadyTime> switch_req_sent;

private:
    friend HostSession new_host_session(SessionHandle, SendWindow, OutgoingSender, DirectPathKit);
    HostSession(SessionHandle registration, SendWindow window, OutgoingSender outgoing, DirectPathKit kit);

    // False in a moved-from session, which has nothing left to clean up.
    struct Live {
        Live() = default;
        Live(Live&& other) noexcept : value(std::exchange(other.value, false)) {}
        bool value = true;
    } live_;
};

HostSession new_host_session(SessionHandle registration, SendWindow window, OutgoingSender outgoing,
                             DirectPathKit kit);
// Replaces the event-channel sender; the previous one is dropped.
void set_event_sender(HostSession& session, EventSender sender);

// A receiver of the sound broadcast; starts "qv-audio" when no capture runs. Never fails.
SoundReceiver start_audio_feed();
// The viewer's "audio" choice: keeps a sound feed only while audio is on and sound is allowed.
void set_audio(HostSession& session, bool on, bool pcm);

// Control is allowed and remote control is not paused.
bool may_control(const SessionHandle& registration);
std::uint32_t permission_flags(const SessionHandle& registration);
bool control_paused(const SessionHandle& registration);
// The registry entry's label; empty when the entry is gone.
std::string session_label_of(const SessionHandle& registration);

using common::compact_json;

// Offered without waiting; dropped when the queue is full or closed.
void queue_control_message(const OutgoingSender& outgoing, const common::HostMessage& message);

}  // namespace qv::host
