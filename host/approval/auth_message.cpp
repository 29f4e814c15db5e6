/*
 * Decodes the text with the shared viewer-message decoder and keeps the result only when it holds
 * an AuthMessage.
 */
#include "host/approval/auth_message.hpp"

namespace qv::host {

std::optional<AuthMessage> parse_auth_message(std::string_view text) {
    common::Decoded<common::ViewerMessage> decoded = common::decode_viewer_message(text);
    if (!decoded) return std::nullopt;
    if (auto* auth = std::get_if<AuthMessage>(&*decoded)) return std::move(*auth);
    return std::nullopt;
}

}  // namespace qv::host
