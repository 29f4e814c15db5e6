// The files panel: the access level, the folder browser with its waits, downloads with their cancel, the
// finished uploads, the open-file dialog that starts an upload, the file manager and the panel's width.
#include "tests/support/viewer_frame_fixture.hpp"

#include <thread>

#include "app/viewer/file_dialog.hpp"
#include "app/viewer/files_panel.hpp"
#include "host/files/uploads.hpp"
#include "tests/support/fake_desktop_programs.hpp"
#include "tests/support/scoped_env.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using app::gui::Rgba;
using Strings = std::vector<std::string>;

TEST(FilesLevel, ColoursLabelsAndExplanations) {
    struct Case {
        const char* level;
        Rgba colour;
        const char* label;
        std::optional<std::string> explanation;
    };
    // Only the shared level puts the folder name into its explanation. An unknown level and an
    // empty one both fall back to grey, a neutral label and no explanation.
    const Case cases[] = {
        {"shared", {91, 132, 255}, "Shared folder only", "That computer shares one folder with you: Public"},
        {"all", {47, 191, 113}, "Everything (your device)", "All folders and disks of that computer."},
        {"disk", {47, 191, 113}, "Its folders and disks", "System folders and hidden files stay hidden."},
        {"wait", {245, 165, 36}, "Waiting for approval", "The computer's user is asked to let you use its files."},
        {"off", {229, 72, 77}, "File transfer is off", "The computer's user turned file transfer off."},
        {"someday", {142, 148, 162}, "Files", std::nullopt},
        {"", {142, 148, 162}, "Files", std::nullopt},
    };
    for (const Case& c : cases) {
        const app::LevelLook look = app::files_level_look(c.level, "Public");
        EXPECT_EQ(look.colour, c.colour) << c.level;
        EXPECT_EQ(look.label, c.label) << c.level;
        EXPECT_EQ(look.explanation, c.explanation) << c.level;
    }
    // Sending acts at every level but "off" and "wait", and never while an upload runs.
    EXPECT_TRUE(app::can_send_files("shared", false));
    // A level this viewer doesn't know still allows sending; just the two named levels block it.
    EXPECT_TRUE(app::can_send_files("someday", false));
    EXPECT_FALSE(app::can_send_files("wait", false));
    EXPECT_FALSE(app::can_send_files("off", false));
    EXPECT_FALSE(app::can_send_files("all", true));
}

TEST(FilesPaths, JoinsDestinationAndWaiting) {
    EXPECT_EQ(app::join_remote_path("/home/ann", "a.txt"), "/home/ann/a.txt");
    // A slash already at the end isn't doubled.
    EXPECT_EQ(app::join_remote_path("/home/ann/", "a.txt"), "/home/ann/a.txt");
    // With an empty base, as at the top where drives are listed, the name is itself the full path.
    EXPECT_EQ(app::join_remote_path("", "C:\\"), "C:\\");
    EXPECT_EQ(app::join_remote_path("", "/"), "/");
    // A name that is already absolute replaces the base instead of being added to it.
    EXPECT_EQ(app::join_remote_path("/home/ann", "/etc"), "/etc");

    app::RemoteListing listing{"/data", {}, std::nullopt, std::nullopt};
    EXPECT_EQ(app::upload_destination(&listing, "all"), "/data");
    EXPECT_EQ(app::upload_destination(&listing, "disk"), "/data");
    // At the shared level the listed path is ignored. Without a destination the sender queues no
    // put_dir message.
    EXPECT_EQ(app::upload_destination(&listing, "shared"), std::nullopt);
    EXPECT_EQ(app::upload_destination(nullptr, "all"), std::nullopt);
    listing.path.clear();
    // An empty path is the top level, which is no folder a file could be put in.
    EXPECT_EQ(app::upload_destination(&listing, "all"), std::nullopt);

    const auto t0 = app::Clock::now();
    EXPECT_FALSE(app::listing_waiting(std::nullopt, t0));
    // The wait covers 10 s without its end: 9,999 ms still counts, 10 s exactly doesn't.
    EXPECT_TRUE(app::listing_waiting(t0, t0 + 9999ms));
    EXPECT_FALSE(app::listing_waiting(t0, t0 + 10s));
    EXPECT_TRUE(app::listing_waiting(t0 + 1s, t0)) << "an instant after now";
}

