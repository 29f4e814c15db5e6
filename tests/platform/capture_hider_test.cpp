// Hiding the app's window from capture under Xvfb: the mark that the host's window list reads, set and
// cleared as the wanted state changes, and a failed change logged once and not retried.
// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/capture_hider.hpp"
#include "platform/display.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/x_client.hpp"
#include "tests/support/xvfb_server.hpp"

namespace qv::testing {
namespace {

// How the host's window list sees the window: marked, unmarked, or not listed.
std::optional<bool> listed_as_hidden(platform::DisplayConnection& display, Window w) {
    auto list = display.windows();
    EXPECT_TRUE(list) << list.error().full_text();
    if (!list) return std::nullopt;
    auto it = std::find_if(list->begin(), list->end(), [&](const platform::WindowInfo& i) { return i.id == w; });
    if (it == list->end()) return std::nullopt;
    return it->excluded_from_capture;
}

TEST(CaptureHider, HostWindowListSeesTheMarkFollowTheWantedState) {
    auto display = shared_xvfb_display();
    ASSERT_TRUE(display) << display.error().full_text();
    XClient client(*display);
    ASSERT_NE(client.dpy(), nullptr);
    const Window w = client.window(20, 20, 120, 80, {9, 9, 9});
    auto host_view = platform::open_display(*display);
    ASSERT_TRUE(host_view) << host_view.error().full_text();

    auto hider = platform::x11_capture_hider(w, *display);
    bool hidden = false;
    EXPECT_FALSE(platform::follow_capture_hiding(*hider, hidden, false));
    EXPECT_EQ(listed_as_hidden(**host_view, w), false);

    const std::pair<bool, bool> steps[] = {{true, true}, {true, false}, {false, true}, {true, true}, {false, true}};
    for (const auto& [wanted, called] : steps) {
        EXPECT_EQ(platform::follow_capture_hiding(*hider, hidden, wanted), called) << "wanted " << wanted;
        EXPECT_EQ(hidden, wanted);
        EXPECT_EQ(listed_as_hidden(**host_view, w), wanted) << "wanted " << wanted;
    }
    XDestroyWindow(client.dpy(), w);
    XSync(client.dpy(), False);
}

TEST(CaptureHider, FailedChangeIsLoggedOnceAndNotRetriedUntilTheWantedStateChanges) {
    auto display = shared_xvfb_display();
    ASSERT_TRUE(display) << display.error().full_text();
    XClient client(*display);
    const Window gone = client.window(0, 0, 10, 10, {1, 1, 1});
    XDestroyWindow(client.dpy(), gone);
    XSync(client.dpy(), False);

    ComponentLog log("quorvane::privacy");
    auto hider = platform::x11_capture_hider(gone, *display);
    bool hidden = false;
    EXPECT_TRUE(platform::follow_capture_hiding(*hider, hidden, true));
    EXPECT_TRUE(hidden) << "the last wanted state is kept also after a failure";
    EXPECT_FALSE(platform::follow_capture_hiding(*hider, hidden, true));
    EXPECT_FALSE(platform::follow_capture_hiding(*hider, hidden, true));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("debug cannot hide the window from capture: cannot mark window ")) << lines[0];

    // A hider without a display reports that, in the same one line.
    RecordingCaptureHider fake;
    fake.fail = "no X display is set (DISPLAY is empty)";
    EXPECT_TRUE(platform::follow_capture_hiding(fake, hidden, false));
    EXPECT_TRUE(platform::follow_capture_hiding(fake, hidden, true));
    EXPECT_EQ(fake.calls, (std::vector<bool>{false, true}));
    EXPECT_EQ(log.count("debug cannot hide the window from capture: no X display is set (DISPLAY is empty)"), 2u);
}

}  // namespace
}  // namespace qv::testing
