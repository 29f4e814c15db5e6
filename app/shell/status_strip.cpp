/*
 * Draws the pieces around the main window's pages with ImGui, from state that is handed in or read
 * again for the frame. Plain functions turn the host's status or the installation's step into
 * words and colours, and the drawing functions lay these out and record what they drew. update_bar
 * only reports which button was clicked; update_bar_panel copies the offer and the step, decides
 * whether the bar is shown, draws it and then carries out the answer. What has to last between
 * frames is kept in DesktopApp: the toast, the version set aside and the start of the automatic
 * countdown.
 */
#include "app/shell/status_strip.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "app/gui/app_icon.hpp"
#include "app/gui/modal.hpp"
#include "app/shell/app_actions.hpp"
#include "app/shell/app_update.hpp"


namespace qv::app {

namespace {

namespace palette = gui::palette;

// reachability_of both tests for this prefix and cuts it off, so it has to match the start of
// relay_error letter for letter; a rejection worded otherwise would show as Offline.
constexpr std::string_view kRejected = "registration rejected: ";

}  // namespace

// An icon that does not decode leaves the texture unset, so the next header drawn tries again.
void load_logo_texture(DesktopApp& app, gui::UiContext& ui) {
    if (app.logo_texture) return;
    auto image = gui::decode_image(gui::app_icon_png());
    if (!image) return;
    app.logo_texture = ui.create_texture("logo", image->width, image->height, image->rgba);
}

void navigation_header(DesktopApp& app, gui::UiContext& ui, bool narrow) {
    load_logo_texture(app, ui);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    if (app.logo_texture) {
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(app.logo_texture->id.value)),
                     ImVec2(30, 30));
        gui::record(gui::last_item_record("image", "logo"));
    } else {
        // Holds the logo's 30 by 30 space while there is no texture, so the text beside it keeps
        // its place.
        ImGui::Dummy(ImVec2(30, 30));
    }
    if (narrow) return;
    ImGui::SameLine(0, 10);
    ImGui::PushID("brand");
    ImGui::BeginGroup();
    // No vertical gap, so name and version sit together as one block; the horizontal spacing stays
    // as the style has it.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    gui::label("Quorvane", 16, palette::text, gui::FontStyle::Strong);
    gui::label("version " + std::string(app_version()), 11, palette::dim);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    ImGui::PopID();
    // The next item starts below the taller of text and logo: with the header at y 10 and the text
    // ending at 36, the cursor goes to 40.
    ImGui::SetCursorScreenPos(ImVec2(pos.x, std::max(ImGui::GetCursorScreenPos().y, pos.y + 30)));
}

// The first case that fits wins: being online hides a leftover relay error, and the rejection is
// tested before the general error, which would otherwise swallow it. A server that is set, with no
// error yet, counts as connecting. For "registration rejected: unknown key" the detail begins "The
// server says: unknown key."
Reachability reachability_of(const host::HostStatus& status) {
    if (status.online) return {"Online", "Reachable from anywhere", palette::green};
    if (!status.relay_server) return {"Local network", "Reachable on the local network only (Settings, Server)", palette::amber};
    if (status.relay_error && status.relay_error->starts_with(kRejected)) {
        return {"No access key",
                "The server says: " + status.relay_error->substr(kRejected.size()) +
                    ". Other computers can still be reached from here.",
                palette::amber};
    }
    if (status.relay_error) return {"Offline", "Cannot reach the server: " + *status.relay_error, palette::red};
    return {"Connecting", "Connecting to the server", palette::amber};
}

bool reachability_status(DesktopApp& app, gui::UiContext& ui, const host::HostStatus& status, bool narrow) {
    const Reachability state = reachability_of(status);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    bool clicked = false;
    if (narrow) {
        clicked = ImGui::InvisibleButton("reachability", ImVec2(44, 26));
        dl->AddCircleFilled(ImVec2(pos.x + 22, pos.y + 13), 6, gui::to_u32(state.colour));
    } else {
        ImFont* font = gui::app_font(13);
        const ImVec2 ts = gui::text_size(font, 13, state.word);
        // The 32 added to the text's width are 23 on the left, for the dot and its gap, and 9 on
        // the right. The corner radius of 13 is half the height of 26, which makes the ends round.
        clicked = ImGui::InvisibleButton("reachability", ImVec2(ts.x + 32, 26));
        dl->AddRectFilled(pos, ImVec2(pos.x + ts.x + 32, pos.y + 26), gui::to_u32(gui::tint(state.colour, 0.16f)), 13);
        dl->AddCircleFilled(ImVec2(pos.x + 13, pos.y + 13), 4, gui::to_u32(state.colour));
        gui::draw_text(dl, font, 13, ImVec2(pos.x + 23, pos.y + (26 - ts.y) / 2), gui::to_u32(state.colour), state.word);
    }
    // The narrow badge shows no word, so it is recorded under a fixed name.
    gui::DrawnItem badge = gui::last_item_record("badge", narrow ? "reachability" : state.word);
    badge.colour = state.colour;
    badge.fill = narrow ? state.colour : gui::tint(state.colour, 0.16f);
    badge.clicked = clicked;
    gui::record(badge);
    gui::hover_text(state.detail);
    // The toast is not cleared here; it just stops being drawn once its age reaches kToastTime.
    // The redraw asks for a later frame, in which the old text is gone even without any input.
    if (app.toast && Clock::now() - app.toast_at < kToastTime) {
        ui.request_redraw(std::chrono::duration_cast<std::chrono::milliseconds>(kToastTime));
        if (!narrow) {
            ImGui::Dummy(ImVec2(0, 4));
            gui::label(*app.toast, 12.5f, palette::green, gui::FontStyle::Regular, true);
        }
    }
    return clicked;
}

