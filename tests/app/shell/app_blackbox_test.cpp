// The desktop app as a program, each test in a network namespace of its own (the app's local-network
// listening stays inside) with a temporary HOME and an Xvfb of the test's own: the start without a display,
// the session-bar mode, the welcome against the home page on screen, the window's class, minimum size and
// icon, and the window manager's close.
#include <gtest/gtest.h>

#ifdef QV_APP_BINARY

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "app/gui/look.hpp"
#include "app/pages/access_keys.hpp"
#include "app/recents/issued_keys.hpp"
#include "common/config.hpp"
#include "common/strict_json.hpp"
#include "common/tls.hpp"
#include "tests/net/net_namespace.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/test_certificate.hpp"
#include "tests/support/no_relay.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/xvfb_server.hpp"

// Last: Xlib's macros (None, Bool) clash with names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qv::testing {
namespace {

using app::gui::Rgba;

constexpr auto kWindowPatience = std::chrono::minutes(3);

// The top-level window of class "quorvane", found as another X client would.
class AppWindow {
public:
    explicit AppWindow(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~AppWindow() {
        if (d_) XCloseDisplay(d_);
    }
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    bool find() {
        if (!d_) return false;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count)) return false;
        for (unsigned i = 0; i < count && window_ == 0; ++i) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(d_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            XClassHint hint{};
            if (XGetClassHint(d_, children[i], &hint)) {
                if (std::string(hint.res_class ? hint.res_class : "") == "quorvane") window_ = children[i];
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
        }
        if (children) XFree(children);
        return window_ != 0;
    }
    std::pair<std::string, std::string> wm_class() {
        XClassHint hint{};
        std::pair<std::string, std::string> out;
        if (XGetClassHint(d_, window_, &hint)) {
            out = {hint.res_name, hint.res_class};
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        return out;
    }
    std::pair<int, int> minimum_size() {
        XSizeHints hints{};
        long supplied = 0;
        if (!XGetWMNormalHints(d_, window_, &hints, &supplied) || !(hints.flags & PMinSize)) return {0, 0};
        return {hints.min_width, hints.min_height};
    }
    // The icon's width and height from _NET_WM_ICON.
    std::pair<long, long> icon_size() {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom icon = XInternAtom(d_, "_NET_WM_ICON", False);
        std::pair<long, long> size{0, 0};
        if (XGetWindowProperty(d_, window_, icon, 0, 2, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data && count == 2) {
            const auto* v = reinterpret_cast<const long*>(data);
            size = {v[0], v[1]};
        }
        if (data) XFree(data);
        return size;
    }
    // The names of the atoms in an atom-list property of the window.
    std::vector<std::string> atoms(const char* property) {
        std::vector<std::string> names;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_, window_, XInternAtom(d_, property, False), 0, 64, False, XA_ATOM, &type, &format,
                               &count, &after, &data) == Success &&
            data && format == 32) {
            const auto* list = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(d_, list[i]);
                names.push_back(name ? name : "");
                if (name) XFree(name);
            }
        }
        if (data) XFree(data);
        return names;
    }
    bool has_property(const char* name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(d_, window_, XInternAtom(d_, name, False), 0, 1, False, AnyPropertyType,
                                              &type, &format, &count, &after, &data) == Success &&
                           type != 0;
        if (data) XFree(data);
        return found;
    }

