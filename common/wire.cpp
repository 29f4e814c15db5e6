/*
 * Encodes a WireMsg to bytes and decodes it again: little-endian integers, text and byte vectors
 * behind a 64-bit count, and each variant as its index followed by the fields of that alternative.
 * The put overloads and the read functions are two halves of one layout, so a field added, dropped
 * or moved in one must change in the other at the same place. WireReader keeps its first error;
 * after it, reads take nothing more and yield zero or empty values, so the read functions run to
 * their end and decode_message settles the outcome once, through finish.
 */
#include "common/wire.hpp"

#include <algorithm>
#include <type_traits>

#include "common/text.hpp"

namespace qv::common {

namespace {

// A byte vector's count comes from the peer; room is reserved only up to this before its bytes are seen.
constexpr std::uint64_t kMaxBytesReserve = 1'048'576;

// The two counts taken from the variants grow with the types, but the switches that read them are
// written by hand: a new alternative without its case would pass the range check and land in
// default.
constexpr std::uint32_t kWireMsgVariants = std::variant_size_v<WireMsg>;
constexpr std::uint32_t kInputEventVariants = std::variant_size_v<InputEvent>;
// Counts kept by hand: wire values 0 to 2 are accepted and cast straight to the enum, so these
// must follow any change to MouseButton or VideoCodec.
constexpr std::uint32_t kMouseButtonVariants = 3;
constexpr std::uint32_t kVideoCodecVariants = 3;

const char kEndOfInput[] = "io error: unexpected end of file";
const char kTextTooLong[] = "io error: ";
const char kBadChar[] = "char is not valid";

// Length of the UTF-8 sequence that starts with this lead byte; 0 when it starts none.
std::size_t utf8_sequence_length(std::uint8_t lead) {
    if (lead <= 0x7F) return 1;
    // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms, so
    // the two-byte range begins at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    // Leads above 0xF4 would encode values past 0x10FFFF.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The surrogates 0xD800 to 0xDFFF are not characters and have no valid UTF-8 form.
bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

// ---- WireWriter

void WireWriter::raw(const std::uint8_t* p, std::size_t n) {
    // The size grows even without an output vector, so the same calls can measure a message before
    // it is written.
    size_ += n;
    if (out_ != nullptr && n != 0) out_->insert(out_->end(), p, p + n);
}

void WireWriter::u8(std::uint8_t v) { raw(&v, 1); }

void WireWriter::u32(std::uint32_t v) {
    std::uint8_t b[4];
    // Lowest byte first, whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    raw(b, 4);
}

// The cast keeps the two's complement bits, so -1 goes out as four 0xFF bytes and i32 on the
// reader restores it.
void WireWriter::i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }

void WireWriter::u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    raw(b, 8);
}

void WireWriter::boolean(bool v) { u8(v ? 1 : 0); }

void WireWriter::text(std::string_view v) { bytes(as_bytes(v)); }

void WireWriter::bytes(std::span<const std::uint8_t> v) {
    // The count is eight bytes whatever the width of size_t; the text "hi" takes ten bytes, 02 and
    // seven zeros, then 68 69.
    u64(v.size());
    raw(v.data(), v.size());
}

// No count is written: the reader must already know the length, as fixed_into does from its span.
void WireWriter::fixed(std::span<const std::uint8_t> v) { raw(v.data(), v.size()); }

void WireWriter::character(char32_t c) {
    // A value that is no character becomes U+FFFD, since the reader would refuse its encoding and
    // fail the whole message.
    if (!is_scalar_value(c)) c = 0xFFFD;
    std::uint8_t b[4];
    std::size_t n;
    if (c < 0x80) {
        b[0] = static_cast<std::uint8_t>(c);
        n = 1;
    } else if (c < 0x800) {
        b[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
        b[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        // U+20AC, for example, gives E2 82 AC: the top 4 bits, then 6, then 6.
        b[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
        b[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        b[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        n = 3;
    } else {
        b[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
        b[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
        b[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        b[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        n = 4;
    }
    raw(b, n);
}

void WireWriter::optional_text(const std::optional<std::string>& v) {
    boolean(v.has_value());
    if (v) text(*v);
}

// ---- WireReader

void WireReader::fail(std::string text) {
    // Only the first error is kept, as it names the real cause; a failure reported later does not
    // replace it.
    if (!error_) error_.emplace(std::move(text));
}

Error WireReader::trailing_bytes_error() { return Error("Slice had bytes remaining after deserialization"); }

bool WireReader::take(std::size_t n, const std::uint8_t*& p) {
    // A failed take leaves both the position and p untouched, so callers must not read p after
    // false. Comparing n with what remains, rather than adding it to pos_, cannot overflow.
    if (error_) return false;
    if (remaining() < n) {
        fail(kEndOfInput);
        return false;
    }
    p = in_.data() + pos_;
    pos_ += n;
    return true;
}

std::uint8_t WireReader::u8() {
    const std::uint8_t* p;
    return take(1, p) ? *p : 0;
}

std::uint32_t WireReader::u32() {
    const std::uint8_t* p;
    if (!take(4, p)) return 0;
    std::uint32_t v = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one: 04 03 02 01
    // becomes 0x01020304.
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

std::int32_t WireReader::i32() { return static_cast<std::int32_t>(u32()); }

std::uint64_t WireReader::u64() {
    const std::uint8_t* p;
    if (!take(8, p)) return 0;
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

bool WireReader::boolean() {
    const std::uint8_t* p;
    if (!take(1, p)) return false;
    // Any byte but 0 and 1 is an error, not true: a 2 fails the reader and returns false.
    if (*p > 1) fail("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(*p));
    return *p == 1;
}

std::uint32_t WireReader::variant(std::uint32_t count) {
    std::uint32_t index = u32();
    // Failure returns count, one past the last valid index, so that a switch over the result falls
    // to its default. A caller that casts the result to an enum gets a meaningless value, to be
    // dropped along with the error.
    if (error_) return count;
    if (index >= count) {
        fail("invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
             std::to_string(count));
        return count;
    }
    return index;
}

std::string WireReader::text() {
    std::uint64_t count = u64();
    if (error_) return {};
    // Compared as 64 bits before the cast to size_t below, so a huge count cannot be cut down to a
    // small one that fits.
    if (count > remaining()) {
        fail(kTextTooLong);
        return {};
    }
    auto bytes = in_.subspan(pos_, static_cast<std::size_t>(count));
    // Checked in place, so that no string is built from invalid bytes.
    if (auto why = utf8_error(bytes)) {
        fail("string is not valid utf8: " + *why);
        return {};
    }
    pos_ += bytes.size();
    return std::string(bytes.begin(), bytes.end());
}

Bytes WireReader::bytes() {
    std::uint64_t count = u64();
    if (error_) return {};
    // A count beyond the input fails as the input running out would; nothing is reserved for it.
    if (count > remaining()) {
        fail(kEndOfInput);
        return {};
    }
    Bytes out;
    // The reserve is only a first step: a longer vector, whose bytes are known to be present by
    // now, grows past it in the insert.
    out.reserve(static_cast<std::size_t>(std::min(count, kMaxBytesReserve)));
    out.insert(out.end(), in_.begin() + pos_, in_.begin() + pos_ + count);
    pos_ += count;
    return out;
}

void WireReader::fixed_into(std::span<std::uint8_t> out) {
    const std::uint8_t* p;
    // When the input is too short, out keeps its former contents.
    if (take(out.size(), p)) std::copy_n(p, out.size(), out.begin());
}

char32_t WireReader::character() {
    const std::uint8_t* lead;
    if (!take(1, lead)) return 0;
    std::size_t n = utf8_sequence_length(*lead);
    // The lead byte is already taken, so n - 1 more are needed. The length test must come before
    // the span is formed, or validation would read past the input.
    if (n == 0 || remaining() < n - 1 || !is_valid_utf8(std::span(lead, n))) {
        fail(kBadChar);
        return 0;
    }
    pos_ += n - 1;
    // Must return here: the mask below would be 0x3F for n = 1 and lose a bit, turning 0x41 into
    // 0x01.
    if (n == 1) return *lead;
    // The mask drops the length bits of the lead. For E2 82 AC, n is 3 and the mask 0x0F, giving
    // 2; the loop then makes 0x82 and 0x20AC.
    char32_t c = *lead & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) c = c << 6 | (lead[i] & 0x3F);
    return c;
}

std::optional<std::string> WireReader::optional_text() {
    const std::uint8_t* tag;
    if (!take(1, tag)) return std::nullopt;
    if (*tag > 1) {
        fail("tag for enum is not valid, found " + std::to_string(*tag));
        return std::nullopt;
    }
    if (*tag == 0) return std::nullopt;
    // If the text fails, the result is an empty string rather than nullopt; only the reader's
    // error tells it from a real value.
    return text();
}

// ---- WireMsg

namespace {

void put(WireWriter& w, const KeyCode& k) {
    w.variant(static_cast<std::uint32_t>(k.key));
    // Only Char carries a character after its index. read_key_code expects one after index 0, so
    // Char must keep the value 0.
    if (k.key == NamedKey::Char) w.character(k.ch);
}

void put(WireWriter& w, const InputEvent& e) {
    // The index is the position in the variant's declaration, so reordering the alternatives
    // changes the format and breaks the case numbers in read_input_event.
    w.variant(static_cast<std::uint32_t>(e.index()));
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, input::MouseMove>) {
                w.u32(v.x);
                w.u32(v.y);
            } else if constexpr (std::is_same_v<T, input::MouseDown> || std::is_same_v<T, input::MouseUp>) {
                w.variant(static_cast<std::uint32_t>(v.button));
            } else if constexpr (std::is_same_v<T, input::Scroll>) {
                w.i32(v.dx);
                w.i32(v.dy);
            } else if constexpr (std::is_same_v<T, input::Key>) {
                put(w, v.key);
                w.boolean(v.down);
            } else {
                // Stops the build when a new alternative has no branch of its own, instead of
                // writing it as text.
                static_assert(std::is_same_v<T, input::Text>);
                w.text(v.text);
            }
        },
        e);
}

void put(WireWriter& w, const WireMsg& msg) {
    w.variant(static_cast<std::uint32_t>(msg.index()));
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Login>) {
                w.u32(v.version);
                w.text(v.reserved_text);
                w.boolean(v.reserved_flag1);
                w.boolean(v.reserved_flag2);
            } else if constexpr (std::is_same_v<T, wire::Accepted> || std::is_same_v<T, wire::Waiting>) {
            } else if constexpr (std::is_same_v<T, wire::Rejected>) {
                w.text(v.reason);
            } else if constexpr (std::is_same_v<T, VideoFrame>) {
                w.u64(v.seq);
                w.u32(v.width);
                w.u32(v.height);
                w.variant(static_cast<std::uint32_t>(v.codec));
                w.bytes(v.data);
                w.u64(v.ts);
            } else if constexpr (std::is_same_v<T, InputEvent>) {
                // Nested variant: the message index 5 is followed by the event's own index, then
                // the event's fields.
                put(w, v);
            } else if constexpr (std::is_same_v<T, FileChunk>) {
                w.u64(v.transfer_id);
                w.text(v.name);
                w.u64(v.offset);
                w.u64(v.total);
                w.bytes(v.data);
                w.boolean(v.last);
            } else if constexpr (std::is_same_v<T, wire::Ack>) {
                w.u64(v.seq);
            } else if constexpr (std::is_same_v<T, AudioChunk>) {
                w.u64(v.seq);
                w.bytes(v.data);
            } else if constexpr (std::is_same_v<T, wire::AudioOn>) {
                w.boolean(v.on);
            } else {
                static_assert(std::is_same_v<T, wire::Json>);
                w.text(v.text);
            }
        },
        msg);
}

KeyCode read_key_code(WireReader& r) {
    std::uint32_t index = r.variant(kKeyCodeVariants);
    // Without this check the out-of-range index of a failed read would be cast to a NamedKey.
    if (r.failed()) return {};
    if (index != 0) return KeyCode::named(static_cast<NamedKey>(index));
    return KeyCode::character(r.character());
}

InputEvent read_input_event(WireReader& r) {
    switch (r.variant(kInputEventVariants)) {
    case 0: {
        // One statement per field keeps the reads in the order in which put writes them.
        input::MouseMove m;
        m.x = r.u32();
        m.y = r.u32();
        return m;
    }
    case 1:
        return input::MouseDown{static_cast<MouseButton>(r.variant(kMouseButtonVariants))};
    case 2:
        return input::MouseUp{static_cast<MouseButton>(r.variant(kMouseButtonVariants))};
    case 3: {
        input::Scroll s;
        s.dx = r.i32();
        s.dy = r.i32();
        return s;
    }
    case 4: {
        input::Key k;
        k.key = read_key_code(r);
        k.down = r.boolean();
        return k;
    }
    case 5:
        return input::Text{r.text()};
    // Reached when the index could not be read or was out of range; the reader already holds the
    // error, and the value only fills the return.
    default:
        return {};
    }
}

WireMsg read_message(WireReader& r) {
    switch (r.variant(kWireMsgVariants)) {
    case 0: {
        Login l;
        l.version = r.u32();
        l.reserved_text = r.text();
        l.reserved_flag1 = r.boolean();
        l.reserved_flag2 = r.boolean();
        return l;
    }
    case 1:
        return wire::Accepted{};
    case 2:
        return wire::Rejected{r.text()};
    case 3:
        return wire::Waiting{};
    case 4: {
        VideoFrame f;
        f.seq = r.u64();
        f.width = r.u32();
        f.height = r.u32();
        f.codec = static_cast<VideoCodec>(r.variant(kVideoCodecVariants));
        f.data = r.bytes();
        f.ts = r.u64();
        return f;
    }
    case 5:
        return read_input_event(r);
    case 6: {
        FileChunk c;
        c.transfer_id = r.u64();
        c.name = r.text();
        c.offset = r.u64();
        c.total = r.u64();
        c.data = r.bytes();
        c.last = r.boolean();
        return c;
    }
    case 7:
        // An Ack is twelve bytes: index 7 in four, then seq in eight.
        return wire::Ack{r.u64()};
    case 8: {
        AudioChunk a;
        a.seq = r.u64();
        a.data = r.bytes();
        return a;
    }
    case 9:
        return wire::AudioOn{r.boolean()};
    case 10:
        return wire::Json{r.text()};
    default:
        return {};
    }
}

}  // namespace

Bytes encode_message(const WireMsg& msg) {
    // The lambda picks the WireMsg overload; the bare name put stands for several functions and
    // could not be passed as a template argument.
    return encode_exact(msg, [](WireWriter& w, const WireMsg& m) { put(w, m); });
}

Expected<WireMsg> decode_message(std::span<const std::uint8_t> input) {
    WireReader r(input);
    // The message may be half filled with defaults after an error, so it must leave only through
    // finish, together with the reader's state.
    WireMsg msg = read_message(r);
    return r.finish(std::move(msg));
}

}  // namespace qv::common
