// The note the sign-in card shows in its warning box when the access key is already used on all the
// computers it allows.
#pragma once

#include <cstdint>

namespace qv::app {

void access_key_reuse_note(std::uint64_t computers);

}  // namespace qv::app
