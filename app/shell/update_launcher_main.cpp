// quorvane-update-launcher INSTALLER SWITCH PROGRAM: started by the update installation just before the app
// ends; runs the installer, waits for it, starts the app again.
#include <cstdio>
#include <string>
#include <vector>

#include "app/net/update_launcher.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto done = qv::app::run_update_launcher(args);
    if (done) return 0;
    std::fprintf(stderr, "quorvane-update-launcher: %s\n", done.error().full_text().c_str());
    return 1;
}
