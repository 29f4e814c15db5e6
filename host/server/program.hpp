// The console program: its command line, the two one-shot options and the start of the host.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace qv::host {

// The usage text, each line ended by a line break.
std::string usage_text();

// Removes trusted_devices.json under the device-list lock; returns how many records it held.
std::size_t forget_trusted_devices();

// The program's body: logging, options, then the host until it fails.
boost::asio::awaitable<common::Expected<void>> host_async_main(std::vector<std::string> args);

// The process entry; returns the exit status.
int host_main(int argc, char** argv);

}  // namespace qv::host
