// Stand-ins for the desktop programs the viewer starts, put first on PATH for a test: a `zenity` that
// answers the open-file dialog with a chosen path (or is cancelled, or never answers until ended), and an
// `xdg-open` that records its arguments, one per line, and ends at once.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/support/scoped_env.hpp"

namespace qv::testing {

class FakeDesktopPrograms {
public:
    // `bin` is a folder of the test's own; PATH becomes bin followed by the old PATH, or bin alone when
    // `only` is set (then no real zenity or xdg-open can be found either).
    explicit FakeDesktopPrograms(const std::filesystem::path& bin, bool only = false)
        : bin_(bin), path_("PATH", only ? bin.string() : bin.string() + ":" + old_path()) {
        std::filesystem::create_directories(bin_);
    }

    // The dialog prints `choice` and ends with 0; with none it ends with 1 (cancelled).
    void zenity_answers(const std::optional<std::string>& choice) {
        std::string script = "#!/bin/sh\n";
        if (choice) {
            script += "printf '%s\\n' '" + *choice + "'\nexit 0\n";
        } else {
            script += "exit 1\n";
        }
        write("zenity", script);
    }
    // The dialog stays open until it is ended.
    void zenity_waits() { write("zenity", "#!/bin/sh\nexec /bin/sleep 600\n"); }

    void record_xdg_open() {
        write("xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log().string() + "'; done\n");
    }
    std::filesystem::path log() const { return bin_ / "xdg-open.log"; }
    std::string recorded() const {
        std::ifstream in(log());
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    static std::string old_path() {
        const char* p = std::getenv("PATH");
        return p ? p : "/usr/bin:/bin";
    }
    void write(const char* name, const std::string& script) {
        const auto file = bin_ / name;
        const auto tmp = bin_ / (std::string(name) + ".tmp");
        std::ofstream(tmp, std::ios::binary | std::ios::trunc) << script;
        ::chmod(tmp.c_str(), 0755);
        std::filesystem::rename(tmp, file);
    }

    std::filesystem::path bin_;
    ScopedEnv path_;
};

}  // namespace qv::testing
