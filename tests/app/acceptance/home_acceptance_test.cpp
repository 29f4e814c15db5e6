// The real desktop app offline, as a person meets it: each test runs `quorvane` in a network namespace of its
// own with a temporary HOME and an Xvfb of its own, reads the texts of what the window drew from the frame
// trace the program writes when QV_UI_TRACE asks, and clicks with xdotool where the trace says.
#include <gtest/gtest.h>

#if defined(QV_APP_BINARY) && defined(QV_HOST_BINARY)


#include <csignal>
#include <fstream>
#include <sstream>
#include <regex>
#include <thread>

#include "common/tls.hpp"
#include "tests/net/net_namespace.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/ui_trace_reader.hpp"
#include "tests/support/xvfb_server.hpp"

// Last: Xlib's macros (None, Bool) clash with names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qv::testing {
namespace {

constexpr auto kPatience = std::chrono::minutes(3);

// What a window manager sends the app's window when its user closes it; false when there is no such window.
bool ask_app_window_to_close(const std::string& display_name) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (!d) return false;
    ::Window root = 0, parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && found == 0; ++i) {
            XClassHint hint{};
            if (XGetClassHint(d, children[i], &hint)) {
                if (std::string(hint.res_class ? hint.res_class : "") == "quorvane") found = children[i];
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
        }
    }
    if (children) XFree(children);
    if (found != 0) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = found;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, found, False, NoEventMask, &e);
        XFlush(d);
    }
    XCloseDisplay(d);
    return found != 0;
}

struct Traced {
    std::string kind;
    std::string label;
    std::string tooltip;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

class AppAcceptance : public ::testing::Test {
protected:
    void SetUp() override {
        if (!net_.error().empty()) GTEST_SKIP() << net_.error();
        auto xvfb = XvfbServer::start();
        ASSERT_TRUE(xvfb) << xvfb.error().full_text();
        xvfb_ = std::move(*xvfb);
    }
    void TearDown() override {
        for (auto& p : programs_) p->stop();
        // A restarted app is no child of the test: whatever still runs in the namespace ends with it.
        const RunResult pids = run_program({"ip", "netns", "pids", net_.name()});
        std::istringstream list(pids.out);
        for (std::string pid; list >> pid;) ::kill(std::stoi(pid), SIGKILL);
        if (xvfb_) xvfb_->stop();
    }

    std::filesystem::path config() const { return home_.path() / ".config/quorvane"; }
    void write_config(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(config());
        std::filesystem::permissions(config(), std::filesystem::perms::owner_all);
        std::ofstream(config() / name, std::ios::binary) << text;
    }
    std::filesystem::path trace_path() const { return home_.path() / "frame-trace.txt"; }
    std::string errors() const { return read_file(home_.path() / "app-stderr.txt"); }

    ChildProcess& start(const std::string& program, std::vector<std::string> args, std::vector<std::string> env = {}) {
        std::vector<std::string> argv{"ip", "netns", "exec", net_.name(), program};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnOptions spawn;
        spawn.stderr_path = (home_.path() / (program == QV_APP_BINARY ? "app-stderr.txt" : "host-stderr.txt")).string();
        spawn.extra_env = {"HOME=" + home_.path().string(), "LIBGL_ALWAYS_SOFTWARE=1", "DISPLAY=" + xvfb_->display(),
                           "QV_UI_TRACE=" + trace_path().string()};
        spawn.extra_env.insert(spawn.extra_env.end(), env.begin(), env.end());
        programs_.push_back(std::make_unique<ChildProcess>(ChildProcess::spawn(argv, spawn)));
        return *programs_.back();
    }

