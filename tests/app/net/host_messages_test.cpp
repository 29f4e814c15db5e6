// How the viewer applies the host's control messages to its shared state.
#include <gtest/gtest.h>

#include "app/net/host_messages.hpp"

namespace qv::testing {

using namespace qv::app;
namespace {

using namespace std::chrono_literals;

// Each test gets its own ViewerShared in its starting state, and messages applied one after
// another within a test build on each other.
class HostMessages : public ::testing::Test {
protected:
    // The message is taken to arrive exactly 5250 ms after the start, which makes round trips
    // predictable. The result is false when the message ends the session.
    bool apply(std::string_view text) { return handle_host_message(text, shared_, start_, start_ + 5250ms); }
    // Returns a copy, so a state held by a test does not change when later messages are applied.
    ViewerState state() { return shared_.get(); }
    // Reads the notice and clears it under one lock, so the next call shows only what came after
    // this one.
    std::optional<std::string> take_notice() { return std::exchange(shared_.lock()->notice, std::nullopt); }

    ViewerShared shared_;
    Clock::time_point start_ = Clock::now();
};

TEST_F(HostMessages, TextThatIsNoMessageChangesNothing) {
    // Broken JSON, an array, a missing "t", a "t" of the wrong type, an unknown type and empty
    // text: none of them may end the session, so each returns true.
    for (const char* text : {"not json", "[1,2]", R"({"x":1})", R"({"t":5})", R"({"t":"unknown"})", ""}) {
        EXPECT_TRUE(apply(text)) << text;
        const ViewerState s = state();
        EXPECT_EQ(s.status_text, "Connecting...") << text;
        EXPECT_FALSE(s.notice.has_value()) << text;
    }
}

TEST_F(HostMessages, PongGivesTheRoundTrip) {
    struct Case {
        const char* text;
        std::uint32_t expected;
    };
    // The time stamp counts milliseconds from the start: 5250 - 5000 gives 250. A stamp of 9000
    // lies after the arrival and gives 0 instead of wrapping round. Negative, fractional and
    // missing stamps leave the old value.
    for (const Case& c :
         {Case{R"({"t":"pong","ts":5000})", 250}, Case{R"({"t":"pong","ts":9000})", 0},
          Case{R"({"t":"pong","ts":-1})", 77}, Case{R"({"t":"pong","ts":1.5})", 77}, Case{R"({"t":"pong"})", 77}}) {
        // Set anew for each case, so that a value left alone (77) can be told from one set to 0.
        shared_.lock()->round_trip_ms = 77;
        apply(c.text);
        EXPECT_EQ(state().round_trip_ms, c.expected) << c.text;
    }
}

TEST_F(HostMessages, EndedStopsTheSessionWithTheHostsReason) {
    EXPECT_FALSE(apply(R"({"t":"ended","msg":"The computer's user ended the session"})"));
    EXPECT_EQ(state().status_text, "The computer's user ended the session");
    EXPECT_TRUE(state().finished);
    ViewerShared other;
    // Without a reason the status becomes empty; the starting "Connecting..." must not remain on
    // an ended session.
    EXPECT_FALSE(handle_host_message(R"({"t":"ended"})", other, start_));
    EXPECT_EQ(other.get().status_text, "");
}

TEST_F(HostMessages, PermissionChangesAreNoted) {
    // The welcome sets the permissions that later messages are compared with, and gives no notice
    // itself.
    apply(R"({"t":"welcome","os":"linux","perms":{"control":true,"sound":false,"files":true,"clipboard":false}})");
    EXPECT_FALSE(take_notice());
    apply(R"({"t":"perms","control":true,"sound":false,"files":true,"clipboard":false})");
    EXPECT_FALSE(take_notice());  // nothing changed since the welcome
    // Two permissions change at once and share a single notice, joined by a middle dot.
    apply(R"({"t":"perms","control":true,"sound":true,"files":true,"clipboard":true})");
    EXPECT_EQ(take_notice(), "Sound allowed again \u00b7 Clipboard sync allowed again");
    // Keys that are absent or not booleans keep their value: sound stays true despite "x", files
    // and clipboard are not mentioned, and control is the one change reported.
    apply(R"({"t":"perms","control":false,"sound":"x"})");
    EXPECT_EQ(take_notice(), "Mouse and keyboard turned off by the computer's user");
    EXPECT_EQ(state().permissions, (ViewerPermissions{false, true, true, true}));
}

TEST_F(HostMessages, WelcomeStoresOnlyAWellFormedDeviceToken) {
    const std::string upper(64, 'A');
    // One character short, one too many, and the right length with a letter that is no hexadecimal
    // digit.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
        apply(R"({"t":"welcome","device":")" + bad + R"("})");
        EXPECT_FALSE(state().granted_device_token.has_value()) << bad;
        EXPECT_FALSE(take_notice()) << bad;
    }
    // Upper-case hexadecimal digits are accepted too, and the token is stored as sent, without
    // changing its case.
    apply(R"({"t":"welcome","device":")" + upper + R"(","ask":true,"cursor":true,"preset":"balanced"})");
    EXPECT_EQ(state().granted_device_token, upper);
    EXPECT_TRUE(state().remote_cursor);
    EXPECT_EQ(state().quality_preset, "balanced");
    EXPECT_EQ(take_notice(), "This computer now trusts this device: no password next time (its owner still confirms).");
}

TEST_F(HostMessages, ScreenListsAndTheirLabels) {
    // Four screens come out of seven entries. The two without a usable index are dropped, and the
    // unshared entry 1 is ignored because the list already has that index. Unshared entry 3 is
    // added after the listed ones.
    apply(R"({"t":"welcome","monitors":{"current":0,"list":[
        {"i":0,"name":"Screen 1","w":1920,"h":1080,"primary":true},
        {"i":1,"name":"DP-2","w":1280,"h":1024,"x":-1280,"open":false},
        {"i":"x"},
        {"i":2,"w":800,"h":600}],
        "unshared":[{"i":1,"w":9,"h":9},{"i":3,"w":640,"h":480,"y":-5},{"w":1}]}})");
    EXPECT_FALSE(take_notice());
    const ViewerState s = state();
    ASSERT_EQ(s.monitors.size(), 4u);
    // Labels count from 1 while indexes count from 0. A name equal to the numbered label is not
    // repeated, unlike "DP-2" for the second screen.
    EXPECT_EQ(s.monitors[0].label, "Screen 1 \u00b7 1920\u00d71080");
    EXPECT_TRUE(s.monitors[0].primary);
    // The first entry has no "open" key, so a screen counts as open unless the host says
    // otherwise.
    EXPECT_TRUE(s.monitors[0].open);
    EXPECT_EQ(s.monitors[1].label, "Screen 2 \u00b7 DP-2 \u00b7 1280\u00d71024");
    EXPECT_EQ(s.monitors[1].x, -1280);
    EXPECT_FALSE(s.monitors[1].open);
    // A listed screen without a name gets the word "Screen" in its place; the unshared one below
    // has no name part at all.
    EXPECT_EQ(s.monitors[2].label, "Screen 3 \u00b7 Screen \u00b7 800\u00d7600");
    EXPECT_EQ(s.monitors[3].label, "Screen 4 \u00b7 640\u00d7480");
    EXPECT_FALSE(s.monitors[3].listed);
    EXPECT_EQ(s.monitors[3].y, -5);

