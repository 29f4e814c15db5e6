// The viewer's control messages: the exact reply to each, what is ignored, the two errors, and how
// input messages become input events.
#include <gtest/gtest.h>

#include "host/video/video_settings.hpp"
#include "tests/support/viewer_session_fixture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

namespace in = common::input;
using common::KeyCode;
using common::MouseButton;
using common::NamedKey;

// Adds nothing to the fixture and only gives these tests a suite of their own. Each test opens a
// session, then sends messages through dispatch, which returns an error text, or an empty one
// where there is none. Replies are queued apart from that, so the two are checked separately.
class DispatchTest : public ViewerSessionFixture {};

TEST_F(DispatchTest, RepliesToTheVocabulary) {
    open_session();
    // Replies are compared as whole strings, so key order counts: the expected texts have their
    // keys in alphabetical order, whatever order the message used.
    const std::string open_screens =
        R"({"current":0,"list":[{"h":720,"i":0,"name":"Test pattern","open":true,"primary":true,"w":1280,"x":0,"y":0}],"t":"monitors","unshared":[]})";
    struct Case {
        const char* message;
        std::string reply;
    };
    // "sharp" is sent twice because a preset already in force is confirmed again. "low" and
    // "medium" are accepted too, but come back as "fast" and "balanced". The third ping shows that
    // "ts" may even be an object.
    const Case cases[] = {
        {R"({"t":"ping"})", R"({"t":"pong","ts":null})"},
        {R"({"t":"ping","ts":"x"})", R"({"t":"pong","ts":"x"})"},
        {R"({"ts":{"b":[1,2.5],"a":null},"t":"ping"})", R"({"t":"pong","ts":{"a":null,"b":[1,2.5]}})"},
        {R"({"t":"quality","p":"sharp"})", R"({"p":"sharp","t":"quality"})"},
        {R"({"t":"quality","p":"sharp"})", R"({"p":"sharp","t":"quality"})"},
        {R"({"t":"quality","p":"low"})", R"({"p":"fast","t":"quality"})"},
        {R"({"t":"quality","p":"medium"})", R"({"p":"balanced","t":"quality"})"},
        {R"({"t":"monitors"})", open_screens},
        {R"({"t":"p2p_offer","sdp":""})", R"({"t":"p2p_off"})"},
        {R"({"t":"p2p_offer"})", R"({"t":"p2p_off"})"},
        {R"({"t":"files_hello"})",
         R"({"level":"shared","max":536870912,"shared":")" + shared_.string() + R"(","t":"files_access"})"},
        {R"({"t":"get","path":"x","id":3})", ""},  // a task's reply: checked in the file tests
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dispatch(c.message), "") << c.message;
        if (c.reply.empty()) {
            (void)next_message();
            continue;
        }
        EXPECT_EQ(next_message(), c.reply) << c.message;
        // One request gives one reply; a second one would otherwise be taken for the answer to the
        // next case.
        EXPECT_TRUE(nothing_queued()) << c.message;
    }
    // The last quality case is "medium", so the order of the cases decides this value.
    EXPECT_EQ(current_quality(), QualityPreset::Balanced);
}

TEST_F(DispatchTest, IgnoresWhatIsNotAKnownMessage) {
    open_session();
    // Names and values match by exact case, so "Ping" and "Sharp" fail, and a field of the wrong
    // type is no error either. A download id has to be a whole number above zero, which rules out
    // 0, -1, 2.5 and "4". The switch cases pair a bad id with a long token, or a nine-digit id
    // with a short one, so each check is tried by itself.
    for (const char* text : {R"([1,2])",
                             R"("ping")",
                             R"({"type":"ping"})",
                             R"({"t":5})",
                             R"({"t":"Ping"})",
                             R"({"t":"p"})",
                             R"({"t":"share_screens_now"})",
                             R"({"t":"quality","p":"Sharp"})",
                             R"({"t":"quality","p":2})",
                             R"({"t":"monitor","i":"0"})",
                             R"({"t":"monitor","i":-1})",
                             R"({"t":"monitor","i":0})",
                             R"({"t":"monitor","i":7})",
                             R"({"t":"share_screens"})",
                             R"({"t":"get","path":"x","id":0})",
                             R"({"t":"get","path":"x","id":-1})",
                             R"({"t":"get","path":"x","id":2.5})",
                             R"({"t":"get","path":"x","id":"4"})",
                             R"({"t":"get_cancel","id":99})",
                             R"({"t":"file_cancel","id":99})",
                             R"({"t":"switch","id":"1234567890","token":")"
                             "0123456789012345678901234567890123456789012345678901234567890123"
                             R"("})",
                             R"({"t":"switch","id":"12345678a","token":")"
                             "0123456789012345678901234567890123456789012345678901234567890123"
                             R"("})",
                             R"({"t":"switch","id":"123456789","token":"short"})"}) {
        EXPECT_EQ(dispatch(text), "") << text;
        EXPECT_TRUE(nothing_queued()) << text;
    }
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(take_switch_back());
}

