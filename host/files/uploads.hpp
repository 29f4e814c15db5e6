// The upload receiver: a file arrives chunk by chunk into a partial file, is checked against its declared
// size and order, and is moved to a free name once complete. Transfers belong to the owner that started
// them: a plain number, a session id for a viewer's uploads, so any other owner can use the same receiver.
#pragma once

#include "common/error.hpp"
#include "common/wire.hpp"
#include "host/files/file_access.hpp"
#include "host/files/files.hpp"
#include "host/lib/keyed_hash.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qv::host {

inline constexpr std::size_t kMaxTransfers = 8;
inline constexpr auto kTransferIdleLimit = std::chrono::seconds(600);
inline constexpr std::size_t kMaxChunkBytes = 262144;
inline constexpr auto kProgressInterval = std::chrono::milliseconds(300);
inline constexpr std::size_t kDisplayNameChars = 128;
// File systems here take 255 bytes per name; a saved name leaves room for the longest " (n)" that
// unique_target_path may add, the " (xxxxxxxx)" of its last resort.
inline constexpr std::size_t kMaxSavedNameBytes = 255 - 11;

// The largest upload at a level: max_file_bytes, or at least 64 GiB beyond level "shared".
std::uint64_t upload_limit(FileAccessLevel level);
// The name a received file is saved under: its last path part, 128 characters of letters, numbers and
// " ()+,-._", no leading dot, cut at a character boundary to kMaxSavedNameBytes (keeping a short
// extension); "file" when nothing is left.
std::string sanitize_file_name(std::string_view name);
// A path in `folder` whose name nothing uses yet: name, then "stem (n).ext".
std::filesystem::path unique_target_path(const std::filesystem::path& folder, const std::string& name);
// The first 128 characters of a chunk's name.
std::string upload_display_name(std::string_view name);

struct UploadInProgress {
    std::uint64_t received = 0;
    std::uint64_t total = 0;
};
struct UploadFinished {
    std::filesystem::path path;
};
using StoreOutcome = std::variant<UploadInProgress, UploadFinished>;

// Applies one chunk to the process-wide transfer table on behalf of `owner` (a session id). A transfer is
// only continued or cancelled by the owner that started it; to anyone else its id is unknown.
common::Expected<StoreOutcome> store_file_chunk(std::uint64_t owner, common::FileChunk chunk,
                                                const std::filesystem::path& target_folder, std::uint64_t limit);

// Removes the owner's transfer, deletes its partial file; gives its file name, or none when the owner has no
// transfer of that id.
std::optional<std::string> cancel_upload(std::uint64_t owner, std::uint64_t transfer_id);

// Cancels a transfer whoever started it (the session-blind form; sessions use the owner's form above).
std::optional<std::string> cancel_any_upload(std::uint64_t transfer_id);

struct UploadEntry {
    std::string name;
    std::chrono::steady_clock::time_point started;  // or the time of the last progress reply
};

// What an owner keeps about its uploads: display name and time of the last progress reply by id, and the
// target folders chosen before the first chunk (a viewer's "put_dir", at most 16).
struct SessionUploads {
    ViewerIdMap<UploadEntry> uploads;
    ViewerIdMap<std::string> upload_dirs;
};

// The owner as the receiver sees it.
struct UploadSession {
    std::uint64_t owner = 0;  // owner of the transfers; a session's registry id for a viewer's uploads
    std::string label;
    std::function<bool()> files_on;
    // The owner's level; none while the person at the computer is asked.
    std::function<std::optional<FileAccessLevel>()> level;
    std::function<void(std::string json)> send;
    SessionUploads* state = nullptr;
};

void receive_upload_chunk(UploadSession& session, common::FileChunk chunk);
// At session end: cancels every transfer the session's owner still has in the table (also those the
// session forgot after a refused chunk) and reports each one.
void drop_uploads_of(UploadSession& session);

// Removes the partial files (".qv-<ms>-<8 hex>.part") in `folder` that no running transfer of any
// process holds: what an earlier run left when it ended abruptly. Gives how many it removed.
std::size_t sweep_partial_files(const std::filesystem::path& folder);

// The transfers under way, by transfer id. One owner per running host (HostState installs it); outside a
// run the process's own serves. Its end closes the partial files it still holds open (they stay on disk,
// for sweep_partial_files). `clock` tells the idle sweep and the progress replies the time (empty: the
// real monotonic clock).
class UploadTable;
std::shared_ptr<UploadTable> make_upload_table(std::function<std::chrono::steady_clock::time_point()> clock = {});
// Installs `table` (null: the process's own) and returns the owner it replaces.
std::shared_ptr<UploadTable> install_upload_table(std::shared_ptr<UploadTable> table);

}  // namespace qv::host
