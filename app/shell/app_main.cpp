/*
 * Runs the process from its arguments to its exit status, in one of two modes: a small session bar
 * fed by standard input, or the full app. The full app starts the embedded host on a thread of its
 * own before the window exists, and joins the two through one question queue that both sides
 * receive. The window's run then blocks the main thread and calls app_update for each frame. The
 * shut-down order matters: sessions, connection threads, LAN threads, window, host, and the host's
 * pools last.
 */
#include "app/shell/app_main.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "app/gui/app_icon.hpp"
#include "app/gui/window.hpp"
#include "app/gui/look.hpp"
#include "app/hosting/bar_window_glfw.hpp"
#include "app/hosting/devices.hpp"
#include "app/hosting/host_status.hpp"
#include "app/hosting/session_bar.hpp"
#include "app/hosting/lan.hpp"
#include "app/shell/app_host.hpp"
#include "app/shell/app_update.hpp"
#include "app/shell/desktop_app.hpp"
#include "app/shell/frame_trace.hpp"
#include "app/shell/lan_threads.hpp"
#include "app/viewer/session_slot.hpp"
#include "common/config.hpp"
#include "common/logging.hpp"
#include "host/approval/operator.hpp"
#include "host/lib/host_env.hpp"
#include "host/lib/runtime.hpp"
#include "host/server/server.hpp"
#include "platform/capture_hider.hpp"

namespace qv::app {

namespace {

namespace asio = boost::asio;

// Leaves the ending sessions time to tell their viewers before the host stops; skipped when there
// were none.
constexpr std::chrono::milliseconds kSessionsGoodbye{600};
// Upper limit for the host's orderly end, so that a stuck host cannot keep the closed app's
// process alive.
constexpr std::chrono::seconds kHostEndLimit{2};

// The embedded host on its own thread with its own I/O threads, until it fails or is stopped.
class EmbeddedHost {
public:
    // The future is taken before the thread starts. The thread owns its shares of the slot and the
    // queue, but it uses the stop flag and the promise through `this`, so the object must stay
    // until the thread has ended or the process exits.
    EmbeddedHost(std::shared_ptr<HostErrorSlot> slot, std::shared_ptr<host::PendingQueue> questions)
        : stop_(std::make_shared<host::HostStop>()) {
        ended_ = ended_promise_.get_future();
        thread_ = std::thread([this, slot = std::move(slot), questions = std::move(questions)]() mutable {
            pthread_setname_np(pthread_self(), "qv-host");
            run(*slot, std::move(questions));
            // std::thread has no join with a time limit, so stop() waits on this promise first and
            // joins once it is set.
            ended_promise_.set_value();
        });
    }

    // After stop() the thread is joined or detached and no longer joinable, so the host is not
    // stopped a second time.
    ~EmbeddedHost() {
        if (thread_.joinable()) stop();
    }

    // Stops the host and waits for its thread up to the limit; false when it did not end in time.
    bool stop() {
        stop_->request();
        if (ended_.wait_for(kHostEndLimit) != std::future_status::ready) {
            // A std::thread that is destroyed while joinable ends the program, so one that missed
            // the limit is let go. The caller must then leave the process without tearing down
            // what that thread may use.
            thread_.detach();
            return false;
        }
        thread_.join();
        return true;
    }

private:
    void run(HostErrorSlot& slot, std::shared_ptr<host::PendingQueue> questions) {
        try {
            asio::io_context io;
            host::HostOptions options;
            options.questions = host::make_window_operator(std::move(questions));
            options.stop = stop_;
            // The coroutine is queued before the workers start: run() returns at once on a context
            // without work, and the workers would be gone before the host began.
            auto done = asio::co_spawn(io, host::run_host(std::move(options)), asio::use_future);
            // hardware_concurrency may return 0 when the number is unknown; one worker runs then.
            const unsigned count = std::max(1u, std::thread::hardware_concurrency());
            std::vector<std::thread> workers;
            for (unsigned i = 0; i < count; ++i) workers.emplace_back([&io] { io.run(); });
            // Blocks this thread until the host fails or follows the stop request, while the
            // workers do the I/O.
            const common::Expected<void> result = done.get();
            // Makes the workers return even when handlers are still waiting; they are joined
            // before `io` leaves the scope they refer to.
            io.stop();
            for (auto& worker : workers) worker.join();
            if (!result) slot.set(host_error_text(result.error()));
        } catch (const std::exception& e) {
            slot.set(std::string("cannot start: ") + e.what());
        }
    }

