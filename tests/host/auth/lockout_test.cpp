/*
 * Drives the login lockout table with times chosen by the tests, so that limits are checked to the
 * nanosecond without waiting. A source text is first turned into a key; failures and successes are
 * recorded under that key, and a status query for a given time tells whether the source is locked
 * and for how many seconds. Two rules act on the same records: five failures within 60 s lock one
 * source, and thirty within ten minutes lock everyone. The last test instead goes through the
 * process-wide functions, which take no time argument.
 */
#include <string>

#include "tests/support/host_fixture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

using namespace std::chrono;
using TP = LockoutTable::TimePoint;

// An arbitrary fixed start: the tests that pass times depend on differences from it, not on the
// real clock.
const TP kT0 = TP(hours(1000));

TEST(LockoutKey, CanonicalAddressesAndCutTexts) {
    const struct {
        std::string source;
        std::string key;
    } cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"192.168.001.20", "192.168.001.20"},  // leading zeros: not an address
        {"10.0.0.1:33200", "10.0.0.1:33200"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {"0:0:0:0:0:0:0:0", "::"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"::FFFF:10.0.0.1", "::ffff:10.0.0.1"},
        {"::ffff:a00:1", "::ffff:10.0.0.1"},
        {"::1.2.3.4", "::102:304"},
        {"[::1]", "[::1]"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"relay-origin", "relay-origin"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lockout_key(c.source), c.key) << c.source;

    // Text that is not an address is cut to 80 characters, which bounds the key length whatever
    // the source sends.
    const std::string long_text(200, 'x');
    EXPECT_EQ(lockout_key(long_text), std::string(80, 'x'));
    // The two bytes are one UTF-8 character, so 80 characters are 160 bytes. A cut counted in
    // bytes would keep just 40 of them.
    std::string accents;
    for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
    EXPECT_EQ(lockout_key(accents), accents.substr(0, 160));
}

class LockoutTest : public HostFixture {
protected:
    void fail(std::string_view src, TP at, int times = 1) {
        for (int i = 0; i < times; ++i) table.record(src, false, at);
    }
    // GoogleTest builds a new fixture object for each test, so the table starts empty and no lock
    // carries over.
    LockoutTable table;
};

TEST_F(LockoutTest, FailuresOlderThanTheWindowDoNotCount) {
    fail("10.0.0.1", kT0);
    fail("10.0.0.1", kT0 + seconds(10), 3);
    fail("10.0.0.1", kT0 + seconds(61));
    // Five failures are recorded by now, but the first is 61 s old, so four count. One more at 62
    // s makes five, as those from 10 s on are still inside the window.
    EXPECT_FALSE(table.status("10.0.0.1", kT0 + seconds(61)).locked);
    // The sixth within 60 s of the second locks.
    fail("10.0.0.1", kT0 + seconds(62));
    EXPECT_TRUE(table.status("10.0.0.1", kT0 + seconds(62)).locked);
}

TEST_F(LockoutTest, FiveFailuresLockForAMinuteInWholeSeconds) {
    fail("10.0.0.1", kT0, 4);
    EXPECT_FALSE(table.status("10.0.0.1", kT0).locked);
    fail("10.0.0.1", kT0 + milliseconds(500));
    const TP end = kT0 + milliseconds(500) + seconds(60);
    // Remaining time is rounded down but reported as at least 1 while the lock holds: 59.999999999
    // s gives 59, 1.5 s gives 1, and 0.5 s gives 1 rather than 0. At the end point itself the lock
    // is already over.
    const struct {
        TP at;
        bool locked;
        std::uint64_t secs;
    } cases[] = {
        {kT0 + milliseconds(500) + nanoseconds(1), true, 59},
        {end - milliseconds(1500), true, 1},
        {end - milliseconds(500), true, 1},
        {end - nanoseconds(1), true, 1},
        {end, false, 0},
    };
    for (const auto& c : cases) {
        const auto s = table.status("10.0.0.1", c.at);
        EXPECT_EQ(s.locked, c.locked);
        EXPECT_EQ(s.seconds, c.secs);
    }
    EXPECT_FALSE(table.status("10.0.0.2", kT0 + seconds(1)).locked);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"10.0.0.1: too many wrong passwords; this source is locked for 1 min"}));
}

TEST_F(LockoutTest, EachLockDoublesUpToSixteenMinutes) {
    TP now = kT0;
    // The next five failures come at the very moment the previous lock ends. The waits stay far
    // below an hour, so the lock count is kept, and the sixth round shows the cap: 16 again, not
    // 32.
    for (int minutes : {1, 2, 4, 8, 16, 16}) {
        fail("::1", now, 5);
        const auto s = table.status("::1", now);
        EXPECT_TRUE(s.locked);
        EXPECT_EQ(s.seconds, static_cast<std::uint64_t>(minutes) * 60) << minutes;
        now += seconds(minutes * 60);
        EXPECT_FALSE(table.status("::1", now).locked);
    }
    EXPECT_EQ(lines().back(), "::1: too many wrong passwords; this source is locked for 16 min");
}

TEST_F(LockoutTest, SuccessClearsFailuresButNotTheLockCount) {
    fail("10.0.0.1", kT0, 5);
    TP now = kT0 + seconds(60);
    fail("10.0.0.1", now, 4);
    table.record("10.0.0.1", true, now);
    // Without the success this would be the fifth failure at this time and would lock. Four more
    // then do lock, for 120 s, because the earlier lock still counts.
    fail("10.0.0.1", now);
    EXPECT_FALSE(table.status("10.0.0.1", now).locked);
    fail("10.0.0.1", now, 4);
    EXPECT_EQ(table.status("10.0.0.1", now).seconds, 120u);
}

