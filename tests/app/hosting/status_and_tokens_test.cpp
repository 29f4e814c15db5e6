// The host's status as the window copies it, the compact clock of the app's lists, the switch-sides tokens
// the window hands out and the markers of a viewer's recent input.
#include <gtest/gtest.h>

#include "app/hosting/host_status.hpp"
#include "app/hosting/input_markers.hpp"
#include "common/e2e.hpp"
#include "host/approval/admission.hpp"
#include "host/auth/devices.hpp"
#include "host/core/dispatch.hpp"
#include "tests/support/temp_home_fixture.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The temporary home matters because the snapshot takes its trusted count from the saved device
// list, not from the board.
class HostingStatus : public TempHomeFixture {};

TEST_F(HostingStatus, SnapshotCopiesTheRecordAndCountsTrustedDevices) {
    // The board passes its printed lines to this callback; the test reads them from the events
    // instead, so it drops them here.
    host::StatusBoard board([](std::string_view) {});
    // Nothing has been saved in the temporary home yet, so a missing device list has to count as 0
    // devices.
    host::HostStatus fresh = app::host_status_snapshot(board);
    EXPECT_TRUE(fresh.id.empty());
    EXPECT_TRUE(fresh.events.empty());
    EXPECT_FALSE(fresh.relay_server);
    EXPECT_EQ(fresh.sessions, 0u);
    EXPECT_EQ(fresh.trusted, 0u);
    EXPECT_FALSE(fresh.online);

    std::vector<host::Device> devices(3);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // Each device gets its own 64-character hash, aaa..., bbb... and ccc..., so the three are
        // distinct entries.
        devices[i].hash = std::string(64, static_cast<char>('a' + i));
        devices[i].label = "device " + std::to_string(i);
    }
    ASSERT_TRUE(host::save_trusted_devices(devices));
    board.update([](host::HostStatus& s) {
        s.id = "123456789";
        s.online = true;
    });
    // Ten lines more than the 50 that are kept: events 0 to 9 drop out, which leaves event 10 in
    // front and event 59 at the back.
    for (int i = 0; i < 60; ++i) board.print_line("event " + std::to_string(i));

    const host::HostStatus copy = app::host_status_snapshot(board);
    EXPECT_EQ(copy.id, "123456789");
    EXPECT_TRUE(copy.online);
    EXPECT_EQ(copy.trusted, 3u);
    ASSERT_EQ(copy.events.size(), 50u);
    EXPECT_EQ(copy.events.front().text, "event 10");
    EXPECT_EQ(copy.events.back().text, "event 59");
    // The count is filled into the returned copy only, so code that reads the board directly does
    // not get it.
    EXPECT_EQ(board.copy().trusted, 0u) << "the shared record keeps 0";
}

TEST(HostingTimeLabel, TodayShowsTheClockOtherDaysTheDateToo) {
    // 2026-12-18 10:30:00 UTC.
    const std::int64_t now = 1797589800;
    struct Case {
        const char* name;
        std::int64_t t;
        std::int64_t offset;
        const char* label;
    };
    // The offset is added to both t and now before their days are compared. With -3600, 00:30 UTC
    // becomes 23:30 on the 17th while now is still on the 18th, so the date is shown; 01:30 UTC
    // becomes 00:30 on the 18th and shows the clock alone. The time of -60 needs rounding down to
    // the day before, not towards zero.
    const Case cases[] = {
        {"earlier today", now - 3 * 3600 - 25 * 60, 0, "07:05"},
        {"later today", now + 13 * 3600 + 29 * 60, 0, "23:59"},
        {"yesterday's last minute", now - 10 * 3600 - 30 * 60 - 60, 0, "17 Dec 23:59"},
        {"last year's 31 December, no year", now - 352 * 86400 + 4 * 3600, 0, "31 Dec 14:30"},
        {"a negative offset moves the time to the day before", now - 10 * 3600, -3600, "17 Dec 23:30"},
        {"and now with it: the same day", now - 10 * 3600 + 3600, -3600, "00:30"},
        {"a positive offset moves it to the next day", now + 13 * 3600, 2 * 3600, "19 Dec 01:30"},
        {"before 1970", -60, 0, "31 Dec 23:59"},
        {"far future", std::numeric_limits<std::int64_t>::max(), 3600, nullptr},
    };
    for (const Case& c : cases) {
        const std::string label = app::short_time_label(c.t, now, c.offset);
        // The far-future case has no expected label. Adding 3600 to the largest 64-bit value does
        // not fit, so all that is asked is that the call returns.
        if (c.label) {
            EXPECT_EQ(label, c.label) << c.name;
        }
    }
}

TEST(HostingTimeLabel, KeptOffsetIsUsedUntilReplaced) {
    // The offset is kept for the whole process and used by the form of short_time_label that takes
    // the time alone.
    app::set_local_utc_offset(-5 * 3600);
    EXPECT_EQ(app::local_utc_offset(), -5 * 3600);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_EQ(app::short_time_label(now), app::short_time_label(now, now, -5 * 3600));
    // Dropping the kept offset keeps it from reaching tests that run later in the same process.
    app::set_local_utc_offset(std::nullopt);
}

