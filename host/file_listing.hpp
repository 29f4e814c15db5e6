// How far a viewer reaches into the computer's files, and the two blocking steps that enforce it:
// listing a folder and opening a file for download. The shared (received-files) folder is reachable at
// every level and the whole file system at `All`; the rules of the `Disk` level (allowed drives, refused
// system folders) belong to the file-transfer service, so until it is in, `Disk` reaches only the shared
// folder. The interface is the file-transfer service's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/wire.hpp"

namespace qv::host {

enum class FileAccessLevel : std::uint8_t { Shared = 0, Disk = 1, All = 2, Wait = 255 };

// "shared", "disk", "all" or "wait".
std::string_view level_wire_name(FileAccessLevel level);

inline constexpr std::size_t kDownloadPiece = 65536;

struct ListEntry {
    std::string name;
    bool folder = false;
    std::uint64_t size = 0;  // 0 for folders
    bool operator==(const ListEntry&) const = default;
};

struct FolderListing {
    std::string path;
    std::optional<std::string> parent;  // none at the top of the level
    std::vector<ListEntry> entries;     // folders first, then files, each by name
    FileAccessLevel level = FileAccessLevel::Shared;
};

// Blocking. A path that is empty after trimming lists the top of the level. Errors: "cannot open {}"
// (with the system's cause), "{} is not a folder", "{} is not shared with you".
common::Expected<FolderListing> list_directory(std::string path, FileAccessLevel level);

// An open regular file ready to be read; owns its descriptor.
class OpenedDownload {
public:
    OpenedDownload(int fd, std::uint64_t size, std::string name, std::string display);
    OpenedDownload(OpenedDownload&& other) noexcept;
    OpenedDownload& operator=(OpenedDownload&& other) noexcept;
    OpenedDownload(const OpenedDownload&) = delete;
    OpenedDownload& operator=(const OpenedDownload&) = delete;
    ~OpenedDownload();

    std::uint64_t size() const { return size_; }
    const std::string& name() const { return name_; }
    const std::string& display() const { return display_; }

    // The next piece (at most 64 KiB, never past the announced size) as the chunk of download `id` that
    // starts at `offset`; the piece that reaches the size is the last, and an empty file gives one empty
    // last chunk. Errors: "{} got shorter while reading", or the system's text.
    common::Expected<common::FileChunk> read_chunk(std::uint64_t id, std::uint64_t offset);

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string name_;
    std::string display_;
};

// Blocking: checks the path against the level and opens the file; reads none of its content. Errors:
// "{} is not shared with you", "cannot open {}" and "cannot read {}" (with the system's cause),
// "only files can be downloaded".
common::Expected<OpenedDownload> send_file_download(std::string path, FileAccessLevel level);

}  // namespace qv::host
