// The viewer window as a program under an Xvfb of the test's own: the look's palette on screen, and a whole
// session against the real quorvane_host (test picture, dry-run input, automatic approval) driven with
// xdotool, the host's dry-run lines showing what the window sent; typing that the host injects for real into
// an application on a display of its own; and the open-file dialog.
#include <gtest/gtest.h>

#ifdef QV_VIEWER_WINDOW

#include <stb_image.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "app/gui/look.hpp"
#include "app/viewer/screen_area.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/fake_desktop_programs.hpp"
#include "tests/support/no_relay.hpp"
#include "tests/support/xvfb_server.hpp"

// Last: Xlib's macros (None, Bool) clash with names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/x_observer.hpp"

namespace qv::testing {
namespace {

using app::gui::Rect;
using app::gui::Rgba;

constexpr const char* kPassword = "correct horse battery";
// Each step of the window after its first picture.
constexpr auto kPatience = std::chrono::minutes(2);
// From the viewer's start to its first picture. Under the sanitizers the window's start alone (sixteen
// faces' glyphs into the font atlas, its upload to the software GL) takes seconds of processor time; beside
// fifteen other such test programs it was seen to take 10 to 20 s, and the host's first picture after the
// login another 4 to 6 s.
constexpr auto kFirstPicture = std::chrono::minutes(4);

// A program of the test with its standard output collected; `on_line` sees each whole line as it comes.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& stderr_path,
            std::function<void(const std::string&)> on_line) {
        SpawnOptions spawn;
        spawn.capture_stdout = true;
        spawn.stderr_path = stderr_path;
        spawn.extra_env = env;
        child_ = ChildProcess::spawn(argv, spawn);
        reader_ = std::thread([this, on_line = std::move(on_line)] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = read(child_.stdout_fd(), buffer, sizeof buffer);
                std::lock_guard lock(mutex_);
                if (n <= 0) {
                    closed_ = true;
                    return;
                }
                out_.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t end; (end = out_.find('\n', told_)) != std::string::npos; told_ = end + 1) {
                    on_line(out_.substr(told_, end - told_));
                }
            }
        });
    }
    ~Program() {
        child_.stop();
        if (reader_.joinable()) reader_.join();
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    bool running() { return child_.running(); }
    // Its exit status once it ended (128 + signal for a signal).
    int wait() { return child_.wait(); }

private:
    ChildProcess child_;
    std::thread reader_;
    std::mutex mutex_;
    std::string out_;
    std::size_t told_ = 0;
    bool closed_ = false;
};

// Runs a short command to its end, its standard error added to a file.
int run(const std::vector<std::string>& argv, const std::string& display, const std::filesystem::path& errors) {
    ScopedEnv scoped("DISPLAY", display);
    SpawnOptions spawn;
    spawn.stderr_path = errors.string();
    auto child = ChildProcess::spawn(argv, spawn);
    wait_until([&] { return !child.running(); }, kPatience);
    return child.wait();
}

struct Layout {
    std::map<std::string, Rect> items;  // "kind\tlabel" -> rectangle
    std::optional<Rect> find(const std::string& kind, const std::string& label) const {
        auto it = items.find(kind + "\t" + label);
        return it == items.end() ? std::nullopt : std::optional<Rect>(it->second);
    }
};

Layout read_layout(const std::filesystem::path& path) {
    Layout layout;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, label;
        Rect r;
        if (!std::getline(fields, kind, '\t') || !std::getline(fields, label, '\t')) continue;
        fields >> r.x0 >> r.y0 >> r.x1 >> r.y1;
        layout.items.emplace(kind + "\t" + label, r);
    }
    return layout;
}

