#include "app/shell/navigation.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/gui/look.hpp"
#include "app/pages/connect_card.hpp"
#include "app/pages/pages.hpp"
#include "app/shell/app_update.hpp"
#include "app/shell/connect.hpp"

namespace qv::app {

namespace {

constexpr gui::Rgba kNavFill{21, 24, 30};
constexpr gui::Rgba kSelectedRow{38, 48, 75};
constexpr float kRowHeight = 38;
constexpr auto kToastTime = std::chrono::seconds(4);

// A bordered card of the home page: stroke 1, margin 18, fill card, radius 14.
template <class Content>
void card_frame(const char* id, float width, Content content) {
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

void home_page(DesktopApp& app, gui::UiContext& ui, const host::HostStatus& status) {
    ThisComputerView view{status.id, app.host_error->get()};
    auto connect = [&] {
        std::vector<LanEntry> rows = app.lan_peers->copy();
        std::erase_if(rows, [&](const LanEntry& e) { return e.name == status.name; });
        ConnectCardFields fields{app.target_text,     app.password_text, app.show_typed_password,
                                 app.connect_message, app.recents,       app.thumbnails,
                                 std::move(rows)};
        ConnectCardResult result = connect_card(std::move(fields), ui, config_folder_thumbnails());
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
        const float column = (available - spacing) / 2;
        card_frame("this computer", column, [&] { this_computer_card(view); });
        ImGui::SameLine();
        card_frame("connect", column, connect);
        return;
    }
    ImGui::PushStyleColor(ImGuiCol_ChildBg, gui::to_vec4(gui::palette::field));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(3, 3));
    ImGui::BeginChild("switcher", ImVec2(available, 36), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    int tab = app.narrow_tab;
    gui::segmented_picker_index({"This computer", "Connect"}, {"", ""}, tab);
    app.narrow_tab = static_cast<std::uint8_t>(tab);
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 10));
    if (app.narrow_tab == 1) {
        card_frame("connect", available, connect);
    } else {
        card_frame("this computer", available, [&] { this_computer_card(view); });
    }
}

// A page column: the smaller of 820 and the available width less 12.
template <class Content>
void page_column(const char* id, Content content) {
    const float width = std::min(820.0f, ImGui::GetContentRegionAvail().x - 12);
    ImGui::BeginChild(id, ImVec2(std::max(width, 1.0f), 0));
    content();
    ImGui::EndChild();
}

}  // namespace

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
                      gui::UiContext& ui, const host::HostStatus& status) {
    std::uint64_t unseen = 0;
    {
        std::lock_guard lock(app.notices->mutex);
        unseen = app.notices->unseen;
    }
    const float width = narrow ? kNarrowNavWidth : kNavWidth;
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
    // Header: the product name in the wide layout.
    ImGui::Dummy(ImVec2(0, 4));
    if (!narrow) gui::label("Quorvane", 17, gui::palette::text, gui::FontStyle::Strong);
    ImGui::Dummy(ImVec2(0, 22));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    for (const NavEntry& entry : navigation_entries(trusted_devices, unseen, has_access_key)) {
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        const float row_width = ImGui::GetContentRegionAvail().x;
        ImGui::PushID(entry.page);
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
        const ImVec2 after = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(ImVec2(narrow ? pos.x + row_width / 2 - 8 : pos.x + 12, pos.y + 10));
        gui::label(entry.glyph, 16, text);
        if (narrow) {
            ImGui::SetCursorScreenPos(pos);
            ImGui::Dummy(ImVec2(row_width, kRowHeight));
            gui::hover_text(entry.label);
        } else {
            ImGui::SetCursorScreenPos(ImVec2(pos.x + 40, pos.y + 10));
            gui::label(entry.label, 14.5f, text);
            if (entry.badge > 0) {
                const std::string digits = std::to_string(entry.badge);
                const float w = ImGui::CalcTextSize(digits.c_str()).x * 12.5f / ImGui::GetFontSize();
                ImGui::SetCursorScreenPos(ImVec2(end.x - 12 - w, pos.y + 11));
                gui::label(digits, 12.5f, entry.page == kDevicesPage ? gui::palette::dim : gui::palette::accent);
            }
        }
        ImGui::SetCursorScreenPos(after);
        ImGui::Dummy(ImVec2(0, 2));
        if (clicked && !selected) {
            if (entry.page == kAccessKeysPage) app.access_keys.message.reset();
            app.page = entry.page;
        }
    }
    // Foot: the toast, for 4 s.
    if (app.toast && Clock::now() - app.toast_at < kToastTime) {
        ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), ImGui::GetWindowHeight() - 60));
        if (!narrow) gui::label(*app.toast, 12.5f, gui::palette::green, gui::FontStyle::Regular, true);
        ui.request_redraw(std::chrono::duration_cast<std::chrono::milliseconds>(kToastTime));
    }
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    (void)status;
}

void page_router(DesktopApp& app, gui::UiContext& ui, const host::HostStatus& status, AppHost& host,
                 const SettingsSeams& settings) {
    if (app.page != kSettingsPage) app.settings_open = false;
    switch (app.page) {
    case kDevicesPage:
        page_column("devices", [] { devices_page(); });
        return;
    case kHistoryPage:
        page_column("history", [&] { history_page(app); });
        return;
    case kAccessKeysPage:
        page_column("access keys", [&] { access_keys_page(app.access_keys); });
        return;
    case kSettingsPage:
        page_column("settings", [&] { settings_frame(app, ui, host, status, settings); });
        return;
    default:
        home_page(app, ui, status);
    }
}

void welcome_layout(gui::UiContext&, WelcomeState& welcome, bool request_running, WelcomeResult& result) {
    const ImVec2 available = ImGui::GetContentRegionAvail();
    const float w = std::min(460.0f, available.x);
    const float left = std::max(0.0f, (available.x - w) / 2);
    ImGui::Dummy(ImVec2(0, std::round(std::min(available.y * 0.08f, 60.0f) * 32) / 32));
    ImGui::Dummy(ImVec2(std::round(left * 32) / 32, 0));
    ImGui::SameLine(0, 0);
    ImGui::BeginChild("welcome", ImVec2(w, 0));
    WelcomeResult page = welcome_page(welcome, request_running);
    if (page.outcome != WelcomeOutcome::Nothing) result = page;
    ImGui::EndChild();
}

}  // namespace qv::app
