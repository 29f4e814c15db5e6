// The X11 display layer against real Xvfb servers. Windows are made by a second X client (the test's
// own Xlib connection), as another application's windows would be.
// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "platform/display.hpp"
#include "platform/input.hpp"
#include "tests/support/x_client.hpp"
#include "tests/support/xvfb_server.hpp"

namespace qv::testing {

using namespace qv::platform;
namespace {

using Client = XClient;

// Rows are packed without padding, so pixel (x, y) starts at byte (y * width + x) * 4: in a buffer
// 100 pixels wide, (50, 50) is pixel 5050 and byte 20200. The index is not checked, so the
// coordinates must lie inside the buffer. Each read also expects an alpha of 255, which makes
// every colour check a check for an opaque pixel too.
Rgb pixel_at(const std::vector<std::uint8_t>& rgba, std::uint32_t width, int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    EXPECT_EQ(rgba[i + 3], 255) << "alpha at " << x << "," << y;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
}

// A failed open is recorded as a test failure but comes back as null, because gtest's ASSERT
// macros cannot be used in a function that returns a value. Callers therefore check the pointer
// before they use it. The error text is read only when the expectation fails, since gtest
// evaluates the streamed message only then.
std::unique_ptr<DisplayConnection> open_or_fail(const std::string& display) {
    auto opened = open_display(display);
    EXPECT_TRUE(opened) << opened.error().full_text();
    return opened ? std::move(*opened) : nullptr;
}

// The result points into the caller's list, so it is good only while that list lives unchanged.
// Null means the window is not listed, which some tests expect.
const WindowInfo* find_window(const std::vector<WindowInfo>& list, Window id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const WindowInfo& w) { return w.id == id; });
    return it == list.end() ? nullptr : &*it;
}

// Gives the index in list order, or -1 for a window that is not listed. As -1 is less than any
// real index, an order comparison alone does not show that the window is there.
std::ptrdiff_t position_of(const std::vector<WindowInfo>& list, Window id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const WindowInfo& w) { return w.id == id; });
    return it == list.end() ? -1 : it - list.begin();
}

// Keeps DISPLAY as it was around a test that changes it.
class DisplayVariable {
public:
    // The value is copied, because the pointer from getenv may not outlive a later setenv. An
    // unset variable leaves saved_ without a value, which is different from a variable set to an
    // empty string.
    DisplayVariable() {
        if (const char* v = std::getenv("DISPLAY")) saved_ = v;
    }
    // Runs on every way out of the test, including the early return of a failed ASSERT, so later
    // tests find DISPLAY as it was, set or unset.
    ~DisplayVariable() {
        if (saved_)
            setenv("DISPLAY", saved_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> saved_;
};

// client_ plays the other application and connection_ is the object under test. They reach the
// server over separate connections, so a test that calls Xlib directly must XSync before it can
// expect connection_ to see the effect. The display comes from shared_xvfb_display() and may serve
// other tests too, so windows must not be left behind on it.
class X11DisplayTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body but still run TearDown, so TearDown has
    // to cope with a client_ that was never made.
    void SetUp() override {
        auto display = shared_xvfb_display();
        ASSERT_TRUE(display) << display.error().full_text();
        display_ = *display;
        client_ = std::make_unique<Client>(display_);
        ASSERT_NE(client_->dpy(), nullptr);
        connection_ = open_or_fail(display_);
        ASSERT_TRUE(connection_);
    }
    // made_ is filled only through window(), which needs client_, so the loop does nothing when
    // SetUp stopped early. The XSync makes the server carry out the destroys before the next test
    // looks at the screen.
    void TearDown() override {
        for (Window w : made_) XDestroyWindow(client_->dpy(), w);
        if (client_) XSync(client_->dpy(), False);
    }
    // Makes a window and records it for TearDown. A test that destroys a window itself must either
    // take it out of made_ or create it through client_ directly, or it would be destroyed twice.
    Window window(int x, int y, unsigned width, unsigned height, Rgb colour, bool map = true) {
        const Window w = client_->window(x, y, width, height, colour, map);
        made_.push_back(w);
        return w;
    }

    std::string display_;
    std::unique_ptr<Client> client_;
    std::unique_ptr<DisplayConnection> connection_;
    std::vector<Window> made_;
};

// ---- Opening

TEST(X11DisplayOpen, MissingDisplayIsAnErrorValue) {
    // Declared before the variable is changed, so that its destructor restores DISPLAY even when
    // an ASSERT below returns early.
    DisplayVariable keep;
    unsetenv("DISPLAY");
    auto unset = open_display();
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().full_text(), "no X display is set (DISPLAY is empty)");
    // The per-thread entry point depends on the same variable and must also hand back an error
    // value instead of a null connection.
    auto per_thread = thread_display();
    ASSERT_FALSE(per_thread);

    // This name is given explicitly while DISPLAY is still unset, so the failure comes from
    // connecting and not from the missing variable. The message must carry the name that was asked
    // for.
    auto absent = open_display(":64999");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().full_text(), "cannot open X display :64999");
}

// The servers are this test's own because they are stopped halfway, which would break any other
// test on a shared one.
TEST(X11DisplayOpen, ServerThatGoesAwayGivesErrorsNotACrash) {
    auto server = XvfbServer::start();
    ASSERT_TRUE(server) << server.error().full_text();
    auto connection = open_or_fail((*server)->display());
    ASSERT_TRUE(connection);
    // These calls succeed before the stop, so the failures after it come from the lost server and
    // not from a connection that never worked.
    ASSERT_TRUE(connection->monitors());
    ASSERT_TRUE(connection->windows());

    (*server)->stop();
    // The window list has a connection of its own: it finds out first here.
    auto windows = connection->windows();
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error().full_text(), "the connection to the X server was lost");
    auto monitors = connection->monitors();
    ASSERT_FALSE(monitors);
    EXPECT_EQ(monitors.error().full_text(), "the connection to the X server was lost");
    // 64 * 64 * 4 = 16384 bytes is exactly what the 64x64 area needs, so the capture below cannot
    // be refused for its buffer.
    std::vector<std::uint8_t> buffer(64 * 64 * 4);
    EXPECT_FALSE(connection->capture(Monitor{"", 0, 0, 64, 64}, buffer));
    EXPECT_FALSE(connection->cursor_position());
    EXPECT_FALSE(connection->set_excluded_from_capture(1, true));

    // The same through the Xlib side first.
    auto other_server = XvfbServer::start();
    // A second server and a new connection object are needed because the first object has already
    // met the loss through its window list. Here capture() has to be the first call to run into
    // it.
    ASSERT_TRUE(other_server) << other_server.error().full_text();
    auto other = open_or_fail((*other_server)->display());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->windows());
    (*other_server)->stop();
    EXPECT_FALSE(other->capture(Monitor{"", 0, 0, 64, 64}, buffer));
    EXPECT_FALSE(other->windows());
}