// Draws whole viewer frames through h and looks up what was drawn by its text. sent() hands over
// what was queued since its last call, so a bare sent() in a test throws away earlier messages
// before the step under test.
class FilesPanel : public ViewerFrame {
protected:
    void SetUp() override {
        ViewerFrame::SetUp();
        // Points the folder for received files below root_, so that downloads and the Open folder
        // button stay within the test's own directory.
        quorvane_dir_.emplace("QUORVANE_DIR", (root_ / "received").string());
        app.files_panel_open = true;
        state()->files_level = "all";
    }
    void TearDown() override {
        // An open dialog has a running process; it ends here, before the base fixture is taken
        // down.
        app.file_dialog.reset();
        ViewerFrame::TearDown();
    }
    void list(std::vector<app::RemoteFileEntry> entries, std::string path = "/home/ann",
              std::optional<std::string> error = std::nullopt) {
        // The listing is const and shared, so a new one replaces it whole. Its parent is always
        // /home here, which is what the Up button sends.
        state()->listing = std::make_shared<const app::RemoteListing>(
            app::RemoteListing{std::move(path), std::move(entries), std::string("/home"), std::move(error)});
    }
    // Frames until `done` holds, for what other threads and processes do.
    template <class F>
    bool frames_until(F done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The predicate runs at least twice, once more after the loop, so it must bear repeated
        // calls. It must also let go of the state's lock before it returns, since the next frame
        // reads that state.
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            h.frame();
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }
    // Destroyed with the fixture object, thus after TearDown: the variable stays set while the
    // dialog and the window are closed.
    std::optional<ScopedEnv> quorvane_dir_;
};

TEST_F(FilesPanel, UnansweredListingSpinsForTenSecondsThenOffersRetry) {
    state()->listing_requested_at = app::Clock::now();
    h.frame();
    EXPECT_NE(h.find("spinner", "spinner"), nullptr);
    EXPECT_EQ(h.find("No answer from that computer"), nullptr);
    // Moving the request time back replaces a real wait of more than 10 s.
    state()->listing_requested_at = app::Clock::now() - 11s;
    h.frame();
    EXPECT_EQ(h.find("spinner", "spinner"), nullptr);
    ASSERT_NE(h.find("No answer from that computer"), nullptr);
    sent();
    h.click("Retry");
    // Retry greets the host again before it asks for the start folder, which is the empty path.
    EXPECT_EQ(sent(), (Strings{R"(json {"t":"files_hello"})", R"(json {"path":"","t":"ls"})"}));
    // The retry counts as a new request, so the ten seconds start over.
    EXPECT_TRUE(state()->listing_requested_at.has_value());

    // A listing already shown stays; only the spinner marks a wait, and it goes after 10 s.
    list({});
    state()->listing_requested_at = app::Clock::now();
    h.frame();
    EXPECT_NE(h.find("spinner", "spinner"), nullptr);
    // Exactly 10 s back is enough: the limit itself no longer counts as waiting, and the frame is
    // drawn a little later still.
    state()->listing_requested_at = app::Clock::now() - 10s;
    h.frame();
    EXPECT_EQ(h.find("spinner", "spinner"), nullptr);
    EXPECT_EQ(h.find("No answer from that computer"), nullptr);
}