    // The window's top-left corner on the root window.
    std::pair<int, int> origin() {
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(d_, window_, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
        return {x, y};
    }
    std::pair<unsigned, unsigned> size() {
        XWindowAttributes a{};
        XGetWindowAttributes(d_, window_, &a);
        return {static_cast<unsigned>(a.width), static_cast<unsigned>(a.height)};
    }
    bool decorated_by_motif_hints_off() {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom hints = XInternAtom(d_, "_MOTIF_WM_HINTS", False);
        bool off = false;
        if (XGetWindowProperty(d_, window_, hints, 0, 5, False, hints, &type, &format, &count, &after, &data) ==
                Success &&
            data && count >= 3) {
            const auto* v = reinterpret_cast<const long*>(data);
            off = (v[0] & 2) != 0 && v[2] == 0;  // decorations given, and none
        }
        if (data) XFree(data);
        return off;
    }

    // What a window manager sends when the user closes the window.
    void ask_to_close() {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = window_;
        e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, window_, False, NoEventMask, &e);
        XFlush(d_);
    }
    // The first point of the window's area, in steps of `step`, whose colour `wanted` accepts.
    std::optional<std::pair<int, int>> find_colour(const std::function<bool(Rgba)>& wanted, int w, int h, int step) {
        XImage* image = XGetImage(d_, DefaultRootWindow(d_), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                  AllPlanes, ZPixmap);
        if (!image) return std::nullopt;
        std::optional<std::pair<int, int>> found;
        for (int y = 0; y < h && !found; y += step) {
            for (int x = 0; x < w && !found; x += step) {
                const unsigned long p = XGetPixel(image, x, y);
                const Rgba c{static_cast<std::uint8_t>((p >> 16) & 0xFF), static_cast<std::uint8_t>((p >> 8) & 0xFF),
                             static_cast<std::uint8_t>(p & 0xFF), 255};
                if (wanted(c)) found = std::pair{x, y};
            }
        }
        XDestroyImage(image);
        return found;
    }
    // The top-left corner of the first square of side `side` (found in steps of 4) that is all `colour`.
    std::optional<std::pair<int, int>> find_block(Rgba colour, int side, int w, int h) {
        XImage* image = XGetImage(d_, DefaultRootWindow(d_), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                  AllPlanes, ZPixmap);
        if (!image) return std::nullopt;
        auto at = [&](int x, int y) {
            const unsigned long p = XGetPixel(image, x, y);
            return Rgba{static_cast<std::uint8_t>((p >> 16) & 0xFF), static_cast<std::uint8_t>((p >> 8) & 0xFF),
                        static_cast<std::uint8_t>(p & 0xFF), 255};
        };
        std::optional<std::pair<int, int>> found;
        for (int y = 0; y + side < h && !found; y += 4) {
            for (int x = 0; x + side < w && !found; x += 4) {
                bool all = true;
                for (int dy = 0; dy < side && all; ++dy) {
                    for (int dx = 0; dx < side && all; ++dx) all = at(x + dx, y + dy) == colour;
                }
                if (all) found = std::pair{x, y};
            }
        }
        XDestroyImage(image);
        return found;
    }
    Rgba pixel(int x, int y) {
        XImage* image = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return {};
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return Rgba{static_cast<std::uint8_t>((p >> 16) & 0xFF), static_cast<std::uint8_t>((p >> 8) & 0xFF),
                    static_cast<std::uint8_t>(p & 0xFF), 255};
    }

private:
    Display* d_;
    ::Window window_ = 0;
};

class AppBlackBox : public ::testing::Test {
protected:
    void SetUp() override {
        if (!net_.error().empty()) GTEST_SKIP() << net_.error();
        auto xvfb = XvfbServer::start();
        ASSERT_TRUE(xvfb) << xvfb.error().full_text();
        xvfb_ = std::move(*xvfb);
    }
    void TearDown() override {
        if (app_) app_->stop();
        if (xvfb_) xvfb_->stop();
    }

    std::filesystem::path config() const { return home_.path() / ".config/quorvane"; }
    void write_config(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(config());
        std::filesystem::permissions(config(), std::filesystem::perms::owner_all);
        std::ofstream(config() / name, std::ios::binary) << text;
    }
    std::string errors() const { return read_file(home_.path() / "app-stderr.txt"); }

