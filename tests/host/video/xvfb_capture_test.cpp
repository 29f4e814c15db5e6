// The capture step and the pipelines against real Xvfb servers. Windows are made by a second X client
// (the test's own Xlib connection), as another application's windows would be.
// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "host/video/capture.hpp"
#include "host/video/h264_pipeline.hpp"
#include "host/video/jpeg_pipeline.hpp"
#include "host/video/monitors.hpp"
#include "tests/support/fake_display.hpp"
#include "tests/support/x_client.hpp"
#include "tests/support/xvfb_server.hpp"
#include "tests/support/video_decode.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

using Client = XClient;

// Takes coordinates relative to the captured monitor, which must lie inside the picture, and drops
// the fourth byte. With a stride of 1280, pixel (20, 30) starts at byte 30 * 1280 + 20 * 4 =
// 38480.
Rgb pixel(const CapturedFrame& f, int x, int y) {
    const std::uint8_t* p = &f.pixels[static_cast<std::size_t>(y) * f.stride + static_cast<std::size_t>(x) * 4];
    return {p[0], p[1], p[2]};
}

// Every test gets a server of its own with two connections to it: client draws and connection
// captures. Members are destroyed in reverse order, so both connections close before the server
// goes. If an assertion in SetUp fails, GoogleTest does not run the test body.
class XvfbCaptureTest : public ::testing::Test {
protected:
    TempHome home;  // default settings: safe view, built-in private applications
    ScopedEnv pattern{"QV_TEST_PATTERN", nullptr};
    std::unique_ptr<XvfbServer> server;
    std::unique_ptr<Client> client;
    std::unique_ptr<platform::DisplayConnection> connection;

    void SetUp() override {
        auto started = XvfbServer::start();
        ASSERT_TRUE(started) << started.error().full_text();
        server = std::move(*started);
        client = std::make_unique<Client>(server->display());
        ASSERT_NE(client->dpy(), nullptr);
        // The pointer is part of a captured picture, so it is kept in the bottom right corner,
        // away from the pixels the tests look at.
        client->park_pointer(1900, 1060);
        auto opened = platform::open_display(server->display());
        ASSERT_TRUE(opened) << opened.error().full_text();
        connection = std::move(*opened);
    }

    // Null means either an unchanged screen or an error, and the error has already been recorded
    // as a failure. The state must be the same object from step to step, since the comparison with
    // the last picture rests on it.
    std::shared_ptr<const CapturedFrame> step(CaptureState& state) {
        auto r = capture_with_privacy_mask(state, connection.get());
        EXPECT_TRUE(r) << (r ? "" : r.error().full_text());
        return r ? *r : nullptr;
    }
};

TEST_F(XvfbCaptureTest, WindowsAreCapturedPrivateOnesArePaintedOverAndAStaticScreenIsUnchanged) {
    client->window(100, 100, 200, 150, {200, 10, 20});
    // This window's class is among the built-in private applications, so its area has to be
    // painted over; the first window stays visible.
    client->set_class(client->window(500, 100, 200, 150, {10, 200, 20}), "probe", "KeePassXC");
    CaptureState state;
    auto picture = step(state);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1920u);
    EXPECT_EQ(picture->height, 1080u);
    EXPECT_EQ(pixel(*picture, 100, 100), (Rgb{200, 10, 20}));
    // The window covers x 100 to 299 and y 100 to 249, so this is its last pixel and x 300 the
    // first one outside. The mask is checked at the same corners, to show that it covers the whole
    // window and nothing beside it.
    EXPECT_EQ(pixel(*picture, 299, 249), (Rgb{200, 10, 20}));
    EXPECT_NE(pixel(*picture, 300, 100), (Rgb{200, 10, 20}));
    EXPECT_EQ(pixel(*picture, 500, 100), (Rgb{24, 24, 28}));
    EXPECT_EQ(pixel(*picture, 699, 249), (Rgb{24, 24, 28}));
    EXPECT_NE(pixel(*picture, 700, 100), (Rgb{24, 24, 28}));

    // Called directly and not through step, which returns null for an error as well: here the call
    // must succeed and the picture inside be null.
    auto again = capture_with_privacy_mask(state, connection.get());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);  // nothing moved
}

