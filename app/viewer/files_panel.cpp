/*
 * Draws one frame of the file-transfer panel and turns its clicks into messages, shared-state
 * changes or an upload thread. files_panel copies its inputs under the lock, draws from that copy,
 * and takes the lock again only briefly to record a cancel or a new download. Sending a file spans
 * several frames: the click stores a dialog and a destination in the window state, and
 * poll_file_dialog later collects the answer and starts send_local_files. The small functions
 * before them make the decisions on level, destination, path and waiting, and touch neither window
 * nor lock.
 */
#include "app/viewer/files_panel.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <imgui.h>

#include "app/gui/look.hpp"
#include "app/viewer/file_dialog.hpp"
#include "app/viewer/file_sender.hpp"
#include "app/viewer/outgoing.hpp"
#include "app/viewer/screen_choice.hpp"
#include "app/viewer/toolbar.hpp"
#include "common/text.hpp"
#include "host/files/files.hpp"

namespace qv::app {

namespace {

namespace palette = gui::palette;

void dot_line(gui::Rgba colour, const std::string& text) { gui::status_line(colour, text); }

}  // namespace

// The level strings are matched exactly. One that matches none gets the muted "Files" look without
// an explanation, so an empty or new level still draws.
LevelLook files_level_look(std::string_view level, const std::string& shared_folder) {
    if (level == "shared") {
        return {palette::accent, "Shared folder only", "That computer shares one folder with you: " + shared_folder};
    }
    if (level == "all") return {palette::green, "Everything (your device)", "All folders and disks of that computer."};
    if (level == "disk")
        return {palette::green, "Its folders and disks", "System folders and hidden files stay hidden."};
    if (level == "wait") {
        return {palette::amber, "Waiting for approval", "The computer's user is asked to let you use its files."};
    }
    if (level == "off") return {palette::red, "File transfer is off", "The computer's user turned file transfer off."};
    return {palette::muted, "Files", std::nullopt};
}

std::optional<std::string> upload_destination(const RemoteListing* listing, std::string_view level) {
    // With level "disk" and "/srv/docs" listed, the file goes to "/srv/docs". With level "shared",
    // or while the listed path is empty, no folder is named and the upload sends no "put_dir"
    // message.
    if (listing && !listing->path.empty() && (level == "all" || level == "disk")) return listing->path;
    return std::nullopt;
}

std::string join_remote_path(const std::string& path, const std::string& name) {
    if (path.empty()) return name;
    // "/srv" and "a.txt" give "/srv/a.txt"; "/" and "etc" give "/etc". The join follows the path
    // rules of the computer this runs on.
    return (std::filesystem::path(path) / name).string();
}

bool listing_waiting(std::optional<Clock::time_point> requested_at, Clock::time_point now) {
    if (!requested_at) return false;
    if (now < *requested_at) return true;
    // Asked at second 100, the answer is still awaited at 109.9 and given up at 110.0.
    return now - *requested_at < kListingPatience;
}

bool can_send_files(std::string_view level, bool upload_running) {
    // This is a list of refusals: every other level passes, including one that files_level_look
    // doesn't know.
    return !upload_running && level != "off" && level != "wait";
}

// The caller must hold the state's lock for the whole call, because the fields are read one after
// another and have to belong together.
FilesPanelInputs files_panel_inputs(const ViewerState& s) {
    FilesPanelInputs in;
    // Shares ownership, so the listing stays alive for the whole frame even if the state gets a
    // new one meanwhile.
    in.listing = s.listing;
    in.level = s.files_level;
    in.shared_folder = s.shared_folder.empty() ? "Downloads/Quorvane" : s.shared_folder;
    in.upload = s.upload;
    in.finished.assign(s.finished_transfers.begin(),
                       s.finished_transfers.begin() +
                           static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, s.finished_transfers.size())));
    in.requested_at = s.listing_requested_at;
    in.download = s.download;
    in.last_download = s.last_download_path;
    in.direct = s.direct_active;
    return in;
}

// Does nothing while no dialog is open or the user is still choosing. Any other state ends the
// dialog, whether or not an upload follows.
void poll_file_dialog(ViewerWindowState& app, const ViewerSharedPtr& shared, const OutgoingPort* port) {
    if (!app.file_dialog) return;
    const FileDialog::State state = app.file_dialog->poll();
    if (state == FileDialog::State::Running) return;
    // Path and error are copied out first, since the reset below may destroy the dialog that holds
    // them.
    const std::string path = app.file_dialog->path();
    const std::string error = app.file_dialog->error();
    const std::optional<std::string> destination = std::move(app.file_dialog_destination);
    app.file_dialog.reset();
    // Moving from an optional leaves it engaged with a moved-from string, so it has to be emptied
    // explicitly.
    app.file_dialog_destination.reset();
    if (state == FileDialog::State::Failed) {
        if (shared) shared->lock()->set_notice(error);
        return;
    }
    // A dismissed dialog ends silently, and so does a choice made after the session went away.
    if (state != FileDialog::State::Chosen || !shared || !port || !app.viewer_shared) return;
    try {
        // std::thread copies its arguments, so the upload doesn't depend on these locals. The
        // constructor throws std::system_error when no thread can be started, which becomes a
        // notice instead of ending the program.
        app.connection_threads.emplace_back(send_local_files, path, destination, shared, port->sender());
    } catch (const std::system_error& e) {
        set_transfer_status(*shared, fmt::format("Cannot send {}: {}", path, e.what()));
    }
}

