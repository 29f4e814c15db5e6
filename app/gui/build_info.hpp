// What the build says about the product: its version and the addresses the window names (settings of the
// build, empty in the source tree; an empty address is not shown or opened).
#pragma once

#include <string_view>

namespace qv::app {

std::string_view app_version();
std::string_view product_page_address();
std::string_view source_repository_address();
std::string_view security_contact();
// The update server's host name (the update check's setting of the build).
std::string_view update_server_name();

}  // namespace qv::app
