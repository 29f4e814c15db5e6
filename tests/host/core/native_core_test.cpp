// Whole native logins in memory, the host's side being the production session, from the hello to the
// session's end.
#include <gtest/gtest.h>

#include "host/video/encoder_threads.hpp"
#include "tests/support/login_harness.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// Must equal the password the harness sets on the host: the tests send it for a login that should
// pass and "wrong horse" for one that should fail.
const std::string kPassword = "correct horse 42";
const std::string kVid = "abcdefgh12345678";

// The extra text lands right after the closing quote of vid, so it has to bring its own leading
// comma to keep the JSON valid. Left empty, the result ends in "vid":"abcdefgh12345678"}.
std::string auth_json(const std::string& extra = "") {
    return R"({"t":"auth","name":"Ann","vid":")" + kVid + "\"" + extra + "}";
}

TEST_F(LoginHarness, PasswordLoginAdmittedAutomatically) {
    setenv("QUORVANE_AUTO_ACCEPT", "1", 1);
    write_shared("note.txt", "hi");
    // The two messages in the list follow the login, and their replies come back in the same
    // order, as entries 2 and 3 after Accepted and the welcome.
    auto [host, viewer] =
        login(kPassword, std::nullopt, auth_json(), {R"({"t":"ping","ts":1})", R"({"t":"ls","path":""})"});
    EXPECT_TRUE(host.admitted) << host.error;
    EXPECT_EQ(host.access, AccessClass::Ordinary);
    // Automatic acceptance answers at once: no Waiting before Accepted.
    ASSERT_EQ(viewer.received.size(), 4u) << viewer.error;
    EXPECT_TRUE(std::holds_alternative<common::wire::Accepted>(viewer.received[0]));
    auto welcome = common::Json::parse(json_text(viewer.received[1]));
    EXPECT_EQ(welcome["t"], "welcome");
    // Automatic acceptance hands out no device token; compare the trusted-device test, where the
    // operator's "m" yields a string here.
    EXPECT_EQ(welcome["device"], nullptr);
    EXPECT_EQ(json_text(viewer.received[2]), R"({"t":"pong","ts":1})");
    // Compared as exact text, so key order counts too. The size 2 is the two bytes of "hi", and an
    // ordinary viewer gets the level "shared".
    EXPECT_EQ(json_text(viewer.received[3]),
              R"({"entries":[{"d":false,"n":"note.txt","s":2}],"level":"shared","parent":null,"path":")" +
                  shared_.string() + R"(","t":"ls"})");
    const auto all = lines();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "Ann (Quorvane app \u00B7 local network \u00B7 10.0.0.9): accepted automatically "
                        "(QUORVANE_AUTO_ACCEPT=1)"),
              all.end());
    // The session ended with the viewer and went into the recent sessions.
    EXPECT_EQ(registered_session_count(), 0u);
    EXPECT_EQ(recent_sessions_for_ui().size(), 1u);
}

TEST_F(LoginHarness, OperatorSaysNo) {
    operator_answers({"n\n"});
    auto [host, viewer] = login(kPassword, std::nullopt, auth_json());
    EXPECT_FALSE(host.admitted);
    ASSERT_EQ(viewer.received.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<common::wire::Waiting>(viewer.received[0]));
    // A blocked device gets this same text, so the message does not tell the viewer whether a
    // person or the block list refused.
    EXPECT_EQ(viewer.received[1], WireMsg{common::wire::Rejected{"the remote computer denied the connection"}});
    EXPECT_EQ(registered_session_count(), 0u);
}

TEST_F(LoginHarness, WrongPasswordGetsNoQuestion) {
    auto [host, viewer] = login("wrong horse", std::nullopt, auth_json());
    EXPECT_FALSE(host.admitted);
    EXPECT_EQ(viewer.error, "wrong password");
    // The empty console shows that the password check fails before the operator is asked anything.
    EXPECT_EQ(console_text(), "");
}

TEST_F(LoginHarness, TrustedDeviceComesBackWithItsKeyAndNoQuestion) {
    operator_answers({"m\n"});
    auto [first_host, first] = login(kPassword, std::nullopt, auth_json());
    ASSERT_TRUE(first_host.admitted);
    // Being asked adds a Waiting message in front, so the welcome moves from entry 1 to entry 2.
    ASSERT_EQ(first.received.size(), 3u);
    auto welcome = common::Json::parse(json_text(first.received[2]));
    ASSERT_TRUE(welcome["device"].is_string());
    EXPECT_EQ(welcome["ask"], false);
    const std::string token = welcome["device"];

    // The password is empty, so only the token from the first login can open this one, and no
    // second operator answer has been supplied.
    auto [host, viewer] = login("", token, auth_json(), {R"({"t":"files_hello"})"});
    EXPECT_TRUE(host.admitted) << host.error;
    EXPECT_EQ(host.access, AccessClass::OwnDevice);
    ASSERT_EQ(viewer.received.size(), 3u) << viewer.error;
    EXPECT_TRUE(std::holds_alternative<common::wire::Accepted>(viewer.received[0]));
    // The token is handed over once; a device coming back with it gets null.
    EXPECT_EQ(common::Json::parse(json_text(viewer.received[1]))["device"], nullptr);
    EXPECT_NE(json_text(viewer.received[2]).find(R"("level":"all")"), std::string::npos);
    const std::string console = console_text();
    EXPECT_EQ(std::count(console.begin(), console.end(), '\a'), 1);  // only the first login was asked
    EXPECT_EQ(lines().back(), "Ann: your device connected");
}

