/*
 * Takes a viewer from its device key to admission and records the operator's answer. For a
 * device-key login, take_switch_token supplies the key by device id. admit_device then weighs the
 * resulting login and the auth message, and returns either a decision or a question. The answer to
 * that question goes to apply_approval_decision, which may store a block or a new trusted device.
 * One-time credentials live in a shared AdmissionTickets owner with one mutex per list, while
 * changes to the trusted list load, edit and save it under lock_device_lists.
 */
#include "host/approval/admission.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/e2e.hpp"
#include "common/env.hpp"
#include "common/hex.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "host/auth/devices.hpp"
#include "host/status/status.hpp"
#include "host/lib/process_slot.hpp"

namespace qv::host {
namespace {

using Clock = std::chrono::steady_clock;

// Callers keep the returned pointer in a local declared before their lock guard, so the mutex
// outlives the guard even if another owner is installed meanwhile.
std::shared_ptr<AdmissionTickets> admission_tickets() { return process_slot<AdmissionTickets>().get(); }

std::uint64_t unix_now() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A system clock set before 1970 gives a negative count, which would wrap to a huge unsigned
    // time.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The login's device id: empty without a login and for a switched-sides login.
std::string_view login_device_id(const std::optional<DeviceLogin>& login) {
    // The view points into the login's own string, so it must not outlive the login. A
    // switched-sides id belongs to a one-time token, so it is no use for a block or a trusted
    // record.
    return login && !login->switched ? std::string_view(login->device_id) : std::string_view();
}

bool constant_time_text_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && common::constant_time_equal(common::as_bytes(a), common::as_bytes(b));
}

// Writes out only on success. The text must decode to exactly N bytes, so a 16-byte salt needs 32
// hex digits. The decoded copy is wiped because it may be key material.
template <std::size_t N>
bool decode_hex_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
    auto bytes = common::from_hex(text);
    if (!bytes || bytes->size() != N) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    common::secure_wipe(*bytes);
    return true;
}

bool is_blocked(const AuthMessage& auth, std::string_view device_id) {
    for (const Blocked& b : load_blocked_devices()) {
        // One matching id is enough. The empty checks matter because an entry stored with only one
        // id has the other empty, and would otherwise match every viewer that lacks it.
        if (!auth.vid.empty() && b.vid == auth.vid) return true;
        if (!device_id.empty() && b.device == device_id) return true;
    }
    return false;
}

// Search and removal happen under one lock, so two connections presenting the same token cannot
// both succeed. Expired tickets go first: one issued at 0 s works at 599 s and is gone at 600 s.
bool take_resume_ticket(std::string_view token) {
    const auto tickets = admission_tickets();
    auto& resume_tickets = tickets->resume_tickets;
    std::lock_guard lock(tickets->resume_mutex);
    const auto now = tickets->now();
    std::erase_if(resume_tickets, [&](const ResumeTicket& t) { return now - t.issued >= kResumeTicketLife; });
    auto it = std::find_if(resume_tickets.begin(), resume_tickets.end(),
                           [&](const ResumeTicket& t) { return t.token == token; });
    if (it == resume_tickets.end()) return false;
    resume_tickets.erase(it);
    return true;
}

// The suffix must not be empty, since an empty one matches forever and the loop would not end.
std::string without_suffix_repeated(std::string text, std::string_view suffix) {
    while (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
        text.erase(text.size() - suffix.size());
    }
    return text;
}

std::string without_prefix_repeated(std::string text, std::string_view prefix) {
    while (text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    return text;
}

}  // namespace

AdmissionTickets::AdmissionTickets(std::function<std::chrono::steady_clock::time_point()> clock)
    : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point AdmissionTickets::now() const { return clock_ ? clock_() : Clock::now(); }

// Tickets held by the replaced owner are no longer found until that owner is installed again.
std::shared_ptr<AdmissionTickets> install_admission_tickets(std::shared_ptr<AdmissionTickets> tickets) {
    return process_slot<AdmissionTickets>().install(std::move(tickets));
}

void add_switch_token(SwitchToken token) {
    const auto tickets = admission_tickets();
    std::lock_guard lock(tickets->switch_mutex);
    const auto now = tickets->now();
    std::erase_if(tickets->switch_tokens, [&](const SwitchToken& t) { return now - t.issued >= kSwitchTokenLife; });
    tickets->switch_tokens.push_back(std::move(token));
}

// The list keeps the id, salt and derived key but not the token, which leaves only as the return
// value.
std::string issue_switch_token(std::string_view label) {
    const std::string token = common::random_hex_secret();
    const common::DeviceKey derived = common::derive_device_key(token);
    SwitchToken entry;
    entry.device_id = common::device_id_of_token(token);
    entry.label = common::first_chars(label, kDeviceLabelChars);
    entry.salt = derived.salt;
    std::copy_n(derived.key.data(), entry.key.size(), entry.key.begin());
    // Stamped with the owner's clock, since expiry subtracts this from the same clock's now().
    entry.issued = admission_tickets()->now();
    add_switch_token(std::move(entry));
    return token;
}