    // The current screen is still 0 as in the welcome, so a new list alone gives no notice. The
    // next message moves to index 1, announced as screen 2.
    apply(R"({"t":"monitors","current":0,"list":[{"i":0,"w":1,"h":1}]})");
    EXPECT_FALSE(take_notice());
    apply(R"({"t":"monitors","current":1,"list":[{"i":1,"w":1,"h":1}]})");
    EXPECT_EQ(take_notice(), "Now showing screen 2");
}

TEST_F(HostMessages, FolderListingsKeepTheShownFolderOnAnError) {
    // The entry 7 is not an object, yet it is kept as an empty entry rather than dropped, so three
    // entries remain.
    apply(R"({"t":"ls","path":"/a","parent":"/","entries":[{"n":"x","d":true},{"n":"y","s":5},7]})");
    ASSERT_TRUE(state().listing);
    RemoteListing shown = *state().listing;
    ASSERT_EQ(shown.entries.size(), 3u);
    EXPECT_EQ(shown.entries[1], (RemoteFileEntry{"y", false, 5}));
    EXPECT_EQ(shown.entries[2], RemoteFileEntry{});
    // The failed folder /b does not replace /a: its entries and path stay, and the error text is
    // added to them.
    apply(R"({"t":"ls","path":"/b","error":"cannot open"})");
    shown.error = "cannot open";
    EXPECT_EQ(*state().listing, shown);

    ViewerShared fresh;
    // With no folder shown yet, the error creates a listing for the asked path without entries or
    // parent. The access level is taken over even from a failed answer.
    handle_host_message(R"({"t":"ls","path":"/b","error":"cannot open","wait":true,"level":"all"})", fresh, start_);
    ASSERT_TRUE(fresh.get().listing);
    EXPECT_EQ(*fresh.get().listing, (RemoteListing{"/b", {}, std::nullopt, "cannot open"}));
    EXPECT_EQ(fresh.get().files_level, "all");
}

