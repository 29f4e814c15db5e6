/*
 * Draws the navigation column and fills the page area with the page that app.page names. A click
 * on an entry changes app.page, and page_router reads it to choose what to draw. The connect card
 * and the devices and history pages return what the user chose, and the code here carries it out
 * after they are drawn. The PageEdge pointer and the host in it may be null; what needs the host
 * is then left out.
 */
#include "app/shell/navigation.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/gui/look.hpp"
#include "app/hosting/host_status.hpp"
#include "app/pages/connect_card.hpp"
#include "app/pages/devices_page.hpp"
#include "app/pages/history_page.hpp"
#include "app/pages/welcome_page.hpp"
#include "app/shell/app_update.hpp"
#include "app/shell/app_actions.hpp"
#include "app/shell/connect.hpp"
#include "app/shell/status_strip.hpp"
#include "app/shell/this_computer.hpp"

namespace qv::app {

namespace {

constexpr gui::Rgba kNavFill{21, 24, 30};
constexpr gui::Rgba kSelectedRow{38, 48, 75};
constexpr float kRowHeight = 38;

// A bordered card of the home page: stroke 1, margin 18, fill card, radius 14.
template <class Content>
void card_frame(const char* id, float width, Content content) {
    // The styles are pushed before BeginChild because the child takes its background, border and
    // padding when it begins. The counts popped at the end, three variables and two colours, must
    // match the pushes.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, gui::to_vec4(gui::palette::card));
    ImGui::PushStyleColor(ImGuiCol_Border, gui::to_vec4(gui::palette::border));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 14);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 18));
    ImGui::BeginChild(id, ImVec2(width, 0), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
    content();
    ImGui::EndChild();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
}

// Both cards are lambdas, so the wide and the narrow layout draw the same content and differ only
// in the frame around it. Without a host the card of this computer is drawn empty.
void home_page(DesktopApp& app, gui::UiContext& ui, const host::HostStatus& status, const PageEdge* edge) {
    auto this_computer = [&] {
        if (edge != nullptr && edge->host != nullptr) {
            this_computer_section(app, ui, *edge->host, status, edge->window, edge->seams);
        }
    };
    auto connect = [&] {
        std::vector<LanEntry> rows = app.lan_peers->copy();
        // This computer's own announcement is left out of the list, recognised by its name.
        std::erase_if(rows, [&](const LanEntry& e) { return e.name == status.name; });
        // The card works on the fields in app; only the list of computers is a copy made for this
        // frame.
        ConnectCardFields fields{app.target_text,     app.password_text, app.show_typed_password,
                                 app.connect_message, app.recents,       app.thumbnails,
                                 std::move(rows)};
        ConnectCardResult result = connect_card(std::move(fields), ui, config_folder_thumbnails());
        // The results are handled separately, since one frame may bring several of them: a toast,
        // changed recents to save and a connection to start.
        if (result.toast) show_toast(app, *result.toast);
        if (result.recents_changed) save_recents(app.recents);
        if (result.connect) {
            start_connection(app, std::move(result.connect->target), std::move(result.connect->password),
                             std::move(result.connect->device), &ui);
        }
    };
    const float available = ImGui::GetContentRegionAvail().x;
    if (available >= kTwoHomeColumns) {
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        // The gap between the cards comes off before halving: 1208 available with a spacing of 8
        // gives two columns of 600.
        const float column = (available - spacing) / 2;
        card_frame("this computer", column, this_computer);
        ImGui::SameLine();
        card_frame("connect", column, connect);
        return;
    }
    ImGui::PushStyleColor(ImGuiCol_ChildBg, gui::to_vec4(gui::palette::field));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(3, 3));
    ImGui::BeginChild("switcher", ImVec2(available, 36), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    // The picker works on an int while narrow_tab is a single byte, hence the copy in and back.
    int tab = app.narrow_tab;
    gui::segmented_picker_index({"This computer", "Connect"}, {"", ""}, tab);
    app.narrow_tab = static_cast<std::uint8_t>(tab);
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 10));
    // Read after the picker has run, so a switch shows its card in the same frame. Any value but 1
    // shows this computer.
    if (app.narrow_tab == 1) {
        card_frame("connect", available, connect);
    } else {
        card_frame("this computer", available, this_computer);
    }
}

