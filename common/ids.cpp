/*
 * Makes the host's identifier, its secret and access codes from random numbers, and keeps the
 * first two in the configuration folder. The load functions return a stored value only if it has
 * the exact expected form; otherwise they create a new one and try to write it over the old.
 */
#include "common/ids.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/config.hpp"
#include "common/random.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"

namespace qv::common {

namespace {

// Leaves out i, l, o, 0 and 1, which are easily mistaken for one another.
constexpr std::string_view kAccessCodeAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Lower case only, so load_or_create_host_secret folds the case before using it.
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// The trimmed content of a file of the configuration folder, when it is readable UTF-8.
std::optional<std::string> read_trimmed(const char* name) {
    auto dir = config_dir();
    if (!dir) return std::nullopt;
    auto bytes = read_file_bytes(*dir / name);
    if (!bytes || !is_valid_utf8(std::string_view(*bytes))) return std::nullopt;
    return trim_unicode(*bytes);
}

// A value that cannot be stored still serves this run.
void store(const char* name, const std::string& value) {
    if (auto dir = config_dir()) (void)write_config_file(*dir / name, value);
}

}  // namespace

std::string new_computer_id() {
    char digits[16];
    // Zero padding keeps the length at nine, which load_or_create_host_id insists on: 42 becomes
    // 000000042.
    std::snprintf(digits, sizeof digits, "%09u", static_cast<unsigned>(random_u32() % 1'000'000'000u));
    return digits;
}

std::string format_id(std::string_view id) {
    // 123456789 becomes "123 456 789"; text of another length is returned unchanged.
    if (id.size() != 9) return std::string(id);
    std::string out;
    out.reserve(11);
    out.append(id.substr(0, 3)).append(" ").append(id.substr(3, 3)).append(" ").append(id.substr(6, 3));
    return out;
}

// 32 bytes give the 64 digits that load_or_create_host_secret checks for.
std::string random_hex_secret() { return to_hex(random_bytes(32)); }

std::string load_or_create_host_id() {
    if (auto id = read_trimmed("host_id"); id && id->size() == 9 && std::all_of(id->begin(), id->end(), is_digit))
        return *id;
    std::string id = new_computer_id();
    store("host_id", id);
    return id;
}

std::string load_or_create_host_secret() {
    if (auto secret = read_trimmed("host_secret")) {
        std::transform(secret->begin(), secret->end(), secret->begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (secret->size() == 64 && std::all_of(secret->begin(), secret->end(), is_hex_digit)) return *secret;
    }
    std::string secret = random_hex_secret();
    store("host_secret", secret);
    return secret;
}

std::string make_access_code() {
    std::string code;
    code.reserve(11);
    for (int i = 0; i < 10; ++i) {
        // Two groups of five characters with the hyphen between them make the 11 reserved above.
        if (i == 5) code.push_back('-');
        code.push_back(kAccessCodeAlphabet[random_below(static_cast<std::uint32_t>(kAccessCodeAlphabet.size()))]);
    }
    return code;
}

}  // namespace qv::common