std::string footer_text(const host::HostStatus& status) {
    if (status.events.empty()) return "Keep Quorvane open to allow remote access.";
    return status.events.back().time + "  " + status.events.back().text;
}

// The width is kept at 1 or more, so a column with no room left does not pass on zero or a
// negative number.
void status_footer(const host::HostStatus& status, float width) {
    gui::one_line(footer_text(status), 12, palette::dim, std::max(1.0f, width));
}

std::string install_progress(const UpdateInfo& offer, const InstallStep& step,
                             std::optional<Clock::time_point> auto_install_since, Clock::time_point now) {
    // One overload for each step: std::visit does not compile for a step type that has no text
    // here.
    struct Text {
        const UpdateInfo& offer;
        std::optional<Clock::time_point> since;
        Clock::time_point now;
        std::string operator()(const InstallIdle&) const {
            // A running countdown comes before the security text. With a wait of 30 s and 12.4 s
            // gone, 17600 ms are left and the text says 17 s; past the end it stays at 0.
            if (since) {
                // What is left of the wait, rounded down to whole seconds.
                const auto left_ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(kAutoInstallWait - (now - *since)).count();
                const std::int64_t left = left_ms <= 0 ? 0 : left_ms / 1000;
                return fmt::format("Quorvane {} is installed automatically in {} s.", offer.version, left);
            }
            if (offer.security) {
                return fmt::format(
                    "Security update: Quorvane {} fixes a security problem in this version. Please install it soon.",
                    offer.version);
            }
            return fmt::format("Quorvane {} is available.", offer.version);
        }
        std::string operator()(const InstallDownloading& d) const {
            // A total of 0 means there is nothing to take a percentage of, and returning here
            // keeps the division below from dividing by zero.
            if (d.total == 0) return fmt::format("Downloading Quorvane {}\u2026", offer.version);
            // done is capped at total, so the text stops at 100 %; 50 of 200 bytes gives 25 %.
            return fmt::format("Downloading Quorvane {}\u2026 {} %", offer.version,
                               std::min<std::uint64_t>(d.done, d.total) * 100 / d.total);
        }
        std::string operator()(const InstallVerifying&) const { return "Checking the download\u2026"; }
        std::string operator()(const InstallStarting&) const { return "Installing\u2026 Quorvane restarts by itself."; }
        std::string operator()(const InstallFailed& f) const { return "The update failed: " + f.error; }
    };
    return std::visit(Text{offer, auto_install_since, now}, step);
}

namespace {

// Idle and failed do not count, so a version that was set aside stays hidden after a failed
// installation too.
bool install_under_way(const InstallStep& step) {
    return std::holds_alternative<InstallDownloading>(step) || std::holds_alternative<InstallVerifying>(step) ||
           std::holds_alternative<InstallStarting>(step);
}

}  // namespace

void update_bar_panel(DesktopApp& app, gui::UiContext& ui, AppHost& host, const FrameSeams& seams) {
    // Offer and step are copied one after the other, each under its own mutex, so neither lock is
    // held while the bar is drawn or an installation is started.
    std::optional<UpdateInfo> offer;
    {
        std::lock_guard lock(app.update_state->mutex);
        offer = app.update_state->available;
    }
    if (!offer) return;
    InstallStep step;
    {
        std::lock_guard lock(app.install_state->mutex);
        step = app.install_state->step;
    }
    // Compared by version, so an offer of another version shows again. Leaving here also skips the
    // automatic install below.
    if (app.dismissed_update == offer->version && !install_under_way(step)) return;
    const Clock::time_point now = Clock::now();
    const bool automatic = auto_install_allowed(offer, auto_update_enabled(), step, host.session_count(),
                                                host.pending_requests().size());
    // The countdown changes with time alone, so further frames are asked for while an automatic
    // install is allowed.
    if (automatic) ui.request_redraw(kCountdownRepaint);
    if (auto_install_due(automatic, app.auto_install_since, now) && seams.start_update_install) {
        seams.start_update_install(*offer);
    }
    // The padding has to be in force when BeginChild reads it and is popped before the contents
    // are drawn. The height is 14 of top padding plus the bar's own 56 (12 + 32 + 12).
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 14));
    ImGui::BeginChild("update bar panel", ImVec2(0, 14 + 56), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar();
    const UpdateBarAsk ask = update_bar(update_bar_colour(*offer), *offer, step, app.auto_install_since, now);
    ImGui::EndChild();
    switch (ask) {
    case UpdateBarAsk::SetAside:
        // The bar is already drawn for this frame; from the next one on, the version check above
        // returns early.
        app.dismissed_update = offer->version;
        app.auto_install_since.reset();
        break;
    case UpdateBarAsk::Download:
        // Without an opener or a product page address the click does nothing.
        if (seams.url_opener != nullptr && !product_page_address().empty()) {
            open_url(*seams.url_opener, product_page_address());
        }
        break;
    case UpdateBarAsk::UpdateNow:
        app.auto_install_since.reset();
        if (seams.start_update_install) seams.start_update_install(*offer);
        break;
    case UpdateBarAsk::Nothing:
        break;
    }
}

