// A viewer's requests that the host may not grant on its own: another screen, more shared screens,
// switching sides, and a direct path. What needs the computer's user becomes a question to the desktop
// app's user, asked by a task of its own; in the console host nobody answers, so it ends as a refusal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "host/core/host_session.hpp"
#include "host/core/switch_back.hpp"

namespace qv::host {

// A viewer's switch-sides reply counts as an answer only this long after the "switch_req" it answers.
inline constexpr auto kSwitchReplyWindow = std::chrono::seconds(60);
inline constexpr std::size_t kMaxOfferBytes = 20'000;

// "Screen {i+1}" when the monitor has exactly that name, else "Screen {i+1} ({name})".
std::string screen_title(std::uint64_t i, std::string_view name);

void handle_monitor_choice(HostSession& session, std::uint64_t i);
void handle_share_screens(HostSession& session);
void handle_switch_request(HostSession& session, const common::SwitchMsg& message);
void handle_p2p_offer(HostSession& session, std::string_view sdp);

boost::asio::awaitable<void> run_monitor_request(std::shared_ptr<const HostContext> host, std::string label,
                                                 std::string title, OutgoingSender outgoing,
                                                 std::shared_ptr<std::atomic<bool>> flag, std::uint64_t i,
                                                 Asker asker = {});
boost::asio::awaitable<void> run_share_screens_request(std::shared_ptr<const HostContext> host, std::string label,
                                                       OutgoingSender outgoing, std::shared_ptr<std::atomic<bool>> flag,
                                                       std::uint64_t listed, std::uint64_t unshared,
                                                       Asker asker = {});
boost::asio::awaitable<void> run_switch_sides_request(std::shared_ptr<const HostContext> host, std::string label,
                                                      std::string id, std::string token, OutgoingSender outgoing,
                                                      bool reply, Asker asker = {});

// settings.json's direct_off is not set; read at every call.
bool direct_path_allowed();

}  // namespace qv::host