TEST_F(HostMessages, FileAccessAndTransfers) {
    // Access counts as newly granted when the level leaves "wait", so the test puts it there
    // first.
    shared_.lock()->files_level = "wait";
    apply(R"({"t":"files_access","level":"all","shared":"/s","max":100})");
    EXPECT_TRUE(state().files_granted);
    EXPECT_EQ(state().files_max, 100u);
    // The level is already "all" from the message before, so clearing the flag by hand shows that
    // repeating the message does not set it again. The negative limit becomes 0.
    shared_.lock()->files_granted = false;
    apply(R"({"t":"files_access","level":"all","shared":"/s","max":-1})");
    EXPECT_FALSE(state().files_granted);  // only a change from waiting grants
    EXPECT_EQ(state().files_max, 0u);

    shared_.lock()->upload = UploadStatus{"f", 0, 10};
    apply(R"({"t":"file_progress","got":4})");
    EXPECT_EQ(state().upload->acked, 4u);
    // The first of the six ends the upload. Finished transfers are kept newest first and at most
    // five, so f6 is in front and f1 has dropped out.
    for (int i = 1; i <= 6; ++i) {
        apply(R"({"t":"file_done","name":"f)" + std::to_string(i) + R"(","path":"/p"})");
    }
    EXPECT_FALSE(state().upload.has_value());
    ASSERT_EQ(state().finished_transfers.size(), 5u);
    EXPECT_EQ(state().finished_transfers.front().name, "f6");
    EXPECT_EQ(state().finished_transfers.back().name, "f2");
    // One notice is held at a time, so the last transfer's text has replaced those before it.
    EXPECT_EQ(take_notice(), "Sent f6: saved on the remote computer as /p");

    shared_.lock()->download = DownloadStatus{"d", 7, 0, 10};
    apply(R"({"t":"get_err","msg":"gone"})");
    EXPECT_FALSE(state().download.has_value());
    EXPECT_EQ(take_notice(), "Download failed: gone");
}

TEST_F(HostMessages, QuestionsAndShortNotices) {
    struct Case {
        const char* text;
        std::optional<std::string> notice;
    };
    // take_notice clears the notice after each case, so an empty result means that this message
    // set none. That is expected when the host's user stops using the mouse and when sharing is
    // refused.
    for (const Case& c : {
             Case{R"({"t":"note","text":"hello"})", "hello"},
             Case{R"({"t":"switch_no"})", "The other side did not switch."},
             Case{R"({"t":"host_busy","on":true})",
                  "The computer's user is using the mouse: yours waits until they stop"},
             Case{R"({"t":"host_busy","on":false})", std::nullopt},
             Case{R"({"t":"share_no"})", std::nullopt},
             Case{R"({"t":"monitor_no"})", "The computer's user kept the current screen."},
         }) {
        apply(c.text);
        EXPECT_EQ(take_notice(), c.notice) << c.text;
    }
    // The refusal in the table had no index, so no screen is marked as refused; the next message
    // names screen 2.
    EXPECT_EQ(state().screen_refused, kNoScreenIndex);
    apply(R"({"t":"monitor_no","i":2})");
    apply(R"({"t":"switch_req"})");
    apply(R"({"t":"switch_ok"})");
    apply(R"({"t":"share_ok"})");
    apply(R"({"t":"clip","text":"copied"})");
    apply(R"({"t":"quality","p":"sharp"})");
    const ViewerState s = state();
    EXPECT_EQ(s.screen_refused, 2u);
    EXPECT_TRUE(s.switch_requested);
    EXPECT_TRUE(s.switch_accepted);
    // The refusal from the table was applied to the same state, so the later yes must replace it.
    EXPECT_EQ(s.share_answer, ShareAnswer::Yes);
    EXPECT_EQ(s.host_clipboard, "copied");
    EXPECT_EQ(s.quality_preset, "sharp");
}

}  // namespace
}  // namespace qv::testing