// Uses servers of its own, since it stops one and points DISPLAY at each in turn. The steps build
// on each other: same thread, other thread, broken connection, no display, new server.
TEST(X11DisplayOpen, ThreadConnectionIsPerThreadAndReplacedAfterTheServerWentAway) {
    DisplayVariable keep;
    auto first = XvfbServer::start();
    ASSERT_TRUE(first) << first.error().full_text();
    setenv("DISPLAY", (*first)->display().c_str(), 1);

    auto mine = thread_display();
    ASSERT_TRUE(mine) << mine.error().full_text();
    auto again = thread_display();
    ASSERT_TRUE(again);
    // The pointers are compared, not the contents: a second call on the same thread must return
    // the very same object.
    EXPECT_EQ(*mine, *again);
    DisplayConnection* other = nullptr;
    std::thread([&] {
        auto theirs = thread_display();
        if (theirs) {
            // The pointer leaves the thread only to be compared. It must not be followed after the
            // join, as the connection belongs to a thread that has ended.
            other = *theirs;
            EXPECT_TRUE((*theirs)->monitors());
        }
    }).join();
    EXPECT_NE(other, nullptr);
    // The main thread's connection is still alive here, so equal addresses could not come from
    // memory being used again.
    EXPECT_NE(other, *mine);

    (*first)->stop();
    // This call lets the connection run into the loss before thread_display() is asked again
    // below.
    EXPECT_FALSE((*mine)->monitors());
    // The broken connection is not handed out again. (The stopped server's display number may
    // already belong to another test's server, so the new attempt is made without a display.)
    unsetenv("DISPLAY");
    auto without = thread_display();
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().full_text(), "no X display is set (DISPLAY is empty)");

    auto second = XvfbServer::start();
    ASSERT_TRUE(second) << second.error().full_text();
    setenv("DISPLAY", (*second)->display().c_str(), 1);
    // From here on the test uses only renewed. The pointer in mine is not read again, as the
    // object behind it may have been replaced.
    auto renewed = thread_display();
    ASSERT_TRUE(renewed) << renewed.error().full_text();
    auto monitors = (*renewed)->monitors();
    ASSERT_TRUE(monitors) << monitors.error().full_text();
    EXPECT_EQ(monitors->size(), 1u);
}

TEST(XvfbServerHelper, FailedStartReportsTheServersOwnWords) {
    auto server = XvfbServer::start({"-no-such-option"});
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().text(), "Xvfb did not start");
    // The error has two levels: the outer text is fixed, and the cause carries the output of the
    // server process. The cause must be known to exist before the next line reads its text, hence
    // ASSERT.
    ASSERT_NE(server.error().cause(), nullptr);
    EXPECT_NE(server.error().cause()->text().find("-no-such-option"), std::string::npos) << server.error().full_text();
}

// ---- Monitors

TEST_F(X11DisplayTest, OneScreenIsOnePrimaryMonitor) {
    auto monitors = connection_->monitors();
    ASSERT_TRUE(monitors) << monitors.error().full_text();
    // ASSERT guards the front() below, which is undefined on an empty list. The 1920x1080 size
    // checked here is also what the other fixture tests rely on when they size their buffers and
    // areas.
    ASSERT_EQ(monitors->size(), 1u);
    const Monitor& m = monitors->front();
    EXPECT_EQ(m.x, 0);
    EXPECT_EQ(m.y, 0);
    EXPECT_EQ(m.width, 1920u);
    EXPECT_EQ(m.height, 1080u);
    EXPECT_TRUE(m.primary);
    EXPECT_EQ(m.scale, 1.0f);
}

TEST(X11DisplayMonitors, TwoVirtualMonitorsAreListedAndEachIsCaptured) {
    auto server = XvfbServer::start();
    ASSERT_TRUE(server) << server.error().full_text();
    Client client((*server)->display());
    ASSERT_NE(client.dpy(), nullptr);
    // The two monitors split the 1920 pixel wide screen into halves that start at x 960 and x 0.
    // The right one is added first, so the order of adding is not the order from left to right.
    client.add_monitor("qv-right", 960, 960, 1080, false);
    client.add_monitor("qv-left", 0, 960, 1080, true);
    client.window(960 + 100, 50, 40, 30, {200, 10, 20});

    auto connection = open_or_fail((*server)->display());
    ASSERT_TRUE(connection);
    auto monitors = connection->monitors();
    ASSERT_TRUE(monitors) << monitors.error().full_text();
    ASSERT_EQ(monitors->size(), 2u);
    // The listing order is not part of what is tested, so the monitors are sorted by x before they
    // are addressed by index.
    std::sort(monitors->begin(), monitors->end(), [](const Monitor& a, const Monitor& b) { return a.x < b.x; });
    EXPECT_EQ((*monitors)[0].name, "qv-left");
    EXPECT_EQ((*monitors)[1].name, "qv-right");
    EXPECT_EQ((*monitors)[1].x, 960);
    EXPECT_EQ((*monitors)[1].width, 960u);
    EXPECT_EQ((*monitors)[1].height, 1080u);
    // The server names no primary monitor here; the first listed one stands in.
    EXPECT_EQ(std::count_if(monitors->begin(), monitors->end(), [](auto& m) { return m.primary; }), 1);

    const Monitor& right = (*monitors)[1];
    std::vector<std::uint8_t> rgba(right.width * right.height * 4);
    ASSERT_TRUE(connection->capture(right, rgba));
    // The window starts at screen x 1060, which is 100 in the right monitor's own coordinates. It
    // is 40x30, so it covers x 100 to 139 and y 50 to 79: (139, 79) is its last pixel and (140,
    // 50) is just outside.
    EXPECT_EQ(pixel_at(rgba, right.width, 100, 50), (Rgb{200, 10, 20}));
    EXPECT_EQ(pixel_at(rgba, right.width, 139, 79), (Rgb{200, 10, 20}));
    EXPECT_FALSE(pixel_at(rgba, right.width, 140, 50) == (Rgb{200, 10, 20}));
}

// RANDR supplies monitor lists and MIT-SHM supplies images in shared memory. With both switched
// off, the display layer must describe the plain screen as one unnamed primary monitor and still
// get the pixels without shared memory.
TEST(X11DisplayMonitors, WithoutRandrAndSharedMemoryTheScreenIsOneMonitorAndStillCaptured) {
    auto server = XvfbServer::start({"-extension", "RANDR", "-extension", "MIT-SHM"});
    ASSERT_TRUE(server) << server.error().full_text();
    Client client((*server)->display());
    ASSERT_NE(client.dpy(), nullptr);
    client.window(10, 20, 30, 40, {1, 2, 3});

    auto connection = open_or_fail((*server)->display());
    ASSERT_TRUE(connection);
    auto monitors = connection->monitors();
    ASSERT_TRUE(monitors) << monitors.error().full_text();
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ(monitors->front().name, "");
    EXPECT_EQ(monitors->front().width, 1920u);
    EXPECT_EQ(monitors->front().height, 1080u);
    EXPECT_TRUE(monitors->front().primary);

    std::vector<std::uint8_t> rgba(1920 * 1080 * 4);
    ASSERT_TRUE(connection->capture(monitors->front(), rgba));
    // The 30x40 window at (10, 20) ends at (39, 59), so its first and last pixels are checked. A
    // shifted or wrongly spaced picture would miss at least one of them.
    EXPECT_EQ(pixel_at(rgba, 1920, 10, 20), (Rgb{1, 2, 3}));
    EXPECT_EQ(pixel_at(rgba, 1920, 39, 59), (Rgb{1, 2, 3}));
}

// ---- Capture

