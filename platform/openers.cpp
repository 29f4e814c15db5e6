/*
 * Checks that an address or a folder is of a permitted kind and passes it to xdg-open as a single
 * argument. Both openers go through start_program with quiet set, so success means that xdg-open
 * was started, not that something was shown.
 */
#include "platform/openers.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "platform/programs.hpp"

namespace qv::platform {

namespace {

bool starts_with_lower(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char c) {
        return p == static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
}

class XdgUrlOpener final : public UrlOpener {
public:
    common::Expected<void> open_url(std::string_view address) override {
        if (!openable_address(address)) return common::Error("only web and mail addresses are opened");
        return start_program({"xdg-open", std::string(address)}, true);
    }
};

class XdgFolderOpener final : public FolderOpener {
public:
    common::Expected<void> open_folder(const std::filesystem::path& folder) override {
        std::error_code ec;
        // Absolute, so that no folder name can read as one of xdg-open's options.
        const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
        // The error of absolute() has to be tested first, because is_directory overwrites ec.
        if (ec || !std::filesystem::is_directory(absolute, ec)) {
            return common::Error("not a folder: " + folder.string());
        }
        return start_program({"xdg-open", absolute.string()}, true);
    }
};

}  // namespace

bool openable_address(std::string_view address) {
    return starts_with_lower(address, "http://") || starts_with_lower(address, "https://") ||
           starts_with_lower(address, "mailto:");
}

std::unique_ptr<UrlOpener> xdg_url_opener() { return std::make_unique<XdgUrlOpener>(); }
std::unique_ptr<FolderOpener> xdg_folder_opener() { return std::make_unique<XdgFolderOpener>(); }

}  // namespace qv::platform