TEST_F(XvfbCaptureTest, TwoVirtualMonitorsAreListedAndTheChosenOneIsCapturedThroughThePipelines) {
    client->add_monitor("qv-small", 960, 320, 240, false);
    client->add_monitor("qv-main", 0, 960, 1080, true);
    // The small monitor begins at x 960, so this window lies 20 pixels inside it and is found at
    // (20, 30) in the captured picture, reaching to (59, 69).
    client->window(960 + 20, 30, 40, 40, {30, 60, 200});

    const auto monitors = list_monitors(connection.get());
    ASSERT_EQ(monitors.size(), 2u);
    // Looked up by name, so the test does not depend on the order in which the monitors are
    // listed.
    const auto small = std::find_if(monitors.begin(), monitors.end(), [](auto& m) { return m.name == "qv-small"; });
    ASSERT_NE(small, monitors.end());
    EXPECT_EQ(small->x, 960);
    EXPECT_EQ(small->width, 320u);
    EXPECT_EQ(small->height, 240u);
    // Picks the monitor that is not primary, so a capture that ignored the choice would come out
    // 960x1080.
    ASSERT_TRUE(select_monitor(small->id, connection.get()));
    EXPECT_EQ(monitors_message(false, connection.get())["current"], small->id);

    CaptureState state;
    auto picture = step(state);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 320u);
    EXPECT_EQ(picture->height, 240u);
    EXPECT_EQ(pixel(*picture, 20, 30), (Rgb{30, 60, 200}));
    EXPECT_EQ(pixel(*picture, 59, 69), (Rgb{30, 60, 200}));
    EXPECT_NE(pixel(*picture, 60, 30), (Rgb{30, 60, 200}));

    // The pipelines capture on their own thread's connection to $DISPLAY.
    ScopedEnv display("DISPLAY", server->display().c_str());
    FrameSender h264(kH264ChannelCapacity);
    auto h264_rx = h264.subscribe();
    H264Pipeline h264_pipeline(h264);
    h264_pipeline.run_cycle();
    auto encoded = h264_rx.try_recv().item;
    ASSERT_TRUE(encoded);
    EXPECT_TRUE(encoded->key);
    EXPECT_EQ(encoded->width, 320u);
    H264Decoder decoder;
    EXPECT_EQ(decoder.decode(encoded->data), (DecodedSize{320, 240}));

    FrameSender jpeg(kJpegChannelCapacity);
    auto jpeg_rx = jpeg.subscribe();
    JpegPipeline jpeg_pipeline(jpeg);
    jpeg_pipeline.run_cycle();
    auto file = jpeg_rx.try_recv().item;
    ASSERT_TRUE(file);
    const auto header = read_jpeg(file->data);
    EXPECT_TRUE(header.decodes);
    EXPECT_EQ(header.width, 320);
    EXPECT_EQ(header.height, 240);
}

