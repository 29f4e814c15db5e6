/*
 * Lists folders and reads files for download at different access levels, against a temporary tree
 * of real files, folders, links and a pipe. Listings are compared by name in order, so sorting and
 * filtering are tested together. A download takes two steps: opening the file, then reading it
 * chunk by chunk at offsets that the caller advances. Both depend on the disk roots and the
 * received-files folder, which the set-up therefore defines before any call.
 */
#include <gtest/gtest.h>

#include "host/files/file_listing.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/test_process.hpp"

#include <sys/stat.h>

#include <fstream>

namespace qv::testing {

using namespace qv::host;
namespace {

namespace fs = std::filesystem;

// Keeps the order of the listing, since the comparisons check the sorting as well as the
// selection.
std::vector<std::string> names(const FolderListing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.name);
    return out;
}

class FileListingTest : public HostFixture {
protected:
    void SetUp() override {
        root_ = fs::canonical(tree_.path());
        state_options_.disk_roots = std::vector<fs::path>{root_};
        HostFixture::SetUp();
        inbox_ = root_ / "inbox";
        for (const char* d : {"inbox/Zeta", "inbox/alpha dir", "etc", "docs/.git", "docs/sub"})
            fs::create_directories(root_ / d);
        for (const char* f :
             {"inbox/Beta", "inbox/alpha", "inbox/Alpha2", "inbox/.hidden", "inbox/$tmp", "docs/a.txt"}) {
            // Five bytes in each file, which is the size the entries are expected to show.
            std::ofstream(root_ / f) << "12345";
        }
        fs::create_directory_symlink(root_ / "docs", inbox_ / "link");
        setenv("QUORVANE_DIR", inbox_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QUORVANE_DIR");
        HostFixture::TearDown();
    }
    TempDir tree_;
    fs::path root_, inbox_;
};

TEST_F(FileListingTest, SharedLevelListsTheReceivedFolderSortedAndFiltered) {
    // A blank path means the top of the level, which at the shared level is the received-files
    // folder. It has no parent, so a viewer is offered no way up from it.
    auto top = list_directory("  ", FileAccessLevel::Shared);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->path, inbox_.string());
    EXPECT_FALSE(top->parent.has_value());
    // Folders come first, then files, both sorted without regard to case: Zeta stands before alpha
    // because it is a folder, and Alpha2 before Beta. The names starting with a dot or a dollar
    // sign are left out.
    EXPECT_EQ(names(*top), (std::vector<std::string>{"alpha dir", "Zeta", "alpha", "Alpha2", "Beta", "link"}));
    EXPECT_EQ(top->entries[0], (ListEntry{"alpha dir", true, 0}));
    EXPECT_EQ(top->entries[2], (ListEntry{"alpha", false, 5}));
    EXPECT_EQ(top->entries[5], (ListEntry{"link", false, 0}));  // a link is no folder

    auto sub = list_directory((inbox_ / "Zeta").string(), FileAccessLevel::Shared);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->parent, inbox_.string());
    auto outside = list_directory(root_.string(), FileAccessLevel::Shared);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().full_text(), root_.string() + " is not shared with you");
    auto file = list_directory((inbox_ / "Beta").string(), FileAccessLevel::Shared);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().full_text(), (inbox_ / "Beta").string() + " is not a folder");
    auto missing = list_directory((inbox_ / "nope").string(), FileAccessLevel::Shared);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full_text(), "cannot open " + (inbox_ / "nope").string() + ": No such file or directory");
}

TEST_F(FileListingTest, DiskAndAllLevels) {
    // At disk level the top is not a real folder but the list of roots, with an empty path of its
    // own and full paths as entry names.
    auto roots = list_directory("", FileAccessLevel::Disk);
    ASSERT_TRUE(roots);
    EXPECT_EQ(roots->path, "");
    EXPECT_FALSE(roots->parent.has_value());
    EXPECT_EQ(roots->entries, (std::vector<ListEntry>{{root_.string(), true, 0}}));

    auto at_root = list_directory(root_.string(), FileAccessLevel::Disk);
    ASSERT_TRUE(at_root);
    // An empty parent leads back from a root to the list of roots, unlike a missing parent, which
    // ends the way up.
    EXPECT_EQ(at_root->parent, "");
    EXPECT_EQ(names(*at_root), (std::vector<std::string>{"docs", "inbox"}));  // etc is refused
    auto docs = list_directory((root_ / "docs").string(), FileAccessLevel::Disk);
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->parent, root_.string());
    EXPECT_EQ(names(*docs), (std::vector<std::string>{"sub", "a.txt"}));
    EXPECT_EQ(level_wire_name(docs->level), "disk");

    auto everything = list_directory((root_ / "docs").string(), FileAccessLevel::All);
    ASSERT_TRUE(everything);
    // At the level for everything the hidden folder shows up as well; its dot sorts before the
    // letters.
    EXPECT_EQ(names(*everything), (std::vector<std::string>{".git", "sub", "a.txt"}));
    auto all_top = list_directory("", FileAccessLevel::All);
    ASSERT_TRUE(all_top);
    EXPECT_EQ(all_top->entries, (std::vector<ListEntry>{{"/", true, 0}}));
    auto slash = list_directory("/", FileAccessLevel::All);
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->parent, "");
}

