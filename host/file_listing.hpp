// How far a viewer reaches into the computer's files, and the two blocking steps that enforce it:
// listing a folder and opening a file for download. The shared (received-files) folder is reachable at
// every level; the rest of the disks is reachable only at `All` for now, since the rules of the `Disk`
// level (allowed drives, refused system folders) belong to the file-transfer service.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace qv::host {

enum class FileAccessLevel : std::int8_t { Wait = -1, Shared = 0, Disk = 1, All = 2 };

// "wait", "shared", "disk" or "all".
const char* level_wire_name(FileAccessLevel level);

struct FolderEntry {
    std::string name;
    bool folder = false;
    std::uint64_t size = 0;
};

struct FolderListing {
    std::string path;
    std::optional<std::string> parent;  // none at the top of the level
    std::vector<FolderEntry> entries;   // folders first, then files, each by name
};

// Blocking. A path that is empty after trimming lists the top of the level. Errors: "cannot open {}"
// (with the system's cause), "{} is not a folder", "{} is not shared with you".
common::Expected<FolderListing> list_directory(std::string_view path, FileAccessLevel level);

// A file opened for reading; closed when it goes.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(int fd) : fd_(fd) {}
    ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    // One read at the current position; 0 at the end. Error: the system's text.
    common::Expected<std::size_t> read(std::span<std::uint8_t> buffer);

private:
    int fd_ = -1;
};

struct FileDownload {
    std::string name;  // the path's last component, "file" when there is none
    ReadOnlyFile file;
    std::uint64_t size = 0;
    std::string display;  // display_path of the path
};

// Blocking: checks the path against the level and opens the file; reads none of its content. Errors:
// "{} is not shared with you", "cannot open {}" and "cannot read {}" (with the system's cause),
// "only files can be downloaded".
common::Expected<FileDownload> send_file_download(std::string_view path, FileAccessLevel level);

// The name of an uploaded file reduced to one path component: what follows the last '/' or '\\'; none
// when that is empty, "." or "..", or holds a NUL.
std::optional<std::string> upload_file_name(std::string_view name);

// Where an upload may be written: the folder (empty: the received-files folder) checked against the
// level with the same rules as a listing, joined with the reduced name. Errors as list_directory's,
// and "{} is not a valid file name". The upload receiver calls it before it creates a file.
common::Expected<std::string> upload_target(std::string_view folder, std::string_view name, FileAccessLevel level);

}  // namespace qv::host
