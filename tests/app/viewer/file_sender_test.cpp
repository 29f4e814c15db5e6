// Sending a local file: the limit, the chunks the thread queues, and every way an upload ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/viewer/file_sender.hpp"
#include "common/text.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_home_fixture.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// What one queued message was: "chunk <id> <offset> <size> <total> last" or the JSON text.
struct Sent {
    std::vector<common::FileChunk> chunks;
    std::vector<std::string> json;
    std::vector<std::string> order;  // "chunk" or the JSON text, in queue order
};

// Holds both ends of one outgoing queue and the shared viewer state, new for each test. A test
// starts the sender with send(), or on a thread of its own when it must act midway, and reads the
// result back with drain() and notice().
class FileSender : public TempHomeFixture {
protected:
    void SetUp() override {
        TempHomeFixture::SetUp();
        auto [tx, rx] = app::make_outgoing_queue();
        sender_.emplace(std::move(tx));
        receiver_.emplace(std::move(rx));
    }

    std::string file_of(const std::string& name, std::size_t bytes) {
        const auto path = root_ / name;
        // The stream closes when this function returns, so the bytes are on disk before the sender
        // opens the path.
        std::ofstream out(path, std::ios::binary);
        // The pattern repeats every 251 bytes, which doesn't divide 65,536: the second chunk
        // starts with 65,536 % 251 = 25, not 0, so swapped or repeated chunks show.
        for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(i % 251));
        return path.string();
    }

    // Runs the sender to its end on a thread of its own.
    void send(const std::string& path, std::optional<std::string> destination = std::nullopt) {
        // Nothing reads the queue before the join, so this suits uploads of fewer than 8 chunks; a
        // longer one would wait for room forever.
        std::thread t(app::send_local_files, path, std::move(destination), shared, *sender_);
        t.join();
    }

    Sent drain() {
        Sent out;
        for (;;) {
            auto r = receiver_->try_recv();
            // An empty queue and a closed one both end the loop. A message that is neither a chunk
            // nor JSON is taken out and leaves no trace in the result.
            if (r.status != common::QueueStatus::Item) break;
            if (auto* c = std::get_if<common::FileChunk>(&*r.item)) {
                out.chunks.push_back(*c);
                out.order.push_back("chunk");
            } else if (auto* j = std::get_if<common::wire::Json>(&*r.item)) {
                out.json.push_back(j->text);
                out.order.push_back(j->text);
            }
        }
        return out;
    }

    std::optional<std::string> notice() { return shared->lock()->notice; }

    // Waits (generously) until the sender has queued `n` items.
    void wait_queued(std::size_t n) {
        // The deadline turns a sender that stalls into a failed test instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (sender_->size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        ASSERT_GE(sender_->size(), n);
    }

    app::ViewerSharedPtr shared = app::make_viewer_shared(std::nullopt, true);
    std::optional<app::OutgoingSender> sender_;
    // Optional so that a test can destroy the receiver and thereby close the queue.
    std::optional<app::OutgoingReceiver> receiver_;
};

TEST(TransferId, NanosecondsSince1970AndNeverZero) {
    using std::chrono::system_clock;
    // The epoch itself would give 0, so the result is raised to 1. An instant before it gives 1
    // too, instead of a negative count wrapped to a huge unsigned one.
    EXPECT_EQ(app::transfer_id_at(system_clock::time_point{}), 1u);
    EXPECT_EQ(app::transfer_id_at(system_clock::time_point{} - 1h), 1u);
    EXPECT_EQ(app::transfer_id_at(system_clock::time_point{} + 1500ns), 1500u);
    // 1.6e18 ns is 1.6 billion seconds after 1970; a clock read in microseconds or milliseconds
    // would fall far below it.
    EXPECT_GT(app::make_transfer_id(), 1'600'000'000'000'000'000u);
}

