// The desktop app hosting its own computer, as a person at it meets it: the real `quorvane` in a network
// namespace of its own under an Xvfb of the test's own (temporary HOME, relay off, test pattern, dry input),
// and a desktop-app viewer on 127.0.0.1 inside that namespace. The window's question is answered by clicking
// its buttons, found by their texts in the window's frame trace; the session bar inside the window pauses
// remote control, is dragged, ends the session, leaves with it and comes back at its place. And the real
// console host announcing itself in the same namespace (a host name of its own) shows under "ON THIS
// NETWORK", where its "Connect" reaches it; with the announcements' port taken the app runs without the list.
#include <gtest/gtest.h>

#if defined(QV_APP_BINARY)

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/gui/ui_record.hpp"
#include "tests/net/net_namespace.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/no_relay.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/ui_trace_reader.hpp"
#include "tests/support/xvfb_server.hpp"

// Last: Xlib's macros (None, Bool) clash with names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qv::testing {
namespace {

using app::gui::Rect;
using app::gui::Rgba;
using Json = nlohmann::json;

constexpr auto kAppPatience = std::chrono::minutes(3);
const std::string kPassword = "correct horse battery";

std::optional<Rect> traced(const std::vector<TracedItem>& items, const std::string& kind, const std::string& label,
                           std::optional<Rect> within = std::nullopt) {
    for (const TracedItem& i : items) {
        if (i.kind != kind || i.label != label) continue;
        if (within && !(within->contains(i.rect.x0, i.rect.y0) && within->contains(i.rect.x1, i.rect.y1))) continue;
        return i.rect;
    }
    return std::nullopt;
}

// The colour of one pixel of the screen, as another X client sees it.
Rgba screen_pixel(const std::string& display, int x, int y) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return {};
    Rgba c{};
    if (XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap)) {
        const unsigned long p = XGetPixel(image, 0, 0);
        c = Rgba{static_cast<std::uint8_t>((p >> 16) & 0xFF), static_cast<std::uint8_t>((p >> 8) & 0xFF),
                 static_cast<std::uint8_t>(p & 0xFF), 255};
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return c;
}

bool near_colour(Rgba a, Rgba b) {
    auto close = [](int x, int y) { return x - y <= 3 && y - x <= 3; };
    return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b);
}

// Everything a program writes on standard output, read on a thread of its own.
class OutputLog {
public:
    explicit OutputLog(int fd) : reader_([this, fd] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }) {}
    ~OutputLog() { reader_.join(); }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool wait_for(const std::string& part, std::chrono::milliseconds limit = kAppPatience) {
        return wait_until([&] { return text().find(part) != std::string::npos; }, limit);
    }

private:
    std::mutex mutex_;
    std::string text_;
    std::thread reader_;
};

