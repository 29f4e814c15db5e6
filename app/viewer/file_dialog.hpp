// The open-file dialog as a child process ("zenity --file-selection", started without a shell) that the
// window polls each frame instead of waiting for it, and the file manager started on a folder.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qv::app {

// What the user reads when the dialog's program is missing: what to install, in plain words.
inline constexpr const char* kZenityMissing =
    "Cannot open a file dialog: the program zenity is missing. Install the package \"zenity\" (for example: "
    "sudo apt install zenity) and try again.";

class FileDialog {
public:
    enum class State { Running, Chosen, Cancelled, Failed };

    // Starts the dialog; Failed with a text when it cannot (no zenity: kZenityMissing).
    FileDialog();
    // A dialog still open is ended (its own process only) and reaped.
    ~FileDialog();
    FileDialog(const FileDialog&) = delete;
    FileDialog& operator=(const FileDialog&) = delete;

    // Never waits: reads what the dialog printed and whether it has ended.
    State poll();
    // The chosen path once Chosen; the error text once Failed.
    const std::string& path() const { return output_; }
    const std::string& error() const { return error_; }

private:
    void finish(int status);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    State state_ = State::Running;
    std::string output_;
    std::string error_;
};

// Starts "xdg-open" with the folder as its one argument, not waited for (reaped on later calls).
// False when it could not be started.
bool open_in_file_manager(const std::string& folder);

}  // namespace qv::app
