/*
 * Settles where received files go, how paths are turned into text and how large an upload may be.
 * The answers are worked out from the environment on each call, with nothing cached.
 */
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
#include "host/status/status.hpp"

namespace qv::host {

// The first source that is set wins, and its value is not checked here. With no configuration
// folder either, the result is relative to the working directory.
std::filesystem::path received_files_dir() {
    if (auto dir = common::env_text("QUORVANE_DIR")) return std::filesystem::path(*dir);
    auto home = common::env_text("HOME");
    if (!home) home = common::env_text("USERPROFILE");
    if (home) {
        const std::filesystem::path downloads = std::filesystem::path(*home) / "Downloads";
        std::error_code ec;
        // is_directory follows links, so a linked Downloads needs the second test to be passed
        // over.
        if (std::filesystem::is_directory(downloads, ec) && !std::filesystem::is_symlink(downloads, ec)) {
            return downloads / "Quorvane";
        }
    }
    auto config = common::config_dir();
    return config ? *config / "received" : std::filesystem::path("received");
}

// File names on POSIX are plain bytes and need not be valid UTF-8, hence the conversion. After it,
// \\?\C:\a becomes C:\a.
std::string display_path(const std::filesystem::path& path) {
    const std::string raw = path.string();
    std::string text = common::utf8_lossy(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    constexpr std::string_view verbatim = "\\\\?\\";
    if (text.starts_with(verbatim)) text.erase(0, verbatim.size());
    return text;
}

// A setting of 0 gives the default; it means neither "no limit" nor "no files".
std::uint64_t max_file_bytes() {
    const auto n = common::env_unsigned("QV_MAX_FILE_BYTES");
    return n && *n != 0 ? *n : kDefaultMaxFileBytes;
}

}  // namespace qv::host
