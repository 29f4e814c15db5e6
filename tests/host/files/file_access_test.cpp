/*
 * Exercises the rules that decide which host paths a viewer may reach, on a small folder tree
 * built afresh for each test. The set-up makes that tree the one disk root, its inbox the
 * received-files folder and alice the current user. The tests go from the yes-or-no check on a
 * path, through resolving a path at a given access level, to finding and creating the
 * received-files folder. Environment variables are shared by the whole process, so what a test
 * sets has to be undone before the next one runs.
 */
#include <gtest/gtest.h>

#include "host/files/file_access.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/test_process.hpp"

#include <fstream>

namespace qv::testing {

using namespace qv::host;
namespace {

namespace fs = std::filesystem;

class FileAccessTest : public HostFixture {
protected:
    void SetUp() override {
        // Resolved paths come back with links followed, so the expected paths must start from the
        // canonical root too, even where the temporary folder lies behind a link.
        root_ = fs::canonical(tree_.path());
        state_options_.disk_roots = std::vector<fs::path>{root_};
        HostFixture::SetUp();
        for (const char* d :
             {"etc", "proc", "lib64", "library", "opt", "tmp", "lost+found", "home/alice/docs", "home/bob",
              "home/Alice2", "docs/AppData", "docs/.git", "docs/$trash", "docs/etc", "inbox/sub", "Windows"}) {
            fs::create_directories(root_ / d);
        }
        std::ofstream(root_ / "docs/report.txt") << "x";
        fs::create_symlink(root_ / "docs", root_ / "inbox/out");
        setenv("QUORVANE_DIR", (root_ / "inbox").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QUORVANE_DIR");
        HostFixture::TearDown();
    }

    // Turns success and refusal into one string, so a single comparison covers both the outcome
    // and the exact path or error text.
    std::string resolve_text(const std::string& path, FileAccessLevel level) {
        auto r = resolve_allowed_path(path, level);
        return r ? "ok " + r->string() : r.error().full_text();
    }

    TempDir tree_;
    fs::path root_;
    // Makes home/alice the user's own home. The other two homes are then foreign, including
    // Alice2, which differs by more than its case.
    ScopedEnv user_{"USER", "alice"};
};

TEST_F(FileAccessTest, DiskLevelRefusesSystemFoldersOtherHomesAndHiddenNames) {
    // Three rules meet here: system names directly below a root, homes of other users, and hidden
    // or reserved names at any depth tried. The last row does not exist on disk, so it is judged
    // by its name alone.
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"docs", true},
        {"docs/report.txt", true},
        {"docs/etc", true},  // only directly below the root
        {"Windows", true},
        {"etc", false},
        {"proc", false},
        {"lib64", false},
        {"library", false},
        {"opt", false},
        {"tmp", false},
        {"lost+found", false},
        {"home", true},
        {"home/alice", true},
        {"home/alice/docs", true},
        {"home/bob", false},
        {"home/Alice2", false},
        {"docs/AppData", false},
        {"docs/.git", false},
        {"docs/$trash", false},
        {".missing", false},
    };
    for (const auto& [rel, allowed] : cases) {
        EXPECT_EQ(check_path_allowed(root_ / rel, {root_}), allowed) << rel;
    }
    // With no roots nothing is allowed, even a folder that passes under the right root.
    EXPECT_FALSE(check_path_allowed(root_ / "docs", {}));
    EXPECT_FALSE(check_path_allowed(fs::path("/usr"), {root_}));
    // The real roots: the file system root with its system folders refused.
    EXPECT_TRUE(check_path_allowed(fs::path("/"), {fs::path("/")}));
    EXPECT_FALSE(check_path_allowed(fs::path("/etc/passwd"), {fs::path("/")}));
    EXPECT_FALSE(check_path_allowed(fs::path("/root"), {fs::path("/")}));
    EXPECT_FALSE(check_path_allowed(fs::path("/home/somebody-else"), {fs::path("/")}));
}

TEST_F(FileAccessTest, ResolvingAtEachLevel) {
    const std::string inbox = (root_ / "inbox").string();
    const std::string missing = (root_ / "nope").string();
    // The missing path lies outside the inbox, yet the shared level reports it as missing and not
    // as unshared: existence is settled before permission.
    for (FileAccessLevel level : {FileAccessLevel::Shared, FileAccessLevel::Disk, FileAccessLevel::All}) {
        EXPECT_EQ(resolve_text(missing, level), "cannot open " + missing + ": No such file or directory");
    }
    EXPECT_EQ(resolve_text(inbox, FileAccessLevel::Shared), "ok " + inbox);
    // Dot-dot and doubled slashes are worked out before the check, and the caller gets the tidy
    // path back.
    EXPECT_EQ(resolve_text(inbox + "/sub/..//sub", FileAccessLevel::Shared), "ok " + inbox + "/sub");
    EXPECT_EQ(resolve_text(root_.string(), FileAccessLevel::Shared), root_.string() + " is not shared with you");
    // A link out of the shared folder is judged by where it leads.
    EXPECT_EQ(resolve_text(inbox + "/out", FileAccessLevel::Shared), inbox + "/out is not shared with you");
    // On success the answer is the link's target, not the link.
    EXPECT_EQ(resolve_text(inbox + "/out", FileAccessLevel::Disk), "ok " + (root_ / "docs").string());
    EXPECT_EQ(resolve_text((root_ / "etc").string(), FileAccessLevel::Disk),
              (root_ / "etc").string() + " is not shared with you");
    EXPECT_EQ(resolve_text((root_ / "etc").string(), FileAccessLevel::All), "ok " + (root_ / "etc").string());
}

TEST_F(FileAccessTest, ReceivedFilesFolder) {
    EXPECT_EQ(received_files_dir(), root_ / "inbox");
    setenv("QUORVANE_DIR", (root_ / "new/inbox").c_str(), 1);
    auto made = ensure_received_dir();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, root_ / "new/inbox");
    EXPECT_TRUE(fs::is_directory(root_ / "new/inbox"));

    unsetenv("QUORVANE_DIR");
    EXPECT_EQ(received_files_dir(), home_ / ".config/quorvane/received");
    fs::create_directories(home_ / "Downloads");
    EXPECT_EQ(received_files_dir(), home_ / "Downloads/Quorvane");
    // Removing the folder works because it is still empty: asking for the received-files path
    // names a subfolder of Downloads but does not create it.
    fs::remove(home_ / "Downloads");
    // A plain file called Downloads does not count, so the choice falls back to the configuration
    // folder.
    std::ofstream(home_ / "Downloads") << "a file";
    EXPECT_EQ(received_files_dir(), home_ / ".config/quorvane/received");

    // A file in the place of a parent folder makes creation fail whatever rights the test runs
    // with.
    std::ofstream(root_ / "blocker") << "x";
    setenv("QUORVANE_DIR", (root_ / "blocker/inbox").c_str(), 1);
    auto failed = ensure_received_dir();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "failed to create folder: " + (root_ / "blocker/inbox").string());
}

TEST(FileAccessNames, LevelWordsAndLowerCase) {
    EXPECT_EQ(level_wire_name(FileAccessLevel::Shared), "shared");
    EXPECT_EQ(level_wire_name(FileAccessLevel::Disk), "disk");
    EXPECT_EQ(level_wire_name(FileAccessLevel::All), "all");
    EXPECT_EQ(level_wire_name(FileAccessLevel::Wait), "wait");
    EXPECT_EQ(lower_unicode("ÄppData ΣΑ"), "äppdata σα");
}

}  // namespace
}  // namespace qv::testing
