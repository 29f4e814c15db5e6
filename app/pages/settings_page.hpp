// The Settings page: the Server, Security, Privacy, Connection and General tabs. The page draws from its own
// record and a view of the host and settings read for this frame, and hands back what the person asked
// for; the shell carries the requests out (saves, the host's calls, programs) and reports back by toast.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gui/look.hpp"
#include "app/gui/ui_context.hpp"
#include "app/pages/page_states.hpp"

namespace qv::app {

inline constexpr const char* kSettingsTabs[] = {"Server", "Security", "Privacy", "Connection", "General"};

// What the page shows of the host and the stored settings this frame.
struct SettingsView {
    bool password_from_env = false;
    std::uint64_t trusted_devices = 0;
    std::uint8_t password_policy = 0;  // 0 start, 1 session, 2 never
    bool full_view = false;
    bool direct_allowed = true;
    bool update_check = true;
    bool auto_update = true;
    std::string received_files_dir;
    // The relay link, for the Server tab's status text.
    bool online = false;
    std::optional<std::string> relay_server;
    std::optional<std::string> relay_error;
    // Settings of the build; empty ones are left out.
    std::string update_host;
    std::string product_url;
    std::string source_url;
    std::string security_contact;
};

enum class SettingsRequest : std::uint8_t {
    PasswordPolicy,   // index
    NewPasswordNow,
    OpenDevices,
    FullView,         // on
    AppSwitched,      // text (the application), on
    SavePrivateApps,  // pieces
    DirectAllowed,    // on
    LanAllowed,       // on
    RestartNow,
    Autostart,        // on
    UpdateCheck,      // on
    AutoUpdate,       // on
    OpenReceivedFiles,
    OpenLink,         // text
    SaveServer,
    OpenAccessKeys,
    SignInWithEmail,
    CopyAccessKey,    // text
};

struct SettingsAction {
    explicit SettingsAction(SettingsRequest r) : request(r) {}
    SettingsRequest request;
    bool on = false;
    unsigned index = 0;
    std::string text;
    std::vector<std::string> pieces;
};

// The text split at every "," and every line break.
std::vector<std::string> split_private_apps_text(std::string_view text);
// A trimmed key of at least 16 characters, all hexadecimal digits.
bool is_owner_key(std::string_view key);

// The status text beside "Save and reconnect": "Connected" (green), nothing without a relay server,
// "Connecting…" (amber) without an error, "The server says: {reason}" (amber) for a rejected registration
// (the reason cut before " (Quorvane"), else the error unchanged (red).
struct ServerStatusText {
    std::string text;
    gui::Rgba colour;
};
std::optional<ServerStatusText> server_status_text(bool online, const std::optional<std::string>& relay_server,
                                                   const std::optional<std::string>& relay_error);

// The shared row of a card: a leading control, then a title and a muted description; 34 high.
void settings_row(const std::string& id, const std::function<void()>& control, std::string_view title,
                  std::string_view description);

void password_mode_section(const SettingsView& view, std::vector<SettingsAction>& out);
void trusted_devices_link(const SettingsView& view, std::vector<SettingsAction>& out);
void view_mode_section(const SettingsView& view, std::vector<SettingsAction>& out);
void private_apps_section(SettingsState& settings, std::vector<SettingsAction>& out);
void connections_section(SettingsState& settings, const SettingsView& view, std::vector<SettingsAction>& out);
void general_section(SettingsState& settings, const SettingsView& view, std::vector<SettingsAction>& out);
void update_switches(const SettingsView& view, std::vector<SettingsAction>& out);
void received_files_row(const SettingsView& view, std::vector<SettingsAction>& out);
void about_section(const SettingsView& view, std::vector<SettingsAction>& out);
void internet_section(SettingsState& settings, const SettingsView& view, std::vector<SettingsAction>& out);
void server_fields(SettingsState& settings, std::vector<SettingsAction>& out);
void access_key_field(SettingsState& settings, std::vector<SettingsAction>& out);
void save_server_button(const SettingsView& view, std::vector<SettingsAction>& out);
void owner_key_notes(const SettingsState& settings, const SettingsView& view, std::vector<SettingsAction>& out);

// The whole page; the open-apps rows come from settings.open_apps, which the shell fills.
std::vector<SettingsAction> settings_page(gui::UiContext& ui, SettingsState& settings, const SettingsView& view);

}  // namespace qv::app
