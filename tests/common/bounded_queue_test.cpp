/*
 * Exercises the bounded queue from coroutines, from plain threads and without waiting at all.
 * Senders can be copied, and the queue closes for the receiver once the last of them is gone and
 * its items are read; it closes for senders as soon as the receiver goes. Waiting tests first poll
 * the io_context to park a coroutine, then change the queue from another thread or the test
 * itself, and run the context to see the coroutine finish.
 */
#include "common/bounded_queue.hpp"

#include "common/async_waits.hpp"
#include "common/thread_wait.hpp"
#include "tests/support/async_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

using namespace qv::common;
namespace {

TEST(BoundedQueue, TrySendTellsFullFromClosed) {
    auto [tx, rx] = make_bounded_queue<std::string>(2);
    EXPECT_EQ(tx.try_send("a"), TrySend::Sent);
    EXPECT_EQ(tx.try_send("b"), TrySend::Sent);
    EXPECT_EQ(tx.try_send("c"), TrySend::Full);
    EXPECT_EQ(*rx.try_recv().item, "a");
    EXPECT_EQ(tx.try_send("d"), TrySend::Sent);
    EXPECT_FALSE(tx.closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.closed());
    EXPECT_EQ(tx.try_send("e"), TrySend::Closed);
}

TEST(BoundedQueue, ClosesForTheReceiverWhenTheLastSenderGoesAfterItsItems) {
    auto [tx, rx] = make_bounded_queue<int>(4);
    // The optionals let each sender be destroyed at a chosen moment, which a structured binding
    // cannot do before its scope ends.
    std::optional<QueueSender<int>> first(std::move(tx));
    std::optional<QueueSender<int>> second = *first;
    first->try_send(1);
    first.reset();
    EXPECT_EQ(*rx.try_recv().item, 1);
    // The first sender is gone, but its copy still lives, so a drained queue is Empty and not yet
    // Closed.
    EXPECT_EQ(rx.try_recv().status, QueueStatus::Empty);
    EXPECT_FALSE(rx.ready());
    second->try_send(2);
    second->try_send(3);
    second.reset();
    EXPECT_EQ(*rx.try_recv().item, 2);
    EXPECT_EQ(*rx.try_recv().item, 3);
    EXPECT_EQ(rx.try_recv().status, QueueStatus::Closed);
    // A closed queue counts as ready, so a waiting receiver gets to learn of the close.
    EXPECT_TRUE(rx.ready());
}

TEST(BoundedQueue, WaitingSendFinishesWhenRoomAppears) {
    asio::io_context io;
    auto [tx, rx] = make_bounded_queue<int>(1);
    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    std::optional<bool> sent;
    spawn_into(io, sent, send(tx, 2));
    io.poll();
    ASSERT_FALSE(sent);
    // Taking the item on another thread checks that the wake-up reaches a coroutine parked on the
    // io_context.
    std::thread([&rx = rx] { EXPECT_EQ(*rx.try_recv().item, 1); }).join();
    io.run();
    EXPECT_EQ(sent, true);
    EXPECT_EQ(*rx.try_recv().item, 2);
}

TEST(BoundedQueue, WaitingSendFailsWhenTheReceiverGoes) {
    asio::io_context io;
    auto [tx, rx] = make_bounded_queue<int>(1);
    tx.try_send(1);
    std::optional<bool> sent;
    spawn_into(io, sent, send(tx, 2));
    io.poll();
    std::thread([receiver = std::move(rx)]() mutable { auto gone = std::move(receiver); }).join();
    io.run();
    EXPECT_EQ(sent, false);
}

TEST(BoundedQueue, WaitingSendKeepsTheQueueOpen) {
    asio::io_context io;
    auto [tx, rx] = make_bounded_queue<int>(1);
    std::optional<QueueSender<int>> sender(std::move(tx));
    sender->try_send(1);
    std::optional<bool> sent;
    spawn_into(io, sent, send(*sender, 2));
    io.poll();  // the send is waiting for room
    // The waiting send must hold a sender of its own, or this reset would close the queue and lose
    // item 2.
    sender.reset();
    EXPECT_EQ(*rx.try_recv().item, 1);
    // Whether item 2 is already in place depends on when the send resumes, so the check rules out
    // just Closed.
    EXPECT_NE(rx.try_recv().status, QueueStatus::Closed);
    io.run();
    EXPECT_EQ(sent, true);
    EXPECT_EQ(*rx.try_recv().item, 2);
    EXPECT_EQ(rx.try_recv().status, QueueStatus::Closed);
}

// Producers and the consumer on a multi-threaded runtime: every item arrives once, in each producer's order,
// and the queue closes only after the last one.
TEST(BoundedQueue, ManyProducersOneConsumer) {
    // With 2000 items going through 8 places, producers are bound to find the queue full and wait.
    constexpr int producers = 4, per_producer = 500;
    asio::io_context io;
    auto [tx, rx] = make_bounded_queue<std::pair<int, int>>(8);
    for (int p = 0; p < producers; ++p) {
        asio::co_spawn(
            io,
            [p, sender = tx]() -> asio::awaitable<void> {
                for (int i = 0; i < per_producer; ++i) {
                    const bool sent = co_await send(sender, {p, i});
                    EXPECT_TRUE(sent);
                }
            },
            rethrow);
    }
    { auto drop = std::move(tx); }
    // next[p] is the index expected from producer p; a lost, repeated or reordered item breaks the
    // match.
    std::vector<int> next(producers, 0);
    int received = 0;
    asio::co_spawn(
        io,
        [&, &rx = rx]() -> asio::awaitable<void> {
            for (;;) {
                auto r = co_await recv(rx);
                if (r.status == QueueStatus::Closed) {
                    co_return;
                }
                auto [p, i] = *r.item;
                EXPECT_EQ(i, next[p]);
                next[p] = i + 1;
                ++received;
            }
        },
        rethrow);
    // Two threads run the context, yet next and received need no lock: one coroutine alone touches
    // them, and the test reads received after both threads are done.
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    EXPECT_EQ(received, producers * per_producer);
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {

using namespace qv::common;
namespace {

TEST(BoundedQueue, PlainThreadSendWaitsForRoomAndFailsOnlyWhenClosed) {
    auto [tx, rx] = make_bounded_queue<int>(1);
    ASSERT_TRUE(send_waiting(tx, 1));
    EXPECT_EQ(tx.size(), 1u);
    std::thread taker([&rx = rx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)rx.try_recv();
    });
    EXPECT_TRUE(send_waiting(tx, 2));  // waits until the taker made room
    taker.join();
    EXPECT_EQ(tx.size(), 1u);

    // Item 2 still fills the single place here, so the send below has to wait and can end only
    // through the close.
    std::thread closer([rx = std::move(rx)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto gone = std::move(rx);
    });
    EXPECT_FALSE(send_waiting(tx, 3));  // full, then closed while waiting
    closer.join();
}

}  // namespace
}  // namespace qv::testing