TEST_F(DispatchTest, OnlyBrokenJsonAndBadFileChunksAreErrors) {
    open_session();
    EXPECT_NE(dispatch("{\"t\":\"ping\""), "");
    EXPECT_NE(dispatch("not json"), "");
    EXPECT_EQ(dispatch(R"({"t":"file","transfer_id":1,"data":")" + std::string(409'601, 'A') + "\"}"),
              "file chunk too large");
    // "QUJD=", "QUJ" and "QUI" have a length that is no multiple of four, and "QU=D" has its
    // padding inside. "QUJ=" and "QR==" have the right shape, but their last letter carries bits
    // that no decoded byte uses: J is 9, binary 001001, and its low two bits are not zero. The
    // last text holds a raw newline, which JSON itself forbids inside a string.
    for (const char* bad : {"QUJD=", "QUJ", "QU=D", "QUI", "QUJ=", "QR==", "QU JD", "QUJD\n"}) {
        EXPECT_NE(dispatch(std::string(R"({"t":"file","transfer_id":1,"data":")") + bad + "\"}"), "") << bad;
    }
    // 409,600 Base64 bytes decode and reach the upload receiver, which answers for itself.
    EXPECT_EQ(dispatch(R"({"t":"file","transfer_id":1,"offset":0,"total":307200,"data":")" + std::string(409'600, 'A') +
                       "\"}"),
              "");
    // 409,600 / 4 * 3 gives the 307,200 bytes announced as the total. The receiver's complaint
    // goes to the viewer as a queued reply, while dispatch itself reports no error.
    EXPECT_NE(next_message().find("\"t\":\"file_err\""), std::string::npos);
}

// A value nested 100,000 deep is refused before the pong's copy of "ts" could recurse through it.
TEST_F(DispatchTest, DeeplyNestedJsonIsRefusedAndNeverQuoted) {
    open_session();
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    EXPECT_EQ(dispatch(R"({"t":"ping","ts":)" + deep + "}"), "JSON nested deeper than 64 levels");
    EXPECT_TRUE(nothing_queued());
    // The message's own object is the first level, so 63 arrays inside it reach exactly 64, which
    // is still accepted.
    const std::string allowed = std::string(63, '[') + std::string(63, ']');
    EXPECT_EQ(dispatch(R"({"t":"ping","ts":)" + allowed + "}"), "");
    EXPECT_EQ(next_message(), R"({"t":"pong","ts":)" + allowed + "}");
    // The string is never closed, so parsing fails after the text has been read. The error must
    // not carry any of it, since a viewer's text can be private.
    const std::string refused = dispatch(R"({"t":"clip","text":"hunter2)");
    EXPECT_NE(refused, "");
    EXPECT_EQ(refused.find("hunter2"), std::string::npos) << refused;
}

TEST_F(DispatchTest, UploadFoldersKeepSixteenIds) {
    open_session();
    for (int id = 1; id <= 17; ++id) {
        EXPECT_EQ(
            dispatch(R"({"t":"put_dir","id":)" + std::to_string(id) + R"(,"dir":"d)" + std::to_string(id) + "\"}"), "");
    }
    EXPECT_EQ(session_->files.received.upload_dirs.size(), 16u);
    EXPECT_EQ(session_->files.received.upload_dirs.count(17), 0u);
    (void)dispatch(R"({"t":"put_dir","id":3,"dir":"other"})");
    // While the table is full, even a known id keeps its first folder.
    EXPECT_EQ(session_->files.received.upload_dirs[3], "d3");
    session_->files.received.upload_dirs.clear();
    (void)dispatch(R"({"t":"put_dir","id":0,"dir":"x"})");
    EXPECT_TRUE(session_->files.received.upload_dirs.empty());
    (void)dispatch(R"({"t":"put_dir","id":5,"dir":")" + std::string(5000, 'p') + "\"}");
    EXPECT_EQ(session_->files.received.upload_dirs[5], std::string(4096, 'p'));
    (void)dispatch(R"({"t":"put_dir","id":5,"dir":"again"})");
    // With room in the table a repeated id takes the new folder, unlike id 3 above.
    EXPECT_EQ(session_->files.received.upload_dirs[5], "again");
}

