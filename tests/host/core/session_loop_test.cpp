/*
 * Puts one or more sessions through permission changes, pauses, clipboard texts, notes, sound,
 * monitor switches and disconnects, and checks the event each one produces. A test changes state
 * through the host's free functions, then calls next_event, which hands back the session's next
 * event: a text for the viewer, a sound packet, the end, or no output. Held input and sound
 * capture belong to the whole process, not to a session, so the fixture waits for sound capture to
 * stop before and after each test. Since events are compared in sequence, an extra or missing
 * message also fails the test.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_waits.hpp"
#include "host/input/input.hpp"
#include "host/video/monitors.hpp"
#include "host/privacy/privacy.hpp"
#include "tests/support/session_fixture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

using namespace core_event;

constexpr const char* kAllowed =
    R"({"blocked":false,"clipboard":true,"control":true,"files":true,"sound":true,"t":"perms"})";

// Polls every 5 ms for up to 30 seconds. ASSERT in a helper returns only from the helper, so after
// a timeout the caller still goes on, with the test marked as failed.
void wait_for_sound_thread_end() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sound_capture_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(sound_capture_running());
}

// emplace discards whatever was recorded before, so a second call in the same test starts again
// from one button and one key. The lock ends with the function, before the session code has to
// take it.
void hold_some_input() {
    auto h = held_input().lock();
    h->emplace();
    (*h)->buttons.push_back(common::MouseButton::Left);
    (*h)->keys.insert(common::KeyCode::named(common::NamedKey::Shift));
}

// Tells whether a record of held input exists at all, not whether any button or key is in it; a
// release therefore has to clear the whole optional.
bool input_held() {
    auto h = held_input().lock();
    return h->has_value();
}

class SessionLoop : public SessionFixture {
protected:
    void SetUp() override {
        // Set before the base SetUp so that it is in place when the base class does its work.
        // Nothing in this fixture stops the capture; the waits rely on it ending by itself within
        // their 30 seconds.
        state_options_.sound_idle_limit = std::chrono::milliseconds(0);
        SessionFixture::SetUp();
        setenv("QV_TEST_TONE", "1", 1);
        // A capture still running from an earlier test would make the sound_capture_running check
        // below pass for the wrong reason.
        wait_for_sound_thread_end();
    }
    void TearDown() override {
        // Sessions are locals of the test body, so they and their feeds are already gone when this
        // wait starts.
        wait_for_sound_thread_end();
        SessionFixture::TearDown();
    }
};

// When next_event returns the permission text, the release must already have happened: the held
// record is checked right after, with no further event in between.
TEST_F(SessionLoop, WithdrawnControlReleasesHeldInputBeforeThePermissionMessage) {
    TestSession t = make_session();
    ASSERT_TRUE(t.session.feeds.clipboard_feed);
    hold_some_input();

    // The values stand for control, sound, files and clipboard, in that order. Here control and
    // clipboard are withdrawn, which is why the text has false for those two only.
    set_session_permissions(t.session.registration.id, PermissionSet{false, true, true, false});
    EXPECT_EQ(sent_text(next_event(t.session)),
              R"({"blocked":false,"clipboard":false,"control":false,"files":true,"sound":true,"t":"perms"})");
    EXPECT_FALSE(input_held());
    EXPECT_FALSE(t.session.feeds.clipboard_feed);

    // Control allowed again: what is held now stays held.
    hold_some_input();
    // A default PermissionSet allows all four, and so produces kAllowed.
    set_session_permissions(t.session.registration.id, PermissionSet{});
    EXPECT_EQ(sent_text(next_event(t.session)), kAllowed);
    EXPECT_TRUE(input_held());
    EXPECT_TRUE(t.session.feeds.clipboard_feed);
}

// Pausing is separate from each session's own permissions: the text turns control to false and
// blocked to true, the other three keep their values, and unpausing restores control without
// setting any permission.
TEST_F(SessionLoop, PauseReachesEverySession) {
    TestSession a = make_session();
    TestSession b = make_session();
    hold_some_input();
    set_control_paused(true);
    const char* paused = R"({"blocked":true,"clipboard":true,"control":false,"files":true,"sound":true,"t":"perms"})";
    EXPECT_EQ(sent_text(next_event(a.session)), paused);
    // There is one held record for the process, so the first session to handle the pause clears
    // it, before the second has read its event.
    EXPECT_FALSE(input_held());
    EXPECT_EQ(sent_text(next_event(b.session)), paused);
    EXPECT_FALSE(may_control(a.session.registration));

    set_control_paused(false);
    EXPECT_EQ(sent_text(next_event(a.session)), kAllowed);
    EXPECT_TRUE(may_control(a.session.registration));
}

// The viewer's wish for audio and the permission for sound are kept apart. The wish is remembered
// while sound is withdrawn, and the feed appears once both are present, in whichever event brings
// the second.
TEST_F(SessionLoop, SoundStartsWhenAllowedWhileTheViewerHasAudioOn) {
    TestSession t = make_session();
    const std::uint64_t id = t.session.registration.id;
    set_session_permissions(id, PermissionSet{true, false, true, true});
    (void)next_event(t.session);

    set_audio(t.session, true, false);
    EXPECT_FALSE(t.session.feeds.sound_feed);
    EXPECT_TRUE(t.session.feeds.audio_on);

    set_session_permissions(id, PermissionSet{});
    EXPECT_EQ(sent_text(next_event(t.session)), kAllowed);
    ASSERT_TRUE(t.session.feeds.sound_feed);
    EXPECT_TRUE(sound_capture_running());

    // Events without output may come before the first packet, so they are skipped until something
    // else arrives.
    CoreEvent event = next_event(t.session);
    while (std::holds_alternative<NoOutput>(event)) event = next_event(t.session);
    const auto* sound = std::get_if<SoundPacket>(&event);
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->packet->pcm.size(), 1920u);

    // Audio off, then a permission change: no feed comes back.
    set_audio(t.session, false, false);
    EXPECT_FALSE(t.session.feeds.sound_feed);
    set_session_permissions(id, PermissionSet{});
    EXPECT_EQ(sent_text(next_event(t.session)), kAllowed);
    EXPECT_FALSE(t.session.feeds.sound_feed);
}

// Withdrawing the permission drops the clipboard feed, and allowing it again makes a new one that
// knows nothing of texts published in between. The test sees this by order: the permission text is
// followed directly by "later".
TEST_F(SessionLoop, ClipboardTextsWhileWithdrawnAreNeverSent) {
    TestSession t = make_session();
    const std::uint64_t id = t.session.registration.id;
    publish_copied_text("first \"quoted\"\n");
    EXPECT_EQ(sent_text(next_event(t.session)), R"({"t":"clip","text":"first \"quoted\"\n"})");

    set_session_permissions(id, PermissionSet{true, true, true, false});
    (void)next_event(t.session);
    publish_copied_text("while withdrawn");
    set_session_permissions(id, PermissionSet{});
    EXPECT_EQ(sent_text(next_event(t.session)), kAllowed);
    publish_copied_text("later");
    EXPECT_EQ(sent_text(next_event(t.session)), R"({"t":"clip","text":"later"})");
}

TEST_F(SessionLoop, NotesSendOnlyTheNewestText) {
    TestSession t = make_session();
    viewer_note().send(std::string("Old hides its window from screen sharing; you see a striped box where it is."));
    viewer_note().send(std::string("Vault hides its window from screen sharing; you see a striped box where it is."));
    EXPECT_EQ(
        sent_text(next_event(t.session)),
        R"({"t":"note","text":"Vault hides its window from screen sharing; you see a striped box where it is."})");

    // Clearing the note still wakes the session, but there is nothing to tell the viewer, so the
    // event is NoOutput.
    viewer_note().send(std::nullopt);
    EXPECT_TRUE(std::holds_alternative<NoOutput>(next_event(t.session)));
}

// The configured list holds screen 7 while screen 0 is selected, so the ordinary session gets open
// as false. The own device gets true for the same screen, whatever the list says. The expected
// text is split at that value because the rest is equal for both.
TEST_F(SessionLoop, MonitorSwitchReachesEverySessionAndOwnDevicesSeeEveryScreenOpen) {
    write_config("settings.json", R"({"viewer_screens":[7]})");
    TestSession ordinary = make_session(AccessClass::Ordinary);
    TestSession own = make_session(AccessClass::OwnDevice);
    ASSERT_TRUE(select_monitor(0));
    const std::string list_head = R"({"current":0,"list":[{"h":720,"i":0,"name":"Test pattern","open":)";
    const std::string list_tail = R"(,"primary":true,"w":1280,"x":0,"y":0}],"t":"monitors","unshared":[]})";
    EXPECT_EQ(sent_text(next_event(ordinary.session)), list_head + "false" + list_tail);
    EXPECT_EQ(sent_text(next_event(own.session)), list_head + "true" + list_tail);
}

TEST_F(SessionLoop, SwitchRequestAndEnd) {
    TestSession t = make_session();
    ask_viewer_to_switch(t.session.registration.id);
    EXPECT_EQ(sent_text(next_event(t.session)), R"({"t":"switch_req"})");
    disconnect_session(t.session.registration.id);
    EXPECT_TRUE(std::holds_alternative<EndSession>(next_event(t.session)));

    TestSession other = make_session();
    close_all_sessions();
    EXPECT_TRUE(std::holds_alternative<EndSession>(next_event(other.session)));
}

// Waiting for a session event together with another source cancels the wait that loses. A
// disconnect made after that, with nothing waiting, must still be found by the next
// run_session_core.
TEST_F(SessionLoop, DroppedWaitLosesNothing) {
    using namespace boost::asio::experimental::awaitable_operators;
    TestSession t = make_session();
    common::Notify own;  // a source of the caller's own, such as the viewer's messages
    bool own_won = false;
    bool ended = false;

    auto caller = [&]() -> boost::asio::awaitable<void> {
        // The variant holds a bool only when the caller's own source finished first; own_won thus
        // proves that the session's wait really was the one dropped.
        auto first = co_await (run_session_core(t.session) || common::wait(own));
        own_won = std::holds_alternative<bool>(first);
        // The disconnect comes while no wait is armed.
        disconnect_session(t.session.registration.id);
        CoreEvent next = co_await run_session_core(t.session);
        ended = std::holds_alternative<EndSession>(next);
    };
    boost::asio::io_context context;
    // Rethrowing lets an exception from the coroutine come out of context.run() and fail the test
    // instead of vanishing.
    boost::asio::co_spawn(context, caller(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    boost::asio::post(context, [&own] { own.notify(); });
    context.run();
    EXPECT_TRUE(own_won);
    EXPECT_TRUE(ended);
}

TEST_F(SessionLoop, LaggingSoundFeedReportsOnceThenGoesOnFromTheOldestHeld) {
    TestSession t = make_session();
    // Subscribing directly, without set_audio, means the numbered packets sent below are the ones
    // this feed receives.
    t.session.feeds.sound_feed.emplace(sound_broadcast().subscribe());
    for (std::uint64_t seq = 1; seq <= 70; ++seq) {
        auto p = std::make_shared<AudioPacket>();
        p->seq = seq;
        sound_broadcast().send(std::move(p));
    }
    // Of 70 packets the feed can still read the newest 64, numbers 7 to 70. The loss of 1 to 6 is
    // reported as a single NoOutput, not one for each lost packet.
    EXPECT_TRUE(std::holds_alternative<NoOutput>(next_event(t.session)));
    for (std::uint64_t seq = 7; seq <= 70; ++seq) {
        CoreEvent event = next_event(t.session);
        const auto* sound = std::get_if<SoundPacket>(&event);
        ASSERT_NE(sound, nullptr);
        EXPECT_EQ(sound->packet->seq, seq);
    }
}

}  // namespace
}  // namespace qv::testing
