/*
 * Checks a one-shot channel, a sender and receiver joined for a single value. Receiving gives
 * Empty before the send, Value once, and Closed after the value is taken or the sender is dropped.
 * Sending fails once a value was sent or the receiver is gone.
 */
#include "common/oneshot.hpp"

#include "common/async_waits.hpp"
#include "tests/support/async_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qv::testing {

using namespace qv::common;
namespace {

TEST(OneShot, DeliversOneValueOnce) {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_FALSE(rx.ready());
    EXPECT_EQ(rx.try_recv().status, OneShotStatus::Empty);
    EXPECT_TRUE(tx.send("yes"));
    EXPECT_FALSE(tx.send("again"));
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, OneShotStatus::Value);
    EXPECT_EQ(*got.value, "yes");
    EXPECT_EQ(rx.try_recv().status, OneShotStatus::Closed);
}

TEST(OneShot, ReceiverLearnsThatTheSenderWasDropped) {
    asio::io_context io;
    auto [tx, rx] = make_oneshot<int>();
    std::optional<OneShotRecv<int>> got;
    spawn_into(io, got, recv(rx));
    io.poll();
    ASSERT_FALSE(got);
    // The sender moves into a local of the thread's body and is destroyed there, so the close
    // comes from another thread.
    std::thread([sender = std::move(tx)]() mutable { auto gone = std::move(sender); }).join();
    io.run();
    EXPECT_EQ(got->status, OneShotStatus::Closed);
    EXPECT_FALSE(got->value);
}

TEST(OneShot, SendToAGoneReceiverFails) {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, ValueSentFromAnotherThreadReachesAParkedWaiter) {
    asio::io_context io;
    auto [tx, rx] = make_oneshot<int>();
    std::optional<OneShotRecv<int>> got;
    spawn_into(io, got, recv(rx));
    io.poll();
    // Captured by reference, so tx outlives the thread and the waiter is woken by the value, not
    // by a close.
    std::thread([&tx = tx] { tx.send(42); }).join();
    io.run();
    ASSERT_EQ(got->status, OneShotStatus::Value);
    EXPECT_EQ(*got->value, 42);
}

}  // namespace
}  // namespace qv::testing
