// The embedded host's settings as the app's pages change them: one key of settings.json or the relay
// settings of rendezvous.json at a time, each a load, change and save. A failed save is returned (the page
// then says it could not save) and logged as a warning; the old file stays.
#pragma once

#include <string_view>

#include "common/config.hpp"
#include "common/error.hpp"

namespace qv::app {

common::Expected<void> set_lan_allowed(bool allowed);
common::Expected<void> set_direct_allowed(bool allowed);
// 0 a new password at every start, 1 after every session, 2 never; any other index changes nothing.
common::Expected<void> set_password_policy(unsigned index);

// Stores the Server tab's fields (trimmed; ":33202" added to a server without a port; the built-in relay's
// endpoint and web address stored as empty, compared only when the build has them; trailing "/" of the web
// address cut; the certificate fingerprint forgotten when the server changed; no_server = !use_relay) and
// then makes the host's relay link forget a refused certificate and connect again with them.
common::Expected<void> save_relay_settings(std::string_view server, std::string_view web_url,
                                           std::string_view access_key, bool use_relay,
                                           const common::DefaultRelay& built_in = common::built_in_relay());

}  // namespace qv::app
