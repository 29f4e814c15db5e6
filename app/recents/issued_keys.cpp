/*
 * Turns the map of keys into JSON text and back, and moves that text to and from the configuration
 * folder. Only the key itself is sealed; the e-mail address and the name stay readable in the
 * file. Loading uses the protection key already on disk and makes none, while writing replaces the
 * whole file with the map it is given.
 */
#include "app/recents/issued_keys.hpp"

#include "app/recents/protected_text.hpp"
#include "common/config.hpp"
#include "common/strict_json.hpp"

namespace qv::app {

namespace {

constexpr const char* kFileName = "issued_keys.json";
// Bound into each sealed key. With another text here, keys already stored would no longer open,
// and their sealed text would be read as the key.
constexpr const char* kPurpose = "quorvane issued_keys key";

std::string text_member(const common::Json& entry, const char* name) {
    std::string out;
    (void)common::read_field(entry, name, out);
    return out;
}

}  // namespace

std::string issued_keys_to_json(const IssuedKeys& keys, std::string_view protection_key) {
    common::OrderedJson file = common::OrderedJson::object();
    for (const auto& [id, entry] : keys) {
        common::OrderedJson item;
        item["email"] = entry.email;
        item["key"] = protect_text(entry.key, protection_key, kPurpose);
        item["name"] = entry.name;
        file[id] = std::move(item);
    }
    return common::dump_pretty(file);
}

IssuedKeys issued_keys_from_json(std::string_view text, std::string_view protection_key) {
    auto doc = common::parse_json(text);
    if (!doc || !doc->is_object()) return {};
    IssuedKeys out;
    for (const auto& [id, entry] : doc->items()) {
        // One entry that is not an object discards the whole map, including entries already read.
        if (!entry.is_object()) return {};
        IssuedKey key;
        key.email = text_member(entry, "email");
        key.key = read_protected_text(text_member(entry, "key"), protection_key, kPurpose);
        key.name = text_member(entry, "name");
        out.emplace(id, std::move(key));
    }
    return out;
}

IssuedKeys load_issued_keys() {
    auto dir = common::config_dir();
    if (!dir) return {};
    auto text = common::read_file_bytes(*dir / kFileName);
    if (!text) return {};
    return issued_keys_from_json(*text, load_protection_key());
}

common::Expected<void> write_issued_keys(const IssuedKeys& keys) {
    // Comes first so that the protection key is on disk before a file that needs it; on failure
    // the old file is left as it is.
    auto protection_key = protection_key_for_writing();
    if (!protection_key) return protection_key.error();
    auto dir = common::config_dir();
    if (!dir) return dir.error();
    return common::write_config_file(*dir / kFileName, issued_keys_to_json(keys, *protection_key));
}

void save_issued_keys(const IssuedKeys& keys) { (void)write_issued_keys(keys); }

}  // namespace qv::app
