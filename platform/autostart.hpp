// Starting the desktop app when the user logs in: an XDG autostart entry, "quorvane.desktop" in the
// user's autostart folder, whose Exec= line names the app's program.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qv::platform {

class AutostartStore {
public:
    virtual ~AutostartStore() = default;
    // Whether the app starts at log-in; anything unreadable counts as no.
    virtual bool query() = 0;
    virtual common::Expected<void> add() = 0;
    // Removing an entry that is not there succeeds.
    virtual common::Expected<void> remove() = 0;
};

// The entry in `folder` that starts `program` (an absolute path).
std::unique_ptr<AutostartStore> autostart_store(std::filesystem::path folder, std::string program);
// The user's entry for this program: the folder is $XDG_CONFIG_HOME/autostart when that is an absolute
// path, else $HOME/.config/autostart.
common::Expected<std::unique_ptr<AutostartStore>> user_autostart_store();

// One argument as a Desktop Entry's Exec= value carries it: quoted (with ", `, $ and \ escaped) when it
// holds a reserved character, "%" doubled, then the value's own escapes (\\, \n, \t, \r) applied.
std::string desktop_exec_argument(std::string_view argument);

}  // namespace qv::platform
