// Text as X11 carries it: the STRING type and WM_CLASS are Latin-1, the rest of the system speaks UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace qv::platform::x11 {

std::string latin1_to_utf8(std::string_view bytes);

// Characters outside Latin-1 become '?'.
std::string utf8_to_latin1(std::string_view text);

}  // namespace qv::platform::x11
