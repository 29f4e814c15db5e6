/*
 * Exercises the broadcast channel, where each receiver reads the same shared items at its own
 * place. The sender never waits: once its capacity is exceeded the oldest items are dropped, and a
 * receiver that fell behind gets one Lagged result with the number missed before it reads on. The
 * tests also cover counting receivers, closing after the last sender goes, and waking a parked
 * coroutine from another thread.
 */
#include "common/broadcast.hpp"

#include "common/async_waits.hpp"
#include "tests/support/async_support.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv::testing {

using namespace qv::common;
namespace {

std::shared_ptr<const int> item(int v) { return std::make_shared<const int>(v); }

// Stops at the first result that is not an item and discards it. A pending Lagged would be
// swallowed that way, so the tests read the lag themselves before they drain.
std::vector<int> drain_items(BroadcastReceiver<int>& rx) {
    std::vector<int> out;
    for (auto r = rx.try_recv(); r.status == BroadcastStatus::Item; r = rx.try_recv()) {
        out.push_back(*r.item);
    }
    return out;
}

TEST(Broadcast, SlowReceiverIsToldOnceHowManyItMissedThenResumes) {
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
        tx.send(item(i));
    }
    EXPECT_TRUE(rx.ready());
    auto lag = rx.try_recv();
    EXPECT_EQ(lag.status, BroadcastStatus::Lagged);
    // Ten sends into 4 places leave 6, 7, 8 and 9, so items 0 to 5 are the six missed.
    EXPECT_EQ(lag.missed, 6u);
    EXPECT_EQ(drain_items(rx), (std::vector<int>{6, 7, 8, 9}));
    EXPECT_EQ(rx.try_recv().status, BroadcastStatus::Empty);

    // Keeping up afterwards reports no lag.
    tx.send(item(10));
    tx.send(item(11));
    EXPECT_EQ(drain_items(rx), (std::vector<int>{10, 11}));
}

TEST(Broadcast, EachReceiverKeepsItsOwnPlace) {
    BroadcastSender<int> tx(2);
    auto fast = tx.subscribe();
    auto slow = tx.subscribe();
    tx.send(item(1));
    EXPECT_EQ(drain_items(fast), std::vector<int>{1});
    tx.send(item(2));
    tx.send(item(3));
    EXPECT_EQ(drain_items(fast), (std::vector<int>{2, 3}));
    auto lag = slow.try_recv();
    EXPECT_EQ(lag.status, BroadcastStatus::Lagged);
    // The 2 places hold items 2 and 3 by now; item 1 was dropped although the fast receiver had
    // read it.
    EXPECT_EQ(lag.missed, 1u);
    EXPECT_EQ(drain_items(slow), (std::vector<int>{2, 3}));
}

TEST(Broadcast, NewReceiverSeesOnlyLaterItems) {
    BroadcastSender<int> tx(8);
    auto first = tx.subscribe();
    tx.send(item(1));
    auto late = tx.subscribe();
    EXPECT_FALSE(late.ready());
    tx.send(item(2));
    EXPECT_EQ(drain_items(late), std::vector<int>{2});
    EXPECT_EQ(drain_items(first), (std::vector<int>{1, 2}));
}

