// The lists of the Devices, History and Access keys pages, drawn each frame from what their caller read for
// this frame. Rows are small cards with a title, a detail line and controls on the right; an empty list
// shows one explanatory box. A list keeps nothing between frames and changes nothing itself: what a row's
// control asks for comes back as a value that the caller carries out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/pages/access_keys.hpp"
#include "app/pages/notices.hpp"
#include "host/sessions/sessions.hpp"

namespace qv::app {

// Unix seconds as the lists show them.
using TimeLabel = std::function<std::string(std::uint64_t)>;

struct DeviceRowView {
    std::string id;
    std::string label;
    std::uint64_t added = 0;
    std::uint64_t last_used = 0;
    bool mine = false;  // connects without being asked
};

struct BlockedRowView {
    std::string handle;
    std::string label;
    std::uint64_t added = 0;
};

enum class DeviceActionKind { Forget, AskEachTime, Block, OwnDevicePrompt, Unblock };
struct DeviceAction {
    DeviceActionKind kind;
    std::string id;  // the trusted device's id, or the blocked entry's handle
    std::string label;
    friend bool operator==(const DeviceAction&, const DeviceAction&) = default;
};
// The toast a successful action shows; none for the own-device prompt, which opens its dialog.
std::optional<std::string> device_action_toast(const DeviceAction& action);

void my_devices_list(std::string_view title, std::string_view subtitle, const std::vector<DeviceRowView>& rows,
                     const TimeLabel& time_label, std::optional<DeviceAction>& action);
void trusted_devices_list(std::string_view title, std::string_view subtitle, const std::vector<DeviceRowView>& rows,
                          const TimeLabel& time_label, std::optional<DeviceAction>& action);
void blocked_devices_list(std::string_view title, std::string_view subtitle, const std::vector<BlockedRowView>& rows,
                          const TimeLabel& time_label, std::optional<DeviceAction>& action);

// "{start} · {duration} · app|browser[ · trusted]".
std::string session_duration(std::uint64_t secs);
std::string connection_detail(const host::RecentSession& session, const TimeLabel& time_label);
// The row's right side: "internet · {}" or "local network · {}" with the address, shortened unless `full`.
std::string connection_address(std::string_view peer, bool full);
void connections_list(const std::vector<host::RecentSession>& sessions, bool full_addresses,
                      const TimeLabel& time_label);

struct NoticesListResult {
    std::optional<common::Json> command;  // a notice action chosen this frame
    bool mark_all_read = false;
};
NoticesListResult notices_list(std::string_view title, std::string_view subtitle, const NoticesFields& notices,
                               std::optional<std::uint64_t>& armed);

struct KeysListResult {
    bool refresh = false;
    std::optional<common::Json> command;  // from a row's menu
    std::optional<std::string> open_url;
    std::optional<std::string> copy;
};
// "{email} · {n} of {max} computers | {n} computer(s) · until {expires} | no expiry".
std::string key_row_detail(const common::Json& key, const IssuedKeys& issued);
KeysListResult access_keys_list(KeysPageState& state);

}  // namespace qv::app