TEST_F(FilesPanel, BrowsingSendsTheJoinedPaths) {
    // Each entry is a name, whether it is a folder, and a size in bytes.
    list({{"docs", true, 0}, {"a.txt", false, 1536}});
    h.frame();
    EXPECT_NE(h.find("/home/ann"), nullptr);
    EXPECT_EQ(h.find("\U0001F4C1 docs")->tooltip, "/home/ann/docs");
    EXPECT_EQ(h.find("\U0001F4C4 a.txt")->tooltip, "/home/ann/a.txt");
    EXPECT_NE(h.find(common::human_size(1536)), nullptr);
    sent();
    h.click("\U0001F4C1 docs");
    // No host answers in this test, so the listing is still /home/ann after the click on docs, and
    // Up sends that listing's parent, not the parent of docs.
    h.click("\u2B06 Up");
    h.click("Start");
    EXPECT_EQ(sent(), (Strings{R"(json {"path":"/home/ann/docs","t":"ls"})", R"(json {"path":"/home","t":"ls"})",
                               R"(json {"path":"","t":"ls"})"}));
    // At the top the host lists drives: their names are asked for as they are.
    state()->listing =
        std::make_shared<const app::RemoteListing>(app::RemoteListing{"", {{"C:\\", true, 0}}, std::nullopt, {}});
    h.frame();
    EXPECT_NE(h.find("That computer"), nullptr);
    // This listing has no parent, so there is nothing for the button to send.
    EXPECT_EQ(h.find("\u2B06 Up"), nullptr);
    h.click("\U0001F4C1 C:\\");
    EXPECT_EQ(sent(), (Strings{R"(json {"path":"C:\\","t":"ls"})"}));
}

TEST_F(FilesPanel, EmptyFolderNoteOnlyWithoutAnError) {
    list({});
    h.frame();
    EXPECT_NE(h.find("This folder is empty."), nullptr);
    // The entries are empty here too, but after an error that says nothing about the folder, so
    // the error stands alone.
    list({}, "/root", "Permission denied");
    h.frame();
    EXPECT_EQ(h.find("This folder is empty."), nullptr);
    ASSERT_NE(h.find("Permission denied"), nullptr);
}

TEST_F(FilesPanel, OneDownloadAtATimeAndCancelDropsThePartialFile) {
    // Two files give two Get buttons, so the checks below can show that one download blocks the
    // other row as well.
    list({{"a.txt", false, 100}, {"b.txt", false, 200}});
    h.frame();
    sent();
    h.click("\u2B07 Get");
    // A copy, because the id is needed again after Cancel has cleared the state's own.
    std::optional<app::DownloadStatus> download = state()->download;
    ASSERT_TRUE(download);
    EXPECT_EQ(download->name, "a.txt");
    EXPECT_EQ(download->size, 100u);
    EXPECT_GE(download->transfer_id, 1u);
    EXPECT_EQ(sent(),
              (Strings{fmt::format(R"(json {{"id":{},"path":"/home/ann/a.txt","t":"get"}})", download->transfer_id)}));
    h.frame();
    for (const DrawnItem* get : h.find_all("\u2B07 Get", "button")) EXPECT_FALSE(get->enabled);
    EXPECT_NE(h.find("Getting a.txt"), nullptr);

    // The session loop has stored the first part of it.
    common::FileChunk first;
    first.transfer_id = download->transfer_id;
    first.name = "a.txt";
    first.total = 100;
    // 40 of the announced 100 bytes, so the file is still partial when Cancel is clicked.
    first.data.assign(40, 'x');
    ASSERT_TRUE(host::store_file_chunk(77, first, host::received_files_dir(), 1000));
    // Iterating a directory that doesn't exist throws, so it is made sure of before the count.
    // Nothing happens if it is already there.
    std::filesystem::create_directories(host::received_files_dir());
    auto files_in = [] {
        std::size_t n = 0;
        // Counts regular files at any depth, so the test depends neither on the name nor on the
        // place of the partial file, and an emptied folder left behind doesn't matter.
        for (const auto& e : std::filesystem::recursive_directory_iterator(host::received_files_dir())) {
            n += e.is_regular_file() ? 1 : 0;
        }
        return n;
    };
    ASSERT_EQ(files_in(), 1u);

    h.click("Cancel");
    EXPECT_EQ(sent(), (Strings{fmt::format(R"(json {{"id":{},"t":"get_cancel"}})", download->transfer_id)}));
    // The download ends at once on this side, without an answer from the host.
    EXPECT_FALSE(state()->download);
    EXPECT_EQ(files_in(), 0u);
    h.frame();
    for (const DrawnItem* get : h.find_all("\u2B07 Get", "button")) EXPECT_TRUE(get->enabled);
}