TEST_F(X11DisplayTest, CaptureHoldsAnotherClientsWindowAtItsPlace) {
    // The three channel values differ, so a picture with swapped channels would not match. This
    // window covers x 300 to 499 and y 200 to 299.
    window(300, 200, 200, 100, {0x12, 0x34, 0x56});
    // Covers x 450 to 549 and y 250 to 349. Pixel (449, 299) below is therefore the first window's
    // last column before the overlap, while (450, 250) lies in both and must show this colour.
    window(450, 250, 100, 100, {0xF0, 0x80, 0x08});  // above the first, overlapping it

    std::vector<std::uint8_t> screen(1920 * 1080 * 4);
    ASSERT_TRUE(connection_->capture(Monitor{"", 0, 0, 1920, 1080}, screen));
    EXPECT_EQ(pixel_at(screen, 1920, 300, 200), (Rgb{0x12, 0x34, 0x56}));
    EXPECT_EQ(pixel_at(screen, 1920, 449, 299), (Rgb{0x12, 0x34, 0x56}));
    EXPECT_EQ(pixel_at(screen, 1920, 450, 250), (Rgb{0xF0, 0x80, 0x08}));
    EXPECT_EQ(pixel_at(screen, 1920, 549, 349), (Rgb{0xF0, 0x80, 0x08}));
    EXPECT_FALSE(pixel_at(screen, 1920, 299, 200) == (Rgb{0x12, 0x34, 0x56}));

    // A smaller area is cut out at its own origin; the buffer is packed at width x 4 per row.
    std::vector<std::uint8_t> part(100 * 60 * 4);
    // With its origin at (250, 150), screen pixel (300, 200) becomes (50, 50) here, and (49, 49)
    // lies just outside the window. The last pixel (99, 59) is screen (349, 209), still inside it.
    ASSERT_TRUE(connection_->capture(Monitor{"", 250, 150, 100, 60}, part));
    EXPECT_FALSE(pixel_at(part, 100, 49, 49) == (Rgb{0x12, 0x34, 0x56}));
    EXPECT_EQ(pixel_at(part, 100, 50, 50), (Rgb{0x12, 0x34, 0x56}));
    EXPECT_EQ(pixel_at(part, 100, 99, 59), (Rgb{0x12, 0x34, 0x56}));

    // Back to the full size after the smaller one (the shared image is made anew).
    ASSERT_TRUE(connection_->capture(Monitor{"", 0, 0, 1920, 1080}, screen));
    EXPECT_EQ(pixel_at(screen, 1920, 300, 200), (Rgb{0x12, 0x34, 0x56}));
}

TEST_F(X11DisplayTest, CaptureRefusesBadAreasAndBuffersAndKeepsWorking) {
    std::vector<std::uint8_t> buffer(1920 * 1080 * 4);
    struct Case {
        Monitor area;
        std::size_t buffer_bytes;
        std::string error;
    };
    // In the first case 1800 + 400 = 2200 goes past the 1920 pixel width. A negative origin prints
    // as "+-10" because the plus sign is always written. The last case is one byte short of 100 *
    // 100 * 4 = 40000.
    const Case cases[] = {
        {{"", 1800, 0, 400, 100}, 400 * 100 * 4, "the area 400x100+1800+0 is not on the screen"},
        {{"", -10, 0, 100, 100}, 100 * 100 * 4, "the area 100x100+-10+0 is not on the screen"},
        {{"", 0, 0, 0, 100}, 0, "cannot capture an area of 0x100 pixels"},
        {{"", 0, 0, 100, 100}, 100 * 100 * 4 - 1, "the capture buffer holds 39999 bytes, 40000 are needed"},
    };
    for (const Case& c : cases) {
        // The span only claims the size under test. The memory behind it is as large as the whole
        // screen, so each span stays within it. The exact message matters: the area of zero width
        // comes with an empty buffer and must be refused for its size, not for the buffer.
        auto result = connection_->capture(c.area, std::span(buffer.data(), c.buffer_bytes));
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error().full_text(), c.error);
    }
    // After four refusals the same connection must still capture correctly, so none of them may
    // leave it in a broken state.
    window(5, 5, 10, 10, {9, 8, 7});
    ASSERT_TRUE(connection_->capture(Monitor{"", 0, 0, 1920, 1080}, buffer));
    EXPECT_EQ(pixel_at(buffer, 1920, 5, 5), (Rgb{9, 8, 7}));
}

// Drawing reported by the server: only the rows drawn on are fetched, and what is read then equals a
// whole grab. Anything the server cannot vouch for (another area, a grab in between, a forced fetch)
// counts as drawn everywhere.
TEST_F(X11DisplayTest, FetchChangesReportsTheRowsDrawnOn) {
    const Monitor screen_area{"", 0, 0, 1920, 1080};
    std::vector<std::uint8_t> fetched(1920 * 1080 * 4);
    std::vector<std::uint8_t> whole(fetched.size());
    // The lambda returns a value, so a failed fetch is recorded with EXPECT and answered with a
    // default RowRange instead of an ASSERT.
    const auto fetch = [&](const Monitor& area, bool full = false) {
        auto rows = connection_->fetch_changes(area, full);
        EXPECT_TRUE(rows) << rows.error().full_text();
        return rows ? *rows : RowRange{};
    };
    // Nothing has been fetched for this area yet, so all 1080 rows count as drawn. The second
    // fetch follows with no drawing in between and must find none.
    EXPECT_EQ(fetch(screen_area), (RowRange{0, 1080}));
    EXPECT_TRUE(fetch(screen_area).empty());

    window(300, 200, 50, 40, {0x21, 0x43, 0x65});
    const RowRange drawn = fetch(screen_area);
    // The end of a range is exclusive, so a window of 40 rows at y 200 needs at least 200 to 240.
    // The bounds are one-sided because more rows than those drawn may be reported; the third check
    // only rules out the whole screen.
    EXPECT_LE(drawn.first, 200u);
    EXPECT_GE(drawn.end, 240u);
    EXPECT_LT(drawn.end - drawn.first, 1080u);
    // Reads what the last fetch brought in. It has to come before the capture() below, because a
    // plain grab makes the next fetch start over with the whole area.
    ASSERT_TRUE(connection_->read_fetched(screen_area, fetched));
    EXPECT_EQ(pixel_at(fetched, 1920, 300, 200), (Rgb{0x21, 0x43, 0x65}));
    ASSERT_TRUE(connection_->capture(screen_area, whole));
    // The comparison covers the whole screen, so it also proves that the rows outside the reported
    // range were kept correctly from the earlier fetch.
    EXPECT_TRUE(fetched == whole);

    // After a plain grab the next fetch is whole again; then a moved window is found by rows alone.
    EXPECT_EQ(fetch(screen_area), (RowRange{0, 1080}));
    // No fetch happens between creating and moving the window, so one report has to cover both
    // places: rows 900 to 929 where it was and 700 to 729 where it went. Hence the bounds 700 and
    // 930 below.
    const Window moved = window(1000, 900, 30, 30, {0x70, 0x10, 0x10});
    XMoveWindow(client_->dpy(), moved, 1000, 700);
    XSync(client_->dpy(), False);
    const RowRange after_move = fetch(screen_area);
    EXPECT_LE(after_move.first, 700u);
    EXPECT_GE(after_move.end, 930u);
    ASSERT_TRUE(connection_->read_fetched(screen_area, fetched));
    ASSERT_TRUE(connection_->capture(screen_area, whole));
    EXPECT_TRUE(fetched == whole);

    // The capture() just above makes this fetch whole again. The next one is whole because it is
    // forced, and the empty one after it shows that a forced fetch leaves the tracking of changes
    // working.
    EXPECT_EQ(fetch(screen_area), (RowRange{0, 1080}));
    EXPECT_EQ(fetch(screen_area, true), (RowRange{0, 1080}));
    EXPECT_TRUE(fetch(screen_area).empty());

    // A smaller area counts rows from its own top; drawing outside it is no change.
    const Monitor part{"", 200, 100, 400, 300};
    std::vector<std::uint8_t> small(400 * 300 * 4);
    // The area differs from the one fetched before, so all of its 300 rows count as drawn. It
    // covers x 200 to 599 and y 100 to 399 of the screen, which leaves the window at (1500, 900)
    // outside.
    EXPECT_EQ(fetch(part), (RowRange{0, 300}));
    window(1500, 900, 20, 20, {1, 2, 3});
    EXPECT_TRUE(fetch(part).empty());
    window(250, 350, 20, 10, {4, 5, 6});
    const RowRange inside = fetch(part);
    // The window's screen row 350 is row 250 of this area, which starts at y 100. In the same way
    // its corner (250, 350) is read at (50, 250) below.
    EXPECT_LE(inside.first, 250u);
    EXPECT_GE(inside.end, 260u);
    ASSERT_TRUE(connection_->read_fetched(part, small));
    EXPECT_EQ(pixel_at(small, 400, 50, 250), (Rgb{4, 5, 6}));
}

