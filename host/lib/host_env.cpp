#include "host/lib/host_env.hpp"

#include <cstdlib>

#include "common/config.hpp"
#include "common/text.hpp"

namespace qv::host {
namespace {

std::optional<std::string> env_trimmed_nonempty(const char* name) {
    auto v = env_text(name);
    if (!v) return std::nullopt;
    std::string t = common::trim_unicode(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

bool is_dotted_quad(std::string_view host) {
    if (host.size() > 15) return false;
    int parts = 0;
    while (true) {
        const auto dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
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

std::optional<std::string> env_text(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    std::string_view v(raw);
    if (!common::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

bool lan_enabled() {
    if (auto v = env_text("QV_LAN")) {
        if (*v == "1") return true;
        if (*v == "0") return false;
    }
    return common::load_host_settings().lan;
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::uint16_t env_u16(const char* name, std::uint16_t fallback) {
    auto v = env_text(name);
    if (!v) return fallback;
    return parse_u16(*v).value_or(fallback);
}

std::optional<RelaySettings> relay_settings() {
    const common::RvConfig config = common::effective_relay_config();
    RelaySettings out;
    if (auto env = env_trimmed_nonempty("QV_RV_SERVER")) {
        out.server = std::move(*env);
    } else if (!common::trim_unicode(config.server).empty()) {
        out.server = config.server;
    } else {
        return std::nullopt;
    }
    if (out.server.find(':') == std::string::npos) {
        out.server += ':';
        out.server += std::to_string(kDefaultRelayPort);
    }
    if (auto fp = env_text("QV_RV_FP"); fp && !common::trim_unicode(*fp).empty()) {
        out.fp = std::move(*fp);
    } else if (!common::trim_unicode(config.fp).empty() && config.server == out.server) {
        out.fp = config.fp;
    }
    out.server_name = out.server.substr(0, out.server.find(':'));
    if (auto key = env_trimmed_nonempty("QV_REGISTER_KEY")) {
        out.register_key = std::move(*key);
    } else {
        out.register_key = common::trim_unicode(config.register_key);
    }
    return out;
}

std::string public_web_url(std::string_view server) {
    if (auto env = env_trimmed_nonempty("QV_WEB_URL")) return *env;
    const common::RvConfig config = common::effective_relay_config();
    if (std::string saved = common::trim_unicode(config.web_url); !saved.empty()) return saved;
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
