#include "app/net/host_seams.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/config.hpp"
#include "common/e2e.hpp"
#include "common/hex.hpp"
#include "common/random.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "host/approval/admission.hpp"

namespace qv::app {

namespace {

bool is_viewer_id(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

HostStatusView host_status_snapshot() { return HostStatusView{}; }

std::string issue_switch_token(std::string_view label) {
    const std::string token = common::to_hex(common::random_bytes(32));
    const common::DeviceKey derived = common::derive_device_key(token);
    host::SwitchToken entry;
    entry.device_id = common::device_id_of_token(token);
    entry.label = std::string(label.substr(0, 80));
    entry.salt = derived.salt;
    std::copy_n(derived.key.data(), entry.key.size(), entry.key.begin());
    entry.issued = std::chrono::steady_clock::now();
    host::add_switch_token(std::move(entry));
    return token;
}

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
