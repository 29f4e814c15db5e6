/*
 * Lays out three cards, for own, trusted and blocked devices, and below them a button to forget
 * the first two kinds. The rows are drawn by list functions defined elsewhere, which all receive
 * the same action slot, so a frame returns at most one device action. Nothing is removed here; the
 * caller acts on the result.
 */
#include "app/pages/devices_page.hpp"

#include <imgui.h>

#include "app/gui/look.hpp"
#include "app/pages/page_frames.hpp"

namespace qv::app {

namespace {

// Hands the title and description on to the list callback, which draws them inside the frame along
// with its rows.
template <class List>
void device_card(const char* name, const char* title, const char* description, List list) {
    framed(name, card_look(), [&] { list(title, description); });
    gap(12);
}

}  // namespace

std::string forget_all_toast(std::size_t count) { return std::to_string(count) + " device(s) need the password again"; }

DevicesPageResult devices_page(const std::vector<DeviceRowView>& trusted, const std::vector<BlockedRowView>& blocked,
                               const TimeLabel& time_label) {
    DevicesPageResult result;
    gui::page_header("Devices",
                     "Devices that may connect without this computer's password. Everyone else needs the password and "
                     "your OK.");
    device_card("my devices", "\U0001F3E0  My devices",
                "Connect without the password and without asking \u2014 even when nobody is at this computer. Only for "
                "your own computers and phones.",
                [&](const char* title, const char* description) {
                    // This list and the trusted one below get the same vector, which holds both
                    // kinds of device.
                    my_devices_list(title, description, trusted, time_label, result.action);
                });
    device_card("trusted devices", "\u2605  Trusted", "No password needed, but you confirm every connection.",
                [&](const char* title, const char* description) {
                    trusted_devices_list(title, description, trusted, time_label, result.action);
                });
    device_card("blocked devices", "\u26D4  Blocked", "Refused without asking, even with the right password.",
                [&](const char* title, const char* description) {
                    blocked_devices_list(title, description, blocked, time_label, result.action);
                });
    // Blocked devices do not count: with only those present the button is not drawn and forget_all
    // stays false.
    if (!trusted.empty()) {
        gap(6);
        result.forget_all = gui::show_button(gui::muted_text("Forget all my and trusted devices")).clicked;
    }
    return result;
}

}  // namespace qv::app
