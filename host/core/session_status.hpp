// The two messages that tell a viewer what it may do: "perms" (its permissions and whether remote
// control is paused) and "files_access" (how far it reaches into the computer's files).
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/control_messages.hpp"

namespace qv::host {

class HostSession;

// {"blocked","clipboard","control","files","sound","t":"perms"}; control is false while paused.
common::PermsMsg perm_message(std::uint32_t permission_word, bool paused);
nlohmann::json make_perm_message(std::uint32_t permission_word, bool paused);

// {"level","max","shared","t":"files_access"}.
common::FilesAccessMsg files_access_message(const HostSession& session);
nlohmann::json make_files_access_message(const HostSession& session);

}  // namespace qv::host
