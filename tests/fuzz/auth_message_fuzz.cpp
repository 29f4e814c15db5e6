// Any text is refused or read as an "auth" message whose fields keep their bounds: no control or
// bidirectional characters, the length limits in characters, and an install id of 16 to 64 letters and
// digits or none.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/approval/auth_message.hpp"

namespace {

// Code points of valid UTF-8; -1 when the text is not.
long code_points(const std::string& s) {
    long n = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return -1;
        std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xc0) != 0x80) return -1;
            cp = (cp << 6) | (b & 0x3f);
        }
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) return -1;
        if ((cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) return -1;
        i += len;
        ++n;
    }
    return n;
}

void check(const std::string& field, long limit) {
    const long n = code_points(field);
    if (n < 0 || n > limit) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto auth = qv::host::parse_auth_message(text);
    if (!auth) return 0;
    check(auth->device, 64);
    check(auth->resume, 64);
    check(auth->name, 60);
    check(auth->vid, 64);
    if (!auth->vid.empty() && (auth->vid.size() < 16 || !std::all_of(auth->vid.begin(), auth->vid.end(), [](char c) {
                                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                               }))) {
        std::abort();
    }
    return 0;
}
