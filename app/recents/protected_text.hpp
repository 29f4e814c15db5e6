// Secrets in the app's own files (saved passwords and device tokens in recents.json, access keys in
// issued_keys.json) are never written in the clear: each value is sealed with AES-256-GCM under a random
// 32-byte key of this user, kept owner-only in the configuration folder, and stored as the Base64 text of
// magic, nonce, ciphertext and tag. What a value is for is bound to it, so a sealed value moved to another
// place does not open there. A stored value that does not decode and open is taken as plain text (written
// before protection) and is sealed at the next save.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qv::app {

inline constexpr std::size_t kProtectionKeySize = 32;

// The user's key from the configuration folder; empty when there is none yet or it is damaged.
std::string load_protection_key();
// The user's key, made and stored (owner-only, atomically) first when there is none.
common::Expected<std::string> protection_key_for_writing();

// Empty stays empty. `key` must be kProtectionKeySize bytes; any other size is a fault of the caller and
// ends the program rather than store a secret unprotected.
std::string protect_text(std::string_view plain, std::string_view key, std::string_view purpose);
// None when the text does not decode, or does not open under this key for this purpose.
std::optional<std::string> unprotect_text(std::string_view stored, std::string_view key, std::string_view purpose);
// The value a file's text stands for: its plain text when it opens, else the stored text itself.
std::string read_protected_text(std::string_view stored, std::string_view key, std::string_view purpose);

}  // namespace qv::app