// The switch-token list of a host whose clock the test moves.
class HostingSwitchTokens : public TempHomeFixture {
protected:
    // The ticket list asks the lambda for the time, so a test moves the clock by assigning now_.
    // The list that was installed before is kept for TearDown.
    void SetUp() override {
        TempHomeFixture::SetUp();
        replaced_ = host::install_admission_tickets(std::make_shared<host::AdmissionTickets>([this] { return now_; }));
    }
    // The old list goes back first, since the one installed by SetUp holds a pointer to this
    // fixture.
    void TearDown() override {
        host::install_admission_tickets(replaced_);
        TempHomeFixture::TearDown();
    }
    Clock::time_point now_ = Clock::now();
    std::shared_ptr<host::AdmissionTickets> replaced_;
};

TEST_F(HostingSwitchTokens, IssuingDropsTokensOf180SecondsAndMore) {
    // The two ages lie on either side of the limit: 179 seconds is kept, 180 is already too old.
    for (const auto& [age, kept] : {std::pair{179s, true}, std::pair{180s, false}}) {
        const Clock::time_point issued = now_;
        const std::string first = host::issue_switch_token("first");
        EXPECT_EQ(first.size(), 64u);
        EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
        // The second token is issued when the first has reached the given age; issuing is the step
        // that drops old tokens.
        now_ = issued + age;
        const std::string second = host::issue_switch_token("second");
        // Taken at an age the take itself still accepts: whether it is there shows what the issue did.
        now_ = issued + 179s;
        // Tokens are taken by the device id derived from them, not by the token text itself.
        EXPECT_EQ(bool(host::take_switch_token(common::device_id_of_token(first))), kept) << age.count();
        // In the second round the clock was set back to 179 seconds while this token was issued at
        // 180, so it is taken one second before its own issue and still has to be found.
        auto taken = host::take_switch_token(common::device_id_of_token(second));
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->label, "second");
        // An hour is far past the limit, so nothing from this round can count as fresh in the
        // next.
        now_ += 1h;
    }
}

TEST_F(HostingSwitchTokens, LabelIsCutAt80CharactersNeverInsideOne) {
    // Characters are counted, not bytes: 79 letters and one two-byte character make 80 characters
    // in 81 bytes, and the second one is cut. The four-byte character likewise stays whole at 83
    // bytes.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(100, 'a'), std::string(80, 'a')},
        {std::string(79, 'a') + "\xC3\xA9\xC3\xA9", std::string(79, 'a') + "\xC3\xA9"},
        {std::string(79, 'a') + "\xF0\x9F\x98\x80!", std::string(79, 'a') + "\xF0\x9F\x98\x80"},
        {"short (switched sides)", "short (switched sides)"},
    };
    for (const auto& [label, kept] : cases) {
        const std::string token = host::issue_switch_token(label);
        auto taken = host::take_switch_token(common::device_id_of_token(token));
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->label, kept);
    }
}

TEST(HostingInputMarkers, RecentWhileLessThanSevenTenthsOfASecondHavePassed) {
    const Clock::time_point mark = Clock::now();
    for (const app::InputMarker marker : {app::InputMarker::Pointer, app::InputMarker::Key}) {
        // Both marks are shared by the whole process, so they are cleared first; a mark left by
        // another test would spoil the "never marked" check.
        auto& stamp = marker == app::InputMarker::Pointer ? host::remote_pointer_mark() : host::remote_key_mark();
        auto& other = marker == app::InputMarker::Pointer ? host::remote_key_mark() : host::remote_pointer_mark();
        stamp.set(std::nullopt);
        other.set(std::nullopt);
        EXPECT_FALSE(app::input_injected_recently(marker, mark)) << "never marked";
        stamp.set(mark);
        // The limit itself is no longer recent: one nanosecond less than 700 ms is, 700 ms is not.
        // A moment 3 seconds before the mark gives a negative age, which counts as recent.
        const std::pair<std::chrono::nanoseconds, bool> cases[] = {
            {0ns, true}, {699'999'999ns, true}, {700ms, false}, {5s, false}, {-3s, true}};
        for (const auto& [after, recent] : cases) {
            EXPECT_EQ(app::input_injected_recently(marker, mark + after), recent) << after.count();
        }
        // The other kind was cleared above and never set, so it must stay false although this kind
        // is marked at that very moment.
        const app::InputMarker other_marker =
            marker == app::InputMarker::Pointer ? app::InputMarker::Key : app::InputMarker::Pointer;
        EXPECT_FALSE(app::input_injected_recently(other_marker, mark)) << "the markers are apart";
        stamp.set(std::nullopt);
    }
}

}  // namespace
}  // namespace qv::testing