// The screen's pixels in a rectangle, read as another X client would.
class Screenshot {
public:
    Screenshot(const Screenshot&) = delete;
    Screenshot& operator=(const Screenshot&) = delete;
    Screenshot(const std::string& display, int x, int y, int w, int h) {
        Display* d = XOpenDisplay(display.c_str());
        if (d == nullptr) return;
        image_ = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                           ZPixmap);
        x_ = x;
        y_ = y;
        XCloseDisplay(d);
    }
    ~Screenshot() {
        if (image_) XDestroyImage(image_);
    }
    bool ok() const { return image_ != nullptr; }
    Rgba at(int x, int y) const {
        const unsigned long p = XGetPixel(image_, x - x_, y - y_);
        return Rgba{static_cast<std::uint8_t>((p >> 16) & 0xFF), static_cast<std::uint8_t>((p >> 8) & 0xFF),
                    static_cast<std::uint8_t>(p & 0xFF), 255};
    }

private:
    XImage* image_ = nullptr;
    int x_ = 0, y_ = 0;
};

class ViewerWindowE2e : public ::testing::Test {
protected:
    void SetUp() override {
        auto xvfb = XvfbServer::start();
        ASSERT_TRUE(xvfb) << xvfb.error().full_text();
        xvfb_ = std::move(*xvfb);
        write_no_relay_config(home_.path());
    }
    void TearDown() override {
        // How long each step took, also when all went well: the first sign of a test growing slow.
        std::printf("steps:\n%s", timeline().c_str());
        viewer_.reset();
        host_.reset();
        if (xvfb_) xvfb_->stop();
    }

    // A step reached, with the time since the test began, for the story a failure tells.
    void mark(const std::string& step) {
        std::lock_guard lock(timeline_mutex_);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
        char at[32];
        std::snprintf(at, sizeof at, "%7.1f s  ", seconds);
        timeline_ += at + step + "\n";
    }

    // Everything the test's programs said, for a failure's message.
    std::string everything() {
        std::string text = "\n--- steps\n" + timeline();
        if (viewer_) text += "--- viewer\n" + viewer_->output() + viewer_errors();
        if (host_) text += "\n--- host\n" + host_->output() + host_->error_output();
        return text + "\n--- xdotool\n" + read_file(home_.path() / "xdotool-stderr.txt") + "\n--- window\n" +
               read_file(layout_path());
    }

    void start_host(HostEnv host_env) {
        host_env.set("QUORVANE_PASS", kPassword);
        host_env.set("QUORVANE_AUTO_ACCEPT", "1");
        host_ = std::make_unique<HostProcess>(home_.path(), native_port_, web_port_,
                                              HostProcess::Options{{}, std::move(host_env), true});
        ASSERT_TRUE(host_->wait_for_banner()) << everything();
        mark("host ready");
    }

    std::filesystem::path config_dir() const { return home_.path() / ".config/quorvane"; }
    std::filesystem::path layout_path() const { return home_.path() / "layout.txt"; }

    void start_viewer(std::vector<std::string> args, std::vector<std::string> env = {}) {
        // The child takes the test's environment: its HOME and display are the test's own.
        ScopedEnv home("HOME", home_.path().string());
        ScopedEnv display("DISPLAY", xvfb_->display());
        std::vector<std::string> argv{QV_VIEWER_WINDOW};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--layout");
        argv.push_back(layout_path().string());
        env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
        // The viewer runs the direct path's WebRTC engine in its own process, as the headless viewer does.
        env.push_back(std::string("LSAN_OPTIONS=suppressions=") + QV_WEBRTC_LSAN_SUPP + ":print_suppressions=0");
        viewer_ = std::make_unique<Program>(argv, env, (home_.path() / "viewer-stderr.txt").string(),
                                            [this](const std::string& line) { mark("viewer: " + line); });
        mark("viewer started");
    }

    // The first item of `kind` whose label starts with `prefix`, e.g. the toolbar's status line.
    std::optional<std::string> wait_for_label_starting(const std::string& kind, const std::string& prefix,
                                                       std::chrono::milliseconds limit = kPatience) {
        std::optional<std::string> found;
        wait_until(
            [&] {
                for (const auto& [key, rect] : read_layout(layout_path()).items) {
                    if (key.rfind(kind + "\t" + prefix, 0) == 0) {
                        found = key.substr(kind.size() + 1);
                        return true;
                    }
                }
                return false;
            },
            limit);
        mark((found ? "seen: " : "not seen: ") + kind + " " + prefix);
        return found;
    }