TEST(UploadLimit, HostLimitFirstThenTheEnvironmentThen512MiB) {
    struct Case {
        std::uint64_t files_max;
        std::optional<std::string> env;
        std::uint64_t limit;
    };
    // A host limit of 0 means none was given, and a nonzero one wins even when it is larger (2000
    // over 1000). The variable counts as plain digits with an optional plus sign; zero, a sign or
    // space in front, an exponent, or 2^64, one more than 64 bits hold, gives 536,870,912 = 512 *
    // 1024 * 1024.
    const Case cases[] = {
        {0, std::nullopt, 536'870'912}, {0, "+1000", 1000},     {0, "1000", 1000},
        {0, "1e6", 536'870'912},        {0, "-1", 536'870'912}, {0, " 5", 536'870'912},
        {0, "0", 536'870'912},          {0, "", 536'870'912},   {0, "18446744073709551616", 536'870'912},
        {0, "\xff", 536'870'912},       {2000, "+1000", 2000},  {5, std::nullopt, 5},
    };
    for (const Case& c : cases) {
        ScopedEnv env("QV_MAX_FILE_BYTES", c.env);
        EXPECT_EQ(app::upload_limit(c.files_max), c.limit) << c.files_max << " " << c.env.value_or("(unset)");
    }
}

TEST_F(FileSender, SplitsIntoChunksOfAtMost64KiB) {
    send(file_of("report.bin", 150'000));
    const Sent s = drain();
    ASSERT_EQ(s.chunks.size(), 3u);
    const std::uint64_t offsets[] = {0, 65'536, 131'072};
    // 150,000 - 2 * 65,536 leaves 18,928 for the last chunk.
    const std::size_t sizes[] = {65'536, 65'536, 18'928};
    std::string joined;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.chunks[i].offset, offsets[i]);
        EXPECT_EQ(s.chunks[i].data.size(), sizes[i]);
        EXPECT_EQ(s.chunks[i].total, 150'000u);
        EXPECT_EQ(s.chunks[i].name, "report.bin");
        EXPECT_EQ(s.chunks[i].last, i == 2);
        EXPECT_EQ(s.chunks[i].transfer_id, s.chunks[0].transfer_id);
        joined.append(s.chunks[i].data.begin(), s.chunks[i].data.end());
    }
    // Position 65,543 is the eighth byte of the second chunk and holds 65,543 % 251 = 32; the
    // eighth byte of the file holds 7. The cast matters where char is signed.
    EXPECT_EQ(static_cast<unsigned char>(joined[65'536 + 7]), (65'536 + 7) % 251);
    // The upload stays until the host confirms it.
    auto st = shared->lock();
    ASSERT_TRUE(st->upload);
    EXPECT_EQ(st->upload->name, "report.bin");
    EXPECT_EQ(st->upload->total, 150'000u);
    EXPECT_FALSE(st->notice);
}

TEST_F(FileSender, EmptyFileIsOneChunkEvenWithAZeroLimit) {
    ScopedEnv env("QV_MAX_FILE_BYTES", "0");
    send(file_of("empty.txt", 0), "C:/Users/me");
    const Sent s = drain();
    // A file without bytes still needs one chunk, to carry its name and the last mark.
    ASSERT_EQ(s.chunks.size(), 1u);
    EXPECT_TRUE(s.chunks[0].data.empty());
    EXPECT_EQ(s.chunks[0].offset, 0u);
    EXPECT_EQ(s.chunks[0].total, 0u);
    EXPECT_TRUE(s.chunks[0].last);
    ASSERT_EQ(s.order.size(), 2u);
    // The folder goes ahead of the data under the same transfer id, so the host can tell which
    // upload it belongs to. Doubled braces are fmt's way to write a literal one.
    EXPECT_EQ(s.order[0], fmt::format(R"({{"dir":"C:/Users/me","id":{},"t":"put_dir"}})", s.chunks[0].transfer_id));
}

TEST_F(FileSender, TheLimitIsExactAndBothSizesAreShown) {
    shared->lock()->files_max = 1000;
    send(file_of("fits.bin", 1000));
    EXPECT_EQ(drain().chunks.size(), 1u);
    // Does what the host's confirmation would do. Otherwise the check at the end could see the
    // first file's upload.
    shared->lock()->upload.reset();
    send(file_of("big.bin", 1001));
    EXPECT_TRUE(drain().order.empty());
    EXPECT_EQ(notice(), fmt::format("big.bin is too big ({}; that computer takes up to {})", common::human_size(1001),
                                    common::human_size(1000)));
    EXPECT_FALSE(shared->lock()->upload);
}

TEST_F(FileSender, PathsThatAreNotFiles) {
    std::filesystem::create_directory(root_ / "folder");
    // The link's target is never created, so following the link fails as for a missing file.
    std::filesystem::create_symlink(root_ / "gone", root_ / "broken");
    struct Case {
        std::string path;
        std::string notice;
    };
    // A folder exists but can't be sent, so it gets its own wording. A name that isn't valid UTF-8
    // is replaced by the word file.
    const Case cases[] = {
        {(root_ / "folder").string(), "folder is not a file"},
        {(root_ / "broken").string(), "Cannot read broken: No such file or directory"},
        {(root_ / "missing.txt").string(), "Cannot read missing.txt: No such file or directory"},
        {(root_ / "bad\xff.bin").string(), "Cannot read file: No such file or directory"},
    };
    for (const Case& c : cases) {
        send(c.path);
        EXPECT_TRUE(drain().order.empty()) << c.path;
        EXPECT_EQ(notice(), c.notice) << c.path;
    }
}

TEST_F(FileSender, CancelFollowsTheChunksAlreadyQueued) {
    // Twenty chunks are far more than the 8 that may wait, so the thread is certainly still busy
    // when the cancel comes.
    const std::string path = file_of("large.bin", 20 * 65'536);
    std::thread t(app::send_local_files, path, std::nullopt, shared, *sender_);
    wait_queued(8);
    shared->lock()->upload_cancel_requested = true;
    // Joined before anything is drained: the cancel must end the wait for room, and its message
    // must still fit behind the 8 chunks.
    t.join();
    const Sent s = drain();
    ASSERT_EQ(s.chunks.size(), 8u) << "the sender waits while 8 items are queued";
    ASSERT_EQ(s.json.size(), 1u);
    EXPECT_EQ(s.order.back(), fmt::format(R"({{"id":{},"t":"file_cancel"}})", s.chunks[0].transfer_id));
    EXPECT_EQ(notice(), "Sending large.bin canceled");
    EXPECT_FALSE(shared->lock()->upload);
}

TEST_F(FileSender, TheHostsRefusalStopsItWithoutANoticeOfItsOwn) {
    const std::string path = file_of("large.bin", 20 * 65'536);
    std::thread t(app::send_local_files, path, std::nullopt, shared, *sender_);
    wait_queued(8);
    {
        auto s = shared->lock();
        // Upload and notice change under one lock, so the sender can't see the upload gone with
        // the notice not yet set.
        s->upload.reset();
        s->set_notice("File not sent: disk full");
    }
    drain();  // room again: a sender that went on would queue more
    t.join();
    // Covers JSON as well as chunks: no file_cancel goes out for an upload the host itself ended.
    EXPECT_TRUE(drain().order.empty());
    EXPECT_EQ(notice(), "File not sent: disk full");
}

TEST_F(FileSender, AClosedSessionStopsIt) {
    receiver_.reset();
    send(file_of("late.bin", 10));
    EXPECT_EQ(notice(), "Not sent: the connection is closed");
    EXPECT_FALSE(shared->lock()->upload);
    // With a destination the put_dir message comes first, so here the closed queue is met before
    // the first chunk.
    send(file_of("late.bin", 10), "/tmp");
    EXPECT_EQ(notice(), "Not sent: the connection is closed");
}

}  // namespace
}  // namespace qv::testing
