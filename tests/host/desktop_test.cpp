// The host's input driver and clipboard thread on a real X server, watched by independent clients.
#include <gtest/gtest.h>

#include "host/clipboard_thread.hpp"
#include "host/input_driver.hpp"
#include "support/xvfb_server.hpp"
#include "tests/platform/test_process.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fstream>
#include <optional>

namespace qv::host {
namespace {

using namespace std::chrono_literals;
namespace in = common::input;

// A focused window of a second client that reports what reaches it.
class Watcher {
public:
    static constexpr int left = 200, top = 150;

    explicit Watcher(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (!display_) throw std::runtime_error("cannot open " + name);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), left, top, 300, 200, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
        XMapRaised(display_, window_);
        XEvent e;
        do XWindowEvent(display_, window_, StructureNotifyMask, &e);
        while (e.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    ~Watcher() { XCloseDisplay(display_); }

    std::optional<XEvent> next(int type) {
        std::optional<XEvent> found;
        test::wait_until([&] {
            XEvent e;
            while (XCheckWindowEvent(display_, window_, KeyPressMask | ButtonPressMask | ButtonReleaseMask, &e)) {
                if (e.type == type) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    KeySym typed(XEvent& e) {
        KeySym sym = NoSymbol;
        char text[16];
        XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
        return sym;
    }
    std::pair<int, int> pointer() {
        Window root, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

private:
    Display* display_;
    Window window_ = None;
};

class HostDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        auto shared = test::shared_xvfb_display();
        ASSERT_TRUE(shared) << shared.error().full_text();
        display_ = *shared;
        unsetenv("QV_INPUT_DRY");
    }
    std::string display_;
};

TEST_F(HostDesktop, ViewerInputArrivesAtAnotherClientsWindow) {
    Watcher watcher(display_);
    write_capture_origin({1.0f, 100, 50});
    ASSERT_TRUE(queue_input(in::MouseMove{150, 150}));
    ASSERT_TRUE(test::wait_until([&] { return watcher.pointer() == std::pair{250, 200}; }));
    EXPECT_EQ(read_last_injected_pointer(), (PointerPosition{250, 200}));

    ASSERT_TRUE(queue_input(in::MouseDown{common::MouseButton::Left}));
    ASSERT_TRUE(queue_input(in::MouseUp{common::MouseButton::Left}));
    auto press = watcher.next(ButtonPress);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->xbutton.button, 1u);
    EXPECT_EQ(press->xbutton.x, 50);
    EXPECT_EQ(press->xbutton.y, 50);

    for (char32_t c : {U'q', U'\u263a'}) {  // the second is on no key of the layout
        ASSERT_TRUE(queue_input(in::Key{common::KeyCode::character(c), true}));
        ASSERT_TRUE(queue_input(in::Key{common::KeyCode::character(c), false}));
        auto key = watcher.next(KeyPress);
        ASSERT_TRUE(key);
        EXPECT_EQ(watcher.typed(*key), c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x1000000 | c));
    }
}

TEST_F(HostDesktop, ClipboardTextsTravelBothWays) {
    test::TempDir dir;
    auto receiver = subscribe_clipboard();
    const auto path = (dir.path() / "copied").string();
    std::ofstream(path) << "copied on the host ✓";
    test::ChildProcess xclip = test::ChildProcess::spawn({"xclip", "-quiet", "-i", "-selection", "clipboard", path});
    std::shared_ptr<const std::string> got;
    ASSERT_TRUE(test::wait_until([&] {
        auto r = receiver.try_recv();
        if (r.status == common::BroadcastStatus::Item) got = r.item;
        return got != nullptr;
    }));
    EXPECT_EQ(*got, "copied on the host ✓");

    send_clipboard_text("from the viewer");
    ASSERT_TRUE(test::wait_until([] {
        return test::run_program({"xclip", "-o", "-selection", "clipboard"}).out == "from the viewer";
    }));
}

}  // namespace
}  // namespace qv::host
