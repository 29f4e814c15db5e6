// Start-up settings taken from the environment and the configuration files: the local-network switch,
// ports, the relay link's settings and the public address of the browser page. Nothing is cached; an
// absent or unusable value silently gives way to the next source or to the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.hpp"

namespace qv::host {

using common::env_text;
using common::env_u16;
using common::parse_u16;

struct RelaySettings {
    std::string server;       // host, ':' and port
    std::string server_name;  // the text of `server` before its first ':'
    std::string register_key;
    std::optional<std::string> fp;
    friend bool operator==(const RelaySettings&, const RelaySettings&) = default;
};

// A public name service under which "a-b-c-d.<domain>" resolves to the address a.b.c.d.
inline constexpr std::string_view kWildcardDnsDomain = "sslip.io";

// QV_LAN exactly "1" or "0", else the `lan` key of settings.json.
bool lan_enabled();
// None when no relay server is configured (switched off in rendezvous.json and no QV_RV_SERVER).
std::optional<RelaySettings> relay_settings();
std::string public_web_url(std::string_view server);

}  // namespace qv::host
