/*
 * Checks how a directive text becomes a log filter and how filter_level picks a level from it. The
 * most specific matching component decides, a bare level covers the rest, and without a bare level
 * the rest is off. The built-in default filter is checked the same way.
 */
#include "common/logging.hpp"

#include <gtest/gtest.h>

namespace qv::testing {
namespace {

using common::default_log_filter;
using common::filter_level;
using common::parse_log_filter;

TEST(LogFilter, MostSpecificComponentWins) {
    using spdlog::level::level_enum;
    auto f = parse_log_filter("warn,quorvane_host=info,quorvane_host::server=debug");
    ASSERT_TRUE(f);
    EXPECT_EQ(filter_level(*f, "quorvane_host::server"), level_enum::debug);
    EXPECT_EQ(filter_level(*f, "quorvane_host::server::x"), level_enum::debug);
    EXPECT_EQ(filter_level(*f, "quorvane_host::video"), level_enum::info);
    // The name begins with "quorvane_host" but no "::" follows, so the bare warn applies.
    EXPECT_EQ(filter_level(*f, "quorvane_hostile"), level_enum::warn) << "prefixes match whole segments";
    EXPECT_EQ(filter_level(*f, "other"), level_enum::warn);

    auto only = parse_log_filter("quorvane_host::server=debug");
    ASSERT_TRUE(only);
    EXPECT_EQ(filter_level(*only, "quorvane_host"), level_enum::off) << "no directive for other events";

    // One bad directive spoils the whole text: the last one opens with a valid info and is still
    // refused.
    for (const char* bad : {"", "loud", "x=", "=debug", "info,,debug=x"}) EXPECT_FALSE(parse_log_filter(bad)) << bad;
    auto upper = parse_log_filter("DEBUG");
    ASSERT_TRUE(upper);
    EXPECT_EQ(filter_level(*upper, "zbus"), level_enum::debug) << "a level alone replaces the whole default";
}

TEST(LogFilter, DefaultHoldsBackTheDesktopIntegrationComponents) {
    using spdlog::level::level_enum;
    const auto f = default_log_filter();
    EXPECT_EQ(filter_level(f, "quorvane_host::server"), level_enum::info);
    EXPECT_EQ(filter_level(f, "zbus"), level_enum::err);
    EXPECT_EQ(filter_level(f, "ashpd::desktop"), level_enum::err);
    EXPECT_EQ(filter_level(f, "pipewire"), level_enum::warn);
}

}  // namespace
}  // namespace qv::testing
