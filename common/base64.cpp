/*
 * Turns bytes into padded Base64 text and back. Encoding packs up to three bytes into a 24-bit
 * group and cuts it into four 6-bit indexes; decoding rebuilds that group from four characters and
 * splits it into bytes again.
 */
#include "common/base64.hpp"

namespace qv::common {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for a character outside kAlphabet. That includes '=', so padding in a wrong place is
// refused as an invalid character.
int8_t base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        // Bytes fill the group from the top, so a short last group has zero bits below: the single
        // byte 0x4D gives 0x4D0000, indexes 19 and 16, and the text "TQ==".
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
        if (n > 2) group |= bytes[i + 2];
        out.push_back(kAlphabet[group >> 18 & 63]);
        out.push_back(kAlphabet[group >> 12 & 63]);
        out.push_back(n > 1 ? kAlphabet[group >> 6 & 63] : '=');
        out.push_back(n > 2 ? kAlphabet[group & 63] : '=');
    }
    return out;
}

Expected<Bytes> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return Error("invalid base64 length " + std::to_string(text.size()));
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool final_group = i + 4 == text.size();
        std::size_t pad = 0;
        if (final_group) pad = (text[i + 3] == '=') + (text[i + 3] == '=' && text[i + 2] == '=');
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int8_t v = 0;
            if (j < 4 - pad) {
                v = base64_value(c);
                if (v < 0) return Error("invalid base64 character at index " + std::to_string(i + j));
            }
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        // Bits below the last whole byte must be zero.
        if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
            // "TR==" gives 0x4D1000, whose low 16 bits are not zero, so it fails at index 1, the
            // last character that carries data.
            return Error("invalid base64 trailing bits at index " + std::to_string(i + 3 - pad));
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

}  // namespace qv::common
