// Uploads through a registered session: replies on its outgoing queue, and clean-up when it ends.
#include <gtest/gtest.h>

#include "host/core/session_uploads.hpp"
#include "host/files/files.hpp"
#include "host/files/uploads.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/test_process.hpp"

#include <nlohmann/json.hpp>

namespace qv::testing {

using namespace qv::host;
namespace {

namespace fs = std::filesystem;

class SessionUploadTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        inbox_ = fs::canonical(dir_.path()) / "inbox";
        setenv("QUORVANE_DIR", inbox_.c_str(), 1);
    }
    static std::vector<nlohmann::json> replies(TestSession& s) {
        std::vector<nlohmann::json> out;
        for (auto r = s.outgoing.try_recv(); r.status == common::QueueStatus::Item; r = s.outgoing.try_recv()) {
            out.push_back(nlohmann::json::parse(*r.item));
        }
        return out;
    }
    static common::FileChunk chunk(std::uint64_t id, std::uint64_t offset, std::string data, std::uint64_t total) {
        return {id, "notes.txt", offset, total, common::Bytes(data.begin(), data.end()), offset + data.size() == total};
    }
    TempDir dir_;
    fs::path inbox_;
};

TEST_F(SessionUploadTest, FileArrivesAndUnfinishedOnesGoWithTheSession) {
    auto ann = make_session(AccessClass::Ordinary, "app ann (local network)");
    receive_file_chunk(ann.session, chunk(1, 0, "hello", 5));
    auto got = replies(ann);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0],
              nlohmann::json(
                  {{"t", "file_done"}, {"id", 1}, {"name", "notes.txt"}, {"path", (inbox_ / "notes.txt").string()}}));
    {
        auto bob = make_session(AccessClass::Ordinary, "app bob (local network)");
        receive_file_chunk(bob.session, chunk(2, 0, "half", 8));
        // Bob's transfer is unknown to ann's chunks.
        receive_file_chunk(ann.session, chunk(2, 4, "more", 8));
        EXPECT_EQ(replies(ann)[0]["msg"], "transfer did not start with the first chunk");
    }
    EXPECT_EQ(lines().back(), "app bob (local network): notes.txt was not complete and was deleted");
    EXPECT_FALSE(cancel_upload(2).has_value());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(inbox_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});

    set_session_permissions(ann.session.registration.id, PermissionSet{true, true, false, true});
    receive_file_chunk(ann.session, chunk(3, 0, "x", 1));
    EXPECT_EQ(replies(ann)[0]["msg"], "file transfer is turned off on the remote computer");
}

// A refused chunk makes the session forget its transfer, which stays open in the table; eight of them
// used to keep every other viewer's uploads out for ten minutes after the viewer had gone.
TEST_F(SessionUploadTest, TransfersAViewerForgotGoWithItsSession) {
    {
        auto mallory = make_session(AccessClass::Ordinary, "app mallory (local network)");
        for (std::uint64_t id = 1; id <= kMaxTransfers; ++id) {
            receive_file_chunk(mallory.session, chunk(id, 0, "half", 8));
            receive_file_chunk(mallory.session, chunk(id, 5, "bad", 8));
        }
        auto got = replies(mallory);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back()["msg"], "file chunks out of order or total size changed");
        auto bob = make_session(AccessClass::Ordinary, "app bob (local network)");
        receive_file_chunk(bob.session, chunk(20, 0, "x", 1));
        EXPECT_EQ(replies(bob)[0]["msg"], "too many concurrent file transfers");
    }
    std::size_t deleted = 0;
    for (const auto& l : lines())
        deleted += l == "app mallory (local network): notes.txt was not complete and was deleted";
    EXPECT_EQ(deleted, kMaxTransfers);
    EXPECT_TRUE(fs::is_empty(inbox_));
    auto carol = make_session(AccessClass::Ordinary, "app carol (local network)");
    receive_file_chunk(carol.session, chunk(21, 0, "x", 1));
    EXPECT_EQ(replies(carol)[0]["t"], "file_done");
}

TEST_F(SessionUploadTest, TrustedViewerWaitsForTheAnswer) {
    auto viewer = make_session(AccessClass::Trusted);
    receive_file_chunk(viewer.session, chunk(1, 0, "x", 1));
    // The first chunk asks the question, as a listing would, and is itself refused. Nobody answers at a
    // terminal here: the question settles on the shared folder and says so, at once or a little later,
    // but never ahead of the refusal.
    std::vector<nlohmann::json> got;
    ASSERT_TRUE(wait_until([&] {
        for (auto& r : replies(viewer)) got.push_back(std::move(r));
        return got.size() >= 3;
    }));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["t"], "files_access");
    EXPECT_EQ(got[0]["level"], "wait");
    EXPECT_EQ(got[1]["msg"], "the computer's user is asked to allow file access; send it again once they agree");
    EXPECT_EQ(got[2]["level"], "shared");
    viewer.session.files.grant.store(FileGrantValue::Allowed);
    receive_file_chunk(viewer.session, chunk(1, 0, "x", 1));
    EXPECT_EQ(replies(viewer)[0]["t"], "file_done");
}

}  // namespace
}  // namespace qv::testing
