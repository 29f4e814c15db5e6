// The headers that go with the page and "/info": no caching, no sniffing, no referrer, no framing,
// no camera, microphone or location, and a content policy that lets the page reach only its own host.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace qv::host {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSecurityHeaders = {{
    {"cache-control", "no-store"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"x-frame-options", "DENY"},
    {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
    {"content-security-policy",
     "default-src 'none'; img-src 'self' blob: data:; connect-src 'self'; style-src 'unsafe-inline'; "
     "script-src 'unsafe-inline'; manifest-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
}};

// Sets the six headers in order, each replacing any earlier value of that name. `Fields` is any
// header set with set(name, value) that replaces, such as the HTTP library's.
template <class Fields>
void add_security_headers(Fields& fields) {
    for (const auto& [name, value] : kSecurityHeaders) fields.set(name, value);
}

}  // namespace qv::host
