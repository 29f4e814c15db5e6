/*
 * Checks the host's status record and the lines it prints: one print call puts cleaned text on the
 * output and the same text, with a UTC time of day, into the record's event list. The fixture
 * supplies the captured lines and a replaceable clock, so both results of a call can be compared.
 * The last test copies the record while another thread rewrites it.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/host_fixture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

using namespace std::chrono;

system_clock::time_point at(long long unix_secs) { return system_clock::time_point(seconds(unix_secs)); }

// The time comes from the seconds within the day: 1700000000 leaves 80000, which is 22 h 13 min 20
// s. Instants before 1970 give 00:00 rather than counting back from midnight, so -1 is not 23:59.
TEST(EventTime, IsUtcTimeOfDay) {
    const struct {
        long long secs;
        const char* time;
    } cases[] = {
        {0, "00:00"},
        {86399, "23:59"},       // 23:59:59
        {86400, "00:00"},       // one second later
        {45296, "12:34"},       // 12:34:56
        {1700000000, "22:13"},  // 2023-11-14 22:13:20 UTC
        {-1, "00:00"},          // before 1970
        {-86400 * 400, "00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_time_of(at(c.secs)), c.time) << c.secs;
}

class StatusLineTest : public HostFixture {};

TEST_F(StatusLineTest, PrintsTextAloneAndLogsItWithTheTime) {
    status_clock_ = [] { return at(86399); };
    print_status_line("viewer connected");
    print_status_line(std::string("owned text"));
    print_status_line("");
    EXPECT_EQ(lines(), (std::vector<std::string>{"viewer connected", "owned text", ""}));
    const auto events = host_status_copy().events;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].time, "23:59");
    EXPECT_EQ(events[0].text, "viewer connected");
    EXPECT_EQ(events[2].time, "23:59");
    EXPECT_EQ(events[2].text, "");
}

TEST_F(StatusLineTest, KeepsTheNewestFiftyEvents) {
    // Event 51 pushes event 1 out of the record, but the limit holds for the record alone: the
    // output keeps 51 lines.
    for (int i = 1; i <= 51; ++i) print_status_line("event " + std::to_string(i));
    const auto events = host_status_copy().events;
    ASSERT_EQ(events.size(), 50u);
    EXPECT_EQ(events.front().text, "event 2");
    EXPECT_EQ(events.back().text, "event 51");
    EXPECT_EQ(lines().size(), 51u);
}

TEST_F(StatusLineTest, RemovesControlCharactersFromOutsideText) {
    // ESC sequences, BEL, DEL, a C1 CSI (U+009B) and a stray 0x9B byte that 8-bit terminals read as CSI.
    print_status_line(
        "\x1b[2JEve\x07:\x7f \xc2\x9b"
        "31m ok\t\xe2\x80\x94\x9b!");
    // Only control characters go, so the printable rest of an escape sequence, such as [2J, stays
    // as plain text. The tab goes too, the valid three-byte dash stays, and the lone 0x9B becomes
    // U+FFFD.
    const std::string expected = "[2JEve: 31m ok\xe2\x80\x94\xef\xbf\xbd!";
    EXPECT_EQ(lines().at(0), expected);
    EXPECT_EQ(host_status_copy().events.at(0).text, expected);
}

TEST_F(StatusLineTest, RemovesBidirectionalControlsFromOutsideText) {
    print_status_line("Receiving invoice\u202Efdp.exe\u2066\u2067\u2068\u2069\u202A\u202B\u202C\u202D (1 KB)");
    EXPECT_EQ(lines().at(0), "Receiving invoicefdp.exe (1 KB)");
}

TEST_F(StatusLineTest, StartsEmptyAndCopiesWholeRecords) {
    const HostStatus fresh = host_status_copy();
    EXPECT_TRUE(fresh.name.empty());
    EXPECT_TRUE(fresh.events.empty());
    EXPECT_FALSE(fresh.relay_server.has_value());
    EXPECT_EQ(fresh.sessions, 0u);
    EXPECT_FALSE(fresh.online);

    // Writers change fields together under the lock; a copy never mixes two writes.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            const std::string v = std::to_string(i);
            update_host_status([&](HostStatus& s) {
                s.name = v;
                s.id = v;
                s.sessions = static_cast<std::uint64_t>(i);
            });
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const HostStatus copy = host_status_copy();
        ASSERT_EQ(copy.name, copy.id);
        // Before the first write the name is empty while sessions is 0, which would print as "0",
        // so that state is left out.
        if (!copy.name.empty()) {
            ASSERT_EQ(copy.name, std::to_string(copy.sessions));
        }
    }
    stop.store(true);
    writer.join();
}

}  // namespace
}  // namespace qv::testing
