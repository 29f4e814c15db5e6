/*
 * Sends one JSON command to the relay and returns the JSON of its answer. The work is done in
 * run_command, which takes the settings, connects, writes the request, races the reply against a
 * timer and unwraps it; its Service argument selects the message types, the time limit and the
 * error texts. The coroutine entry points only choose the service, while the blocking ones go
 * through run_to_end, which drives the same coroutine on an event loop of its own.
 */
#include "app/net/relay_commands.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>

#include "common/frames.hpp"
#include "common/rv_msg.hpp"
#include "host/lib/host_env.hpp"

namespace qv::app {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Error;
using common::Expected;
using common::Json;
using common::RvMsg;

enum class Service { Keys, FreeKeys };

asio::awaitable<Expected<Json>> run_command(Service service, Json command, RelayCommandOptions options) {
    const bool keys = service == Service::Keys;
    const std::optional<host::RelaySettings> settings =
        options.link.settings ? options.link.settings() : host::relay_settings();
    if (!settings) {
        co_return Error(keys ? "no server is set (Settings -> Server)" : "no server is set (Settings \xE2\x86\x92 Server)");
    }
    auto connected = co_await host::connect_relay(*settings, options.link);
    if (!connected) co_return std::move(connected).error();
    // Kept as a local so that both halves outlive the write and the read that use them.
    const host::ConnectionHalves connection = std::move(*connected);

    const std::string text = relay_command_text(command);
    const RvMsg request = keys ? RvMsg{common::rv::AccessKeysRequest{settings->register_key, text}}
                               : RvMsg{common::rv::FreeKeyRequest{text}};
    auto written = co_await common::write_rv_msg(*connection.writer, request);
    if (!written) co_return std::move(written).error();

    asio::steady_timer limit(co_await asio::this_coro::executor, keys ? options.key_reply : options.free_key_reply);
    // Whichever side finishes first cancels the other. Index 1 means the timer won, so std::get<0>
    // is valid only after that case has returned.
    auto outcome = co_await (common::read_rv_msg(*connection.reader) ||
                             limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return Error("the server did not answer");
    const Expected<RvMsg>& reply = std::get<0>(outcome);
    // A connection that ends without a readable reply is taken as a server that does not know this
    // request, so the read error itself is not passed on.
    if (!reply) {
        co_return Error(keys ? "this server cannot manage access keys yet (it needs an update)"
                             : "this server does not offer free keys yet");
    }
    // Points into outcome, which therefore has to live until the text is parsed. It stays null
    // when the reply is of another kind, including the other service's.
    const std::string* reply_text = nullptr;
    if (keys) {
        if (const auto* answer = std::get_if<common::rv::AccessKeysReply>(&*reply)) reply_text = &answer->reply;
    } else {
        if (const auto* answer = std::get_if<common::rv::FreeKeyReply>(&*reply)) reply_text = &answer->reply;
    }
    if (!reply_text) co_return Error("unexpected answer from the server");
    co_return common::parse_peer_json(*reply_text, kMaxRelayReplyDepth);
}

Expected<Json> run_to_end(Service service, const Json& command, const RelayCommandOptions& options) {
    // Optional so that only the construction sits in the try block while the loop outlives it. The
    // 1 tells Asio that a single thread will run it.
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    // Stands until the completion handler replaces it. The handler may hold a reference because
    // run() returns before result goes out of scope.
    Expected<Json> result = Error("the request did not run");
    asio::co_spawn(*io, run_command(service, command, options), [&result](std::exception_ptr failed, Expected<Json> got) {
        result = failed ? Expected<Json>(Error("the request failed")) : std::move(got);
    });
    // Blocks until the coroutine has completed and no work is left, so result is final afterwards.
    io->run();
    return result;
}

}  // namespace

std::string relay_command_text(const Json& command) { return common::compact_json(command); }

// Not a coroutine itself: it passes on run_command's awaitable, whose parameters own the moved
// command and options.
asio::awaitable<Expected<Json>> relay_key_command(Json command, RelayCommandOptions options) {
    return run_command(Service::Keys, std::move(command), std::move(options));
}

asio::awaitable<Expected<Json>> relay_free_key_command(Json command, RelayCommandOptions options) {
    return run_command(Service::FreeKeys, std::move(command), std::move(options));
}

Expected<Json> relay_request_blocking(const Json& command) { return relay_request_blocking(command, {}); }

Expected<Json> relay_request_blocking(const Json& command, const RelayCommandOptions& options) {
    return run_to_end(Service::Keys, command, options);
}

Expected<Json> free_key_request_blocking(const Json& command) { return free_key_request_blocking(command, {}); }

Expected<Json> free_key_request_blocking(const Json& command, const RelayCommandOptions& options) {
    return run_to_end(Service::FreeKeys, command, options);
}

}  // namespace qv::app
