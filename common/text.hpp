// Text helpers shared by the wire decoder, the handshake and the configuration files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::common {

// Checks UTF-8 as the wire decoder reports it: none when valid, else the text
// "invalid utf-8 sequence of {n} bytes from index {i}" (n is the maximal subpart, 1 to 3) or
// "incomplete utf-8 byte sequence from index {i}" (the input ends inside a sequence that is valid so far).
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) { return !utf8_error(bytes).has_value(); }
bool is_valid_utf8(std::string_view text);

// Decodes UTF-8, replacing every maximal invalid subpart with U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t c);
// Removes Unicode white space from both ends of valid UTF-8 text.
std::string trim_unicode(std::string_view text);
// Removes ASCII white space (space, \t, \n, \r, \f, \v) from both ends.
std::string_view trim_ascii_space(std::string_view text);

// Appends one character as UTF-8.
void append_utf8(std::string& out, char32_t c);
// Decodes UTF-8 into characters, each maximal invalid subpart becoming U+FFFD.
std::u32string utf8_to_u32(std::string_view text);

// The first n characters (Unicode scalar values) of the text; stray bytes count one each.
std::string first_chars(std::string_view text, std::size_t n);

// C0 controls, DEL, C1 controls and the bidirectional controls U+202A..U+202E and U+2066..U+2069:
// the characters with which outside text could change how a terminal or a log shows what follows.
bool is_display_control(char32_t c);

// Drops white space and '-', lower-cases the rest (full Unicode mapping per character, no context
// rules): the form in which access codes are compared and derived.
std::string normalize_password(std::string_view text);

// Full Unicode lower-casing of the whole text (no language rules); invalid UTF-8 becomes U+FFFD first.
std::string lower_unicode(std::string_view text);

// Outside text (labels, names, peer texts) on its way to a terminal or a log: invalid UTF-8 is
// replaced by U+FFFD and every display control is removed, so nobody can draw on the operator's
// console or make a line read in another order.
std::string strip_control_chars(std::string_view text);

// A size for people: "{} B", "{} KB", "{:.1f} MB" or "{:.1f} GB" (units of 1024).
std::string human_size(std::uint64_t bytes);

}  // namespace qv::common
