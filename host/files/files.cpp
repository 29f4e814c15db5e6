#include "host/files/files.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "host/core/file_requests.hpp"
#include "host/core/host_session.hpp"
#include "host/status/status.hpp"
#include "host/files/uploads.hpp"

namespace qv::host {
namespace {

UploadSession upload_view(HostSession& session) {
    UploadSession view;
    view.session_id = session.registration.id;
    view.label = session.display_label;
    view.files_on = [&session] { return static_cast<bool>(session.registration.control.get().files); };
    view.level = [&session] { return file_access_level(session); };
    view.send = [&session](std::string json) { (void)session.outgoing.try_send(std::move(json)); };
    view.uploads = &session.uploads;
    view.upload_dirs = &session.upload_dirs;
    return view;
}

}  // namespace

void receive_file_chunk(HostSession& session, common::FileChunk chunk) {
    UploadSession view = upload_view(session);
    receive_upload_chunk(view, std::move(chunk));
}

std::optional<std::string> cancel_upload(std::uint64_t transfer_id) { return cancel_any_upload(transfer_id); }

void drop_session_uploads(HostSession& session) {
    UploadSession view = upload_view(session);
    drop_uploads_of(view);
}

std::filesystem::path received_files_dir() {
    if (auto dir = common::env_text("QUORVANE_DIR")) return std::filesystem::path(*dir);
    auto home = common::env_text("HOME");
    if (!home) home = common::env_text("USERPROFILE");
    if (home) {
        const std::filesystem::path downloads = std::filesystem::path(*home) / "Downloads";
        std::error_code ec;
        if (std::filesystem::is_directory(downloads, ec) && !std::filesystem::is_symlink(downloads, ec)) {
            return downloads / "Quorvane";
        }
    }
    auto config = common::config_dir();
    return config ? *config / "received" : std::filesystem::path("received");
}

std::string display_path(const std::filesystem::path& path) {
    const std::string raw = path.string();
    std::string text = common::utf8_lossy(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    constexpr std::string_view verbatim = "\\\\?\\";
    if (text.starts_with(verbatim)) text.erase(0, verbatim.size());
    return text;
}

std::uint64_t max_file_bytes() {
    const auto n = common::env_unsigned("QV_MAX_FILE_BYTES");
    return n && *n != 0 ? *n : default_max_file_bytes;
}


}  // namespace qv::host