TEST_F(LoginHarness, BlockedDeviceIsRefusedWithoutAQuestion) {
    // The entry carries the same name and vid as auth_json(), and the password below is right, so
    // the block alone accounts for the refusal.
    ASSERT_TRUE(save_blocked_devices({Blocked{"0123456789abcdef", "Ann", kVid, "", 1}}));
    auto [host, viewer] = login(kPassword, std::nullopt, auth_json());
    EXPECT_FALSE(host.admitted);
    ASSERT_EQ(viewer.received.size(), 1u);
    EXPECT_EQ(viewer.received[0], WireMsg{common::wire::Rejected{"the remote computer denied the connection"}});
    EXPECT_EQ(console_text(), "");
    const auto all = lines();
    EXPECT_NE(std::find(all.begin(), all.end(), "Ann: blocked device refused"), all.end());
}

TEST_F(LoginHarness, UnknownDeviceIsToldToUseThePassword) {
    auto [host, viewer] = login("", std::string(64, 'c'), auth_json());
    EXPECT_FALSE(host.admitted);
    EXPECT_EQ(viewer.error, "this device is no longer trusted by the remote computer; enter the password");
}

// The link fails at every operation in turn, from the hello to the session's end: each time the host
// ends the session, takes nothing past the failure for granted and leaves no registration behind.
TEST_F(LoginHarness, LinkFailingAtAnyOperationEndsTheSessionCleanly) {
    operator_answers({"m\n"});
    auto [first_host, first] = login(kPassword, std::nullopt, auth_json());
    ASSERT_TRUE(first_host.admitted);
    const std::string token = common::Json::parse(json_text(first.received.at(2)))["device"];

    bool completed = false;
    // Raising n moves the failure further along the login and session. The loop stops at the first
    // run that finishes before its failure point; 400 is just a ceiling, so a login that never
    // completes fails the check below instead of looping forever.
    for (std::size_t n = 0; n < 400 && !completed; ++n) {
        auto [host, viewer] = login("", token, auth_json(), {R"({"t":"ping","ts":7})"}, n);
        EXPECT_EQ(registered_session_count(), 0u) << "failing at " << n;
        // Only a run the failure never reached can be held to a full result. A broken run may stop
        // before or after admission, so it is checked for leftover registrations alone.
        if (!link_failed_) {
            completed = true;
            EXPECT_TRUE(host.admitted) << host.error;
            EXPECT_EQ(host.error, "");
            ASSERT_EQ(viewer.received.size(), 3u) << "failing at " << n;
            EXPECT_EQ(json_text(viewer.received[2]), R"({"t":"pong","ts":7})");
        }
    }
    EXPECT_TRUE(completed);
    const std::string console = console_text();
    EXPECT_EQ(std::count(console.begin(), console.end(), '\a'), 1);  // no failed run asked the operator
}

// While the system refuses threads the session ends before it serves anything; the next session starts
// the video thread afresh.
TEST_F(LoginHarness, SessionGoesNoFurtherWhenTheVideoThreadCannotStart) {
    setenv("QUORVANE_AUTO_ACCEPT", "1", 1);
    // Encoder threads still running from an earlier test would need no new start, and the refusal
    // would then have nothing to act on.
    stop_encoder_threads();
    // The destructor lifts the refusal however the block is left, so it cannot leak into the
    // second login or into later tests.
    struct Refusal {
        Refusal() { refuse_encoder_thread_starts(true); }
        ~Refusal() { refuse_encoder_thread_starts(false); }
    };
    {
        Refusal refusal;
        auto [host, viewer] = login(kPassword, std::nullopt, auth_json(), {R"({"t":"ping","ts":1})"});
        EXPECT_EQ(host.error,
                  "failed to start h264 thread: cannot start thread qv-h264: Resource temporarily unavailable");
        // How many messages got out before the session ended is left open; what matters is that
        // the ping was not answered.
        for (const WireMsg& m : viewer.received) {
            EXPECT_NE(json_text(m), R"({"t":"pong","ts":1})");
        }
        EXPECT_EQ(registered_session_count(), 0u);
    }
    auto [host, viewer] = login(kPassword, std::nullopt, auth_json(), {R"({"t":"ping","ts":2})"});
    EXPECT_EQ(host.error, "");
    ASSERT_FALSE(viewer.received.empty()) << viewer.error;
    // This ping carries ts 2 where the refused session's had 1, so the pong can only belong to the
    // second session.
    EXPECT_EQ(json_text(viewer.received.back()), R"({"t":"pong","ts":2})");
    stop_encoder_threads();
}

}  // namespace
}  // namespace qv::testing
