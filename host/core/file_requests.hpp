// A viewer's reach into the computer's files: its file-access level (from its access class, its one
// file-access question and its files permission), the "ls" handler with its listing task, and the "get"
// handler with its download task that streams a file in 64 KiB chunks on the session's event channel.
// Handlers never wait: they answer at once or start a task; blocking steps run on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/files/file_listing.hpp"
#include "host/core/host_session.hpp"

namespace qv::host {

// None while files are off or the question is outstanding. A Trusted session's first call begins the
// question (`question_begun`): its caller queues its own reply first and then starts it, so that a quick
// answer cannot reach the viewer ahead of that reply.
std::optional<FileAccessLevel> file_access_level(HostSession& session, bool& question_begun);
FileAccessLevel granted_level(AccessClass access, FileGrantValue grant);
// Marks the question asked and queues the "wait" level, unless it was asked in this session before; gives
// whether it did. start_file_access_question then puts it to the operator.
bool begin_file_access_question(HostSession& session);
void start_file_access_question(HostSession& session);
// Both steps, for a caller with no reply of its own.
void request_file_access(HostSession& session);
boost::asio::awaitable<void> run_file_access_request(std::shared_ptr<const HostContext> host, std::string label,
                                                     std::string shared, FileGrant grant, OutgoingSender outgoing,
                                                     Asker asker = {});

void handle_list_folder(HostSession& session, std::string_view path);
// `in_flight` counts the session's listings under way; the task takes one off when it ends.
boost::asio::awaitable<void> run_list_folder(std::shared_ptr<const HostContext> host, std::string path,
                                             FileAccessLevel level, OutgoingSender outgoing,
                                             std::shared_ptr<std::atomic<std::size_t>> in_flight = nullptr);

void handle_download_request(HostSession& session, std::string_view path, std::uint64_t id);
boost::asio::awaitable<void> run_send_file(std::shared_ptr<const HostContext> host, std::string path, std::string label,
                                           OutgoingSender outgoing, std::shared_ptr<DownloadFlags> flags,
                                           EventSender events, std::uint64_t id, std::uint64_t session_id,
                                           FileAccessLevel level,
                                           std::shared_ptr<std::atomic<std::size_t>> running = nullptr);

// {"id":<id>,"msg":<text>,"t":"get_err"}
std::string make_get_error_message(std::uint64_t id, std::string_view message);
void queue_get_error(std::uint64_t id, const OutgoingSender& outgoing, std::string_view message);

}  // namespace qv::host
