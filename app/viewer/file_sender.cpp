/*
 * Runs one upload from start to end on the calling thread: it checks the path, announces the
 * transfer in the shared state, then reads the file in chunks and pushes them into the session's
 * outgoing queue. The shared state is the link to the window: `upload` and the cancel flag are
 * read under its lock on each turn of the loop. Refusals and failures end in set_transfer_status.
 * The lock is never held across a file read, a sleep or a send, so a slow disk or network doesn't
 * stall the window.
 */
#include "app/viewer/file_sender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/thread_wait.hpp"

namespace qv::app {

namespace {

std::string os_text(int code) { return std::generic_category().message(code); }

// "/srv/a.txt" gives "a.txt"; "/srv/" has no last component and gives "file", as does a name that
// isn't valid UTF-8. The chunks and notices can therefore rely on text that is never empty.
std::string file_name_of(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (name.empty() || !common::is_valid_utf8(name)) return "file";
    return name;
}

// Strings inside `value` must be valid UTF-8: dump() with its default handler throws otherwise.
common::WireMsg json_message(const nlohmann::json& value) { return common::WireMsg{common::wire::Json{value.dump()}}; }

// Closes the descriptor on every return path of the upload. Copying is deleted because two owners
// would close the same number twice; a negative value marks a failed open and is left alone.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::uint64_t transfer_id_at(std::chrono::system_clock::time_point now) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Tested while still signed: a negative count would turn into a huge ID in the cast.
    if (ns <= 0) return 1;
    return static_cast<std::uint64_t>(ns);
}

std::uint64_t make_transfer_id() { return transfer_id_at(std::chrono::system_clock::now()); }

std::uint64_t upload_limit(std::uint64_t files_max) {
    if (files_max != 0) return files_max;
    if (auto v = common::env_unsigned("QV_MAX_FILE_BYTES"); v && *v != 0) return *v;
    return kDefaultUploadLimit;
}

void set_transfer_status(ViewerShared& shared, std::string text) {
    // One lock covers both changes, so no reader sees the upload gone without its notice.
    auto s = shared.lock();
    s->upload.reset();
    s->set_notice(std::move(text));
}

void send_local_files(std::string path, std::optional<std::string> destination, ViewerSharedPtr shared,
                      OutgoingSender sender) {
    // 1. / 2.
    const std::string name = file_name_of(path);
    std::uint64_t files_max = 0;
    { files_max = shared->lock()->files_max; }
    const std::uint64_t limit = upload_limit(files_max);
    // 3. / 4. / 5.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        set_transfer_status(*shared, fmt::format("Cannot read {}: {}", name, os_text(errno)));
        return;
    }
    // Rejecting anything but a regular file before open() also keeps the thread from hanging on a
    // FIFO, whose open for reading waits for a writer.
    if (!S_ISREG(st.st_mode)) {
        set_transfer_status(*shared, fmt::format("{} is not a file", name));
        return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) {
        set_transfer_status(*shared, fmt::format("{} is too big ({}; that computer takes up to {})", name,
                                                 common::human_size(size), common::human_size(limit)));
        return;
    }
    // 6.
    const OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0) {
        set_transfer_status(*shared, fmt::format("Cannot open {}: {}", name, os_text(errno)));
        return;
    }
    // 7. / 8.
    shared->lock()->upload = UploadStatus{name, 0, size};
    const std::uint64_t id = make_transfer_id();
    // 9.
    if (destination) {
        // Goes out before the first chunk and under the same ID, so the folder is known by the
        // time data arrives.
        if (!common::send_waiting(sender, json_message({{"t", "put_dir"}, {"id", id}, {"dir", *destination}}))) {
            set_transfer_status(*shared, "Not sent: the connection is closed");
            return;
        }
    }
    // 10.
    std::vector<std::uint8_t> buffer(kUploadChunk);
    // A request left over from an earlier upload would otherwise stop this one on its first turn.
    shared->lock()->upload_cancel_requested = false;
    // 11.
    std::uint64_t sent = 0;
    for (;;) {
        bool cancel = false, running = false;
        {
            auto s = shared->lock();
            cancel = std::exchange(s->upload_cancel_requested, false);
            running = s->upload.has_value();
        }
        if (cancel) {
            common::send_waiting(sender, json_message({{"t", "file_cancel"}, {"id", id}}));
            set_transfer_status(*shared, fmt::format("Sending {} canceled", name));
            return;
        }
        // Something else cleared `upload`, so the loop stops without a notice of its own.
        if (!running) return;
        // Sleeping here instead of blocking in the send keeps the cancel check running every few
        // milliseconds. A closed queue passes through, so that the send below fails and reports
        // it.
        if (sender.size() >= kUploadQueuedLimit && !sender.closed()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            continue;
        }
        // A file of 150000 bytes goes as 65536, 65536 and 18928. An empty file still sends one
        // chunk, with no data and `last` set. Bytes appended after the stat are never read.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kUploadChunk, size - sent));
        ssize_t got = 0;
        do {
            got = ::read(file.fd(), buffer.data(), want);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            set_transfer_status(*shared, fmt::format("Cannot read {}: {}", name, os_text(errno)));
            return;
        }
        const auto count = static_cast<std::uint64_t>(got);
        if (count == 0 && sent < size) {
            set_transfer_status(*shared, fmt::format("{} got shorter while sending", name));
            return;
        }
        common::FileChunk chunk;
        chunk.transfer_id = id;
        chunk.name = name;
        chunk.offset = sent;
        chunk.total = size;
        chunk.data.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
        chunk.last = sent + count == size;
        if (!common::send_waiting(sender, common::WireMsg{std::move(chunk)})) {
            set_transfer_status(*shared, "Not sent: the connection is closed");
            return;
        }
        sent += count;
        // Reached when the last chunk is queued, not when the host has it; `upload` stays set
        // here.
        if (sent >= size) {
            common::component_logger("quorvane::net")->info("file sent: {} ({} bytes)", name, size);
            return;
        }
    }
}

}  // namespace qv::app
