#include <gtest/gtest.h>

#include "host/clipboard/clipboard.hpp"
#include "host/clipboard/clipboard_thread.hpp"
#include "host/core/host_state.hpp"
#include "tests/support/test_process.hpp"

#include <mutex>

namespace qv::testing {

using namespace qv::host;
namespace {

class FakeClipboard final : public platform::Clipboard {
public:
    common::Expected<std::string> read_text() override {
        ++reads;
        if (!text) return common::Error("no text");
        return *text;
    }
    common::Expected<void> write_text(std::string t) override {
        if (refuse_writes) return common::Error("busy");
        text = std::move(t);
        return {};
    }
    std::optional<std::string> text;
    bool refuse_writes = false;
    int reads = 0;
};

class ClipboardSyncTest : public ::testing::Test {
protected:
    ClipboardSync make() {
        return ClipboardSync([this]() -> common::Expected<platform::Clipboard*> { return &clipboard_; }, broadcast_);
    }
    std::vector<std::string> published(common::BroadcastReceiver<std::string>& rx) {
        std::vector<std::string> out;
        for (auto r = rx.try_recv(); r.status == common::BroadcastStatus::Item; r = rx.try_recv())
            out.push_back(*r.item);
        return out;
    }
    FakeClipboard clipboard_;
    common::BroadcastSender<std::string> broadcast_{kClipboardChannelCapacity};
};

TEST_F(ClipboardSyncTest, EchoRuleAndChanges) {
    clipboard_.text = "at start";
    ClipboardSync sync = make();
    sync.start();
    sync.check();
    EXPECT_EQ(clipboard_.reads, 1);  // nobody listens: the clipboard is not read

    auto a = broadcast_.subscribe();
    auto b = broadcast_.subscribe();
    sync.check();
    EXPECT_TRUE(published(a).empty());  // the content at start counts as seen

    sync.write_viewer_text("hello");
    EXPECT_EQ(clipboard_.text, "hello");
    sync.check();
    EXPECT_TRUE(published(a).empty());  // a viewer's text is not sent back out
    clipboard_.text = "hello";          // copied again locally: unchanged
    sync.check();
    EXPECT_TRUE(published(a).empty());
    clipboard_.text = "world";
    sync.check();
    EXPECT_EQ(published(a), std::vector<std::string>{"world"});
    EXPECT_EQ(published(b), std::vector<std::string>{"world"});

    // A failed write leaves the last text as it was, so the clipboard's own text still counts as seen.
    clipboard_.refuse_writes = true;
    sync.write_viewer_text("lost");
    sync.check();
    EXPECT_TRUE(published(a).empty());
}

TEST_F(ClipboardSyncTest, EmptyAndOversizedCopiesAreNotPublished) {
    ClipboardSync sync = make();
    sync.start();  // no text at start: the empty text counts as seen
    auto rx = broadcast_.subscribe();
    clipboard_.text = "first";
    sync.check();
    clipboard_.text = "";
    sync.check();
    clipboard_.text = std::string(kClipboardTextLimit + 1, 'x');
    sync.check();
    clipboard_.text = "first";  // still the last published text
    sync.check();
    clipboard_.text = std::string(kClipboardTextLimit, 'y');
    sync.check();
    const auto got = published(rx);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "first");
    EXPECT_EQ(got[1].size(), kClipboardTextLimit);
}

TEST(ClipboardInbox, ViewerTextsUpToTheLimitAreHandedOn) {
    HostState state(
        HostStateOptions{.clipboard_opener = []() -> common::Expected<std::unique_ptr<platform::Clipboard>> {
            return common::Error("no clipboard here");
        }});
    state.start();
    send_clipboard_text(std::string(kMaxClipboardText + 1, 'x'));
    EXPECT_FALSE(state.clipboard->take_last_handed().has_value());
    send_clipboard_text(std::string(kMaxClipboardText, 'x'));
    auto handed = state.clipboard->take_last_handed();
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->size(), kMaxClipboardText);
    send_clipboard_text("");
    EXPECT_EQ(state.clipboard->take_last_handed(), std::string());
}

// A clipboard the thread owns, reporting what it was given and when the thread let go of it.
class SharedClipboard final : public platform::Clipboard {
public:
    struct Record {
        std::mutex mutex;
        std::vector<std::string> written;
        bool closed = false;
    };
    explicit SharedClipboard(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~SharedClipboard() override {
        std::lock_guard lock(record_->mutex);
        record_->closed = true;
    }
    common::Expected<std::string> read_text() override { return common::Error("no text"); }
    common::Expected<void> write_text(std::string t) override {
        std::lock_guard lock(record_->mutex);
        record_->written.push_back(std::move(t));
        return {};
    }

private:
    std::shared_ptr<Record> record_;
};

// A host state's clipboard thread opens the clipboard its options name and writes viewers' texts into it;
// when the state's stop returns the thread has ended and let go of the clipboard, and the state's owner is
// no longer the one the host's modules find.
TEST(ClipboardInbox, AHostStatesThreadWritesThroughItsOpenerAndEndsWithTheState) {
    auto record = std::make_shared<SharedClipboard::Record>();
    HostState state(
        HostStateOptions{.clipboard_opener = [record]() -> common::Expected<std::unique_ptr<platform::Clipboard>> {
            return std::unique_ptr<platform::Clipboard>(std::make_unique<SharedClipboard>(record));
        }});
    state.start();
    send_clipboard_text("from the viewer");
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(record->mutex);
        return !record->written.empty();
    }));
    state.stop();
    {
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->written, std::vector<std::string>{"from the viewer"});
        EXPECT_TRUE(record->closed);
    }
    EXPECT_NE(state.clipboard, current_clipboard_thread());
}

}  // namespace
}  // namespace qv::testing
