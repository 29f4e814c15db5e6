#include "host/server/banner.hpp"

#include <cstdio>
#include <mutex>

#include "common/ids.hpp"
#include "host/auth/devices.hpp"

namespace qv::host {
namespace {

std::string rule(const char* left, const char* right) {
    std::string out = "  ";
    out += left;
    for (int i = 0; i < 56; ++i) out += "\u2500";
    out += right;
    return out;
}

}  // namespace

bool is_loopback_bind_host(std::string_view host) { return host == "127.0.0.1" || host == "::1"; }

std::vector<std::string> banner_lines(const BannerInfo& info, const std::string& public_url,
                                      std::size_t trusted_devices, QualityPreset preset, const VideoSettings& video) {
    const bool loopback = is_loopback_bind_host(info.native_bind_host);
    std::vector<std::string> out;
    out.emplace_back();
    out.push_back(rule("\u250c", "\u2510"));
    out.push_back("    Quorvane  \u00b7  " + info.computer_name);
    out.push_back(rule("\u251c", "\u2524"));
    out.push_back("    Computer ID : " + common::format_id(info.computer_id));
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
        out.emplace_back(
            "  New devices need approval here: A = allow once, P = allow permanently (device is remembered).");
        if (trusted_devices > 0) {
            out.push_back("  Permanently allowed devices: " + std::to_string(trusted_devices) +
                          "  (forget all: quorvane-host --forget-devices)");
        }
    }
    if (!info.password_from_env) {
        out.emplace_back("  The password is persistent; renew it with: quorvane-host --new-password");
    }
    if (!loopback) {
        out.emplace_back("  Note: the local network path is not encrypted; the internet path uses TLS/HTTPS.");
    }
    out.push_back("  Video: " + std::string(quality_name(preset)) + " (" + std::to_string(video.fps) + " fps, up to " +
                  std::to_string(video.h264_max_width) + " px, " + std::to_string(video.bitrate / 1000) + " kbit/s)");
    out.emplace_back();
    return out;
}

void print_banner(const BannerInfo& info) {
    const std::string url = info.relay ? public_web_url(info.relay->server) : std::string();
    const std::size_t trusted = info.auto_accept ? 0 : load_trusted_devices().size();
    const QualityPreset preset = current_quality();
    const auto lines = banner_lines(info, url, trusted, preset, video_settings(preset));
    static std::mutex output_mutex;
    std::lock_guard lock(output_mutex);
    for (const auto& line : lines) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

}  // namespace qv::host
