/*
 * Converts the list of recent computers to and from a JSON array, stores it in the configuration
 * folder, and decides whether two typed addresses mean the same computer. The device and password
 * values are sealed one by one, each under a purpose of its own, and the other members stay
 * readable. Parsing is all or nothing: one malformed entry rejects the list, which loading then
 * turns into an empty one.
 */
#include "app/recents/recents.hpp"

#include <nlohmann/json.hpp>

#include "app/recents/protected_text.hpp"
#include "common/config.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

// The field name is part of the sealed binding, for example "quorvane recents password". Writing
// and reading must both build it here, or stored values stop opening.
std::string purpose_of(std::string_view field) { return "quorvane recents " + std::string(field); }

}  // namespace

std::string recents_to_json(const std::vector<RecentEntry>& entries, std::string_view key) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const RecentEntry& e : entries) {
        nlohmann::ordered_json item;
        item["addr"] = e.addr;
        item["name"] = e.name;
        item["fav"] = e.fav;
        item["last_seen"] = e.last_seen;
        item["thumb"] = e.thumb ? nlohmann::ordered_json(*e.thumb) : nlohmann::ordered_json(nullptr);
        item["device"] = protect_text(e.device, key, purpose_of("device"));
        item["password"] = protect_text(e.password, key, purpose_of("password"));
        list.push_back(std::move(item));
    }
    // Invalid UTF-8, for instance in a name, is written as the replacement character; the
    // library's default handler would throw instead.
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<RecentEntry>> recents_from_json(std::string_view text, std::string_view key) {
    // With exceptions turned off, a syntax error gives a discarded value, which the next line
    // tests.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    std::vector<RecentEntry> out;
    for (const auto& item : doc) {
        if (!item.is_object()) return std::nullopt;
        const auto addr = item.find("addr");
        const auto name = item.find("name");
        const auto fav = item.find("fav");
        const auto seen = item.find("last_seen");
        // These four members are required. A last_seen of -1 or 5.0 is not an unsigned number and
        // rejects the list too.
        if (addr == item.end() || !addr->is_string() || name == item.end() || !name->is_string() || fav == item.end() ||
            !fav->is_boolean() || seen == item.end() || !seen->is_number_unsigned()) {
            return std::nullopt;
        }
        RecentEntry e;
        e.addr = addr->get<std::string>();
        e.name = name->get<std::string>();
        e.fav = fav->get<bool>();
        e.last_seen = seen->get<std::uint64_t>();
        // A missing thumb and a null one both leave the field unset; any other value that is not a
        // string rejects the list.
        if (const auto thumb = item.find("thumb"); thumb != item.end() && !thumb->is_null()) {
            if (!thumb->is_string()) return std::nullopt;
            e.thumb = thumb->get<std::string>();
        }
        // Both secrets are optional: a missing or empty one keeps the entry's default. The member
        // name picks the purpose as well as the target, so the pairs must match those used in
        // recents_to_json.
        for (const auto& [field, target] : {std::pair{"device", &e.device}, std::pair{"password", &e.password}}) {
            const auto value = item.find(field);
            if (value == item.end()) continue;
            if (!value->is_string()) return std::nullopt;
            const std::string stored = value->get<std::string>();
            if (stored.empty()) continue;
            *target = read_protected_text(stored, key, purpose_of(field));
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<RecentEntry> load_recents() {
    auto dir = common::config_dir();
    if (!dir) return {};
    auto text = common::read_file_bytes(*dir / "recents.json");
    if (!text) return {};
    // Read with the key as it is on disk; without one, stored values come back unchanged.
    return recents_from_json(*text, load_protection_key()).value_or(std::vector<RecentEntry>{});
}

common::Expected<void> write_recents(const std::vector<RecentEntry>& entries) {
    // Obtained before the list is converted, since protect_text ends the program on a key of the
    // wrong size.
    auto key = protection_key_for_writing();
    if (!key) return key.error();
    auto dir = common::config_dir();
    if (!dir) return dir.error();
    return common::write_config_file(*dir / "recents.json", recents_to_json(entries, *key));
}

void save_recents(const std::vector<RecentEntry>& entries) { (void)write_recents(entries); }

std::string keep_digits(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9') out.push_back(c);
    }
    return out;
}

// Two nine-digit IDs are equal whatever separates their digits, so "123 456 789" matches
// "123-456-789". Anything else is compared as text without the surrounding spaces.
bool same_computer(std::string_view a, std::string_view b) {
    const bool plain =
        a.find_first_of(":.") == std::string_view::npos && b.find_first_of(":.") == std::string_view::npos;
    if (plain) {
        const std::string da = keep_digits(a), db = keep_digits(b);
        if (da.size() == 9 && db.size() == 9) return da == db;
    }
    return common::trim_ascii_space(a) == common::trim_ascii_space(b);
}

}  // namespace qv::app
