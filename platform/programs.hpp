// Starting other programs: directly (no shell ever reads an argument), with standard input from /dev/null,
// the default signal handling and none of this process's other open files, so a started program neither
// runs text as commands nor keeps this process's sockets or listening ports alive.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace qv::platform {

struct ProgramRun {
    int exit_status = 0;  // the program's exit code, or 128 + the signal's number when a signal ended it
    // Its standard output and standard error, each with invalid UTF-8 replaced by U+FFFD and white space
    // trimmed from both ends.
    std::string out;
    std::string err;
};

class ProgramRunner {
public:
    virtual ~ProgramRunner() = default;
    // Runs argv[0] (looked up on PATH when it has no "/") with the other elements as its arguments,
    // waits for it and collects its output. An error value only when it cannot be started.
    virtual common::Expected<ProgramRun> run(const std::vector<std::string>& argv) = 0;
    // start_program through this runner.
    virtual common::Expected<void> start(const std::vector<std::string>& argv, bool quiet) = 0;
};

// This system's runner.
ProgramRunner& system_programs();
// system_programs().run(argv).
common::Expected<ProgramRun> run_program(const std::vector<std::string>& argv);

// The outcome as success or failure: exit status 0 is success; any other is an error with the program's
// standard error (or, when that is empty, "{program} ended with status {n}"); a program that cannot be
// started keeps its error.
common::Expected<void> succeeded(const common::Expected<ProgramRun>& run, const std::string& program);

// Starts a program without waiting for it; it is reaped when it ends. With `quiet` its standard output
// and standard error go to /dev/null, else to this process's. An error value when it cannot be started.
common::Expected<void> start_program(const std::vector<std::string>& argv, bool quiet);

}  // namespace qv::platform
