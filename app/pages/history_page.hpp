// The History page: who connected to this computer recently, with "Clear" and the switch between full and
// shortened network addresses. The sessions are read again every frame; "Clear" comes back to the shell.
#pragma once

#include <vector>

#include "app/pages/lists.hpp"

namespace qv::app {

// The header row's right-hand controls: "Clear" (only with sessions) and the address button, which flips
// `full_addresses`. Whether "Clear" was clicked, and where the controls begin.
struct AddressDisplay {
    bool clear = false;
    float left = 0;
};
AddressDisplay address_display(bool any_sessions, bool& full_addresses);
void history_header();

// True when "Clear" was clicked.
bool history_page(const std::vector<host::RecentSession>& sessions, bool& full_addresses, const TimeLabel& time_label);

}  // namespace qv::app
