/*
 * Receives uploads chunk by chunk and puts finished files in place under a free name.
 * receive_upload_chunk checks the session's rights, picks the folder and reports to the viewer;
 * store_file_chunk validates the chunk and writes it to a hidden partial file. Open transfers live
 * in one UploadTable per process, guarded by its mutex and keyed by transfer ID, with an owner
 * that later chunks must match. A transfer leaves the table when it completes, is cancelled, idles
 * too long or its session's uploads are dropped. sweep_partial_files removes what ended processes
 * left behind.
 */
#include "host/files/uploads.hpp"
#include "host/files/os_error.hpp"

#include "common/control_messages.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "host/sessions/sessions.hpp"
#include "host/status/status.hpp"
#include "host/files/files_log.hpp"
#include "host/lib/process_slot.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

namespace qv::host {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// One upload in progress. There is no destructor to close fd, so code that takes an entry out of
// the table has to discard it or close the descriptor itself.
struct TransferEntry {
    std::uint64_t owner = 0;
    // Lies in target_folder, so the final rename stays within one folder.
    fs::path part_path;
    fs::path target_folder;
    std::string file_name;
    Clock::time_point last_activity;
    int fd = -1;
    // Bytes written so far, which is also the offset the next chunk must have.
    std::uint64_t received = 0;
    std::uint64_t total = 0;
};

}  // namespace

// The open transfers and the clock that times them. Code that touches transfers holds mutex. The
// destructor closes descriptors but leaves the partial files on disk; closing gives up their
// locks, so sweep_partial_files can remove them later.
class UploadTable {
public:
    explicit UploadTable(std::function<Clock::time_point()> clock = {}) : clock_(std::move(clock)) {}
    ~UploadTable() {
        for (auto& [id, entry] : transfers) {
            if (entry.fd >= 0) ::close(entry.fd);
        }
    }
    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

    std::mutex mutex;
    std::map<std::uint64_t, TransferEntry> transfers;

private:
    std::function<Clock::time_point()> clock_;
};

namespace {

// Callers keep the returned pointer in a local while they work, so the table outlives the call
// even if another is installed meanwhile.
std::shared_ptr<UploadTable> upload_table() { return process_slot<UploadTable>().get(); }

// Reads the table's clock, so that progress intervals follow a substituted clock just as idle
// times do.
Clock::time_point now() { return upload_table()->now(); }

// Deletes and closes a transfer's partial file; failures are ignored.
void discard(TransferEntry& entry) {
    ::unlink(entry.part_path.c_str());
    if (entry.fd >= 0) {
        ::close(entry.fd);
        entry.fd = -1;
    }
}

// Counts code points, not bytes or UTF-16 units, so a character outside the basic plane is not
// split. moveIndex32 stops at the end of a shorter text.
std::string first_chars(std::string_view text, std::int32_t count) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    const std::int32_t end = u.moveIndex32(0, count);
    std::string out;
    u.tempSubStringBetween(0, end).toUTF8String(out);
    return out;
}

common::Expected<void> write_all(int fd, const common::Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error(errno);
        }
        // Treated as a failure, since repeating a write that makes no progress could loop forever.
        if (n == 0) {
            return common::Error("failed to write whole buffer");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Compares the paths as written, apart from a trailing separator; links are not resolved.
bool same_path(const fs::path& a, const fs::path& b) { return path_starts_with(a, b) && path_starts_with(b, a); }

// Moves the finished partial file to a free name; never replaces a file that exists.
common::Expected<fs::path> move_into_place(const fs::path& part, const fs::path& folder, const std::string& name) {
    // unique_target_path finds a free name but does not reserve it, so another program can take it
    // before the rename. Each round then picks a new name, and after 16 lost rounds the result is
    // the "exists" error.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path target = unique_target_path(folder, name);
        if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            return target;
        }
        // Saved at once, because later calls may overwrite errno.
        const int code = errno;
        if (code == EEXIST) {
            continue;  // taken meanwhile: look for the next free name
        }
        if (code == EINVAL || code == ENOSYS) {
            // A file system without the no-replace rename: a hard link fails on an existing name too.
            if (::link(part.c_str(), target.c_str()) == 0) {
                ::unlink(part.c_str());
                return target;
            }
            if (errno == EEXIST) {
                continue;
            }
            return os_error(errno);
        }
        return os_error(code);
    }
    return os_error(EEXIST);
}