TEST_F(FilesPanel, OnlyTheThreeNewestSentFilesAreListed) {
    // Newest first: d, c and b are drawn, and a, the fourth, is left out.
    state()->finished_transfers = {
        {"d.txt", "C:/in/d.txt"}, {"c.txt", "C:/in/c.txt"}, {"b.txt", "C:/in/b.txt"}, {"a.txt", "C:/in/a.txt"}};
    h.frame();
    EXPECT_EQ(h.find_all("Sent ").size(), 3u);
    EXPECT_NE(h.find("Sent d.txt to C:/in/d.txt"), nullptr);
    EXPECT_EQ(h.find("Sent a.txt to C:/in/a.txt"), nullptr);
    EXPECT_EQ(h.find("Sent d.txt to C:/in/d.txt")->tooltip, "C:/in/d.txt");
    EXPECT_EQ(h.find("Sent d.txt to C:/in/d.txt")->colour, (Rgba{47, 191, 113}));
}

TEST_F(FilesPanel, AccessLineAndWhereFilesGo) {
    state()->files_level = "shared";
    h.frame();
    // The test has set no folder name, and the panel then shows Downloads/Quorvane.
    EXPECT_NE(h.find("That computer shares one folder with you: Downloads/Quorvane"), nullptr);
    EXPECT_NE(h.find("Goes to: Downloads/Quorvane"), nullptr);
    // A session made by address goes straight to that computer; one by computer ID through the server.
    EXPECT_NE(h.find("Files go straight between the two devices (direct), end-to-end encrypted."), nullptr);
    app.session_target = "123456789";
    h.frame();
    EXPECT_NE(h.find("Files go through the server, end-to-end encrypted: the server can't read them."), nullptr);
    {
        // The block releases the state's lock before the next frame, which reads the same state.
        auto s = state();
        s->files_level = "disk";
        s->shared_folder = "Public";
        // The target is still a computer ID, so the direct connection alone must switch the text
        // from the server route back to the direct one.
        s->direct_active = true;
    }
    list({});
    h.frame();
    // At the disk level the listed folder is the destination, although a shared folder is named as
    // well.
    EXPECT_NE(h.find("Goes to: /home/ann"), nullptr);
    EXPECT_NE(h.find("Files go straight between the two devices (direct), end-to-end encrypted."), nullptr);
    EXPECT_EQ(h.find("level dot", "shape")->fill, (Rgba{47, 191, 113}));
}

TEST_F(FilesPanel, ChosenFileIsSentToTheListedFolder) {
    FakeDesktopPrograms programs(root_ / "bin");
    const auto file = root_ / "notes.txt";
    // The temporary stream closes at the end of this statement, so the five bytes are written
    // before the file is picked.
    std::ofstream(file) << "hello";
    programs.zenity_answers(file.string());
    list({});
    h.frame();
    sent();
    h.click("\u2B06  Send a file\u2026");
    Strings queued;
    // The dialog is a process and the upload a thread, so both messages arrive some frames later.
    // Each sent() empties the queue, hence the gathering across calls.
    ASSERT_TRUE(frames_until([&] {
        for (auto& m : sent()) queued.push_back(m);
        return queued.size() >= 2;
    }));
    // Exactly two: the folder message and one chunk. A third would mean the file was queued twice
    // or split.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_NE(queued[0].find(R"("dir":"/home/ann")"), std::string::npos) << queued[0];
    EXPECT_EQ(queued[1], "other") << "the file's one chunk";
    // Nobody confirms the upload here, so it is still set after its last chunk and the panel keeps
    // showing it.
    EXPECT_EQ(state()->upload->name, "notes.txt");
    h.frame();
    EXPECT_NE(h.find("Sending notes.txt"), nullptr);
}

