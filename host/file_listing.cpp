/*
 * Lists folders, opens downloads and chooses upload targets within a viewer's file-access level. A
 * path from the viewer is first made canonical and then, below `All`, must lie in the canonical
 * received-files folder; the later steps work on that resolved path. `Wait`, `Shared` and `Disk`
 * are treated alike here. The calls block on the file system and return failures as error values.
 */
#include "host/file_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/text.hpp"
#include "host/files.hpp"

namespace qv::host {
namespace {

namespace fs = std::filesystem;

common::Error system_error(std::string text, const std::error_code& ec) {
    return common::Error(std::move(text), common::Error(ec.message()));
}

common::Error errno_error(std::string text, int err) {
    return common::Error(std::move(text), common::Error(std::strerror(err)));
}

common::Error not_shared(std::string_view path) { return common::Error(std::string(path) + " is not shared with you"); }

// `path` lies in `top` or below; both canonical.
bool is_within(const fs::path& path, const fs::path& top) {
    // Whole components are compared, not characters: "/srv/shared2" is not within "/srv/shared",
    // though "/srv/shared" is within itself. A path shorter than `top` runs out first and fails.
    auto p = path.begin();
    for (auto t = top.begin(); t != top.end(); ++t, ++p) {
        if (p == path.end() || *p != *t) return false;
    }
    return true;
}

// The received-files folder, made when missing, in canonical form.
common::Expected<fs::path> shared_top() {
    const fs::path dir = received_files_dir();
    std::error_code ec;
    // The error is not checked here because `canonical` sets `ec` afresh and fails if the folder
    // is still missing.
    fs::create_directories(dir, ec);
    fs::path top = fs::canonical(dir, ec);
    if (ec) return system_error("cannot open " + display_path(dir), ec);
    return top;
}

// The path resolved (symbolic links included) and checked against the level.
common::Expected<fs::path> resolve_for_level(std::string_view text, FileAccessLevel level) {
    std::error_code ec;
    // Links and ".." are resolved before the comparison, so a link inside the shared folder is
    // judged by where it points. A path that does not exist already fails here, at every level.
    fs::path resolved = fs::canonical(fs::path(std::string(text)), ec);
    if (ec) return system_error("cannot open " + std::string(text), ec);
    if (level == FileAccessLevel::All) return resolved;
    auto top = shared_top();
    if (!top) return std::move(top).error();
    if (!is_within(resolved, *top)) return not_shared(text);
    return resolved;
}

}  // namespace

const char* level_wire_name(FileAccessLevel level) {
    switch (level) {
    case FileAccessLevel::Wait: return "wait";
    case FileAccessLevel::Shared: return "shared";
    case FileAccessLevel::Disk: return "disk";
    case FileAccessLevel::All: return "all";
    }
    // Reached only by a value that is none of the enumerators.
    return "wait";
}

common::Expected<FolderListing> list_directory(std::string_view path, FileAccessLevel level) {
    fs::path folder;
    // Trimming only decides whether the path is blank; a path that is not blank is resolved with
    // its spaces intact.
    if (common::trim_unicode(path).empty()) {
        if (level == FileAccessLevel::All) {
            folder = fs::path("/");
        } else {
            auto top = shared_top();
            if (!top) return std::move(top).error();
            folder = std::move(*top);
        }
    } else {
        auto resolved = resolve_for_level(path, level);
        if (!resolved) return std::move(resolved).error();
        folder = std::move(*resolved);
    }

    std::error_code ec;
    // A failed query also returns false, so a folder that can no longer be examined is reported as
    // not being one.
    if (!fs::is_directory(folder, ec)) return common::Error(std::string(path) + " is not a folder");

    FolderListing listing;
    listing.path = display_path(folder);
    if (level == FileAccessLevel::All) {
        // The root has no relative part and so gets no parent, while "/home" gets "/".
        if (folder.has_relative_path()) listing.parent = display_path(folder.parent_path());
    } else {
        auto top = shared_top();
        if (!top) return std::move(top).error();
        // Both paths are canonical, so plain inequality is enough to tell that the folder lies
        // below the top. At the top the parent stays unset, and the viewer is offered no way up.
        if (folder != *top) listing.parent = display_path(folder.parent_path());
    }

    fs::directory_iterator it(folder, ec);
    if (ec) return system_error("cannot open " + display_path(folder), ec);
    // A failed increment turns the iterator into the end iterator, so the loop stops and the check
    // after it discards the partial listing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        FolderEntry entry;
        entry.name = it->path().filename().string();
        // Entries have their own error code, so one that cannot be examined does not end the
        // listing. A link whose target is missing, for example, is listed as a file of size 0.
        std::error_code entry_ec;
        entry.folder = it->is_directory(entry_ec);
        if (!entry.folder) {
            const auto size = it->file_size(entry_ec);
            entry.size = entry_ec ? 0 : size;
        }
        listing.entries.push_back(std::move(entry));
    }
    if (ec) return system_error("cannot open " + display_path(folder), ec);
    // Names are compared by code unit, without regard to locale: folder "b" with files "a" and "Z"
    // gives "b", "Z", "a".
    std::sort(listing.entries.begin(), listing.entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
        return a.folder != b.folder ? a.folder : a.name < b.name;
    });
    return listing;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    // Without this check, moving an object onto itself would close the descriptor it has to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

