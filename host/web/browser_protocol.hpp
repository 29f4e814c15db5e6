// The browser session protocol as bytes and texts: the handshake's JSON messages, sealed records and
// the layouts of the video and sound payloads inside them. Nothing here knows a socket; the local
// WebSocket, the relay stream and the direct path all pass their messages through these functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/e2e.hpp"
#include "common/e2e_record.hpp"
#include "common/error.hpp"
#include "common/hex.hpp"
#include "common/strict_json.hpp"

namespace qv::host {

// The longest JSON control message a browser may send, in bytes of text; the record holding it has
// one byte more, the kind byte.
inline constexpr std::size_t kMaxBrowserJsonText = 409'600;

enum class RecordKind : std::uint8_t { Video = 0, Json = 1, Sound = 2 };

// The "e2e1" text of an offer, with `mode` "password" or "device".
std::string make_e2e_offer_json(const common::HandshakeOffer& offer, std::string_view mode);
// {"msg":<msg>,"t":"reject"}.
std::string reject_json(std::string_view msg);
// The refusal of a device ID the host does not know, with its code "unknown_device".
std::string unknown_device_reject_json();
// The "e2e3" text carrying the host's proof.
std::string make_e2e_proof_json(std::span<const std::uint8_t, 32> host_proof);
// The page's "e2e2" as the host's handshake step takes it. Fails with "unexpected handshake message"
// when "t" is not "e2e2", "missing key" or "missing proof" when "pub" or "mac" is not a text of
// canonical Base64. The lengths are left to the handshake step.
common::Expected<common::E2eReply> read_e2e2_reply(const common::Json& message);

// One record from the host: the kind byte and the payload sealed as one plaintext. `send` is the
// session's host-to-page cipher or the direct path's.
common::Expected<common::Bytes> seal_record(common::RecordCipher& send, RecordKind kind,
                                            std::span<const std::uint8_t> payload);
// One record from the page, opened with `receive` (which advances its counter whatever the outcome).
// The JSON text of a kind 1 record; none for an empty plaintext or another kind; an error when the
// record does not open, its text is over kMaxBrowserJsonText bytes ("message too large") or not UTF-8.
common::Expected<std::optional<std::string>> open_json_record(common::RecordCipher& receive,
                                                              std::span<const std::uint8_t> record);

// The 16 bytes ahead of every picture sent to a browser.
struct BrowserFrameHeader {
    static constexpr std::uint8_t kVersion = 3;
    static constexpr std::size_t kSize = 16;
    static constexpr std::uint8_t kKeyFlag = 1;
    static constexpr std::uint8_t kJpegFlag = 2;

    std::uint8_t flags = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The low 32 bits of the encoder's frame sequence.
    std::uint32_t sequence = 0;

    static BrowserFrameHeader of(bool key, bool jpeg, std::uint32_t width, std::uint32_t height,
                                 std::uint64_t sequence);
    std::array<std::uint8_t, kSize> encode() const;
};

// The header followed by the picture: the payload of a kind 0 record, or a legacy page's binary message.
common::Bytes make_browser_video_payload(const BrowserFrameHeader& header, std::span<const std::uint8_t> picture);

enum class SoundCodec : std::uint8_t { Opus = 0, Pcm = 1 };

// The 5-byte head of a sound packet sent to a browser.
struct BrowserSoundPacket {
    static constexpr std::size_t kHeadSize = 5;

    SoundCodec codec = SoundCodec::Opus;
    // The low 32 bits of the sound packet's sequence.
    std::uint32_t sequence = 0;

    static BrowserSoundPacket of(SoundCodec codec, std::uint64_t sequence);
    std::array<std::uint8_t, kHeadSize> encode() const;
};

// The head followed by one Opus packet or 20 ms of PCM: the payload of a kind 2 record.
common::Bytes make_browser_sound_payload(const BrowserSoundPacket& head, std::span<const std::uint8_t> data);

}  // namespace qv::host
