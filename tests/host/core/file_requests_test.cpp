// Folder listings and downloads through the viewer's messages: the shared level, the access classes,
// the one disks question, chunking, cancelling, and files that change while they are read.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>

#include "tests/support/test_process.hpp"
#include "tests/support/viewer_session_fixture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// Both senders expect no error text from dispatch, because a refused request is answered with a
// queued message as well. ls waits for that message; get leaves it to the test, since a download
// may answer with chunks, with a get_err message, or with chunks and then an error.
class FileRequestsTest : public ViewerSessionFixture {
protected:
    // Takes the oldest queued message as the answer, so a test has to read earlier ones off the
    // queue first. Dumping the path through Json quotes and escapes it.
    std::string ls(const std::string& path) {
        EXPECT_EQ(dispatch(R"({"t":"ls","path":)" + common::Json(path).dump() + "}"), "");
        return next_message();
    }
    void get(const std::string& path, std::uint64_t id) {
        EXPECT_EQ(
            dispatch(R"({"t":"get","path":)" + common::Json(path).dump() + R"(,"id":)" + std::to_string(id) + "}"), "");
    }
    // The empty name is handled apart because joining an empty path would add a trailing slash,
    // and the replies are compared as whole strings.
    std::string shared_path(const std::string& name = "") const {
        return name.empty() ? shared_.string() : (shared_ / name).string();
    }
};

TEST_F(FileRequestsTest, SharedLevelListsTheReceivedFilesFolder) {
    open_session();
    write_shared("b.txt", "12345");
    write_shared("a.bin", "");
    std::filesystem::create_directories(shared_ / "sub");
    // Folders come before files, so "sub" stands ahead of "a.bin", and the files are sorted by
    // name although "b.txt" was written first. The null parent marks the top of what is shared;
    // the listing of "sub" further down names the shared folder as its parent.
    const std::string top = R"({"entries":[{"d":true,"n":"sub","s":0},{"d":false,"n":"a.bin","s":0},)"
                            R"({"d":false,"n":"b.txt","s":5}],"level":"shared","parent":null,"path":")" +
                            shared_path() + R"(","t":"ls"})";
    EXPECT_EQ(ls(""), top);
    EXPECT_EQ(ls("  "), top);
    EXPECT_EQ(ls(shared_path()), top);
    EXPECT_EQ(ls(shared_path("sub")), R"({"entries":[],"level":"shared","parent":")" + shared_path() + R"(","path":")" +
                                          shared_path("sub") + R"(","t":"ls"})");
}

TEST_F(FileRequestsTest, SharedLevelRefusesEverythingOutsideTheFolder) {
    open_session();
    write_shared("b.txt", "12345");
    std::filesystem::create_directories(home_ / "secret");
    // The link lies inside the folder but leads out of it. Its refusal shows that the place a path
    // ends at counts, not its spelling; the same holds for "..".
    std::filesystem::create_directory_symlink(home_ / "secret", shared_ / "link");
    const std::string outside = home_.string();
    EXPECT_EQ(ls(outside), R"({"error":")" + outside + R"( is not shared with you","t":"ls"})");
    EXPECT_EQ(ls(shared_path("..")), R"({"error":")" + shared_path("..") + R"( is not shared with you","t":"ls"})");
    EXPECT_EQ(ls(shared_path("link")), R"({"error":")" + shared_path("link") + R"( is not shared with you","t":"ls"})");
    EXPECT_EQ(ls(shared_path("b.txt")), R"({"error":")" + shared_path("b.txt") + R"( is not a folder","t":"ls"})");
    EXPECT_EQ(ls(shared_path("nope")),
              R"({"error":"cannot open )" + shared_path("nope") + R"(: No such file or directory","t":"ls"})");
    // The file is written first, so that the refusal cannot be explained by a missing file.
    write_config("host_secret", "s");
    get(outside + "/.config/quorvane/host_secret", 4);
    EXPECT_EQ(next_message(), R"({"id":4,"msg":")" + outside +
                                  R"(/.config/quorvane/host_secret is not shared with you","t":"get_err"})");
}

