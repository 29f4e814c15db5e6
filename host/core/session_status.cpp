/*
 * Builds the permission and file-access records for a viewer, each as a typed message and as JSON
 * made from it. Permissions are unpacked from one word, and file access combines the files switch,
 * the session's access class and the user's answer.
 */
#include "host/core/session_status.hpp"

#include <algorithm>

#include "host/files/files.hpp"
#include "host/core/host_session.hpp"

namespace qv::host {

common::PermsMsg perm_message(std::uint32_t word, bool paused) {
    // Each permission has its own byte, and any nonzero value grants it. The word 0x01000001 gives
    // control and clipboard but neither sound nor files; when paused, control turns false while
    // clipboard stays.
    const bool control = (word & 0xFF) != 0;
    common::PermsMsg m;
    m.control = control && !paused;
    m.sound = ((word >> 8) & 0xFF) != 0;
    m.files = ((word >> 16) & 0xFF) != 0;
    m.clipboard = ((word >> 24) & 0xFF) != 0;
    m.blocked = paused;
    return m;
}

nlohmann::json make_perm_message(std::uint32_t word, bool paused) {
    return common::host_message_json(perm_message(word, paused));
}

nlohmann::json make_files_access_message(const HostSession& session) {
    return common::host_message_json(files_access_message(session));
}

common::FilesAccessMsg files_access_message(const HostSession& session) {
    const bool files = session.registration.control.get().files;
    const auto access = static_cast<int>(session.registration.access_class);
    int level = access;  // -1: the answer is outstanding
    if (session.registration.access_class == AccessClass::Trusted) {
        switch (session.files.grant.load()) {
        case FileGrantValue::NotAsked:
        case FileGrantValue::Asking:
            level = -1;
            break;
        case FileGrantValue::Allowed:
            level = 1;
            break;
        case FileGrantValue::SharedOnly:
            level = 0;
            break;
        }
    }
    static constexpr const char* kLevelText[] = {"wait", "shared", "disk", "all"};
    // Adding one turns levels -1 to 2 into indexes 0 to 3, so an outstanding answer (-1) reads
    // "wait" and an allowed one (1) reads "disk". With files off only the text changes; the size
    // limit still follows the level.
    const char* text = files ? kLevelText[std::clamp(level, -1, 2) + 1] : "off";
    const std::uint64_t limit = max_file_bytes();
    const std::uint64_t max = level == -1 ? 0 : level == 0 ? limit : std::max(limit, kWideMaxFileBytes);
    return {text, max, display_path(received_files_dir())};
}

}  // namespace qv::host
