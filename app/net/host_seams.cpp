/*
 * Gives the viewer what it needs from the embedded host and from the configuration folder. The
 * host calls pass through to the host's own functions, while the viewer ID is kept in a file.
 */
#include "app/net/host_seams.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/config.hpp"
#include "common/hex.hpp"
#include "common/random.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "host/approval/admission.hpp"
#include "host/status/status.hpp"

namespace qv::app {

namespace {

bool is_viewer_id(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

HostStatusView host_status_snapshot() {
    const host::HostStatus status = host::host_status_copy();
    HostStatusView view;
    if (!status.name.empty()) view.computer_name = status.name;
    view.computer_id = status.id;
    view.online = status.online;
    return view;
}

std::string issue_switch_token(std::string_view label) { return host::issue_switch_token(label); }

// A stored ID counts only if 32 hex digits remain after trimming; otherwise 16 random bytes give a
// new one of that length and replace it. A failed write is ignored, so without a writable folder
// the ID differs on each call.
std::string load_viewer_id() {
    auto dir = common::config_dir();
    if (dir) {
        const std::filesystem::path path = *dir / "viewer_id";
        if (auto bytes = common::read_file_bytes(path); bytes) {
            std::string text = common::trim_unicode(*bytes);
            if (is_viewer_id(text)) return text;
        }
    }
    std::string id = common::to_hex(common::random_bytes(16));
    if (dir) (void)common::write_config_file(*dir / "viewer_id", id);
    return id;
}

}  // namespace qv::app
