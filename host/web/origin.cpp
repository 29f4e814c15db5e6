/*
 * Decides whether a page may connect, from the request's Origin and Host values, and words the
 * refusal when it may not. Both overloads of origin_allowed go through decide, which first asks
 * whether the Origin is the Host with a scheme in front and the Host names this computer, and only
 * then consults the listed origins. The overloads differ in where names and list come from: the
 * caller, or the system and environment. Nothing is kept between calls, and input that does not
 * parse counts as no match.
 */
#include "host/web/origin.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/text.hpp"
#include "host/lib/host_env.hpp"

namespace qv::host {

namespace {

// An address literal as bytes: 4 for IPv4, 16 for IPv6; none for anything else.
struct Address {
    // An IPv4 address fills the first four bytes and leaves the rest zero, so the defaulted
    // comparison works for both families. The v6 flag keeps an IPv4 address from equalling an IPv6
    // one that starts with the same bytes.
    std::array<unsigned char, 16> bytes{};
    bool v6 = false;
    friend bool operator==(const Address&, const Address&) = default;
};

std::optional<Address> parse_address(std::string_view text, bool v6) {
    // The length limit leaves room in the zeroed buffer for the terminating NUL that inet_pton
    // needs, as a string_view need not end in one.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    std::memcpy(buf, text.data(), text.size());
    Address a;
    a.v6 = v6;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
    return a;
}

// Either family, as the interface list writes them.
std::optional<Address> parse_any_address(std::string_view text) {
    if (auto a = parse_address(text, false)) return a;
    return parse_address(text, true);
}

bool is_loopback(const Address& a) {
    // The whole 127 block counts for IPv4, but only ::1 for IPv6, so an IPv4 loopback address
    // written in IPv6-mapped form does not match.
    if (!a.v6) return a.bytes[0] == 127;
    static const std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.bytes == kLoopback6;
}

bool equal_without_case(std::string_view a, std::string_view b) {
    // The sizes must be compared first, because std::equal takes its length from `a` alone and
    // would read past a shorter `b`. Only A to Z are folded, whatever the locale.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool valid_port(std::string_view port) {
    // At most five digits keeps the value at 99999 or below, so the sum cannot overflow; 65536 is
    // then refused by the final comparison. An empty port, as in "pc:", is refused too.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// Visible ASCII and tab only.
bool plain_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

// Folds a malformed value into a missing one, so callers have a single case to refuse.
std::optional<std::string_view> plain(std::optional<std::string_view> value) {
    if (!value || !plain_header_value(*value)) return std::nullopt;
    return value;
}

bool origin_is_own_host(std::string_view origin, std::string_view host) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) && origin.ends_with(host))
            return true;
    }
    return false;
}

bool listed(std::string_view origin, std::string_view allowed_origins) {
    // One invalid byte anywhere makes the whole list match nothing, not just the entry that holds
    // it.
    if (!common::is_valid_utf8(allowed_origins)) return false;
    while (true) {
        const auto comma = allowed_origins.find(',');
        // Without a further comma the position is npos and substr takes all that is left, so the
        // last entry is compared before the loop ends. For "a, b" the entries are "a" and "b".
        const std::string entry = common::trim_unicode(allowed_origins.substr(0, comma));
        if (!entry.empty() && entry == origin) return true;
        if (comma == std::string_view::npos) return false;
        allowed_origins.remove_prefix(comma + 1);
    }
}

// The rule itself; the computer's names and the listed origins are only fetched when needed.
template <class Names, class Allowed>
bool decide(std::optional<std::string_view> origin, std::optional<std::string_view> host, Names names,
            Allowed allowed_origins) {
    origin = plain(origin);
    host = plain(host);
    if (!origin || !host) return false;
    // The cheap text comparison comes first, so the interfaces are read only for an Origin that
    // agrees with its Host. Agreement alone is not enough: the Host must also name this computer.
    if (origin_is_own_host(*origin, *host) && host_names_this_computer(*host, names())) return true;
    // A listed origin is accepted even if the Host does not name this computer, but the Host must
    // still be present and plain.
    const std::optional<std::string> allowed = allowed_origins();
    return allowed && listed(*origin, *allowed);
}

}  // namespace

