// The relay messages: one RvMsg per relay frame, in the same binary encoding as the session messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "common/hex.hpp"

namespace qv::common {

// The 16 opaque bytes that pair a viewer's request with the host's dial-back.
using RelayToken = std::array<std::uint8_t, 16>;

namespace rv {
// Holds index 0. Removing it would shift each later message down by one, KeepAlive from 1 to 0,
// and break the wire format.
struct Reserved0 {
    std::string text_a, text_b, text_c;
    bool operator==(const Reserved0&) const = default;
};
// Has no fields, so two of them always compare equal.
struct KeepAlive {
    bool operator==(const KeepAlive&) const = default;
};
struct ApprovalAnswer {
    std::string request;
    // Starts false, so an answer that was never filled in refuses.
    bool accepted = false;
    bool operator==(const ApprovalAnswer&) const = default;
};
// Names the client beside the data, as FromClient does; ToHost and FromHost carry data alone.
struct ToClient {
    std::string client;
    Bytes data;
    bool operator==(const ToClient&) const = default;
};
struct ConnectBack {
    // The braces zero the bytes; without them a fresh message would hold indeterminate values, and
    // comparing it would read them.
    RelayToken token{};
    std::string host_id;
    std::string host_secret;
    bool operator==(const ConnectBack&) const = default;
};
struct Registered {
    bool operator==(const Registered&) const = default;
};
// The decoder fills this by position from one text, so a member added before reason would receive
// that text instead.
struct RegisterRejected {
    std::string reason;
    bool operator==(const RegisterRejected&) const = default;
};
struct ApprovalRequest {
    std::string request;
    std::string peer;
    std::string kind;
    RelayToken token{};
    // Absent and empty are different values: nullopt does not compare equal to an empty string.
    std::optional<std::string> proto;
    bool operator==(const ApprovalRequest&) const = default;
};
struct FromClient {
    std::string client;
    Bytes data;
    bool operator==(const FromClient&) const = default;
};
struct Hello {
    std::string id;
    std::optional<std::string> proto;
    bool operator==(const Hello&) const = default;
};
struct ToHost {
    Bytes data;
    bool operator==(const ToHost&) const = default;
};
struct Waiting {
    bool operator==(const Waiting&) const = default;
};
struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
};
struct Paired {
    bool operator==(const Paired&) const = default;
};
struct FromHost {
    Bytes data;
    bool operator==(const FromHost&) const = default;
};
// The wire order is set by put() and read_rv_msg, not by the order of these members.
struct Register {
    std::string host_id;
    std::string name;
    std::string host_secret;
    std::string register_key;
    bool operator==(const Register&) const = default;
};
struct AccessKeysRequest {
    std::string credential;
    std::string command;
    bool operator==(const AccessKeysRequest&) const = default;
};
struct AccessKeysReply {
    std::string reply;
    bool operator==(const AccessKeysReply&) const = default;
};
// Unlike AccessKeysRequest, carries no credential.
struct FreeKeyRequest {
    std::string command;
    bool operator==(const FreeKeyRequest&) const = default;
};
// The last alternative, index 19. A new message goes after it in RvMsg, so that the existing
// indices stay as they are.
struct FreeKeyReply {
    std::string reply;
    bool operator==(const FreeKeyReply&) const = default;
};
}  // namespace rv

// Alternatives in wire order: the variant index is the index on the wire (Reserved0 0 .. FreeKeyReply 19).
using RvMsg = std::variant<rv::Reserved0, rv::KeepAlive, rv::ApprovalAnswer, rv::ToClient, rv::ConnectBack,
                           rv::Registered, rv::RegisterRejected, rv::ApprovalRequest, rv::FromClient, rv::Hello,
                           rv::ToHost, rv::Waiting, rv::Rejected, rv::Paired, rv::FromHost, rv::Register,
                           rv::AccessKeysRequest, rv::AccessKeysReply, rv::FreeKeyRequest, rv::FreeKeyReply>;

// The index first, then the fields. Unlike decoding, the return type leaves no room for a refusal.
Bytes encode_rv_msg(const RvMsg& msg);
// The one message that fills the input completely, or the decoder's refusal text.
Expected<RvMsg> decode_rv_msg(std::span<const std::uint8_t> input);

}  // namespace qv::common
