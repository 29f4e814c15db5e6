/*
 * Answers a viewer's folder and download requests without holding up the session. A handler checks
 * the files permission, the access level and a limit per session, then queues a refusal or starts
 * a coroutine on the host's task executor. The coroutine gets copies and shared pointers instead
 * of the session, because it may outlive it. Listing a folder, opening a file and asking the
 * operator run on the blocking pool; replies go over the outgoing queue and file chunks over the
 * event channel. The handler raises the running count before it starts a listing or download, and
 * a guard in the coroutine lowers it.
 */
#include "host/core/file_requests.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/async_waits.hpp"
#include "common/blocking.hpp"
#include "common/text.hpp"
#include "host/lib/computer.hpp"
#include "host/core/host_context.hpp"
#include "host/files/files.hpp"
#include "host/core/session_status.hpp"
#include "host/status/status.hpp"

namespace qv::host {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kFilesOff = "file access is turned off on the remote computer";
// Least time between two progress updates of a download: with 64 KiB chunks, an update per chunk
// would mean 16 for each MiB.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

// Read at each request and not kept in the session, so a changed permission counts from the next
// request on; a task already started does not look again.
bool files_allowed(const HostSession& session) { return session.registration.control.get().files; }

// A task's count in its session, given back when the task ends, however it ends.
struct TaskCount {
    // Null when the caller passes no counter, as the default arguments in the header allow;
    // nothing is counted then.
    std::shared_ptr<std::atomic<std::size_t>> running;
    ~TaskCount() {
        if (running) running->fetch_sub(1);
    }
};
// The raised flag lets the next download request remove the map entry, which frees the id for use
// again. Being set in a destructor, it covers each early return of the task.
struct DownloadEnd {
    std::shared_ptr<DownloadFlags> flags;
    ~DownloadEnd() { flags->ended.store(true); }
};

// The blocking steps' own results, kept apart from a failure of the blocking task itself.
struct ListOutcome {
    common::Expected<FolderListing> result;
};
struct OpenOutcome {
    common::Expected<OpenedDownload> result;
};

common::ListingMsg listing_reply(const FolderListing& listing, FileAccessLevel level) {
    common::ListingMsg reply;
    for (const ListEntry& e : listing.entries) reply.entries.push_back({e.folder, e.name, e.size});
    reply.level = std::string(level_wire_name(level));
    reply.parent = listing.parent;
    reply.path = listing.path;
    return reply;
}

}  // namespace

// The grant matters for Trusted alone: OwnDevice gets All even with SharedOnly stored, and
// Ordinary stays at Shared even with Allowed. Trusted with SharedOnly gives Shared, with NotAsked
// or Asking it gives Wait.
FileAccessLevel granted_level(AccessClass access, FileGrantValue grant) {
    switch (access) {
    case AccessClass::Ordinary:
        return FileAccessLevel::Shared;
    case AccessClass::OwnDevice:
        return FileAccessLevel::All;
    case AccessClass::Trusted:
        break;
    }
    switch (grant) {
    case FileGrantValue::Allowed:
        return FileAccessLevel::Disk;
    case FileGrantValue::SharedOnly:
        return FileAccessLevel::Shared;
    case FileGrantValue::NotAsked:
    case FileGrantValue::Asking:
        break;
    }
    return FileAccessLevel::Wait;
}

// An empty result has two causes, files turned off or an open question, so the handlers test
// files_allowed first to give the right reply. Wait itself is not returned.
std::optional<FileAccessLevel> file_access_level(HostSession& session, bool& question_begun) {
    question_begun = false;
    if (!files_allowed(session)) return std::nullopt;
    const FileAccessLevel level = granted_level(session.registration.access_class, session.files.grant.load());
    if (level != FileAccessLevel::Wait) return level;
    // Wait covers both NotAsked and Asking, but this gives true for the first request alone; a
    // request made while the question is open starts no second one.
    question_begun = begin_file_access_question(session);
    return std::nullopt;
}

bool begin_file_access_question(HostSession& session) {
    if (!session.files.grant.begin_asking()) return false;
    queue_control_message(session.outgoing, files_access_message(session));
    return true;
}

// Makes no check of its own, so call it only after begin_file_access_question gave true. The
// copied grant shares its cell with the session, which is how the answer gets back.
void start_file_access_question(HostSession& session) {
    asio::co_spawn(session.host->tasks,
                   run_file_access_request(session.host, session.display_label, display_path(received_files_dir()),
                                           session.files.grant, session.outgoing, session.control_state.asker),
                   asio::detached);
}

void request_file_access(HostSession& session) {
    if (begin_file_access_question(session)) start_file_access_question(session);
}