std::string list_time(std::uint64_t t) { return short_time_label(static_cast<std::int64_t>(t)); }

// Calls the host for one choice from the devices page and shows a toast only if the host reports
// success. OwnDevicePrompt changes nothing on the host: it stores the id and label for the dialog
// that asks first, and returns without a toast.
void carry_out_device_action(DesktopApp& app, AppHost& host, const DeviceAction& action) {
    bool done = false;
    switch (action.kind) {
    case DeviceActionKind::Forget:
        done = host.forget_trusted_device(action.id);
        break;
    case DeviceActionKind::AskEachTime:
        // Asking each time is the same mark as for one's own device, taken away.
        done = host.mark_own_device(action.id, false);
        break;
    case DeviceActionKind::Block:
        done = host.block_trusted_device(action.id);
        break;
    case DeviceActionKind::Unblock:
        done = host.unblock_device(action.id);
        break;
    case DeviceActionKind::OwnDevicePrompt:
        app.own_device_prompt = std::pair{action.id, action.label};
        return;
    }
    if (!done) return;
    if (auto toast = device_action_toast(action)) show_toast(app, *toast);
}

// Reads both lists from the host anew in each frame and copies them into the page's row types. The
// action is carried out after drawing, so its effect on the lists shows in the next frame.
void devices_frame(DesktopApp& app, AppHost& host) {
    std::vector<DeviceRowView> trusted;
    for (const TrustedDeviceRow& r : host.trusted_devices()) {
        trusted.push_back(DeviceRowView{r.hash, r.label, r.added, r.last_seen, r.own});
    }
    std::vector<BlockedRowView> blocked;
    for (const BlockedDeviceRow& r : host.blocked_devices()) blocked.push_back(BlockedRowView{r.handle, r.label, r.added});
    const DevicesPageResult result = devices_page(trusted, blocked, list_time);
    if (result.action) carry_out_device_action(app, host, *result.action);
    if (result.forget_all) show_toast(app, forget_all_toast(host.forget_trusted_devices()));
}

// A page column: the smaller of 820 and the available width less 12.
template <class Content>
void page_column(const char* id, Content content) {
    // An area 1000 wide gives a column of 820, one 600 wide gives 588.
    const float width = std::min(820.0f, ImGui::GetContentRegionAvail().x - 12);
    // ImGui reads a child width of 0 or less as a distance from the right edge, so a very narrow
    // area is held at 1: 8 available would otherwise give -4.
    ImGui::BeginChild(id, ImVec2(std::max(width, 1.0f), 0));
    content();
    ImGui::EndChild();
}

}  // namespace

// The order here is the order on screen. A badge of 0 means no number is drawn. Unseen notices
// count only on the Access keys entry, so without a key they show nowhere in this list.
std::vector<NavEntry> navigation_entries(std::uint64_t trusted_devices, std::uint64_t unseen_notices,
                                         bool has_access_key) {
    std::vector<NavEntry> entries{{kHomePage, "Home", "\U0001F3E0", 0},
                                  {kDevicesPage, "Devices", "\U0001F6E1", trusted_devices},
                                  {kHistoryPage, "History", "\U0001F558", 0}};
    if (has_access_key) entries.push_back({kAccessKeysPage, "Access keys", "\U0001F511", unseen_notices});
    entries.push_back({kSettingsPage, "Settings", "\u2699", 0});
    return entries;
}

