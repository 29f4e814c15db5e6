// Length-prefixed frames over any byte stream: plain frames, sealed session messages, kind-tagged
// frames of relayed browser sessions and relay messages. A length is checked before anything is
// reserved, so no frame holds more memory than its limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/e2e_record.hpp"
#include "common/error.hpp"
#include "common/hex.hpp"
#include "common/rv_msg.hpp"
#include "common/stream.hpp"
#include "common/wire.hpp"

namespace qv::common {

inline constexpr std::size_t kMaxBlob = 24'000'000;
inline constexpr std::size_t kMaxRvPacket = 1'000'000;
inline constexpr std::size_t kSealOverhead = 64;

struct KindFrame {
    std::uint8_t kind = 0;
    Bytes body;
};

asio::awaitable<Expected<void>> write_blob(ByteStream& stream, std::span<const std::uint8_t> body);
asio::awaitable<Expected<Bytes>> read_blob(ByteStream& stream, std::size_t limit);

asio::awaitable<Expected<void>> write_kmsg(ByteStream& stream, std::uint8_t kind, std::span<const std::uint8_t> body);
asio::awaitable<Expected<KindFrame>> read_kmsg(ByteStream& stream);

asio::awaitable<Expected<void>> write_secure_message(ByteStream& stream, RecordCipher& send, const WireMsg& msg);
asio::awaitable<Expected<WireMsg>> read_secure_message(ByteStream& stream, RecordCipher& receive, std::size_t max);

asio::awaitable<Expected<void>> write_rv_msg(ByteStream& stream, const RvMsg& msg);
asio::awaitable<Expected<RvMsg>> read_rv_msg(ByteStream& stream);

}  // namespace qv::common
