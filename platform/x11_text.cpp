/*
 * Converts strings between Latin-1 and UTF-8 in one pass each, without shared state or an error
 * result.
 */
#include "platform/x11_text.hpp"

namespace qv::platform::x11 {

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Two bytes are enough up to 0xff: 0xe9 becomes 0xc3 0xa9.
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

std::string utf8_to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        // A two-byte lead that ends the text has no second byte to read and becomes '?'.
        if (length == 2 && i + 1 < text.size()) {
            unsigned value = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3fu);
            out.push_back(value <= 0xff ? static_cast<char>(value) : '?');
        } else {
            out.push_back(length == 1 ? static_cast<char>(c) : '?');
        }
        // Skipping the whole sequence leaves one '?' for a three-byte character, not three.
        i += length;
    }
    return out;
}

}  // namespace qv::platform::x11
