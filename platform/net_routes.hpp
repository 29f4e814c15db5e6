// Which local address reaches the outside: the IPv4 addresses of the network interfaces that carry a
// default route (destination 0.0.0.0), from the system's route table and address list.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace qv::platform {

// Dotted IPv4 addresses, the interfaces in the order the route table lists them; empty when no interface
// carries a default route. Error when the tables cannot be read.
common::Expected<std::vector<std::string>> default_route_ipv4_addresses();

}  // namespace qv::platform