TEST_F(FileListingTest, AtMostTwoThousandEntries) {
    const fs::path big = inbox_ / "big";
    fs::create_directory(big);
    // Each temporary stream creates an empty file and closes it at once, so 2500 files do not use
    // up the open-file limit.
    for (int i = 0; i < 2500; ++i) std::ofstream(big / ("f" + std::to_string(i)));
    auto listed = list_directory(big.string(), FileAccessLevel::Shared);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->entries.size(), kMaxListEntries);
    // A plain comparison is enough here, as the names are a lower-case f and digits.
    EXPECT_TRUE(std::is_sorted(listed->entries.begin(), listed->entries.end(),
                               [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; }));
}

TEST_F(FileListingTest, DownloadsInChunks) {
    std::string content(150000, 'x');
    // The alphabet repeats every 26 bytes, which does not divide the chunk size: 65536 leaves a
    // remainder of 16, so the second chunk begins with q. A repeated or swapped chunk would
    // therefore change the joined content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    std::ofstream(inbox_ / "big.bin", std::ios::binary) << content;
    auto opened = send_file_download((inbox_ / "big.bin").string(), FileAccessLevel::Shared);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), content.size());
    EXPECT_EQ(opened->name(), "big.bin");
    EXPECT_EQ(opened->display(), (inbox_ / "big.bin").string());
    std::string got;
    std::vector<std::size_t> sizes;
    // The reader is told where to read each time. The offset grows by the bytes received, and the
    // loop ends on the last flag, not on a size the test worked out.
    for (std::uint64_t offset = 0;;) {
        auto c = opened->read_chunk(9, offset);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->transfer_id, 9u);
        EXPECT_EQ(c->offset, offset);
        EXPECT_EQ(c->total, content.size());
        sizes.push_back(c->data.size());
        got.append(c->data.begin(), c->data.end());
        offset += c->data.size();
        if (c->last) break;
    }
    // Two full chunks reach 131072, which leaves 18928 bytes for the third.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 150000 - 131072}));
    EXPECT_EQ(got, content);

    std::ofstream(inbox_ / "empty");
    auto empty = send_file_download((inbox_ / "empty").string(), FileAccessLevel::Shared);
    ASSERT_TRUE(empty);
    // An empty file still yields one chunk, without data but marked last, so the receiving side
    // learns that the file is complete.
    auto only = empty->read_chunk(1, 0);
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->data.empty());
    EXPECT_TRUE(only->last);

    // A file that shrinks after opening.
    std::ofstream(inbox_ / "shrinks") << "123456";
    auto shrinking = send_file_download((inbox_ / "shrinks").string(), FileAccessLevel::Shared);
    ASSERT_TRUE(shrinking);
    // The size was taken as 6 bytes at opening. With nothing left to read, the chunk must fail
    // instead of passing for a finished file.
    fs::resize_file(inbox_ / "shrinks", 0);
    auto short_read = shrinking->read_chunk(1, 0);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().full_text(), "shrinks got shorter while reading");
}

TEST_F(FileListingTest, DownloadRefusals) {
    // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
    // download that simply opened it would hang the test.
    ASSERT_EQ(mkfifo((inbox_ / "pipe").c_str(), 0600), 0);
    const std::pair<fs::path, std::string> cases[] = {
        {inbox_ / "Zeta", "only files can be downloaded"},
        {inbox_ / "pipe", "only files can be downloaded"},
        {fs::path("/dev/null"), "/dev/null is not shared with you"},
        {inbox_ / "link/a.txt", (inbox_ / "link/a.txt").string() + " is not shared with you"},
        {inbox_ / "nope", "cannot open " + (inbox_ / "nope").string() + ": No such file or directory"},
    };
    for (const auto& [path, error] : cases) {
        auto r = send_file_download(path.string(), FileAccessLevel::Shared);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().full_text(), error);
    }
    // The same device gets another answer than in the table above. There the access level refuses
    // it first; here access is granted, and the kind of file is what rules it out.
    auto device = send_file_download("/dev/null", FileAccessLevel::All);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().full_text(), "only files can be downloaded");
    // The link leads to docs, which is inside the disk root, so what the shared level refused is
    // allowed here.
    EXPECT_TRUE(send_file_download((inbox_ / "link/a.txt").string(), FileAccessLevel::Disk));
}

}  // namespace
}  // namespace qv::testing