// Both pipelines as the host runs them on a still screen: each captures again only when the display
// reports something that may change the picture, and still answers at once a change on the screen, a
// key picture (or refresh) asked for and a new viewer.
TEST_F(XvfbCaptureTest, AStillScreenIsCapturedAgainOnlyWhenSomethingMayHaveChanged) {
    using namespace std::chrono_literals;
    const Window w = client->window(100, 100, 200, 150, {200, 10, 20});
    platform::DisplayConnection* display = connection.get();
    // Counted in the pipeline's thread and read in the test's.
    std::atomic<int> captures{0};
    // Only one pipeline runs at a time, and the test draws through its own client, so this
    // connection is used by one thread at a time.
    const CaptureFunction capture = [&captures, display](CaptureState& state) {
        ++captures;
        return capture_with_privacy_mask(state, display);
    };
    const ChangeWaitFunction wait = [display](std::chrono::milliseconds timeout, platform::WakeSignal& wake) {
        return wait_for_screen_change(timeout, wake, display);
    };
    // request refers to the process-wide flag itself, so storing to it reaches the running
    // pipeline. start returns a jthread, whose destructor asks for a stop and joins.
    struct Case {
        const char* what;
        std::size_t capacity;
        RequestFlag& request;
        std::function<std::jthread(FrameSender)> start;
        std::function<bool(const std::vector<std::uint8_t>&)> decodes;
    };
    // Kept across the whole H.264 case, because the picture sent after a change need not be a key
    // picture and may build on earlier ones.
    H264Decoder decoder;
    const Case cases[] = {
        {"H.264", kH264ChannelCapacity, h264_keyframe_request,
         [&](FrameSender sender) {
             // The sender is copied into the thread, while capture and wait are held by reference.
             // They are declared outside the loop, and the thread is joined at the end of each
             // turn, so they outlive it.
             return std::jthread([sender, &capture, &wait](std::stop_token stop) {
                 H264Pipeline(sender, capture, wait).run(stop);
             });
         },
         [&decoder](const std::vector<std::uint8_t>& data) { return decoder.decode(data).has_value(); }},
        {"JPEG", kJpegChannelCapacity, jpeg_refresh_request,
         [&](FrameSender sender) {
             return std::jthread([sender, &capture, &wait](std::stop_token stop) {
                 JpegPipeline(sender, capture, wait).run(stop);
             });
         },
         [](const std::vector<std::uint8_t>& data) { return read_jpeg(data).decodes; }},
    };
    // Tries every 5 milliseconds for up to a minute and returns null when time runs out. A status
    // other than Item only leads to another try.
    const auto next = [](FrameReceiver& receiver) -> std::shared_ptr<const EncodedFrame> {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            auto got = receiver.try_recv();
            if (got.status == common::BroadcastStatus::Item) return got.item;
            std::this_thread::sleep_for(5ms);
        }
        return nullptr;
    };
    // Empties the receiver without waiting and counts every result that is not Empty, not just
    // pictures, so 0 means that nothing at all had arrived.
    const auto drain = [](FrameReceiver& receiver) {
        int n = 0;
        for (auto got = receiver.try_recv(); got.status != common::BroadcastStatus::Empty; got = receiver.try_recv()) {
            ++n;
        }
        return n;
    };
    unsigned long colour = 0x1050f0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameSender sender(c.capacity);
        auto rx = sender.subscribe();
        std::jthread running = c.start(sender);

        auto first = next(rx);
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->key);
        EXPECT_TRUE(c.decodes(first->data));
        // Still for two seconds: at the frame rate it would capture 20 to 60 times.
        std::this_thread::sleep_for(1s);
        // Pictures that follow the start are thrown away here, so that they do not count against
        // the still period.
        drain(rx);
        const int before = captures.load();
        std::this_thread::sleep_for(2s);
        // A few captures are tolerated, but none of them may lead to a picture, which the next
        // check shows.
        EXPECT_LE(captures.load() - before, 6);
        EXPECT_EQ(drain(rx), 0);

        XSetWindowBackground(client->dpy(), w, colour);
        // Setting the background draws nothing by itself; clearing the window paints it. XSync
        // then waits until the server has done both.
        XClearWindow(client->dpy(), w);
        XSync(client->dpy(), False);
        // Inverts the colour, 0x1050f0 to 0xefaf0f. The window keeps its colour between the cases,
        // so painting the same one again would change nothing for the second pipeline.
        colour ^= 0xffffff;
        auto changed = next(rx);
        ASSERT_TRUE(changed);
        EXPECT_TRUE(c.decodes(changed->data));

        std::this_thread::sleep_for(500ms);
        // Whatever still followed the colour change is removed, so the next picture can be taken
        // as the answer to the request.
        drain(rx);
        c.request.store(true);
        auto asked = next(rx);
        ASSERT_TRUE(asked);
        EXPECT_TRUE(asked->key);

        std::this_thread::sleep_for(500ms);
        // No flag is set and nothing is drawn: the subscription alone has to bring a key picture,
        // without which a new viewer of a still screen would see nothing.
        auto second_viewer = sender.subscribe();
        auto welcome = next(second_viewer);
        ASSERT_TRUE(welcome);
        EXPECT_TRUE(welcome->key);
    }
}

