// The host's input driver and clipboard thread on a real X server, watched by independent clients.
#include <gtest/gtest.h>

#include "host/clipboard/clipboard.hpp"
#include "host/clipboard/clipboard_thread.hpp"
#include "host/input/input.hpp"
#include "host/input/input_driver.hpp"
#include "tests/support/x_observer.hpp"
#include "tests/support/xvfb_server.hpp"
#include "tests/support/test_process.hpp"

#include <fstream>
#include <optional>

namespace qv::testing {

using namespace qv::host;
namespace {

using namespace std::chrono_literals;
namespace in = common::input;

class HostDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        auto shared = shared_xvfb_display();
        ASSERT_TRUE(shared) << shared.error().full_text();
        display_ = *shared;
        unsetenv("QV_INPUT_DRY");
    }
    std::string display_;
};

TEST_F(HostDesktop, ViewerInputArrivesAtAnotherClientsWindow) {
    XObserver watcher(display_, 200, 150, 300, 200);
    write_capture_origin({1.0f, 100, 50});
    ASSERT_TRUE(queue_input(in::MouseMove{150, 150}));
    ASSERT_TRUE(wait_until([&] { return watcher.pointer() == std::pair{250, 200}; }));
    // The driver notes the position right after it moved the pointer, so the record may trail the event.
    EXPECT_TRUE(wait_until([] { return read_last_injected_pointer() == PointerPosition{250, 200}; }));

    ASSERT_TRUE(queue_input(in::MouseDown{common::MouseButton::Left}));
    ASSERT_TRUE(queue_input(in::MouseUp{common::MouseButton::Left}));
    auto press = watcher.next({ButtonPress}, 10s);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->event.xbutton.button, 1u);
    EXPECT_EQ(press->event.xbutton.x, 50);
    EXPECT_EQ(press->event.xbutton.y, 50);

    for (char32_t c : {U'q', U'\u263a'}) {  // the second is on no key of the layout
        ASSERT_TRUE(queue_input(in::Key{common::KeyCode::character(c), true}));
        ASSERT_TRUE(queue_input(in::Key{common::KeyCode::character(c), false}));
        auto key = watcher.next({KeyPress}, 10s);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->typed, c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x1000000 | c));
    }
}

TEST_F(HostDesktop, ClipboardTextsTravelBothWays) {
    TempDir dir;
    auto receiver = subscribe_clipboard();
    // A viewer's text first: once xclip reads it, the clipboard thread has taken its first look, so what is
    // copied next is a change.
    send_clipboard_text("from the viewer");
    ASSERT_TRUE(wait_until([] {
        return run_program({"xclip", "-o", "-selection", "clipboard"}).out == "from the viewer";
    }));

    const auto path = (dir.path() / "copied").string();
    std::ofstream(path) << "copied on the host ✓";
    ChildProcess xclip = ChildProcess::spawn({"xclip", "-quiet", "-i", "-selection", "clipboard", path});
    std::shared_ptr<const std::string> got;
    ASSERT_TRUE(wait_until([&] {
        auto r = receiver.try_recv();
        if (r.status == common::BroadcastStatus::Item) got = r.item;
        return got != nullptr;
    }));
    EXPECT_EQ(*got, "copied on the host ✓");
}

}  // namespace
}  // namespace qv::testing