gui::Rgba update_bar_colour(const UpdateInfo& offer) { return offer.security ? palette::red : palette::accent; }

UpdateBarAsk update_bar(gui::Rgba colour, const UpdateInfo& offer, const InstallStep& step,
                        std::optional<Clock::time_point> auto_install_since, Clock::time_point now) {
    UpdateBarAsk ask = UpdateBarAsk::Nothing;
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Channel 1 takes the text and controls, channel 0 the frame, which is added last but lies
    // behind them after ChannelsMerge. Nothing may return between split and merge.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(pos.x + 12, pos.y + 12));
    const float inner = std::max(1.0f, width - 24);
    const ImVec2 row(pos.x + 12, pos.y + 12);
    // Controls are placed from the right edge inwards and the text gets what is left, so the
    // controls have to come first.
    gui::RowFromRight right(row.x + inner, row.y, 32);
    const bool buttons = std::holds_alternative<InstallIdle>(step) || std::holds_alternative<InstallFailed>(step);
    if (const auto* d = std::get_if<InstallDownloading>(&step)) {
        right.place(160, 8);
        // A total of 0 shows an empty bar, and more bytes than announced fill it without running
        // past the end.
        gui::progress_bar(160, d->total == 0 ? 0.0f : std::min(1.0f, static_cast<float>(d->done) / static_cast<float>(d->total)));
    } else if (!buttons) {
        right.place(18, 18);
        gui::spinner();
    } else {
        auto place = [&](const gui::Button& b) {
            // Text plus padding on both sides, but at least the button's own minimum: a text of 70
            // with padding of 12 gives 94.
            const float w = std::max(gui::text_size(gui::app_font(gui::kButtonSize), gui::kButtonSize, b.text).x +
                                         2 * ImGui::GetStyle().FramePadding.x,
                                     b.min_width);
            right.place(w, 30);
            return gui::show_button(b, true, ImVec2(w, 30)).clicked;
        };
        if (place(gui::muted_text(auto_install_since ? "Not now" : "Later"))) ask = UpdateBarAsk::SetAside;
        // After a failure, or when the offer has no installer, the button leads to the product
        // page instead of installing.
        if (std::holds_alternative<InstallFailed>(step) || !offer.installer) {
            if (place(gui::primary_button("Download"))) ask = UpdateBarAsk::Download;
        } else if (place(gui::primary_button("Update now"))) {
            ask = UpdateBarAsk::UpdateNow;
        }
    }
    const float text_width = std::max(1.0f, right.right() - row.x);
    // Centres a line of 1.2 times the font size in the row of 32: a size of 15 takes 18 and leaves
    // 7 above.
    ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + (32 - gui::kBodySize * 1.2f) / 2));
    gui::one_line(install_progress(offer, step, auto_install_since, now), gui::kBodySize, palette::text, text_width,
                  gui::FontStyle::Strong);
    const ImVec2 end(pos.x + width, pos.y + 12 + 32 + 12);
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(pos, end, gui::to_u32(gui::tint(colour, 0.13f)), 10);
    dl->AddRect(pos, end, gui::to_u32(gui::tint(colour, 0.55f)), 10, 0, 1);
    dl->ChannelsMerge();
    // The controls moved the cursor, so it is set back and one Dummy of the full size stands for
    // the bar. Layout goes on below it, and the record taken next covers the whole frame instead
    // of the last control.
    ImGui::SetCursorScreenPos(pos);
    ImGui::Dummy(ImVec2(width, end.y - pos.y));
    gui::DrawnItem frame = gui::last_item_record("panel", "update bar");
    frame.fill = gui::tint(colour, 0.13f);
    frame.stroke = gui::tint(colour, 0.55f);
    gui::record(frame);
    return ask;
}

}  // namespace qv::app
