/*
 * Checks a channel that keeps one current value, where each receiver remembers for itself which
 * change it has seen. The waiting tests park a coroutine with io.poll(), send or close from
 * outside it, then let io.run() finish it. Closing ends a wait with false, and a receiver's
 * ready() stays false then, whereas WatchEnd becomes ready.
 */
#include "common/watch.hpp"

#include "common/async_waits.hpp"
#include "tests/support/async_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qv::testing {

using namespace qv::common;
namespace {

TEST(Watch, ReceiverSeesTheLatestValueAndWhetherItChanged) {
    WatchSender<std::uint64_t> tx(0);
    auto rx = tx.subscribe();
    EXPECT_FALSE(rx.has_changed());  // a new receiver counts the current value as seen
    tx.send(1);
    tx.send(2);
    EXPECT_TRUE(rx.ready());
    // Values aren't queued: 2 has replaced 1, and one read marks both changes as seen.
    EXPECT_EQ(rx.get_and_mark_seen(), 2u);
    EXPECT_FALSE(rx.has_changed());

    // A change in place counts even when it leaves the value as it was.
    tx.modify([](std::uint64_t& v) { v += 0; });
    EXPECT_TRUE(rx.has_changed());
    // A copy takes over the seen mark as it stands and then keeps its own, so marking rx leaves
    // the change unseen in the copy.
    auto copy = rx;
    rx.mark_seen();
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(copy.has_changed());
}

TEST(Watch, ReadAndMarkSeenLooksOnce) {
    WatchSender<std::optional<std::string>> tx(std::nullopt);
    auto rx = tx.subscribe();
    tx.send(std::string("first"));
    tx.send(std::string("second"));
    std::size_t length =
        rx.read_and_mark_seen([](const std::optional<std::string>& note) { return note ? note->size() : 0; });
    // 6 is the length of "second"; "first" would give 5.
    EXPECT_EQ(length, 6u);
    EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ChangedWakesAParkedWaiterFromAnotherThread) {
    asio::io_context io;
    WatchSender<int> tx(0);
    auto rx = tx.subscribe();
    std::optional<bool> changed;
    spawn_into(io, changed, common::changed(rx));
    io.poll();
    // Still empty, so the coroutine is really waiting and the send from the other thread has to
    // wake it.
    ASSERT_FALSE(changed);
    std::thread([&] { tx.send(9); }).join();
    io.run();
    EXPECT_EQ(changed, true);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.get(), 9);
}

TEST(Watch, ClosedValueIsNeverReadyAndEndsAWait) {
    asio::io_context io;
    // The optional lets the test destroy the sender at a chosen moment with reset().
    std::optional<WatchSender<int>> tx(std::in_place, 0);
    auto rx = tx->subscribe();
    std::optional<bool> changed;
    spawn_into(io, changed, common::changed(rx));
    io.poll();
    ASSERT_FALSE(changed);
    std::thread([&] { tx.reset(); }).join();
    io.run();
    EXPECT_EQ(changed, false);
    EXPECT_TRUE(rx.closed());
    EXPECT_FALSE(rx.ready());
}

TEST(Watch, ChangeMadeBeforeTheCloseIsStillReported) {
    asio::io_context io;
    std::optional<WatchSender<int>> tx(std::in_place, 0);
    auto rx = tx->subscribe();
    tx->send(4);
    tx.reset();
    // The unseen change comes before the close: the first wait gives true with value 4, and the
    // next one gives false.
    EXPECT_TRUE(run(io, changed(rx)));
    EXPECT_EQ(rx.get(), 4);
    EXPECT_FALSE(run(io, changed(rx)));
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {

using namespace qv::common;
namespace {

TEST(WatchEnd, ReadyOnAChangeOrWhenEverySenderHasGone) {
    auto tx = std::make_unique<WatchSender<int>>(0);
    auto rx = tx->subscribe();
    WatchEnd<int> end(rx);
    EXPECT_FALSE(end.ready());
    tx->send(1);
    EXPECT_TRUE(end.ready());
    // Marking rx also clears end, so WatchEnd follows the receiver it was given and keeps no seen
    // mark of its own.
    rx.mark_seen();
    EXPECT_FALSE(end.ready());
    EXPECT_FALSE(rx.ready());
    tx.reset();
    EXPECT_TRUE(end.ready());
    EXPECT_FALSE(rx.ready());  // the receiver itself never counts a close as ready

    // A coroutine waiting on it wakes when the last sender goes.
    auto tx2 = std::make_unique<WatchSender<int>>(0);
    auto rx2 = tx2->subscribe();
    asio::io_context io;
    std::optional<bool> woke;
    auto wait = [&]() -> asio::awaitable<bool> {
        WatchEnd<int> e(rx2);
        co_return co_await wait_ready(e);
    };
    spawn_into(io, woke, wait());
    io.poll();
    EXPECT_FALSE(woke.has_value());
    tx2.reset();
    // poll() leaves the context stopped if it found no work outstanding, and run() would then
    // return without resuming the coroutine.
    io.restart();
    io.run();
    EXPECT_EQ(woke, true);
}

}  // namespace
}  // namespace qv::testing
