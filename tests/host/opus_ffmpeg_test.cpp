// The sound packets decoded by an independent decoder: ffmpeg reads them from an Ogg Opus file that the
// test writes around them (one packet per page).
#include <gtest/gtest.h>

#include "host/opus_packets.hpp"
#include "host/sound_capture.hpp"
#include "tests/platform/test_process.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

namespace qv::host {
namespace {

// Ogg's checksum: each byte enters at the top of the register, which starts at zero and is not
// inverted at the end, so the common zlib CRC-32 gives a different value.
std::uint32_t ogg_crc(const std::vector<std::uint8_t>& data) {
    std::uint32_t crc = 0;
    for (std::uint8_t byte : data) {
        crc ^= std::uint32_t(byte) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Lowest byte first: 48000 in four bytes becomes 80 BB 00 00.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One Ogg page holding one packet.
std::vector<std::uint8_t> ogg_page(const std::vector<std::uint8_t>& packet, std::uint8_t flags, std::uint64_t granule,
                                   std::uint32_t sequence) {
    std::vector<std::uint8_t> page{'O', 'g', 'g', 'S', 0, flags};
    put_le(page, granule, 8);
    put_le(page, 0x51560001, 4);  // stream serial
    put_le(page, sequence, 4);
    put_le(page, 0, 4);           // checksum, filled below
    // A packet's length is a run of 255s closed by a smaller value: 600 bytes give 255, 255, 90
    // and 510 give 255, 255, 0. The final value is needed even when it is 0, as it marks the
    // packet's end. The count has to fit one byte, so a packet may have at most 65,024 bytes.
    std::vector<std::uint8_t> lacing(packet.size() / 255, 255);
    lacing.push_back(static_cast<std::uint8_t>(packet.size() % 255));
    page.push_back(static_cast<std::uint8_t>(lacing.size()));
    page.insert(page.end(), lacing.begin(), lacing.end());
    page.insert(page.end(), packet.begin(), packet.end());
    // The sum covers the whole page with its checksum field still zero, so it is taken before the
    // bytes at offset 22 (4 + 1 + 1 + 8 + 4 + 4) are filled.
    const std::uint32_t crc = ogg_crc(page);
    for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return page;
}

std::vector<std::uint8_t> ogg_opus(const std::vector<std::shared_ptr<const AudioPacket>>& packets) {
    std::vector<std::uint8_t> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
    // With nothing to skip, the decoder keeps the samples from the very start, which the exact
    // size check in the test depends on.
    put_le(head, 0, 2);      // pre-skip
    put_le(head, 48000, 4);  // input rate
    put_le(head, 0, 2);      // gain
    head.push_back(0);       // channel mapping family
    std::vector<std::uint8_t> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    put_le(tags, 2, 4);
    tags.push_back('q');
    tags.push_back('v');
    put_le(tags, 0, 4);

    std::vector<std::uint8_t> file;
    std::uint32_t sequence = 0;
    auto append = [&](const std::vector<std::uint8_t>& page) { file.insert(file.end(), page.begin(), page.end()); };
    append(ogg_page(head, 0x02, 0, sequence++));
    append(ogg_page(tags, 0x00, 0, sequence++));
    std::uint64_t granule = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // The position is the count of samples per channel at the end of this page's packet, at 48
        // kHz, so it is raised before the page is written.
        granule += kFrameSamplesPerChannel;
        const std::vector<std::uint8_t> data(packets[i]->opus.begin(), packets[i]->opus.end());
        append(ogg_page(data, i + 1 == packets.size() ? 0x04 : 0x00, granule, sequence++));
    }
    return file;
}

TEST(OpusPackets, FfmpegDecodesThemToTwentyMillisecondFrames) {
    if (test::run_program({"sh", "-c", "command -v ffmpeg"}).status != 0) GTEST_SKIP() << "ffmpeg is not installed";
    // The encoded packets arrive through the broadcast, so the subscription comes before the
    // encoding.
    auto rx = sound_broadcast().subscribe();
    auto encoder = make_opus_encoder(48000, 2);
    ASSERT_TRUE(encoder);
    constexpr std::size_t kFrames = 25;
    std::vector<float> samples(kFrames * kFrameFloats);
    for (std::size_t n = 0; n < kFrames * kFrameSamplesPerChannel; ++n)
        samples[2 * n] = samples[2 * n + 1] = 0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * n / 48000));
    encode_sound_frames(**encoder, samples);
    std::vector<std::shared_ptr<const AudioPacket>> packets;
    for (auto r = rx.try_recv(); r.status == common::BroadcastStatus::Item; r = rx.try_recv()) packets.push_back(r.item);
    ASSERT_EQ(packets.size(), kFrames);

    test::TempDir dir;
    const std::string ogg = (dir.path() / "sound.opus").string();
    const std::string raw = (dir.path() / "sound.f32").string();
    const auto file = ogg_opus(packets);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(ogg, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    auto run = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", ogg, "-f", "f32le", "-ac", "2", "-ar", "48000", raw});
    ASSERT_EQ(run.status, 0);

    std::ifstream in(raw, std::ios::binary | std::ios::ate);
    // Opened at the end, so the position is the file's size.
    const auto bytes = static_cast<std::size_t>(in.tellg());
    ASSERT_EQ(bytes, kFrames * kFrameFloats * sizeof(float));  // 20 ms per packet, stereo
    std::vector<float> decoded(bytes / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(decoded.data()), static_cast<std::streamsize>(bytes));
    double sum = 0;
    const std::size_t from = 4 * kFrameFloats;  // past the encoder's start-up
    for (std::size_t i = from; i < decoded.size(); ++i) sum += double(decoded[i]) * decoded[i];
    // A sine of amplitude 0.25 has an RMS of 0.25 / sqrt(2), about 0.177; silence or a badly
    // scaled signal falls outside 0.157 to 0.197.
    EXPECT_NEAR(std::sqrt(sum / double(decoded.size() - from)), 0.25 / std::sqrt(2.0), 0.02);
}

}  // namespace
}  // namespace qv::host