TEST_F(LockoutTest, ForgetsASourceOnlyAfterAnHourWithoutFailures) {
    // At exactly 3600 s the earlier lock is remembered and the next one lasts 120 s; one
    // nanosecond later the source starts again at 60 s.
    for (const auto& [idle, next_lock] :
         {std::pair{nanoseconds(seconds(3600)), 120u}, std::pair{nanoseconds(seconds(3600)) + nanoseconds(1), 60u}}) {
        LockoutTable t;
        for (int i = 0; i < 5; ++i) t.record("10.0.0.9", false, kT0);
        const TP later = kT0 + idle;
        EXPECT_FALSE(t.status("10.0.0.9", later).locked);
        for (int i = 0; i < 5; ++i) t.record("10.0.0.9", false, later);
        EXPECT_EQ(t.status("10.0.0.9", later).seconds, next_lock);
    }
}

TEST_F(LockoutTest, ManySourcesLockEveryone) {
    // One failure per source keeps the per-source rule out of play. The 29th falls at 560 s; the
    // 30th, at 590 s, is still within 600 s of the first and locks until 890 s, even for a source
    // with no failures.
    for (int i = 0; i < 29; ++i) fail("10.0.1." + std::to_string(i), kT0 + seconds(i * 20));
    EXPECT_FALSE(table.status("10.9.9.9", kT0 + seconds(580)).locked);
    fail("10.0.1.99", kT0 + seconds(590));
    const auto s = table.status("never-seen", kT0 + seconds(591));
    EXPECT_TRUE(s.locked);
    EXPECT_EQ(s.seconds, 299u);
    EXPECT_TRUE(table.status("10.0.1.0", kT0 + seconds(889)).locked);
    EXPECT_FALSE(table.status("10.0.1.0", kT0 + seconds(890)).locked);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"Wrong passwords from many sources: all connections locked for 5 min"}));
}

TEST_F(LockoutTest, GlobalFailuresOlderThanTenMinutesDoNotCount) {
    fail("10.0.2.0", kT0);
    // Thirty failures in total, but the first is 601 s old by now, so 29 count.
    for (int i = 1; i < 30; ++i) fail("10.0.2." + std::to_string(i), kT0 + seconds(601));
    EXPECT_FALSE(table.status("10.9.9.9", kT0 + seconds(601)).locked);
}

TEST_F(LockoutTest, LongTextsShareTheirFirstEightyCharacters) {
    const std::string base(80, 'r');
    for (int i = 0; i < 5; ++i) fail(base + "-tail-" + std::to_string(i), kT0);
    EXPECT_TRUE(table.status(base + "-other", kT0).locked);
    EXPECT_EQ(lines().at(0), base + ": too many wrong passwords; this source is locked for 1 min");
}

TEST_F(LockoutTest, UpperCaseAndLongIpv6FormsShareOneEntry) {
    // Two, two and one failures reach five only if the three spellings share a key; the query uses
    // a fourth spelling.
    fail("2001:DB8::A", kT0, 2);
    fail("2001:0db8:0000:0000:0000:0000:0000:000a", kT0, 2);
    fail("2001:db8::a", kT0);
    EXPECT_TRUE(table.status("2001:db8:0:0:0:0:0:a", kT0).locked);
}

TEST_F(LockoutTest, PruningAfterAFailureKeepsOnlyLockedAndRecentSources) {
    for (int i = 0; i < 1025; ++i) fail("old-" + std::to_string(i), kT0);
    EXPECT_EQ(table.size(), 1025u);
    // The 1025 old failures are now 61 s old, past the 60 s window, so recording this one drops
    // their entries.
    fail("new", kT0 + seconds(61));
    EXPECT_EQ(table.size(), 1u);

    LockoutTable t;
    for (int i = 0; i < 1024; ++i) t.record("old-" + std::to_string(i), false, kT0);
    for (int i = 0; i < 5; ++i) t.record("locked", false, kT0 + seconds(50));
    t.record("recent", false, kT0 + seconds(69));
    t.record("new", false, kT0 + seconds(70));
    EXPECT_EQ(t.size(), 3u);
    EXPECT_TRUE(t.status("locked", kT0 + seconds(70)).locked);
    // A kept entry keeps its history: four more failures of "recent" lock it.
    for (int i = 0; i < 4; ++i) t.record("recent", false, kT0 + seconds(71));
    EXPECT_TRUE(t.status("recent", kT0 + seconds(71)).locked);
}

TEST_F(LockoutTest, ManyNewSourcesAskingDoNotGrowTheTable) {
    fail("attacker", kT0, 5);
    for (int i = 0; i < 5000; ++i) {
        EXPECT_FALSE(table.status("flood-" + std::to_string(i), kT0 + seconds(1)).locked);
    }
    // Queries may leave entries behind, but 5000 of them must not push the table past its pruning
    // threshold by more than one.
    EXPECT_LE(table.size(), LockoutTable::kPruneAbove + 1);
    EXPECT_TRUE(table.status("attacker", kT0 + seconds(2)).locked);
}

TEST_F(LockoutTest, ProcessWideTableUsesTheMonotonicClock) {
    for (int i = 0; i < 5; ++i) record_login_result("203.0.113.7", false);
    const auto s = lockout_status("203.0.113.7");
    EXPECT_TRUE(s.locked);
    // Real time passes between the calls, so the remaining seconds are checked as a range.
    EXPECT_GE(s.seconds, 1u);
    EXPECT_LE(s.seconds, 60u);
    EXPECT_FALSE(lockout_status("203.0.113.8").locked);
}

}  // namespace
}  // namespace qv::testing
