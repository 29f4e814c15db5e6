/*
 * Exercises the clipboard against other X clients: xclip as a separate program, a second clipboard
 * of the same kind, and a bare Xlib client that stays silent. The fixture opens one clipboard on a
 * shared Xvfb display; text it writes is read back through xclip_out, and xclip_in makes xclip the
 * owner for reads in the other direction. The final test starts an X server for itself, because it
 * stops it midway.
 */
#include <gtest/gtest.h>

#include "platform/clipboard.hpp"
#include "tests/support/test_process.hpp"
#include "tests/support/xvfb_server.hpp"

#include <X11/Xlib.h>

#include <fstream>

namespace qv::testing {

using namespace qv::platform;
namespace {

using namespace std::chrono_literals;

class X11Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        auto shared = shared_xvfb_display();
        ASSERT_TRUE(shared) << shared.error().full_text();
        display_ = *shared;
        auto opened = open_clipboard(display_);
        ASSERT_TRUE(opened) << opened.error().full_text();
        clipboard_ = std::move(*opened);
    }

    // `xclip -o` of the clipboard as the given target.
    RunResult xclip_out(const std::string& target = "UTF8_STRING") {
        return run_program({"xclip", "-o", "-selection", "clipboard", "-t", target});
    }

    // Starts xclip owning the clipboard with `bytes` offered as `target`, and waits until it owns it.
    ChildProcess xclip_in(const std::string& bytes, const std::string& target = "UTF8_STRING") {
        std::string path = (dir_.path() / ("in-" + std::to_string(++inputs_))).string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // xclip opens it.
        std::ofstream(path, std::ios::binary) << bytes;
        Display* probe = XOpenDisplay(display_.c_str());
        // Taken before the spawn, so that xclip taking over can be told apart from an earlier
        // owner still being there.
        Window before = XGetSelectionOwner(probe, XInternAtom(probe, "CLIPBOARD", False));
        // With -quiet xclip stays in the foreground, so this child is itself the process that
        // answers requests for the contents.
        ChildProcess child =
            ChildProcess::spawn({"xclip", "-quiet", "-i", "-selection", "clipboard", "-t", target, path});
        bool owns = wait_until([&] {
            Window owner = XGetSelectionOwner(probe, XInternAtom(probe, "CLIPBOARD", False));
            return owner != None && owner != before;
        });
        XCloseDisplay(probe);
        EXPECT_TRUE(owns) << "xclip did not take the clipboard";
        return child;
    }

    TempDir dir_;
    int inputs_ = 0;
    std::string display_;
    std::unique_ptr<Clipboard> clipboard_;
};

// A text of about `bytes` bytes with multi-byte characters, different at every position.
std::string large_text(std::size_t bytes) {
    std::string text;
    // The line numbers expose lost, repeated or swapped pieces, and the multi-byte characters can
    // straddle a piece boundary. The result overshoots by less than one line.
    for (std::size_t i = 0; text.size() < bytes; ++i) text += "line " + std::to_string(i) + " — ünïcödé ✓\n";
    return text;
}

TEST_F(X11Clipboard, OurTextIsReadByAnotherProgramInEachFormat) {
    ASSERT_TRUE(clipboard_->write_text("héllo wörld ✓"));
    // Nothing in the test handles X events, so the clipboard must answer xclip by itself while
    // this thread waits.
    auto utf8 = xclip_out();
    EXPECT_EQ(utf8.status, 0);
    EXPECT_EQ(utf8.out, "héllo wörld ✓");
    // STRING is Latin-1; what it cannot hold becomes '?'.
    EXPECT_EQ(xclip_out("STRING").out, "h\xe9llo w\xf6rld ?");
    auto targets = xclip_out("TARGETS");
    EXPECT_EQ(targets.out, "TARGETS\nUTF8_STRING\nSTRING\n");
    // Our own read answers from what we own.
    EXPECT_EQ(clipboard_->read_text().value(), "héllo wörld ✓");

    ASSERT_TRUE(clipboard_->write_text(""));
    EXPECT_EQ(xclip_out().out, "");
    EXPECT_EQ(clipboard_->read_text().value(), "");
}

