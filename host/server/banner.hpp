// The block of lines with which the console host greets the person at the computer: name, ID,
// password, how the computer is reached, how viewers are approved and the video settings in force.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/auth/auth.hpp"
#include "host/lib/host_env.hpp"
#include "host/video/video_settings.hpp"

namespace qv::host {

struct BannerInfo {
    std::string computer_name;
    std::string computer_id;
    std::string password;
    bool password_from_env = false;
    std::optional<RelaySettings> relay;
    std::string local_address;
    std::uint16_t web_port = 0;
    bool auto_accept = false;
    std::string native_bind_host;
    PasswordLife password_life = PasswordLife::UntilRestart;
    // Where the password policy is set; print_banner fills it in when empty.
    std::string settings_file{};
};

// "127.0.0.1" and "::1" exactly; no other text counts as loopback.
bool is_loopback_bind_host(std::string_view host);

// The program's file name, as the console texts name it.
inline constexpr const char* kHostProgram = "quorvane_host";

// The banner's lines without line breaks. `public_url` is the browser page's public address (used only
// with relay settings), `trusted_devices` the number of trusted-device records.
std::vector<std::string> banner_lines(const BannerInfo& info, const std::string& public_url,
                                      std::size_t trusted_devices, QualityPreset preset, const VideoSettings& video);

// Prints the banner on standard output, line by line, flushing each; write failures are ignored.
void print_banner(const BannerInfo& info);

}  // namespace qv::host
