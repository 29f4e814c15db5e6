// Files from viewers: the upload receiver with its process-wide transfer table, the received-files
// folder, the upload size limit and the size texts of console lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/wire.hpp"

namespace qv::host {

// Removes the transfer, deleting its partial file; gives its file name, or none when there was none.
std::optional<std::string> cancel_upload(std::uint64_t transfer_id);

// QUORVANE_DIR; else HOME/Downloads/Quorvane when HOME/Downloads is a folder; else "received" in the
// configuration folder. Neither created nor made canonical.
std::filesystem::path received_files_dir();

// The path as text, without the Windows verbatim prefix.
std::string display_path(const std::filesystem::path& path);

inline constexpr std::uint64_t kDefaultMaxFileBytes = 536'870'912;

// QV_MAX_FILE_BYTES when it is a decimal number above 0, else 512 MiB.
std::uint64_t max_file_bytes();
// Beyond level "shared" a file may be at least this large, whatever max_file_bytes says: 64 GiB.
inline constexpr std::uint64_t kWideMaxFileBytes = std::uint64_t{64} << 30;

}  // namespace qv::host