// A desktop-app viewer on a thread of its own inside the namespace: logs in with the password and a name,
// then keeps every control message the host sends until the host closes the connection.
class NativeViewer {
public:
    NativeViewer(const NetNamespace& ns, std::string name) : thread_([this, &ns, name = std::move(name)] { run(ns, name); }) {}
    ~NativeViewer() {
        {
            std::lock_guard lock(mutex_);
            leaving_ = true;
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }
        thread_.join();
    }
    // The first control message of that type, waiting for it.
    std::optional<Json> wait_for(const std::string& type, std::chrono::milliseconds limit = kAppPatience) {
        std::optional<Json> found;
        wait_until(
            [&] {
                std::lock_guard lock(mutex_);
                for (const Json& m : messages_) {
                    if (m.value("t", "") == type) found = m;
                }
                return found.has_value();
            },
            limit);
        return found;
    }
    // The control message of that type that `accept` takes, waiting for it.
    template <class Accept>
    bool wait_for_such(const std::string& type, Accept accept, std::chrono::milliseconds limit = kAppPatience) {
        return wait_until(
            [&] {
                std::lock_guard lock(mutex_);
                return std::any_of(messages_.begin(), messages_.end(),
                                   [&](const Json& m) { return m.value("t", "") == type && accept(m); });
            },
            limit);
    }
    bool wait_closed(std::chrono::milliseconds limit = kAppPatience) {
        return wait_until(
            [&] {
                std::lock_guard lock(mutex_);
                return closed_;
            },
            limit);
    }
    std::string story() {
        std::lock_guard lock(mutex_);
        std::string out = error_;
        for (const Json& m : messages_) out += "\n" + m.dump().substr(0, 200);
        return out;
    }

private:
    void run(const NetNamespace& ns, const std::string& name) {
        ThreadInNamespace inside(ns);
        std::unique_ptr<ScriptedViewer> viewer;
        // The app's host listens a moment after its window opens.
        wait_until(
            [&] {
                try {
                    viewer = std::make_unique<ScriptedViewer>(33200);
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
                return viewer != nullptr;
            },
            kAppPatience);
        if (!viewer) return finish("the app's host never listened");
        {
            std::lock_guard lock(mutex_);
            if (leaving_) return;
            fd_ = viewer->socket().native_handle();
        }
        try {
            if (auto h = viewer->handshake(kPassword); !h) return finish("handshake: " + h.error().full_text());
            if (auto l = viewer->login(Json{{"name", name}, {"t", "auth"}}.dump()); !l) {
                return finish("login: " + l.error().full_text());
            }
            for (;;) {
                auto m = viewer->receive();
                if (!m) return finish("");
                if (auto* frame = std::get_if<common::VideoFrame>(&*m)) {
                    (void)viewer->send(common::WireMsg{common::wire::Ack{frame->seq}});
                }
                if (auto* text = std::get_if<common::wire::Json>(&*m)) {
                    Json value = Json::parse(text->text, nullptr, false);
                    if (value.is_object()) {
                        std::lock_guard lock(mutex_);
                        messages_.push_back(std::move(value));
                    }
                }
            }
        } catch (const std::exception& e) {
            // The host said nothing for a minute: an approval question may still be waiting, or it hangs.
            finish(e.what());
        }
    }
    void finish(const std::string& why) {
        std::lock_guard lock(mutex_);
        error_ = why;
        closed_ = true;
        fd_ = -1;
    }

    std::mutex mutex_;
    std::vector<Json> messages_;
    std::string error_;
    bool closed_ = false;
    bool leaving_ = false;
    int fd_ = -1;
    std::thread thread_;
};

class AppHostingBlackBox : public ::testing::Test {
protected:
    void SetUp() override {
        if (!net_.error().empty()) GTEST_SKIP() << net_.error();
        auto xvfb = XvfbServer::start();
        ASSERT_TRUE(xvfb) << xvfb.error().full_text();
        xvfb_ = std::move(*xvfb);
        write_no_relay_config(home_.path());
    }
    void TearDown() override {
        viewers_.clear();
        if (app_) app_->stop();
        output_.reset();
        if (xvfb_) xvfb_->stop();
    }

    std::filesystem::path trace_path() const { return home_.path() / "trace.txt"; }
    std::string errors() const { return read_file(home_.path() / "app-stderr.txt"); }
    std::string everything() { return "\napp: " + (output_ ? output_->text() : "") + "\nstderr: " + errors(); }