    // The app inside the namespace, with the test's HOME and display.
    void start(std::vector<std::string> args, bool with_display = true, std::vector<std::string> env = {}) {
        std::vector<std::string> argv{"ip", "netns", "exec", net_.name(), QV_APP_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnOptions spawn;
        spawn.stderr_path = (home_.path() / "app-stderr.txt").string();
        spawn.extra_env = {"HOME=" + home_.path().string(), "LIBGL_ALWAYS_SOFTWARE=1",
                           "DISPLAY=" + (with_display ? xvfb_->display() : std::string())};
#ifdef QV_WEBRTC_LSAN_SUPP
        // The embedded host runs GStreamer's stack in the app's process, as the headless viewer does.
        spawn.extra_env.push_back(std::string("LSAN_OPTIONS=suppressions=") + QV_WEBRTC_LSAN_SUPP +
                                  ":print_suppressions=0");
#endif
        spawn.extra_env.insert(spawn.extra_env.end(), env.begin(), env.end());
        app_ = std::make_unique<ChildProcess>(ChildProcess::spawn(argv, spawn));
    }
    int wait_for_end() {
        EXPECT_TRUE(wait_until([&] { return !app_->running(); }, kWindowPatience)) << errors();
        return app_->wait();
    }

    NetNamespace net_;
    TempDir home_;
    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<ChildProcess> app_;
};

TEST_F(AppBlackBox, WithoutADisplayItEndsWithTheWindowsError) {
    start({}, false);
    EXPECT_EQ(wait_for_end(), 1);
    EXPECT_EQ(errors().rfind("Error: window: ", 0), 0u) << errors();
}

TEST_F(AppBlackBox, TheSessionBarModeEndsWithItsInputAndTouchesNoFiles) {
    // Its input stays open until the test has looked at its window.
    const auto fifo = home_.path() / "bar-input";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int input = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    {
        std::vector<std::string> argv{"ip", "netns", "exec", net_.name(), QV_APP_BINARY, "--session-bar", "ignored"};
        SpawnOptions spawn;
        spawn.stdin_path = fifo.string();
        spawn.capture_stdout = true;
        spawn.stderr_path = (home_.path() / "app-stderr.txt").string();
        spawn.extra_env = {"HOME=" + home_.path().string(), "LIBGL_ALWAYS_SOFTWARE=1", "DISPLAY=" + xvfb_->display()};
        app_ = std::make_unique<ChildProcess>(ChildProcess::spawn(argv, spawn));
    }
    AppWindow bar(xvfb_->display());
    ASSERT_TRUE(wait_until([&] { return bar.find(); }, kWindowPatience)) << errors();
    EXPECT_EQ(bar.size(), (std::pair<unsigned, unsigned>{700, 46}));
    EXPECT_EQ(bar.atoms("_NET_WM_WINDOW_TYPE"), std::vector<std::string>{"_NET_WM_WINDOW_TYPE_UTILITY"});
    const auto states = bar.atoms("_NET_WM_STATE");
    for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"}) {
        EXPECT_NE(std::find(states.begin(), states.end(), state), states.end()) << state;
    }
    EXPECT_TRUE(bar.decorated_by_motif_hints_off());
    EXPECT_EQ(bar.icon_size(), (std::pair<long, long>{0, 0}));
    // Viewers see the bar: it never asks to be left out of capture.
    EXPECT_TRUE(bar.atoms("_QUORVANE_EXCLUDE_FROM_CAPTURE").empty());

    // Before its first state line it shows only its background, all over.
    const Rgba background{21, 24, 30, 255};
    const auto [x, y] = bar.origin();
    EXPECT_TRUE(wait_until([&] { return bar.pixel(x + 350, y + 23) == background; }, kWindowPatience))
        << "centre red " << int(bar.pixel(x + 350, y + 23).r);
    for (const auto& [px, py] : std::vector<std::pair<int, int>>{{1, 1}, {698, 1}, {1, 44}, {698, 44}, {100, 30}}) {
        EXPECT_EQ(bar.pixel(x + px, y + py), background) << px << "," << py;
    }
    // Its first state places it centred at the top of the shared screen, 4 below its edge.
    const std::string line = R"({"viewers":[],"blocked":false,"screen":1,"screens":1,"monitor":[100,0,1000,600],"now":0})";
    ASSERT_EQ(::write(input, (line + "\n").data(), line.size() + 1), static_cast<ssize_t>(line.size() + 1));
    EXPECT_TRUE(wait_until([&] { return bar.origin() == std::pair<int, int>{250, 4}; }, kWindowPatience))
        << bar.origin().first << "," << bar.origin().second;
    EXPECT_TRUE(app_->running());
    ::close(input);
    EXPECT_EQ(wait_for_end(), 0) << errors();
    EXPECT_EQ(app_->read_stdout(), "");
    EXPECT_FALSE(std::filesystem::exists(config()));
    EXPECT_EQ(errors(), "");
}

TEST_F(AppBlackBox, TheSessionBarWithoutADisplayEndsWithItsError) {
    // Its input ends at once: the window's error still decides the outcome.
    start({"--session-bar"}, false);
    EXPECT_EQ(wait_for_end(), 1);
    EXPECT_EQ(errors().rfind("Error: session bar: ", 0), 0u) << errors();
}