    // Screenshots of the window until one shows what `shows` looks for: what the layout describes reaches
    // the screen a frame or more later, and a loaded machine may take long to draw it. The last one taken.
    std::unique_ptr<Screenshot> screenshot_until(const std::function<bool(const Screenshot&)>& shows) {
        std::unique_ptr<Screenshot> shot;
        wait_until(
            [&] {
                shot = std::make_unique<Screenshot>(xvfb_->display(), 0, 0, 1280, 800);
                if (shot->ok() && shows(*shot)) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return false;
            },
            kPatience);
        mark("screenshot taken");
        return shot;
    }

    std::optional<Rect> wait_for_item(const std::string& kind, const std::string& label,
                                      std::chrono::milliseconds limit = kPatience) {
        std::optional<Rect> found;
        wait_until([&] { return (found = read_layout(layout_path()).find(kind, label)).has_value(); }, limit);
        mark((found ? "seen: " : "not seen: ") + kind + " " + label);
        return found;
    }

    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        EXPECT_EQ(run(args, xvfb_->display(), home_.path() / "xdotool-stderr.txt"), 0) << everything();
    }
    void click_centre(const Rect& r) {
        xdotool({"mousemove", std::to_string(static_cast<int>((r.x0 + r.x1) / 2)),
                 std::to_string(static_cast<int>((r.y0 + r.y1) / 2))});
        xdotool({"click", "1"});
    }
    std::string viewer_errors() const { return read_file(home_.path() / "viewer-stderr.txt"); }

    std::string timeline() {
        std::lock_guard lock(timeline_mutex_);
        return timeline_;
    }

    const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    std::mutex timeline_mutex_;
    std::string timeline_;
    TempDir home_;
    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<HostProcess> host_;
    std::unique_ptr<Program> viewer_;
    std::uint16_t native_port_ = free_port();
    std::uint16_t web_port_ = free_port();
};

TEST_F(ViewerWindowE2e, TheShellsWidgetsShowThePalette) {
    start_viewer({"--gallery"});
    ASSERT_TRUE(wait_for_item("button", "Connect", kFirstPicture)) << everything();
    const Layout layout = read_layout(layout_path());
    const std::pair<const char*, Rgba> swatches[] = {
        {"text", app::gui::palette::text},     {"muted", app::gui::palette::muted},
        {"accent", app::gui::palette::accent}, {"green", app::gui::palette::green},
        {"amber", app::gui::palette::amber},   {"red", app::gui::palette::red},
        {"card", app::gui::palette::card},     {"secondary", app::gui::palette::secondary},
        {"border", app::gui::palette::border}};
    std::vector<std::pair<std::string, Rect>> places;
    for (const auto& [name, colour] : swatches) {
        auto r = layout.find("swatch", name);
        ASSERT_TRUE(r) << name << everything();
        places.emplace_back(name, *r);
    }
    auto connect = layout.find("button", "Connect");
    ASSERT_TRUE(connect) << everything();
    auto centre = [](const Rect& r) {
        return std::pair{static_cast<int>((r.x0 + r.x1) / 2), static_cast<int>((r.y0 + r.y1) / 2)};
    };
    // The window's background is the panel colour, and the primary button its accent fill.
    auto wanted = [&](const Screenshot& shot) {
        std::vector<std::pair<std::string, std::pair<Rgba, Rgba>>> seen;
        for (std::size_t i = 0; i < places.size(); ++i) {
            const auto [x, y] = centre(places[i].second);
            seen.push_back({places[i].first, {shot.at(x, y), swatches[i].second}});
        }
        seen.push_back({"panel", {shot.at(1270, 790), app::gui::palette::panel}});
        seen.push_back(
            {"Connect",
             {shot.at(static_cast<int>(connect->x0) + 4, centre(*connect).second), app::gui::palette::accent}});
        return seen;
    };
    const auto shot = screenshot_until([&](const Screenshot& s) {
        for (const auto& [name, colours] : wanted(s)) {
            if (!(colours.first == colours.second)) return false;
        }
        return true;
    });
    ASSERT_TRUE(shot->ok()) << everything();
    for (const auto& [name, colours] : wanted(*shot)) EXPECT_EQ(colours.first, colours.second) << name << everything();
}

