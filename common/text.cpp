/*
 * Checks, decodes, trims, lower-cases and cleans UTF-8 text, and formats sizes. Validation rests
 * on step_utf8, which classifies the bytes at one position; utf8_error, utf8_lossy and utf8_to_u32
 * walk the input with it and differ in what they do with a fault. decode_at checks nothing, so its
 * callers first validate the text or replace its bad parts. No state is kept between calls.
 */
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <string>

#include <fmt/format.h>

#include "common/hex.hpp"

namespace qv::common {
namespace {

// Continuation bytes have the form 10xxxxxx, 0x80 to 0xBF.
bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// An Incomplete step has length 0, so a loop that advanced by it would never end; callers stop or
// jump to the end of the input instead.
struct Utf8Step {
    enum Kind { Ok, Invalid, Incomplete } kind;
    std::size_t length;  // bytes of the character (Ok) or of the maximal invalid subpart (Invalid)
};

// Examines the sequence starting at bytes[i]. The second byte's range depends on the lead byte, which
// rules out overlong forms, surrogates and anything above U+10FFFF.
Utf8Step step_utf8(std::span<const std::uint8_t> bytes, std::size_t i) {
    // Needs i < bytes.size(); the lead byte is read without a check.
    const std::size_t left = bytes.size() - i;
    const std::uint8_t b0 = bytes[i];
    if (b0 < 0x80) return {Utf8Step::Ok, 1};
    std::size_t width;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out, as they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would give a
        // surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        // F0 needs at least 90 to reach U+10000, and F4 8F is the last prefix within U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {Utf8Step::Invalid, 1};
    }
    if (left < 2) return {Utf8Step::Incomplete, 0};
    // Only the lead byte is consumed, so the second byte is examined afresh: in E2 41 the letter A
    // survives.
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return {Utf8Step::Invalid, 1};
    for (std::size_t k = 2; k < width; ++k) {
        if (left <= k) return {Utf8Step::Incomplete, 0};
        // The k bytes before the bad one count as a single fault: E2 82 41 gives Invalid with
        // length 2, and reading resumes at 41.
        if (!is_continuation(bytes[i + k])) return {Utf8Step::Invalid, k};
    }
    return {Utf8Step::Ok, width};
}

// Decodes one character of text already known to be valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& width) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) {
        width = 1;
        return b0;
    }
    width = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // The mask keeps the payload bits of the lead byte, 0x0F for width 3. E2 82 AC goes from 0x02
    // through 0x82 to 0x20AC.
    char32_t c = b0 & (0x7F >> width);
    for (std::size_t k = 1; k < width; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    return c;
}

// Full lower-case mapping of one character, without context (so a capital sigma is always the
// ordinary small sigma).
void append_lower_full(std::string& out, char32_t c) {
    // Two units, because a character above U+FFFF takes a surrogate pair in UTF-16.
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
    // When the mapping fails or does not fit, the character is kept as it is rather than lost.
    if (U_FAILURE(status) || n > 8) {
        append_utf8(out, c);
        return;
    }
    // One character can become several: U+0130 gives U+0069 followed by U+0307.
    for (int32_t k = 0; k < n;) {
        UChar32 cp;
        U16_NEXT_UNSAFE(dst, k, cp);
        append_utf8(out, static_cast<char32_t>(cp));
    }
}

// A view of the same bytes without a copy, so it must not outlive the text behind it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The value is not checked, so callers must pass a Unicode scalar value. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::u32string utf8_to_u32(std::string_view text) {
    const auto bytes = bytes_of(text);
    std::u32string out;
    // Enough for any input, since each character uses up at least one byte.
    out.reserve(text.size());
    for (std::size_t i = 0; i < bytes.size();) {
        Utf8Step st = step_utf8(bytes, i);
        if (st.kind == Utf8Step::Ok) {
            std::size_t w;
            out.push_back(decode_at(text, i, w));
            i += st.length;
        } else {
            out.push_back(U'\uFFFD');
            // A sequence cut off by the end of the input becomes one U+FFFD, however many of its
            // bytes arrived.
            i = st.kind == Utf8Step::Invalid ? i + st.length : bytes.size();
        }
    }
    return out;
}

// Stops at the first fault. For the bytes 41 C3 it reports an incomplete sequence from index 1.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        Utf8Step st = step_utf8(bytes, i);
        if (st.kind == Utf8Step::Invalid)
            return "invalid utf-8 sequence of " + std::to_string(st.length) + " bytes from index " + std::to_string(i);
        if (st.kind == Utf8Step::Incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        i += st.length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return is_valid_utf8(bytes_of(text)); }

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        Utf8Step st = step_utf8(bytes, i);
        if (st.kind == Utf8Step::Ok) {
            // Valid sequences are copied as bytes, with no need to decode and encode them again.
            out.append(reinterpret_cast<const char*>(bytes.data() + i), st.length);
            i += st.length;
        } else {
            out += "\xEF\xBF\xBD";
            i = st.kind == Utf8Step::Invalid ? i + st.length : bytes.size();
        }
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_display_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trim_ascii_space(std::string_view text) {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string trim_unicode(std::string_view text) {
    // Declared outside the branch because `text` may point into it for the rest of the function.
    std::string valid;
    if (!is_valid_utf8(text)) {
        valid = utf8_lossy(bytes_of(text));
        text = valid;
    }
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t w;
        if (!is_unicode_space(decode_at(text, begin, w))) break;
        begin += w;
    }
    // Scans forward and remembers the end of the last character that is not space, as decode_at
    // cannot step backwards. For two spaces, "a b" and one space, begin is 2 and end is 5. Text of
    // nothing but space leaves both at its size, so the result is empty.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        std::size_t w;
        char32_t c = decode_at(text, i, w);
        i += w;
        if (!is_unicode_space(c)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Cuts just before the lead byte of character n + 1, so valid text is never split inside a
        // character: "aéb" with n = 2 is cut at byte 3.
        if (count == n) return std::string(text.substr(0, i));
        ++count;
    }
    return std::string(text);
}

std::string normalize_password(std::string_view text) {
    std::string valid;
    if (!is_valid_utf8(text)) {
        valid = utf8_lossy(bytes_of(text));
        text = valid;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t w;
        char32_t c = decode_at(text, i, w);
        i += w;
        // Only the ASCII hyphen is dropped, not other dashes: "AB-12 c" becomes "ab12c".
        if (c == U'-' || is_unicode_space(c)) continue;
        if (c >= U'A' && c <= U'Z') {
            // Below U+00C0 only A to Z have a lower-case form, so ICU is called just for
            // characters from there up.
            out.push_back(static_cast<char>(c - U'A' + U'a'));
        } else if (c < 0xC0) {
            append_utf8(out, c);
        } else {
            append_lower_full(out, c);
        }
    }
    return out;
}

// The whole text is mapped at once, so context counts here: a capital sigma at the end of a word
// becomes the final form, unlike in normalize_password. The root locale keeps the result the same
// whatever language the machine is set to.
std::string lower_unicode(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string strip_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Tests characters, not bytes, since 0x80 to 0x9F also occur as continuation bytes of ordinary
    // letters. Tabs and line ends are removed too.
    for (const char32_t c : utf8_to_u32(text)) {
        if (!is_display_control(c)) append_utf8(out, c);
    }
    return out;
}

// KB is cut to a whole number while MB and GB are rounded to one decimal: 1536 gives "1 KB",
// 1572864 gives "1.5 MB".
std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1'048'576) return fmt::format("{} KB", bytes / 1024);
    if (bytes < 1'073'741'824) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'048'576.0);
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1'073'741'824.0);
}

}  // namespace qv::common
