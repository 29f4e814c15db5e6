// The compact binary encoding of every structured message (no tags, no names, no padding: each value
// is its fields in order, integers little-endian), the primitives to write and read it, and the native
// session message `WireMsg`. Pure code: no I/O, no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "common/hex.hpp"
#include "common/keys.hpp"
#include "common/protocol.hpp"

namespace qv::common {

// Appends encoded fields to a buffer, or, when made without one, only counts their bytes: the same
// calls run once to measure a message and once to write it into a buffer of exactly that size.
class WireWriter {
public:
    WireWriter() = default;
    explicit WireWriter(Bytes& out) : out_(&out) {}

    void u8(std::uint8_t v);
    void u32(std::uint32_t v);
    void i32(std::int32_t v);
    void u64(std::uint64_t v);
    void boolean(bool v);
    // A variant index of an enumeration.
    void variant(std::uint32_t index) { u32(index); }
    // Count, then the bytes. A text and a byte vector look alike on the wire.
    void text(std::string_view v);
    void bytes(std::span<const std::uint8_t> v);
    // Exactly the given bytes, no count.
    void fixed(std::span<const std::uint8_t> v);
    // The character's UTF-8 form. A value that is no Unicode scalar value goes out as U+FFFD, since
    // every reader refuses it.
    void character(char32_t c);
    void optional_text(const std::optional<std::string>& v);

    std::size_t size() const { return size_; }

private:
    void raw(const std::uint8_t* p, std::size_t n);

    Bytes* out_ = nullptr;
    std::size_t size_ = 0;
};

// Runs put(writer, value) twice: to measure, then into one buffer reserved at exactly that size.
template <class T, class Put>
Bytes encode_exact(const T& value, Put put) {
    WireWriter sizer;
    put(sizer, value);
    Bytes out;
    out.reserve(sizer.size());
    WireWriter writer(out);
    put(writer, value);
    return out;
}

// Reads encoded fields front to back. The first refusal sticks: later reads return empty values and
// consume nothing, and finish() reports that refusal, so decoders read a whole message and check once.
class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> input) : in_(input) {}

    std::uint8_t u8();
    std::uint32_t u32();
    std::int32_t i32();
    std::uint64_t u64();
    bool boolean();
    // An index below count; on a refusal it returns count, which names no variant.
    std::uint32_t variant(std::uint32_t count);
    std::string text();
    Bytes bytes();
    template <std::size_t N>
    std::array<std::uint8_t, N> fixed() {
        std::array<std::uint8_t, N> out{};
        fixed_into(out);
        return out;
    }
    char32_t character();
    std::optional<std::string> optional_text();

    bool failed() const { return error_.has_value(); }
    std::size_t remaining() const { return in_.size() - pos_; }

    // The decoded value when no read was refused and the input is used up, else the first refusal.
    template <class T>
    Expected<T> finish(T value) {
        if (error_) return *error_;
        if (remaining() != 0) return trailing_bytes_error();
        return Expected<T>(std::move(value));
    }

private:
    bool take(std::size_t n, const std::uint8_t*& p);
    void fixed_into(std::span<std::uint8_t> out);
    void fail(std::string text);
    static Error trailing_bytes_error();

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    std::optional<Error> error_;
};

// ---- The native session message and the types it carries.

// A viewer's first record after the handshake; a host reads only the version.
struct Login {
    std::uint32_t version = kProtocolVersion;
    std::string reserved_text;
    bool reserved_flag1 = true;
    bool reserved_flag2 = true;
    bool operator==(const Login&) const = default;
};

enum class VideoCodec : std::uint32_t { Reserved = 0, H264 = 1, Jpeg = 2 };

struct VideoFrame {
    std::uint64_t seq = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VideoCodec codec = VideoCodec::H264;
    Bytes data;
    std::uint64_t ts = 0;  // sender's clock, Unix milliseconds
    bool operator==(const VideoFrame&) const = default;
};

inline constexpr std::uint32_t kKeyCodeVariants = static_cast<std::uint32_t>(NamedKey::Pause) + 1;

struct KeyCode {
    NamedKey key = NamedKey::Char;
    char32_t ch = 0;  // meaningful only when key is Char

    static KeyCode character(char32_t c) { return {NamedKey::Char, c}; }
    static KeyCode named(NamedKey k) { return {k, 0}; }
    bool operator==(const KeyCode& o) const { return key == o.key && (key != NamedKey::Char || ch == o.ch); }
};

namespace input {
struct MouseMove {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    bool operator==(const MouseMove&) const = default;
};
struct MouseDown {
    MouseButton button = MouseButton::Left;
    bool operator==(const MouseDown&) const = default;
};
struct MouseUp {
    MouseButton button = MouseButton::Left;
    bool operator==(const MouseUp&) const = default;
};
struct Scroll {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    bool operator==(const Scroll&) const = default;
};
struct Key {
    KeyCode key;
    bool down = false;
    bool operator==(const Key&) const = default;
};
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
}  // namespace input

// Alternatives in wire order: the variant index is the index on the wire.
using InputEvent =
    std::variant<input::MouseMove, input::MouseDown, input::MouseUp, input::Scroll, input::Key, input::Text>;

struct FileChunk {
    std::uint64_t transfer_id = 0;
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    Bytes data;
    bool last = false;
    bool operator==(const FileChunk&) const = default;
};

struct AudioChunk {
    std::uint64_t seq = 0;
    Bytes data;  // one 20 ms Opus packet
    bool operator==(const AudioChunk&) const = default;
};

// The WireMsg alternatives that are not one of the types above.
namespace wire {
struct Accepted {
    bool operator==(const Accepted&) const = default;
};
struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
};
struct Waiting {
    bool operator==(const Waiting&) const = default;
};
struct Ack {
    std::uint64_t seq = 0;
    bool operator==(const Ack&) const = default;
};
struct AudioOn {
    bool on = false;
    bool operator==(const AudioOn&) const = default;
};
struct Json {
    std::string text;
    bool operator==(const Json&) const = default;
};
}  // namespace wire

// One record of a native session. Alternatives in wire order (Login 0 .. Json 10): Video carries a
// VideoFrame, Input an InputEvent, File a FileChunk, Audio an AudioChunk.
using WireMsg = std::variant<Login, wire::Accepted, wire::Rejected, wire::Waiting, VideoFrame, InputEvent, FileChunk,
                             wire::Ack, AudioChunk, wire::AudioOn, wire::Json>;

Bytes encode_message(const WireMsg& msg);
// The one message that fills the input completely, or the decoder's refusal text.
Expected<WireMsg> decode_message(std::span<const std::uint8_t> input);

}  // namespace qv::common
