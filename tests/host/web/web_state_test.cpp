/*
 * Checks the web server's limit, permits, info text and headers directly, without a socket or a
 * running server. The limit parser turns optional text into a count, and a permit pool made with a
 * count hands out movable permits that return their place when destroyed. The info text and the
 * headers are compared whole, so a change of order fails as surely as a change of value.
 */
#include "host/web/web_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/strict_json.hpp"
#include "host/web/security_headers.hpp"

namespace qv::testing {
namespace {

// Anything but a positive decimal that fits 64 bits falls back to 4, including surrounding spaces
// and zero. One leading plus and leading zeros are accepted. The largest 64-bit value is kept,
// while one more gives 4 instead of wrapping or clamping.
TEST(WebSessionLimit, PlainDecimalOrFour) {
    const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
        {std::nullopt, 4},
        {"", 4},
        {"0", 4},
        {"-3", 4},
        {" 5", 4},
        {"5 ", 4},
        {"abc", 4},
        {"+", 4},
        {"++6", 4},
        {"0x10", 4},
        {"1e3", 4},
        {"+6", 6},
        {"1", 1},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 4},
        {"99999999999999999999", 4},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(host::web_session_limit(text), expected) << text.value_or("<absent>");
}

TEST(SessionPermits, TakenAtOnceAndReturnedWhenDropped) {
    auto permits = host::SessionPermits::make(2);
    auto a = permits->try_take();
    auto b = permits->try_take();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(permits->try_take()) << "past the limit";
    EXPECT_EQ(permits->available(), 0u);

    // Handing a permit on keeps it taken; only the last owner gives it back.
    host::SessionPermit moved = std::move(*a);
    // This destroys only the moved-from shell, which must return nothing; the place is still held
    // by moved.
    a.reset();
    EXPECT_FALSE(permits->try_take());
    { host::SessionPermit gone = std::move(moved); }
    EXPECT_EQ(permits->available(), 1u);
    auto c = permits->try_take();
    EXPECT_TRUE(c) << "a freed permit is taken again";

    // Assigning over a permit returns the one it held.
    *b = std::move(*c);
    EXPECT_EQ(permits->available(), 1u);
}

TEST(SessionPermits, PermitsOutliveTheirPool) {
    auto permits = host::SessionPermits::make(1);
    auto permit = permits->try_take();
    ASSERT_TRUE(permit);
    // The weak pointer watches the pool without owning it. After permits.reset() the outstanding
    // permit alone keeps the pool alive, so it still has somewhere to return to.
    std::weak_ptr<host::SessionPermits> watch = permits;
    permits.reset();
    EXPECT_FALSE(watch.expired());
    permit.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(SessionPermits, RacersForTheLastPermitGetExactlyOne) {
    for (int round = 0; round < 50; ++round) {
        auto permits = host::SessionPermits::make(1);
        std::atomic<int> won{0};
        std::atomic<bool> go{false};
        // The winner's permit stays here until the round ends. If it died inside its thread,
        // another racer could take the freed place and the count would pass 1. Each thread writes
        // only its own slot, so no lock is needed.
        std::vector<std::optional<host::SessionPermit>> held(4);
        std::vector<std::thread> racers;
        for (int i = 0; i < 4; ++i) {
            racers.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                held[i] = permits->try_take();
                if (held[i]) won.fetch_add(1);
            });
        }
        // Releases the spinning threads together, so that their attempts overlap.
        go.store(true);
        for (auto& t : racers) t.join();
        ASSERT_EQ(won.load(), 1) << "round " << round;
    }
}

TEST(InfoJson, NameRoleAndVersionInThisOrder) {
    EXPECT_EQ(host::info_json("office-pc"), R"({"name":"office-pc","role":"host","v":6})");
    const std::string odd = host::info_json("Büro \"PC\"\n");
    EXPECT_EQ(odd, "{\"name\":\"B\xC3\xBCro \\\"PC\\\"\\n\",\"role\":\"host\",\"v\":6}");
    // Parsing the text back must give the original name, which shows that the escapes lose
    // nothing.
    EXPECT_EQ(common::parse_strict_json(odd).value()["name"], "Büro \"PC\"\n");
}

// A header set that keeps every set() in order and replaces by name.
struct RecordedFields {
    std::vector<std::pair<std::string, std::string>> items;
    void set(std::string_view name, std::string_view value) {
        // The old entry is erased and the new one appended, so a replaced header moves to the end.
        // That is why x-frame-options, set early with another value, is expected after
        // referrer-policy, while the untouched content-type stays first.
        std::erase_if(items, [&](const auto& item) { return item.first == name; });
        items.emplace_back(name, value);
    }
};

TEST(SecurityHeaders, SixHeadersInOrderReplacingEarlierValues) {
    RecordedFields fields;
    fields.set("content-type", "text/html; charset=utf-8");
    fields.set("cache-control", "max-age=600");
    fields.set("x-frame-options", "SAMEORIGIN");
    host::add_security_headers(fields);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"content-type", "text/html; charset=utf-8"},
        {"cache-control", "no-store"},
        {"x-content-type-options", "nosniff"},
        {"referrer-policy", "no-referrer"},
        {"x-frame-options", "DENY"},
        {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
        {"content-security-policy",
         "default-src 'none'; img-src 'self' blob: data:; connect-src 'self'; style-src 'unsafe-inline'; "
         "script-src 'unsafe-inline'; manifest-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'none'"},
    };
    EXPECT_EQ(fields.items, expected);
}

}  // namespace
}  // namespace qv::testing