// A read interrupted by a signal is tried again. A result shorter than the buffer does not mean
// the end of the file; only 0 for a buffer that is not empty does.
common::Expected<std::size_t> ReadOnlyFile::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return common::Error(std::strerror(errno));
    }
}

common::Expected<FileDownload> send_file_download(std::string_view path, FileAccessLevel level) {
    auto resolved = resolve_for_level(path, level);
    if (!resolved) return std::move(resolved).error();

    // The resolved path is opened without following a link that might have been put in its place since.
    const int fd = ::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_error("cannot open " + std::string(path), errno);
    // From here on `file` owns the descriptor, so the error returns below close it.
    ReadOnlyFile file(fd);
    struct stat st {};
    // The open descriptor is queried, not the path, so kind and size belong to the file that will
    // be read. The size is the one at opening and does not follow later growth.
    if (::fstat(fd, &st) != 0) return errno_error("cannot read " + std::string(path), errno);
    if (S_ISDIR(st.st_mode)) return common::Error("only files can be downloaded");

    // The name comes from the path as given, so a link is downloaded under its own name and not
    // its target's.
    const fs::path given{std::string(path)};
    std::string name = given.filename().string();
    if (name.empty() || name == "." || name == "..") name = "file";
    return FileDownload{std::move(name), std::move(file), static_cast<std::uint64_t>(st.st_size),
                        display_path(given)};
}

std::optional<std::string> upload_file_name(std::string_view name) {
    // Both separators count on every platform, so "docs\a.txt" and "docs/a.txt" both give "a.txt",
    // and "docs/" gives none.
    const std::size_t cut = name.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(last);
}

common::Expected<std::string> upload_target(std::string_view folder, std::string_view name, FileAccessLevel level) {
    const auto file = upload_file_name(name);
    if (!file) return common::Error(std::string(name) + " is not a valid file name");
    fs::path dir;
    // A blank folder means the received-files folder even at `All`, unlike a listing, which then
    // starts at the root.
    if (common::trim_unicode(folder).empty()) {
        auto top = shared_top();
        if (!top) return std::move(top).error();
        dir = std::move(*top);
    } else {
        auto resolved = resolve_for_level(folder, level);
        if (!resolved) return std::move(resolved).error();
        std::error_code ec;
        if (!fs::is_directory(*resolved, ec)) return common::Error(std::string(folder) + " is not a folder");
        dir = std::move(*resolved);
    }
    // Only the folder has been resolved. The name is joined as it is, since the file need not
    // exist yet and `canonical` would fail on a missing one.
    return display_path(dir / *file);
}

}  // namespace qv::host
