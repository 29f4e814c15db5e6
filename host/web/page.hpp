// The browser page: one HTML document, joined at build time from the sources in host/web/page and
// kept in the program's read-only data.
#pragma once

#include <string_view>

namespace qv::host {

// The whole document, byte for byte as served; valid for the life of the program.
std::string_view browser_page();

}  // namespace qv::host