TEST_F(FileRequestsTest, FilesOffRefusesListingsAndDownloads) {
    open_session();
    PermissionSet p;
    // Only this one right is switched off. The file "x" is never written, yet the answer is about
    // the right, so that check comes before the path is looked up.
    p.files = false;
    set_permissions(p);
    EXPECT_EQ(ls(""), R"({"error":"file access is turned off on the remote computer","t":"ls"})");
    get(shared_path("x"), 9);
    EXPECT_EQ(next_message(), R"({"id":9,"msg":"file access is turned off on the remote computer","t":"get_err"})");
}

TEST_F(FileRequestsTest, OwnDeviceReachesEverythingAtOnce) {
    open_session(AccessClass::OwnDevice);
    std::filesystem::create_directories(home_ / "elsewhere");
    EXPECT_EQ(ls((home_ / "elsewhere").string()), R"({"entries":[],"level":"all","parent":")" + home_.string() +
                                                      R"(","path":")" + (home_ / "elsewhere").string() +
                                                      R"(","t":"ls"})");
    EXPECT_EQ(console_text(), "");
}

TEST_F(FileRequestsTest, TrustedViewerIsAskedOnceAndALaterNoHolds) {
    open_session(AccessClass::Trusted);
    operator_answers({"n\n"});
    // The listing itself opens the question; no files_hello has to come first. Three messages
    // follow in a fixed order: the waiting level, the reply that tells this listing to wait, and
    // the level that comes with the operator's answer.
    EXPECT_EQ(dispatch(R"({"t":"ls","path":""})"), "");
    EXPECT_EQ(next_message(), R"({"level":"wait","max":0,"shared":")" + shared_path() + R"(","t":"files_access"})");
    // An ordinary literal, because the escape for the ellipsis has to become one character; a raw
    // string would keep its backslash.
    EXPECT_EQ(next_message(),
              "{\"error\":\"Waiting for the computer's user to allow file access\u2026\",\"t\":\"ls\",\"wait\":true}");
    EXPECT_EQ(next_message(),
              R"({"level":"shared","max":536870912,"shared":")" + shared_path() + R"(","t":"files_access"})");
    EXPECT_NE(console_text().find("\a*** Ann wants to use the folders on this computer (no system files).\n"
                                  "*** A = allow / N = only the shared folder " +
                                  shared_path() + "  (60 s, default: only the shared folder)\n"),
              std::string::npos);
    EXPECT_EQ(lines().back(), "Ann may use only the shared folder");
    EXPECT_NE(ls("").find(R"("level":"shared")"), std::string::npos);
    (void)dispatch(R"({"t":"files_hello"})");
    EXPECT_EQ(next_message(),
              R"({"level":"shared","max":536870912,"shared":")" + shared_path() + R"(","t":"files_access"})");
    const std::string console = console_text();
    // The bell character is part of the question's text, so counting it counts the questions:
    // neither the second listing nor files_hello asked again after the no.
    EXPECT_EQ(std::count(console.begin(), console.end(), '\a'), 1);
}

TEST_F(FileRequestsTest, TrustedViewerAllowedReachesTheDisks) {
    open_session(AccessClass::Trusted);
    operator_answers({"a\n"});
    (void)dispatch(R"({"t":"files_hello"})");
    EXPECT_EQ(next_message(), R"({"level":"wait","max":0,"shared":")" + shared_path() + R"(","t":"files_access"})");
    // "max" goes with the level: 0 while waiting, 536870912 (512 MiB) for the shared folder and
    // 68719476736 (64 GiB) for the disks.
    EXPECT_EQ(next_message(),
              R"({"level":"disk","max":68719476736,"shared":")" + shared_path() + R"(","t":"files_access"})");
    EXPECT_EQ(lines().back(), "Ann may use the folders on this computer (no system files)");
    EXPECT_NE(ls("").find(R"("level":"disk")"), std::string::npos);
}

TEST_F(FileRequestsTest, DownloadWhileTheQuestionIsOpenIsToldToRetry) {
    open_session(AccessClass::Trusted);
    operator_answers({"y\n"});
    get(shared_path("x"), 5);
    EXPECT_EQ(next_message(), R"({"level":"wait","max":0,"shared":")" + shared_path() + R"(","t":"files_access"})");
    // The download is refused and not kept for later, so the viewer has to send a new get; the
    // level that follows tells it when.
    EXPECT_EQ(next_message(), R"({"id":5,"msg":"the computer's user is asked to allow file access; try again once )"
                              R"(they agree","t":"get_err"})");
    EXPECT_NE(next_message().find(R"("level":"disk")"), std::string::npos);
}

