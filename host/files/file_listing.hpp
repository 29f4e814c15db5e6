// Folder listings and the opening of files for download, within a viewer's access level.
#pragma once

#include "common/error.hpp"
#include "common/wire.hpp"
#include "host/files/file_access.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::host {

inline constexpr std::size_t kMaxListEntries = 2000;
inline constexpr std::size_t kDownloadPiece = 65536;

struct ListEntry {
    std::string name;
    bool folder = false;
    std::uint64_t size = 0;  // 0 for folders and links
    bool operator==(const ListEntry&) const = default;
};

struct FolderListing {
    std::string path;                   // empty for the list of roots
    std::optional<std::string> parent;  // "" leads to the list of roots; none at a top
    std::vector<ListEntry> entries;
    FileAccessLevel level = FileAccessLevel::Shared;
};

// Blocking. Errors: those of resolve_allowed_path, "{} is not a folder", "cannot open {}" with the cause.
common::Expected<FolderListing> list_directory(std::string path, FileAccessLevel level);

// An open regular file ready to be read; owns its descriptor.
class OpenedDownload {
public:
    OpenedDownload(int fd, std::uint64_t size, std::string name, std::string display);
    OpenedDownload(OpenedDownload&& other) noexcept;
    OpenedDownload& operator=(OpenedDownload&& other) noexcept;
    ~OpenedDownload();

    std::uint64_t size() const { return size_; }
    const std::string& name() const { return name_; }
    const std::string& display() const { return display_; }

    // Reads the next piece (at most 64 KiB) as the chunk of download `id` that starts at `offset`; the last
    // piece carries the last flag, and an empty file gives one empty last chunk. Error: "{} got shorter
    // while reading" when the file ends before its size, or the system's text.
    common::Expected<common::FileChunk> read_chunk(std::uint64_t id, std::uint64_t offset);

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string name_;
    std::string display_;
};

// Blocking. Errors: those of resolve_allowed_path, "cannot read {}", "only files can be downloaded" (also for
// devices and pipes), "cannot open {}".
common::Expected<OpenedDownload> send_file_download(std::string path, FileAccessLevel level);

}  // namespace qv::host
