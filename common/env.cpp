/*
 * Reads environment variables through env_text, which the other readers build on, and turns their
 * text into flags or bounded numbers. Unset and unusable values both end as an empty optional,
 * `false` or the fallback.
 */
#include "common/env.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace qv::common {

std::optional<std::string> env_text(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    const std::string_view value(raw);
    if (!is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_trimmed(const char* name) {
    auto value = env_text(name);
    if (!value) return std::nullopt;
    std::string trimmed = trim_unicode(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// An unset variable compares unequal, and so does " 1", since nothing is trimmed.
bool env_flag(const char* name) { return env_text(name) == "1"; }

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    // "+5" gives 5, while a lone "+" leaves nothing and "++5" fails on the second sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the value cannot pass `max` or wrap. With max 65535 and
        // value 6553, digit 5 passes but 6 fails, as (65535 - 6) / 10 is 6552.
        if (digit > max || value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> env_unsigned(const char* name, std::uint64_t max) {
    const auto value = env_text(name);
    if (!value) return std::nullopt;
    return parse_unsigned(*value, max);
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
    const auto value = parse_unsigned(text, 0xFFFF);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::uint16_t env_u16(const char* name, std::uint16_t fallback) {
    const auto value = env_unsigned(name, 0xFFFF);
    return value ? static_cast<std::uint16_t>(*value) : fallback;
}

}  // namespace qv::common
