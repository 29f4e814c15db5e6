/*
 * Carries the console host from its arguments to the process's exit code. host_main starts
 * host_async_main on an io_context served by a group of worker threads, while the calling thread
 * waits on a future for the result. host_async_main either handles a one-shot option and finishes
 * or hands over to run_host. The threads are joined before the result is reported.
 */
#include "host/server/program.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "common/config.hpp"
#include "common/logging.hpp"
#include "host/server/banner.hpp"
#include "host/server/server.hpp"
#include "host/auth/devices.hpp"
#include "host/lib/runtime.hpp"

namespace qv::host {
namespace {

namespace asio = boost::asio;

// Matches a whole argument at any position. Unknown arguments are not rejected: a misspelt
// "--new-pasword" simply starts the host without renewing the password.
bool has_arg(const std::vector<std::string>& args, std::string_view a) {
    return std::find(args.begin(), args.end(), a) != args.end();
}

void write_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::string usage_text() {
    return std::string(kHostProgram) +
           " [--new-password] [--forget-devices]\n"
           "  --new-password    renew the saved password (the old one stops working)\n"
           "  --forget-devices  forget all trusted devices (they will need approval again)\n"
           "\n"
           "Prefer the desktop app (Quorvane) unless you need a terminal.\n";
}

std::size_t forget_trusted_devices() {
    // The lock covers both the count and the removal, so no change made under the same lock can
    // fall between them. Counting comes first, as the records are gone afterwards; a file that
    // does not exist is no error for remove.
    const DeviceListsLock lock = lock_device_lists();
    const std::size_t n = load_trusted_devices().size();
    if (auto dir = common::config_dir()) {
        std::error_code ignored;
        std::filesystem::remove(*dir / "trusted_devices.json", ignored);
    }
    return n;
}

asio::awaitable<common::Expected<void>> host_async_main(std::vector<std::string> args) {
    common::init_logging("quorvane_host");
    // The order of these checks is the precedence: help wins over forgetting devices, and both
    // return before the host starts. "--forget-devices --new-password" therefore only forgets the
    // devices.
    if (has_arg(args, "--help") || has_arg(args, "-h")) {
        write_stdout(usage_text());
        co_return common::Expected<void>{};
    }
    if (has_arg(args, "--forget-devices")) {
        const std::size_t n = forget_trusted_devices();
        write_stdout(std::to_string(n) + " trusted device(s) removed; they will need approval again.\n");
        co_return common::Expected<void>{};
    }
    HostOptions options;
    options.new_password = has_arg(args, "--new-password");
    options.show_banner = true;
    co_return co_await run_host(std::move(options));
}

namespace {

// The process's exit code, after the error text when the host failed.
int report_end(const common::Expected<void>& result) {
    // Flushing standard output first puts the error text after everything printed earlier when
    // both streams go to the same terminal.
    std::fflush(stdout);
    if (result) return 0;
    const common::Error& error = result.error();
    std::string text = "Error: " + error.text() + "\n";
    if (const common::Error* cause = error.cause()) {
        text += "\nCaused by:\n    " + cause->full_text() + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace

int host_main(int argc, char** argv) {
    // A closed standard output or a viewer gone mid-write must not end the host.
    std::signal(SIGPIPE, SIG_IGN);
    // Skips the program name: argc 3 gives two arguments. With argc 0 the range is empty instead
    // of running backwards.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        asio::io_context io;
        // Nothing runs yet; the spawned coroutine waits in the context as work, so the first run()
        // below finds something to do and does not return at once.
        auto done = asio::co_spawn(io, host_async_main(std::move(args)), asio::use_future);
        // hardware_concurrency may return 0 when the number is unknown. Without at least one
        // thread nobody would run the context, and done.get() would wait forever.
        const unsigned count = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < count; ++i) {
            workers.emplace_back([&io] {
                // Linux limits a thread name to 15 characters and refuses longer ones; this one
                // has 10.
                pthread_setname_np(pthread_self(), "qv-runtime");
                io.run();
            });
        }
        // The calling thread is not one of the workers; it blocks here until the host has ended or
        // a one-shot option is done.
        const common::Expected<void> result = done.get();
        // The workers stop and are joined while the context they run on still exists; tasks still
        // queued are destroyed with it. run_host has stopped the host's own threads already; the default
        // pools serve only steps started outside a running host.
        io.stop();
        for (auto& worker : workers) worker.join();
        stop_default_pools();
        return report_end(result);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }
}

}  // namespace qv::host
