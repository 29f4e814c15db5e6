// The desktop app's start and end: the session-bar mode, or the embedded host on its thread "qv-host", the
// files read at start, the main window's run and the orderly shut-down after it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/pages/home_state.hpp"
#include "common/error.hpp"

namespace qv::app {

// The process entry: "Error: " and the error's text on standard error and status 1 on failure, else 0.
int program_main(int argc, char** argv);

common::Expected<void> app_main(const std::vector<std::string>& args);

}  // namespace qv::app
