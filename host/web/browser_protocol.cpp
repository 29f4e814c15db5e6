/*
 * Converts between the host's values and what a browser sends or receives: handshake texts, sealed
 * records, and picture or sound payloads. Handshake messages go through the shared encoder and
 * decoder, so field rules are not restated here. A payload maker puts a fixed head before the
 * media, and seal_record then adds the kind byte that open_json_record checks on the way in. The
 * functions keep no state of their own; what carries over between calls is the caller's cipher.
 */
#include "host/web/browser_protocol.hpp"

#include <algorithm>

#include "common/control_messages.hpp"
#include "common/text.hpp"

namespace qv::host {

namespace {

using common::Bytes;
using common::Error;
using common::Json;

// Writes the lowest byte first whatever the machine's byte order: 1920 (0x780) becomes 80 07 00
// 00. The caller provides four writable bytes.
void put_u32_le(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::string make_e2e_offer_json(const common::HandshakeOffer& offer, std::string_view mode) {
    common::E2eOfferMsg m;
    m.iter = offer.iterations;
    m.mode = std::string(mode);
    m.norm = offer.norm_flag != 0;
    // Key and salt are copied, because the caller still needs the whole offer for the key exchange
    // after the reply.
    m.pub.assign(offer.public_key.begin(), offer.public_key.end());
    m.salt.assign(offer.salt.begin(), offer.salt.end());
    return common::encode_host_message(m);
}

std::string reject_json(std::string_view msg) {
    return common::encode_host_message(common::RejectMsg{std::nullopt, std::string(msg)});
}

std::string unknown_device_reject_json() {
    return common::encode_host_message(common::RejectMsg{
        "unknown_device", "this device is no longer trusted by the remote computer; enter the password"});
}

std::string make_e2e_proof_json(std::span<const std::uint8_t, 32> host_proof) {
    return common::encode_host_message(common::E2eProofMsg{Bytes(host_proof.begin(), host_proof.end())});
}

common::Expected<common::E2eReply> read_e2e2_reply(const Json& message) {
    common::Decoded<common::ViewerMessage> decoded = common::decode_viewer_value(message);
    if (!decoded) {
        const common::MessageError& e = decoded.error();
        // A bad field keeps its own error if the message is an "e2e2"; other decoding failures
        // share one general text.
        if (e.fault == common::MessageFault::BadField && e.type == common::E2eReplyMsg::kType) return e.error;
        return Error("unexpected handshake message");
    }
    auto* reply = std::get_if<common::E2eReplyMsg>(&*decoded);
    // A well-formed message of another type decodes without error and is refused here.
    if (!reply) return Error("unexpected handshake message");
    return common::E2eReply{std::move(reply->pub), std::move(reply->mac)};
}

common::Expected<Bytes> seal_record(common::RecordCipher& send, RecordKind kind,
                                    std::span<const std::uint8_t> payload) {
    const std::uint8_t head[1] = {static_cast<std::uint8_t>(kind)};
    return common::e2e_seal(send, head, payload);
}

common::Expected<std::optional<std::string>> open_json_record(common::RecordCipher& receive,
                                                              std::span<const std::uint8_t> record) {
    auto opened = common::e2e_open(receive, record);
    if (!opened) return std::move(opened).error();
    const Bytes& plaintext = *opened;
    // Success with no text tells the caller to skip the record and read on, while an error ends
    // its loop. The empty check must come before the first byte is read.
    if (plaintext.empty() || plaintext[0] != static_cast<std::uint8_t>(RecordKind::Json))
        return std::optional<std::string>();
    // The extra one is the kind byte, so 409,601 bytes of plaintext still pass.
    if (plaintext.size() > kMaxBrowserJsonText + 1) return Error("message too large");
    const auto text = std::span<const std::uint8_t>(plaintext).subspan(1);
    if (auto bad = common::utf8_error(text)) return Error(std::move(*bad));
    return std::optional<std::string>(std::in_place, text.begin(), text.end());
}

BrowserFrameHeader BrowserFrameHeader::of(bool key, bool jpeg, std::uint32_t width, std::uint32_t height,
                                          std::uint64_t sequence) {
    BrowserFrameHeader h;
    h.flags = static_cast<std::uint8_t>((key ? kKeyFlag : 0) | (jpeg ? kJpegFlag : 0));
    h.width = width;
    h.height = height;
    // Keeps the low 32 bits, so the number after 4,294,967,295 is 0.
    h.sequence = static_cast<std::uint32_t>(sequence);
    return h;
}

std::array<std::uint8_t, BrowserFrameHeader::kSize> BrowserFrameHeader::encode() const {
    // Zeroed first because bytes 2 and 3 are not written below.
    std::array<std::uint8_t, kSize> out{};
    out[0] = kVersion;
    out[1] = flags;
    put_u32_le(out.data() + 4, width);
    put_u32_le(out.data() + 8, height);
    put_u32_le(out.data() + 12, sequence);
    return out;
}

Bytes make_browser_video_payload(const BrowserFrameHeader& header, std::span<const std::uint8_t> picture) {
    Bytes out;
    out.reserve(BrowserFrameHeader::kSize + picture.size());
    const auto head = header.encode();
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), picture.begin(), picture.end());
    return out;
}

BrowserSoundPacket BrowserSoundPacket::of(SoundCodec codec, std::uint64_t sequence) {
    return BrowserSoundPacket{codec, static_cast<std::uint32_t>(sequence)};
}

std::array<std::uint8_t, BrowserSoundPacket::kHeadSize> BrowserSoundPacket::encode() const {
    // The sequence goes highest byte first, the reverse of the picture header: 258 gives 00 00 01
    // 02 after the codec byte.
    return {static_cast<std::uint8_t>(codec), static_cast<std::uint8_t>(sequence >> 24),
            static_cast<std::uint8_t>(sequence >> 16), static_cast<std::uint8_t>(sequence >> 8),
            static_cast<std::uint8_t>(sequence)};
}

Bytes make_browser_sound_payload(const BrowserSoundPacket& head, std::span<const std::uint8_t> data) {
    Bytes out(BrowserSoundPacket::kHeadSize + data.size());
    const auto h = head.encode();
    std::copy(h.begin(), h.end(), out.begin());
    std::copy(data.begin(), data.end(), out.begin() + BrowserSoundPacket::kHeadSize);
    return out;
}

}  // namespace qv::host
