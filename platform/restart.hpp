// This program's own executable, and starting it again (after the user changed a setting that needs a
// fresh start, or after an update replaced the file).
#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"

namespace qv::platform {

// The program that a process runs, from its /proc/<pid>/exe link; an update that replaced the file
// leaves the link ending in " (deleted)", which is cut so that the new file is named.
common::Expected<std::string> program_of_link(const std::string& link);
// program_of_link("/proc/self/exe").
common::Expected<std::string> own_executable();

class SelfRestarter {
public:
    virtual ~SelfRestarter() = default;
    // Starts this program again as a new process without arguments and does not wait for it; the caller
    // then ends this process. An error value when the program cannot be found or started.
    virtual common::Expected<void> restart_self() = 0;
};

// The restarter for the program behind `link` (this process's own by default).
std::unique_ptr<SelfRestarter> self_restarter(std::string link = "/proc/self/exe");

}  // namespace qv::platform