// A switch token is used up by this lookup, so a second call with the same id falls through to the
// trusted list. The inner scope releases the switch lock before the device lists are locked, so
// the two are never held together here.
std::optional<DeviceKey> take_switch_token(std::string_view device_id) {
    {
        const auto tickets = admission_tickets();
        auto& switch_tokens = tickets->switch_tokens;
        std::lock_guard lock(tickets->switch_mutex);
        const auto now = tickets->now();
        std::erase_if(switch_tokens, [&](const SwitchToken& t) { return now - t.issued >= kSwitchTokenLife; });
        auto it = std::find_if(switch_tokens.begin(), switch_tokens.end(),
                               [&](const SwitchToken& t) { return t.device_id == device_id; });
        if (it != switch_tokens.end()) {
            DeviceKey out;
            out.label = it->label;
            out.salt = it->salt;
            std::copy(it->key.begin(), it->key.end(), out.key.data());
            out.switched = true;
            out.no_ask = true;
            // Wiped before the erase, which does not clear memory by itself.
            common::secure_wipe(it->key);
            switch_tokens.erase(it);
            return out;
        }
    }

    std::optional<Device> record;
    {
        const DeviceListsLock lock = lock_device_lists();
        for (Device& d : load_trusted_devices()) {
            if (!d.id.empty() && d.id == device_id) {
                record = std::move(d);
                break;
            }
        }
    }
    if (!record) return std::nullopt;
    DeviceKey out;
    std::array<std::uint8_t, 32> key{};
    // A record whose salt or key does not decode to the exact size counts as no key at all.
    if (!decode_hex_exact(record->salt, out.salt) || !decode_hex_exact(record->key, key)) return std::nullopt;
    std::copy(key.begin(), key.end(), out.key.data());
    common::secure_wipe(key);
    out.label = record->label;
    out.switched = false;
    // A device stored as Mine has ask false and enters without a question; one stored as Trust has
    // ask true and is still put to the operator.
    out.no_ask = !record->ask;
    return out;
}

std::string viewer_label(const std::optional<DeviceLogin>& login, const AuthMessage& auth, std::string_view fallback) {
    std::string name = common::trim_unicode(auth.name);
    if (!name.empty()) return name;
    if (login && !login->label.empty()) return login->label;
    return std::string(fallback);
}

// For example, "app host:5000 (via internet)" is marked as internet, loses the suffix and then the
// prefix, and ends as "host" once the port is cut.
std::string connection_source(std::string_view peer, bool desktop_app) {
    const bool via_internet = peer.find("(via internet)") != std::string_view::npos;
    std::string address = without_suffix_repeated(std::string(peer), " (via internet)");
    address = common::trim_unicode(without_prefix_repeated(std::move(address), "app "));
    // Only a single colon can introduce a port here; an IPv6 address has several and is left
    // whole. With nothing after the colon, the digit test passes and the colon is dropped.
    if (std::count(address.begin(), address.end(), ':') == 1) {
        const std::size_t colon = address.find(':');
        const bool port_only = std::all_of(address.begin() + static_cast<std::ptrdiff_t>(colon) + 1, address.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
        if (port_only) address.erase(colon);
    }
    std::string source = desktop_app ? "Quorvane app" : "web browser";
    source += " \u00B7 ";
    source += via_internet ? "internet" : "local network";
    if (!address.empty()) {
        source += " \u00B7 ";
        source += address;
    }
    return source;
}

// The order matters: the block check comes first, so neither a resume ticket nor a trusted record
// can override it. It also returns before a ticket is taken, so a refused viewer's ticket stays in
// the list.
Admission admit_device(const std::optional<DeviceLogin>& login, const AuthMessage& auth, std::string_view label,
                       std::string_view peer, bool desktop_app) {
    const std::string_view device_id = login_device_id(login);
    const std::string who(label);

    if (is_blocked(auth, device_id)) {
        print_status_line(who + ": blocked device refused");
        return ApprovalDecision::Deny;
    }

    // 32 is the length issue_resume_ticket produces; any other length skips the lock and the
    // search.
    if (auth.resume.size() == 32 && take_resume_ticket(auth.resume)) {
        print_status_line(who + ": session resumed");
        return ApprovalDecision::AllowOnce;
    }

    bool known_device = false;
    if (login) {
        if (login->switched) {
            print_status_line(who + ": connected (switched sides)");
            return ApprovalDecision::AllowOnce;
        }
        {
            // Load, change and save share one lock so that a concurrent edit of the list is not
            // overwritten. A failed save is ignored, as it costs only the last-used time.
            const DeviceListsLock lock = lock_device_lists();
            std::vector<Device> list = load_trusted_devices();
            auto it = std::find_if(list.begin(), list.end(), [&](const Device& d) { return d.id == login->device_id; });
            if (it != list.end()) {
                it->last_used = unix_now();
                (void)save_trusted_devices(list);
            }
        }
        if (login->no_ask) {
            print_status_line(who + ": your device connected");
            return ApprovalDecision::AllowOnce;
        }
        known_device = true;
    } else if (auto hash = device_token_hash(auth.device)) {
        // Three states: empty means no record matches the token, false admits at once, and true
        // marks a known device that still asks.
        std::optional<bool> ask;
        {
            const DeviceListsLock lock = lock_device_lists();
            std::vector<Device> list = load_trusted_devices();
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const Device& d) { return constant_time_text_equal(d.hash, *hash); });
            if (it != list.end()) {
                // The list holds the token's hash, so a missing secret can be filled in only now,
                // while the viewer presents the token itself. If the save fails, the key stays
                // empty in the store and the next token login tries again.
                if (it->key.empty()) *it = set_device_secret(std::move(*it), auth.device);
                it->last_used = unix_now();
                (void)save_trusted_devices(list);
                ask = it->ask;
            }
        }
        if (ask && !*ask) {
            print_status_line(who + ": your device connected");
            return ApprovalDecision::AllowOnce;
        }
        known_device = ask.has_value();
    }

    // The last field uses the same test as the Block case of apply_approval_decision, so blocking
    // is offered only when there is an id to store.
    return ApprovalQuestion{who, connection_source(peer, desktop_app), known_device,
                            !auth.vid.empty() || !device_id.empty()};
}

