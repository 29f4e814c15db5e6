/*
 * Refuses upload chunks, cancels open transfers, chooses the received-files folder and turns paths
 * and sizes into text. Transfers sit in one process-wide table under a mutex, while a session
 * holds the ids that its clean-up passes to `cancel_upload`. The folder and the size limit are
 * worked out from the environment on each call, not cached.
 */
#include "host/files.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/config.hpp"
#include "common/text.hpp"
#include "host/host_session.hpp"
#include "host/status.hpp"

namespace qv::host {
namespace {

struct TransferEntry {
    std::filesystem::path part_path;
    std::string file_name;
};

// Open uploads of every session, by transfer id. Nothing adds to it until the upload receiver's
// storage is in; cancelling and the session clean-up already work on it.
struct TransferTable {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, TransferEntry> entries;
};

TransferTable& transfer_table() {
    static TransferTable table;
    return table;
}

// A value that is not valid UTF-8 counts as unset, while a variable set to nothing gives an empty
// text.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !common::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace

void receive_file_chunk(HostSession& session, common::FileChunk chunk) {
    session.uploads.erase(chunk.transfer_id);
    const char* refusal = session.registration.control.get().files
                              ? "receiving files is not available on the remote computer"
                              : "file transfer is turned off on the remote computer";
    queue_control_message(session.outgoing, {{"t", "file_err"}, {"id", chunk.transfer_id}, {"msg", refusal}});
}

std::optional<std::string> cancel_upload(std::uint64_t transfer_id) {
    std::optional<TransferEntry> removed;
    {
        // The lock covers only the table, so deleting the file does not hold up other transfers.
        // Since the entry is taken out under the lock, two cancels of one id cannot both get it;
        // the second returns none.
        TransferTable& t = transfer_table();
        std::lock_guard lock(t.mutex);
        auto it = t.entries.find(transfer_id);
        if (it == t.entries.end()) return std::nullopt;
        removed = std::move(it->second);
        t.entries.erase(it);
    }
    std::error_code ec;
    std::filesystem::remove(removed->part_path, ec);
    return std::move(removed->file_name);
}

void drop_session_uploads(HostSession& session) {
    // `cancel_upload` changes the shared table and not `session.uploads`, so this iteration stays
    // valid. An id the table does not know prints nothing.
    for (const auto& [id, entry] : session.uploads) {
        if (auto name = cancel_upload(id)) {
            print_status_line(session.display_label + ": " + *name + " was not complete and was deleted");
        }
    }
    session.uploads.clear();
    set_session_transfer(session.registration.id, std::nullopt);
}

// The first match wins: QUORVANE_DIR, then a folder under Downloads in the home directory, then
// the configuration directory, and last a path relative to the working directory.
std::filesystem::path received_files_dir() {
    if (auto dir = env_text("QUORVANE_DIR")) return std::filesystem::path(*dir);
    auto home = env_text("HOME");
    if (!home) home = env_text("USERPROFILE");
    if (home) {
        const std::filesystem::path downloads = std::filesystem::path(*home) / "Downloads";
        std::error_code ec;
        // `is_directory` follows links, so a linked Downloads folder needs the second test to be
        // passed over.
        if (std::filesystem::is_directory(downloads, ec) && !std::filesystem::is_symlink(downloads, ec)) {
            return downloads / "Quorvane";
        }
    }
    auto config = common::config_dir();
    return config ? *config / "received" : std::filesystem::path("received");
}

std::string display_path(const std::filesystem::path& path) {
    const std::string raw = path.string();
    // Bytes that are not valid UTF-8 do not survive this unchanged. The prefix removed below is
    // four characters long, so "\\?\C:\a" becomes "C:\a".
    std::string text = common::utf8_lossy(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    constexpr std::string_view verbatim = "\\\\?\\";
    if (text.starts_with(verbatim)) text.erase(0, verbatim.size());
    return text;
}

std::uint64_t max_file_bytes() {
    auto v = env_text("QV_MAX_FILE_BYTES");
    if (!v) return default_max_file_bytes;
    std::string_view digits = *v;
    // `from_chars` does not accept a plus sign, so one is removed first: "+5000" gives 5000, while
    // "++5" falls back to the default.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole text must be a number: "10MB" stops early and gives the default instead of 10, as
    // do zero and a value too large for 64 bits.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n == 0) {
        return default_max_file_bytes;
    }
    return n;
}

// Bytes and KB are whole numbers rounded down, so 2047 gives "1 KB"; larger units keep one
// decimal, so 1,572,864 gives "1.5 MB".
std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1'048'576) return fmt::format("{} KB", bytes / 1024);
    if (bytes < 1'073'741'824) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'048'576.0);
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1'073'741'824.0);
}

}  // namespace qv::host
