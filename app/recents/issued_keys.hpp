// The access keys made on this computer, remembered in issued_keys.json of the configuration folder because
// the relay keeps only a hash of each: by key id, the name and e-mail address typed when the key was made
// and the key itself, which is stored as protected text (app/recents/protected_text.hpp).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qv::app {

struct IssuedKey {
    std::string email;
    std::string key;  // plain in memory
    std::string name;
    friend bool operator==(const IssuedKey&, const IssuedKey&) = default;
};

// By access-key id, in ascending byte order.
using IssuedKeys = std::map<std::string, IssuedKey>;

// The file's text, protecting each key with `protection_key` (32 bytes): one object, pretty, ids ascending,
// each entry's members "email", "key", "name".
std::string issued_keys_to_json(const IssuedKeys& keys, std::string_view protection_key);
// A text that is not such an object gives an empty map; a member that is missing or not a text reads as empty.
// `protection_key` may be empty (nothing opens; keys are taken as plain text).
IssuedKeys issued_keys_from_json(std::string_view text, std::string_view protection_key);

// issued_keys.json; a missing or unreadable file gives an empty map.
IssuedKeys load_issued_keys();
// Replaces issued_keys.json (owner-only, atomically), making the protection key first when there is none.
common::Expected<void> write_issued_keys(const IssuedKeys& keys);
// As write_issued_keys; a failure is ignored (the keys stay in memory for this run).
void save_issued_keys(const IssuedKeys& keys);

}  // namespace qv::app