    // The last frame the app wrote.
    std::vector<Traced> frame() const {
        std::vector<Traced> out;
        for (const TracedItem& i : read_trace(trace_path())) {
            out.push_back({i.kind, i.label, i.hover, i.rect.x0, i.rect.y0, i.rect.x1, i.rect.y1});
        }
        return out;
    }
    std::optional<Traced> traced(const std::string& label, const std::string& kind = "") const {
        for (const Traced& t : frame()) {
            if (t.label == label && (kind.empty() || t.kind == kind)) return t;
        }
        return std::nullopt;
    }
    bool shows(const std::string& label) const { return traced(label).has_value(); }
    // The item once its place holds still over a second (a window laid out in its first frame moves after it).
    std::optional<Traced> settled(const std::string& label, const std::string& kind = "") const {
        std::optional<Traced> last;
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::optional<Traced> now = traced(label, kind);
            if (now && last && now->x0 == last->x0 && now->y0 == last->y0 && now->x1 == last->x1 && now->y1 == last->y1) {
                return now;
            }
            last = now;
        }
        return std::nullopt;
    }
    bool wait_for(const std::string& label) const {
        return wait_until([&] { return shows(label); }, kPatience);
    }

    // A click at the middle of what the trace placed, in the window's own coordinates.
    void click(const Traced& t) {
        ScopedEnv display("DISPLAY", xvfb_->display());
        const int x = static_cast<int>((t.x0 + t.x1) / 2);
        const int y = static_cast<int>((t.y0 + t.y1) / 2);
        auto child = ChildProcess::spawn({"xdotool", "search", "--sync", "--onlyvisible", "--class", "quorvane",
                                          "mousemove", "--window", "%1", std::to_string(x), std::to_string(y), "click",
                                          "1"},
                                         SpawnOptions{});
        ASSERT_TRUE(wait_until([&] { return !child.running(); }, kPatience));
        ASSERT_EQ(child.wait(), 0);
    }

    // A relay double listening on 127.0.0.1 inside the app's namespace, and the app's settings to reach it.
    std::unique_ptr<RelayDouble> relay_in_namespace(bool pinned = true) {
        ThreadInNamespace inside(net_);
        EXPECT_EQ(inside.error(), "");
        auto relay = std::make_unique<RelayDouble>(RelayDouble::Transport::Tls, &credential_);
        write_config("rendezvous.json", R"({"server": ")" + relay->address() + R"(", "fp": ")" +
                                            (pinned ? common::certificate_fingerprint(credential_.der()) : "") +
                                            R"(", "web_url": "https://relay.example/"})");
        write_config("settings.json", R"({"welcome_done": true})");
        return relay;
    }

    NetNamespace net_;
    Credential credential_ = make_credential({});
    TempDir home_;
    std::unique_ptr<XvfbServer> xvfb_;
    std::vector<std::unique_ptr<ChildProcess>> programs_;
};

