/*
 * Builds the console greeting as a list of finished text lines and writes it to standard output.
 * Text and output are kept apart: print_banner first gathers what BannerInfo does not carry
 * (settings path, public address, trusted-device count, quality preset), and banner_lines then
 * turns those values into lines without printing. The password's lifetime and the bind address
 * decide which of the optional lines appear.
 */
#include "host/server/banner.hpp"

#include <cstdio>
#include <mutex>

#include "common/config.hpp"
#include "common/ids.hpp"
#include "host/auth/devices.hpp"

namespace qv::host {
namespace {

// Two spaces, a corner, 56 strokes and a corner make 60 columns, but 176 bytes, because each box
// character takes three bytes in UTF-8. Don't use the string's size as its width.
std::string rule(const char* left, const char* right) {
    std::string out = "  ";
    out += left;
    for (int i = 0; i < 56; ++i) out += "\u2500";
    out += right;
    return out;
}

// What happens to the password and, where it changes, how to keep it.
std::vector<std::string> password_lines(const BannerInfo& info) {
    const std::string keep = "  To keep it, set \"password_change\": \"never\" in " + info.settings_file +
                             " (or choose one with QUORVANE_PASS).";
    // There is no default label, so a compiler that checks enum switches can point out a
    // PasswordLife value without a case. The return after the switch gives no lines for such a
    // value.
    switch (info.password_life) {
    case PasswordLife::Fixed:
        return {};
    case PasswordLife::Kept:
        return {std::string("  The password is kept across restarts; renew it with: ") + kHostProgram +
                " --new-password"};
    case PasswordLife::UntilRestart:
        return {"  The password changes at every start.", keep};
    case PasswordLife::UntilUsedOrRestart:
        return {"  The password changes at every start and after each session that used it.", keep};
    case PasswordLife::UntilRestartUnsaved:
        return {"  The password changes at every start and is never saved (QV_EPHEMERAL_PASSWORD=1)."};
    }
    return {};
}

}  // namespace

bool is_loopback_bind_host(std::string_view host) { return host == "127.0.0.1" || host == "::1"; }

std::vector<std::string> banner_lines(const BannerInfo& info, const std::string& public_url,
                                      std::size_t trusted_devices, QualityPreset preset, const VideoSettings& video) {
    // This one test steers two places: the local network line here and the encryption note further
    // down, so the note appears just when an address is offered.
    const bool loopback = is_loopback_bind_host(info.native_bind_host);
    std::vector<std::string> out;
    out.emplace_back();
    out.push_back(rule("\u250c", "\u2510"));
    out.push_back("    Quorvane  \u00b7  " + info.computer_name);
    out.push_back(rule("\u251c", "\u2524"));
    out.push_back("    Computer ID : " + common::format_id(info.computer_id));
    // A password from the environment is not echoed, only its source is named. The same flag
    // leaves out the lifetime lines below.
    out.push_back(info.password_from_env ? std::string("    Password    : (from QUORVANE_PASS)")
                                         : "    Password    : " + info.password);
    out.push_back(info.relay ? "    From anywhere: " + public_url
                             : std::string("    From anywhere: off (no relay server configured)"));
    out.push_back(loopback ? std::string("    Local network: off (enable in the app settings or with QV_LAN=1)")
                           : "    Local network: http://" + info.local_address + ":" + std::to_string(info.web_port));
    out.push_back(rule("\u2514", "\u2518"));
    if (info.auto_accept) {
        out.emplace_back("  Approval is OFF (QUORVANE_AUTO_ACCEPT=1): anyone with the password can connect.");
    } else {
        // The keys the connection question takes.
        out.emplace_back("  New devices need approval here: A = allow once, T = trust, M = my own device, N = deny, "
                         "B = block.");
        // With no trusted devices the line is dropped, so the hint to forget them appears only
        // when there is something to forget.
        if (trusted_devices > 0) {
            out.push_back("  Trusted devices: " + std::to_string(trusted_devices) + "  (forget all: " + kHostProgram +
                          " --forget-devices)");
        }
    }
    if (!info.password_from_env) {
        for (std::string& line : password_lines(info)) out.push_back(std::move(line));
    }
    if (!loopback) {
        out.emplace_back("  Note: sessions on the local network are end-to-end encrypted, except in a browser that cannot "
                         "run the page's encryption (its page then says \"not encrypted\").");
    }
    // The bitrate is divided as an integer, so the rest is cut off: 2500999 shows as 2500 kbit/s.
    out.push_back("  Video: " + std::string(quality_name(preset)) + " (" + std::to_string(video.fps) + " fps, up to " +
                  std::to_string(video.h264_max_width) + " px, " + std::to_string(video.bitrate / 1000) + " kbit/s)");
    out.emplace_back();
    return out;
}

void print_banner(const BannerInfo& given) {
    // A copy, because the settings path may have to be filled in and the caller's value is const.
    // When there is no configuration directory, the bare file name stands in for the full path.
    BannerInfo info = given;
    if (info.settings_file.empty()) {
        const auto dir = common::config_dir();
        info.settings_file = dir ? (*dir / "settings.json").string() : std::string("settings.json");
    }
    const std::string url = info.relay ? public_web_url(info.relay->server) : std::string();
    // The device list is not loaded when approval is off, since banner_lines does not look at the
    // count in that case.
    const std::size_t trusted = info.auto_accept ? 0 : load_trusted_devices().size();
    // The preset is read once and used for both the name and the figures, so the video line can't
    // mix two presets.
    const QualityPreset preset = current_quality();
    const auto lines = banner_lines(info, url, trusted, preset, video_settings(preset));
    // The mutex is shared by all calls, so two banners can't interleave their lines. It is taken
    // only after the lines are built, which keeps the loading of settings and devices outside it.
    static std::mutex output_mutex;
    std::lock_guard lock(output_mutex);
    for (const auto& line : lines) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

}  // namespace qv::host
