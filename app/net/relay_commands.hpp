// One-shot commands to the relay service: each opens a fresh connection to the relay (with the relay's
// certificate check), writes one request, reads one reply within a time limit and closes. Key commands act
// on the account of this computer's register key (access keys, notices) and carry that key; free-key
// commands are the e-mail sign-in, which works before there is a key. A command is a JSON object named by
// its "cmd" member, sent compactly with its keys in ascending byte order; the reply is handed back as the
// JSON value it holds, and judging it is the caller's business. Commands, replies and keys carry access
// keys, codes and e-mail addresses, so none of them is ever logged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>

#include "common/error.hpp"
#include "common/strict_json.hpp"
#include "host/server/relay_connection.hpp"

namespace qv::app {

inline constexpr std::size_t kMaxRelayReplyDepth = 128;

struct RelayCommandOptions {
    using Duration = std::chrono::steady_clock::duration;
    // How long the reply may take, from the moment the request is written.
    Duration key_reply = std::chrono::seconds(15);
    Duration free_key_reply = std::chrono::seconds(30);
    // The connection's own options (the first-use certificate question, TLS limits) and where the relay
    // settings come from: host::relay_settings(), read afresh at each call, unless `link.settings` is set.
    host::RelayLinkOptions link;
};

// The command as it travels: no white space, keys in ascending byte order at every depth.
std::string relay_command_text(const common::Json& command);

// Both run their connection's reading and writing on the executor they are awaited on, which must run
// one thing at a time (a strand or a single-thread runtime).
boost::asio::awaitable<common::Expected<common::Json>> relay_key_command(common::Json command,
                                                                         RelayCommandOptions options);
boost::asio::awaitable<common::Expected<common::Json>> relay_free_key_command(common::Json command,
                                                                              RelayCommandOptions options);

// The same for plain threads: each call runs the command to its end on a fresh single-thread runtime of its
// own. Never called from a task of a running runtime.
common::Expected<common::Json> relay_request_blocking(const common::Json& command);
common::Expected<common::Json> relay_request_blocking(const common::Json& command, const RelayCommandOptions& options);
common::Expected<common::Json> free_key_request_blocking(const common::Json& command);
common::Expected<common::Json> free_key_request_blocking(const common::Json& command,
                                                         const RelayCommandOptions& options);

}  // namespace qv::app
