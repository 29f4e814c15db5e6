/*
 * Decides which paths a file request may touch at a given access level. The entry point,
 * resolve_allowed_path, first turns the text into a canonical path, then compares it with the
 * received-files folder or with the installed disk roots. Containment is tested part by part, and
 * check_path_allowed adds refusals for system folders, hidden names and other users' homes. The
 * roots come from a process-wide slot, so installing another DiskRoots changes the answers of
 * later calls.
 */
#include "host/files/file_access.hpp"

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "host/lib/process_slot.hpp"

#include <unicode/unistr.h>

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace qv::host {
namespace fs = std::filesystem;
namespace {

// Folders of the system itself, refused directly below a root.
constexpr std::array<std::string_view, 16> kSystemFolders = {
    "proc", "sys", "dev",  "run",  "boot", "etc", "root", "var",
    "usr",  "bin", "sbin", "snap", "srv",  "opt", "tmp",  "lost+found",
};

// The name of the user whose home folder may be reached.
std::string own_user_name() {
    // An empty USER counts as unset. With neither variable set the result is empty, which equals
    // no path component, so check_path_allowed then refuses the folders below home.
    if (auto user = common::env_text("USER"); user && !user->empty()) {
        return *user;
    }
    return common::env_text("USERNAME").value_or(std::string());
}

}  // namespace

// A value outside the enumerators also comes out as "wait", the level that grants nothing.
std::string_view level_wire_name(FileAccessLevel level) {
    switch (level) {
    case FileAccessLevel::Shared:
        return "shared";
    case FileAccessLevel::Disk:
        return "disk";
    case FileAccessLevel::All:
        return "all";
    case FileAccessLevel::Wait:
        break;
    }
    return "wait";
}

// Walks both paths in step, so /data/ab is not taken to lie below /data/a, as a plain text prefix
// would suggest. Nothing is resolved here: links and ".." have to be gone from both paths
// beforehand.
bool path_starts_with(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty() && std::next(b) == base.end()) {
            break;  // a trailing separator
        }
        if (p == path.end() || *p != *b) {
            return false;
        }
    }
    return true;
}

common::Expected<fs::path> ensure_received_dir() {
    const fs::path dir = received_files_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return common::Error("failed to create folder: " + display_path(dir), common::Error(ec.message()));
    }
    // canonical needs an existing path, hence the creation first. Callers compare the result with
    // paths whose links are already resolved, so an unresolved form would not match.
    fs::path canonical = fs::canonical(dir, ec);
    if (ec) {
        return common::Error(ec.message());
    }
    return canonical;
}

DiskRoots::DiskRoots(std::optional<std::vector<fs::path>> roots) : roots_(std::move(roots)) {}

std::vector<fs::path> DiskRoots::get() const {
    // A list that is given but empty stays empty and allows no path; a missing list is what stands
    // for the file system root.
    if (roots_) {
        return *roots_;
    }
    std::error_code ec;
    fs::path root = fs::canonical("/", ec);
    // Without a root no path passes check_path_allowed, so a failure here closes the disk level.
    if (ec) {
        return {};
    }
    return {root};
}

std::shared_ptr<DiskRoots> install_disk_roots(std::shared_ptr<DiskRoots> roots) {
    return process_slot<DiskRoots>().install(std::move(roots));
}

std::vector<fs::path> allowed_roots() { return process_slot<DiskRoots>().get()->get(); }

bool check_path_allowed(const fs::path& path, const std::vector<fs::path>& roots) {
    const fs::path* root = nullptr;
    // The first root that contains the path decides and later ones are not tried. With nested
    // roots the order matters, because the rules below count components from the chosen root.
    for (const fs::path& r : roots) {
        if (path_starts_with(path, r)) {
            root = &r;
            break;
        }
    }
    if (root == nullptr) {
        return false;
    }
    // With root / and path /home/me/a.txt the components are home, me and a.txt. The root itself
    // gives ".", which is dropped, so it has no components and is allowed.
    const fs::path rest = path.lexically_relative(*root);
    std::vector<std::string> components;
    for (const fs::path& part : rest) {
        const std::string text = display_path(part);
        if (!text.empty() && text != ".") {
            components.push_back(text);
        }
    }
    fs::path grown = *root;
    std::string first_lower;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string& c = components[i];
        grown /= c;
        if (c.starts_with('.') || c.starts_with('$')) {
            return false;
        }
        const std::string lower = lower_unicode(c);
        // These names are refused just in first place below the root: /etc/x is out, while
        // /home/me/etc/x is not refused by this rule.
        if (i == 0) {
            first_lower = lower;
            for (std::string_view refused : kSystemFolders) {
                if (lower == refused) {
                    return false;
                }
            }
            // A prefix test, so lib64 is refused along with lib, and so is a top folder named
            // library.
            if (lower.starts_with("lib")) {
                return false;
            }
        }
        if (i == 1 && first_lower == "home" && lower != lower_unicode(own_user_name())) {
            return false;
        }
        if (lower == "appdata") {
            return false;
        }
    }
    return true;
}

common::Expected<fs::path> resolve_allowed_path(std::string_view text, FileAccessLevel level) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(std::string(text)), ec);
    if (ec) {
        return common::Error("cannot open " + std::string(text), common::Error(ec.message()));
    }
    const auto not_shared = [&] { return common::Error(std::string(text) + " is not shared with you"); };
    switch (level) {
    case FileAccessLevel::All:
        return canonical;
    case FileAccessLevel::Disk:
        // The test sees the canonical path, so a link inside a root that points elsewhere is
        // judged by its target.
        if (!check_path_allowed(canonical, allowed_roots())) {
            return not_shared();
        }
        return canonical;
    case FileAccessLevel::Shared: {
        auto shared = ensure_received_dir();
        if (!shared) {
            return shared.error();
        }
        if (!path_starts_with(canonical, *shared)) {
            return not_shared();
        }
        return canonical;
    }
    case FileAccessLevel::Wait:
        break;
    }
    return not_shared();
}

}  // namespace qv::host
