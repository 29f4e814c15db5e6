/*
 * Changes the stored settings of the host on request. The settings.json setters give
 * change_settings a small function to apply between load and save, while save_relay_settings
 * brings its fields into their stored form and writes rendezvous.json. Both paths pass their
 * result through saved, which logs a failure and hands it on.
 */
#include "app/hosting/settings.hpp"

#include <string>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "host/server/relay_link.hpp"

namespace qv::app {

namespace {

const std::shared_ptr<spdlog::logger>& settings_log() {
    static const auto log = common::component_logger("quorvane::hosting");
    return log;
}

common::Expected<void> saved(common::Expected<void> result, const char* file) {
    if (!result) settings_log()->warn("could not write {}: {}", file, result.error().full_text());
    return result;
}

template <class Change>
common::Expected<void> change_settings(Change change) {
    // Loaded anew for each change, so the other keys keep the values last stored.
    common::HostSettings settings = common::load_host_settings();
    change(settings);
    return saved(common::save_host_settings(settings), "settings.json");
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

common::Expected<void> set_lan_allowed(bool allowed) {
    return change_settings([&](common::HostSettings& s) { s.lan = allowed; });
}

common::Expected<void> set_direct_allowed(bool allowed) {
    // The key holds the opposite sense: allowing direct connections stores false.
    return change_settings([&](common::HostSettings& s) { s.direct_off = !allowed; });
}

common::Expected<void> set_password_policy(unsigned index) {
    static constexpr const char* kPolicies[] = {"start", "session", "never"};
    // Checked before the load, so a bad index touches no file.
    if (index >= std::size(kPolicies)) return common::Error("unknown password policy");
    return change_settings([&](common::HostSettings& s) {
        s.password_change = kPolicies[index];
        // Picking a policy, "never" included, also ends the use of a fixed password.
        s.fixed_password = false;
    });
}

common::Expected<void> save_relay_settings(std::string_view server, std::string_view web_url,
                                           std::string_view access_key, bool use_relay,
                                           const common::DefaultRelay& built_in) {
    common::RvConfig config = common::load_relay_config();
    std::string new_server = common::trim_unicode(server);
    // The port is added before both comparisons below, so "relay" and "relay:33202" count as the
    // same server.
    if (!new_server.empty() && new_server.find(':') == std::string::npos) new_server += ":33202";
    if (!built_in.server.empty() && new_server == built_in.server) new_server.clear();
    // Must come before config.server is overwritten. Saving an unchanged server keeps its
    // fingerprint.
    if (new_server != config.server) config.fp.clear();
    config.server = new_server;

    std::string web = without_trailing_slashes(common::trim_unicode(web_url));
    // The built-in web address is stored as empty only together with the built-in server; beside
    // another server it is kept as typed.
    if (config.server.empty() && !built_in.web_url.empty() && web == without_trailing_slashes(built_in.web_url)) {
        web.clear();
    }
    config.web_url = web;
    config.register_key = common::trim_unicode(access_key);
    config.no_server = !use_relay;
    auto result = saved(common::save_relay_config(config), "rendezvous.json");
    // Comes after the save, so that the link starts again with the stored values.
    host::reset_relay_link_state();
    return result;
}

}  // namespace qv::app
