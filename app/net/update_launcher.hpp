// What the installation hands the downloaded installer to: a small program of its own that runs the
// installer silently, waits for it, and then starts the app again. Every program is started by argv alone;
// no shell reads any of the paths.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace qv::app {

// args: the installer's path, its silent switch, the app's path (both paths absolute). Runs the installer
// with the switch and waits for it to end (whatever its exit status: the app starts again either way), then
// starts the app without waiting for it.
common::Expected<void> run_update_launcher(const std::vector<std::string>& args);

}  // namespace qv::app