// At most `max` bytes of valid UTF-8, cut before a character that would not fit.
std::string cut_to_bytes(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // text[end] is the first byte left out. If it continues a character, the cut moves back to
    // where that character starts: "aé" is three bytes, and a limit of 2 gives "a".
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// The dot is included in this count.
constexpr std::size_t kKeptExtensionBytes = 32;

// ".qv-<digits>-<8 lower-case hex>.part", as store_file_chunk names its partial files.
bool is_partial_file_name(std::string_view name) {
    // For ".qv-17-0a1b2c3d.part" the middle is "17-0a1b2c3d": digits before the first dash and
    // exactly eight characters after it. Prefix and suffix cannot overlap, so removing both stays
    // within the name.
    constexpr std::string_view prefix = ".qv-", suffix = ".part";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    name.remove_prefix(prefix.size());
    name.remove_suffix(suffix.size());
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 8) return false;
    const auto digits = name.substr(0, dash);
    const auto hex = name.substr(dash + 1);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// The default limit at "shared" is 512 MiB; the wider levels get at least 64 GiB. A setting above
// 64 GiB applies to them too, because the larger value wins.
std::uint64_t upload_limit(FileAccessLevel level) {
    const std::uint64_t base = max_file_bytes();
    return level == FileAccessLevel::Shared ? base : std::max(base, kWideMaxFileBytes);
}

// Shortens the name but leaves its characters alone, so the result is for messages; names on disk
// come from sanitize_file_name.
std::string upload_display_name(std::string_view name) {
    return first_chars(name, static_cast<std::int32_t>(kDisplayNameChars));
}

// Turns a viewer's name into a single path component. The part after the last slash or backslash
// is kept, unsuitable characters become underscores, outer spaces and leading dots go, and the
// length is cut in bytes. For example, "a/b:c?.txt" becomes "b_c_.txt", and a name with nothing
// left becomes "file".
std::string sanitize_file_name(std::string_view name) {
    const std::size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) {
        name.remove_prefix(cut + 1);
    }
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
    icu::UnicodeString kept;
    std::int32_t count = 0;
    // i counts UTF-16 units while count counts whole characters, so moveIndex32 is needed to step
    // over surrogate pairs.
    for (std::int32_t i = 0; i < u.length() && count < static_cast<std::int32_t>(kDisplayNameChars);
         i = u.moveIndex32(i, 1), ++count) {
        const UChar32 c = u.char32At(i);
        const auto type = static_cast<UCharCategory>(u_charType(c));
        const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        // strchr also finds the terminating zero of its list, so a zero character has to be
        // excluded separately.
        const bool allowed = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || numeric ||
                             (c < 128 && std::strchr(" ()+,-._", static_cast<char>(c)) != nullptr && c != 0);
        kept.append(allowed ? c : UChar32('_'));
    }
    std::string out;
    kept.toUTF8String(out);
    // Until no leading dot is left, so that a name of dots and spaces never makes a hidden file.
    out = common::trim_unicode(out);
    // Trimming can uncover another dot: ". .x" becomes " .x", then ".x", then "x". A name of
    // nothing but dots is erased whole.
    while (out.starts_with('.')) {
        out.erase(0, out.find_first_not_of('.') == std::string::npos ? out.size() : out.find_first_not_of('.'));
        out = common::trim_unicode(out);
    }
    if (out.size() > kMaxSavedNameBytes) {
        // A short extension stays, so the file still opens with the right program.
        const std::size_t dot = out.rfind('.');
        if (dot != std::string::npos && dot != 0 && out.size() - dot <= kKeptExtensionBytes) {
            const std::string extension = out.substr(dot);
            // The stem gets the bytes the extension leaves over, so together they stay within the
            // limit.
            out = cut_to_bytes(std::string_view(out).substr(0, dot), kMaxSavedNameBytes - extension.size()) + extension;
        } else {
            out = cut_to_bytes(out, kMaxSavedNameBytes);
        }
    }
    return out.empty() ? "file" : out;
}