TEST_F(DispatchTest, ByeMarksTheRegistration) {
    open_session();
    EXPECT_FALSE(session_->registration.said_bye);
    (void)dispatch(R"({"t":"bye"})");
    EXPECT_TRUE(session_->registration.said_bye);
}

TEST_F(DispatchTest, AckRestoresTheHighBitsOfBrowserFrameNumbers) {
    open_session();
    auto frame = std::make_shared<EncodedFrame>();
    // The ack carries a small number and the high bits come from the newest frame. With 4294967301
    // as the newest, an ack of 3 is read as 4294967299, which removes that entry and leaves the
    // newer one.
    frame->seq = (std::uint64_t{1} << 32) + 5;
    session_->window.in_flight = {{(std::uint64_t{1} << 32) + 3, std::chrono::steady_clock::now()},
                                  {(std::uint64_t{1} << 32) + 5, std::chrono::steady_clock::now()}};
    session_->window.newest_frame = frame;
    for (const char* ignored : {R"({"t":"ack","s":-1})", R"({"t":"ack","s":"7"})", R"({"t":"ack"})"}) {
        (void)dispatch(ignored);
        EXPECT_EQ(session_->window.in_flight.size(), 2u) << ignored;
    }
    (void)dispatch(R"({"t":"ack","s":3})");
    ASSERT_EQ(session_->window.in_flight.size(), 1u);
    EXPECT_EQ(session_->window.in_flight.front().first, (std::uint64_t{1} << 32) + 5);
}

TEST_F(DispatchTest, InputMessagesBecomeEvents) {
    open_session();
    auto frame = std::make_shared<EncodedFrame>();
    // The picture is half as wide and high as its source, so pointer positions are doubled on the
    // way to an event.
    frame->width = 1280;
    frame->height = 720;
    frame->source_width = 2560;
    frame->source_height = 1440;
    session_->window.newest_frame = frame;

    struct Case {
        std::string message;
        std::optional<common::InputEvent> event;
    };
    // Positions are cut to whole numbers, held inside the picture and then scaled: y 2000000
    // becomes 719 and so 1438, and 1.9 becomes 1 and so 2. A missing or non-numeric position
    // counts as 0, an unknown button as the left one. Scrolling is cut toward zero and held to
    // 1000, and gives no event when both parts end as 0. A "down" that is not a boolean counts as
    // pressed.
    const std::vector<Case> cases = {
        {R"({"t":"mouse","x":-5,"y":2000000})", in::MouseMove{0, 1438}},
        {R"({"t":"mouse"})", in::MouseMove{0, 0}},
        {R"({"t":"mouse","x":1279,"y":1.9})", in::MouseMove{2558, 2}},
        {R"({"t":"mouse","x":5000,"y":"3"})", in::MouseMove{2558, 0}},
        {R"({"t":"down","b":"right"})", in::MouseDown{MouseButton::Right}},
        {R"({"t":"down","b":"middle"})", in::MouseDown{MouseButton::Middle}},
        {R"({"t":"up","b":"RIGHT"})", in::MouseUp{MouseButton::Left}},
        {R"({"t":"up"})", in::MouseUp{MouseButton::Left}},
        {R"({"t":"scroll","dx":0.4,"dy":-0.9})", std::nullopt},
        {R"({"t":"scroll","dx":5000,"dy":-2.7})", in::Scroll{1000, -2}},
        {R"({"t":"key","code":"a"})", in::Key{KeyCode::character('a'), true}},
        {R"({"t":"key","code":"ArrowLeft","down":false})", in::Key{KeyCode::named(NamedKey::Left), false}},
        {R"({"t":"key","code":"arrowleft"})", std::nullopt},
        {R"({"t":"key","code":"\u00c4","down":"no"})", in::Key{KeyCode::character(U'\u00C4'), true}},
        {R"({"t":"key","code":"AltGraph"})", in::Key{KeyCode::named(NamedKey::Alt), true}},
        {R"({"t":"key","code":"F12"})", in::Key{KeyCode::named(NamedKey::F12), true}},
        {R"({"t":"key","code":""})", std::nullopt},
        {R"({"t":"text","s":""})", std::nullopt},
        {R"({"t":"text","s":")" + std::string(5000, 'w') + "\"}", in::Text{std::string(4096, 'w')}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dispatch(c.message), "") << c.message;
        // Reading the events also empties them, so each case starts from none.
        auto got = events();
        if (c.event) {
            ASSERT_EQ(got.size(), 1u) << c.message;
            EXPECT_TRUE(got[0] == *c.event) << c.message;
        } else {
            EXPECT_TRUE(got.empty()) << c.message;
        }
    }
    EXPECT_TRUE(nothing_queued());
}