TEST_F(ViewerWindowE2e, ASessionAgainstTheRealHost) {
    ASSERT_NO_FATAL_FAILURE(start_host({}));
    const std::string target = "127.0.0.1:" + std::to_string(native_port_);
    start_viewer({target, "--password", kPassword});

    // The picture: the test pattern's gradients (red grows to the right, green downwards).
    ASSERT_TRUE(wait_for_item("picture", "screen", kFirstPicture)) << everything();
    Rect r;
    auto placed = [&] {
        auto now = read_layout(layout_path()).find("picture", "screen");
        if (now) r = *now;
        return now.has_value();
    };
    ASSERT_TRUE(placed()) << everything();
    struct Corners {
        Rgba left, right, bottom;
    };
    auto corners = [&](const Screenshot& shot) {
        auto px = [&](float fx, float fy) {
            return shot.at(static_cast<int>(r.x0 + r.width() * fx), static_cast<int>(r.y0 + r.height() * fy));
        };
        return Corners{px(0.05f, 0.1f), px(0.95f, 0.1f), px(0.05f, 0.9f)};
    };
    auto pattern = [](const Corners& c) {
        return c.right.r - c.left.r > 150 && std::abs(c.right.g - c.left.g) < 30 && c.bottom.g - c.left.g > 150 &&
               std::abs(c.bottom.r - c.left.r) < 30;
    };
    {
        // The rectangle the window drew last: the toolbar's texts settle in the first frames.
        const auto shot = screenshot_until([&](const Screenshot& s) { return placed() && pattern(corners(s)); });
        ASSERT_TRUE(shot->ok()) << everything();
        const Corners c = corners(*shot);
        EXPECT_GT(c.right.r - c.left.r, 150) << int(c.left.r) << " " << int(c.right.r) << everything();
        EXPECT_LT(std::abs(c.right.g - c.left.g), 30);
        EXPECT_GT(c.bottom.g - c.left.g, 150) << int(c.left.g) << " " << int(c.bottom.g);
        EXPECT_LT(std::abs(c.bottom.r - c.left.r), 30);
    }

    // A click inside the picture: the pointer at the mapped point, then the left button down and up.
    const int cx = static_cast<int>(r.x0 + r.width() * 0.3f), cy = static_cast<int>(r.y0 + r.height() * 0.6f);
    const auto mapped = app::map_to_remote({static_cast<float>(cx), static_cast<float>(cy)}, r, 1280, 720);
    ASSERT_TRUE(mapped) << everything();
    xdotool({"mousemove", std::to_string(cx), std::to_string(cy)});
    xdotool({"click", "1"});
    const std::string move =
        "MouseMove { x: " + std::to_string(mapped->first) + ", y: " + std::to_string(mapped->second) + " }";
    EXPECT_TRUE(host_->wait_for(move)) << everything();
    EXPECT_TRUE(host_->wait_for("MouseDown { button: Left }")) << everything();
    EXPECT_TRUE(host_->wait_for("MouseUp { button: Left }")) << everything();
    mark("clicked");

    // A typed "a" arrives as its character pressed and released; a wheel notch up scrolls by -1.
    xdotool({"key", "a"});
    EXPECT_TRUE(host_->wait_for("Key { key: Char('a'), down: true }")) << everything();
    EXPECT_TRUE(host_->wait_for("Key { key: Char('a'), down: false }")) << everything();
    xdotool({"click", "4"});
    EXPECT_TRUE(host_->wait_for("Scroll { dx: 0, dy: -1 }")) << everything();
    mark("typed and scrolled");

    // A session made by address goes straight to the computer: the badge and the settings menu say so.
    const std::string address = "127.0.0.1:" + std::to_string(native_port_);
    EXPECT_TRUE(read_layout(layout_path()).find("chip", "direct")) << everything();
    EXPECT_FALSE(read_layout(layout_path()).find("chip", "via server")) << everything();
    auto settings = wait_for_item("menu_button", "\u2699 Settings");
    ASSERT_TRUE(settings) << everything();
    click_centre(*settings);
    // By address, or peer-to-peer once the session moved to the direct path.
    const auto line = wait_for_label_starting("label", "Direct: straight ");
    ASSERT_TRUE(line) << everything();
    EXPECT_TRUE(*line == "Direct: straight to " + address + ", end-to-end encrypted" ||
                *line == "Direct: straight between the devices (peer-to-peer)")
        << *line;
    // Escape closes the drop-down; held until it did, as the toolkit reads keys once a frame.
    xdotool({"keydown", "Escape"});
    EXPECT_TRUE(wait_until([&] { return !read_layout(layout_path()).find("label", "CONNECTION"); }, kPatience))
        << everything();
    xdotool({"keyup", "Escape"});

    // Keys → Ctrl+Alt+Del: six key events in order.
    auto keys = wait_for_item("menu_button", "\u2328 Keys");
    ASSERT_TRUE(keys) << everything();
    click_centre(*keys);
    auto cad = wait_for_item("menu_item", "Ctrl+Alt+Del");
    ASSERT_TRUE(cad) << everything();
    click_centre(*cad);
    const std::vector<std::string> six = {"Key { key: Ctrl, down: true }",   "Key { key: Alt, down: true }",
                                          "Key { key: Delete, down: true }", "Key { key: Delete, down: false }",
                                          "Key { key: Alt, down: false }",   "Key { key: Ctrl, down: false }"};
    ASSERT_TRUE(host_->wait_for(six.back())) << everything();
    {
        const std::string out = host_->output();
        std::size_t at = out.find(six.front());
        for (const std::string& line : six) {
            at = out.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << everything();
            if (at == std::string::npos) break;
        }
    }

    // The first picture became the recent computer's thumbnail.
    const auto thumb = config_dir() / ("thumb_127_0_0_1_" + std::to_string(native_port_) + ".png");
    int w = 0, h = 0, n = 0;
    std::string listing;
    for (const auto& e : std::filesystem::directory_iterator(config_dir()))
        listing += e.path().filename().string() + " ";
    ASSERT_TRUE(stbi_info(thumb.c_str(), &w, &h, &n)) << thumb << "\n" << listing << everything();
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);

    // Disconnect ends the host's session and closes the viewer.
    auto bye = wait_for_item("button", "\u2716  Disconnect");
    ASSERT_TRUE(bye) << everything();
    click_centre(*bye);
    EXPECT_TRUE(host_->wait_for(": session closed")) << everything();
    EXPECT_TRUE(wait_until([&] { return viewer_->output().find("closed: ") != std::string::npos; }, kPatience))
        << everything();
    // It then ends by itself, cleanly: a sanitizer's report at its exit shows here.
    ASSERT_TRUE(wait_until([&] { return !viewer_->running(); }, kPatience)) << everything();
    EXPECT_EQ(viewer_->wait(), 0) << everything();
}

