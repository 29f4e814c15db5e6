// What the host knows of the computer it runs on: its name as recorded at start-up, and the desktop
// notification hook (which shows nothing on this platform).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::host {

// Recorded once by the start-up; later calls do nothing.
void record_computer_name(std::string_view name);
// The recorded name, or "computer" while none is recorded.
std::string computer_name();

// Removes double quotes, dollar signs, apostrophes, backslashes and backquotes from both texts, then
// shows nothing.
void notify_desktop(std::string_view title, std::string_view body);
// The two texts as notify_desktop cleans them.
std::string clean_notification_text(std::string_view text);

// Test seam: no name recorded.
void reset_computer_name_for_tests();

}  // namespace qv::host
