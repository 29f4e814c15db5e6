#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/e2e.hpp"

namespace {

// The host's step is what a hostile reply reaches; any fixed key will do.
const qv::common::SecretBytes<32>& password_key() {
    static const qv::common::SecretBytes<32> key;
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto id = qv::common::parse_device_record(bytes); id && id->size() != 32) std::abort();
    auto reply = qv::common::parse_e2e_reply(bytes);
    if (!reply) return 0;
    if (reply->client_public_key.size() != 65 || reply->client_proof.size() != 32) std::abort();
    qv::common::Salt salt{};
    qv::common::HandshakeOffer offer = qv::common::make_e2e_device_offer(salt);
    auto result = qv::common::e2e_host_handshake(offer, password_key(), *reply);
    // A random reply cannot know the key.
    if (result || !offer.secret.is_zero()) std::abort();
    return 0;
}
