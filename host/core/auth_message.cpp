/*
 * Turns the viewer's first message into an AuthMessage. parse_auth_message refuses text of the
 * wrong shape, then passes each text field through clean_text_field, which walks the UTF-8 one
 * character at a time. A missing or badly typed optional field leaves its default and does not
 * fail the message.
 */
#include "host/core/auth_message.hpp"

#include <algorithm>

namespace qv::host {
namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead`; the JSON reader has already
// refused invalid UTF-8, so only the lead byte is looked at.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

bool is_control(std::string_view ch) {
    const auto b0 = static_cast<unsigned char>(ch[0]);
    // DEL (0x7F) lies outside the C0 range, so it is tested separately.
    if (ch.size() == 1) return b0 < 0x20 || b0 == 0x7F;
    // U+0080..U+009F are C2 80..C2 9F.
    return ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// The limit counts code points, not bytes, and dropped control characters do not use it up: "a",
// tab, "b" with limit 2 gives "ab". A cut never splits a character.
std::string clean_text_field(const common::Json& value, std::string_view key, std::size_t limit) {
    if (!value.is_object()) return {};
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    const std::string& text = it->get_ref<const std::string&>();
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size() && kept < limit;) {
        // The minimum keeps the view inside the text whatever length the lead byte announces.
        const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
        const std::string_view ch(text.data() + i, n);
        i += n;
        if (is_control(ch)) continue;
        out.append(ch);
        ++kept;
    }
    return out;
}

std::optional<AuthMessage> parse_auth_message(std::string_view text) {
    // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
    // tests.
    const common::Json value = common::Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto t = value.find("t");
    if (t == value.end() || !t->is_string() || t->get_ref<const std::string&>() != "auth") return std::nullopt;

    AuthMessage m;
    m.device = clean_text_field(value, "device", 64);
    m.resume = clean_text_field(value, "resume", 64);
    m.name = clean_text_field(value, "name", 60);
    if (auto s = value.find("switch"); s != value.end() && s->is_boolean()) m.switch_sides = s->get<bool>();
    m.vid = clean_text_field(value, "vid", 64);
    // An unfit id is emptied while the rest of the message stands. The cut to 64 has already
    // happened, so a longer run of letters and digits passes as its first 64. Comparing bytes is
    // enough, since a multi-byte character fails the ASCII test anyway.
    if (m.vid.size() < 16 || !std::all_of(m.vid.begin(), m.vid.end(), is_ascii_alnum)) m.vid.clear();
    return m;
}

}  // namespace qv::host
