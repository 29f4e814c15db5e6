/*
 * Drives the host's input queue against a fake injector that writes each request down as a short
 * string such as "move 10,20". An event given to queue_input is picked up by the driver thread of
 * the running host state, which calls the injector, so the tests wait for the recorded strings
 * before comparing them. Other tests call apply_input_event directly and need no waiting. The
 * record is shared by the test and the fake under one mutex, and a flag in it can block the driver
 * in the middle of a call. Stopping a host state must end its threads, which the tests check by
 * what those threads let go of.
 */
#include <gtest/gtest.h>

#include "host/core/host_state.hpp"
#include "host/input/input.hpp"
#include "host/input/input_driver.hpp"
#include "host/input/local_user.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/test_process.hpp"

#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>

namespace qv::testing {

using namespace qv::host;
namespace {

using namespace std::chrono_literals;
using common::KeyCode;
using common::MouseButton;
using common::NamedKey;
namespace in = common::input;

// Records what the driver asks of the system; can hold the driver inside a call.
class FakeInjector final : public platform::InputInjector {
public:
    // Held by shared_ptr from both the test and the injector, so the record can still be read
    // after the driver has destroyed its injector. The mutex guards every field.
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> calls;
        // While true, a recorded call does not return, which stalls the driver thread.
        bool hold = false;
        // True from the moment a call is recorded until it is let go; a test waits on it to know
        // that the driver is stuck inside a call.
        bool held_inside = false;
        bool closed = false;  // the driver let go of its injector
    };

    explicit FakeInjector(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
    ~FakeInjector() override {
        std::lock_guard lock(s_->mutex);
        s_->closed = true;
    }

    common::Expected<void> move_pointer(std::int32_t x, std::int32_t y) override {
        return record(fmt::format("move {},{}", x, y));
    }
    // Not recorded and not subject to hold, so a position query never shows up in the compared
    // calls.
    common::Expected<platform::PointerPosition> pointer_position() override { return platform::PointerPosition{}; }
    common::Expected<void> mouse_button(platform::MouseButton b, bool down) override {
        return record(fmt::format("button {} {}", static_cast<int>(b), down ? "down" : "up"));
    }
    common::Expected<void> scroll_vertical(std::int32_t n) override { return record(fmt::format("vscroll {}", n)); }
    common::Expected<void> scroll_horizontal(std::int32_t n) override { return record(fmt::format("hscroll {}", n)); }
    common::Expected<void> named_key(platform::NamedKey k, bool down) override {
        return record(fmt::format("key {} {}", static_cast<int>(k), down ? "down" : "up"));
    }
    common::Expected<void> char_key(char32_t c, bool down) override {
        return record(fmt::format("char {} {}", static_cast<std::uint32_t>(c), down ? "down" : "up"));
    }
    // Writes each code point in decimal followed by a space, so "a\tb" gives "text 97 9 98 " with
    // the trailing space.
    common::Expected<void> type_text(std::u32string_view text) override {
        std::string s;
        for (char32_t c : text) s += fmt::format("{} ", static_cast<std::uint32_t>(c));
        return record("text " + s);
    }

private:
    // The call is stored before the wait, so a test sees it even while the driver is held. Waiting
    // on the condition variable gives up the mutex, which lets the test read the record and clear
    // hold.
    common::Expected<void> record(std::string call) {
        std::unique_lock lock(s_->mutex);
        s_->calls.push_back(std::move(call));
        s_->held_inside = true;
        s_->cv.notify_all();
        s_->cv.wait(lock, [&] { return !s_->hold; });
        s_->held_inside = false;
        return {};
    }
    std::shared_ptr<Shared> s_;
};

class InputDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A value inherited from the environment could otherwise keep events from reaching the
        // fake.
        unsetenv("QV_INPUT_DRY");
        write_capture_origin({});
        start_host_state([s = shared_]() -> common::Expected<std::unique_ptr<platform::InputInjector>> {
            return std::unique_ptr<platform::InputInjector>(std::make_unique<FakeInjector>(s));
        });
    }
    // Hold is cleared and the waiters are woken before the state goes away: stopping it waits for
    // the driver thread, which would never finish inside a held call. A test may call this itself,
    // since a second run finds nothing left to undo.
    void TearDown() override {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->hold = false;
        }
        shared_->cv.notify_all();
        state_.reset();
        unsetenv("QV_INPUT_DRY");
    }

    // A host state of the test's own whose driver opens its injector with `injector`.
    void start_host_state(InjectorFactory injector) {
        state_ = std::make_unique<HostState>(HostStateOptions{.input_injector = std::move(injector)});
        state_->start();
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(shared_->mutex);
        return shared_->calls;
    }
    // Waits for at least n calls, not exactly n, so callers compare the whole list afterwards to
    // catch extra ones.
    bool wait_calls(std::size_t n) {
        return wait_until([&] { return calls().size() >= n; });
    }

    // Applies one event on the test's own thread, without queue or driver. The fresh record keeps
    // these calls out of calls(), and its hold is false, so nothing blocks.
    std::vector<std::string> applied(const common::InputEvent& e) {
        auto s = std::make_shared<FakeInjector::Shared>();
        FakeInjector injector(s);
        EXPECT_TRUE(apply_input_event(injector, e));
        return s->calls;
    }

    std::shared_ptr<FakeInjector::Shared> shared_ = std::make_shared<FakeInjector::Shared>();
    std::unique_ptr<HostState> state_;
};