asio::awaitable<void> run_file_access_request(std::shared_ptr<const HostContext> host, std::string label,
                                              std::string shared, FileGrant grant, OutgoingSender outgoing,
                                              Asker asker) {
    auto ask = [op = host->questions, label, asker] { return op->ask_file_access(label, asker); };
    const common::Expected<bool> answer = co_await common::run_blocking(*host->blocking, std::move(ask));
    // A question that failed counts as a refusal. Leaving the grant at Asking would keep the
    // viewer waiting for the rest of the session.
    const bool allowed = answer && *answer;
    // Stored before the message goes out, so a viewer that asks again on receiving it already
    // meets the new level.
    grant.store(allowed ? FileGrantValue::Allowed : FileGrantValue::SharedOnly);
    // Taking the larger value means that an allowed viewer is not told a lower limit than a
    // refused one when max_file_bytes() exceeds the wide limit.
    const std::uint64_t max = allowed ? std::max(max_file_bytes(), kWideMaxFileBytes) : max_file_bytes();
    std::string text = common::encode_host_message(common::FilesAccessMsg{allowed ? "disk" : "shared", max, shared});
    (void)co_await common::send(outgoing, std::move(text));
}

void handle_list_folder(HostSession& session, std::string_view path) {
    if (!files_allowed(session)) {
        queue_control_message(session.outgoing, common::ListingRefusedMsg{std::string(kFilesOff)});
        return;
    }
    bool question_begun = false;
    const std::optional<FileAccessLevel> level = file_access_level(session, question_begun);
    if (!level) {
        queue_control_message(
            session.outgoing,
            common::ListingRefusedMsg{"Waiting for the computer's user to allow file access\u2026", true});
        // The wait notice and the refusal have been offered to the queue by now, so the answer
        // comes after both.
        if (question_begun) start_file_access_question(session);
        return;
    }
    // Test and increment can be separate steps because the session's handlers run one at a time
    // and tasks only lower the count. With three listings running a fourth passes; a fifth is
    // refused until one ends.
    if (session.files.listings->load() >= kMaxSessionListings) {
        queue_control_message(session.outgoing, common::ListingRefusedMsg{
                                                    "too many folder listings at once; wait for the ones asked for"});
        return;
    }
    // Counted here and not in the task, so that requests handled before the first task gets to run
    // are limited too.
    session.files.listings->fetch_add(1);
    asio::co_spawn(session.host->tasks,
                   run_list_folder(session.host, std::string(path), *level, session.outgoing, session.files.listings),
                   asio::detached);
}

asio::awaitable<void> run_list_folder(std::shared_ptr<const HostContext> host, std::string path, FileAccessLevel level,
                                      OutgoingSender outgoing, std::shared_ptr<std::atomic<std::size_t>> in_flight) {
    // Lives until the reply has been handed over, so a listing whose reply still waits for room in
    // the queue keeps its slot.
    const TaskCount count{std::move(in_flight)};
    auto list = [path, level] { return ListOutcome{list_directory(path, level)}; };
    const common::Expected<ListOutcome> outcome = co_await common::run_blocking(*host->blocking, std::move(list));
    common::HostMessage reply;
    // The outer failure is that of the blocking task and gets a prefix; the inner one comes from
    // list_directory and is sent with its own text.
    if (!outcome) {
        reply = common::ListingRefusedMsg{"cannot list the folder: " + outcome.error().full_text()};
    } else if (!outcome->result) {
        reply = common::ListingRefusedMsg{outcome->result.error().full_text()};
    } else {
        reply = listing_reply(*outcome->result, level);
    }
    std::string text = common::encode_host_message(reply);
    (void)co_await common::send(outgoing, std::move(text));
}

// For the download task, which can wait for room in the queue; handlers must not wait and use
// queue_get_error.
std::string make_get_error_message(std::uint64_t id, std::string_view message) {
    return common::encode_host_message(common::GetErrMsg{id, std::string(message)});
}

void queue_get_error(std::uint64_t id, const OutgoingSender& outgoing, std::string_view message) {
    queue_control_message(outgoing, common::GetErrMsg{id, std::string(message)});
}