TEST_F(FileRequestsTest, FirstUploadChunkOfATrustedViewerAsksTheQuestion) {
    open_session(AccessClass::Trusted);
    operator_answers({"a\n"});
    // The data decodes to "hi", the two announced bytes, so this single chunk is a whole upload.
    // It is refused all the same while the question is open and has to be sent again.
    EXPECT_EQ(dispatch(R"({"t":"file","transfer_id":3,"name":"a.txt","offset":0,"total":2,"data":"aGk=","last":true})"),
              "");
    EXPECT_EQ(next_message(), R"({"level":"wait","max":0,"shared":")" + shared_path() + R"(","t":"files_access"})");
    EXPECT_EQ(next_message(), R"({"id":3,"msg":"the computer's user is asked to allow file access; send it again )"
                              R"(once they agree","t":"file_err"})");
    EXPECT_NE(next_message().find(R"("level":"disk")"), std::string::npos);
    EXPECT_EQ(lines().back(), "Ann may use the folders on this computer (no system files)");
}

// An operator who allows file access the moment the question reaches them.
class QuickOperator final : public Operator {
public:
    // The other questions are all answered with a no, so file access is the only thing this
    // operator can grant.
    ApprovalDecision ask_connection_approval(const ApprovalQuestion&) override { return ApprovalDecision::Deny; }
    bool ask_file_access(std::string_view) override { return true; }
    bool ask_trust_relay_certificate(std::string_view, std::string_view) override { return false; }
    bool ask_switch_sides(std::string_view) override { return false; }
    bool ask_show_screen(std::string_view, std::string_view) override { return false; }
    bool ask_share_screens(std::string_view, std::uint64_t, std::uint64_t) override { return false; }
    void close() override {}
};

// The request that asks the question is refused before the question goes out, so even an answer given at
// once reaches the viewer after the refusal: "wait", the refusal, then the level.
TEST_F(FileRequestsTest, RefusalWhileAskingComesBeforeAQuickAnswer) {
    struct Case {
        std::string request;
        std::string refusal;
    };
    const Case cases[] = {
        {R"({"t":"ls","path":""})",
         "{\"error\":\"Waiting for the computer's user to allow file access\u2026\",\"t\":\"ls\",\"wait\":true}"},
        {R"({"t":"get","path":"x","id":5})", R"({"id":5,"msg":"the computer's user is asked to allow file access; )"
                                             R"(try again once they agree","t":"get_err"})"},
        {R"({"t":"file","transfer_id":3,"name":"a.txt","offset":0,"total":2,"data":"aGk=","last":true})",
         R"({"id":3,"msg":"the computer's user is asked to allow file access; send it again once they agree",)"
         R"("t":"file_err"})"},
    };
    // Only the operator is swapped; the tasks and the blocking pool stay those of the default
    // context. This has to happen before open_session, so that the sessions start with it.
    context_ = std::make_shared<const HostContext>(HostContext{.questions = std::make_shared<QuickOperator>(),
                    .tasks = default_host_context()->tasks,
                    .blocking = default_host_context()->blocking});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // An answer holds for the rest of its session, so each request gets a new session in order
        // to raise the question again.
        open_session(AccessClass::Trusted);
        EXPECT_EQ(dispatch(c.request), "");
        EXPECT_EQ(next_message(), R"({"level":"wait","max":0,"shared":")" + shared_path() + R"(","t":"files_access"})");
        EXPECT_EQ(next_message(), c.refusal);
        EXPECT_EQ(next_message(),
                  R"({"level":"disk","max":68719476736,"shared":")" + shared_path() + R"(","t":"files_access"})");
    }
}

// In the desktop app the question waits in the window's queue; the session's end withdraws it from there at
// once, and an answer given to it afterwards reaches nobody.
TEST_F(FileRequestsTest, EndOfTheSessionWithdrawsItsQuestionFromTheWindowsQueue) {
    auto queue = std::make_shared<PendingQueue>();
    context_ = std::make_shared<const HostContext>(HostContext{.questions = make_window_operator(queue),
                                                               .tasks = default_host_context()->tasks,
                                                               .blocking = default_host_context()->blocking});
    open_session(AccessClass::Trusted);
    EXPECT_EQ(dispatch(R"({"t":"ls","path":""})"), "");
    // The question may reach the queue after dispatch has returned, so it is waited for. Its id is
    // read before the session ends, because the entry leaves the list then.
    ASSERT_TRUE(wait_until([&] { return queue->list().size() == 1; }, std::chrono::seconds(60)));
    const std::uint64_t id = queue->list()[0].id;
    session_.reset();
    // The limit is half of the question's own 60 s, so a question that merely ran out of time
    // would fail here.
    EXPECT_TRUE(wait_until([&] { return queue->list().empty(); }, std::chrono::seconds(30)))
        << "withdrawn well before its 60 s";
    EXPECT_FALSE(queue->answer(id, PendingAnswer{AnswerKind::FileAccess, 1}));
    EXPECT_TRUE(wait_until([&] { return lines().back() == "Ann: question withdrawn (the viewer has left)"; },
                           std::chrono::seconds(30)))
        << lines().back();
}