// Two monitors of different sizes on the test's X server, captured by the real host, seen in a window the
// size of a phone held sideways: the chooser opens by itself below the (wrapped) toolbar, and screen 2
// brings its own picture size, in the middle of the window, and the toolbar's "Screen 2 of 2".
TEST_F(ViewerWindowE2e, ChoosingTheSecondScreenShowsItsPicture) {
    const auto split = xvfb_->set_monitors({{1280, 1080}, {640, 1080}});
    ASSERT_TRUE(split) << split.error().full_text();
    HostEnv host_env;
    host_env.set("QV_TEST_PATTERN", std::nullopt);
    ScopedEnv display("DISPLAY", xvfb_->display());
    ASSERT_NO_FATAL_FAILURE(start_host(std::move(host_env)));
    start_viewer(
        {"127.0.0.1:" + std::to_string(native_port_), "--password", kPassword, "--width", "844", "--height", "390"});
    // The picture's shape: its rectangle keeps the remote screen's width to height.
    auto shaped = [&](double ratio) {
        return wait_until(
            [&] {
                auto p = read_layout(layout_path()).find("picture", "screen");
                return p && p->height() > 0 && std::abs(p->width() / p->height() - ratio) < 0.01;
            },
            kPatience);
    };

    ASSERT_TRUE(wait_for_label_starting("label", "Connected \u00B7 1280\u00D71080 \u00B7", kFirstPicture))
        << everything();
    EXPECT_TRUE(shaped(1280.0 / 1080.0)) << everything();
    ASSERT_TRUE(wait_for_item("window", "Choose a screen")) << everything();
    EXPECT_TRUE(read_layout(layout_path()).find("button", "\U0001F5A5 Screen 1 of 2")) << everything();
    {
        const Layout layout = read_layout(layout_path());
        const auto chooser = layout.find("window", "Choose a screen");
        const auto toolbar = layout.find("panel", "toolbar");
        ASSERT_TRUE(chooser && toolbar) << everything();
        EXPECT_GE(chooser->y0, toolbar->y1) << everything();
        EXPECT_LE(chooser->y1, 390) << everything();
        EXPECT_LE(chooser->x1, 844) << everything();
    }
    auto tile = wait_for_item("tile", "screen 2");
    ASSERT_TRUE(tile) << everything();
    click_centre(*tile);

    // An open screen and a viewer with control: the host switches without asking, and the chooser closes.
    EXPECT_TRUE(wait_for_item("button", "\U0001F5A5 Screen 2 of 2")) << everything();
    EXPECT_TRUE(wait_for_label_starting("label", "Connected \u00B7 640\u00D71080 \u00B7")) << everything();
    EXPECT_TRUE(shaped(640.0 / 1080.0)) << everything();
    EXPECT_TRUE(wait_until([&] { return !read_layout(layout_path()).find("window", "Choose a screen"); }, kPatience))
        << everything();
    {
        // The narrow picture in the middle, the space left shared on both sides.
        const Layout layout = read_layout(layout_path());
        const auto picture = layout.find("picture", "screen");
        ASSERT_TRUE(picture) << everything();
        EXPECT_NEAR(picture->x0, 844 - picture->x1, 1.5) << everything();
    }
    EXPECT_EQ(host_->output().find(" asks to see "), std::string::npos) << everything();
}

