// One admitted viewer's session as the host keeps it, in the parts it owns: the video send window, the
// registration, the feeds (sound, clipboard, screen changes, notes), the files (uploads, downloads, the
// file-access answer), what was already told or asked, the direct-path kit and the outgoing queue.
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
#include "host/approval/asker.hpp"
#include "host/audio/audio.hpp"
#include "host/clipboard/clipboard.hpp"
#include "host/core/send_window.hpp"
#include "host/files/uploads.hpp"
#include "host/lib/keyed_hash.hpp"
#include "host/p2p/direct_path_kit.hpp"
#include "host/core/host_context.hpp"
#include "host/sessions/sessions.hpp"
#include "host/video/video_frames.hpp"

namespace qv::host {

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

using OutgoingSender = common::QueueSender<std::string>;
using EventSender = common::QueueSender<common::FileChunk>;

// What reaches the viewer without being asked for: screen changes, notes, the clipboard and sound.
struct SessionFeeds {
    common::WatchReceiver<std::uint64_t> screen_change;
    common::WatchReceiver<std::optional<std::string>> note;
    std::optional<ClipboardReceiver> clipboard_feed;
    std::optional<SoundReceiver> sound_feed;
    bool audio_on = false;
    bool audio_pcm = false;
};

// One download as its session and its task share it: the session raises `cancel`, the task sets
// `ended` however it ends.
struct DownloadFlags {
    std::atomic<bool> cancel = false;
    std::atomic<bool> ended = false;
};

// At most this many downloads and folder listings of one session are under way at a time: a viewer that
// does not read cannot pile up open files and finished listings in the host.
inline constexpr std::size_t kMaxSessionDownloads = 4;
inline constexpr std::size_t kMaxSessionListings = 4;

// The session's files: its uploads (owned by the session id in the receiver's table), its downloads
// with their flags (ended ones leave at the next request), how many download and listing tasks it has
// running (a canceled download counts until its task has ended), the file-access answer and the
// channel of download chunks.
struct SessionFiles {
    SessionUploads received;
    ViewerIdMap<std::shared_ptr<DownloadFlags>> downloads;
    std::shared_ptr<std::atomic<std::size_t>> downloads_running = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<std::size_t>> listings = std::make_shared<std::atomic<std::size_t>>(0);
    FileGrant grant;
    std::optional<EventSender> event_sender;
};

// What the session has told or asked the viewer and the person at the computer, so it is not repeated.
struct ControlState {
    bool busy_sent = false;
    // When the session loop last asked the viewer to switch sides; a viewer's switch reply consumes it.
    std::optional<SteadyTime> switch_req_sent;
    std::shared_ptr<std::atomic<bool>> screen_question = std::make_shared<std::atomic<bool>>(false);
    // The session as its questions to the operator name it: it leaves when the session ends.
    Asker asker;
};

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
    SessionFeeds feeds;
    SessionFiles files;
    ControlState control_state;
    std::optional<DirectPathKit> direct_path_kit;
    std::string display_label;
    OutgoingSender outgoing;
    // The host this session runs in: its operator, task executor and blocking pool.
    std::shared_ptr<const HostContext> host;

private:
    friend HostSession new_host_session(SessionHandle, SendWindow, OutgoingSender, DirectPathKit,
                                        std::shared_ptr<const HostContext>);
    HostSession(SessionHandle registration, SendWindow window, OutgoingSender outgoing, DirectPathKit kit,
                std::shared_ptr<const HostContext> host);

    // False in a moved-from session, which has nothing left to clean up.
    struct Live {
        Live() = default;
        Live(Live&& other) noexcept : value(std::exchange(other.value, false)) {}
        bool value = true;
    } live_;
};

// Without a host: the default context (console operator, the process's own pools).
HostSession new_host_session(SessionHandle registration, SendWindow window, OutgoingSender outgoing, DirectPathKit kit,
                             std::shared_ptr<const HostContext> host = nullptr);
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
