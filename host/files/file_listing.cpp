/*
 * Lists folders and opens files for download within an access level. A path goes through
 * resolve_allowed_path before the disk is read, except where a blank path stands for a starting
 * place: the list of roots, or the received-files folder at the shared level. list_directory then
 * filters, sorts and works out where "up" leads. send_file_download hands an open descriptor to an
 * OpenedDownload, whose read_chunk is called repeatedly with rising offsets until a chunk carries
 * the last flag.
 */
#include "host/files/file_listing.hpp"
#include "host/files/os_error.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qv::host {
namespace fs = std::filesystem;
namespace {

// Entries carry the full path of a root as their name, and path and parent stay unset, which marks
// the result as the list of roots.
FolderListing roots_listing(const std::vector<fs::path>& roots, FileAccessLevel level) {
    FolderListing out;
    out.level = level;
    for (const fs::path& root : roots) {
        out.entries.push_back({display_path(root), true, 0});
    }
    return out;
}

// Two paths that each start with the other are equal component by component, so a trailing
// separator makes no difference.
bool equals_any(const fs::path& p, const std::vector<fs::path>& roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& r) { return path_starts_with(p, r) && path_starts_with(r, p); });
}

std::string parent_text(const fs::path& folder) {
    if (!folder.has_relative_path()) {
        return {};  // a root has no parent
    }
    return display_path(folder.parent_path());
}

}  // namespace

common::Expected<FolderListing> list_directory(std::string path, FileAccessLevel level) {
    const bool top = common::trim_unicode(path).empty();
    std::vector<fs::path> roots;
    // The roots are fetched once and serve the start list, the entry filter and the parent below,
    // so one listing keeps to a single set even if another owner is installed meanwhile.
    if (level == FileAccessLevel::Disk) {
        roots = allowed_roots();
        if (top) {
            return roots_listing(roots, level);
        }
    }
    if (level == FileAccessLevel::All && top) {
        return roots_listing({fs::path("/")}, level);
    }
    // Level "wait" gets no further than this, since resolve_allowed_path has no success for it.
    common::Expected<fs::path> resolved =
        level == FileAccessLevel::Shared && top ? ensure_received_dir() : resolve_allowed_path(path, level);
    if (!resolved) {
        return resolved.error();
    }
    const fs::path folder = *resolved;
    std::error_code ec;
    if (!fs::is_directory(fs::status(folder, ec))) {
        return common::Error(fmt::format("{} is not a folder", display_path(folder)));
    }
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return common::Error("cannot open " + display_path(folder), common::Error(ec.message()));
    }
    FolderListing out;
    out.level = level;
    // The limit counts kept entries, not skipped ones, and applies before sorting: a larger folder
    // gives the first 2000 in the order the system returns them. A failure while advancing ends
    // the loop, and the entries read so far are still returned.
    for (; it != fs::directory_iterator() && out.entries.size() < kMaxListEntries; it.increment(ec)) {
        if (ec) {
            break;
        }
        const fs::directory_entry& entry = *it;
        const std::string name = display_path(entry.path().filename());
        if (level != FileAccessLevel::All) {
            if (name.starts_with('.') || name.starts_with('$')) {
                continue;
            }
            // Judges the entry by its own place in the folder. Where a link leads is checked when
            // that path is requested and resolved.
            if (level == FileAccessLevel::Disk && !check_path_allowed(folder / entry.path().filename(), roots)) {
                continue;
            }
        }
        std::error_code entry_ec;
        // The status of the entry itself, without following links, so a link to a folder is listed
        // as a non-folder of size 0. An entry whose status cannot be read is left out.
        const fs::file_status own = entry.symlink_status(entry_ec);
        if (entry_ec) {
            continue;
        }
        ListEntry listed{name, fs::is_directory(own), 0};
        if (fs::is_regular_file(own)) {
            const auto size = entry.file_size(entry_ec);
            // On failure file_size returns the largest value of its type, which must not reach the
            // viewer as a size.
            listed.size = entry_ec ? 0 : size;
        }
        out.entries.push_back(std::move(listed));
    }
    // Pairs each entry with its lower-case name, so the conversion runs once per entry and not in
    // each comparison.
    std::vector<std::pair<std::string, ListEntry>> keyed;
    keyed.reserve(out.entries.size());
    for (ListEntry& e : out.entries) {
        std::string key = lower_unicode(e.name);
        keyed.emplace_back(std::move(key), std::move(e));
    }
    // Folders come first, then names without regard to case. Stable sorting keeps A.txt and a.txt,
    // whose keys are equal, in the order they were read.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second.folder != b.second.folder) {
            return a.second.folder;
        }
        return a.first < b.first;
    });
    out.entries.clear();
    for (auto& [key, e] : keyed) {
        out.entries.push_back(std::move(e));
    }

    // An empty parent leads back to the list of roots, while an unset one means there is no way
    // up. At "all" the folder / gets the empty text from parent_text, and at "disk" a root gets it
    // even if it has a parent on disk.
    switch (level) {
    case FileAccessLevel::All:
        out.parent = parent_text(folder);
        break;
    case FileAccessLevel::Disk:
        out.parent = equals_any(folder, roots) ? std::string() : parent_text(folder);
        break;
    // Just "shared" arrives here. The received folder itself keeps no parent, so the viewer is not
    // offered a way out of it.
    default: {
        auto shared = ensure_received_dir();
        if (!shared) {
            return shared.error();
        }
        if (!equals_any(folder, {*shared})) {
            out.parent = parent_text(folder);
        }
        break;
    }
    }
    out.path = display_path(folder);
    return out;
}