// Files both ways through the files panel, against the real host with a folder of its own: "⬇ Get" brings
// a file of the host into the viewer's folder, and a file picked in the (fake) open-file dialog is saved by
// the host, which the window then tells.
TEST_F(ViewerWindowE2e, FilesTravelBothWaysThroughTheFilesPanel) {
    const auto host_dir = home_.path() / "host-files";
    const auto viewer_dir = home_.path() / "viewer-files";
    std::filesystem::create_directories(host_dir);
    // More than one chunk each way, with bytes that show a chunk out of place.
    auto pattern = [](std::size_t n, unsigned seed) {
        std::string bytes(n, '\0');
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + seed + i / 65536) & 0xFF);
        return bytes;
    };
    const std::string offered = pattern(150000, 7), picked = pattern(100000, 3);
    std::ofstream(host_dir / "report.bin", std::ios::binary) << offered;
    const auto local = home_.path() / "local" / "notes.bin";
    std::filesystem::create_directories(local.parent_path());
    std::ofstream(local, std::ios::binary) << picked;

    // Files only: the session stays on its connection (the move to a direct path has its own tests).
    std::ofstream(config_dir() / "settings.json") << R"({"direct_off": true})";
    HostEnv host_env;
    host_env.set("QUORVANE_DIR", host_dir.string());
    ASSERT_NO_FATAL_FAILURE(start_host(std::move(host_env)));
    FakeDesktopPrograms programs(home_.path() / "bin");
    programs.zenity_answers(local.string());
    start_viewer({"127.0.0.1:" + std::to_string(native_port_), "--password", kPassword},
                 {"QUORVANE_DIR=" + viewer_dir.string()});
    ASSERT_TRUE(wait_for_item("picture", "screen", kFirstPicture)) << everything();
    auto files = wait_for_item("button", "\U0001F4C1 Files");
    ASSERT_TRUE(files) << everything();
    click_centre(*files);

    // The host's folder is listed; its one file comes over.
    ASSERT_TRUE(wait_for_item("label", "\U0001F4C4 report.bin")) << everything();
    auto get = wait_for_item("button", "\u2B07 Get");
    ASSERT_TRUE(get) << everything();
    click_centre(*get);
    const auto fetched = viewer_dir / "report.bin";
    EXPECT_TRUE(wait_until([&] { return read_file(fetched).size() >= offered.size(); }, kPatience)) << everything();
    EXPECT_TRUE(read_file(fetched) == offered) << read_file(fetched).size() << " bytes" << everything();
    EXPECT_TRUE(wait_for_item("label", "Got: " + fetched.string())) << everything();

    // A file picked in the dialog: the host saves it and the window says where.
    auto send = wait_for_item("button", "\u2B06  Send a file\u2026");
    ASSERT_TRUE(send) << everything();
    click_centre(*send);
    const std::string told = "Sent notes.bin: saved on the remote computer as ";
    const auto notice = wait_for_label_starting("label", told);
    ASSERT_TRUE(notice) << everything();
    const std::filesystem::path saved = notice->substr(told.size());
    EXPECT_EQ(saved.parent_path(), host_dir) << *notice;
    EXPECT_TRUE(read_file(saved) == picked) << saved << ": " << read_file(saved).size() << " bytes" << everything();
    EXPECT_TRUE(wait_for_item("label", "Sent notes.bin to " + saved.string())) << everything();
}