// `shared` must not be null here, unlike in poll_file_dialog, which tests it.
void files_panel(ViewerWindowState& app, gui::UiContext& ui, const ViewerSharedPtr& shared, const OutgoingPort* port) {
    (void)ui;
    FilesPanelInputs in;
    {
        // The inner block releases the lock before any widget is drawn; the click handlers below
        // take it again.
        auto s = shared->lock();
        in = files_panel_inputs(*s);
    }
    // A session made by address never goes through a server either.
    if (!direct_address(app.session_target).empty()) in.direct = true;
    const Clock::time_point now = Clock::now();

    // 1.
    const ImVec2 head = ImGui::GetCursorScreenPos();
    if (gui::icon_button(gui::IconKind::Close, "Close").clicked) app.files_panel_open = false;
    ImGui::SameLine(0, 8);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, head.y + 5));
    gui::label("Files", 16, palette::text, gui::FontStyle::Strong);
    // Sets the next row from the top of the header, so the nudge that centres the title doesn't
    // shift the rest of the panel.
    ImGui::SetCursorScreenPos(ImVec2(head.x, head.y + 30));

    // 2.
    const LevelLook look = files_level_look(in.level, in.shared_folder);
    const ImVec2 dot = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(dot.x + 5, dot.y + 9), 4.5f, gui::to_u32(look.colour));
    // Shapes on the draw list take no room in the layout, so this reserves the dot's space. The
    // dot is also recorded by hand below, because it isn't drawn through a gui helper.
    ImGui::Dummy(ImVec2(12, 18));
    gui::DrawnItem level_dot;
    level_dot.kind = "shape";
    level_dot.label = "level dot";
    level_dot.rect = gui::Rect{dot.x, dot.y, dot.x + 10, dot.y + 18};
    level_dot.fill = look.colour;
    gui::record(level_dot);
    ImGui::SameLine(0, 4);
    gui::label(look.label, gui::kBodySize, palette::text);
    if (look.explanation) gui::hint_text(*look.explanation);

    // 3.
    gui::hint_text(in.direct ? "Files go straight between the two devices (direct), end-to-end encrypted."
                             : "Files go through the server, end-to-end encrypted: the server can't read them.");

    // 4.
    gui::section_caption("SEND TO THAT COMPUTER");
    gui::Button send = gui::primary_button("\u2B06  Send a file\u2026");
    const bool send_clicked = gui::add_button(send, 34).clicked;
    const std::optional<std::string> destination = upload_destination(in.listing.get(), in.level);
    // The button is drawn the same in every state; a click is simply ignored when sending isn't
    // allowed, an upload runs or a dialog is already open.
    if (send_clicked && can_send_files(in.level, in.upload.has_value()) && !app.file_dialog) {
        app.file_dialog = std::make_shared<FileDialog>();
        // Fixed at the moment of the click: browsing to another folder while the dialog is open
        // doesn't redirect the file.
        app.file_dialog_destination = destination;
        // Polled at once, so a dialog that has already failed is reported in this frame.
        poll_file_dialog(app, shared, port);
    }

    // 5.
    gui::hint_text("Goes to: " + destination.value_or(in.shared_folder));

    // 6.
    if (in.upload) {
        if (gui::tinted_frame("Sending", in.upload->name, in.upload->acked, in.upload->total, true)) {
            // Only raises a flag. The upload thread takes it on its next turn, tells the host and
            // clears `upload`, so the progress frame can stay for a moment after the click.
            shared->lock()->upload_cancel_requested = true;
        }
    }

    // 7.
    for (const FinishedTransfer& f : in.finished) {
        gui::label(fmt::format("Sent {} to {}", f.name, f.path), 12, palette::green, gui::FontStyle::Regular, true);
        gui::hover_text(f.path);
    }

    // 8.
    gui::section_caption("GET FROM THAT COMPUTER");
    const bool waiting = listing_waiting(in.requested_at, now);

    // 9.
    if (!in.listing) {
        if (waiting) {
            spinner();
            return;
        }
        dot_line(palette::amber, "No answer from that computer");
        if (gui::show_button(gui::secondary_button("Retry")).clicked) {
            send_json(port, {{"t", "files_hello"}});
            request_remote_listing(shared, port, "");
        }
        return;
    }

    // 10.1
    const RemoteListing& listing = *in.listing;
    // The parent comes from the listing instead of being cut from the path here; without one there
    // is no Up button.
    if (listing.parent) {
        if (gui::show_button(gui::secondary_button("\u2B06 Up")).clicked) {
            request_remote_listing(shared, port, *listing.parent);
        }
        ImGui::SameLine(0, 6);
    }
    const bool start = gui::show_button(gui::secondary_button("Start")).clicked;
    gui::hover_text("Where you start on that computer");
    if (start) request_remote_listing(shared, port, "");
    ImGui::SameLine(0, 8);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 6);
    gui::label(listing.path.empty() ? std::string("That computer") : listing.path, 13, palette::text,
               listing.path.empty() ? gui::FontStyle::Regular : gui::FontStyle::Mono);
    // While a new folder is on its way the old listing stays visible and usable, with the spinner
    // next to its path.
    if (waiting) {
        ImGui::SameLine(0, 8);
        spinner();
    }

    // 10.2
    if (listing.error) dot_line(palette::amber, *listing.error);

    // 10.3
    if (in.download) {
        if (gui::tinted_frame("Getting", in.download->name, in.download->received, in.download->size, true)) {
            const std::uint64_t id = in.download->transfer_id;
            send_json(port, {{"t", "get_cancel"}, {"id", id}});
            host::cancel_upload(id);
            auto s = shared->lock();
            // The state may have moved on since it was copied at the start of the frame. Comparing
            // the ID keeps a late click from wiping a different download.
            if (s->download && s->download->transfer_id == id) s->download.reset();
            // Clears the copy too, so the Get buttons further down are enabled again in this same
            // frame.
            in.download.reset();
        }
    }

    // 10.4
    const std::filesystem::path received = host::received_files_dir();
    gui::hint_text("Saved on this computer in: " + host::display_path(received));
    if (gui::show_button(gui::secondary_button("Open folder")).clicked) {
        std::error_code ec;
        // With the error_code overload a failure doesn't throw, and the folder is opened
        // regardless of the result.
        std::filesystem::create_directories(received, ec);
        open_in_file_manager(received.string());
    }

    // 10.5
    if (in.last_download) {
        gui::label("Got: " + *in.last_download, 12, palette::green, gui::FontStyle::Regular, true);
        gui::hover_text(*in.last_download);
    }

    // 10.6
    gui::divider();
    // A size of zero fills the remaining space, so only the entries scroll. ImGui requires
    // EndChild whatever BeginChild returns, so don't return from inside this part.
    ImGui::BeginChild("##entries", ImVec2(0, 0), false);
    // A failed listing can be empty as well; its error is already shown above, and calling the
    // folder empty would mislead.
    if (listing.entries.empty() && !listing.error) gui::empty_note("This folder is empty.");
    const bool download_running = in.download.has_value();
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        const RemoteFileEntry& e = listing.entries[i];
        const std::string full = join_remote_path(listing.path, e.name);
        // ImGui derives widget IDs from labels, and every file row has the same Get label; the
        // index keeps their clicks apart.
        ImGui::PushID(static_cast<int>(i));
        if (e.is_dir) {
            gui::Button folder = gui::muted_text("\U0001F4C1 " + e.name);
            folder.text_colour = palette::accent;
            const bool open = gui::show_button(folder).clicked;
            gui::hover_text(full);
            if (open) request_remote_listing(shared, port, full);
        } else {
            const float row_width = ImGui::GetContentRegionAvail().x;
            const ImVec2 row = ImGui::GetCursorScreenPos();
            // In a row 340 wide the name gets 170, the size starts at 175 and the button at 260.
            // At 200 the minimums take over with 40, 45 and 125, which keeps the columns in order.
            gui::one_line("\U0001F4C4 " + e.name, gui::kBodySize, palette::text, std::max(row_width - 170, 40.0f));
            gui::hover_text(full);
            ImGui::SetCursorScreenPos(ImVec2(row.x + std::max(row_width - 165, 45.0f), row.y));
            gui::label(common::human_size(e.size), 12, palette::muted);
            ImGui::SetCursorScreenPos(ImVec2(row.x + std::max(row_width - 80, 125.0f), row.y - 6));
            const bool get = gui::show_button(gui::secondary_button("\u2B07 Get"), !download_running).clicked;
            gui::hover_text("Download to this computer");
            if (get && !download_running) {
                const std::uint64_t id = make_transfer_id();
                // Recorded before the request goes out, so that even a quick reply finds the
                // download it belongs to.
                shared->lock()->download = DownloadStatus{e.name, id, 0, e.size};
                send_json(port, {{"t", "get"}, {"path", full}, {"id", id}});
            }
        }
        ImGui::PopID();
    }
    ImGui::EndChild();
}

}  // namespace qv::app
