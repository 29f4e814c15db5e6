// An Ogg Opus file written around Opus packets, one packet per page, so that an independent decoder
// (ffmpeg) can read what the host sends.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::testing {

inline std::uint32_t ogg_crc(const std::vector<std::uint8_t>& data) {
    std::uint32_t crc = 0;
    for (std::uint8_t byte : data) {
        crc ^= std::uint32_t(byte) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One Ogg page holding one packet.
inline std::vector<std::uint8_t> ogg_page(const std::vector<std::uint8_t>& packet, std::uint8_t flags,
                                          std::uint64_t granule, std::uint32_t sequence) {
    std::vector<std::uint8_t> page{'O', 'g', 'g', 'S', 0, flags};
    put_le(page, granule, 8);
    put_le(page, 0x51560001, 4);  // stream serial
    put_le(page, sequence, 4);
    put_le(page, 0, 4);  // checksum, filled below
    std::vector<std::uint8_t> lacing(packet.size() / 255, 255);
    lacing.push_back(static_cast<std::uint8_t>(packet.size() % 255));
    page.push_back(static_cast<std::uint8_t>(lacing.size()));
    page.insert(page.end(), lacing.begin(), lacing.end());
    page.insert(page.end(), packet.begin(), packet.end());
    const std::uint32_t crc = ogg_crc(page);
    for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return page;
}

// An Ogg Opus file (stereo, 48 kHz) around 20 ms packets.
inline std::vector<std::uint8_t> ogg_opus(const std::vector<std::vector<std::uint8_t>>& packets) {
    std::vector<std::uint8_t> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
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
        granule += 960;
        append(ogg_page(packets[i], i + 1 == packets.size() ? 0x04 : 0x00, granule, sequence++));
    }
    return file;
}

}  // namespace qv::testing
