/*
 * Creates named spdlog loggers that share one set of sinks and take their levels from one filter.
 * `parse_log_filter` turns text into directives, and `filter_level` picks the one that applies to
 * a component. `init_logging` fills the shared state once, installs the root logger and moves
 * loggers registered earlier to the new sinks; `component_logger` works before and after that.
 * Both hold the state's mutex throughout, so a logger is made either wholly before or wholly after
 * the installation.
 */
#include "common/logging.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/env.hpp"
#include "common/text.hpp"

namespace qv::common {
namespace {

// Components whose events are mostly noise for the person at the computer.
constexpr const char* kBusComponent = "zbus";
constexpr const char* kPortalComponent = "ashpd";
constexpr const char* kMediaServerComponent = "pipewire";

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    using spdlog::level::level_enum;
    static constexpr std::pair<std::string_view, level_enum> kLevels[] = {
        {"error", level_enum::err},   {"warn", level_enum::warn},   {"info", level_enum::info},
        {"debug", level_enum::debug}, {"trace", level_enum::trace}, {"off", level_enum::off},
    };
    // Only ASCII letters are folded, independent of the locale: "WARN" is found, while "warning"
    // is not in the table and gives none.
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [name, level] : kLevels) {
        if (lower == name) return level;
    }
    return std::nullopt;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool component_matches(std::string_view prefix, std::string_view component) {
    if (prefix.empty()) return true;
    if (component.substr(0, prefix.size()) != prefix) return false;
    // "zbus" matches "zbus" and "zbus::proxy" but not "zbusx", where the prefix is not followed by
    // "::". The comparison above has shown that the component is at least as long as the prefix,
    // so this `substr` cannot throw.
    return component.size() == prefix.size() || component.substr(prefix.size(), 2) == "::";
}

// The mutex guards the other members. `sinks` stays empty until `init_logging` fills it.
struct LogState {
    std::mutex mutex;
    bool installed = false;
    LogFilter filter = default_log_filter();
    std::vector<spdlog::sink_ptr> sinks;
};

LogState& state() {
    static LogState s;
    return s;
}

// The caller holds the state's mutex. The level is worked out once here, so a later change of the
// filter would not reach this logger.
std::shared_ptr<spdlog::logger> make_logger(const std::string& name, const LogState& s) {
    auto logger = std::make_shared<spdlog::logger>(name, s.sinks.begin(), s.sinks.end());
    logger->set_level(filter_level(s.filter, name));
    // The Z is literal text in the pattern, so it is true only together with the UTC time type.
    // spdlog hands the formatter on to the sinks, which are shared, so a different pattern for one
    // logger would change the lines of the others.
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                      spdlog::pattern_time_type::utc));
    return logger;
}

}  // namespace

LogFilter default_log_filter() {
    return {
        {"", spdlog::level::info},
        {kBusComponent, spdlog::level::err},
        {kPortalComponent, spdlog::level::err},
        {kMediaServerComponent, spdlog::level::warn},
    };
}

// "info, zbus=debug" gives two directives, one for every event and one for zbus. Empty parts are
// skipped, so ",debug," equals "debug", but a single bad directive rejects the whole text.
std::optional<LogFilter> parse_log_filter(std::string_view text) {
    LogFilter out;
    bool any = false;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view part = trim_ascii(text.substr(0, comma));
        if (!part.empty()) {
            // The split is at the first '=', so "a=b=debug" fails because "b=debug" is no level.
            const auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(part);
                if (!level) return std::nullopt;
                out.push_back({"", *level});
            } else {
                const std::string_view component = trim_ascii(part.substr(0, eq));
                auto level = parse_level(trim_ascii(part.substr(eq + 1)));
                if (component.empty() || !level) return std::nullopt;
                out.push_back({std::string(component), *level});
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Text with nothing but commas and blanks counts as no filter, not as an empty one that would
    // switch everything off.
    if (!any) return std::nullopt;
    return out;
}

spdlog::level::level_enum filter_level(const LogFilter& filter, std::string_view component) {
    // With no directive for every event, events outside the named components are off.
    spdlog::level::level_enum level = spdlog::level::off;
    std::size_t best = 0;
    bool found = false;
    for (const auto& d : filter) {
        if (!component_matches(d.component, component)) continue;
        // A later directive of the same component wins, as it would in the list read left to right.
        if (!found || d.component.size() >= best) {
            // With "a=debug,a::b=warn,info", the component "a::b::c" takes debug, then warn from
            // the longer prefix; info has length 0 and does not replace it. Matching prefixes of
            // equal length are the same text, so position in the list decides only between
            // duplicates.
            level = d.level;
            best = d.component.size();
            found = true;
        }
    }
    return level;
}

void init_logging(std::string_view root_component) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.installed) return;
    s.installed = true;

    if (const auto raw = env_text("SPDLOG_LEVEL")) {
        if (auto parsed = parse_log_filter(*raw)) s.filter = std::move(*parsed);
    }
    const auto no_color = env_text("NO_COLOR");
    // NO_COLOR counts only when it has a value: "1" turns colours off, an empty one leaves them
    // on.
    const bool colours = !(no_color && !no_color->empty());
    if (colours) {
        // `always` writes the colour codes even when standard output is a file or a pipe.
        s.sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always));
    } else {
        s.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    }

    // Code that logs through spdlog's free functions lands in the default logger, the program's root component.
    const std::string root_name(root_component);
    auto root = make_logger(root_name, s);
    // This also registers the logger under its name, so `component_logger` with the root name
    // returns this one.
    spdlog::set_default_logger(root);
    // Loggers made before now (component_logger called early) move to the new output.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        // spdlog holds its registry lock during `apply_all`, so this callback must not call
        // registry functions such as `spdlog::get`.
        if (l->name() == root_name) return;
        l->sinks() = s.sinks;
        l->set_level(filter_level(s.filter, l->name()));
        l->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                     spdlog::pattern_time_type::utc));
    });
}

std::shared_ptr<spdlog::logger> component_logger(const std::string& component) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    // Registering a name twice throws, so the lookup and the registration below stay under one
    // lock.
    if (auto existing = spdlog::get(component)) return existing;
    std::shared_ptr<spdlog::logger> logger;
    if (s.installed) {
        logger = make_logger(component, s);
    } else {
        logger = std::make_shared<spdlog::logger>(component, spdlog::default_logger()->sinks().begin(),
                                                  spdlog::default_logger()->sinks().end());
        // The environment has not been read yet, so this is the default filter's level;
        // `init_logging` sets it again.
        logger->set_level(filter_level(s.filter, component));
    }
    // Registration is what lets `apply_all` in `init_logging` find this logger later.
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace qv::common