// Proposes a name without creating anything; the caller must still place the file in a way that
// fails if the name is taken. "report.pdf" is followed by "report (1).pdf", and "a.tar.gz" by
// "a.tar (1).gz", because the last dot splits the name.
fs::path unique_target_path(const fs::path& folder, const std::string& name) {
    const auto free = [](const fs::path& p) {
        std::error_code ec;
        // Looks at the entry itself, so a link whose target is missing still counts as taken.
        return !fs::exists(fs::symlink_status(p, ec));
    };
    fs::path first = folder / name;
    if (free(first)) {
        return first;
    }
    std::string stem = name;
    std::string extension;
    const std::size_t dot = name.rfind('.');
    // A dot in first place begins a hidden name and not an extension.
    if (dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    for (int n = 1; n <= 9999; ++n) {
        fs::path candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
        if (free(candidate)) {
            return candidate;
        }
    }
    // With the numbers used up, a random part is tried without a look at the disk; the no-replace
    // rename catches a clash.
    return folder / fmt::format("{} ({}){}", stem, common::random_hex_secret().substr(0, 8), extension);
}

// Checks the chunk by itself first, without the lock, and then does the rest under the table's
// lock, including the write, sync and final move. Chunks of different transfers therefore run one
// after another. The target folder matters for the first chunk; later ones use the folder stored
// in the entry.
common::Expected<StoreOutcome> store_file_chunk(std::uint64_t owner, common::FileChunk chunk,
                                                const fs::path& target_folder, std::uint64_t limit) {
    if (chunk.transfer_id == 0) {
        return common::Error("invalid transfer ID");
    }
    // An empty file is a single chunk with offset 0, no data and the last flag. No other chunk may
    // have a total of 0 or lack data.
    const bool empty_file = chunk.total == 0 && chunk.offset == 0 && chunk.data.empty() && chunk.last;
    if (chunk.total > limit || (chunk.total == 0 && !empty_file)) {
        return common::Error(fmt::format("file size out of range: {}", chunk.total));
    }
    if (chunk.data.size() > kMaxChunkBytes || (chunk.data.empty() && !empty_file)) {
        return common::Error(fmt::format("file chunk size out of range: {}", chunk.data.size()));
    }
    // Tested by subtraction, because the sum on the next step would wrap round and could pass the
    // size check.
    if (chunk.offset > UINT64_MAX - chunk.data.size()) {
        return common::Error("file offset overflow");
    }
    const std::uint64_t end = chunk.offset + chunk.data.size();
    if (end > chunk.total) {
        return common::Error("file chunk exceeds the declared total");
    }
    // The flag has to agree with the arithmetic: for a total of 1000, a chunk of 400 bytes at
    // offset 600 must carry it, and one at offset 500 must not.
    if (chunk.last != (end == chunk.total)) {
        return common::Error("file last-chunk flag does not match the total size");
    }
    if (chunk.offset == 0) {
        // Just the received-files folder is created on demand. A folder the viewer chose has to
        // exist already.
        if (same_path(target_folder, received_files_dir())) {
            std::error_code ec;
            fs::create_directories(target_folder, ec);
            if (ec) {
                return common::Error("failed to create folder: " + display_path(target_folder),
                                     common::Error(ec.message()));
            }
        }
        std::error_code ec;
        if (!fs::is_directory(fs::status(target_folder, ec))) {
            return common::Error(fmt::format("the folder {} does not exist", display_path(target_folder)));
        }
    }

    std::vector<TransferEntry> swept;
    common::Expected<StoreOutcome> outcome = common::Error("transfer did not start with the first chunk");
    {
        const auto table = upload_table();
        std::lock_guard lock(table->mutex);
        auto& transfer_table = table->transfers;
        const auto t = table->now();
        // Idle transfers of all owners are removed on each chunk that gets this far, before the
        // count below, so abandoned ones do not use up places. The chunk's own transfer can be
        // among them, and then it is refused as not started.
        for (auto it = transfer_table.begin(); it != transfer_table.end();) {
            if (t - it->second.last_activity > kTransferIdleLimit) {
                swept.push_back(std::move(it->second));
                it = transfer_table.erase(it);
            } else {
                ++it;
            }
        }
        for (TransferEntry& e : swept) {
            discard(e);
        }
        if (chunk.offset == 0) {
            if (transfer_table.size() >= kMaxTransfers) {
                return common::Error("too many concurrent file transfers");
            }
            // IDs are shared by all sessions, so one that another owner is using is refused as
            // well.
            if (transfer_table.contains(chunk.transfer_id)) {
                return common::Error("transfer ID already in use");
            }
            TransferEntry entry;
            entry.owner = owner;
            entry.file_name = sanitize_file_name(chunk.name);
            entry.target_folder = target_folder;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            // A clock before the epoch would put a minus sign where is_partial_file_name expects
            // digits, and the sweep would then not recognise the file; hence the floor of 0.
            entry.part_path = target_folder / fmt::format(".qv-{}-{}.part", std::max<std::int64_t>(ms, 0),
                                                          common::random_hex_secret().substr(0, 8));
            // O_EXCL fails if the name exists, even as a link, so an existing file is not written
            // to.
            entry.fd = ::open(entry.part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (entry.fd < 0) {
                return os_error(errno);
            }
            // Held while the transfer lives, so that a start-up sweep of any process leaves the file alone.
            (void)::flock(entry.fd, LOCK_EX | LOCK_NB);
            entry.total = chunk.total;
            entry.last_activity = t;
            transfer_table.emplace(chunk.transfer_id, std::move(entry));
        }
        auto it = transfer_table.find(chunk.transfer_id);
        // Another owner's transfer gets the same answer as an unknown ID, so the reply does not
        // reveal that it exists.
        if (it == transfer_table.end() || it->second.owner != owner) {
            return common::Error("transfer did not start with the first chunk");
        }
        TransferEntry& entry = it->second;
        // Writes go to the descriptor's current position, so a gap or a repeated chunk would
        // corrupt the file. The chunk has to begin exactly where the last one ended.
        if (entry.total != chunk.total || entry.received != chunk.offset) {
            return common::Error("file chunks out of order or total size changed");
        }
        auto written = write_all(entry.fd, chunk.data);
        if (!written) {
            return written.error();
        }
        entry.received = end;
        entry.last_activity = t;
        if (end < chunk.total) {
            files_log()->debug("file chunk: id={} {}/{}", chunk.transfer_id, end, chunk.total);
            return StoreOutcome(UploadInProgress{end, chunk.total});
        }
        // Moved out before the erase, which ends the life of what entry refers to. From here done
        // is the sole record of the descriptor and the partial file, so the paths below have to
        // clean up both.
        TransferEntry done = std::move(entry);
        transfer_table.erase(it);
        // Past the last chunk nothing can resume the transfer: a failure here removes the partial file.
        const int synced = ::fsync(done.fd) == 0 ? 0 : errno;
        ::close(done.fd);
        if (synced != 0) {
            ::unlink(done.part_path.c_str());
            return os_error(synced);
        }
        // The file was synced before it gets its final name, so its content was handed to the disk
        // before anyone sees it under that name.
        auto placed = move_into_place(done.part_path, done.target_folder, done.file_name);
        if (!placed) {
            ::unlink(done.part_path.c_str());
            return placed.error();
        }
        files_log()->info("file complete: {} ({} bytes)", display_path(*placed), chunk.total);
        outcome = StoreOutcome(UploadFinished{*placed});
    }
    return outcome;
}

// Takes the entry out under the lock and deletes the file after releasing it, so other transfers
// do not wait for the disk. A transfer of another owner is reported as none.
std::optional<std::string> cancel_upload(std::uint64_t owner, std::uint64_t transfer_id) {
    TransferEntry entry;
    {
        const auto table = upload_table();
        std::lock_guard lock(table->mutex);
        auto& transfer_table = table->transfers;
        auto it = transfer_table.find(transfer_id);
        if (it == transfer_table.end() || it->second.owner != owner) {
            return std::nullopt;
        }
        entry = std::move(it->second);
        transfer_table.erase(it);
    }
    discard(entry);
    return entry.file_name;
}

// The same steps as the owner's cancel, without comparing owners.
std::optional<std::string> cancel_any_upload(std::uint64_t transfer_id) {
    TransferEntry entry;
    {
        const auto table = upload_table();
        std::lock_guard lock(table->mutex);
        auto& transfer_table = table->transfers;
        auto it = transfer_table.find(transfer_id);
        if (it == transfer_table.end()) {
            return std::nullopt;
        }
        entry = std::move(it->second);
        transfer_table.erase(it);
    }
    discard(entry);
    return entry.file_name;
}

// Handles one chunk from a session: rights, then folder, then storage, then replies. The session's
// own list holds the name and the time of the last progress message, while the table holds the
// real transfer, so the two can differ after a refusal. Rights are asked again for each chunk, so
// switching files off also stops a running upload.
void receive_upload_chunk(UploadSession& session, common::FileChunk chunk) {
    SessionUploads& state = *session.state;
    const std::uint64_t id = chunk.transfer_id;
    auto reply_error = [&](const std::string& text) {
        session.send(common::encode_host_message(common::FileErrMsg{id, text}));
    };
    if (!session.files_on()) {
        state.uploads.erase(id);
        reply_error("file transfer is turned off on the remote computer");
        return;
    }
    const std::optional<FileAccessLevel> level = session.level();
    if (!level || *level == FileAccessLevel::Wait) {
        state.uploads.erase(id);
        // Replies to the first chunk alone; a large file already on its way would otherwise bring
        // one error per chunk.
        if (chunk.offset == 0) {
            reply_error("the computer's user is asked to allow file access; send it again once they agree");
        }
        return;
    }
    const std::string display = upload_display_name(chunk.name);
    // The list check keeps a repeated first chunk from announcing the file again and from
    // resetting its progress time.
    if (chunk.offset == 0 && !state.uploads.contains(id)) {
        print_status_line(
            fmt::format("Receiving {} ({}) from {}\u2026", display, common::human_size(chunk.total), session.label));
        state.uploads[id] = UploadEntry{display, now()};
    }
    set_session_transfer(session.owner, SessionTransfer{display, chunk.offset + chunk.data.size(), chunk.total, true});

    fs::path target;
    // The folder is worked out once, at the start. Later chunks pass an empty path, which
    // store_file_chunk does not look at.
    if (chunk.offset == 0) {
        auto dir = state.upload_dirs.find(id);
        // At level "shared" a requested folder is ignored.
        if (dir != state.upload_dirs.end() && *level != FileAccessLevel::Shared &&
            !common::trim_unicode(dir->second).empty()) {
            auto resolved = resolve_allowed_path(dir->second, *level);
            std::error_code ec;
            if (resolved && fs::is_directory(*resolved, ec)) {
                target = *resolved;
            }
        }
        // A folder that was not requested, is not allowed or is not a folder leads to the
        // received-files folder and not to an error. The viewer learns the real place from the
        // final message.
        if (target.empty()) {
            target = received_files_dir();
        }
    }
    // The chunk is given away here, which is why its ID and display name were copied before.
    auto stored = store_file_chunk(session.owner, std::move(chunk), target, upload_limit(*level));

    if (!stored) {
        std::string name = display;
        // Prefers the name noted at the first chunk, so the failure line matches the one that
        // announced the file.
        if (auto it = state.uploads.find(id); it != state.uploads.end()) {
            name = it->second.name;
            state.uploads.erase(it);
        }
        state.upload_dirs.erase(id);
        set_session_transfer(session.owner, std::nullopt);
        const std::string text = stored.error().full_text();
        print_status_line(fmt::format("Receiving {} failed: {}", name, text));
        reply_error(text);
        return;
    }
    if (const auto* progress = std::get_if<UploadInProgress>(&*stored)) {
        auto it = state.uploads.find(id);
        const auto t = now();
        // started is moved forward with each message, so it measures the time since the last one
        // and limits how often progress is sent.
        if (it != state.uploads.end() && t - it->second.started > kProgressInterval) {
            it->second.started = t;
            session.send(common::encode_host_message(common::FileProgressMsg{progress->received, id, progress->total}));
        }
        return;
    }
    const std::string path_text = display_path(std::get<UploadFinished>(*stored).path);
    state.uploads.erase(id);
    state.upload_dirs.erase(id);
    set_session_transfer(session.owner, std::nullopt);
    note_session_file(session.owner, true, display, path_text);
    session.send(common::encode_host_message(common::FileDoneMsg{id, display, path_text}));
    print_status_line(fmt::format("Received {} from {}: {}", display, session.label, path_text));
}

void drop_uploads_of(UploadSession& session) {
    // The table, not the session's list: a refused chunk makes the session forget a transfer that stays
    // open in the table, and nobody else could ever cancel it.
    std::vector<TransferEntry> owned;
    {
        const auto table = upload_table();
        std::lock_guard lock(table->mutex);
        auto& transfer_table = table->transfers;
        for (auto it = transfer_table.begin(); it != transfer_table.end();) {
            if (it->second.owner == session.owner) {
                owned.push_back(std::move(it->second));
                it = transfer_table.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Runs after the lock is released, so deleting files and printing do not hold up other
    // sessions' chunks.
    for (TransferEntry& entry : owned) {
        discard(entry);
        print_status_line(fmt::format("{}: {} was not complete and was deleted", session.label, entry.file_name));
    }
    session.state->uploads.clear();
    set_session_transfer(session.owner, std::nullopt);
}

// Deletes files that have a partial file's name, are regular and whose lock is free, and returns
// how many. An flock belongs to one opening of a file, so the attempt here also fails for
// transfers of this same process.
std::size_t sweep_partial_files(const fs::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    // A folder that cannot be opened or read further ends the loop, and the count so far is
    // returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_partial_file_name(it->path().filename().string())) continue;
        // A link with a matching name is refused by O_NOFOLLOW, and a pipe does not block the
        // open. A file that cannot be opened is left in place.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st {};
        // A transfer in progress holds its lock; a file of an ended process holds none.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::unlink(it->path().c_str()) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

// An empty clock means the steady clock; passing another lets the caller control idle and progress
// times.
std::shared_ptr<UploadTable> make_upload_table(std::function<Clock::time_point()> clock) {
    return std::make_shared<UploadTable>(std::move(clock));
}

// Calls already running finish on the table they fetched, so their transfers are not carried over
// to the new one.
std::shared_ptr<UploadTable> install_upload_table(std::shared_ptr<UploadTable> table) {
    return process_slot<UploadTable>().install(std::move(table));
}

// The form without an owner cancels a transfer whichever session it belongs to.
std::optional<std::string> cancel_upload(std::uint64_t transfer_id) { return cancel_any_upload(transfer_id); }

}  // namespace qv::host