TEST_F(AppBlackBox, AFreshHomeShowsTheWelcomeAndNoRelayTheHomePage) {
    start({});
    AppWindow fresh(xvfb_->display());
    ASSERT_TRUE(wait_until([&] { return fresh.find(); }, kWindowPatience)) << errors();
    EXPECT_EQ(fresh.wm_class(), (std::pair<std::string, std::string>{"quorvane", "quorvane"}));
    EXPECT_EQ(fresh.minimum_size(), (std::pair<int, int>{520, 500}));
    EXPECT_EQ(fresh.icon_size(), (std::pair<long, long>{256, 256}));
    // The welcome has no navigation: the panel's colour where the navigation would be.
    EXPECT_TRUE(wait_until([&] { return fresh.pixel(100, 400) == app::gui::palette::panel; }, kWindowPatience));
    fresh.ask_to_close();
    EXPECT_EQ(wait_for_end(), 0) << errors();

    write_config("rendezvous.json", R"({"server": "", "fp": "", "no_server": true})");
    start({});
    AppWindow home(xvfb_->display());
    ASSERT_TRUE(wait_until([&] { return home.find(); }, kWindowPatience)) << errors();
    const Rgba nav{21, 24, 30};
    ASSERT_TRUE(wait_until([&] { return home.pixel(100, 400) == nav; }, kWindowPatience)) << errors();
    EXPECT_EQ(home.pixel(211, 400), nav);
    EXPECT_EQ(home.pixel(213, 400), app::gui::palette::panel);
    EXPECT_EQ(home.pixel(300, 620), app::gui::palette::card);  // below the card's rows
    home.ask_to_close();
    EXPECT_EQ(wait_for_end(), 0) << errors();
    EXPECT_EQ(errors(), "");
}

// A relay double whose listening socket is in the namespace: made on a thread that entered it (its own
// thread, started there, stays in it).
std::unique_ptr<RelayDouble> relay_in(const NetNamespace& net, const Credential& credential) {
    std::unique_ptr<RelayDouble> made;
    std::thread([&] {
        const int fd = ::open(("/run/netns/" + net.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) made = std::make_unique<RelayDouble>(RelayDouble::Transport::Tls, &credential);
    }).join();
    return made;
}

// xdotool on the test's display; true when it ran and succeeded.
bool xdo(const std::string& display, std::vector<std::string> args) {
    ScopedEnv env("DISPLAY", display);
    args.insert(args.begin(), "xdotool");
    auto child = ChildProcess::spawn(args, SpawnOptions{});
    if (!wait_until([&] { return !child.running(); }, kWindowPatience)) return false;
    return child.wait() == 0;
}

// Where the text fields of the first row of fields on screen (the fields' fill) are, left to right, while
// none has the focus.
std::vector<std::pair<int, int>> field_row(AppWindow& window) {
    const auto field = [](Rgba c) { return c == app::gui::palette::field; };
    std::optional<std::pair<int, int>> at;
    if (!wait_until([&] { return (at = window.find_colour(field, 1120, 720, 4)).has_value(); }, kWindowPatience)) {
        return {};
    }
    // Along a line just inside the fields' top edge, above their texts.
    const int y = at->second + 1;
    std::vector<std::pair<int, int>> out;
    for (int x = 2; x < 1120; x += 2) {
        if (field(window.pixel(x, y)) && !field(window.pixel(x - 2, y))) out.emplace_back(x + 24, y + 8);
    }
    return out;
}

// Clicks at `at`, types `text` and, when asked, presses Enter.
bool type_at(const std::string& display, std::pair<int, int> at, const std::string& text, bool enter) {
    return xdo(display, {"mousemove", std::to_string(at.first), std::to_string(at.second)}) &&
           xdo(display, {"click", "1"}) && xdo(display, {"type", "--delay", "30", text}) &&
           (!enter || xdo(display, {"key", "Return"}));
}

// The first text field on screen, typed into, then Enter.
bool type_into_field(AppWindow& window, const std::string& display, const std::string& text) {
    const auto row = field_row(window);
    return !row.empty() && type_at(display, row[0], text, true);
}

// A first start with a relay server (pinned by QV_RV_SERVER and QV_RV_FP) opens the welcome: the address
// and Enter send the code request, the code and Enter the verification with this computer's ID and name; the
// answer's key lands in rendezvous.json with the relay on, the welcome is done, and the relay link registers
// with the key.
TEST_F(AppBlackBox, TheWelcomeGetsAKeyByEmailAndTheRelayLinkRegistersWithIt) {
    const Credential credential = make_credential({});
    std::unique_ptr<RelayDouble> relay = relay_in(net_, credential);
    ASSERT_TRUE(relay) << "cannot enter the test's namespace";
    const std::string key = "0123456789abcdef0123";
    relay->on_service_request(RelayDouble::answer_each([key](const std::string& command) -> std::string {
        const auto c = common::parse_strict_json(command);
        const std::string cmd = c && c->is_object() ? c->value("cmd", "") : "";
        if (cmd == "code") return R"({"ok":true})";
        if (cmd == "verify") return R"({"ok":true,"key":")" + key + "\"}";
        return R"({"ok":false})";
    }));
    start({}, true,
          {"QV_RV_SERVER=" + relay->address(), "QV_RV_FP=" + common::certificate_fingerprint(credential.der())});
    AppWindow window(xvfb_->display());
    ASSERT_TRUE(wait_until([&] { return window.find(); }, kWindowPatience)) << errors();

    ASSERT_TRUE(type_into_field(window, xvfb_->display(), "ann@example.org"));
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay->count_of(relay_codec::kFreeKeyRequest) >= 1; },
                                        std::chrono::minutes(2)))
        << errors();
    EXPECT_EQ(relay->records_of(relay_codec::kFreeKeyRequest)[0].frame,
              relay_codec::free_key_request(R"({"cmd":"code","email":"ann@example.org"})"));

    // The code step: its field replaces the address field.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(type_into_field(window, xvfb_->display(), "123456"));
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay->count_of(relay_codec::kFreeKeyRequest) >= 2; },
                                        std::chrono::minutes(2)))
        << errors();
    const auto verify = common::parse_strict_json(relay->records_of(relay_codec::kFreeKeyRequest)[1].message.texts[0]);
    ASSERT_TRUE(verify);
    EXPECT_EQ((*verify)["cmd"], "verify");
    EXPECT_EQ((*verify)["email"], "ann@example.org");
    EXPECT_EQ((*verify)["code"], "123456");
    EXPECT_EQ((*verify)["reset"], false);
    ASSERT_TRUE((*verify)["id"].is_string());
    const std::string id = (*verify)["id"].get<std::string>();
    EXPECT_EQ(id.size(), 9u) << id;
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) << id;
    EXPECT_TRUE((*verify)["name"].is_string() && !(*verify)["name"].get<std::string>().empty());

    std::optional<common::RvConfig> saved;
    EXPECT_TRUE(wait_until(
        [&] { return (saved = common::relay_config_from_json(read_file(config() / "rendezvous.json"))) &&
                     saved->register_key == key; },
        std::chrono::minutes(1)));
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->no_server);
    EXPECT_TRUE(wait_until(
        [&] {
            const auto settings = common::host_settings_from_json(read_file(config() / "settings.json"));
            return settings && settings->welcome_done;
        },
        std::chrono::minutes(1)))
        << read_file(config() / "settings.json");
    EXPECT_TRUE(RelayDouble::eventually(
        [&] {
            for (const auto& r : relay->records_of(relay_codec::kRegister)) {
                if (r.message.texts.size() == 4 && r.message.texts[3] == key) return true;
            }
            return false;
        },
        std::chrono::minutes(2)));
    window.ask_to_close();
}