// Typing at full speed into the viewer window reaches an application on the host's display in the case and
// with the symbols it was typed: the host injects for real (no dry run) into an X server of its own, where a
// focused window reads each key as any application would, Shift applied.
TEST_F(ViewerWindowE2e, TypedTextReachesAnApplicationOnTheHostAsTyped) {
    auto host_display = XvfbServer::start();
    ASSERT_TRUE(host_display) << host_display.error().full_text();
    XObserver application((*host_display)->display(), 0, 0, 640, 480);
    HostEnv host_env;
    host_env.set("QV_INPUT_DRY", std::nullopt);
    host_env.set("DISPLAY", (*host_display)->display());
    ASSERT_NO_FATAL_FAILURE(start_host(std::move(host_env)));
    // On a loaded machine a key can stay down long enough for an X server's key repeat to type it again,
    // where xdotool presses it on the viewer's display and where the host holds it on its own: each
    // character is to arrive once.
    for (const std::string& display : {xvfb_->display(), (*host_display)->display()}) {
        ASSERT_EQ(run({"xset", "r", "off"}, display, home_.path() / "xset-stderr.txt"), 0) << display;
    }
    start_viewer({"127.0.0.1:" + std::to_string(native_port_), "--password", kPassword});
    auto picture = wait_for_item("picture", "screen", kFirstPicture);
    ASSERT_TRUE(picture) << everything();
    // The keyboard goes to the window under the pointer (no window manager).
    click_centre(*picture);
    mark("clicked into the picture");

    // "<" is typed with Shift, and the host's keyboard map also has it unshifted on the key that gives ">"
    // with Shift.
    const std::string phrase = "Slow Typing ABC, then: MiXeD cAsE & Symbols! (1+2=3) {x|y} \"q\" ~@#$%^*_?<>";
    xdotool({"type", "--delay", "0", phrase});
    mark("typed");
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (got.size() < phrase.size() && std::chrono::steady_clock::now() < deadline) {
        auto seen = application.next({KeyPress}, std::chrono::seconds(1));
        if (!seen || IsModifierKey(seen->typed)) continue;
        const KeySym sym = seen->typed;
        if (sym >= 0x20 && sym <= 0x7e) {
            got.push_back(static_cast<char>(sym));
        } else {
            const char* name = XKeysymToString(sym);
            got += std::string("<") + (name ? name : "?") + ">";
        }
    }
    mark("read back: " + got);
    EXPECT_EQ(got, phrase) << everything();
}