// Takes over the descriptor; the destructor closes it.
OpenedDownload::OpenedDownload(int fd, std::uint64_t size, std::string name, std::string display)
    : fd_(fd), size_(size), name_(std::move(name)), display_(std::move(display)) {}

// fd_ already holds its default of -1 when the assignment runs, so there is nothing to close
// first.
OpenedDownload::OpenedDownload(OpenedDownload&& other) noexcept { *this = std::move(other); }

OpenedDownload& OpenedDownload::operator=(OpenedDownload&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // Leaves -1 behind, so the moved-from object does not close the descriptor a second time.
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        name_ = std::move(other.name_);
        display_ = std::move(other.display_);
    }
    return *this;
}

OpenedDownload::~OpenedDownload() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Reads from the descriptor's current position and uses offset for the labels, the piece size and
// the last flag, so calls must go through the file in order without gaps. A file of 150000 bytes
// comes as 65536, 65536 and 18928 bytes, the third one marked last.
common::Expected<common::FileChunk> OpenedDownload::read_chunk(std::uint64_t id, std::uint64_t offset) {
    common::FileChunk chunk;
    chunk.transfer_id = id;
    chunk.name = name_;
    chunk.offset = offset;
    chunk.total = size_;
    const std::uint64_t want = offset >= size_ ? 0 : std::min<std::uint64_t>(kDownloadPiece, size_ - offset);
    chunk.data.resize(want);
    std::size_t got = 0;
    // One read may return less than asked or be interrupted by a signal, so it repeats until the
    // piece is full.
    while (got < want) {
        const ssize_t n = ::read(fd_, chunk.data.data() + got, want - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error(errno);
        }
        // End of file before the expected size. Bytes already read go out as a short piece without
        // the last flag, and the next call, finding nothing more, reports the error.
        if (n == 0) {
            if (got == 0) {
                return common::Error(fmt::format("{} got shorter while reading", name_));
            }
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    chunk.data.resize(got);
    chunk.last = offset + got >= size_;
    return chunk;
}

common::Expected<OpenedDownload> send_file_download(std::string path, FileAccessLevel level) {
    auto resolved = resolve_allowed_path(path, level);
    if (!resolved) {
        return resolved.error();
    }
    struct stat info {};
    if (::stat(resolved->c_str(), &info) != 0) {
        return common::Error("cannot read " + path, os_error(errno));
    }
    // Only regular files: opening a pipe or a device could block a worker for good.
    if (!S_ISREG(info.st_mode)) {
        return common::Error("only files can be downloaded");
    }
    // Not blocking here matters if the path has become a pipe since the check above, as opening
    // one would wait for a writer. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return common::Error("cannot open " + path, os_error(errno));
    }
    // Asks the descriptor itself, because the path may name something else by now than it did at
    // the first stat.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return common::Error("only files can be downloaded");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string name = display_path(resolved->filename());
    if (name.empty()) {
        name = "file";
    }
    return OpenedDownload(fd, static_cast<std::uint64_t>(info.st_size), std::move(name), display_path(*resolved));
}

}  // namespace qv::host