// With a 16-hex-digit key in rendezvous.json the first notices poll asks the relay for {"cmd":"events"}
// with that key; with 15 digits nothing is asked.
TEST_F(AppBlackBox, TheNoticesPollAsksWithAStoredKeyOnly) {
    const Credential credential = make_credential({});
    std::unique_ptr<RelayDouble> relay = relay_in(net_, credential);
    ASSERT_TRUE(relay) << "cannot enter the test's namespace";
    relay->on_service_request(RelayDouble::answer_each([](const std::string&) { return std::string(R"({"ok":true})"); }));
    const std::vector<std::string> env = {"QV_RV_SERVER=" + relay->address(),
                                          "QV_RV_FP=" + common::certificate_fingerprint(credential.der())};
    auto run_with = [&](const std::string& key) {
        common::RvConfig c;
        c.register_key = key;
        write_config("rendezvous.json", common::relay_config_to_json(c));
        start({}, true, env);
        AppWindow window(xvfb_->display());
        EXPECT_TRUE(wait_until([&] { return window.find(); }, kWindowPatience)) << errors();
        return window.find();
    };
    ASSERT_TRUE(run_with("0123456789abcde"));
    // The poll's first fetch comes 5 s after the start: 12 s pass without a request.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    EXPECT_EQ(relay->count_of(relay_codec::kAccessKeysRequest), 0u);
    app_->stop();

    const std::string key = "0123456789abcdef";
    ASSERT_TRUE(run_with(key));
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay->count_of(relay_codec::kAccessKeysRequest) >= 1; },
                                        std::chrono::minutes(2)))
        << errors();
    EXPECT_EQ(relay->records_of(relay_codec::kAccessKeysRequest)[0].frame,
              relay_codec::access_keys_request(key, R"({"cmd":"events"})"));
}

