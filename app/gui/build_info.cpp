/*
 * Returns the version, addresses and host name that the build passes in as macros; compilation
 * stops if the version macro is undefined.
 */
#include "app/gui/build_info.hpp"

#ifndef QV_APP_VERSION
#error "QV_APP_VERSION comes from the build"
#endif

namespace qv::app {

std::string_view app_version() { return QV_APP_VERSION; }
std::string_view product_page_address() { return QV_PRODUCT_PAGE; }
std::string_view source_repository_address() { return QV_SOURCE_REPOSITORY; }
std::string_view security_contact() { return QV_SECURITY_CONTACT; }
std::string_view update_server_name() { return QV_UPDATE_HOST; }

}  // namespace qv::app