TEST_F(AppAcceptance, WithoutARelayTheHomePageShowsEveryPartsTexts) {
    write_config("rendezvous.json", R"({"server": "", "fp": "", "no_server": true})");
    ChildProcess& app = start(QV_APP_BINARY, {});
    ASSERT_TRUE(wait_for("YOUR ID")) << errors();
    ASSERT_TRUE(wait_until([&] { return shows("Local network"); }, kPatience)) << errors();

    // Navigation and its header, the badge and the footer.
    for (const char* entry : {"Home", "Devices", "History", "Settings"}) EXPECT_TRUE(traced(entry, "nav")) << entry;
    EXPECT_FALSE(traced("Access keys", "nav"));
    EXPECT_TRUE(shows("Quorvane"));
    EXPECT_TRUE(shows("version 0.15.1"));
    const auto badge = traced("Local network", "badge");
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->tooltip, "Reachable on the local network only (Settings, Server)");
    bool footer = false;
    for (const Traced& t : frame()) {
        footer = footer || t.label == "Keep Quorvane open to allow remote access." ||
                 std::regex_match(t.label, std::regex("[0-9]{2}:[0-9]{2}  .+"));
    }
    EXPECT_TRUE(footer);

    // Both cards.
    EXPECT_TRUE(shows("This computer"));
    EXPECT_TRUE(shows("PASSWORD"));
    EXPECT_TRUE(shows("\u2022\u2022\u2022\u2022\u2022-\u2022\u2022\u2022\u2022\u2022"));
    EXPECT_TRUE(shows("Local network only"));
    EXPECT_TRUE(shows("VIEWERS SEE"));
    EXPECT_TRUE(shows("Connect to a computer"));
    std::string id;
    for (const Traced& t : frame()) {
        if (std::regex_match(t.label, std::regex("[0-9]{3} [0-9]{3} [0-9]{3}"))) id = t.label;
    }
    EXPECT_FALSE(id.empty());

    // The ID's eye, clicked where the trace placed it.
    std::optional<Traced> eye;
    for (const Traced& t : frame()) {
        if (t.kind == "icon_button" && t.tooltip == "Hide the ID") eye = t;
    }
    ASSERT_TRUE(eye);
    click(*eye);
    EXPECT_TRUE(wait_for("\u2022\u2022\u2022 \u2022\u2022\u2022 \u2022\u2022\u2022")) << errors();
    EXPECT_FALSE(shows(id));

    // "Settings…" of the local-only note opens the Settings page.
    const auto settings = settled("Settings\u2026", "button");
    ASSERT_TRUE(settings);
    click(*settings);
    EXPECT_TRUE(wait_until([&] { return !shows("YOUR ID"); }, kPatience));
    EXPECT_TRUE(app.running());
}

// With the native port held by a console host, the card shows only why sharing is not available and offers a
// restart; the restart starts a new process and only then does this one end, with status 0.
TEST_F(AppAcceptance, AHeldPortShowsTheErrorCardAndRestartStartsANewProcess) {
    write_config("rendezvous.json", R"({"server": "", "fp": "", "no_server": true})");
    start(QV_HOST_BINARY, {}, {"QV_TEST_PATTERN=1"});
    ASSERT_TRUE(wait_until(
        [&] { return run_program({"ip", "netns", "exec", net_.name(), "ss", "-Htln", "sport = :33200"}).out.size() > 0; },
        kPatience));
    ChildProcess& app = start(QV_APP_BINARY, {});
    ASSERT_TRUE(wait_for("Sharing this computer is not available")) << errors();
    EXPECT_FALSE(shows("YOUR ID"));
    bool names_port = false;
    for (const Traced& t : frame()) names_port = names_port || t.label.find("33200") != std::string::npos;
    EXPECT_TRUE(names_port);
    const auto restart = settled("Restart Quorvane", "button");
    ASSERT_TRUE(restart);
    click(*restart);
    ASSERT_TRUE(wait_until([&] { return !app.running(); }, kPatience)) << errors();
    EXPECT_EQ(app.wait(), 0) << errors();
    // Only the new process can write the trace now (the port is still held: the same card).
    std::filesystem::remove(trace_path());
    EXPECT_TRUE(wait_for("Sharing this computer is not available")) << errors();
}

// Registered with the relay: online, with the invite link; closing then asks first, and "Close" ends the app
// with status 0.
TEST_F(AppAcceptance, OnlineThroughTheRelayShowsTheInviteLinkAndClosingAsks) {
    const std::unique_ptr<RelayDouble> relay = relay_in_namespace();
    ChildProcess& app = start(QV_APP_BINARY, {});
    ASSERT_TRUE(wait_for("Reachable from anywhere")) << errors();
    EXPECT_TRUE(traced("Online", "badge"));
    EXPECT_TRUE(shows("INVITE LINK"));
    bool link = false;
    for (const Traced& t : frame()) {
        link = link || std::regex_match(t.label, std::regex("relay\\.example/#id=[0-9]{9}&pw=\u2022\u2022\u2022"));
    }
    EXPECT_TRUE(link);
    EXPECT_EQ(relay->count_of(relay_codec::kRegister), 1u);

    ASSERT_TRUE(ask_app_window_to_close(xvfb_->display()));
    ASSERT_TRUE(wait_for("Close Quorvane?")) << errors();
    EXPECT_TRUE(shows("While Quorvane is closed, this computer cannot be reached remotely."));
    EXPECT_TRUE(traced("Minimize instead", "button"));
    EXPECT_TRUE(app.running());
    const auto close = settled("Close", "button");
    ASSERT_TRUE(close);
    click(*close);
    ASSERT_TRUE(wait_until([&] { return !app.running(); }, kPatience)) << errors();
    EXPECT_EQ(app.wait(), 0) << errors();
}