// The Access keys page of a computer with a key: opening it asks for the key list; a key made with an
// e-mail address sends "add", remembers the key in issued_keys.json (never in the clear) and hands the
// mailto link to the system's opener (a recording xdg-open first on PATH).
TEST_F(AppBlackBox, AKeyMadeWithAnEmailIsRememberedAndItsMailHandedToTheOpener) {
    const Credential credential = make_credential({});
    std::unique_ptr<RelayDouble> relay = relay_in(net_, credential);
    ASSERT_TRUE(relay) << "cannot enter the test's namespace";
    const std::string made = "QV-BLACKBOX-SECRET";
    relay->on_service_request(RelayDouble::answer_each([made](const std::string& command) -> std::string {
        const auto c = common::parse_strict_json(command);
        const std::string cmd = c && c->is_object() ? c->value("cmd", "") : "";
        if (cmd == "add") return R"({"ok":true,"key":")" + made + R"(","id":"k1","keys":[{"id":"k1","name":"Ann","status":"active"}]})";
        if (cmd == "list") return R"({"ok":true,"keys":[]})";
        return R"({"ok":true})";
    }));
    const std::filesystem::path bin = home_.path() / "bin";
    std::filesystem::create_directories(bin);
    const std::filesystem::path opened = home_.path() / "opened.txt";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const std::string key = "0123456789abcdef";
    common::RvConfig c;
    c.register_key = key;
    write_config("rendezvous.json", common::relay_config_to_json(c));
    const char* path = std::getenv("PATH");
    start({}, true,
          {"QV_RV_SERVER=" + relay->address(), "QV_RV_FP=" + common::certificate_fingerprint(credential.der()),
           "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")});
    AppWindow window(xvfb_->display());
    ASSERT_TRUE(wait_until([&] { return window.find(); }, kWindowPatience)) << errors();
    // The navigation's fourth entry (Home, Devices, History, Access keys), once the window has drawn it.
    const Rgba nav{21, 24, 30};
    ASSERT_TRUE(wait_until([&] { return window.pixel(100, 400) == nav; }, kWindowPatience)) << errors();
    ASSERT_TRUE(xdo(xvfb_->display(), {"mousemove", "90", "268"}) && xdo(xvfb_->display(), {"click", "1"}));
    auto commands = [&] {
        std::vector<std::string> out;
        for (const auto& r : relay->records_of(relay_codec::kAccessKeysRequest)) {
            if (r.message.texts.size() == 2 && r.message.texts[0] == key) out.push_back(r.message.texts[1]);
        }
        return out;
    };
    auto sent = [&](const std::string& command) {
        const auto all = commands();
        return std::find(all.begin(), all.end(), command) != all.end();
    };
    ASSERT_TRUE(RelayDouble::eventually([&] { return sent(R"({"cmd":"list"})"); }, std::chrono::minutes(2))) << errors();

    // Name and e-mail, the row's first two fields; then "Create key", the page's one accent button.
    // The notices card comes first, once the page's own fetch is answered.
    ASSERT_TRUE(RelayDouble::eventually([&] { return sent(R"({"cmd":"events"})"); }, std::chrono::minutes(2)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto fields = field_row(window);
    ASSERT_EQ(fields.size(), 4u);
    ASSERT_TRUE(type_at(xvfb_->display(), fields[0], "Ann", false));
    ASSERT_TRUE(type_at(xvfb_->display(), fields[1], "ann@example.org", false));
    const auto accent = [](Rgba colour) { return colour == app::gui::palette::accent; };
    std::optional<std::pair<int, int>> button;
    ASSERT_TRUE(wait_until([&] { return (button = window.find_colour(accent, 1120, 720, 4)).has_value(); },
                           kWindowPatience));
    ASSERT_TRUE(xdo(xvfb_->display(), {"mousemove", std::to_string(button->first + 10), std::to_string(button->second + 6)}) &&
                xdo(xvfb_->display(), {"click", "1"}));
    ASSERT_TRUE(RelayDouble::eventually(
        [&] { return sent(R"({"cmd":"add","computers":null,"days":null,"name":"Ann"})"); }, std::chrono::minutes(2)))
        << errors();

    const std::string link = app::mail_access_key("Ann", "ann@example.org", made);
    EXPECT_TRUE(wait_until([&] { return read_file(opened) == link + "\n"; }, std::chrono::minutes(1))) << read_file(opened);
    const std::string file = read_file(config() / "issued_keys.json");
    EXPECT_EQ(file.find(made), std::string::npos) << file;
    ScopedEnv home("HOME", home_.path().string());
    EXPECT_EQ(app::load_issued_keys().at("k1"), (app::IssuedKey{"ann@example.org", made, "Ann"}));
    window.ask_to_close();
}

#ifdef QV_HEADLESS_VIEWER
// The app's own host serves a viewer on the native port (33200 inside the test's namespace) with the password
// of QUORVANE_PASS, and its window is then hidden from capture. Closing the window with that session asks
// first; "Close" tells the session and the app ends 0.6 s later with status 0 and nothing on standard error.
// Closing with nothing running ends at once.
TEST_F(AppBlackBox, ItsOwnHostServesAViewerAndClosingEndsInOrder) {
    const std::string password = "correct horse battery";
    write_config("rendezvous.json", R"({"server": "", "fp": "", "no_server": true})");
    start({}, true, {"QUORVANE_PASS=" + password, "QUORVANE_AUTO_ACCEPT=1"});
    AppWindow window(xvfb_->display());
    ASSERT_TRUE(wait_until([&] { return window.find(); }, kWindowPatience)) << errors();

    SpawnOptions spawn;
    spawn.capture_stdout = true;
    spawn.stderr_path = (home_.path() / "viewer-stderr.txt").string();
    spawn.extra_env = {"HOME=" + home_.path().string(), std::string("LSAN_OPTIONS=suppressions=") +
                                                             QV_WEBRTC_LSAN_SUPP + ":print_suppressions=0"};
    auto viewer = ChildProcess::spawn({"ip", "netns", "exec", net_.name(), QV_HEADLESS_VIEWER, "127.0.0.1:33200",
                                       "--password", password, "--seconds", "600"},
                                      spawn);
    std::string said;
    ASSERT_TRUE(wait_until(
        [&] {
            char buffer[512];
            pollfd p{viewer.stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                const ssize_t n = ::read(viewer.stdout_fd(), buffer, sizeof buffer);
                if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
            }
            return said.find("Connected") != std::string::npos;
        },
        kWindowPatience))
        << said << read_file(home_.path() / "viewer-stderr.txt") << errors();
    // With a viewer connected, the window is marked for the host's privacy mask.
    EXPECT_TRUE(wait_until([&] { return window.has_property("_QUORVANE_EXCLUDE_FROM_CAPTURE"); }, kWindowPatience));

    window.ask_to_close();
    // The fill of "Close": the first point of it whose square of 8 is all that colour (the dialog's red glyph
    // above it is thin).
    std::optional<std::pair<int, int>> close;
    ASSERT_TRUE(wait_until([&] { return (close = window.find_block(app::gui::palette::red, 8, 1120, 720)).has_value(); },
                           kWindowPatience))
        << errors();
    EXPECT_TRUE(app_->running());
    ScopedEnv display("DISPLAY", xvfb_->display());
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"xdotool", "mousemove", std::to_string(close->first + 6),
                                   std::to_string(close->second + 6)},
          std::vector<std::string>{"xdotool", "click", "1"}}) {
        auto child = ChildProcess::spawn(step, SpawnOptions{});
        ASSERT_TRUE(wait_until([&] { return !child.running(); }, kWindowPatience));
        ASSERT_EQ(child.wait(), 0);
    }
    EXPECT_EQ(wait_for_end(), 0) << errors();
    EXPECT_EQ(errors(), "");
    viewer.stop();
}

