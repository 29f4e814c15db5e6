/*
 * Makes a program start at log-in by keeping a desktop entry in the user's autostart folder. The
 * file itself is the only state: query reads it, add writes it and remove deletes it, so a change
 * made by the desktop shows at the next query. user_autostart_store picks the folder and the
 * running program, and desktop_exec_argument turns the path into a value for the Exec line.
 */
#include "platform/autostart.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "platform/restart.hpp"

namespace qv::platform {

namespace {

using common::Error;
using common::Expected;

constexpr std::string_view kEntryName = "quorvane.desktop";

// One of these characters is enough to put the whole argument in quotes; inside the quotes just
// four of them also need a backslash.
bool reserved_in_exec(char c) {
    return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// A Desktop Entry holds UTF-8 without control characters; tab, line feed and carriage return have escapes.
bool representable(std::string_view text) {
    if (!common::is_valid_utf8(text)) return false;
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes above 0x7f are negative and would pass for control
        // characters without this cast.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) return false;
    }
    return true;
}

// Whether the entry asks to be started: desktops switch an entry off with one of these keys instead of
// deleting it.
bool switched_on(std::string_view contents) {
    bool in_entry = false;
    std::size_t at = 0;
    while (at <= contents.size()) {
        std::size_t end = contents.find('\n', at);
        if (end == std::string_view::npos) end = contents.size();
        const std::string_view line = common::trim_ascii_space(contents.substr(at, end - at));
        // Steps past the line feed. On the last line this goes beyond size() and ends the loop,
        // also when the text has no final line feed.
        at = end + 1;
        if (line.starts_with('[')) {
            // Keys count just inside this group; another group, such as a desktop action, may hold
            // the same key without switching the entry off.
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!in_entry || eq == std::string_view::npos) continue;
        const std::string_view key = common::trim_ascii_space(line.substr(0, eq));
        const std::string_view value = common::trim_ascii_space(line.substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    // Neither key is required: an entry that lacks both counts as on.
    return true;
}

class XdgAutostart final : public AutostartStore {
public:
    XdgAutostart(std::filesystem::path folder, std::string program)
        : file_(std::move(folder) / kEntryName), program_(std::move(program)) {}

    bool query() override {
        std::ifstream in(file_, std::ios::binary);
        if (!in) return false;
        const std::string contents{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return !in.bad() && switched_on(contents);
    }

    Expected<void> add() override {
        // Checked before anything is created, so a refused path leaves no folder or file behind.
        if (!representable(program_)) {
            return Error("cannot start at log-in: the program's path cannot be written into an autostart entry");
        }
        std::error_code ec;
        std::filesystem::create_directories(file_.parent_path(), ec);
        if (ec) return Error("cannot create " + file_.parent_path().string(), Error(ec.message()));
        const std::string entry =
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvane\n"
            "Exec=" + desktop_exec_argument(program_) + "\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n";
        return common::write_config_file(file_, entry);
    }

    Expected<void> remove() override {
        std::error_code ec;
        // A file that is already absent is no error, so removing twice succeeds.
        std::filesystem::remove(file_, ec);
        if (ec) return Error("cannot remove " + file_.string(), Error(ec.message()));
        return {};
    }

private:
    std::filesystem::path file_;
    std::string program_;
};

}  // namespace

// Escapes in two layers, in this order: first the Exec quoting, then the string escapes of the
// file format. The path /opt/a b/q$x becomes "/opt/a b/q\$x" and then "/opt/a b/q\\$x". A reader
// undoes the layers in reverse.
std::string desktop_exec_argument(std::string_view argument) {
    // An empty argument needs the quotes too, or it would vanish from the command line.
    bool quote = argument.empty();
    for (const char c : argument) quote = quote || reserved_in_exec(c);
    std::string quoted;
    if (quote) quoted += '"';
    for (const char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
        // A single % starts a field code in Exec, so 50% is written as 50%%.
        if (c == '%') quoted += '%';
    }
    if (quote) quoted += '"';

    std::string value;
    for (const char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

std::unique_ptr<AutostartStore> autostart_store(std::filesystem::path folder, std::string program) {
    return std::make_unique<XdgAutostart>(std::move(folder), std::move(program));
}

Expected<std::unique_ptr<AutostartStore>> user_autostart_store() {
    std::filesystem::path base;
    // A relative XDG_CONFIG_HOME is passed over and HOME is used, as if the variable were not set.
    if (auto xdg = common::env_text("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
        base = *xdg;
    } else if (auto home = common::env_text("HOME"); home && !home->empty()) {
        base = std::filesystem::path(*home) / ".config";
    } else {
        return Error("cannot find the autostart folder: HOME is not set");
    }
    auto program = own_executable();
    if (!program) return std::move(program).error();
    return autostart_store(base / "autostart", std::move(*program));
}

}  // namespace qv::platform
