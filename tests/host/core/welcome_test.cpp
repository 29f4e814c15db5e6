// The welcome message, byte for byte, and what each admission puts into it.
#include <gtest/gtest.h>

#include "host/video/monitors.hpp"
#include "host/video/video_settings.hpp"
#include "host/core/welcome.hpp"
#include "tests/support/viewer_session_fixture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// Builds welcome messages for an open session and compares them with fixed text or single fields,
// so the inputs that would vary between runs are pinned first.
class WelcomeTest : public ViewerSessionFixture {
protected:
    void SetUp() override {
        ViewerSessionFixture::SetUp();
        // Sound can be captured: the test tone stands in for a sound device (the fixture unsets it again).
        setenv("QV_TEST_TONE", "1", 1);
        // The whole-text test expects "balanced" and monitor 0 in the message, so both are set
        // here instead of relying on what an earlier test left selected.
        set_quality(QualityPreset::Balanced);
        select_monitor(0);
    }

    // The text with its fresh resume ticket replaced by "R".
    static std::string with_ticket_blanked(const std::string& text, std::string* ticket = nullptr) {
        // The searched key with its quotes and colon is 10 characters long, so the ticket starts
        // at at + 10. It is 32 lowercase hex digits, which puts the closing quote at at + 42; a
        // ticket of another length fails there.
        const auto at = text.find(R"("resume":")");
        EXPECT_NE(at, std::string::npos);
        const std::string token = text.substr(at + 10, 32);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(text.at(at + 42), '"');
        if (ticket) *ticket = token;
        return text.substr(0, at + 10) + "R" + text.substr(at + 42);
    }
};

// Compares the complete text, so a field that is added, dropped or renamed fails here. The keys
// stand in alphabetical order at both levels of nesting.
TEST_F(WelcomeTest, NativeSessionWithoutAGrant) {
    open_session();
    const std::string text = compact_json(make_welcome_message(false, std::nullopt, session_->registration));
    EXPECT_EQ(with_ticket_blanked(text),
              R"({"ask":false,"audio":true,"codec":"h264","cursor":false,"device":null,"fps":30,"jpeg":false,)"
              R"("monitors":{"current":0,"list":[{"h":720,"i":0,"name":"Test pattern","open":true,"primary":true,)"
              R"("w":1280,"x":0,"y":0}],"t":"monitors","unshared":[]},"name":"computer","os":"linux",)"
              R"("perms":{"blocked":false,"clipboard":true,"control":true,"files":true,"sound":true,"t":"perms"},)"
              R"("preset":"balanced","resume":"R","safe":true,"t":"welcome","v":6})");
}

TEST_F(WelcomeTest, GrantsCodecNameAndPause) {
    record_computer_name("desk-7");
    open_session(AccessClass::Trusted);
    // The pause lasts just while the message is built. The checks below still see control off and
    // blocked on, because the message is a snapshot of that moment.
    set_control_paused(true);
    const TrustGrant mine{std::string(64, 'a'), false};
    auto m = make_welcome_message(true, mine, session_->registration);
    set_control_paused(false);
    EXPECT_EQ(m["device"], std::string(64, 'a'));
    // The "ask" field follows the second member of the grant: false for this one, true for the
    // grant made further down.
    EXPECT_EQ(m["ask"], false);
    EXPECT_EQ(m["codec"], "jpeg");
    EXPECT_EQ(m["jpeg"], true);
    EXPECT_EQ(m["name"], "desk-7");
    EXPECT_EQ(m["perms"]["control"], false);
    EXPECT_EQ(m["perms"]["blocked"], true);
    const TrustGrant trust{std::string(64, 'b'), true};
    EXPECT_EQ(make_welcome_message(false, trust, session_->registration)["ask"], true);
}

TEST_F(WelcomeTest, OwnDeviceSeesEveryScreenOpen) {
    common::HostSettings settings;
    // Screen 5 is the one screen opened to viewers, so the test screen, number 0, is closed to a
    // trusted viewer but open to the user's own device.
    settings.viewer_screens = {5};
    ASSERT_TRUE(common::save_host_settings(settings));
    open_session(AccessClass::Trusted);
    EXPECT_EQ(make_welcome_message(false, std::nullopt, session_->registration)["monitors"]["list"][0]["open"], false);
    session_.reset();
    open_session(AccessClass::OwnDevice);
    EXPECT_EQ(make_welcome_message(false, std::nullopt, session_->registration)["monitors"]["list"][0]["open"], true);
}

TEST_F(WelcomeTest, EachWelcomeCarriesATicketOfItsOwn) {
    open_session();
    std::string first, second;
    (void)with_ticket_blanked(compact_json(make_welcome_message(false, std::nullopt, session_->registration)), &first);
    (void)with_ticket_blanked(compact_json(make_welcome_message(false, std::nullopt, session_->registration)), &second);
    EXPECT_NE(first, second);
    // The newer ticket is redeemed first and the older one after it: issuing or using one ticket
    // must not cancel another.
    for (const std::string& ticket : {second, first}) {
        AuthMessage auth;
        auth.resume = ticket;
        EXPECT_TRUE(std::holds_alternative<ApprovalDecision>(admit_device(std::nullopt, auth, "Ann", "", true)));
    }
}

}  // namespace
}  // namespace qv::testing