// Without a picture there are no sizes to scale a position with, so the move is dropped; a button
// press carries no position and passes.
TEST_F(DispatchTest, PointerMovesWaitForTheFirstPicture) {
    open_session();
    (void)dispatch(R"({"t":"mouse","x":10,"y":10})");
    EXPECT_TRUE(events().empty());
    (void)dispatch(R"({"t":"down"})");
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(DispatchTest, InputNeedsControlAndHeldInputIsRecorded) {
    open_session();
    (void)dispatch(R"({"t":"down","b":"left"})");
    (void)dispatch(R"({"t":"key","code":"x"})");
    {
        // The lock lasts to the end of the inner block and has to be gone before the next
        // dispatch, which changes the same record.
        auto held = held_input().lock();
        ASSERT_TRUE(*held);
        EXPECT_EQ((*held)->buttons, std::vector<MouseButton>{MouseButton::Left});
        EXPECT_EQ((*held)->keys.count(KeyCode::character('x')), 1u);
    }
    (void)dispatch(R"({"t":"up","b":"left"})");
    (void)dispatch(R"({"t":"key","code":"x","down":false})");
    {
        auto held = held_input().lock();
        ASSERT_TRUE(*held);
        EXPECT_TRUE((*held)->buttons.empty());
        EXPECT_TRUE((*held)->keys.empty());
    }
    // Two presses and two releases, as nothing has read the events until here.
    EXPECT_EQ(events().size(), 4u);

    // The permission is restored before the pause is set further down, so each of the two has to
    // block input by itself.
    PermissionSet no_control;
    no_control.control = false;
    set_permissions(no_control);
    (void)dispatch(R"({"t":"down"})");
    EXPECT_TRUE(events().empty());
    set_permissions(PermissionSet{});
    set_control_paused(true);
    (void)dispatch(R"({"t":"down"})");
    EXPECT_TRUE(events().empty());
    set_control_paused(false);
}

TEST_F(DispatchTest, WhileTheComputersUserHasTheMouseOnlyReleasesPass) {
    open_session();
    {
        auto p = input_paused_until().lock();
        *p = std::chrono::steady_clock::now() + std::chrono::hours(1);
    }
    (void)dispatch(R"({"t":"down"})");
    EXPECT_EQ(next_message(), R"({"on":true,"t":"host_busy"})");
    (void)dispatch(R"({"t":"key","code":"q"})");
    (void)dispatch(R"({"t":"up"})");
    (void)dispatch(R"({"t":"key","code":"q","down":false})");
    auto got = events();
    // The presses of the button and of "q" are held back, but both releases pass, so nothing
    // pressed earlier stays held down.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == common::InputEvent(in::MouseUp{MouseButton::Left}));
    EXPECT_TRUE(nothing_queued());  // told once per change
    {
        auto p = input_paused_until().lock();
        p->reset();
    }
    (void)dispatch(R"({"t":"down"})");
    // The end of the pause is reported on the next input message, which then goes through itself.
    EXPECT_EQ(next_message(), R"({"on":false,"t":"host_busy"})");
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(DispatchTest, RemoteMarksAreSetExceptForTheOwnDevice) {
    for (AccessClass access : {AccessClass::Ordinary, AccessClass::OwnDevice}) {
        // The marks outlive a session, so they are cleared before each round; otherwise the second
        // round would find the values of the first.
        for (auto* mark : {&remote_pointer_mark(), &remote_key_mark()}) {
            mark->set(std::nullopt);
        }
        open_session(access);
        (void)dispatch(R"({"t":"scroll","dy":3})");
        (void)dispatch(R"({"t":"text","s":"hi"})");
        const bool expected = access != AccessClass::OwnDevice;
        for (auto* mark : {&remote_pointer_mark(), &remote_key_mark()}) {
            EXPECT_EQ(mark->get().has_value(), expected);
        }
        session_.reset();
    }
}

TEST_F(DispatchTest, KeyFrameRequestResetsTheWindow) {
    open_session();
    // Starts from the opposite of the expected state, so both changes have to come from the
    // message.
    session_->window.stalled = false;
    session_->window.in_flight = {{9, std::chrono::steady_clock::now()}};
    (void)dispatch(R"({"t":"kf"})");
    EXPECT_TRUE(session_->window.stalled);
    EXPECT_TRUE(session_->window.in_flight.empty());
}

}  // namespace
}  // namespace qv::testing
