#include <gtest/gtest.h>

#include "host/core/host_state.hpp"
#include "host/input/input.hpp"
#include "host/input/input_driver.hpp"
#include "host/input/local_user.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/log_lines.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

using namespace std::chrono_literals;
namespace in = common::input;

// The watcher on a fake clock (each sleep advances it) and a fake pointer.
class LocalUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QV_INPUT_DRY", "1", 1);  // released buttons show as dry-run lines
        state_.start();
    }
    void TearDown() override {
        state_.stop();
        unsetenv("QV_INPUT_DRY");
    }

    // Moves the pointer to (x, y) and runs one watcher pass.
    void pointer_at(std::int32_t x, std::int32_t y) {
        cursor_ = {x, y};
        watcher_.run_pass();
    }
    bool paused() {
        auto until = read_input_paused_until();
        return until && *until > now_;
    }
    void viewer_active() { write_last_viewer_input(now_); }

    SteadyTime now_ = SteadyTime(std::chrono::hours(1));
    PointerPosition cursor_;
    LocalUserWatcher watcher_{[this]() -> common::Expected<PointerPosition> { return cursor_; },
                              [this] { return now_; }, [this](std::chrono::steady_clock::duration d) { now_ += d; }};
    ComponentLog log_{"quorvane_host::input"};
    // Fresh input records and driver for each test.
    HostState state_;
};

TEST_F(LocalUserTest, NoPauseBeforeAnyViewerPlacedThePointer) {
    viewer_active();
    for (int i = 0; i < 5; ++i) pointer_at(100 * i, 100 * i);
    EXPECT_FALSE(read_input_paused_until().has_value());
}

TEST_F(LocalUserTest, SmallNudgesAndSingleMovesDoNotPause) {
    viewer_active();
    write_pointer_reference({500, 500});
    pointer_at(506, 494);  // within 6 px on both axes
    pointer_at(506, 494);
    EXPECT_FALSE(read_input_paused_until().has_value());
    pointer_at(513, 494);  // 7 px: one move
    EXPECT_FALSE(read_input_paused_until().has_value());
    now_ += 300ms;  // the next move is outside the 200 ms window
    pointer_at(520, 494);
    EXPECT_FALSE(read_input_paused_until().has_value());
}

TEST_F(LocalUserTest, TwoMovesPauseReleaseButtonsAndExtend) {
    viewer_active();
    note_held_input(in::MouseDown{common::MouseButton::Left});
    note_held_input(in::Key{common::KeyCode::named(common::NamedKey::Shift), true});
    write_pointer_reference({500, 500});
    pointer_at(507, 500);
    pointer_at(514, 500);
    ASSERT_TRUE(paused());
    EXPECT_EQ(*read_input_paused_until(), now_ + 1500ms);
    EXPECT_EQ(lines_starting(log_, "info the computer's user took the mouse: viewers wait").size(), 1u);
    EXPECT_EQ(lines_starting(log_, "info input (dry-run): "),
              std::vector<std::string>{"info input (dry-run): MouseUp { button: Left }"});
    ASSERT_TRUE(held_input_copy());
    EXPECT_TRUE(held_input_copy()->buttons.empty());
    EXPECT_EQ(held_input_copy()->keys.size(), 1u);  // keys stay held

    // Moving on extends the pause without a second line.
    for (int i = 0; i < 100; ++i) pointer_at(514 + 7 * (i + 1), 500);
    EXPECT_TRUE(paused());
    EXPECT_EQ(lines_starting(log_, "info the computer's user took the mouse").size(), 1u);
    const SteadyTime last_pair = *read_input_paused_until() - 1500ms;

    // After the pause ran out a new pair starts a new pause.
    now_ = last_pair + 2s;
    viewer_active();
    note_held_input(in::MouseDown{common::MouseButton::Right});
    pointer_at(0, 0);
    pointer_at(50, 50);
    EXPECT_TRUE(paused());
    EXPECT_EQ(lines_starting(log_, "info the computer's user took the mouse").size(), 2u);
    EXPECT_EQ(lines_starting(log_, "info input (dry-run): MouseUp { button: Right }").size(), 1u);
}

TEST_F(LocalUserTest, DriverPlacementsAreNotLocalMoves) {
    // The driver just placed the pointer: a guard of 6 ms covers its own move.
    class Mover final : public platform::InputInjector {
    public:
        common::Expected<void> move_pointer(std::int32_t, std::int32_t) override { return {}; }
        common::Expected<platform::PointerPosition> pointer_position() override { return platform::PointerPosition{}; }
        common::Expected<void> mouse_button(platform::MouseButton, bool) override { return {}; }
        common::Expected<void> scroll_vertical(std::int32_t) override { return {}; }
        common::Expected<void> scroll_horizontal(std::int32_t) override { return {}; }
        common::Expected<void> named_key(platform::NamedKey, bool) override { return {}; }
        common::Expected<void> char_key(char32_t, bool) override { return {}; }
        common::Expected<void> type_text(std::u32string_view) override { return {}; }
    } mover;
    write_capture_origin({});
    ASSERT_TRUE(apply_input_event(mover, in::MouseMove{100, 100}));
    // The injection time is the real clock's; put the fake clock right on it.
    now_ = *read_last_pointer_injection() - 8ms + 3ms;
    viewer_active();
    pointer_at(300, 300);  // polled 3 ms after the placement: skipped
    pointer_at(400, 400);  // now 11 ms after it: one local move
    EXPECT_FALSE(read_input_paused_until().has_value());
    pointer_at(500, 500);
    EXPECT_TRUE(paused());
}

TEST_F(LocalUserTest, IdleViewersSlowThePollAndForgetMoves) {
    write_pointer_reference({500, 500});
    viewer_active();
    pointer_at(507, 500);  // one move counted
    now_ += 30s;           // no viewer input for 30 s
    const SteadyTime before = now_;
    pointer_at(600, 600);
    EXPECT_EQ(now_ - before, 500ms);
    viewer_active();
    pointer_at(607, 600);  // counted afresh: only one move
    EXPECT_FALSE(read_input_paused_until().has_value());
}

}  // namespace
}  // namespace qv::testing