TEST_F(InputDriverTest, ReadableTextOfEvents) {
    const std::pair<common::InputEvent, std::string> cases[] = {
        {in::MouseMove{10, 20}, "MouseMove { x: 10, y: 20 }"},
        {in::MouseDown{MouseButton::Right}, "MouseDown { button: Right }"},
        {in::MouseUp{MouseButton::Middle}, "MouseUp { button: Middle }"},
        {in::Scroll{-3, 4}, "Scroll { dx: -3, dy: 4 }"},
        {in::Key{KeyCode::named(NamedKey::Enter), true}, "Key { key: Enter, down: true }"},
        {in::Key{KeyCode::named(NamedKey::PageUp), false}, "Key { key: PageUp, down: false }"},
        {in::Key{KeyCode::named(NamedKey::F5), true}, "Key { key: F5, down: true }"},
        {in::Key{KeyCode::character(U'a'), true}, "Key { key: Char('a'), down: true }"},
        {in::Key{KeyCode::character(U'\''), true}, "Key { key: Char('\\''), down: true }"},
        {in::Text{"hi \"x\"\n\t\x1b\xc3\xa9"}, "Text(\"hi \\\"x\\\"\\n\\t\\u{1b}\xc3\xa9\")"},
    };
    for (const auto& [event, text] : cases) EXPECT_EQ(input_event_text(event), text);
}

// The log is read right after queue_input with no wait, so the dry-run line must be written before
// that call returns.
TEST_F(InputDriverTest, DryRunLogsAndInjectsNothingOnlyForExactlyOne) {
    ComponentLog log{"quorvane_host::input"};
    setenv("QV_INPUT_DRY", "1", 1);
    ASSERT_TRUE(queue_input(in::MouseMove{10, 20}));
    ASSERT_TRUE(queue_input(in::Key{KeyCode::named(NamedKey::Enter), true}));
    EXPECT_EQ(lines_starting(log, "info input (dry-run): "),
              (std::vector<std::string>{"info input (dry-run): MouseMove { x: 10, y: 20 }",
                                        "info input (dry-run): Key { key: Enter, down: true }"}));

    for (const char* value : {"1 ", "true"}) {
        setenv("QV_INPUT_DRY", value, 1);
        // Calls pile up over the loop, so each round waits for one more than it started with.
        const std::size_t before = calls().size();
        ASSERT_TRUE(queue_input(in::MouseDown{MouseButton::Left}));
        EXPECT_TRUE(wait_calls(before + 1)) << value;
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"button 0 down", "button 0 down"}));
    EXPECT_EQ(lines_starting(log, "info input (dry-run): ").size(), 2u);
}

