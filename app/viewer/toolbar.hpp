// The session toolbar across the top of the viewer window, its settings drop-down and its special-keys
// drop-down, and the transfer progress shown while a file is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/gui/ui_context.hpp"
#include "app/net/viewer_shared.hpp"
#include "app/viewer/viewer_state.hpp"
#include "app/viewer/outgoing.hpp"

namespace qv::app {

// The session's display values, copied once per frame.
struct SessionSnapshot {
    std::string quality_preset;
    std::string remote_os;
    ViewerPermissions permissions;
    std::uint32_t screen_width = 0;
    std::uint32_t screen_height = 0;
    float frame_rate = 0;
    std::uint32_t round_trip_ms = 0;
    bool direct_active = false;
    // The computer's address when the session went straight to it; empty when it went through the relay.
    std::string address;
};

// How the session's data travels, and how the toolbar and the settings menu say so.
enum class SessionPath { Server, Address, PeerToPeer };
SessionPath session_path(const SessionSnapshot& snapshot);
// The address of a session made by address (the connect action's target); empty for a computer ID.
std::string direct_address(const std::string& target);
struct PathWords {
    std::string chip;
    std::string tooltip;
    std::string line;  // the settings menu's CONNECTION line
};
PathWords path_words(const SessionSnapshot& snapshot);

struct ToolbarValues {
    std::string title;
    std::string status_text;
    SessionSnapshot snapshot;
    std::size_t monitor_count = 0;
    std::uint64_t current_monitor = 0;
    std::optional<UploadStatus> upload;
};

void viewer_toolbar(ViewerWindowState& app, const ToolbarValues& values, gui::UiContext& ui, const ViewerSharedPtr& shared,
                    const OutgoingPort* port);

// "{status} · {w}×{h} · {fps} fps" and " · {n} ms" when the round trip is known.
std::string details_line(const std::string& status, std::uint32_t width, std::uint32_t height, float fps,
                         std::uint32_t round_trip_ms);
void toolbar_title(const std::string& title, std::uint32_t round_trip_ms, const std::string& status,
                   std::uint32_t width, std::uint32_t height, float fps);
// The arrow, a 90-point bar and "{p}% · {acked} of {total}", with "Sending {name}" on hover.
void transfer_progress_row(const std::string& name, float width, float fraction, std::uint64_t acked,
                           std::uint64_t total);
bool transfer_progress_detail(const std::string& title, const std::string& name, bool cancellable, float fraction,
                              std::uint64_t done, std::uint64_t total);

void session_settings_menu(ViewerWindowState& app, const SessionSnapshot& snapshot, const OutgoingPort* port);
void quality_menu(const SessionSnapshot& snapshot, const OutgoingPort* port);
void zoom_menu(std::optional<float>& zoom);
void clipboard_toggle(bool clipboard_allowed, bool& share_clipboard);
void permission_status_list(bool control, bool sound, bool files, bool clipboard);
// "Windows", "macOS", "Linux" for the host's own names; any other text unchanged.
std::string os_display_name(const std::string& os);

void keys_menu(const OutgoingPort* port, gui::UiContext& ui);
inline constexpr std::size_t kPasteLimit = 4096;

// Asks the host for the listing of `path` and notes when it was asked.
void request_remote_listing(const ViewerSharedPtr& shared, const OutgoingPort* port, const std::string& path);

}  // namespace qv::app
