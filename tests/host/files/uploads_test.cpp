/*
 * Feeds hand-made chunks to the upload receiver through simulated sessions and checks the replies,
 * the log lines and the files in the inbox. A chunk goes from the session to the receiver, which
 * asks the session's callbacks for permission and level and replies through another callback as
 * JSON. Transfer IDs and the limit on open transfers are shared between sessions, while each
 * session also keeps a state of its own. Unfinished data waits in a partial file, and the finished
 * file appears under a free name after the last chunk. Time comes from a clock that the tests move
 * by hand.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/text.hpp"
#include "host/files/uploads.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/test_process.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <span>

namespace qv::testing {

using namespace qv::host;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The declared total, the real data size and the last flag are set independently, so a test can
// build chunks that contradict themselves.
common::FileChunk chunk(std::uint64_t id, std::uint64_t offset, std::uint64_t total, std::size_t size, bool last,
                        std::string name = "report.pdf") {
    common::FileChunk c;
    c.transfer_id = id;
    c.name = std::move(name);
    c.offset = offset;
    c.total = total;
    // Fills the chunk with one letter chosen by its offset: a at 0, e at 4, i at 8. The saved file
    // then shows which chunk landed where.
    c.data.assign(size, static_cast<std::uint8_t>('a' + offset % 26));
    c.last = last;
    return c;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A viewer's session as the receiver sees it, with its replies collected.
struct FakeSession {
    // The callbacks capture this object and the session points at its state, so a FakeSession must
    // stay where it was built and must not be copied or moved.
    explicit FakeSession(std::uint64_t id, std::string label = "app ann (local network)") {
        session.owner = id;
        session.label = std::move(label);
        // Permission and level are read through callbacks at the time of the call, so a test can
        // change the fields between two chunks of one session.
        session.files_on = [this] { return files_on; };
        session.level = [this] { return level; };
        session.send = [this](std::string json) { replies.push_back(nlohmann::json::parse(json)); };
        session.state = &state;
    }
    void receive(common::FileChunk c) { receive_upload_chunk(session, std::move(c)); }
    // Gives an empty string when there is no reply yet or the latest one carries no message.
    std::string last_error() const { return replies.empty() ? "" : replies.back().value("msg", ""); }

    bool files_on = true;
    // No value means that the user is still being asked for access.
    std::optional<FileAccessLevel> level = FileAccessLevel::Shared;
    SessionUploads state;
    UploadSession session;
    std::vector<nlohmann::json> replies;
};

class UploadsTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // The inbox is named but not created; the first accepted upload makes it. A test that
        // needs it earlier has to create it itself.
        inbox_ = fs::canonical(tree_.path()) / "inbox";
        setenv("QUORVANE_DIR", inbox_.c_str(), 1);
        // Replaces the steady clock, so idle time and progress intervals pass when a test adds to
        // clock_ and at no other time.
        steady_clock_ = [this] { return clock_; };
    }
    void TearDown() override {
        unsetenv("QUORVANE_DIR");
        // A limit left in the environment would carry over into later tests.
        unsetenv("QV_MAX_FILE_BYTES");
        HostFixture::TearDown();
    }
    std::vector<std::string> inbox_names() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(inbox_)) out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir tree_;
    fs::path inbox_;
    std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::time_point(10h);
};

TEST_F(UploadsTest, ChunkChecksAndTheirTexts) {
    // The numbers sit just past the bounds: 536870913 is one byte over 512 MiB and 262145 one over
    // 256 KiB. In the overflow row, UINT64_MAX - 2 plus 5 wraps round to 2, which would look well
    // within the total of 100. The last row is sound in itself but has no transfer to continue.
    const struct {
        common::FileChunk c;
        std::string error;
    } cases[] = {
        {chunk(0, 0, 10, 10, true), "invalid transfer ID"},
        {chunk(1, 0, 0, 5, true), "file size out of range: 0"},
        {chunk(1, 0, 536870913, 10, false), "file size out of range: 536870913"},
        {chunk(1, 0, 300000, 262145, false), "file chunk size out of range: 262145"},
        {chunk(1, 0, 10, 0, false), "file chunk size out of range: 0"},
        {chunk(1, UINT64_MAX - 2, 100, 5, false), "file offset overflow"},
        {chunk(1, 0, 10, 11, true), "file chunk exceeds the declared total"},
        {chunk(1, 0, 10, 5, true), "file last-chunk flag does not match the total size"},
        {chunk(1, 0, 10, 10, false), "file last-chunk flag does not match the total size"},
        {chunk(1, 5, 10, 5, true), "transfer did not start with the first chunk"},
    };
    // One session takes all the rows, and most of them use ID 1, so a refused chunk must not leave
    // a transfer behind that changes the next answer.
    FakeSession s(1);
    for (const auto& [c, error] : cases) {
        s.receive(c);
        ASSERT_FALSE(s.replies.empty());
        EXPECT_EQ(s.replies.back()["t"], "file_err");
        EXPECT_EQ(s.last_error(), error);
    }
    // The first chunk announces itself before it fails.
    const auto l = lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], "Receiving report.pdf (10 B) from app ann (local network)\u2026");
    EXPECT_EQ(l[1], "Receiving report.pdf failed: invalid transfer ID");
    EXPECT_TRUE(s.state.uploads.empty());
}

TEST_F(UploadsTest, ChunksInOrderMakeTheFileAndOutOfOrderChunksWait) {
    FakeSession s(1);
    s.receive(chunk(7, 0, 12, 4, false));
    s.receive(chunk(7, 8, 12, 4, true));  // out of order: refused, the transfer stays
    EXPECT_EQ(s.last_error(), "file chunks out of order or total size changed");
    // The refused chunk did not move the expected offset, which is still 4. This chunk brings it
    // to 8, and the chunk refused before now fits.
    s.receive(chunk(7, 4, 12, 4, false));
    s.receive(chunk(7, 8, 12, 4, true));
    const auto& done = s.replies.back();
    EXPECT_EQ(done["t"], "file_done");
    EXPECT_EQ(done["name"], "report.pdf");
    EXPECT_EQ(done["path"], (inbox_ / "report.pdf").string());
    EXPECT_EQ(read_file(inbox_ / "report.pdf"), "aaaaeeeeiiii");
    // The finished file is alone in the inbox, so no partial file stayed beside it.
    EXPECT_EQ(inbox_names(), std::vector<std::string>{"report.pdf"});
    EXPECT_EQ(lines().back(), "Received report.pdf from app ann (local network): " + (inbox_ / "report.pdf").string());

    // An empty file is one chunk.
    s.receive(chunk(8, 0, 0, 0, true, "empty.txt"));
    EXPECT_EQ(s.replies.back()["t"], "file_done");
    // A total of 0 is accepted when the chunk has no data; the table above refuses it with 5
    // bytes.
    EXPECT_EQ(fs::file_size(inbox_ / "empty.txt"), 0u);
}

TEST_F(UploadsTest, FinishedFilesNeverReplaceExistingOnes) {
    fs::create_directories(inbox_);
    std::ofstream(inbox_ / "report.pdf") << "old";
    std::ofstream(inbox_ / "report (1).pdf") << "old1";
    fs::create_symlink(inbox_ / "nowhere", inbox_ / "report (2).pdf");  // a dangling link is taken too
    FakeSession s(1);
    s.receive(chunk(1, 0, 3, 3, true));
    // The plain name, (1) and (2) are taken, so the file becomes (3). The link counts although its
    // target does not exist, which a test that follows links would miss.
    EXPECT_EQ(s.replies.back()["path"], (inbox_ / "report (3).pdf").string());
    EXPECT_EQ(read_file(inbox_ / "report.pdf"), "old");
    // The leading dot is dropped, so an upload cannot create a hidden file. The second copy gets
    // its number at the end, as the name has no extension.
    s.receive(chunk(2, 0, 3, 3, true, ".bashrc"));
    s.receive(chunk(3, 0, 3, 3, true, ".bashrc"));
    EXPECT_TRUE(fs::exists(inbox_ / "bashrc"));
    EXPECT_TRUE(fs::exists(inbox_ / "bashrc (1)"));
}

TEST_F(UploadsTest, TransfersBelongToTheSessionThatStartedThem) {
    FakeSession ann(1), bob(2, "app bob (local network)");
    ann.receive(chunk(5, 0, 8, 4, false));
    // Bob continues with the right ID, offset and total, but the transfer is Ann's, so for him it
    // was never started.
    bob.receive(chunk(5, 4, 8, 4, true));
    EXPECT_EQ(bob.last_error(), "transfer did not start with the first chunk");
    // A first chunk from Bob fails differently: IDs are unique across sessions, and Ann's transfer
    // still holds 5.
    bob.receive(chunk(5, 0, 8, 4, false));
    EXPECT_EQ(bob.last_error(), "transfer ID already in use");
    // Cancelling takes the owner and the transfer ID. Owner 2 does not hold transfer 5, so nothing
    // is cancelled and Ann can finish below.
    EXPECT_FALSE(cancel_upload(2, 5).has_value());
    ann.receive(chunk(5, 4, 8, 4, true));
    EXPECT_EQ(ann.replies.back()["t"], "file_done");
}

TEST_F(UploadsTest, LimitsOfTransfersSizesAndIdleSweep) {
    FakeSession s(1);
    // Exactly the largest total at the shared level and exactly the largest chunk. Silence means
    // acceptance, since refusals are answered.
    s.receive(chunk(100, 0, 536870912, 262144, false));
    EXPECT_TRUE(s.replies.empty());
    s.level = FileAccessLevel::Disk;
    // Beyond the shared level the limit is 64 GiB, and this total meets it exactly.
    s.receive(chunk(101, 0, 68719476736, 10, false));
    EXPECT_TRUE(s.replies.empty());
    // IDs 102 to 107 add six transfers to the two already open. That makes eight, so the next one
    // is refused.
    for (std::uint64_t id = 102; id < 108; ++id) s.receive(chunk(id, 0, 100, 10, false));
    EXPECT_TRUE(s.replies.empty());
    s.receive(chunk(200, 0, 100, 10, false));
    EXPECT_EQ(s.last_error(), "too many concurrent file transfers");
    // Idle transfers are swept by the next chunk that reaches the table.
    clock_ += 601s;
    // The same chunk that was refused as one too many is now accepted without a reply, which shows
    // that the idle transfers gave up their places.
    const std::size_t replies = s.replies.size();
    s.receive(chunk(200, 0, 100, 10, false));
    EXPECT_EQ(s.replies.size(), replies);
    EXPECT_EQ(inbox_names().size(), 1u);  // only the new partial file is left
}

TEST_F(UploadsTest, MaxFileBytesFromTheEnvironment) {
    // A value counts when all of it is a positive number that fits 64 bits, with a plus sign
    // allowed. Otherwise the default of 512 MiB applies: 2^64 - 1 is taken as it stands, while
    // 2^64 falls back.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"0", 536870912},
        {" 100", 536870912},
        {"-5", 536870912},
        {"+100", 100},
        {"100", 100},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 536870912},
        {"", 536870912},
        {"1e3", 536870912},
    };
    for (const auto& [value, expected] : cases) {
        setenv("QV_MAX_FILE_BYTES", value, 1);
        EXPECT_EQ(max_file_bytes(), expected) << value;
    }
    setenv("QV_MAX_FILE_BYTES", "100", 1);
    // The variable sets the limit at the shared level; full access keeps its 64 GiB.
    EXPECT_EQ(upload_limit(FileAccessLevel::Shared), 100u);
    EXPECT_EQ(upload_limit(FileAccessLevel::All), 68719476736u);
}

// 91 characters of three bytes each: the file used to arrive whole and then fail its rename with "File
// name too long", leaving its hidden partial file behind on every try.
TEST_F(UploadsTest, LongNamesInAnyScriptAreSavedAndLeaveNoPartialFile) {
    std::string name;
    // 91 characters of three bytes are 273 bytes, already past the 255 that common file systems
    // allow for a name.
    for (int i = 0; i < 91; ++i) name += "\u6587";
    FakeSession s(1);
    // The same name three times over, so the shortened name must also leave room for the number
    // that keeps the copies apart.
    for (std::uint64_t id = 1; id <= 3; ++id) {
        s.receive(chunk(id, 0, 6, 3, false, name + ".txt"));
        s.receive(chunk(id, 3, 6, 3, true, name + ".txt"));
        ASSERT_EQ(s.replies.back()["t"], "file_done") << s.last_error();
    }
    const std::string saved = sanitize_file_name(name + ".txt");
    const std::string stem = saved.substr(0, saved.size() - 4);
    // The numbered copies sort first because a space comes before a dot.
    EXPECT_EQ(inbox_names(), (std::vector<std::string>{stem + " (1).txt", stem + " (2).txt", saved}));
    EXPECT_EQ(read_file(inbox_ / saved), "aaaddd");
}

TEST_F(UploadsTest, StartUpSweepTakesOnlyPartialFilesNobodyHolds) {
    FakeSession s(1);
    s.receive(chunk(5, 0, 10, 4, false));  // a transfer in progress holds its partial file
    std::vector<std::string> live = inbox_names();
    ASSERT_EQ(live.size(), 1u);
    // The sweep matches a strict pattern: the prefix with its dot, digits, a dash, eight
    // lower-case hex digits and the ending. Each name in the second list breaks it in one place,
    // such as upper-case digits or a further ending.
    const char* stale[] = {".qv-1765960000000-0a1b2c3d.part", ".qv-0-ffffffff.part"};
    const char* others[] = {".qv-notes.part", ".qv-12-0A1B2C3D.part", "qv-12-0a1b2c3d.part",
                            ".qv-12-0a1b2c3d.part.txt"};
    for (auto names : {std::span<const char* const>(stale), std::span<const char* const>(others)}) {
        for (const char* n : names) std::ofstream(inbox_ / n) << "left over";
    }
    // A folder whose name fits the pattern must stay, since the sweep removes files.
    fs::create_directory(inbox_ / ".qv-7-00000000.part");
    EXPECT_EQ(sweep_partial_files(inbox_), 2u);
    for (const char* n : stale) EXPECT_FALSE(fs::exists(inbox_ / n)) << n;
    for (const char* n : others) EXPECT_TRUE(fs::exists(inbox_ / n)) << n;
    EXPECT_TRUE(fs::exists(inbox_ / live[0]));
    EXPECT_TRUE(fs::is_directory(inbox_ / ".qv-7-00000000.part"));
    // The transfer can still be completed, so the sweep left its partial file usable and not
    // merely present.
    s.receive(chunk(5, 4, 10, 6, true));
    EXPECT_EQ(s.replies.back()["t"], "file_done");
    // A folder that does not exist counts as nothing to sweep, not as an error.
    EXPECT_EQ(sweep_partial_files(inbox_ / "absent"), 0u);
}

TEST_F(UploadsTest, NamesAndSizesAsShown) {
    // Slash and backslash both separate folders, and what follows the last one is kept. Characters
    // such as the colon become underscores, dots and blanks at the start go, and a name with
    // nothing left becomes "file".
    const std::pair<std::string, std::string> names[] = {
        {"../../evil\\a:b?.txt", "a_b_.txt"},
        {". . ..", "file"},
        {"", "file"},
        {"  .hidden  ", "hidden"},
        {"Ünïcødé 名前 (1)+,-_.txt", "Ünïcødé 名前 (1)+,-_.txt"},
        {std::string(200, 'x'), std::string(128, 'x')},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(sanitize_file_name(in), out) << in;
    // 128 characters of three bytes each would not fit a file system's 255 bytes: cut at a character,
    // keeping a short extension, so that " (xxxxxxxx)" still fits after it.
    std::string cjk;
    for (int i = 0; i < 130; ++i) cjk += "\u540d";
    // The suffix takes 11 of the 255 bytes, which leaves 244. 81 characters are 243 bytes, and 80
    // with .pdf fill it exactly. The long part after "a." is not kept as an extension: 2 + 240
    // bytes fit, and one more character would make 245. The last name has 128 characters in 130
    // bytes and stays whole, because the limit of 128 counts characters.
    const std::pair<std::string, std::string> long_names[] = {
        {cjk, cjk.substr(0, 81 * 3)},
        {cjk.substr(0, 100 * 3) + ".pdf", cjk.substr(0, 80 * 3) + ".pdf"},
        {"a." + cjk, "a." + cjk.substr(0, 80 * 3)},
        {std::string(126, 'x') + "\u00e9\u00e9", std::string(126, 'x') + "\u00e9\u00e9"},
    };
    for (const auto& [in, out] : long_names) {
        const std::string saved = sanitize_file_name(in);
        EXPECT_EQ(saved, out);
        EXPECT_LE(saved.size(), kMaxSavedNameBytes);
        EXPECT_TRUE(common::is_valid_utf8(saved));
    }
    // Kilobytes are cut down to whole numbers, so one byte short of a megabyte shows as 1023 KB
    // and not 1024 KB.
    const std::pair<std::uint64_t, std::string> sizes[] = {
        {0, "0 B"},          {1023, "1023 B"},    {1024, "1 KB"},         {1048575, "1023 KB"},
        {1048576, "1.0 MB"}, {1572864, "1.5 MB"}, {1073741824, "1.0 GB"}, {5368709120, "5.0 GB"},
    };
    for (const auto& [n, text] : sizes) EXPECT_EQ(common::human_size(n), text);
    EXPECT_EQ(upload_display_name(std::string(130, 'y')), std::string(128, 'y'));
}

TEST_F(UploadsTest, PermissionOffWaitingAndSessionEnd) {
    FakeSession s(1);
    s.files_on = false;
    s.receive(chunk(1, 0, 8, 4, false));
    s.receive(chunk(1, 4, 8, 4, true));
    // While the permission is off, later chunks are refused with a reply as well, unlike while the
    // user is being asked.
    ASSERT_EQ(s.replies.size(), 2u);
    EXPECT_EQ(s.last_error(), "file transfer is turned off on the remote computer");
    s.files_on = true;
    s.level = std::nullopt;
    s.receive(chunk(1, 0, 8, 4, false));
    s.receive(chunk(1, 4, 8, 4, true));  // no reply for later chunks while asking
    ASSERT_EQ(s.replies.size(), 3u);
    EXPECT_EQ(s.last_error(), "the computer's user is asked to allow file access; send it again once they agree");
    // Refusals for permission or a pending question come before the transfer is announced, so
    // nothing is logged.
    EXPECT_TRUE(lines().empty());

    s.level = FileAccessLevel::Shared;
    s.receive(chunk(2, 0, 8, 4, false, "half.bin"));
    ASSERT_EQ(inbox_names().size(), 1u);
    // Ending the session deletes its partial file, here 4 of 8 bytes, and logs the loss under the
    // session's label.
    drop_uploads_of(s.session);
    EXPECT_TRUE(inbox_names().empty());
    EXPECT_EQ(lines().back(), "app ann (local network): half.bin was not complete and was deleted");
}

TEST_F(UploadsTest, ProgressAtMostEveryThirdOfASecondAndPutDirOnlyBeyondShared) {
    FakeSession s(1);
    s.receive(chunk(1, 0, 40, 10, false));
    s.receive(chunk(1, 10, 40, 10, false));
    // No time has passed on the test clock, so the second chunk is stored without a progress
    // message.
    EXPECT_TRUE(s.replies.empty());
    clock_ += 301ms;
    s.receive(chunk(1, 20, 40, 10, false));
    ASSERT_EQ(s.replies.size(), 1u);
    // The count includes the chunk that triggered the message: offset 20 plus 10 bytes.
    EXPECT_EQ(s.replies[0], nlohmann::json({{"t", "file_progress"}, {"id", 1}, {"got", 30}, {"total", 40}}));
    s.receive(chunk(1, 30, 40, 10, true));
    EXPECT_EQ(s.replies.back()["t"], "file_done");

    const fs::path other = fs::canonical(tree_.path());
    // Sets a target folder for transfer 2 alone; the entries are keyed by transfer ID.
    s.state.upload_dirs[2] = other.string();
    s.receive(chunk(2, 0, 1, 1, true, "a.txt"));
    EXPECT_EQ(s.replies.back()["path"], (inbox_ / "a.txt").string());  // ignored at "shared"
    s.level = FileAccessLevel::All;
    s.state.upload_dirs[3] = other.string();
    s.receive(chunk(3, 0, 1, 1, true, "a.txt"));
    EXPECT_EQ(s.replies.back()["path"], (other / "a.txt").string());
    // Both entries are used up, including the one that was ignored at the shared level, so a later
    // transfer with the same ID does not inherit a folder.
    EXPECT_TRUE(s.state.upload_dirs.empty());
}

}  // namespace
}  // namespace qv::testing
