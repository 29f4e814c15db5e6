// What the lists write in their rows: the connection's address line (shortened or in full), durations,
// session details, a key row's detail and the device actions' toasts.
#include <gtest/gtest.h>

#include "app/pages/devices_page.hpp"
#include "app/pages/lists.hpp"

namespace qv::testing {
namespace {

using common::Json;

// Checks the texts that list rows and toasts show, by calling the functions that build them with
// tables of inputs and expected strings. The functions are called directly, without a page or a
// relay, and the tests share no state.
TEST(ConnectionAddress, ShortenedUnlessFull) {
    struct Case {
        const char* peer;
        const char* shortened;
        const char* full;
    };
    // In the first case the leading "app " goes and the ending "(via internet)" becomes the word
    // "internet" in front; without that ending the row says "local network". The short form hides
    // the last two IPv4 numbers, or what follows the second group of an IPv6 address, and drops
    // the port. Texts that are no address, such as "laptop" or "1.2.3", stay whole.
    const Case cases[] = {
        {"app 203.0.113.7:40000 (via internet)", "internet \u00B7 203.0.\u2022\u2022\u2022.\u2022\u2022\u2022",
         "internet \u00B7 203.0.113.7:40000"},
        {"[fe80::1:2]:5000", "local network \u00B7 fe80::\u2022\u2022\u2022", "local network \u00B7 [fe80::1:2]:5000"},
        {"[2001:db8::1", "local network \u00B7 2001:db8:\u2022\u2022\u2022", "local network \u00B7 [2001:db8::1"},
        {"laptop", "local network \u00B7 laptop", "local network \u00B7 laptop"},
        {"browser 10.0.0.9 (local network)", "local network \u00B7 browser 10.0.\u2022\u2022\u2022.\u2022\u2022\u2022",
         "local network \u00B7 browser 10.0.0.9 (local network)"},
        {"app app  10.0.0.9:1 (via internet) (via internet)", "internet \u00B7 10.0.\u2022\u2022\u2022.\u2022\u2022\u2022",
         "internet \u00B7 10.0.0.9:1"},
        {"1.2.3", "local network \u00B7 1.2.3", "local network \u00B7 1.2.3"},
        {"fe80::1", "local network \u00B7 fe80::\u2022\u2022\u2022", "local network \u00B7 fe80::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(app::connection_address(c.peer, false), c.shortened);
        EXPECT_EQ(app::connection_address(c.peer, true), c.full);
    }
}

TEST(ConnectionRow, DurationsAndDetail) {
    // Remainders are cut off, not rounded: 3599 s is 59 min. Hours do not turn into days: 90061 s
    // is 25 times 3600 plus 61, so "25 h 1 min".
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 s"}, {59, "59 s"}, {60, "1 min"}, {3599, "59 min"}, {3600, "1 h 0 min"}, {3660, "1 h 1 min"}, {90061, "25 h 1 min"}};
    for (const auto& [secs, text] : cases) EXPECT_EQ(app::session_duration(secs), text) << secs;
    const app::TimeLabel label = [](std::uint64_t t) { return "t" + std::to_string(t); };
    EXPECT_EQ(app::connection_detail(host::RecentSession{"x", "p", true, 7, 61, true}, label),
              "t7 \u00B7 1 min \u00B7 app \u00B7 trusted");
    // With both flags off the row says "browser", and the trusted part goes together with its dot.
    EXPECT_EQ(app::connection_detail(host::RecentSession{"x", "p", false, 7, 5, false}, label), "t7 \u00B7 5 s \u00B7 browser");
}

TEST(KeyRow, DetailFromTheKeyAndWhatThisComputerRemembers) {
    const app::IssuedKeys issued = {{"A", {"ann@example.org", "K", "Ann"}}, {"B", {"", "K2", "Bob"}}};
    // The address comes from the issued keys, looked up by id; B is remembered without one, so
    // nothing is put in front. A missing or negative maximum gives the plain count, and an
    // "expires" that is not text reads as no expiry.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":"A","computers":1,"max_computers":3,"expires":"2027-01-01"})",
         "ann@example.org \u00B7 1 of 3 computers \u00B7 until 2027-01-01"},
        {R"({"id":"B","computers":2})", "2 computer(s) \u00B7 no expiry"},
        {R"({"id":"C","max_computers":-1,"expires":5})", "0 computer(s) \u00B7 no expiry"},
        {R"({})", "0 computer(s) \u00B7 no expiry"},
    };
    for (const auto& [key, detail] : cases) EXPECT_EQ(app::key_row_detail(Json::parse(key), issued), detail) << key;
}

TEST(DeviceToasts, OneTextPerActionAndNoneForTheOwnDevicePrompt) {
    using K = app::DeviceActionKind;
    const std::pair<K, std::optional<std::string>> cases[] = {
        {K::Forget, "Pat needs the password again"},
        {K::AskEachTime, "You will be asked when Pat connects"},
        {K::Block, "Pat is blocked"},
        {K::Unblock, "Pat may ask again"},
        {K::OwnDevicePrompt, std::nullopt},
    };
    // The text uses the device's name, "Pat", and never its id.
    for (const auto& [kind, toast] : cases) EXPECT_EQ(app::device_action_toast({kind, "id", "Pat"}), toast);
    EXPECT_EQ(app::forget_all_toast(3), "3 device(s) need the password again");
}

}  // namespace
}  // namespace qv::testing
