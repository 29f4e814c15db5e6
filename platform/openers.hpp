// Handing a web or mail address, or a folder, to the user's desktop ("xdg-open"): the address or the
// folder is its one argument, nothing is waited for, and the started program is reaped when it ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace qv::platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Opens only http, https and mailto addresses (the scheme in any case); anything else is refused, since
    // the desktop would hand a file: or other address to whatever program it names.
    virtual common::Expected<void> open_url(std::string_view address) = 0;
};

class FolderOpener {
public:
    virtual ~FolderOpener() = default;
    // Shows an existing folder in the file manager; anything but a folder is refused, since the desktop
    // would open (and for some files run) it.
    virtual common::Expected<void> open_folder(const std::filesystem::path& folder) = 0;
};

// Whether the address is one that open_url passes on.
bool openable_address(std::string_view address);

std::unique_ptr<UrlOpener> xdg_url_opener();
std::unique_ptr<FolderOpener> xdg_folder_opener();

}  // namespace qv::platform
