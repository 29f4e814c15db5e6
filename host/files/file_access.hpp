// File access levels, the received-files folder and path safety: what part of the file system a viewer's
// file operations may reach.
#pragma once

#include "common/error.hpp"
#include "common/text.hpp"
#include "host/files/files.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::host {

enum class FileAccessLevel : std::uint8_t { Shared = 0, Disk = 1, All = 2, Wait = 255 };

// "shared", "disk", "all" or "wait".
std::string_view level_wire_name(FileAccessLevel level);

// received_files_dir created (with its parents) and in canonical form. Error: "failed to create folder: {}".
common::Expected<std::filesystem::path> ensure_received_dir();

// The canonical tops of level "disk". One owner per running host (HostState makes it with the roots its
// options name and installs it); outside a run the process's own serves: the file system root.
class DiskRoots {
public:
    // None: the file system root.
    explicit DiskRoots(std::optional<std::vector<std::filesystem::path>> roots = std::nullopt);
    std::vector<std::filesystem::path> get() const;

private:
    const std::optional<std::vector<std::filesystem::path>> roots_;
};

// Installs `roots` (null: the process's own) and returns the owner it replaces.
std::shared_ptr<DiskRoots> install_disk_roots(std::shared_ptr<DiskRoots> roots);

// The current owner's roots.
std::vector<std::filesystem::path> allowed_roots();

// Whether a canonical path may be reached at level "disk": below one of the roots, outside the system
// folders and other users' home folders, with no component that begins with "." or "$".
bool check_path_allowed(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// A viewer's path, resolved (it must exist) and checked against the level. Errors: "cannot open {}" with
// the system's cause, "{} is not shared with you" (the text exactly as sent).
common::Expected<std::filesystem::path> resolve_allowed_path(std::string_view text, FileAccessLevel level);

// Whether `path` is `base` or lies below it, compared component by component.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

using common::lower_unicode;

}  // namespace qv::host