// Sending a file out of the box: without zenity the window says what to install; with it (scripts/setup
// installs it) the real dialog opens, a path typed into it is sent, and the host saves the file.
TEST_F(ViewerWindowE2e, SendingAFileUsesTheRealDialogAndSaysWhatToInstallWithoutIt) {
    const std::string zenity = find_program("zenity");
    ASSERT_FALSE(zenity.empty()) << "zenity is not installed: scripts/setup installs it";
    const auto host_dir = home_.path() / "host-files";
    std::filesystem::create_directories(host_dir);
    const auto local = home_.path() / "local" / "notes.txt";
    std::filesystem::create_directories(local.parent_path());
    std::ofstream(local, std::ios::binary) << "notes for the other computer\n";
    // The viewer finds its programs only here: first none, then the real dialog.
    const auto bin = home_.path() / "bin";
    std::filesystem::create_directories(bin);

    std::ofstream(config_dir() / "settings.json") << R"({"direct_off": true})";
    HostEnv host_env;
    host_env.set("QUORVANE_DIR", host_dir.string());
    ASSERT_NO_FATAL_FAILURE(start_host(std::move(host_env)));
    start_viewer({"127.0.0.1:" + std::to_string(native_port_), "--password", kPassword},
                 {"PATH=" + bin.string(), "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"});
    ASSERT_TRUE(wait_for_item("picture", "screen", kFirstPicture)) << everything();
    auto files = wait_for_item("button", "\U0001F4C1 Files");
    ASSERT_TRUE(files) << everything();
    click_centre(*files);
    // The panel settles once the host's answers are in (the access line above the button grows).
    ASSERT_TRUE(wait_for_item("label", "This folder is empty.")) << everything();
    auto send = wait_for_item("button", "\u2B06  Send a file\u2026");
    ASSERT_TRUE(send) << everything();

    click_centre(*send);
    const auto missing = wait_for_label_starting("banner", "Cannot open a file dialog");
    ASSERT_TRUE(missing) << everything();
    EXPECT_NE(missing->find("Install the package \"zenity\""), std::string::npos) << *missing;

    std::filesystem::create_symlink(zenity, bin / "zenity");
    auto dialog_window = [&] {
        ScopedEnv display("DISPLAY", xvfb_->display());
        const RunResult found = run_program({"xdotool", "search", "--onlyvisible", "--class", "zenity"});
        return found.status == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
    };
    const std::string told = "Sent notes.txt: saved on the remote computer as ";
    std::optional<std::string> notice;
    // Keys that reach the dialog before it is ready to take them are lost (a loaded machine shows it): then
    // the dialog is closed and opened again.
    for (int attempt = 1; attempt <= 5 && !notice; ++attempt) {
        click_centre(*send);
        std::string dialog;
        ASSERT_TRUE(wait_until(
            [&] {
                dialog = dialog_window();
                if (!dialog.empty()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return false;
            },
            kPatience))
            << everything();
        mark("dialog open: " + dialog);
        // The location field takes the path; Enter picks the file. A dialog that has just mapped may not take
        // keys yet, and a loaded machine stretches that: each step gets a moment more on every attempt.
        const auto settle = std::chrono::milliseconds(700 * attempt);
        std::this_thread::sleep_for(settle);
        xdotool({"windowfocus", dialog});
        xdotool({"key", "ctrl+l"});
        std::this_thread::sleep_for(settle);
        xdotool({"type", "--delay", "40", local.string()});
        std::this_thread::sleep_for(settle);
        xdotool({"key", "Return"});
        notice = wait_for_label_starting("label", told, std::chrono::seconds(30));
        if (!notice && !dialog_window().empty()) xdotool({"windowkill", dialog});
        // The window takes the cancelled dialog's end before it opens another.
        if (!notice) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ASSERT_TRUE(notice) << everything();
    const std::filesystem::path saved = notice->substr(told.size());
    EXPECT_EQ(saved.parent_path(), host_dir) << *notice;
    EXPECT_EQ(read_file(saved), "notes for the other computer\n") << everything();
}

}  // namespace
}  // namespace qv::testing

#endif  // QV_VIEWER_WINDOW