    std::shared_ptr<host::HostStop> stop_;
    std::promise<void> ended_promise_;
    std::future<void> ended_;
    std::thread thread_;
};

// The session bar as a process of its own: reads its state lines until standard input ends, then closes.
common::Expected<void> run_session_bar() {
    gui::WindowOptions options;
    options.title = "Quorvane session";
    options.app_id = "quorvane";
    options.width = 700;
    options.height = 46;
    options.decorated = false;
    options.floating = true;
    options.focus_on_show = false;
    options.skip_taskbar = true;
    options.utility = true;
    auto window = gui::Window::open(options);
    if (!window) return common::Error("session bar: " + window.error().full_text());
    // Reading starts once the window stands: an input that ends at once must not end the process with
    // status 0 before a failed window could report its error.
    auto slot = std::make_shared<BarSlot>();
    // Detached because it may still be waiting for input when the window closes. It has its own
    // share of the slot, which therefore outlives this function if need be.
    std::thread(bar_stdin_thread, slot).detach();
    std::unique_ptr<SessionBarApp> bar = create_bar_app(slot, glfw_bar_draw());
    (*window)->run([&](gui::UiContext& ui) { bar_process_update(*bar, ui); });
    return {};
}

}  // namespace

common::Expected<void> app_main(const std::vector<std::string>& args) {
    // Decided before anything else starts, so a bar process brings up no second host and no LAN
    // threads.
    if (!args.empty() && args[0] == "--session-bar") return run_session_bar();

    common::init_logging("quorvane");
    auto questions = std::make_shared<host::PendingQueue>();
    DesktopApp app;
    auto embedded = std::make_unique<EmbeddedHost>(app.host_error, questions);
    // Fills the list that pages_frame expires; started before the window, so peers can already be
    // known in the first frame.
    auto lan = std::make_unique<LanThreads>(app.lan_peers, kLanListenAddress);

    const common::RvConfig relay = common::load_relay_config();
    const common::HostSettings settings = common::load_host_settings();
    if (welcome_shown(settings, relay)) app.welcome.emplace();
    // The first argument fills the target field and the second the password field; nothing is
    // dialled here.
    if (args.size() > 0) app.target_text = args[0];
    if (args.size() > 1) app.password_text = args[1];
    app.recents = load_recents();
    app.server_text = relay.server;
    app.web_url_text = relay.web_url;
    app.access_key_text = relay.register_key;
    app.reachable = !relay.no_server;
    app.lan_on = host::lan_enabled();

    gui::WindowOptions options;
    options.title = "Quorvane";
    options.app_id = "quorvane";
    options.width = 1120;
    options.height = 720;
    options.min_width = 520;
    options.min_height = 500;
    options.icon = gui::app_icon_png();
    auto window = gui::Window::open(options);
    if (!window) {
        // The host has been running since before the window was tried, so it is stopped before the
        // error goes back.
        embedded->stop();
        return common::Error("window: " + window.error().full_text());
    }
    std::unique_ptr<AppHost> host = make_embedded_app_host(questions);
    gui::Window& w = **window;
    // The filter keeps references to `app` and `*host`, which is why the window is destroyed by
    // hand below, before either of them.
    w.set_raw_input_filter([&](const gui::UiEvent& event) { return app_raw_input_hook(app, *host, event); });
    const std::unique_ptr<platform::CaptureHider> hider = platform::x11_capture_hider(w.native_id());
    const std::unique_ptr<platform::UrlOpener> url_opener = platform::xdg_url_opener();
    const std::unique_ptr<platform::FolderOpener> folder_opener = platform::xdg_folder_opener();
    const std::unique_ptr<platform::SelfRestarter> restarter = platform::self_restarter();
    auto autostart = platform::user_autostart_store();
    // Holds plain pointers into the owners above, which live until this function returns and so
    // outlast the run. A missing autostart store becomes null, which the Settings page shows as
    // off.
    FrameSeams seams;
    seams.capture_hider = hider.get();
    seams.url_opener = url_opener.get();
    seams.folder_opener = folder_opener.get();
    seams.restarter = restarter.get();
    seams.autostart = autostart ? autostart->get() : nullptr;
    seams.time_label = [](std::uint64_t t) { return short_time_label(static_cast<std::int64_t>(t)); };
    seams.mark_own_device = [](std::string_view id, bool own) { return mark_own_device(id, own); };
    seams.start_update_install = [&app](const UpdateInfo& offer) {
        start_update_install(offer, app.install_state, app_update_endpoint(), app_install_hooks([] { gui::Window::wake(); }));
    };
    seams.mark_welcome_done = [] {
        // Loaded afresh instead of reusing the copy from the start, which would undo settings
        // saved since then. A repeated call writes nothing.
        common::HostSettings s = common::load_host_settings();
        if (!s.welcome_done) {
            s.welcome_done = true;
            (void)common::save_host_settings(s);
        }
    };
    const std::unique_ptr<FrameTrace> trace = frame_trace_from_environment();
    w.run([&](gui::UiContext& ui) {
        if (trace) trace->begin_frame();
        app_update(app, ui, w.commands(), *host, seams);
        if (trace) trace->end_frame();
    });

    // The window has closed: sessions are told first, then the host ends in order.
    if (host->close_all_sessions() > 0) std::this_thread::sleep_for(kSessionsGoodbye);
    // These threads work on `app`, so they end while it still stands.
    join_connection_threads(app);
    lan.reset();
    window->reset();
    // False means that the host thread still runs and uses its objects. _Exit skips destructors
    // and leaves the standard streams unflushed, hence the flushes by hand.
    if (!embedded->stop()) {
        // A host thread still running could log during the static destructors: end here.
        spdlog::shutdown();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }
    // Reached only after the host thread has been joined, so the host no longer needs its pools.
    host::stop_default_pools();
    return {};
}

int program_main(int argc, char** argv) {
    // Without this, writing to a pipe or socket whose other end has closed would end the process;
    // ignored, the write fails with an error that the caller can handle.
    std::signal(SIGPIPE, SIG_IGN);
    // Drops the program name: argc 3 gives two arguments, and argc 0 gives an empty list instead
    // of a range that runs backwards.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const common::Expected<void> result = app_main(args);
    spdlog::shutdown();
    if (result) return 0;
    const std::string text = "Error: " + result.error().full_text() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace qv::app