// The display's own connection passed through, except that every capture step grabs every row: the
// capture step as it is without reports of drawing.
class WholeGrabs final : public platform::DisplayConnection {
public:
    // Keeps a reference and does not own the connection, which must outlive this object. Functions
    // of the interface not overridden here keep their base behaviour, and that is what leaves out
    // the reports of drawing.
    explicit WholeGrabs(platform::DisplayConnection& inner) : inner_(inner) {}
    common::Expected<std::vector<platform::Monitor>> monitors() override { return inner_.monitors(); }
    common::Expected<void> capture(const platform::Monitor& m, std::span<std::uint8_t> rgba) override {
        return inner_.capture(m, rgba);
    }
    common::Expected<platform::Point> cursor_position() override { return inner_.cursor_position(); }
    common::Expected<std::vector<platform::WindowInfo>> windows() override { return inner_.windows(); }
    common::Expected<void> set_excluded_from_capture(std::uint64_t w, bool e) override {
        return inner_.set_excluded_from_capture(w, e);
    }

private:
    platform::DisplayConnection& inner_;
};

// On a scripted desktop, the step that fetches only what was drawn gives the same answers, the same
// pictures and the same fingerprints as the step that grabs the whole screen every time.
TEST_F(XvfbCaptureTest, ReportedDrawingGivesTheSamePicturesAsWholeGrabs) {
    client->set_class(client->window(1200, 600, 200, 150, {10, 200, 20}), "probe", "KeePassXC");
    // Each capture step has its own connection and its own state, so neither can profit from what
    // the other has already fetched.
    auto second = platform::open_display(server->display());
    ASSERT_TRUE(second) << second.error().full_text();
    WholeGrabs whole(**second);
    CaptureState tracked_state;
    CaptureState whole_state;
    Window a = 0;
    // The order matters: a is set by the window step, and the later steps move, redraw and unmap
    // that window. A move changes two areas, the one left and the one entered, and the second move
    // brings the window under the pointer at (600, 400). Redrawing alike clears the whole window
    // to the colour it already has, so drawing is reported although no pixel changes.
    const std::vector<std::pair<const char*, std::function<void()>>> script = {
        {"start", [] {}},
        {"nothing", [] {}},
        {"window",
         [&] {
             a = client->window(100, 100, 300, 200, {200, 10, 20});
         }},
        {"moved", [&] { XMoveWindow(client->dpy(), a, 140, 700); }},
        {"redrawn alike", [&] { XClearArea(client->dpy(), a, 0, 0, 0, 0, False); }},
        {"pointer", [&] { client->park_pointer(600, 400); }},
        {"pointer again", [&] { client->park_pointer(600, 400); }},
        {"moved again", [&] { XMoveWindow(client->dpy(), a, 500, 300); }},
        {"unmapped", [&] { XUnmapWindow(client->dpy(), a); }},
        {"nothing at the end", [] {}},
    };
    int unchanged = 0;
    for (const auto& [what, act] : script) {
        act();
        // The server must have carried out the step before either capture, or the two could see
        // different screens.
        XSync(client->dpy(), False);
        auto tracked = capture_with_privacy_mask(tracked_state, connection.get());
        auto grabbed = capture_with_privacy_mask(whole_state, &whole);
        ASSERT_TRUE(tracked) << what << ": " << tracked.error().full_text();
        ASSERT_TRUE(grabbed) << what << ": " << grabbed.error().full_text();
        // Both must agree on whether anything changed before the pictures are compared, as the
        // code below dereferences both.
        ASSERT_EQ(*tracked == nullptr, *grabbed == nullptr) << what;
        unchanged += *tracked == nullptr;
        if (*tracked) {
            // Compared inside EXPECT_TRUE, so that a mismatch names the step and does not print
            // the contents of two pictures.
            EXPECT_TRUE((*tracked)->pixels == (*grabbed)->pixels) << what;
        }
        // Checked after unchanged steps too, since a fingerprint that drifted there would give a
        // wrong answer in a later step.
        EXPECT_EQ(tracked_state.last_hash, whole_state.last_hash) << what;
    }
    // Guards against two steps that agree but are both wrong: of the ten, the other six must each
    // have given a picture.
    EXPECT_EQ(unchanged, 4);  // nothing, redrawn alike, pointer again, nothing at the end
}

}  // namespace
}  // namespace qv::testing