// A session with the app's own host shows on the History page once it has ended; "Clear" there deletes
// recent_sessions.json.
TEST_F(AppBlackBox, HistoryShowsAnEndedSessionAndClearDeletesTheFile) {
    const std::string password = "correct horse battery";
    write_config("rendezvous.json", R"({"server": "", "fp": "", "no_server": true})");
    start({}, true, {"QUORVANE_PASS=" + password, "QUORVANE_AUTO_ACCEPT=1"});
    AppWindow window(xvfb_->display());
    ASSERT_TRUE(wait_until([&] { return window.find(); }, kWindowPatience)) << errors();
    const Rgba nav{21, 24, 30};
    ASSERT_TRUE(wait_until([&] { return window.pixel(100, 400) == nav; }, kWindowPatience)) << errors();

    SpawnOptions spawn;
    spawn.stderr_path = (home_.path() / "viewer-stderr.txt").string();
    spawn.extra_env = {"HOME=" + home_.path().string(), std::string("LSAN_OPTIONS=suppressions=") +
                                                             QV_WEBRTC_LSAN_SUPP + ":print_suppressions=0"};
    auto viewer = ChildProcess::spawn({"ip", "netns", "exec", net_.name(), QV_HEADLESS_VIEWER, "127.0.0.1:33200",
                                       "--password", password, "--seconds", "2"},
                                      spawn);
    ASSERT_TRUE(wait_until([&] { return !viewer.running(); }, kWindowPatience));
    viewer.wait();
    const auto file = config() / "recent_sessions.json";
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(file); }, kWindowPatience))
        << read_file(home_.path() / "viewer-stderr.txt") << errors();

    // History is the navigation's third entry.
    ASSERT_TRUE(xdo(xvfb_->display(), {"mousemove", "90", "212"}) && xdo(xvfb_->display(), {"click", "1"}));
    // "Clear" is the secondary button at the right of the header row.
    const Rgba secondary = app::gui::palette::secondary;
    std::optional<std::pair<int, int>> clear;
    ASSERT_TRUE(wait_until(
        [&] {
            for (int y = 24; y < 64 && !clear; y += 2) {
                for (int x = 1100; x > 900 && !clear; x -= 4) {
                    if (window.pixel(x, y) == secondary) clear = std::pair{x - 6, y + 4};
                }
            }
            return clear.has_value();
        },
        kWindowPatience))
        << errors();
    ASSERT_TRUE(xdo(xvfb_->display(), {"mousemove", std::to_string(clear->first), std::to_string(clear->second)}) &&
                xdo(xvfb_->display(), {"click", "1"}));
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(file); }, kWindowPatience)) << read_file(file);
    window.ask_to_close();
}
#endif

