#include "app/shell/app_host.hpp"

namespace qv::app {

std::string host_error_text(const common::Error& error) { return error.full_text(); }

}  // namespace qv::app
