// The host's input driver and clipboard thread on a real X server, watched by independent clients.
#include <gtest/gtest.h>

#include "host/clipboard_thread.hpp"
#include "host/input_driver.hpp"
#include "support/xvfb_server.hpp"
#include "tests/platform/test_process.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <optional>

namespace qv::host {
namespace {

using namespace std::chrono_literals;
namespace in = common::input;

// A focused window of a second client that reports what reaches it. Like a responsive application it reads
// events on a thread of its own as they come and translates keys at once, with the key mapping of the time.
class Watcher {
public:
    static constexpr int left = 200, top = 150;

    struct Seen {
        XEvent event{};
        KeySym typed = NoSymbol;
    };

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
        char text[16];
        KeySym sym;
        XKeyEvent probe{};
        probe.display = display_;
        probe.keycode = 38;
        XLookupString(&probe, text, sizeof text, &sym, nullptr);  // loads the key map now
        XSync(display_, False);
        reader_ = std::thread([this] { read(); });
    }
    ~Watcher() {
        stop_ = true;
        reader_.join();
        XCloseDisplay(display_);
    }

    std::optional<Seen> next(int type) {
        std::optional<Seen> found;
        test::wait_until([&] {
            std::lock_guard lock(mutex_);
            while (!seen_.empty()) {
                Seen s = seen_.front();
                seen_.pop_front();
                if (s.event.type == type) {
                    found = s;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::pair<int, int> pointer() {
        std::lock_guard lock(mutex_);
        Window root, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

private:
    void read() {
        while (!stop_) {
            {
                std::lock_guard lock(mutex_);
                while (XPending(display_) > 0) {
                    Seen s;
                    XNextEvent(display_, &s.event);
                    if (s.event.type == MappingNotify) XRefreshKeyboardMapping(&s.event.xmapping);
                    if (s.event.type == KeyPress) {
                        char text[16];
                        XLookupString(&s.event.xkey, text, sizeof text, &s.typed, nullptr);
                    }
                    seen_.push_back(s);
                }
            }
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            poll(&fd, 1, 5);
        }
    }

    Display* display_;
    Window window_ = None;
    std::mutex mutex_;
    std::deque<Seen> seen_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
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
    // The driver notes the position right after it moved the pointer, so the record may trail the event.
    EXPECT_TRUE(test::wait_until([] { return read_last_injected_pointer() == PointerPosition{250, 200}; }));

    ASSERT_TRUE(queue_input(in::MouseDown{common::MouseButton::Left}));
    ASSERT_TRUE(queue_input(in::MouseUp{common::MouseButton::Left}));
    auto press = watcher.next(ButtonPress);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->event.xbutton.button, 1u);
    EXPECT_EQ(press->event.xbutton.x, 50);
    EXPECT_EQ(press->event.xbutton.y, 50);

    for (char32_t c : {U'q', U'\u263a'}) {  // the second is on no key of the layout
        ASSERT_TRUE(queue_input(in::Key{common::KeyCode::character(c), true}));
        ASSERT_TRUE(queue_input(in::Key{common::KeyCode::character(c), false}));
        auto key = watcher.next(KeyPress);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->typed, c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x1000000 | c));
    }
}

TEST_F(HostDesktop, ClipboardTextsTravelBothWays) {
    test::TempDir dir;
    auto receiver = subscribe_clipboard();
    // A viewer's text first: once xclip reads it, the clipboard thread has taken its first look, so what is
    // copied next is a change.
    send_clipboard_text("from the viewer");
    ASSERT_TRUE(test::wait_until([] {
        return test::run_program({"xclip", "-o", "-selection", "clipboard"}).out == "from the viewer";
    }));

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
}

}  // namespace
}  // namespace qv::host
