// Who may open "/ws": a page whose Origin is its own Host, where that Host names this computer, or
// an origin the computer's owner listed in QV_ALLOWED_ORIGIN. Requiring the Host to name this
// computer keeps a foreign site whose name was pointed at this computer (DNS rebinding) out, even
// though its Origin and Host agree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::host {

// The names under which a browser on this computer or the local network reaches it.
struct ComputerNames {
    std::string host_name;               // empty when unknown
    std::vector<std::string> addresses;  // the interface addresses as text (IPv4 dotted, IPv6 standard form)
};

// This computer's host name and the addresses of its interfaces, read now.
ComputerNames this_computer_names();

// A Host header value (a name or an address literal, IPv6 in brackets, then an optional ":port")
// naming this computer: a loopback address, "localhost", one of `names.addresses`, the host name or
// the host name followed by ".local". Names compare without regard to case; addresses by value.
bool host_names_this_computer(std::string_view host, const ComputerNames& names);

// The Origin rule. `origin` and `host` are the request's headers (none when missing); a value with a
// byte outside space to "~" (tab allowed) counts as missing. `allowed_origins` is QV_ALLOWED_ORIGIN:
// entries split at ",", trimmed of white space, empty entries ignored, each compared exactly.
bool origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                    const ComputerNames& names, std::optional<std::string_view> allowed_origins);
// The same with this computer's names and QV_ALLOWED_ORIGIN read now, each only when needed.
bool origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host);

// The refusal's text for the person who opened the page: why, and what to set on this computer to let a page
// under this origin in (the origin itself when it is a plain value).
std::string origin_refusal_text(std::optional<std::string_view> origin);

}  // namespace qv::host