TEST_F(InputDriverTest, HowEventsAreApplied) {
    // The origin's offset is added to the event's position: x is 0 + -1920 = -1920, and y stays 0.
    write_capture_origin({1.0f, -1920, 0});
    EXPECT_EQ(applied(in::MouseMove{0, 0}), std::vector<std::string>{"move -1920,0"});
    EXPECT_EQ(read_last_injected_pointer(), (PointerPosition{-1920, 0}));
    EXPECT_EQ(read_pointer_reference(), (PointerPosition{-1920, 0}));
    EXPECT_TRUE(read_last_pointer_injection().has_value());
    write_capture_origin({});

    // Each axis is limited to 20 steps either way, so 100 becomes 20 and -30 becomes -20. Vertical
    // goes first, and an axis at zero makes no call.
    EXPECT_EQ(applied(in::Scroll{5, 100}), (std::vector<std::string>{"vscroll 20", "hscroll 5"}));
    EXPECT_EQ(applied(in::Scroll{-30, 0}), (std::vector<std::string>{"hscroll -20"}));
    EXPECT_TRUE(applied(in::Scroll{0, 0}).empty());
    EXPECT_EQ(applied(in::Key{KeyCode::named(NamedKey::Meta), true}),
              std::vector<std::string>{fmt::format("key {} down", static_cast<int>(platform::NamedKey::Meta))});
    EXPECT_EQ(applied(in::Key{KeyCode::named(NamedKey::Enter), false}),
              std::vector<std::string>{fmt::format("key {} up", static_cast<int>(platform::NamedKey::Enter))});
    EXPECT_EQ(applied(in::Key{KeyCode::character(U'\u00e9'), true}), std::vector<std::string>{"char 233 down"});
    EXPECT_EQ(applied(in::MouseUp{MouseButton::Middle}), std::vector<std::string>{"button 2 up"});
    // Carriage return and C1 controls are dropped; tab and line feed stay.
    EXPECT_EQ(applied(in::Text{"a\tb\r\nc\xc2\x85"}), std::vector<std::string>{"text 97 9 98 10 99 "});
    // When filtering leaves no characters, the injector is not called at all.
    EXPECT_TRUE(applied(in::Text{"\x01\x02\r"}).empty());
    const auto long_text = applied(in::Text{std::string(5000, 'x')});
    ASSERT_EQ(long_text.size(), 1u);
    // The text is cut to 4096 characters. Each x is recorded as "120 ", four characters, so the
    // string is 5 + 16384 = 16389 long.
    EXPECT_EQ(long_text[0].size(), std::string("text ").size() + 4096 * 4);
}

TEST_F(InputDriverTest, FullQueueAndClosedDriver) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->hold = true;
    }
    ASSERT_TRUE(queue_input(in::MouseMove{1, 1}));
    {
        std::unique_lock lock(shared_->mutex);
        // The first event must have left the queue before it is filled; if it still took a slot,
        // the last of the kInputQueueCapacity events below would be refused.
        ASSERT_TRUE(shared_->cv.wait_for(lock, 10s, [&] { return shared_->held_inside; }));
    }
    for (std::size_t i = 0; i < kInputQueueCapacity; ++i) ASSERT_TRUE(queue_input(in::MouseMove{2, 2})) << i;
    auto full = queue_input(in::MouseMove{3, 3});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().full_text(), "input queue full");

    // A driver that cannot open its injector ends, and every later event is refused.
    TearDown();
    start_host_state(
        []() -> common::Expected<std::unique_ptr<platform::InputInjector>> { return common::Error("no display"); });
    (void)queue_input(in::MouseMove{1, 1});
    // The driver fails on its own thread, so early events may still be accepted; polling goes on
    // until the refusal appears.
    EXPECT_TRUE(wait_until([] {
        auto r = queue_input(in::MouseMove{1, 1});
        return !r && r.error().full_text() == "input driver closed";
    }));
}