// A capture step asks for the pointer first and then for the rows drawn on: drawing done before the
// pointer was read must be reported in that same step, whether or not steps without drawing came first.
TEST_F(X11DisplayTest, FetchChangesAfterAPointerQueryReportsAllDrawingBeforeIt) {
    const Monitor screen_area{"", 0, 0, 1920, 1080};
    // The pointer query waits for a reply, and X sends the events of earlier drawing ahead of that
    // reply. The reports may therefore already sit in the client's queue when fetch_changes()
    // starts, and they must still count.
    const auto fetch = [&](bool ask_pointer) {
        if (ask_pointer) {
            EXPECT_TRUE(connection_->cursor_position());
        }
        auto rows = connection_->fetch_changes(screen_area, false);
        EXPECT_TRUE(rows) << rows.error().full_text();
        return rows ? *rows : RowRange{};
    };
    // Takes the first fetch, which is whole, so that each step below starts from a picture that is
    // already known.
    EXPECT_EQ(fetch(true), (RowRange{0, 1080}));
    struct Step {
        const char* what;
        bool ask_pointer;
        int draw_at_row;  // -1: nothing drawn
    };
    // The order matters, as each step starts from the state the last one left. The list mixes
    // drawing after still steps, drawing right after drawing, and both with and without the
    // pointer query.
    const Step steps[] = {
        {"still, pointer asked", true, -1},      {"still again", true, -1},
        {"drawn, pointer asked", true, 500},     {"still after drawing", true, -1},
        {"drawn, no pointer asked", false, 300}, {"still, no pointer asked", false, -1},
        {"drawn twice in a row (1)", true, 100}, {"drawn twice in a row (2)", true, 800},
        {"still at the end", true, -1},
    };
    std::vector<std::uint8_t> fetched(1920 * 1080 * 4);
    // Goes up by 0x20 after each drawing (0x30, 0x50, 0x70, 0x90), so each window has a colour of
    // its own.
    std::uint8_t shade = 0x30;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const Rgb colour{shade, 0x20, 0x90};
        if (step.draw_at_row >= 0) window(700, step.draw_at_row, 40, 20, colour);
        const RowRange rows = fetch(step.ask_pointer);
        if (step.draw_at_row < 0) {
            EXPECT_TRUE(rows.empty()) << rows.first << ".." << rows.end;
            continue;
        }
        // Only a lower and an upper bound are required: the rows must include all 20 rows of the
        // window, but more may be reported. For a window at row 500 the range must reach from 500
        // or less to 520 or more.
        EXPECT_LE(rows.first, static_cast<std::uint32_t>(step.draw_at_row));
        EXPECT_GE(rows.end, static_cast<std::uint32_t>(step.draw_at_row + 20));
        ASSERT_TRUE(connection_->read_fetched(screen_area, fetched));
        EXPECT_EQ(pixel_at(fetched, 1920, 710, step.draw_at_row + 5), colour);
        shade = static_cast<std::uint8_t>(shade + 0x20);
    }
}

// ---- Pointer

TEST_F(X11DisplayTest, CursorPositionFollowsTheWarpedPointer) {
    // Besides a point in the middle, both extreme corners are tried; on a 1920x1080 screen the
    // last pixel is (1919, 1079).
    for (Point p : {Point{123, 456}, Point{0, 0}, Point{1919, 1079}}) {
        // With no source window the pointer moves wherever it was, and with the root as target the
        // coordinates are absolute. The XSync makes the server finish the move before the other
        // connection asks for the position.
        XWarpPointer(client_->dpy(), None, client_->root(), 0, 0, 0, 0, p.x, p.y);
        XSync(client_->dpy(), False);
        auto position = connection_->cursor_position();
        ASSERT_TRUE(position) << position.error().full_text();
        EXPECT_EQ(position->x, p.x);
        EXPECT_EQ(position->y, p.y);
    }
}

// ---- Waiting for a change