ComputerNames this_computer_names() {
    ComputerNames names;
    char buf[256] = {};
    // The size passed leaves the last zero byte untouched, so the name is terminated. On failure
    // the name stays empty, which host_names_this_computer handles.
    if (gethostname(buf, sizeof buf - 1) == 0) names.host_name = buf;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            // An interface can be listed without an address, and its pointer is then null.
            if (!a->ifa_addr) continue;
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = nullptr;
            if (a->ifa_addr->sa_family == AF_INET)
                raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
            else if (a->ifa_addr->sa_family == AF_INET6)
                raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            if (raw && inet_ntop(a->ifa_addr->sa_family, raw, text, sizeof text)) names.addresses.emplace_back(text);
        }
        freeifaddrs(list);
    }
    return names;
}

// Splits off an optional port, then compares by value if the rest is an address literal and as a
// name otherwise.
bool host_names_this_computer(std::string_view host, const ComputerNames& names) {
    std::string_view name = host;
    std::optional<Address> address;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:33201" the bracket closes at index 4, so the name is "::1" and the rest
        // ":33201". Only IPv6 is accepted between brackets, and anything after them must be a
        // valid port.
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && valid_port(rest.substr(1)))) return false;
        address = parse_address(name, true);
        if (!address) return false;
    } else {
        const auto colon = host.find(':');
        if (colon != std::string_view::npos) {
            // An IPv6 literal without brackets ends here: "::1" splits at its first colon and
            // leaves ":1", which is no port.
            if (!valid_port(host.substr(colon + 1))) return false;
            name = host.substr(0, colon);
        }
        if (name.empty()) return false;
        address = parse_address(name, false);
    }

    // An address literal is settled here and never falls through to the name comparison.
    if (address) {
        if (is_loopback(*address)) return true;
        return std::any_of(names.addresses.begin(), names.addresses.end(), [&](const std::string& text) {
            auto own = parse_any_address(text);
            return own && *own == *address;
        });
    }
    if (equal_without_case(name, "localhost")) return true;
    // With an unknown host name the line below would compare against a bare ".local" and accept it
    // as this computer.
    if (names.host_name.empty()) return false;
    return equal_without_case(name, names.host_name) || equal_without_case(name, names.host_name + ".local");
}

bool origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                    const ComputerNames& names, std::optional<std::string_view> allowed_origins) {
    // The explicit return type hands out a reference; a plain lambda would copy the names.
    return decide(
        origin, host, [&]() -> const ComputerNames& { return names; },
        [&] { return allowed_origins ? std::optional<std::string>(*allowed_origins) : std::nullopt; });
}

bool origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
    // Both sources are passed as callables, so decide runs each only when it gets that far.
    return decide(origin, host, this_computer_names, [] { return env_text("QV_ALLOWED_ORIGIN"); });
}

std::string origin_refusal_text(std::optional<std::string_view> origin) {
    constexpr std::size_t kLongestShown = 200;
    origin = plain(origin);
    // The origin is repeated only if it is plain, not empty and at most 200 bytes long. "null" is
    // what browsers send for a page without a usable origin, so it would be no help as a setting.
    const bool shown = origin && !origin->empty() && origin->size() <= kLongestShown && *origin != "null";
    const std::string example = shown ? std::string(*origin) : std::string("http://name-you-used:33201");
    std::string text =
        "This computer refused the page: it was opened under an address that this computer does not know as "
        "its own, so it cannot tell the page apart from another web site.\n\n";
    if (!shown) {
        text += "The browser did not say which address the page was opened under.\n\n";
    }
    text += "If you opened it under another name of this computer (a name your network gives it besides its own), "
            "set the environment variable QV_ALLOWED_ORIGIN on this computer to that address and start Quorvane "
            "again:\n\n    QV_ALLOWED_ORIGIN=" +
            example +
            "\n\nSeveral addresses are separated by commas. Opening the page under this computer's own name or "
            "address needs no setting.\n";
    return text;
}

}  // namespace qv::host
