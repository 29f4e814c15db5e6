// Sending from the viewer window: compact JSON, key events, shortcut sequences, and what happens when the
// session's queue is full.
#include "tests/support/viewer_frame_fixture.hpp"

#include "app/viewer/outgoing.hpp"
#include "common/thread_wait.hpp"

namespace qv::testing {
namespace {

using app::ModifierState;
using common::KeyCode;
using common::NamedKey;

// Both ends of one queue: the tests send through port and play the session's writer by reading
// from receiver as text.
struct Port {
    Port() {
        auto [tx, rx] = app::make_outgoing_queue();
        port = app::make_outgoing_port(std::move(tx));
        receiver.emplace(std::move(rx));
    }
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        for (;;) {
            auto r = receiver->try_recv();
            if (r.status != common::QueueStatus::Item) break;
            out.push_back(describe(*r.item));
        }
        return out;
    }
    // Takes one message, waiting up to 10 s for it.
    std::optional<std::string> take() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            auto r = receiver->try_recv();
            if (r.status == common::QueueStatus::Item) return describe(*r.item);
            // Wakes when the queue is ready or after 100 ms. Either way the loop tries again, so
            // an early wake-up does no harm.
            common::wait_ready_until(*receiver, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }
    void fill() {
        for (std::size_t i = 0; i < app::kOutgoingCapacity; ++i) {
            // describe() shows an Ack as "other", which lets the tests tell this filling from the
            // key events and JSON they check.
            ASSERT_TRUE(port->offer(common::WireMsg{common::wire::Ack{i}}));
        }
    }
    app::OutgoingHandle port;
    std::optional<app::OutgoingReceiver> receiver;
};

TEST(SendJson, WritesCompactTextWithKeysInByteOrder) {
    Port p;
    app::send_json(p.port.get(), {{"t", "monitor"}, {"i", 2}});
    app::send_json(p.port.get(), {{"t", "clip"}, {"text", "caf\u00e9 \"quoted\"\n"}});
    // Without a port the call does nothing, so the drain below finds two messages.
    app::send_json(nullptr, {{"t", "bye"}});
    // The accented letter stays as it is; quote and line break are escaped.
    EXPECT_EQ(p.drain(), (std::vector<std::string>{R"(json {"i":2,"t":"monitor"})",
                                                   "json {\"t\":\"clip\",\"text\":\"caf\u00e9 \\\"quoted\\\"\\n\"}"}));
}

TEST(SendShortcut, SequencesFollowTheRemoteSystemAndTheHeldModifiers) {
    struct Case {
        bool mac;
        ModifierState held;
        std::vector<std::string> expected;
    };
    // A held modifier that is the right one is used as it stands. A held wrong one is released
    // first, so the remote doesn't see both together, and pressed again at the end because the
    // user still holds it.
    const Case cases[] = {
        {false, {}, {"key Ctrl down", "key 'v' down", "key 'v' up", "key Ctrl up"}},
        {false, {.ctrl = true}, {"key 'v' down", "key 'v' up"}},
        {false,
         {.meta = true},
         {"key Meta up", "key Ctrl down", "key 'v' down", "key 'v' up", "key Ctrl up", "key Meta down"}},
        {true,
         {.ctrl = true},
         {"key Ctrl up", "key Meta down", "key 'v' down", "key 'v' up", "key Meta up", "key Ctrl down"}},
        {true, {.meta = true}, {"key 'v' down", "key 'v' up"}},
    };
    for (const Case& c : cases) {
        Port p;
        auto shared = app::make_viewer_shared(std::nullopt, true);
        shared->lock()->remote_os = c.mac ? "macos" : "windows";
        app::send_shortcut(p.port.get(), c.held, shared, U'v');
        EXPECT_EQ(p.drain(), c.expected);
    }
    // Anything but exactly "macos" is not a Mac, and no session state at all means Ctrl.
    for (const char* os : {"MacOS", "macos ", "linux"}) {
        // A new queue for each name, so front() is the first key of this shortcut and not a
        // leftover.
        Port p;
        auto shared = app::make_viewer_shared(std::nullopt, true);
        shared->lock()->remote_os = os;
        app::send_shortcut(p.port.get(), {}, shared, U'c');
        EXPECT_EQ(p.drain().front(), "key Ctrl down") << os;
    }
    Port p;
    app::send_shortcut(p.port.get(), {}, nullptr, U'x');
    EXPECT_EQ(p.drain().front(), "key Ctrl down");
}

TEST(FullQueue, PressesAreDroppedWhileJsonAndReleasesWaitInOrder) {
    Port p;
    p.fill();
    EXPECT_FALSE(app::send_key_event(p.port.get(), KeyCode::character(U'a'), true));
    app::send_json(p.port.get(), {{"t", "clip"}, {"text", "hello"}});
    // The full queue has no room, so the clip has moved to the worker, which passes it on later.
    EXPECT_TRUE(p.port->holding());
    // While the worker holds the clip, a press is dropped and the shortcut queues behind it.
    EXPECT_FALSE(app::send_key_event(p.port.get(), KeyCode::named(NamedKey::Enter), true));
    app::send_shortcut(p.port.get(), {}, nullptr, U'v');
    // A lost release would leave the key stuck on the remote, so it is accepted and waits its turn
    // behind the shortcut.
    EXPECT_TRUE(app::send_key_event(p.port.get(), KeyCode::named(NamedKey::Shift), false));
    std::vector<std::string> got;
    // The 6 beyond the filling are the clip, four key events of the shortcut and the Shift
    // release. Neither dropped press may show up among them.
    for (std::size_t i = 0; i < app::kOutgoingCapacity + 6; ++i) {
        auto m = p.take();
        ASSERT_TRUE(m) << "after " << i;
        if (m->rfind("other", 0) != 0) got.push_back(*m);
    }
    EXPECT_EQ(got, (std::vector<std::string>{R"(json {"t":"clip","text":"hello"})", "key Ctrl down", "key 'v' down",
                                             "key 'v' up", "key Ctrl up", "key Shift up"}));
    // Once the worker is empty, presses go straight in again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The last message can be taken a moment before the worker reports itself empty, so this polls
    // instead of checking once.
    while (p.port->holding() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(app::send_key_event(p.port.get(), KeyCode::character(U'a'), true));
    EXPECT_EQ(p.drain(), std::vector<std::string>{"key 'a' down"});
}

TEST(FullQueue, JsonIsDeliveredAsSoonAsTheWriterTakesOneMessage) {
    Port p;
    p.fill();
    app::send_json(p.port.get(), {{"t", "bye"}});
    ASSERT_EQ(p.take(), "other");  // the writer takes one
    // Starts at 1 because one filler has been taken already. The bye must follow the last of them.
    for (std::size_t i = 1; i < app::kOutgoingCapacity; ++i) ASSERT_EQ(p.take(), "other");
    EXPECT_EQ(p.take(), R"(json {"t":"bye"})");
}

TEST(FullQueue, AClosedQueueDropsEverythingSilently) {
    Port p;
    p.fill();
    app::send_json(p.port.get(), {{"t", "bye"}});
    // Closes the queue while the worker still holds the bye, which can now never be delivered.
    p.receiver.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p.port->holding() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The worker has given the message up instead of trying again without end.
    EXPECT_FALSE(p.port->holding());
    EXPECT_FALSE(app::send_key_event(p.port.get(), KeyCode::character(U'a'), true));
    // Has no check of its own: it is enough that the call returns with the queue gone.
    app::send_json(p.port.get(), {{"t", "ping"}});
}

}  // namespace
}  // namespace qv::testing
