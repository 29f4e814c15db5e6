// Sending one local file to the remote computer, on a thread of its own: the size limit, the transfer ID,
// the chunks through the session's outgoing queue (never more than 8 waiting), and how an upload ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/net/viewer_shared.hpp"

namespace qv::app {

inline constexpr std::uint64_t kDefaultUploadLimit = 512ull * 1024 * 1024;
inline constexpr std::size_t kUploadChunk = 65536;
inline constexpr std::size_t kUploadQueuedLimit = 8;

// Nanoseconds since 1970 at `now`; 1 before 1970 or when that would be 0. Downloads use it too.
std::uint64_t transfer_id_at(std::chrono::system_clock::time_point now);
std::uint64_t make_transfer_id();

// The host's limit when it stated one; else QV_MAX_FILE_BYTES when it is a valid number above 0; else 512 MiB.
std::uint64_t upload_limit(std::uint64_t files_max);

// Ends the running upload with a notice for the user.
void set_transfer_status(ViewerShared& shared, std::string text);

// The body of the upload thread; every outcome reaches the user through `upload` and `notice`.
void send_local_files(std::string path, std::optional<std::string> destination, ViewerSharedPtr shared,
                      OutgoingSender sender);

}  // namespace qv::app
