// The process-wide log output: leveled events on standard output, filtered by SPDLOG_LEVEL.
//
// The filter is a comma-separated list of directives: a level alone ("debug"), or a component and a level
// ("quorvane_host::server=debug"). An event of a component passes when its level is at least as severe as
// that of the most specific directive whose component is a prefix of the event's component (matched on
// whole path segments). A filter that does not parse is ignored in favour of the default.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace qv::common {

struct LogDirective {
    std::string component;  // empty: every event
    spdlog::level::level_enum level = spdlog::level::info;
    friend bool operator==(const LogDirective&, const LogDirective&) = default;
};

using LogFilter = std::vector<LogDirective>;

// info, with the desktop-integration components held back.
LogFilter default_log_filter();
// None when the text is not a filter.
std::optional<LogFilter> parse_log_filter(std::string_view text);
// The level the filter gives to events of `component`.
spdlog::level::level_enum filter_level(const LogFilter& filter, std::string_view component);

// Installs the output and the filter once per process; later calls change nothing. Events logged through
// spdlog's free functions go to the program's root component ("quorvane_host", "quorvane").
void init_logging(std::string_view root_component);

// The logger of one component ("quorvane_host::server"), on the output of init_logging and at the
// level the filter gives it. Before init_logging it writes through spdlog's default sinks.
std::shared_ptr<spdlog::logger> component_logger(const std::string& component);

}  // namespace qv::common