TEST(Broadcast, CountsReceivers) {
    BroadcastSender<int> tx(4);
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(item(0)), 0u);
    // A weak pointer watches the item without keeping it alive, so it shows when the channel lets
    // go.
    std::weak_ptr<const int> held;
    {
        auto a = tx.subscribe();
        auto b = tx.subscribe();
        EXPECT_EQ(tx.receiver_count(), 2u);
        // Moving a receiver hands over its registration: the count stays at 2, and the emptied
        // object must not lower it when it is destroyed.
        auto moved = std::move(a);
        EXPECT_EQ(tx.receiver_count(), 2u);
        auto shared = item(7);
        held = shared;
        // The test gives up its own reference here, leaving the channel as the item's holder.
        EXPECT_EQ(tx.send(std::move(shared)), 2u);
        { auto gone = std::move(b); }
        EXPECT_EQ(tx.receiver_count(), 1u);
        EXPECT_FALSE(held.expired());
    }
    EXPECT_EQ(tx.receiver_count(), 0u);
    // With nobody left to read them, held items are released.
    EXPECT_TRUE(held.expired());
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterQueuedItemsAreRead) {
    std::optional<BroadcastSender<int>> tx(std::in_place, 4);
    std::optional<BroadcastSender<int>> copy = *tx;
    auto rx = tx->subscribe();
    tx->send(item(1));
    tx.reset();
    copy->send(item(2));
    EXPECT_EQ(drain_items(rx), (std::vector<int>{1, 2}));
    // Drained but with a sender left, the channel is neither readable nor closed.
    EXPECT_FALSE(rx.ready());
    copy->send(item(3));
    copy.reset();
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(drain_items(rx), std::vector<int>{3});
    EXPECT_EQ(rx.try_recv().status, BroadcastStatus::Closed);
}

TEST(Broadcast, ParkedReceiverIsWokenByASendOrTheClose) {
    asio::io_context io;
    std::optional<BroadcastSender<int>> tx(std::in_place, 4);
    auto rx = tx->subscribe();
    std::optional<BroadcastRecv<int>> got;
    spawn_into(io, got, recv(rx));
    io.poll();
    ASSERT_FALSE(got);
    std::thread([&] { tx->send(item(5)); }).join();
    io.run();
    ASSERT_EQ(got->status, BroadcastStatus::Item);
    EXPECT_EQ(*got->item, 5);

    got.reset();
    spawn_into(io, got, recv(rx));
    // The run above ended for lack of work and left the context stopped; without a restart, poll
    // would return without running the new coroutine.
    io.restart();
    io.poll();
    ASSERT_FALSE(got);
    std::thread([&] { tx.reset(); }).join();
    io.run();
    EXPECT_EQ(got->status, BroadcastStatus::Closed);
}

// Receivers on a multi-threaded runtime and a sender on its own thread: every item is either received, in
// order, or counted as missed.
TEST(Broadcast, ItemsReceivedPlusMissedAccountForEverySend) {
    constexpr int sends = 3000;
    asio::io_context io;
    // A capacity of 16 against 3000 sends leaves room for receivers to fall behind, though the
    // checks hold with or without lag.
    std::optional<BroadcastSender<int>> tx(std::in_place, 16);
    struct Tally {
        std::uint64_t received = 0, missed = 0;
        bool ordered = true;
    };
    std::vector<Tally> tallies(3);
    std::vector<BroadcastReceiver<int>> receivers;
    // The receivers are all created before any coroutine takes a reference to one, because
    // push_back may move the elements. Subscribing before the sender starts also means that each
    // one is owed the full 3000 items.
    for (std::size_t i = 0; i < tallies.size(); ++i) {
        receivers.push_back(tx->subscribe());
    }
    for (std::size_t i = 0; i < tallies.size(); ++i) {
        asio::co_spawn(
            io,
            [&rx = receivers[i], &t = tallies[i]]() -> asio::awaitable<void> {
                int last = -1;
                for (;;) {
                    auto r = co_await recv(rx);
                    if (r.status == BroadcastStatus::Closed) {
                        co_return;
                    }
                    if (r.status == BroadcastStatus::Lagged) {
                        t.missed += r.missed;
                    } else {
                        // Values need only grow, not follow one another directly, since a lag
                        // leaves a gap.
                        t.ordered = t.ordered && *r.item > last;
                        last = *r.item;
                        ++t.received;
                    }
                }
            },
            rethrow);
    }
    std::thread sender([&] {
        for (int i = 0; i < sends; ++i) {
            tx->send(item(i));
        }
        // Dropping the sender closes the channel, which ends the receiver loops and so lets both
        // io.run calls return.
        tx.reset();
    });
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    sender.join();
    for (const Tally& t : tallies) {
        EXPECT_EQ(t.received + t.missed, std::uint64_t(sends));
        EXPECT_TRUE(t.ordered);
    }
}

}  // namespace
}  // namespace qv::testing
