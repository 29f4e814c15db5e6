/*
 * Works out the local-network switch, the relay settings and the browser page's address, with
 * environment variables going before saved configuration. Each call reads its sources again, so a
 * later call can give a different result.
 */
#include "host/lib/host_env.hpp"

#include "common/config.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"

namespace qv::host {
namespace {

bool is_dotted_quad(std::string_view host) {
    if (host.size() > 15) return false;
    int parts = 0;
    while (true) {
        const auto dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        // Catches doubled, leading and trailing dots, and with at most three digits value cannot
        // overflow.
        if (part.empty() || part.size() > 3) return false;
        unsigned value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

}  // namespace

bool lan_enabled() {
    if (auto v = env_text("QV_LAN")) {
        if (*v == "1") return true;
        if (*v == "0") return false;
    }
    // Any QV_LAN value other than "1" or "0" ends up here, as if it were unset.
    return common::load_host_settings().lan;
}

std::optional<RelaySettings> relay_settings() {
    const common::RvConfig config = common::effective_relay_config();
    RelaySettings out;
    if (auto env = common::env_trimmed("QV_RV_SERVER")) {
        out.server = std::move(*env);
    } else if (!common::trim_unicode(config.server).empty()) {
        out.server = config.server;
    } else {
        return std::nullopt;
    }
    // The default port is added before the comparison with the saved server below, which therefore
    // includes the port.
    if (out.server.find(':') == std::string::npos) {
        out.server += ':';
        out.server += std::to_string(common::kDefaultRelayPort);
    }
    if (auto fp = env_text("QV_RV_FP"); fp && !common::trim_unicode(*fp).empty()) {
        // The saved fp goes with the saved server, so it is left out when QV_RV_SERVER names a
        // different one.
        out.fp = std::move(*fp);
    } else if (!common::trim_unicode(config.fp).empty() && config.server == out.server) {
        out.fp = config.fp;
    }
    out.server_name = out.server.substr(0, out.server.find(':'));
    if (auto key = common::env_trimmed("QV_REGISTER_KEY")) {
        out.register_key = std::move(*key);
    } else {
        out.register_key = common::trim_unicode(config.register_key);
    }
    return out;
}

std::string public_web_url(std::string_view server) {
    if (auto env = common::env_trimmed("QV_WEB_URL")) return *env;
    const common::RvConfig config = common::effective_relay_config();
    if (std::string saved = common::trim_unicode(config.web_url); !saved.empty()) return saved;
    // The port is cut off, so the derived addresses below never carry one.
    std::string host(server.substr(0, server.find(':')));
    if (is_dotted_quad(host)) {
        for (char& c : host) {
            if (c == '.') c = '-';
        }
        return "https://" + host + "." + std::string(kWildcardDnsDomain);
    }
    return "https://" + host;
}

}  // namespace qv::host