void navigation_panel(DesktopApp& app, bool narrow, std::uint64_t trusted_devices, bool has_access_key,
                      gui::UiContext& ui, const host::HostStatus& status, const PageEdge* edge) {
    std::uint64_t unseen = 0;
    {
        // Held just long enough to copy the count, not while the panel is drawn.
        std::lock_guard lock(app.notices->mutex);
        unseen = app.notices->unseen;
    }
    const float width = narrow ? kNarrowNavWidth : kNavWidth;
    // Taken before BeginChild, while the cursor still stands at the panel's top left corner; the
    // recorded rectangle starts from it.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, gui::to_vec4(kNavFill));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(narrow ? 10.0f : 14.0f, 16));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0);
    ImGui::BeginChild("navigation", ImVec2(width, ImGui::GetContentRegionAvail().y), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
    {
        gui::DrawnItem panel;
        panel.kind = "panel";
        panel.label = "navigation";
        panel.rect = gui::Rect{origin.x, origin.y, origin.x + width, origin.y + ImGui::GetWindowHeight()};
        panel.fill = kNavFill;
        gui::record(panel);
    }
    // Header: the logo, and the name and version in the wide layout.
    ImGui::Dummy(ImVec2(0, 4));
    navigation_header(app, ui, narrow);
    ImGui::Dummy(ImVec2(0, 18));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    for (const NavEntry& entry : navigation_entries(trusted_devices, unseen, has_access_key)) {
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        const float row_width = ImGui::GetContentRegionAvail().x;
        // The buttons share the name "entry"; the page number keeps their ImGui ids apart.
        ImGui::PushID(entry.page);
        // The invisible button takes the clicks and the space of the whole row. Background, glyph
        // and text are then painted over it at fixed places.
        const bool clicked = ImGui::InvisibleButton("entry", ImVec2(row_width, kRowHeight));
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopID();
        const bool selected = app.page == entry.page;
        const ImVec2 end(pos.x + row_width, pos.y + kRowHeight);
        if (selected) {
            draw->AddRectFilled(pos, end, gui::to_u32(kSelectedRow), 10);
        } else if (hovered) {
            draw->AddRectFilled(pos, end, gui::to_u32(gui::palette::secondary), 10);
        }
        const gui::Rgba text = selected ? gui::palette::text : gui::palette::muted;
        gui::DrawnItem item;
        item.kind = "nav";
        item.label = entry.label;
        item.rect = gui::Rect{pos.x, pos.y, end.x, end.y};
        item.selected = selected;
        item.hovered = hovered;
        item.clicked = clicked;
        item.colour = text;
        gui::record(item);
        // Remembers where the layout goes on below the button, because the labels that follow move
        // the cursor about inside the row.
        const ImVec2 after = ImGui::GetCursorScreenPos();
        // In the narrow panel the glyph starts 8 left of the middle, half its size of 16.
        ImGui::SetCursorScreenPos(ImVec2(narrow ? pos.x + row_width / 2 - 8 : pos.x + 12, pos.y + 10));
        gui::label(entry.glyph, 16, text);
        if (narrow) {
            ImGui::SetCursorScreenPos(pos);
            // Covers the whole row again so that it, and not the small glyph, is the last item
            // when the hover text is set.
            ImGui::Dummy(ImVec2(row_width, kRowHeight));
            gui::hover_text(entry.label);
        } else {
            ImGui::SetCursorScreenPos(ImVec2(pos.x + 40, pos.y + 10));
            gui::label(entry.label, 14.5f, text);
            if (entry.badge > 0) {
                const std::string digits = std::to_string(entry.badge);
                // CalcTextSize measures at the current font size, so the width is scaled to 12.5:
                // digits 16 wide at size 20 come to 10. The number then ends 12 before the row's
                // right edge.
                const float w = ImGui::CalcTextSize(digits.c_str()).x * 12.5f / ImGui::GetFontSize();
                ImGui::SetCursorScreenPos(ImVec2(end.x - 12 - w, pos.y + 11));
                gui::label(digits, 12.5f, entry.page == kDevicesPage ? gui::palette::dim : gui::palette::accent);
            }
        }
        ImGui::SetCursorScreenPos(after);
        ImGui::Dummy(ImVec2(0, 2));
        // A click on the page already open does nothing, so it does not reload the keys either.
        if (clicked && !selected) {
            if (entry.page == kAccessKeysPage) open_access_keys_page(app);
            app.page = entry.page;
        }
    }
    // Foot: the reachability badge and, under it, the toast.
    const bool toast = !narrow && app.toast && Clock::now() - app.toast_at < kToastTime;
    // Places the foot at the bottom, but never above the end of the entries. In a panel 600 high
    // it starts at 558, or at 514 with a toast, which needs 44 more.
    ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), ImGui::GetWindowHeight() - 16 - 26 - (toast ? 44.0f : 0.0f)));
    if (reachability_status(app, ui, status, narrow)) {
        open_settings_page(app, 0, edge != nullptr && edge->seams != nullptr ? edge->seams->autostart : nullptr);
    }
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
}