// After a capture step's calls, the wait sees nothing on a still screen for as long as it is asked to
// wait, and each thing that may change the next picture ends it.
TEST_F(X11DisplayTest, WaitForChangeEndsOnWhatMayChangeThePicture) {
    using namespace std::chrono_literals;
    const Monitor screen_area{"", 0, 0, 1920, 1080};
    WakeSignal wake;
    auto injector = open_input_injector(display_);
    ASSERT_TRUE(injector) << injector.error().full_text();
    // A failed wait is recorded and returned as TimedOut, which also ends settle(); the recorded
    // failure still fails the test.
    const auto wait = [&](std::chrono::milliseconds timeout) {
        auto waited = connection_->wait_for_change(timeout, wake);
        EXPECT_TRUE(waited) << waited.error().full_text();
        return waited ? *waited : ChangeWait::TimedOut;
    };
    // The calls of one capture step in their order: pointer, drawn rows, window list. The wait is
    // measured against what this step has already seen.
    const auto step = [&] {
        EXPECT_TRUE(connection_->cursor_position());
        EXPECT_TRUE(connection_->fetch_changes(screen_area, false));
        EXPECT_TRUE(connection_->windows());
    };
    // Steps until a short wait finds nothing: the reports of what the test did last may still be coming.
    const auto settle = [&] {
        // One quiet wait is enough to call the screen settled. Twenty rounds with waits of at most
        // 150 ms keep the waiting to about three seconds, after which false makes the caller's
        // ASSERT stop the test.
        for (int i = 0; i < 20; ++i) {
            step();
            if (wait(150ms) == ChangeWait::TimedOut) return true;
        }
        return false;
    };
    const Window target = window(300, 200, 200, 100, {90, 90, 90});
    // Parks the pointer at (1800, 1000), away from the test's windows. The later pointer moves
    // stay clear of them as well, so a move is not mixed with anything a window might do when the
    // pointer enters it.
    client_->park_pointer(1800, 1000);
    step();
    EXPECT_EQ(wait(0ms), ChangeWait::Changed);  // the first wait starts watching the pointer
    ASSERT_TRUE(settle());
    // Much longer than the waits in settle(), to show that a still screen stays quiet and that
    // nothing is merely late.
    EXPECT_EQ(wait(400ms), ChangeWait::TimedOut);

    ::Display* dpy = client_->dpy();
    struct Case {
        const char* what;
        std::function<void()> act;
        ChangeWait expected;
    };
    // Each action runs right after the screen has settled, so it is the only thing that can end
    // the wait that follows.
    const Case cases[] = {
        {"drawing in a window",
         [&] {
             // Setting the background draws nothing by itself; XClearWindow then paints the window
             // with the new colour, and that is the drawing to be noticed.
             XSetWindowBackground(dpy, target, 0x204060);
             XClearWindow(dpy, target);
             XSync(dpy, False);
         },
         ChangeWait::Changed},
        {"another window mapped", [&] { window(1200, 600, 50, 50, {200, 0, 0}); }, ChangeWait::Changed},
        {"a title changed, nothing drawn",
         [&] { client_->set_text(target, "_NET_WM_NAME", client_->atom("UTF8_STRING"), "Another title"); },
         ChangeWait::Changed},
        {"the pointer moved by an input device", [&] { EXPECT_TRUE((*injector)->move_pointer(1700, 900)); },
         ChangeWait::Changed},
        {"the pointer warped over the desktop",
         [&] {
             XWarpPointer(dpy, None, client_->root(), 0, 0, 0, 0, 1750, 950);
             XSync(dpy, False);
         },
         ChangeWait::Changed},
        {"the pointer moved after it was read",
         [&] {
             // Between the step's pointer query and its fetch, which takes the report from the queue.
             EXPECT_TRUE(connection_->cursor_position());
             EXPECT_TRUE((*injector)->move_pointer(1710, 910));
             // Gives the pointer report time to arrive, so that the two calls below can take it
             // off the queue. The position read before the move is then out of date, and the wait
             // must still end although no new event is coming.
             std::this_thread::sleep_for(100ms);
             EXPECT_TRUE(connection_->fetch_changes(screen_area, false));
             EXPECT_TRUE(connection_->windows());
         },
         ChangeWait::Changed},
        {"the wake signal before the wait", [&] { wake.notify(); }, ChangeWait::Woken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(settle());
        c.act();
        // The wait should end long before 20 seconds. The large limit keeps a slow machine from
        // failing the test, and a change that goes unnoticed shows up as TimedOut.
        EXPECT_EQ(wait(20s), c.expected);
    }

    // The wake signal from another thread during the wait; then it is taken.
    ASSERT_TRUE(settle());
    std::thread waker([&] {
        // The delay is there so that the main thread is already inside its wait when the signal
        // comes, unlike the table case where the signal comes first.
        std::this_thread::sleep_for(200ms);
        wake.notify();
    });
    // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
    // ends the whole process.
    EXPECT_EQ(wait(20s), ChangeWait::Woken);
    waker.join();
    // One notify() ends one wait. If the signal stayed set, this wait would report Woken again.
    EXPECT_EQ(wait(200ms), ChangeWait::TimedOut);
}

// ---- Windows

TEST_F(X11DisplayTest, WindowListDescribesAWindow) {
    const Window w = window(400, 300, 320, 200, {40, 40, 40});
    client_->set_class(w, "qvprobe", "QvProbe");
    client_->set_text(w, "_NET_WM_NAME", client_->atom("UTF8_STRING"), "Probe \xE2\x9C\x93 window");
    // The older property holds a different text, so the title check shows that _NET_WM_NAME wins
    // when both are set.
    client_->set_text(w, "WM_NAME", XA_STRING, "Probe (old name)");
    // Xlib takes property values of 32 bits as an array of long, even where long has 64 bits,
    // hence the cast to unsigned long.
    client_->set_cardinals(w, "_NET_WM_PID", XA_CARDINAL, {static_cast<unsigned long>(getpid())});

    auto list = connection_->windows();
    ASSERT_TRUE(list) << list.error().full_text();
    const WindowInfo* info = find_window(*list, w);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->class_name, "QvProbe");
    EXPECT_EQ(info->instance_name, "qvprobe");
    EXPECT_EQ(info->title, "Probe \xE2\x9C\x93 window");
    EXPECT_EQ(info->pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(info->x, 400);
    EXPECT_EQ(info->y, 300);
    EXPECT_EQ(info->width, 320);
    EXPECT_EQ(info->height, 200);
    EXPECT_EQ(info->kind, WindowKind::Normal);
    EXPECT_TRUE(info->visible);
    EXPECT_FALSE(info->minimized);
    EXPECT_FALSE(info->excluded_from_capture);
}

TEST_F(X11DisplayTest, ExcludeMarkIsSetAndClearedOnAnotherClientsWindow) {
    const Window w = window(10, 10, 50, 50, {1, 1, 1});
    ASSERT_TRUE(connection_->set_excluded_from_capture(w, true));

    // Another connection (the desktop app's own, say) sees the mark.
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Reads the property with plain Xlib on the client's connection, so the check does not depend
    // on the display layer's own reading of it. The length of 1 is counted in units of 32 bits.
    ASSERT_EQ(XGetWindowProperty(client_->dpy(), w, client_->atom("_QUORVANE_EXCLUDE_FROM_CAPTURE"), 0, 1, False,
                                 XA_CARDINAL, &type, &format, &count, &after, &data),
              Success);
    // A missing property also gives Success but a count of 0, so the count must be certain before
    // the data is read.
    ASSERT_EQ(count, 1u);
    // Xlib delivers values of 32 bits as an array of long, so the data is read as unsigned long
    // and not as a type of 32 bits. The buffer belongs to the caller and is released with XFree.
    EXPECT_EQ(*reinterpret_cast<unsigned long*>(data), 1u);
    XFree(data);

    auto marked = connection_->windows();
    ASSERT_TRUE(marked);
    ASSERT_NE(find_window(*marked, w), nullptr);
    EXPECT_TRUE(find_window(*marked, w)->excluded_from_capture);

    ASSERT_TRUE(connection_->set_excluded_from_capture(w, false));
    auto cleared = connection_->windows();
    ASSERT_TRUE(cleared);
    // Only the flag in the list is checked, so the test leaves open whether clearing removes the
    // property or sets it to zero.
    EXPECT_FALSE(find_window(*cleared, w)->excluded_from_capture);

    XDestroyWindow(client_->dpy(), w);
    XSync(client_->dpy(), False);
    // w was the only window recorded and is already gone. Left in the list, it would be destroyed
    // again in TearDown, which the server answers with a BadWindow error.
    made_.clear();
    auto gone = connection_->set_excluded_from_capture(w, true);
    ASSERT_FALSE(gone);
    // text() gives only the outer message, so the test does not fix the wording of any cause below
    // it.
    EXPECT_EQ(gone.error().text(), "cannot mark window " + std::to_string(w));
}

// The display and the input injector share the process's X error handling: a refused request fails its
// own call only, not the next one nor another connection to the same server.
TEST_F(X11DisplayTest, AProtocolErrorFailsOnlyItsOwnCall) {
    auto injector = open_input_injector(display_);
    ASSERT_TRUE(injector) << injector.error().full_text();
    // Made through client_ and not through window(), because the test destroys it at once and
    // TearDown must not do so again.
    const Window gone = client_->window(0, 0, 10, 10, {1, 1, 1}, false);
    XDestroyWindow(client_->dpy(), gone);
    XSync(client_->dpy(), False);

    // X reports a refused request later, not when it is sent. This call has to collect its own
    // error before it returns, or the error would surface in a call that did nothing wrong.
    ASSERT_FALSE(connection_->set_excluded_from_capture(gone, true));
    auto moved = (*injector)->move_pointer(7, 9);
    EXPECT_TRUE(moved) << moved.error().full_text();
    auto marked = connection_->set_excluded_from_capture(window(20, 20, 10, 10, {1, 1, 1}), true);
    EXPECT_TRUE(marked) << marked.error().full_text();
    auto position = connection_->cursor_position();
    ASSERT_TRUE(position) << position.error().full_text();
    // The position comes from connection_, while the move was made through the injector. It shows
    // that the move after the refused request really took effect and did not merely report
    // success.
    EXPECT_EQ(position->x, 7);
    EXPECT_EQ(position->y, 9);
}

// Each case sets properties or attributes on a window of its own and then checks the entry that
// windows() gives for it. A new flag can be covered by adding one row.
TEST_F(X11DisplayTest, WindowFlagsComeFromTheirProperties) {
    struct Case {
        const char* what;
        std::function<void(Client&, Window)> set;
        std::function<void(const WindowInfo&)> check;
    };
    // A property of type STRING is Latin-1 while titles are UTF-8, so in the first case the single
    // byte E9 must come out as the two bytes C3 A9.
    const Case cases[] = {
        {"latin-1 WM_NAME only", [](Client& c, Window w) { c.set_text(w, "WM_NAME", XA_STRING, "Caf\xE9"); },
         [](const WindowInfo& i) { EXPECT_EQ(i.title, "Caf\xC3\xA9"); }},
        {"invalid UTF-8 in _NET_WM_NAME",
         [](Client& c, Window w) {
             // The literal is split because a hex escape takes in every hex digit that follows,
             // and "b" is one of them.
             c.set_text(w, "_NET_WM_NAME", c.atom("UTF8_STRING"),
                        "a\xFF"
                        "b");
         },
         [](const WindowInfo& i) {
             // The invalid byte FF is replaced by U+FFFD, which is EF BF BD in UTF-8. The letters
             // on both sides must survive.
             EXPECT_EQ(i.title,
                       "a\xEF\xBF\xBD"
                       "b");
         }},
        {"no name, class or pid", [](Client&, Window) {},
         [](const WindowInfo& i) {
             // Missing properties must give empty strings and a pid of 0, and must not drop the
             // window from the list or fail the call.
             EXPECT_EQ(i.title, "");
             EXPECT_EQ(i.class_name, "");
             EXPECT_EQ(i.pid, 0u);
         }},
        {"iconified through WM_STATE",
         [](Client& c, Window w) {
             // WM_STATE is a property whose type has the same name. It holds two values, the state
             // and the icon window, and 0 means there is no icon window.
             c.set_cardinals(w, "WM_STATE", c.atom("WM_STATE"), {IconicState, 0});
         },
         [](const WindowInfo& i) { EXPECT_TRUE(i.minimized); }},
        {"hidden through _NET_WM_STATE",
         [](Client& c, Window w) {
             // The hidden state is put second on purpose: a reader that looks only at the first
             // atom would miss it.
             c.set_cardinals(w, "_NET_WM_STATE", XA_ATOM,
                             {c.atom("_NET_WM_STATE_ABOVE"), c.atom("_NET_WM_STATE_HIDDEN")});
         },
         [](const WindowInfo& i) { EXPECT_TRUE(i.minimized); }},
        {"normal WM_STATE",
         [](Client& c, Window w) {
             c.set_cardinals(w, "WM_STATE", c.atom("WM_STATE"), {NormalState, 0});
         },
         [](const WindowInfo& i) { EXPECT_FALSE(i.minimized); }},
        {"dock",
         [](Client& c, Window w) {
             c.set_cardinals(w, "_NET_WM_WINDOW_TYPE", XA_ATOM, {c.atom("_NET_WM_WINDOW_TYPE_DOCK")});
         },
         [](const WindowInfo& i) { EXPECT_EQ(i.kind, WindowKind::Dock); }},
        {"desktop",
         [](Client& c, Window w) {
             c.set_cardinals(w, "_NET_WM_WINDOW_TYPE", XA_ATOM, {c.atom("_NET_WM_WINDOW_TYPE_DESKTOP")});
         },
         [](const WindowInfo& i) { EXPECT_EQ(i.kind, WindowKind::Desktop); }},
        {"unknown type, then utility",
         [](Client& c, Window w) {
             // The types are listed in order of preference, so an unknown one must be passed over
             // and the next known one used. Utility windows count as Tool.
             c.set_cardinals(w, "_NET_WM_WINDOW_TYPE", XA_ATOM,
                             {c.atom("_QV_UNKNOWN_TYPE"), c.atom("_NET_WM_WINDOW_TYPE_UTILITY")});
         },
         [](const WindowInfo& i) { EXPECT_EQ(i.kind, WindowKind::Tool); }},
        {"dialog",
         [](Client& c, Window w) {
             c.set_cardinals(w, "_NET_WM_WINDOW_TYPE", XA_ATOM, {c.atom("_NET_WM_WINDOW_TYPE_DIALOG")});
         },
         [](const WindowInfo& i) { EXPECT_EQ(i.kind, WindowKind::Normal); }},
        {"override-redirect",
         [](Client& c, Window w) {
             // Override-redirect is a window attribute and not a property. Without any window type
             // set, it alone must make the window a Tool.
             XSetWindowAttributes a{};
             a.override_redirect = True;
             XChangeWindowAttributes(c.dpy(), w, CWOverrideRedirect, &a);
             XSync(c.dpy(), False);
         },
         [](const WindowInfo& i) { EXPECT_EQ(i.kind, WindowKind::Tool); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The windows of earlier cases stay on the screen until TearDown, all at the same place.
        // The entry is looked up by id, so they do not disturb the check.
        const Window w = window(20, 20, 30, 30, {5, 5, 5});
        c.set(*client_, w);
        auto list = connection_->windows();
        ASSERT_TRUE(list) << list.error().full_text();
        const WindowInfo* info = find_window(*list, w);
        ASSERT_NE(info, nullptr);
        c.check(*info);
    }
}

TEST_F(X11DisplayTest, WindowsComeTopmostFirstAndUnmappedOnesAreFlagged) {
    // X puts a new window above its siblings, so the order of creation gives the stacking order:
    // lower, upper, then the unmapped one.
    const Window lower = window(100, 100, 50, 50, {1, 0, 0});
    const Window upper = window(120, 120, 50, 50, {0, 1, 0});
    const Window hidden = window(140, 140, 50, 50, {0, 0, 1}, false);

    auto list = connection_->windows();
    ASSERT_TRUE(list);
    // Must come first: -1 for a window that is not listed would make the comparison below
    // meaningless.
    ASSERT_GE(position_of(*list, lower), 0);
    EXPECT_LT(position_of(*list, upper), position_of(*list, lower));
    ASSERT_NE(find_window(*list, hidden), nullptr);
    EXPECT_FALSE(find_window(*list, hidden)->visible);
    EXPECT_TRUE(find_window(*list, upper)->visible);

    // Changes only the stacking, so the second list must reflect the new order and not the order
    // of creation.
    XRaiseWindow(client_->dpy(), lower);
    XSync(client_->dpy(), False);
    auto raised = connection_->windows();
    ASSERT_TRUE(raised);
    EXPECT_LT(position_of(*raised, lower), position_of(*raised, upper));
}

TEST_F(X11DisplayTest, ClientInsideAFrameIsListedWithItsOwnRectangle) {
    // What a window manager without EWMH leaves: a frame on the root, the client inside with WM_STATE.
    const Window frame = window(200, 150, 300, 220, {60, 60, 60});
    // Created inside the frame through client_, so it is not in made_. It goes away with its
    // parent, as X destroys the children along with a window.
    const Window client = client_->window(4, 20, 292, 196, {70, 70, 70}, true, frame);
    client_->set_cardinals(client, "WM_STATE", client_->atom("WM_STATE"), {NormalState, 0});
    client_->set_class(client, "framed", "Framed");

    auto list = connection_->windows();
    ASSERT_TRUE(list);
    // The frame must not appear beside its client, or one window on the screen would be listed
    // twice.
    EXPECT_EQ(find_window(*list, frame), nullptr);
    const WindowInfo* info = find_window(*list, client);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->class_name, "Framed");
    // X gives the client's position relative to its frame, so it must be converted to the screen:
    // 200 + 4 = 204 and 150 + 20 = 170. The size stays the client's own, not the frame's 300x220.
    EXPECT_EQ(info->x, 204);
    EXPECT_EQ(info->y, 170);
    EXPECT_EQ(info->width, 292);
    EXPECT_EQ(info->height, 196);
}

// Needs a server of its own, because it writes window manager properties on the root window, which
// would change the window list for every other client of that server.
TEST(X11DisplayWindows, WindowManagersStackingListIsUsedWhileItsCheckWindowLives) {
    auto server = XvfbServer::start();
    ASSERT_TRUE(server) << server.error().full_text();
    Client c((*server)->display());
    ASSERT_NE(c.dpy(), nullptr);
    const Window a = c.window(10, 10, 20, 20, {1, 1, 1});
    const Window b = c.window(15, 15, 20, 20, {2, 2, 2});
    const Window not_managed = c.window(50, 50, 20, 20, {3, 3, 3});
    const Window check = c.window(0, 0, 1, 1, {0, 0, 0}, false);
    // This is how EWMH shows that a window manager is alive: the root names a check window, and
    // that window carries the same property pointing to itself. A destroyed check window cannot
    // answer, even though the root's property remains.
    c.set_cardinals(check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {check});
    c.set_cardinals(c.root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {check});
    // Bottom to top: b under a, whatever the server's own order.
    c.set_cardinals(c.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, {b, a});

    auto connection = open_or_fail((*server)->display());
    ASSERT_TRUE(connection);
    auto managed = connection->windows();
    ASSERT_TRUE(managed);
    // Only the two windows in the stacking list may appear; the unmanaged window and the check
    // window are left out. The property runs from bottom to top and the result from the top down.
    // As b was created after a, the server's own order would put b first, so a in front can only
    // come from the property.
    ASSERT_EQ(managed->size(), 2u);
    EXPECT_EQ((*managed)[0].id, a);
    EXPECT_EQ((*managed)[1].id, b);

    // The window manager is gone: its leftover list is ignored.
    XDestroyWindow(c.dpy(), check);
    XSync(c.dpy(), False);
    auto all = connection->windows();
    ASSERT_TRUE(all);
    // Without a living window manager the server's own window tree counts again. The unmanaged
    // window is back, and it stands before b because it was created later.
    EXPECT_NE(find_window(*all, not_managed), nullptr);
    EXPECT_LT(position_of(*all, not_managed), position_of(*all, b));
}

// One line per window with every field, for comparing whole lists.
std::string describe_all(const std::vector<WindowInfo>& list) {
    // The list order is part of the text, so a difference in stacking shows up as well as a
    // difference in a field. A field added to WindowInfo has to be added here too, or the
    // comparisons will not notice it.
    std::string out;
    for (const WindowInfo& w : list) {
        out += std::to_string(w.id) + " '" + w.class_name + "' '" + w.instance_name + "' '" + w.title + "' pid " +
               std::to_string(w.pid) + " " + std::to_string(w.width) + "x" + std::to_string(w.height) + "+" +
               std::to_string(w.x) + "+" + std::to_string(w.y) + " kind " + std::to_string(static_cast<int>(w.kind)) +
               (w.visible ? " visible" : " hidden") + (w.minimized ? " minimized" : "") +
               (w.excluded_from_capture ? " excluded" : "") + "\n";
    }
    return out;
}

// The connection that captures keeps its window list between steps while the server reports no change;
// after every change another program makes, its list must equal what a new connection reads.
TEST(X11DisplayWindows, KeptListFollowsEveryChangeOfAnotherProgram) {
    auto server = XvfbServer::start();
    ASSERT_TRUE(server) << server.error().full_text();
    Client c((*server)->display());
    ASSERT_NE(c.dpy(), nullptr);
    // Opened before any of the windows exist, and used for the whole test. Whatever it lists later
    // must have been learned while it was running.
    auto kept = open_or_fail((*server)->display());
    ASSERT_TRUE(kept);

    const Window frame = c.window(200, 150, 300, 220, {60, 60, 60});
    const Window client = c.window(4, 20, 292, 196, {70, 70, 70}, true, frame);
    c.set_cardinals(client, "WM_STATE", c.atom("WM_STATE"), {NormalState, 0});
    const Window other = c.window(10, 10, 40, 40, {1, 2, 3});
    const Window check = c.window(0, 0, 1, 1, {0, 0, 0}, false);

    struct Change {
        const char* what;
        std::function<void()> make;
    };
    Display* d = c.dpy();
    // The changes add up and their order matters. For example, the stacking list can only change
    // after the window manager has appeared, and the client must be back in its frame before that
    // frame moves as the managed client's.
    const Change changes[] = {
        {"nothing", [] {}},
        {"the frame moves", [&] { XMoveWindow(d, frame, 260, 170); }},
        {"the client moves and grows inside its frame", [&] { XMoveResizeWindow(d, client, 8, 24, 280, 180); }},
        {"the client is renamed",
         [&] { c.set_text(client, "_NET_WM_NAME", c.atom("UTF8_STRING"), "Passwords - private"); }},
        {"the client's class is set", [&] { c.set_class(client, "vault", "Vault"); }},
        {"the client is iconified",
         [&] {
             c.set_cardinals(client, "WM_STATE", c.atom("WM_STATE"), {IconicState, 0});
         }},
        {"the client is hidden",
         [&] { c.set_cardinals(client, "_NET_WM_STATE", XA_ATOM, {c.atom("_NET_WM_STATE_HIDDEN")}); }},
        {"the client is marked excluded",
         [&] { c.set_cardinals(client, "_QUORVANE_EXCLUDE_FROM_CAPTURE", XA_CARDINAL, {1}); }},
        {"the client's pid is set", [&] { c.set_cardinals(client, "_NET_WM_PID", XA_CARDINAL, {4242}); }},
        {"the frame is unmapped", [&] { XUnmapWindow(d, frame); }},
        {"the frame is mapped again", [&] { XMapWindow(d, frame); }},
        {"the frame is lowered below the other window", [&] { XLowerWindow(d, frame); }},
        {"a window inside the other window gets WM_STATE",
         [&] {
             // Gives the other window a child with WM_STATE, so that a window listed by itself
             // until now begins to look like a frame around a client.
             const Window inner = c.window(2, 2, 20, 20, {9, 9, 9}, true, other);
             c.set_cardinals(inner, "WM_STATE", c.atom("WM_STATE"), {NormalState, 0});
         }},
        {"the client leaves its frame", [&] { XReparentWindow(d, client, c.root(), 30, 40); }},
        {"the client goes back into its frame", [&] { XReparentWindow(d, client, frame, 4, 20); }},
        {"a window manager appears with its stacking list",
         [&] {
             // The root's pointer to the check window is written last, so the stacking list is
             // already in place when the window manager can first be recognised.
             c.set_cardinals(check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {check});
             c.set_cardinals(c.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, {other, client});
             c.set_cardinals(c.root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {check});
         }},
        {"the managed client's frame moves", [&] { XMoveWindow(d, frame, 300, 200); }},
        {"the managed client is renamed", [&] { c.set_text(client, "WM_NAME", XA_STRING, "Mail"); }},
        {"the stacking list changes",
         [&] {
             c.set_cardinals(c.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, {client, other});
         }},
        {"the window manager's check window goes", [&] { XDestroyWindow(d, check); }},
        {"a new window appears",
         [&] {
             c.window(500, 500, 60, 60, {4, 4, 4});
         }},
        {"the frame is destroyed", [&] { XDestroyWindow(d, frame); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        // After this the server has carried out the change and sent its events. They reach the
        // kept connection ahead of the reply to any later request, so the list read next has no
        // excuse for being out of date.
        XSync(d, False);
        auto listed = kept->windows();
        ASSERT_TRUE(listed) << listed.error().full_text();
        // A new connection has no list to fall back on and must read everything from the server,
        // so its answer serves as the reference.
        auto fresh = open_or_fail((*server)->display());
        ASSERT_TRUE(fresh);
        auto truth = fresh->windows();
        ASSERT_TRUE(truth) << truth.error().full_text();
        EXPECT_EQ(describe_all(*listed), describe_all(*truth));
    }
}

// ---- Application names

// The window list as capture steps read it: the pointer, the rows drawn, then the windows. After a
// step that found nothing drawn the list is read without waiting for the server; a change that draws
// is still in the list of the step that sees its drawing, and one that draws nothing soon after.
TEST(X11DisplayWindows, ListAfterAStillStepFollowsChangesOfAnotherProgram) {
    auto server = XvfbServer::start();
    ASSERT_TRUE(server) << server.error().full_text();
    Client c((*server)->display());
    ASSERT_NE(c.dpy(), nullptr);
    auto kept = open_or_fail((*server)->display());
    ASSERT_TRUE(kept);
    auto monitors = kept->monitors();
    ASSERT_TRUE(monitors && !monitors->empty());
    const Monitor screen = monitors->front();
    Display* d = c.dpy();
    const Window a = c.window(100, 100, 200, 150, {60, 60, 60});
    const Window b = c.window(600, 400, 120, 90, {80, 20, 20});
    XSync(d, False);

    struct Step {
        RowRange drawn;
        std::vector<WindowInfo> windows;
    };
    // A failed call is recorded and leaves its field at the default, so the step always returns a
    // value for the checks that follow.
    const auto step = [&] {
        Step out;
        EXPECT_TRUE(kept->cursor_position());
        auto rows = kept->fetch_changes(screen, false);
        EXPECT_TRUE(rows) << rows.error().full_text();
        if (rows) out.drawn = *rows;
        auto listed = kept->windows();
        EXPECT_TRUE(listed) << listed.error().full_text();
        if (listed) out.windows = std::move(*listed);
        return out;
    };
    const auto truth = [&] {
        auto fresh = open_or_fail((*server)->display());
        if (!fresh) return std::string("no display");
        auto listed = fresh->windows();
        EXPECT_TRUE(listed) << listed.error().full_text();
        return listed ? describe_all(*listed) : std::string();
    };
    // The first fetch reports the whole screen. It is done here so that the first still step in
    // the loop can find nothing drawn.
    step();

    struct Change {
        const char* what;
        // Says whether the change alters pixels. It decides between the strict check, where the
        // same step must already list the change, and the one that allows a short delay.
        bool draws;
        std::function<void()> make;
    };
    // The hidden state only sets a property and the window stays on the screen, so that case draws
    // nothing, and destroying the same window afterwards does draw.
    const Change changes[] = {
        {"a window moves", true, [&] { XMoveWindow(d, a, 140, 120); }},
        {"a new window appears", true,
         [&] {
             c.window(900, 700, 60, 60, {4, 4, 4});
         }},
        {"a window is unmapped", true, [&] { XUnmapWindow(d, b); }},
        {"it is mapped again", true, [&] { XMapWindow(d, b); }},
        {"a window is renamed", false, [&] { c.set_text(a, "_NET_WM_NAME", c.atom("UTF8_STRING"), "Vault"); }},
        {"a window is marked excluded", false,
         [&] { c.set_cardinals(b, "_QUORVANE_EXCLUDE_FROM_CAPTURE", XA_CARDINAL, {1}); }},
        {"a window is hidden", false,
         [&] { c.set_cardinals(a, "_NET_WM_STATE", XA_ATOM, {c.atom("_NET_WM_STATE_HIDDEN")}); }},
        {"a window is destroyed", true, [&] { XDestroyWindow(d, a); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        // A still step first, so the next one starts from a list read without a round trip.
        const Step before = step();
        EXPECT_TRUE(before.drawn.empty());
        change.make();
        XSync(d, False);
        // The reference is read after the change and before the next step, on a connection of its
        // own, so it does not feed the kept connection anything.
        const std::string expected = truth();
        Step after = step();
        if (change.draws) {
            EXPECT_FALSE(after.drawn.empty());
            EXPECT_EQ(describe_all(after.windows), expected);
            continue;
        }
        // Nothing drawn: the report of the change is taken when it is in, well before the list would be
        // read again anyway (once a second).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
        // The 900 ms limit stays below the reread once a second, so a list that comes right only
        // through that reread does not pass in time. Each round is a full step, because a step is
        // what takes in the reports.
        while (describe_all(after.windows) != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            after = step();
        }
        // Checked again after the loop, since the loop also ends when the time is up.
        EXPECT_EQ(describe_all(after.windows), expected);
    }
}

// The expected name is that of the test program itself, so renaming the executable breaks this
// test. A pid of 0, which the window list gives for a window without one, and a pid without a
// process both give an empty name instead of an error.
TEST(AppNameOfProcess, NamesTheExecutable) {
    EXPECT_EQ(app_name_of_process(static_cast<std::uint32_t>(getpid())), "platform_tests");
    EXPECT_EQ(app_name_of_process(0), "");
    EXPECT_EQ(app_name_of_process(0x7FFFFFF0), "");  // above any pid the kernel hands out
}

}  // namespace
}  // namespace qv::testing
