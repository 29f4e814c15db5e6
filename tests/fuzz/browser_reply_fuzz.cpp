#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.hpp"
#include "common/strict_json.hpp"
#include "host/web/browser_protocol.hpp"

// A browser's handshake reply as the host reads it: JSON, then the "e2e2" fields in strict Base64.
// Whatever decodes must be the canonical text of its bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto bytes = qv::common::decode_base64_strict(text)) {
        if (qv::common::encode_base64(*bytes) != text) std::abort();
    }
    auto message = qv::common::parse_strict_json(text);
    if (!message) return 0;
    auto reply = qv::host::read_e2e2_reply(*message);
    if (!reply) return 0;
    const auto& pub = (*message)["pub"].get_ref<const std::string&>();
    const auto& mac = (*message)["mac"].get_ref<const std::string&>();
    if (qv::common::encode_base64(reply->client_public_key) != pub) std::abort();
    if (qv::common::encode_base64(reply->client_proof) != mac) std::abort();
    return 0;
}