#ifdef QV_HOST_BINARY
// The form filled from the command line connects nowhere until Connect is clicked; then the real host's test
// pattern shows, and recents.json keeps the computer owner-only without the password in the clear. The real
// host holds the native port 33200 first, so the app's own host cannot have it: connecting out still works.
TEST_F(AppBlackBox, ConnectsToTheRealHostWhenConnectIsClicked) {
    const std::string password = "correct horse battery";
    TempDir host_home;
    write_no_relay_config(host_home.path());
    write_config("rendezvous.json", R"({"server": "", "fp": "", "no_server": true})");
    HostEnv host_env;
    host_env.set("QUORVANE_PASS", password);
    host_env.set("QUORVANE_AUTO_ACCEPT", "1");
    const std::uint16_t port = 33200;  // inside the test's namespace
    HostProcess host("/usr/sbin/ip", host_home.path(), port, free_port(),
                     HostProcess::Options{{"netns", "exec", net_.name(), QV_HOST_BINARY}, std::move(host_env), false});
    ASSERT_TRUE(host.wait_for_banner()) << host.error_output();

    start({"127.0.0.1", password});
    AppWindow window(xvfb_->display());
    ASSERT_TRUE(wait_until([&] { return window.find(); }, kWindowPatience)) << errors();
    const auto accent = [](Rgba c) { return c == app::gui::palette::accent; };
    std::optional<std::pair<int, int>> button;
    ASSERT_TRUE(wait_until([&] { return (button = window.find_colour(accent, 1120, 720, 8)).has_value(); },
                           kWindowPatience))
        << errors();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(host.output().find("session"), std::string::npos) << host.output();

    ScopedEnv display("DISPLAY", xvfb_->display());
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"xdotool", "mousemove", std::to_string(button->first + 8),
                                   std::to_string(button->second + 4)},
          std::vector<std::string>{"xdotool", "click", "1"}}) {
        auto child = ChildProcess::spawn(step, SpawnOptions{});
        ASSERT_TRUE(wait_until([&] { return !child.running(); }, kWindowPatience));
        ASSERT_EQ(child.wait(), 0);
    }
    // The test pattern: red grows to the right, green downwards; both ends show somewhere in the picture.
    const auto red = [](Rgba c) { return c.r > 200 && c.g < 60; };
    const auto green = [](Rgba c) { return c.g > 200 && c.r < 60; };
    EXPECT_TRUE(wait_until(
        [&] { return window.find_colour(red, 1120, 720, 6) && window.find_colour(green, 1120, 720, 6); },
        std::chrono::minutes(4)))
        << errors() << host.output();

    const auto recents = config() / "recents.json";
    ASSERT_TRUE(std::filesystem::exists(recents));
    EXPECT_EQ(std::filesystem::status(recents).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(wait_until([&] { return read_file(recents).find("127.0.0.1:" + std::to_string(port)) !=
                                        std::string::npos; },
                           kWindowPatience));
    EXPECT_EQ(read_file(recents).find(password), std::string::npos) << read_file(recents);
}
#endif

}  // namespace
}  // namespace qv::testing

#endif
