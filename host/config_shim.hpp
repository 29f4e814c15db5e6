// Stand-ins for the configuration folder, settings and access codes of the shared foundation, which
// is being built on another branch; removed when it lands.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace qv::host::configdeps {

std::filesystem::path config_dir();
common::Expected<void> write_config_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

struct PasswordSettings {
    bool fixed_password = false;
    std::string password_change;
};
PasswordSettings load_password_settings();

std::string make_access_code();

// Whole-file strict JSON: none on a syntax error, a doubled key, trailing text, a byte-order mark or
// invalid UTF-8.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

std::optional<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace qv::host::configdeps
