/*
 * Checks how a browser request is matched to this computer: first whether a Host value names it,
 * then whether an Origin is admitted together with that Host. An origin gets in either by being
 * http or https plus the exact Host of this computer, or by standing in a configured list. The
 * table tests pass fixed names and an explicit list; the last two use the process environment and
 * the real machine, so they depend on where they run.
 */
#include "host/web/origin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv::testing {
namespace {

using host::ComputerNames;

// Fixed names keep the tables independent of the machine. The mixed-case name and the shortened
// IPv6 forms are deliberate: rows below spell them differently, such as [2001:DB8:0::7] for
// 2001:db8::7, and must still match.
const ComputerNames kNames{"Office-PC", {"127.0.0.1", "192.168.1.20", "::1", "fe80::1234", "2001:db8::7"}};

// Addresses are compared by value and names without regard to case, with an optional port. The own
// name also matches with .local added, but with no other suffix. IPv6 needs brackets, and brackets
// accept nothing but IPv6.
TEST(HostNamesThisComputer, LoopbackLocalhostOwnAddressesAndOwnName) {
    const std::pair<std::string_view, bool> cases[] = {
        {"127.0.0.1:33201", true},
        {"127.0.0.1", true},
        {"127.8.9.10:33201", true},  // all of 127/8 is this computer
        {"[::1]:33201", true},
        {"[::1]", true},
        {"[0:0:0:0:0:0:0:1]:33201", true},
        {"localhost:33201", true},
        {"LocalHost:33201", true},
        {"192.168.1.20:33201", true},
        {"[fe80::1234]:33201", true},
        {"[2001:DB8:0::7]:80", true},
        {"office-pc:33201", true},
        {"OFFICE-PC", true},
        {"office-pc.local:33201", true},
        {"Office-PC.LOCAL", true},
        // Foreign names and addresses, even when they resolve here.
        {"192.168.1.21:33201", false},
        {"[fe80::1235]:33201", false},
        {"evil.example:33201", false},
        {"office-pc.evil.example", false},
        {"office-pc.lan", false},
        {"localhost.", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.nip.example", false},
        // Not a Host value.
        {"", false},
        {":33201", false},
        {"localhost:", false},
        {"localhost:http", false},
        {"localhost:65536", false},
        {"localhost:33201:1", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[localhost]:33201", false},
        {"[127.0.0.1]", false},
    };
    for (const auto& [host, expected] : cases)
        EXPECT_EQ(host::host_names_this_computer(host, kNames), expected) << host;

    // With no host name known, an empty name must not match by accident: ".local" is exactly what
    // an empty name plus the suffix would give.
    EXPECT_FALSE(host::host_names_this_computer("computer", ComputerNames{})) << "no host name known";
    EXPECT_FALSE(host::host_names_this_computer(".local", ComputerNames{}));
}

// Two conditions have to hold together: the origin is the scheme plus the Host, and the Host names
// this computer. Passing nullopt as the list leaves only this rule in play.
TEST(OriginAllowed, OwnHostOnlyExactlyAndOnlyForThisComputer) {
    using Opt = std::optional<std::string_view>;
    // The optionals keep a missing header apart from an empty one; both are refused.
    struct Case {
        Opt origin, host;
        bool expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:33201", "127.0.0.1:33201", true},
        {"https://127.0.0.1:33201", "127.0.0.1:33201", true},
        {"http://192.168.1.20:33201", "192.168.1.20:33201", true},
        {"http://office-pc.local:33201", "office-pc.local:33201", true},
        {"http://[::1]:33201", "[::1]:33201", true},
        {"http://localhost", "localhost", true},
        {"http://LOCALHOST:33201", "LOCALHOST:33201", true},
        // Origin and Host must agree byte for byte.
        {"http://127.0.0.1:33201/", "127.0.0.1:33201", false},
        {"http://LOCALHOST:33201", "localhost:33201", false},
        {"http://localhost:80", "localhost", false},
        {"ws://localhost:33201", "localhost:33201", false},
        {"http://localhost:33201", "localhost:33202", false},
        // Agreeing, but the name is not this computer's (a rebound name).
        {"http://evil.example:33201", "evil.example:33201", false},
        {"http://192.168.1.21:33201", "192.168.1.21:33201", false},
        // Missing or not plain text.
        {std::nullopt, "localhost:33201", false},
        {"http://localhost:33201", std::nullopt, false},
        {"", "", false},
        {"null", "localhost:33201", false},
        {"http://localhost:33201\x01", "localhost:33201\x01", false},
        {"http://local\xC3\xA9:33201", "local\xC3\xA9:33201", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::origin_allowed(c.origin, c.host, kNames, std::nullopt), c.expected)
            << c.origin.value_or("<none>") << " / " << c.host.value_or("<none>");
    }
}

TEST(OriginAllowed, ListedOriginsAreTrimmedAndComparedExactly) {
    // Splitting at the commas gives four pieces: two origins, once spaces and the tab are trimmed,
    // and two empty ones.
    const std::string_view list = "  https://viewer.example , http://10.1.2.3:8080\t,,";
    // Trimming applies to the list only. The origin from the request is compared as it came, so a
    // leading space, a trailing slash, another case or another scheme is refused.
    const std::pair<std::string_view, bool> cases[] = {
        {"https://viewer.example", true},
        {"http://10.1.2.3:8080", true},
        {" https://viewer.example", false},
        {"https://viewer.example/", false},
        {"https://VIEWER.example", false},
        {"http://viewer.example", false},
        {"", false},  // empty entries admit nothing
    };
    for (const auto& [origin, expected] : cases) {
        // A listed origin does not need its Host to name this computer.
        EXPECT_EQ(host::origin_allowed(origin, "relay.example", kNames, list), expected) << origin;
    }
    // Being listed replaces the check of the Host name, not the need for the headers: without an
    // Origin or without a Host the request is refused.
    EXPECT_FALSE(host::origin_allowed(std::nullopt, "relay.example", kNames, list));
    EXPECT_FALSE(host::origin_allowed("https://viewer.example", std::nullopt, kNames, list));
    EXPECT_FALSE(host::origin_allowed("https://viewer.example", "x", kNames, "https://viewer.example\xFF"))
        << "a list that is not UTF-8 lists nothing";
}

// The form with two arguments takes the list from QV_ALLOWED_ORIGIN and the names from the
// machine. The variable is cleared first so that an inherited value cannot sway the result, and
// cleared again at the end for later tests in this process.
TEST(OriginAllowed, ReadsTheListAtEveryRequestAndKnowsLoopback) {
    ::unsetenv("QV_ALLOWED_ORIGIN");
    EXPECT_TRUE(host::origin_allowed("http://127.0.0.1:33201", "127.0.0.1:33201"));
    EXPECT_TRUE(host::origin_allowed("http://localhost:33201", "localhost:33201"));
    EXPECT_FALSE(host::origin_allowed("https://viewer.example", "127.0.0.1:33201"));
    ::setenv("QV_ALLOWED_ORIGIN", "https://other.example, https://viewer.example", 1);
    // This origin differs from the Host, so only the list can admit it. Setting the variable takes
    // effect without a restart, and the refusal after clearing it shows that no earlier list is
    // kept.
    EXPECT_TRUE(host::origin_allowed("https://viewer.example", "127.0.0.1:33201"));
    ::unsetenv("QV_ALLOWED_ORIGIN");
    EXPECT_FALSE(host::origin_allowed("https://viewer.example", "127.0.0.1:33201"));
}

// Runs against the real machine, so it needs a host name to be set there. It checks only what
// holds on any such machine, not the other addresses.
TEST(ThisComputerNames, HoldsLoopbackAndAHostName) {
    const ComputerNames names = host::this_computer_names();
    EXPECT_FALSE(names.host_name.empty());
    EXPECT_NE(std::find(names.addresses.begin(), names.addresses.end(), "127.0.0.1"), names.addresses.end());
    // Feeds the discovered name back through the Host check with a port, which ties the two
    // functions together: the name has to be in a form the check accepts.
    EXPECT_TRUE(host::host_names_this_computer(names.host_name + ":33201", names));
}

}  // namespace
}  // namespace qv::testing