TEST_F(FilesPanel, TheDialogDoesNotOpenWhileWaitingOrSending) {
    FakeDesktopPrograms programs(root_ / "bin");
    programs.zenity_waits();
    state()->files_level = "wait";
    h.frame();
    h.click("\u2B06  Send a file\u2026");
    EXPECT_FALSE(app.file_dialog);
    state()->files_level = "all";
    // The level allows sending again, so the running upload is the one thing left to block the
    // button.
    state()->upload = app::UploadStatus{"x", 0, 10};
    h.click("\u2B06  Send a file\u2026");
    EXPECT_FALSE(app.file_dialog);
    state()->upload.reset();
    // While the dialog is open the window keeps drawing and the button does nothing more.
    h.click("\u2B06  Send a file\u2026");
    ASSERT_TRUE(app.file_dialog);
    // Compared by address below: a second click that opened a new dialog would replace this
    // object.
    const app::FileDialog* open = app.file_dialog.get();
    h.click("\u2B06  Send a file\u2026");
    h.frames(3);
    EXPECT_EQ(app.file_dialog.get(), open);
    app.file_dialog.reset();  // ends its process
}

TEST_F(FilesPanel, CancelledOrMissingDialog) {
    {
        FakeDesktopPrograms programs(root_ / "bin");
        programs.zenity_answers(std::nullopt);
        h.frame();
        h.click("\u2B06  Send a file\u2026");
        // The drawn frames notice that the process has ended and drop the dialog; the test doesn't
        // reset it.
        ASSERT_TRUE(frames_until([&] { return !app.file_dialog; }));
        // Closing the dialog without a choice is no error: no upload, no notice, no message.
        EXPECT_FALSE(state()->upload);
        EXPECT_FALSE(state()->notice);
        EXPECT_TRUE(sent().empty());
    }
    // Leaves just the empty folder to search for programs, so a zenity installed on the machine
    // isn't found.
    FakeDesktopPrograms nothing(root_ / "empty-bin", /*only=*/true);
    h.click("\u2B06  Send a file\u2026");
    // Checked without a further frame: a missing program is noticed during the click itself.
    EXPECT_FALSE(app.file_dialog);
    // It says what to install.
    EXPECT_EQ(state()->notice,
              "Cannot open a file dialog: the program zenity is missing. Install the package \"zenity\" (for "
              "example: sudo apt install zenity) and try again.");
}

TEST_F(FilesPanel, OpenFolderCreatesItAndHandsItToTheFileManager) {
    FakeDesktopPrograms programs(root_ / "bin");
    programs.record_xdg_open();
    list({});
    h.frame();
    ASSERT_NE(h.find("Saved on this computer in: " + (root_ / "received").string()), nullptr);
    h.click("Open folder");
    // The folder exists as soon as the click returns, so the file manager is never handed a path
    // that isn't there.
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "received"));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (programs.recorded().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // One line means one start of the file manager, with the folder as its argument.
    EXPECT_EQ(programs.recorded(), (root_ / "received").string() + "\n");
}

TEST_F(FilesPanel, WidthStartsAt380AndDragsWithin300To480) {
    h.frames(2);
    ASSERT_NE(h.find("files", "panel"), nullptr);
    EXPECT_NEAR(h.find("files", "panel")->rect.width(), 380, 0.5);
    const app::gui::Rect r = h.find("files", "panel")->rect;
    const float y = (r.y0 + r.y1) / 2;
    struct Drag {
        float by;
        float width;
    };
    // The dragged edge is the left one, so moving left widens the panel. Each drag starts from the
    // width the last one left: 380 + 50 = 430, then 430 + 200 = 630 is cut to 480, then 480 - 300
    // = 180 is raised to 300.
    for (const Drag d : {Drag{-50, 430}, Drag{-200, 480}, Drag{300, 300}}) {
        // Looked up again in each pass, since the edge has moved with the previous drag.
        const float x = h.find("files", "panel")->rect.x0 + 0.5f;
        h.move_pointer(x, y);
        // A frame after each input lets the window see hovering, press, movement and release as
        // separate steps.
        h.frame();
        h.button(app::gui::PointerButton::Primary, true);
        h.frame();
        h.move_pointer(x + d.by, y);
        h.frame();
        h.button(app::gui::PointerButton::Primary, false);
        h.frames(2);
        // The stored width must be the limited one, not just the drawn one, or the next drag would
        // start from a wrong value.
        EXPECT_NEAR(app.files_panel_width, d.width, 0.5) << d.by;
        EXPECT_NEAR(h.find("files", "panel")->rect.width(), d.width, 0.5) << d.by;
    }
}

}  // namespace
}  // namespace qv::testing