    void start(std::vector<std::string> env = {}, std::vector<std::string> args = {}) {
        SpawnOptions spawn;
        spawn.capture_stdout = true;
        spawn.stderr_path = (home_.path() / "app-stderr.txt").string();
        spawn.extra_env = {"HOME=" + home_.path().string(),
                           "LIBGL_ALWAYS_SOFTWARE=1",
                           "DISPLAY=" + xvfb_->display(),
                           "QUORVANE_PASS=" + kPassword,
                           "QV_TEST_PATTERN=1",
                           "QV_INPUT_DRY=1",
                           "QV_UI_TRACE=" + trace_path().string()};
#ifdef QV_WEBRTC_LSAN_SUPP
        spawn.extra_env.push_back(std::string("LSAN_OPTIONS=suppressions=") + QV_WEBRTC_LSAN_SUPP +
                                  ":print_suppressions=0");
#endif
        spawn.extra_env.insert(spawn.extra_env.end(), env.begin(), env.end());
        std::vector<std::string> argv{QV_APP_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        app_ = std::make_unique<ChildProcess>(ChildProcess::spawn(net_.inside(argv), spawn));
        output_ = std::make_unique<OutputLog>(app_->stdout_fd());
        ASSERT_TRUE(wait_until([&] { return traced(read_trace(trace_path()), "panel", "page area").has_value(); },
                               kAppPatience))
            << everything();
    }
    NativeViewer& connect(const std::string& name) {
        viewers_.push_back(std::make_unique<NativeViewer>(net_, name));
        return *viewers_.back();
    }

    // The traced widget, waiting for it to be drawn.
    std::optional<Rect> wait_for_traced(const std::string& kind, const std::string& label,
                                        std::optional<Rect> within = std::nullopt) {
        std::optional<Rect> found;
        wait_until([&] { return (found = traced(read_trace(trace_path()), kind, label, within)).has_value(); },
                   kAppPatience);
        return found;
    }
    std::optional<Rect> bar() { return traced(read_trace(trace_path()), "frame", "session bar"); }

    void xdotool(std::vector<std::string> args) {
        ScopedEnv display("DISPLAY", xvfb_->display());
        args.insert(args.begin(), "xdotool");
        auto child = ChildProcess::spawn(args, SpawnOptions{});
        ASSERT_TRUE(wait_until([&] { return !child.running(); }, kAppPatience));
        ASSERT_EQ(child.wait(), 0) << args[1];
    }
    // Moves the pointer to a point of the window.
    void point_at(float x, float y) {
        xdotool({"mousemove", std::to_string(static_cast<int>(origin_.first + x)),
                 std::to_string(static_cast<int>(origin_.second + y))});
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    void click(const Rect& r) {
        point_at((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
        xdotool({"click", "1"});
    }
    void click_traced(const std::string& label, std::optional<Rect> within = std::nullopt) {
        const auto r = wait_for_traced("button", label, within);
        ASSERT_TRUE(r) << label << everything();
        click(*r);
    }

    NetNamespace net_;
    TempDir home_;
    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<ChildProcess> app_;
    std::unique_ptr<OutputLog> output_;
    std::vector<std::unique_ptr<NativeViewer>> viewers_;
    // Where the window under test sits on the screen; traced places are the window's own.
    std::pair<int, int> origin_{0, 0};
};

// The viewer's name as the question and the event lines give it.
const std::string kWho = "Tester (Quorvane app \u00b7 local network \u00b7 127.0.0.1)";

TEST_F(AppHostingBlackBox, AllowInTheWindowAdmitsAndTheSessionBarRunsTheSession) {
    ASSERT_NO_FATAL_FAILURE(start());
    NativeViewer& viewer = connect("Tester");
    ASSERT_NO_FATAL_FAILURE(click_traced("Allow"));
    EXPECT_TRUE(output_->wait_for(kWho + ": allowed\n")) << everything();
    EXPECT_TRUE(viewer.wait_for("welcome")) << viewer.story();

    // The bar: at the top centre of the 1120-point window, 4 below its edge.
    const auto placed = wait_for_traced("frame", "session bar");
    ASSERT_TRUE(placed) << everything();
    EXPECT_EQ(*placed, (Rect{210, 4, 910, 50}));
    EXPECT_TRUE(traced(read_trace(trace_path()), "label", "1 connected", placed));

    ASSERT_NO_FATAL_FAILURE(click_traced("Take back control", placed));
    EXPECT_TRUE(viewer.wait_for_such("perms", [](const Json& m) {
        return m.value("control", true) == false && m.value("blocked", false) == true;
    })) << viewer.story();
    EXPECT_TRUE(output_->wait_for("Remote control paused: viewers can only watch.\n")) << everything();
    EXPECT_TRUE(wait_for_traced("button", "Give back control", placed));

    // Dragged by its handle to another place; the place holds while the session runs.
    const auto handle = wait_for_traced("shape", "drag handle", placed);
    ASSERT_TRUE(handle);
    const float hx = (handle->x0 + handle->x1) / 2, hy = (handle->y0 + handle->y1) / 2;
    point_at(hx, hy);
    xdotool({"mousedown", "1"});
    for (int step = 1; step <= 8; ++step) point_at(hx - 15.0f * step, hy + 25.0f * step);
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(wait_until([&] { return bar() && bar()->y0 > 150; }, kAppPatience)) << everything();
    const Rect dragged = *bar();
    EXPECT_NEAR(dragged.x0, placed->x0 - 120, 6);
    EXPECT_NEAR(dragged.y0, placed->y0 + 200, 6);

    // "Disconnect" ends every session; the bar leaves with the last one.
    ASSERT_NO_FATAL_FAILURE(click_traced("Disconnect", dragged));
    EXPECT_TRUE(viewer.wait_for_such("ended", [](const Json& m) {
        return m.value("msg", "") == "the remote computer's user ended the session";
    })) << viewer.story();
    EXPECT_TRUE(wait_until([&] { return !bar(); }, kAppPatience)) << everything();

    // The next session brings it back at the top centre, not where it was dragged.
    NativeViewer& second = connect("Tester");
    ASSERT_NO_FATAL_FAILURE(click_traced("Allow"));
    EXPECT_TRUE(second.wait_for("welcome")) << second.story();
    const auto again = wait_for_traced("frame", "session bar");
    ASSERT_TRUE(again) << everything();
    EXPECT_EQ(*again, *placed);
    EXPECT_EQ(errors(), "");
}

TEST_F(AppHostingBlackBox, AQuestionLeftUnansweredDeniesAfterThirtySeconds) {
    ASSERT_NO_FATAL_FAILURE(start());
    NativeViewer& viewer = connect("Tester");
    ASSERT_TRUE(wait_for_traced("button", "Deny")) << everything();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(output_->wait_for(kWho + ": denied\n", std::chrono::minutes(2))) << everything();
    // The question's 30 s, less what it took the trace to show it.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(25));
    EXPECT_TRUE(viewer.wait_closed()) << viewer.story();
    EXPECT_FALSE(viewer.wait_for("welcome", std::chrono::seconds(1)));
    EXPECT_TRUE(wait_until([&] { return !traced(read_trace(trace_path()), "button", "Deny"); }, kAppPatience));
    EXPECT_EQ(output_->text().find(": allowed"), std::string::npos) << everything();
}

TEST_F(AppHostingBlackBox, DenyInTheWindowRefusesTheViewer) {
    ASSERT_NO_FATAL_FAILURE(start());
    NativeViewer& viewer = connect("Tester");
    ASSERT_NO_FATAL_FAILURE(click_traced("Deny"));
    EXPECT_TRUE(output_->wait_for(kWho + ": denied\n")) << everything();
    EXPECT_TRUE(viewer.wait_closed()) << viewer.story();
    EXPECT_FALSE(viewer.wait_for("welcome", std::chrono::seconds(1)));
    EXPECT_FALSE(bar());
}

TEST_F(AppHostingBlackBox, AutoAcceptAsksNothing) {
    ASSERT_NO_FATAL_FAILURE(start({"QUORVANE_AUTO_ACCEPT=1"}));
    NativeViewer& viewer = connect("Tester");
    EXPECT_TRUE(viewer.wait_for("welcome")) << viewer.story() << everything();
    EXPECT_TRUE(output_->wait_for(kWho + ": accepted automatically (QUORVANE_AUTO_ACCEPT=1)\n")) << everything();
    ASSERT_TRUE(wait_for_traced("frame", "session bar")) << everything();
    const auto items = read_trace(trace_path());
    EXPECT_FALSE(traced(items, "button", "Allow"));
    EXPECT_FALSE(traced(items, "button", "Deny"));
}

// The session bar as a process of its own: what one state line shows (the dot and outline in green, amber
// while paused), each control's command line on standard output, and the window's size with each mode.
TEST_F(AppHostingBlackBox, TheBarProcessShowsItsStateAndWritesEachControlsLine) {
    const auto fifo = home_.path() / "bar-input";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int input = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    SpawnOptions spawn;
    spawn.stdin_path = fifo.string();
    spawn.capture_stdout = true;
    spawn.stderr_path = (home_.path() / "app-stderr.txt").string();
    spawn.extra_env = {"HOME=" + home_.path().string(), "LIBGL_ALWAYS_SOFTWARE=1", "DISPLAY=" + xvfb_->display(),
                       "QV_UI_TRACE=" + trace_path().string()};
    app_ = std::make_unique<ChildProcess>(ChildProcess::spawn(net_.inside({QV_APP_BINARY, "--session-bar"}), spawn));
    output_ = std::make_unique<OutputLog>(app_->stdout_fd());
    auto send = [&](bool blocked) {
        const std::string line = std::string(R"({"viewers":[{"id":7,"label":"Tester","access":"trusted","since":1000,)") +
                                 R"("perms":[true,true,true,true],"direct":false,"transfer":null}],"blocked":)" +
                                 (blocked ? "true" : "false") +
                                 R"(,"screen":1,"screens":2,"monitor":[0,0,1920,1080],"now":1065})" + "\n";
        ASSERT_EQ(::write(input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    };
    ASSERT_NO_FATAL_FAILURE(send(false));
    // Centred at the top of the 1920-pixel screen, 4 below its edge.
    origin_ = {610, 4};
    const auto frame = wait_for_traced("frame", "session bar");
    ASSERT_TRUE(frame) << everything();
    EXPECT_EQ(*frame, (Rect{0, 0, 700, 46}));
    EXPECT_TRUE(traced(read_trace(trace_path()), "label", "1 connected"));
    EXPECT_TRUE(traced(read_trace(trace_path()), "label", "1:05"));
    auto colours_are = [&](Rgba dot, Rgba outline) {
        const auto d = traced(read_trace(trace_path()), "shape", "status dot");
        if (!d) return false;
        const int cx = origin_.first + static_cast<int>((d->x0 + d->x1) / 2);
        const int cy = origin_.second + static_cast<int>((d->y0 + d->y1) / 2);
        return near_colour(screen_pixel(xvfb_->display(), cx, cy), dot) &&
               near_colour(screen_pixel(xvfb_->display(), origin_.first + 350, origin_.second), outline);
    };
    auto seen = [&] {
        const auto d = traced(read_trace(trace_path()), "shape", "status dot");
        std::string out;
        if (d) {
            const Rgba c = screen_pixel(xvfb_->display(), origin_.first + static_cast<int>((d->x0 + d->x1) / 2),
                                        origin_.second + static_cast<int>((d->y0 + d->y1) / 2));
            out += "dot " + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
        }
        const Rgba o = screen_pixel(xvfb_->display(), origin_.first + 350, origin_.second);
        return out + " outline " + std::to_string(o.r) + "," + std::to_string(o.g) + "," + std::to_string(o.b);
    };
    ASSERT_TRUE(wait_until([&] { return colours_are({47, 191, 113}, {37, 110, 75}); }, kAppPatience))
        << "dot and outline not green: " << seen();

    auto click_hover = [&](const std::string& hover) {
        std::optional<Rect> r;
        ASSERT_TRUE(wait_until(
            [&] {
                for (const TracedItem& i : read_trace(trace_path())) {
                    if (i.hover == hover) r = i.rect;
                }
                return r.has_value();
            },
            kAppPatience))
            << hover << read_file(trace_path());
        click(*r);
    };
    auto height_is = [&](float h) {
        return wait_until([&] {
            const auto f = traced(read_trace(trace_path()), "frame", "session bar");
            return f && f->height() == h;
        }, kAppPatience);
    };
    std::vector<std::string> lines;
    auto clicked_writes = [&](const std::string& line) {
        lines.push_back(line);
        std::string expected;
        for (const std::string& l : lines) expected += l + "\n";
        EXPECT_TRUE(wait_until([&] { return output_->text() == expected; }, kAppPatience))
            << "wanted " << line << ", got:\n" << output_->text();
    };
    ASSERT_NO_FATAL_FAILURE(click_traced("Take back control"));
    clicked_writes(R"({"Block":true})");
    ASSERT_NO_FATAL_FAILURE(click_traced("Disconnect"));
    clicked_writes(R"("DisconnectAll")");

    // Details: 56, one viewer's card 96, the screens' row 40 and 50 below.
    ASSERT_NO_FATAL_FAILURE(click_hover("Details: viewers, permissions, files"));
    EXPECT_TRUE(height_is(242)) << read_file(trace_path());
    ASSERT_TRUE(wait_for_traced("button", "Open Quorvane"));
    const Rect card = Rect{0, 50, 700, 242};
    ASSERT_NO_FATAL_FAILURE(click_traced("Disconnect", card));
    clicked_writes(R"({"Disconnect":7})");
    ASSERT_NO_FATAL_FAILURE(click_traced("Sound", card));
    clicked_writes(R"({"Perms":[7,[true,false,true,true]]})");
    ASSERT_NO_FATAL_FAILURE(click_traced("Screen 1", card));  // the shared one: nothing
    ASSERT_NO_FATAL_FAILURE(click_traced("Screen 2", card));
    clicked_writes(R"({"Screen":1})");
    ASSERT_NO_FATAL_FAILURE(click_traced("Open Quorvane", card));
    clicked_writes(R"("Open")");
    ASSERT_NO_FATAL_FAILURE(click_hover("Fewer details"));
    EXPECT_TRUE(height_is(46));
    ASSERT_NO_FATAL_FAILURE(click_hover("Make the bar small"));
    EXPECT_TRUE(wait_until([&] {
        const auto f = traced(read_trace(trace_path()), "frame", "session bar");
        return f && *f == Rect{0, 0, 250, 38};
    }, kAppPatience)) << read_file(trace_path());
    ASSERT_NO_FATAL_FAILURE(click_hover("Show the bar"));
    EXPECT_TRUE(height_is(46));

    // Paused: amber, and the control gives it back.
    ASSERT_NO_FATAL_FAILURE(send(true));
    EXPECT_TRUE(wait_until([&] { return colours_are({245, 165, 36}, {136, 97, 36}); }, kAppPatience))
        << "dot and outline not amber: " << seen();
    ASSERT_NO_FATAL_FAILURE(click_traced("Give back control"));
    clicked_writes(R"({"Block":false})");

    ::close(input);
    EXPECT_TRUE(wait_until([&] { return !app_->running(); }, kAppPatience));
    EXPECT_EQ(app_->wait(), 0) << errors();
    EXPECT_EQ(errors(), "");
}

#ifdef QV_HOST_BINARY
// The real console host inside the test's namespace with a host name of its own (its own UTS namespace),
// announcing itself on the local network, on ports other than the app's own host's.
class AnnouncingHost {
public:
    AnnouncingHost(const NetNamespace& ns, const std::filesystem::path& home)
        : port_(free_port()), host_("/usr/sbin/ip", home, port_, free_port(), HostProcess::Options{args(ns), env(), false}) {}
    HostProcess& process() { return host_; }
    std::uint16_t port() const { return port_; }

private:
    // After the ip program: "netns exec {namespace}", then the host under a host name of its own.
    static std::vector<std::string> args(const NetNamespace& ns) {
        std::vector<std::string> all =
            ns.inside({"unshare", "--uts", "sh", "-c", "hostname lan-box && exec \"$0\"", QV_HOST_BINARY});
        return std::vector<std::string>(all.begin() + 1, all.end());
    }
    static HostEnv env() {
        HostEnv e;
        e.set("QV_LAN", "1");
        e.set("QUORVANE_PASS", kPassword);
        e.set("QUORVANE_AUTO_ACCEPT", "1");
        return e;
    }
    std::uint16_t port_;
    HostProcess host_;
};

TEST_F(AppHostingBlackBox, AComputerAnnouncingItselfShowsOnThisNetworkAndConnectReachesIt) {
    TempDir host_home;
    write_no_relay_config(host_home.path());
    AnnouncingHost announcing(net_, host_home.path());
    ASSERT_TRUE(announcing.process().wait_for_banner()) << announcing.process().output()
                                                       << announcing.process().error_output();
    // The password typed in the form; the row's "Connect" fills in the address. The app's own host announces
    // itself too, under this machine's name, which the list leaves out.
    ASSERT_NO_FATAL_FAILURE(start({"QV_LAN=1"}, {"", kPassword}));
    ASSERT_TRUE(wait_for_traced("label", "ON THIS NETWORK")) << everything();
    const auto name = wait_for_traced("label", "\U0001F5A5  lan-box");
    ASSERT_TRUE(name) << everything();
    char own[256] = {};
    ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
    ASSERT_NE(std::string(own), "lan-box");
    // Its local-network path is on (its web server on every address), and with it its announcements.
    ASSERT_TRUE(output_->wait_for("web server: 0.0.0.0:33201")) << everything();
    std::this_thread::sleep_for(std::chrono::seconds(5));  // more than two announcements of each host
    EXPECT_FALSE(traced(read_trace(trace_path()), "label", std::string("\U0001F5A5  ") + own))
        << read_file(trace_path());
    const auto address = wait_for_traced("label", NetNamespace::address);
    ASSERT_TRUE(address) << everything();
    // The row's own button, beside its name (the form's "Connect" is the wide one above).
    std::optional<Rect> connect;
    for (const TracedItem& i : read_trace(trace_path())) {
        if (i.kind == "button" && i.label == "Connect" && i.rect.width() < 120 && i.rect.y0 < address->y1 &&
            i.rect.y1 > name->y0) {
            connect = i.rect;
        }
    }
    ASSERT_TRUE(connect) << read_file(trace_path());
    click(*connect);
    EXPECT_TRUE(announcing.process().wait_for("accepted automatically")) << announcing.process().output()
                                                                        << everything();
    EXPECT_TRUE(announcing.process().wait_for("session started")) << announcing.process().output();
}

TEST_F(AppHostingBlackBox, WithTheAnnouncementsPortTakenTheAppRunsWithoutTheList) {
    // This test holds UDP port 33201 inside the namespace before the app starts.
    std::optional<asio::io_context> io;
    std::optional<asio::ip::udp::socket> taken;
    {
        ThreadInNamespace inside(net_);
        ASSERT_EQ(inside.error(), "");
        io.emplace();
        taken.emplace(*io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 33201));
    }
    const timeval patience{60, 0};
    ASSERT_EQ(::setsockopt(taken->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    TempDir host_home;
    write_no_relay_config(host_home.path());
    AnnouncingHost announcing(net_, host_home.path());
    ASSERT_TRUE(announcing.process().wait_for_banner()) << announcing.process().output();
    ASSERT_NO_FATAL_FAILURE(start());
    // The announcements arrive, at the test's socket: three of them after the window stood.
    for (int i = 0; i < 3; ++i) {
        char buffer[2048];
        asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        taken->receive_from(asio::buffer(buffer), from, 0, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(from.address().to_string(), NetNamespace::address);
    }
    EXPECT_TRUE(app_->running()) << everything();
    const auto items = read_trace(trace_path());
    EXPECT_TRUE(traced(items, "panel", "page area"));
    EXPECT_FALSE(traced(items, "label", "ON THIS NETWORK")) << read_file(trace_path());
    EXPECT_FALSE(traced(items, "label", "\U0001F5A5  lan-box"));
}
#endif

}  // namespace
}  // namespace qv::testing

#endif