void handle_download_request(HostSession& session, std::string_view path, std::uint64_t id) {
    // An id of 0 is dropped without a reply, before a question can be begun or a slot taken.
    if (id == 0) return;
    if (!files_allowed(session)) {
        queue_get_error(id, session.outgoing, kFilesOff);
        return;
    }
    bool question_begun = false;
    const std::optional<FileAccessLevel> level = file_access_level(session, question_begun);
    if (!level) {
        queue_get_error(id, session.outgoing,
                        "the computer's user is asked to allow file access; try again once they agree");
        if (question_begun) start_file_access_question(session);
        return;
    }
    if (!session.files.event_sender) {
        queue_get_error(id, session.outgoing, "downloads are not supported here");
        return;
    }
    auto& downloads = session.files.downloads;
    // Must come before the test for a running id: a finished download 7 keeps its entry until
    // here, and a new request with id 7 would otherwise be refused.
    std::erase_if(downloads, [](const auto& entry) { return entry.second->ended.load(); });
    // A second request under a running id would leave the first one beyond the reach of its cancel.
    if (downloads.contains(id)) {
        queue_get_error(id, session.outgoing, "a download with this id is already under way");
        return;
    }
    if (session.files.downloads_running->load() >= kMaxSessionDownloads) {
        queue_get_error(id, session.outgoing, "too many downloads at once; try again when one has finished");
        return;
    }
    auto flags = std::make_shared<DownloadFlags>();
    // The session's destructor cancels through this entry, while the task holds the same flags and
    // can outlive the map.
    downloads.emplace(id, flags);
    session.files.downloads_running->fetch_add(1);
    asio::co_spawn(session.host->tasks,
                   run_send_file(session.host, std::string(path), session.display_label, session.outgoing, flags,
                                 *session.files.event_sender, id, session.registration.id, *level,
                                 session.files.downloads_running),
                   asio::detached);
}

asio::awaitable<void> run_send_file(std::shared_ptr<const HostContext> host, std::string path, std::string label,
                                    OutgoingSender outgoing, std::shared_ptr<DownloadFlags> flags, EventSender events,
                                    std::uint64_t id, std::uint64_t session_id, FileAccessLevel level,
                                    std::shared_ptr<std::atomic<std::size_t>> running) {
    const TaskCount count{std::move(running)};
    // Declared after the count and so destroyed before it: the download is marked as ended first,
    // then its slot is given back.
    const DownloadEnd end{flags};
    auto open = [path, level] { return OpenOutcome{send_file_download(path, level)}; };
    common::Expected<OpenOutcome> opened = co_await common::run_blocking(*host->blocking, std::move(open));
    if (!opened || !opened->result) {
        // The viewer waits for either chunks or an error, so a failed opening step is answered too.
        std::string message =
            opened ? opened->result.error().full_text() : "cannot open " + path + ": " + opened.error().full_text();
        std::string text = make_get_error_message(id, message);
        (void)co_await common::send(outgoing, std::move(text));
        co_return;
    }
    OpenedDownload download = std::move(opened->result).value();
    const std::string name = download.name();
    const std::string display = download.display();
    const std::uint64_t size = download.size();

    print_status_line(label + " is downloading " + display + " (" + common::human_size(size) + ") from this computer");
    notify_desktop("Quorvane: file taken", label + " is downloading " + display);
    note_session_file(session_id, false, name, display);
    // From here on each way out of the loop has to clear the transfer first, or the session would
    // go on showing a download that is over.
    set_session_transfer(session_id, SessionTransfer{name, 0, size, false});
    auto last_progress = std::chrono::steady_clock::now();
    std::uint64_t offset = 0;

    for (;;) {
        // Looked at once per chunk, so a cancel that arrives during a send takes effect after that
        // send. The viewer gets no message about it.
        if (flags->cancel.load()) {
            set_session_transfer(session_id, std::nullopt);
            print_status_line(label + " canceled downloading " + name);
            co_return;
        }
        // A piece never reaches past the announced size, even when the file grew since it was opened.
        common::Expected<common::FileChunk> piece = download.read_chunk(id, offset);
        if (!piece) {
            set_session_transfer(session_id, std::nullopt);
            const std::string error = piece.error().full_text();
            // This text already names the file and goes out without a prefix. The comparison
            // depends on the exact wording of the read error, so the two must change together.
            const std::string shorter = name + " got shorter while reading";
            std::string text =
                make_get_error_message(id, error == shorter ? error : "cannot read " + name + ": " + error);
            (void)co_await common::send(outgoing, std::move(text));
            co_return;
        }
        common::FileChunk chunk = std::move(piece).value();
        // Size and last mark are taken before the chunk is moved into the channel, as its data
        // cannot be relied on afterwards.
        const std::size_t n = chunk.data.size();
        const bool last = chunk.last;
        const bool sent = co_await common::send(events, std::move(chunk));
        if (!sent) {
            set_session_transfer(session_id, std::nullopt);
            co_return;
        }
        // Advances only after a successful send. A file of 150,000 bytes in 64 KiB chunks is read
        // at 0, 65,536 and 131,072, the last piece having 18,928 bytes.
        offset += n;
        const auto now = std::chrono::steady_clock::now();
        // A download that is over within 250 ms shows just its first entry, with 0 bytes done.
        if (now - last_progress > kProgressEvery) {
            set_session_transfer(session_id, SessionTransfer{name, offset, size, false});
            last_progress = now;
        }
        // Tested after the send, so that the last chunk itself still goes out.
        if (last) {
            set_session_transfer(session_id, std::nullopt);
            print_status_line(label + " downloaded " + name);
            co_return;
        }
    }
}

}  // namespace qv::host
