// The files panel: the host's file-access level, sending a local file (through the open-file dialog and the
// upload thread), browsing the remote folders and downloading one file at a time. The rules that need no
// window (level looks, path joins, the waiting test, the destination) are plain functions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gui/ui_context.hpp"
#include "app/gui/ui_record.hpp"
#include "app/net/viewer_shared.hpp"
#include "app/viewer/viewer_state.hpp"

namespace qv::app {

inline constexpr float kFilesPanelWidth = 380;
inline constexpr float kFilesPanelMinWidth = 300;
inline constexpr float kFilesPanelMaxWidth = 480;
inline constexpr auto kListingPatience = std::chrono::seconds(10);

struct LevelLook {
    gui::Rgba colour;
    std::string label;
    std::optional<std::string> explanation;
};
LevelLook files_level_look(std::string_view level, const std::string& shared_folder);

// Where a sent file goes: the listed folder when the host lets this viewer choose ("all" or "disk"), else
// none (the host's own folder).
std::optional<std::string> upload_destination(const RemoteListing* listing, std::string_view level);

// The entry's full path: joined with a separator unless the path ends in one; an absolute name replaces
// the path; an empty path gives the name alone.
std::string join_remote_path(const std::string& path, const std::string& name);

// An "ls" is still awaited: asked less than 10 whole seconds ago (or at an instant after now).
bool listing_waiting(std::optional<Clock::time_point> requested_at, Clock::time_point now);

// Whether "⬆  Send a file…" acts: no upload running and a level other than "off" and "wait".
bool can_send_files(std::string_view level, bool upload_running);

// What the panel draws from, copied under the lock in one short section; the listing is shared, not copied.
struct FilesPanelInputs {
    std::shared_ptr<const RemoteListing> listing;
    std::string level;
    std::string shared_folder;  // "Downloads/Quorvane" when the host named none
    std::optional<UploadStatus> upload;
    std::vector<FinishedTransfer> finished;  // newest first, at most three
    std::optional<Clock::time_point> requested_at;
    std::optional<DownloadStatus> download;
    std::optional<std::string> last_download;
    bool direct = false;
};
FilesPanelInputs files_panel_inputs(const ViewerState& s);

// One frame of the panel inside its side area; the close control clears `files_panel_open`.
void files_panel(ViewerWindowState& app, gui::UiContext& ui, const ViewerSharedPtr& shared, const OutgoingPort* port);

// Takes the open-file dialog's answer when it has one and starts the upload thread. Every frame.
void poll_file_dialog(ViewerWindowState& app, const ViewerSharedPtr& shared, const OutgoingPort* port);

}  // namespace qv::app
