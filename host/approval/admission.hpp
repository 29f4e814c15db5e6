// Whether a signed-in viewer comes in: refused as blocked, let in by a resume ticket, a switch token or
// its trusted device, or put to the person at the computer; and what the operator's answer stores
// (a blocked entry, a new trusted device with its token). Also the two in-memory one-time credential
// lists: switch tokens and resume tickets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/crypto.hpp"
#include "host/approval/auth_message.hpp"

namespace qv::host {

enum class ApprovalDecision : std::uint8_t { Deny = 0, Block = 1, AllowOnce = 2, Trust = 3, Mine = 4 };

inline bool admits(ApprovalDecision d) { return static_cast<std::uint8_t>(d) >= 2; }

// QUORVANE_AUTO_ACCEPT is exactly "1" (valid UTF-8, not trimmed); read anew at every question.
bool auto_accept_enabled();

// The end of the approval's event line: "denied", "denied and blocked", "allowed", ...
const char* approval_outcome_text(ApprovalDecision decision);

// A one-time credential with which the viewer's computer comes back after switching sides.
struct SwitchToken {
    std::string device_id;  // device_id_of_token of a fresh device token
    std::string label;
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 32> key{};
    std::chrono::steady_clock::time_point issued;
};

// The key material a device-mode handshake needs, found for a device id.
struct DeviceKey {
    std::string label;
    std::array<std::uint8_t, 16> salt{};
    common::SecretBytes<32> key;
    bool switched = false;  // from a switch token
    bool no_ask = false;    // admit without asking
};

// What a session keeps after a device-key handshake.
struct DeviceLogin {
    std::string device_id;
    std::string label;
    bool switched = false;
    bool no_ask = false;
};

struct ApprovalQuestion {
    std::string label;
    std::string source;         // the connection-source wording
    bool known_device = false;  // a trusted device whose record still asks: allow, deny or block only
    bool can_block = false;     // there is an install id or a device id to store a block under
    friend bool operator==(const ApprovalQuestion&, const ApprovalQuestion&) = default;
};

// A decision taken without asking (Deny or AllowOnce), or the question for the operator.
using Admission = std::variant<ApprovalDecision, ApprovalQuestion>;

struct TrustGrant {
    std::string token;  // the new device token, 64 lower-case hex digits
    bool ask = false;
    friend bool operator==(const TrustGrant&, const TrustGrant&) = default;
};

inline constexpr auto kSwitchTokenLife = std::chrono::seconds(180);
inline constexpr auto kResumeTicketLife = std::chrono::seconds(600);
inline constexpr std::size_t kResumeTicketsKept = 16;

struct ResumeTicket {
    std::string token;
    std::chrono::steady_clock::time_point issued;
};

// The switch tokens and resume tickets a host issued and nobody has taken yet. One owner per running
// host (HostState installs it); outside a run the process's own serves.
struct AdmissionTickets {
    // `clock` ages the tickets (empty: the real monotonic clock).
    explicit AdmissionTickets(std::function<std::chrono::steady_clock::time_point()> clock = {});
    std::chrono::steady_clock::time_point now() const;

    std::mutex switch_mutex;
    std::vector<SwitchToken> switch_tokens;  // issue order
    std::mutex resume_mutex;
    std::vector<ResumeTicket> resume_tickets;  // issue order

private:
    std::function<std::chrono::steady_clock::time_point()> clock_;
};

// Installs `tickets` (null: the process's own) and returns the owner it replaces.
std::shared_ptr<AdmissionTickets> install_admission_tickets(std::shared_ptr<AdmissionTickets> tickets);

// A switch token first (taken), then the trusted list; none when neither gives a usable key.
std::optional<DeviceKey> take_switch_token(std::string_view device_id);
// Adds a switch token to the list, dropping those that have expired; the desktop app's hosting side issues
// them.
void add_switch_token(SwitchToken token);
// A new device token (64 lower-case hex digits) that logs in once, within kSwitchTokenLife, as a device
// labelled `label` (cut to kDeviceLabelChars characters); its key is added as a switch token.
std::string issue_switch_token(std::string_view label);

// The auth message's trimmed name, else the login's label, else the fallback (the peer text).
std::string viewer_label(const std::optional<DeviceLogin>& login, const AuthMessage& auth, std::string_view fallback);

Admission admit_device(const std::optional<DeviceLogin>& login, const AuthMessage& auth, std::string_view label,
                       std::string_view peer, bool desktop_app);

std::optional<TrustGrant> apply_approval_decision(ApprovalDecision decision, const std::optional<DeviceLogin>& login,
                                                  const AuthMessage& auth, std::string_view label);

// A new resume ticket's token (32 hex digits), valid once within 600 s.
std::string issue_resume_ticket();

// "Quorvane app · internet · 203.0.113.5" and the like, from the peer text.
std::string connection_source(std::string_view peer, bool desktop_app);

}  // namespace qv::host
