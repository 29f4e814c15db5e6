/*
 * Finds the addresses in two passes: the kernel's route table gives the names of the interfaces
 * with an active default route, then the getifaddrs list gives the address for each name.
 */
#include "platform/net_routes.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/route.h>
#include <netinet/in.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qv::platform {

common::Expected<std::vector<std::string>> default_route_ipv4_addresses() {
    std::ifstream table("/proc/net/route");
    if (!table) return common::Error("cannot read the route table");
    std::vector<std::string> interfaces;
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags_hex, refcnt, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags_hex >> refcnt >> use >> metric >> mask)) continue;
        const unsigned long flags = std::strtoul(flags_hex.c_str(), nullptr, 16);
        if (destination != "00000000" || mask != "00000000" || !(flags & RTF_UP)) continue;
        // An interface can carry several default routes, for instance with different metrics; it
        // is listed once.
        if (std::find(interfaces.begin(), interfaces.end(), name) == interfaces.end()) interfaces.push_back(name);
    }

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return common::Error("cannot read the interface addresses", common::Error(std::strerror(errno)));
    }
    std::vector<std::string> out;
    for (const std::string& name : interfaces) {
        for (ifaddrs* at = list; at; at = at->ifa_next) {
            // An interface without an address has a null ifa_addr, so that test comes first.
            if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET || name != at->ifa_name) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
            // One address per interface: later IPv4 entries of the same name are passed over.
            break;
        }
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace qv::platform