// An empty result means that no new token was granted, not that the viewer was refused; admits()
// tells that from the decision.
std::optional<TrustGrant> apply_approval_decision(ApprovalDecision decision, const std::optional<DeviceLogin>& login,
                                                  const AuthMessage& auth, std::string_view label) {
    const std::string device_id(login_device_id(login));
    switch (decision) {
    case ApprovalDecision::Deny:
    case ApprovalDecision::AllowOnce:
        return std::nullopt;

    case ApprovalDecision::Block: {
        if (auth.vid.empty() && device_id.empty()) return std::nullopt;
        const DeviceListsLock lock = lock_device_lists();
        block_viewer(label, auth.vid, device_id);
        return std::nullopt;
    }

    case ApprovalDecision::Trust:
    case ApprovalDecision::Mine: {
        // A viewer that logged in with a trusted device's key already has its record, so no second
        // token is made.
        if (!device_id.empty()) return std::nullopt;
        std::string token = common::random_hex_secret();
        // Lower-cased before hashing, so the hash, the stored secret and the token handed to the
        // viewer all come from the same text.
        for (char& c : token) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        const bool ask = decision == ApprovalDecision::Trust;
        Device device;
        device.hash = *device_token_hash(token);
        device.label = common::first_chars(label, kDeviceLabelChars);
        device.added = unix_now();
        device.last_used = device.added;
        device.ask = ask;
        device.vid = auth.vid;
        device = set_device_secret(std::move(device), token);

        common::Expected<void> saved;
        {
            const DeviceListsLock lock = lock_device_lists();
            std::vector<Device> list = load_trusted_devices();
            // Trusting the same install again replaces its old record. This precedes the size
            // check, so the replacement does not push out another device. Without the empty check,
            // a viewer with no install id would erase every record that lacks one.
            if (!auth.vid.empty()) std::erase_if(list, [&](const Device& d) { return d.vid == auth.vid; });
            // New records are appended, so the front is the one added longest ago.
            if (list.size() >= kTrustedDevicesKept) list.erase(list.begin());
            list.push_back(std::move(device));
            saved = save_trusted_devices(list);
        }
        if (!saved) {
            // The viewer must not hold a token that the host does not recognise.
            common::secure_wipe(token);
            print_status_line(std::string(label) +
                              ": not trusted, admitted for this session only: " + saved.error().full_text());
            return std::nullopt;
        }
        return TrustGrant{std::move(token), ask};
    }
    }
    return std::nullopt;
}

std::string issue_resume_ticket() {
    std::string token = common::random_hex_secret().substr(0, 32);
    const auto tickets = admission_tickets();
    auto& resume_tickets = tickets->resume_tickets;
    std::lock_guard lock(tickets->resume_mutex);
    const auto now = tickets->now();
    std::erase_if(resume_tickets, [&](const ResumeTicket& t) { return now - t.issued >= kResumeTicketLife; });
    // With 16 tickets held, the oldest makes room and the count stays at 16.
    if (resume_tickets.size() >= kResumeTicketsKept) resume_tickets.erase(resume_tickets.begin());
    resume_tickets.push_back(ResumeTicket{token, now});
    return token;
}

bool auto_accept_enabled() { return common::env_flag("QUORVANE_AUTO_ACCEPT"); }

const char* approval_outcome_text(ApprovalDecision d) {
    switch (d) {
    case ApprovalDecision::Deny:
        return "denied";
    case ApprovalDecision::Block:
        return "denied and blocked";
    case ApprovalDecision::AllowOnce:
        return "allowed";
    case ApprovalDecision::Trust:
        return "allowed and trusted (no password next time)";
    case ApprovalDecision::Mine:
        return "allowed as your own device";
    }
    return "denied";
}

}  // namespace qv::host