TEST_F(X11Clipboard, AnotherProgramsTextIsReadAndTakesOverOurs) {
    // Owning the clipboard first means that the read must notice the takeover instead of answering
    // with this text.
    ASSERT_TRUE(clipboard_->write_text("ours"));
    ChildProcess xclip = xclip_in("theirs ✓");
    auto read = clipboard_->read_text();
    ASSERT_TRUE(read) << read.error().full_text();
    EXPECT_EQ(*read, "theirs ✓");

    // An owner that offers only Latin-1 STRING.
    ChildProcess latin1 = xclip_in("caf\xe9", "STRING");
    // The single Latin-1 byte 0xE9 has to come back as the two-byte UTF-8 form of é.
    EXPECT_EQ(clipboard_->read_text().value(), "café");

    // Taking the clipboard back.
    ASSERT_TRUE(clipboard_->write_text("ours again"));
    EXPECT_EQ(xclip_out().out, "ours again");
}

TEST_F(X11Clipboard, LargeTextsTravelWhole) {
    // Larger than a plain X request can carry (65,535 units of 4 bytes, or 262,140 bytes).
    std::string text = large_text(300'000);
    ASSERT_TRUE(clipboard_->write_text(text));
    auto out = xclip_out();
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out.size(), text.size());
    // Compared as a bool so that a mismatch does not print both texts in full.
    EXPECT_TRUE(out.out == text);

    // Between two of our own clipboards (pieces both ways through our code).
    auto second = open_clipboard(display_);
    ASSERT_TRUE(second);
    auto read = (*second)->read_text();
    ASSERT_TRUE(read) << read.error().full_text();
    EXPECT_TRUE(*read == text);

    std::string theirs = large_text(2'000'000);
    ChildProcess xclip = xclip_in(theirs);
    auto read_theirs = clipboard_->read_text();
    ASSERT_TRUE(read_theirs) << read_theirs.error().full_text();
    EXPECT_EQ(read_theirs->size(), theirs.size());
    EXPECT_TRUE(*read_theirs == theirs);
}

TEST_F(X11Clipboard, ReadFailures) {
    // Needs a display where nobody owns the clipboard; X clears the owner when its window is
    // destroyed, as when an earlier client disconnects.
    auto empty = clipboard_->read_text();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "the clipboard is empty");

    // The byte 0xFF cannot occur in UTF-8, and the read must fail instead of replacing it.
    ChildProcess invalid = xclip_in("bad \xff\xfe utf-8");
    auto bad = clipboard_->read_text();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "the clipboard text is not valid UTF-8");

    ChildProcess image = xclip_in("\x89PNG", "image/png");
    auto no_text = clipboard_->read_text();
    ASSERT_FALSE(no_text);
    EXPECT_EQ(no_text.error().text(), "the clipboard holds no text");
}

TEST_F(X11Clipboard, SilentOwnerRunsIntoTheTimeLimit) {
    // A client that takes the clipboard and never answers.
    Display* silent = XOpenDisplay(display_.c_str());
    Window window = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), window, CurrentTime);
    // Makes sure the server has processed the ownership before another connection asks for the
    // contents.
    XSync(silent, False);

    auto opened = open_clipboard(display_, 200ms);
    ASSERT_TRUE(opened);
    auto read = (*opened)->read_text();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "the clipboard's owner did not answer in time");
    XCloseDisplay(silent);

    // The next read works once a real owner is back.
    ASSERT_TRUE(clipboard_->write_text("back"));
    EXPECT_EQ((*opened)->read_text().value(), "back");
}

TEST(X11ClipboardErrors, MissingDisplayAndLostServer) {
    auto missing = open_clipboard(":4093");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "cannot open the X display \":4093\"");

    auto started = XvfbServer::start();
    ASSERT_TRUE(started) << started.error().full_text();
    XvfbServer& server = **started;
    auto opened = open_clipboard(server.display());
    ASSERT_TRUE(opened) << opened.error().full_text();
    // The clipboard owns this text when the server stops, yet the read must report the lost
    // connection and not answer from its own copy.
    ASSERT_TRUE((*opened)->write_text("x"));
    server.stop();
    auto read = (*opened)->read_text();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "the X display connection was lost");
    EXPECT_FALSE((*opened)->write_text("y"));
}

}  // namespace
}  // namespace qv::testing