// A host state's driver takes the events while that state runs; its stop ends the driver's thread before
// it returns, and the events go back to the driver the state replaced.
TEST_F(InputDriverTest, EachHostStateDrivesWithItsOwnInjectorAndStopsItsThread) {
    auto inner_shared = std::make_shared<FakeInjector::Shared>();
    HostState inner(HostStateOptions{
        .input_injector = [inner_shared]() -> common::Expected<std::unique_ptr<platform::InputInjector>> {
            return std::unique_ptr<platform::InputInjector>(std::make_unique<FakeInjector>(inner_shared));
        }});
    inner.start();
    ASSERT_TRUE(queue_input(in::Scroll{0, 1}));
    auto inner_calls = [&] {
        std::lock_guard lock(inner_shared->mutex);
        return inner_shared->calls;
    };
    ASSERT_TRUE(wait_until([&] { return inner_calls().size() == 1; }));
    EXPECT_EQ(inner_calls(), std::vector<std::string>{"vscroll 1"});

    inner.stop();
    {
        // Read without waiting: closed is set by the injector's destructor, so it is already true
        // only if the driver finished before stop returned.
        std::lock_guard lock(inner_shared->mutex);
        EXPECT_TRUE(inner_shared->closed);
    }
    ASSERT_TRUE(queue_input(in::Scroll{0, 2}));
    ASSERT_TRUE(wait_calls(1));
    EXPECT_EQ(calls(), std::vector<std::string>{"vscroll 2"});
    EXPECT_EQ(inner_calls(), std::vector<std::string>{"vscroll 1"});
}

// The local-user watcher reads the pointer source its host state was made with, and the state's stop
// ends the watcher's thread before it returns.
TEST_F(InputDriverTest, LocalUserWatcherUsesItsStatesPointerAndStopsWithIt) {
    // The counter's reference count also shows who still holds a copy of the pointer source.
    auto polls = std::make_shared<std::atomic<int>>(0);
    HostState watched(HostStateOptions{.local_cursor = [polls]() -> common::Expected<PointerPosition> {
        ++*polls;
        return PointerPosition{};
    }});
    watched.start();
    // Recent viewer input keeps the watcher out of its slow idle pass.
    write_last_viewer_input(std::chrono::steady_clock::now());
    start_local_user_watch();
    // One poll proves that the thread is running; without it, the count at the end could be right
    // merely because no thread had started.
    ASSERT_TRUE(wait_until([&] { return polls->load() > 0; }));
    watched.stop();
    // Only the test and the watcher's owner still hold the pointer source: the thread's copy is gone.
    EXPECT_EQ(polls.use_count(), 2);
}

TEST_F(InputDriverTest, HeldKeysThenButtonsAreReleasedOnce) {
    // Noting an event only updates the held record and injects nothing. Right and 'a' are pressed
    // and let go again, and the second Left press adds no second entry, so Shift and Left remain.
    for (const common::InputEvent& e :
         {common::InputEvent(in::MouseDown{MouseButton::Left}),
          common::InputEvent(in::Key{KeyCode::named(NamedKey::Shift), true}),
          common::InputEvent(in::MouseDown{MouseButton::Left}), common::InputEvent(in::MouseDown{MouseButton::Right}),
          common::InputEvent(in::MouseUp{MouseButton::Right}),
          common::InputEvent(in::Key{KeyCode::character(U'a'), true}),
          common::InputEvent(in::Key{KeyCode::character(U'a'), false})}) {
        note_held_input(e);
    }
    // Keys are released before buttons, although Left was pressed before Shift.
    release_held_input();
    ASSERT_TRUE(wait_calls(2));
    EXPECT_EQ(calls(), (std::vector<std::string>{fmt::format("key {} up", static_cast<int>(platform::NamedKey::Shift)),
                                                 "button 0 up"}));
    EXPECT_FALSE(held_input_copy().has_value());
    release_held_input();
    ASSERT_TRUE(queue_input(in::Scroll{0, 1}));  // a marker behind anything a second release queued
    // Events are applied in queue order, so a release queued by the second call would come ahead
    // of the marker and be the third entry instead of it.
    ASSERT_TRUE(wait_calls(3));
    EXPECT_EQ(calls().back(), "vscroll 1");
    EXPECT_EQ(calls().size(), 3u);
}

}  // namespace
}  // namespace qv::testing