TEST_F(FileRequestsTest, EmptyFileIsOneLastChunk) {
    open_session();
    write_shared("empty", "");
    get(shared_path("empty"), 7);
    auto chunk = next_chunk();
    ASSERT_TRUE(chunk);
    // A chunk is sent even without data, because its last flag is what tells the viewer that the
    // file is complete.
    EXPECT_EQ(*chunk, (common::FileChunk{7, "empty", 0, 0, {}, true}));
    // The log line may come after the chunk was handed over, so it is polled for, up to 10,000
    // times with 1 ms between, before the lines are compared.
    for (int i = 0; i < 10'000 && lines().back() != "Ann downloaded empty"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto all = lines();
    EXPECT_EQ(all.back(), "Ann downloaded empty");
    EXPECT_EQ(all[all.size() - 2], "Ann is downloading " + shared_path("empty") + " (0 B) from this computer");
    auto views = session_views();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].files, (std::vector<SessionFile>{{"empty", shared_path("empty"), false}}));
    EXPECT_FALSE(views[0].transfer);
}

TEST_F(FileRequestsTest, FileOfTwoChunks) {
    open_session();
    // Exactly two chunks of 65,536 bytes. The "y" is the first byte of the second chunk, so a gap
    // or an overlap at the border would show.
    std::string bytes(131'072, 'x');
    bytes[65'536] = 'y';
    write_shared("two", bytes);
    get(shared_path("two"), 8);
    auto first = next_chunk();
    auto second = next_chunk();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->offset, 0u);
    EXPECT_EQ(first->data.size(), 65'536u);
    EXPECT_FALSE(first->last);
    EXPECT_EQ(second->offset, 65'536u);
    EXPECT_EQ(second->total, 131'072u);
    EXPECT_EQ(second->data.size(), 65'536u);
    EXPECT_EQ(second->data[0], 'y');
    EXPECT_TRUE(second->last);
    for (int i = 0; i < 10'000 && lines().back() != "Ann downloaded two"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(lines().back(), "Ann downloaded two");
    // The size is an exact multiple of the chunk size and the second chunk was already marked as
    // last, so no empty third one may follow. The check waits for the log line above, which comes
    // at the end of the download.
    EXPECT_EQ(events_rx_->try_recv().status, common::QueueStatus::Empty);
}

// After the first chunk was taken, the task has read at most six: the one taken, four that fill the
// channel and one that waits for room.
TEST_F(FileRequestsTest, CancelStopsTheDownloadWithoutAMessage) {
    open_session();
    write_shared("big", std::string(10 * 65'536, 'z'));
    get(shared_path("big"), 11);
    ASSERT_TRUE(next_chunk());
    (void)dispatch(R"({"t":"get_cancel","id":11})");
    EXPECT_TRUE(session_->files.downloads.empty());
    std::size_t chunks = 1;
    // Taking chunks makes room in the channel, so a task that waits for room can go on and notice
    // the cancel. None of them may be marked last, or the viewer would take the cut file for a
    // whole one.
    for (int i = 0; i < 20'000 && lines().back() != "Ann canceled downloading big"; ++i) {
        auto got = events_rx_->try_recv();
        if (got.status == common::QueueStatus::Item) {
            ++chunks;
            EXPECT_FALSE(got.item->last);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(lines().back(), "Ann canceled downloading big");
    EXPECT_LE(chunks, 6u);
    EXPECT_TRUE(nothing_queued());
    EXPECT_FALSE(session_views()[0].transfer);
}

// A viewer that asks again and again without reading: a few downloads run, the rest are refused at once,
// a running id is never taken over, and ended downloads give their places back.
TEST_F(FileRequestsTest, DownloadsUnderWayAreCappedPerSession) {
    open_session();
    write_shared("big", std::string(10 * 65'536, 'z'));
    write_shared("empty", "");
    // The test keeps its own pointers, because a cancel removes the entry from the session's map
    // and the map goes away with the session.
    std::vector<std::shared_ptr<DownloadFlags>> flags;
    // Nobody reads the channel meanwhile, so none of these ten-chunk downloads can finish and all
    // the places stay taken.
    for (std::uint64_t id = 1; id <= kMaxSessionDownloads; ++id) {
        get(shared_path("big"), id);
        flags.push_back(session_->files.downloads.at(id));
    }
    get(shared_path("big"), 99);
    EXPECT_EQ(next_message(),
              R"({"id":99,"msg":"too many downloads at once; try again when one has finished","t":"get_err"})");
    get(shared_path("empty"), 2);
    // The cap is reached here as well, yet the answer is about the id, so the id is checked first.
    EXPECT_EQ(next_message(), R"({"id":2,"msg":"a download with this id is already under way","t":"get_err"})");
    EXPECT_EQ(session_->files.downloads.at(2), flags[1]);
    EXPECT_EQ(session_->files.downloads.size(), kMaxSessionDownloads);

    // A canceled download holds its place until its task has ended.
    (void)dispatch(R"({"t":"get_cancel","id":2})");
    EXPECT_TRUE(flags[1]->cancel.load());
    EXPECT_TRUE(wait_until(
        [&] {
            (void)events_rx_->try_recv();
            return flags[1]->ended.load();
        },
        std::chrono::seconds(20)));
    get(shared_path("empty"), 5);
    // No refusal means the place is free again. Id 5 must not be among those started above, so a
    // cap of five or more would need another id here.
    EXPECT_TRUE(nothing_queued());

    // The session's end stops every download it started, also those waiting for room in the channel.
    flags.push_back(session_->files.downloads.at(5));
    // The receiver is dropped right after the session, so no task can get to its end by having its
    // chunks taken; each has to stop by itself.
    session_.reset();
    events_rx_.reset();
    for (const auto& f : flags) {
        EXPECT_TRUE(wait_until([&] { return f->ended.load(); }, std::chrono::seconds(20)));
    }
}

TEST_F(FileRequestsTest, EndedDownloadsGiveTheirPlacesBack) {
    open_session();
    write_shared("empty", "");
    // Three rounds start three times as many downloads as the cap allows at once, with ids from 1,
    // 11 and 21. A place that was not given back would show as a missing chunk.
    for (std::uint64_t round = 0; round < 3; ++round) {
        for (std::uint64_t i = 1; i <= kMaxSessionDownloads; ++i) get(shared_path("empty"), round * 10 + i);
        for (std::uint64_t i = 1; i <= kMaxSessionDownloads; ++i) ASSERT_TRUE(next_chunk());
        // A chunk can arrive before its task has given the place back, so the next round waits
        // until the count is zero.
        EXPECT_TRUE(
            wait_until([&] { return session_->files.downloads_running->load() == 0; }, std::chrono::seconds(20)));
    }
    // A finished id may be used again.
    get(shared_path("empty"), 1);
    EXPECT_TRUE(next_chunk());
    EXPECT_TRUE(nothing_queued());
}

// Listings wait on the blocking pool here, so the ones beyond the cap are refused while the first are
// still under way.
TEST_F(FileRequestsTest, ListingsUnderWayAreCappedPerSession) {
    auto pool = std::make_shared<boost::asio::thread_pool>(1);
    std::promise<void> release;
    // This job occupies the pool's only thread until the promise is set, so the listings queue up
    // behind it.
    boost::asio::post(*pool, [held = release.get_future().share()] { held.wait(); });
    context_ = std::make_shared<const HostContext>(HostContext{.questions = context_->questions, .tasks = context_->tasks, .blocking = pool});
    open_session();
    for (std::size_t i = 0; i < kMaxSessionListings; ++i) EXPECT_EQ(dispatch(R"({"t":"ls","path":""})"), "");
    EXPECT_EQ(dispatch(R"({"t":"ls","path":""})"), "");
    // The refusal is the first message although its request came last, as it does not need the
    // blocked pool.
    EXPECT_EQ(next_message(), R"({"error":"too many folder listings at once; wait for the ones asked for","t":"ls"})");
    // The refused listing is not counted, so the count stays at the cap.
    EXPECT_EQ(session_->files.listings->load(), kMaxSessionListings);
    release.set_value();
    for (std::size_t i = 0; i < kMaxSessionListings; ++i) {
        EXPECT_NE(next_message().find(R"("level":"shared")"), std::string::npos);
    }
    EXPECT_TRUE(wait_until([&] { return session_->files.listings->load() == 0; }, std::chrono::seconds(20)));
    EXPECT_NE(ls("").find(R"("level":"shared")"), std::string::npos);
    // join waits for the posted work, so it would not return if the promise had not been set
    // before.
    pool->join();
}

TEST_F(FileRequestsTest, DownloadRefusals) {
    // The second argument opens a session without support for downloads. The file "x" does not
    // exist, but the refusal comes before that could matter.
    open_session(AccessClass::Ordinary, false);
    get(shared_path("x"), 2);
    EXPECT_EQ(next_message(), R"({"id":2,"msg":"downloads are not supported here","t":"get_err"})");
    session_.reset();
    open_session();
    std::filesystem::create_directories(shared_ / "dir");
    get(shared_path("dir"), 3);
    EXPECT_EQ(next_message(), R"({"id":3,"msg":"only files can be downloaded","t":"get_err"})");
    get(shared_path("missing"), 4);
    EXPECT_EQ(next_message(), R"({"id":4,"msg":"cannot open )" + shared_path("missing") +
                                  R"(: No such file or directory","t":"get_err"})");
}

TEST_F(FileRequestsTest, FileThatGrowsStopsAtItsAnnouncedSize) {
    open_session();
    // 8 * 65,536 + 100 = 524,388 bytes, which makes nine chunks with 100 bytes in the last.
    const std::uint64_t size = 8 * 65'536 + 100;
    write_shared("grows", std::string(size, 'g'));
    get(shared_path("grows"), 12);
    auto first = next_chunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->total, size);
    // With one chunk taken the task has read at most six of the nine, so the file grows before its
    // old end is reached.
    std::ofstream(shared_ / "grows", std::ios::binary | std::ios::app) << std::string(100'000, 'h');
    std::uint64_t received = first->data.size();
    for (bool last = false; !last;) {
        auto c = next_chunk();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->offset, received);
        received += c->data.size();
        last = c->last;
    }
    EXPECT_EQ(received, size);
}

TEST_F(FileRequestsTest, FileThatShrinksEndsWithAnError) {
    open_session();
    write_shared("shrinks", std::string(8 * 65'536, 's'));
    get(shared_path("shrinks"), 13);
    ASSERT_TRUE(next_chunk());
    // Only the first chunk's bytes remain. At most six of the eight chunks have been read by now,
    // so the task is bound to meet the early end.
    std::filesystem::resize_file(shared_ / "shrinks", 65'536);
    std::string error;
    // The error arrives on another channel than the chunks. Chunks are taken as well, to make room
    // for the task to go on reading, and the loop sleeps only when both channels are empty.
    for (int i = 0; i < 20'000 && error.empty(); ++i) {
        auto m = out_rx_->try_recv();
        if (m.status == common::QueueStatus::Item) {
            error = *m.item;
        } else if (events_rx_->try_recv().status != common::QueueStatus::Item) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(error, R"({"id":13,"msg":"shrinks got shorter while reading","t":"get_err"})");
}

// The grant matters only for a trusted viewer: an ordinary one stays at Shared even with Allowed,
// and the own device gets All without having been asked.
TEST(FileRequestLevels, FromTheAccessClassAndTheGrant) {
    EXPECT_EQ(granted_level(AccessClass::Trusted, FileGrantValue::Asking), FileAccessLevel::Wait);
    EXPECT_EQ(granted_level(AccessClass::Trusted, FileGrantValue::Allowed), FileAccessLevel::Disk);
    EXPECT_EQ(granted_level(AccessClass::Trusted, FileGrantValue::SharedOnly), FileAccessLevel::Shared);
    EXPECT_EQ(granted_level(AccessClass::Ordinary, FileGrantValue::Allowed), FileAccessLevel::Shared);
    EXPECT_EQ(granted_level(AccessClass::OwnDevice, FileGrantValue::NotAsked), FileAccessLevel::All);
}

}  // namespace
}  // namespace qv::testing