// A relay that refuses the key: the badge and the card say so, and "Sign in with email" opens the welcome.
TEST_F(AppAcceptance, ARevokedKeySaysWhatTheServerSaidAndOffersTheSignIn) {
    const std::unique_ptr<RelayDouble> relay = relay_in_namespace();
    relay->on_registration([](RelayDouble::Link& link, const RelayDouble::Record&) -> boost::asio::awaitable<void> {
        co_await link.send(relay_codec::register_rejected("key revoked"));
        co_await link.finish();
    });
    start(QV_APP_BINARY, {});
    ASSERT_TRUE(wait_for("Not reachable from anywhere yet")) << errors();
    const auto badge = traced("No access key", "badge");
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->tooltip, "The server says: key revoked. Other computers can still be reached from here.");
    const auto sign_in = settled("Sign in with email", "button");
    ASSERT_TRUE(sign_in);
    click(*sign_in);
    EXPECT_TRUE(wait_for("Welcome to Quorvane")) << errors();
}

// The form filled from the command line connects only when Connect is clicked; a closed port then says so.
TEST_F(AppAcceptance, AClosedPortSaysItCannotConnect) {
    write_config("rendezvous.json", R"({"server": "", "fp": "", "no_server": true})");
    start(QV_APP_BINARY, {"127.0.0.1:1", "some password"});
    ASSERT_TRUE(wait_for("Connect to a computer")) << errors();
    const auto connect = settled("Connect", "button");
    ASSERT_TRUE(connect);
    click(*connect);
    bool said = false;
    EXPECT_TRUE(wait_until(
        [&] {
            for (const Traced& t : frame()) said = said || t.label.starts_with("Error: cannot connect to 127.0.0.1:1: ");
            return said;
        },
        kPatience))
        << errors();
}

// A relay certificate met for the first time is asked about: "Cancel" never registers, "Trust" (in the next
// run) pins its fingerprint in rendezvous.json and registers.
TEST_F(AppAcceptance, AFirstUseCertificateIsAskedAndOnlyTrustRegisters) {
    const std::unique_ptr<RelayDouble> relay = relay_in_namespace(false);
    ChildProcess& first = start(QV_APP_BINARY, {});
    ASSERT_TRUE(wait_for("First connection to the server")) << errors();
    EXPECT_TRUE(shows("Server: " + relay->address()));
    const auto cancel = settled("Cancel", "button");
    ASSERT_TRUE(cancel);
    click(*cancel);
    EXPECT_TRUE(wait_until([&] { return !shows("First connection to the server"); }, kPatience));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(relay->count_of(relay_codec::kRegister), 0u);
    first.stop();

    ChildProcess& second = start(QV_APP_BINARY, {});
    ASSERT_TRUE(wait_for("First connection to the server")) << errors();
    const auto trust = settled("Trust", "button");
    ASSERT_TRUE(trust);
    click(*trust);
    EXPECT_TRUE(wait_for("Reachable from anywhere")) << errors();
    EXPECT_EQ(relay->count_of(relay_codec::kRegister), 1u);
    const std::string saved = read_file(config() / "rendezvous.json");
    EXPECT_NE(saved.find(common::certificate_fingerprint(credential_.der())), std::string::npos) << saved;
    EXPECT_TRUE(second.running());
}

}  // namespace
}  // namespace qv::testing

#endif
