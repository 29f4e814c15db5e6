// update_probe: the app's update module against an endpoint given on the command line, for tests.
//   update_probe check   --host H --port P --ca PEM_FILE --key BASE64 [--program PATH]
//   update_probe install ... --launcher PATH --temp DIR
// check prints "update {version} security {true|false} installable {true|false}", "no update" or
// "error: {text}". install checks first, then installs with a launcher that only prints its argv
// ("launch: a | b | ...") and an exit hook that prints "exit" and ends with status 0; each progress step
// prints one line ("downloading", "verifying", "starting", "failed: {text}").
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/net/update.hpp"
#include "app/net/update_install.hpp"

namespace {

std::mutex print_mutex;
void print(const std::string& line) {
    std::lock_guard lock(print_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string step_line(const qv::app::InstallStep& step) {
    if (std::holds_alternative<qv::app::InstallDownloading>(step)) return "downloading";
    if (std::holds_alternative<qv::app::InstallVerifying>(step)) return "verifying";
    if (std::holds_alternative<qv::app::InstallStarting>(step)) return "starting";
    if (const auto* failed = std::get_if<qv::app::InstallFailed>(&step)) return "failed: " + failed->error;
    return "idle";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: update_probe check|install --host H --port P --ca FILE --key KEY ...\n");
        return 2;
    }
    // Standard output carries the result lines only; the module's failures come back as results.
    spdlog::set_level(spdlog::level::off);
    const std::string mode = argv[1];
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];

    qv::app::UpdateEndpoint endpoint;
    endpoint.host = options["--host"];
    endpoint.port = static_cast<std::uint16_t>(std::stoi(options.count("--port") ? options["--port"] : "443"));
    if (options.count("--ca")) {
        std::ifstream in(options["--ca"], std::ios::binary);
        endpoint.ca_bundle_pem.assign(std::istreambuf_iterator<char>(in), {});
    }
    endpoint.public_key_base64 = options["--key"];
    endpoint.program_path = options["--program"];
    endpoint.launcher = options["--launcher"];

    boost::asio::io_context io(1);
    auto checked = boost::asio::co_spawn(io, qv::app::fetch_update_manifest(endpoint), boost::asio::use_future);
    io.run();
    const auto result = checked.get();
    if (!result) {
        print("error: " + result.error().full_text());
        return 1;
    }
    if (!*result) {
        print("no update");
        return 0;
    }
    const qv::app::UpdateInfo& info = **result;
    print("update " + info.version + " security " + (info.security ? "true" : "false") + " installable " +
          (info.installer ? "true" : "false"));
    if (mode != "install") return 0;

    auto progress = std::make_shared<qv::app::InstallProgress>();
    auto last = std::make_shared<std::string>();
    qv::app::InstallHooks hooks;
    hooks.temp_root = options["--temp"];
    hooks.launch = [](const std::vector<std::string>& args) -> qv::common::Expected<void> {
        std::string line = "launch:";
        for (std::size_t i = 0; i < args.size(); ++i) line += (i == 0 ? " " : " | ") + args[i];
        print(line);
        return {};
    };
    hooks.exit_app = [] {
        print("exit");
        ::_exit(0);
    };
    hooks.repaint = [progress, last] {
        qv::app::InstallStep step;
        {
            std::lock_guard lock(progress->mutex);
            step = progress->step;
        }
        const std::string line = step_line(step);
        if (line != *last) print(line);
        *last = line;
    };
    if (!info.installer) {
        print("not installable");
        return 1;
    }
    qv::app::install_update_thread(endpoint, *info.installer, info.version, progress, hooks);
    return 1;  // only a failed installation returns
}