void open_access_keys_page(DesktopApp& app) {
    reload_issued_keys(app.access_keys, app.services);
    refresh_notices_thread(app.notices, app.services);
}

// Draws one page per call. Devices, History and Settings need the host and leave the area empty
// without it; Access keys and the home page are drawn either way.
void page_router(DesktopApp& app, gui::UiContext& ui, const host::HostStatus& status, const PageEdge* edge) {
    AppHost* host = edge != nullptr ? edge->host : nullptr;
    // Leaving the settings clears the flag, so that settings_frame loads its edit fields afresh on
    // the next visit.
    if (app.page != kSettingsPage) app.settings_open = false;
    switch (app.page) {
    case kDevicesPage:
        if (host != nullptr) page_column("devices", [&] { devices_frame(app, *host); });
        return;
    case kHistoryPage:
        if (host == nullptr) return;
        page_column("history", [&] {
            // A true result is the wish to clear the list, carried out on the host.
            if (history_page(host->recent_sessions(), app.show_full_addresses, list_time)) host->clear_recent_sessions();
        });
        return;
    case kAccessKeysPage:
        page_column("access keys", [&] { access_keys_page(ui, app.access_keys, app.notices, app.services); });
        return;
    case kSettingsPage:
        if (host == nullptr) return;
        // The edge can be dereferenced here: a host that is not null can only have come from it.
        page_column("settings", [&] { settings_frame(app, ui, *host, status, settings_seams(app, *edge)); });
        return;
    // Any page number without a case of its own shows the home page.
    default:
        home_page(app, ui, status, edge);
    }
}

// Centres a column at most 460 wide: in an area of 1000 by 700 it starts 270 from the left, with a
// top gap of 56. app.welcome must hold a value, since it is dereferenced here.
void welcome_layout(gui::UiContext& ui, DesktopApp& app, bool request_running, WelcomeResult& result,
                    const SignInIdentity& identity) {
    const ImVec2 available = ImGui::GetContentRegionAvail();
    const float w = std::min(460.0f, available.x);
    const float left = std::max(0.0f, (available.x - w) / 2);
    // The gap is 8% of the height, at most 60, rounded to a 32nd of a point: 26.64 becomes 26.625.
    ImGui::Dummy(ImVec2(0, std::round(std::min(available.y * 0.08f, 60.0f) * 32) / 32));
    ImGui::Dummy(ImVec2(std::round(left * 32) / 32, 0));
    // No spacing is added, so the column starts exactly where the empty item ends.
    ImGui::SameLine(0, 0);
    ImGui::BeginChild("welcome", ImVec2(w, 0));
    welcome_page(ui, app.logo_texture, *app.welcome, request_running, result, identity, app.services);
    ImGui::EndChild();
}

}  // namespace qv::app
