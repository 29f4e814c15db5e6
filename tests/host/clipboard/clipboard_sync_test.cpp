#include <gtest/gtest.h>

#include "host/clipboard/clipboard.hpp"
#include "host/clipboard/clipboard_thread.hpp"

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
    set_clipboard_opener_for_tests(
        []() -> common::Expected<std::unique_ptr<platform::Clipboard>> { return common::Error("no clipboard here"); });
    send_clipboard_text(std::string(kMaxClipboardText + 1, 'x'));
    EXPECT_FALSE(take_clipboard_inbox_for_tests().has_value());
    send_clipboard_text(std::string(kMaxClipboardText, 'x'));
    auto handed = take_clipboard_inbox_for_tests();
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->size(), kMaxClipboardText);
    send_clipboard_text("");
    EXPECT_EQ(take_clipboard_inbox_for_tests(), std::string());
}

}  // namespace
}  // namespace qv::testing
