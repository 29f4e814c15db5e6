/*
 * Checks waiting on several sources at once, where queues, broadcasts, watched values, notifies
 * and one-shots all serve as a ReadySource. Waiting and taking are separate steps: a wait only
 * reports which source is ready, and the caller then takes the item with that source's own call. A
 * wait that loses a race or is dropped therefore leaves the item in place. The tests go from pairs
 * of ready sources to parked, closed and destroyed waits, and end with a loop fed from two
 * threads.
 */
#include "common/select.hpp"

#include "tests/support/async_support.hpp"
#include "common/bounded_queue.hpp"
#include "common/broadcast.hpp"
#include "common/notify.hpp"
#include "common/oneshot.hpp"
#include "common/watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace qv::testing {

using namespace qv::common;
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// One source of each kind, each holding one item (or permit, or change, or value).
struct Ready {
    // Runs after the member initializers, so both subscriptions already exist and see what is sent
    // here.
    Ready() {
        queue_tx.try_send("queued");
        broadcast_tx.send(std::make_shared<const std::string>("broadcast"));
        watch_tx.send("watched");
        notify.notify();
        oneshot_tx.send("one-shot");
    }

    // Takes the item of source i; empty when nothing was there.
    std::string take(std::size_t i) {
        // The numbering must agree with source() and items, since the tests use one index for all
        // three.
        switch (i) {
        case 0: {
            auto r = queue_rx.try_recv();
            return r.item ? *r.item : "";
        }
        case 1: {
            auto r = broadcast_rx.try_recv();
            return r.item ? *r.item : "";
        }
        case 2:
            // A watched value can be read at any time, so the change flag decides whether there is
            // something to take; marking it seen makes a second take come back empty.
            return watch_rx.has_changed() ? watch_rx.get_and_mark_seen() : "";
        case 3:
            return notify.try_take() ? "permit" : "";
        default: {
            auto r = oneshot_rx.try_recv();
            return r.value ? *r.value : "";
        }
        }
    }

    ReadySource& source(std::size_t i) {
        ReadySource* all[] = {&queue_rx, &broadcast_rx, &watch_rx, &notify, &oneshot_rx};
        return *all[i];
    }

    static constexpr std::size_t count = 5;
    static inline const char* const items[count] = {"queued", "broadcast", "watched", "permit", "one-shot"};

    // Members are initialized in the order they are declared, so each pair must stand before the
    // references into it, and each sender before its subscribe call.
    std::pair<QueueSender<std::string>, QueueReceiver<std::string>> queue = make_bounded_queue<std::string>(4);
    QueueSender<std::string>& queue_tx = queue.first;
    QueueReceiver<std::string>& queue_rx = queue.second;
    BroadcastSender<std::string> broadcast_tx{4};
    BroadcastReceiver<std::string> broadcast_rx = broadcast_tx.subscribe();
    // The receiver subscribes while the value is still empty, so the later "watched" counts as a
    // change.
    WatchSender<std::string> watch_tx{""};
    WatchReceiver<std::string> watch_rx = watch_tx.subscribe();
    Notify notify;
    std::pair<OneShotSender<std::string>, OneShotReceiver<std::string>> oneshot = make_oneshot<std::string>();
    OneShotSender<std::string>& oneshot_tx = oneshot.first;
    OneShotReceiver<std::string>& oneshot_rx = oneshot.second;
};

// Both sides of `a || b` are ready at once; whichever wins, the loser's item stays with its source.
TEST(Select, LosingSideOfAnOrLosesNothing) {
    for (std::size_t a = 0; a < Ready::count; ++a) {
        for (std::size_t b = 0; b < Ready::count; ++b) {
            // A source holds one item, so racing it against itself would leave nothing for the
            // loser. The other 20 ordered pairs put each source on both sides of the operator.
            if (a == b) {
                continue;
            }
            asio::io_context io;
            Ready s;
            auto race = [&]() -> asio::awaitable<std::size_t> {
                // The operator cancels the side that did not finish first; index() tells which
                // side won.
                auto r = co_await (async_wait_ready(s.source(a)) || async_wait_ready(s.source(b)));
                co_return r.index() == 0 ? a : b;
            };
            const std::size_t winner = run(io, race());
            const std::size_t loser = winner == a ? b : a;
            EXPECT_EQ(s.take(winner), Ready::items[winner]);
            // Checked after the winner's item was taken, so the loser must be ready in its own
            // right.
            EXPECT_TRUE(s.source(loser).ready()) << a << " || " << b;
            EXPECT_EQ(s.take(loser), Ready::items[loser]) << a << " || " << b;
        }
    }
}

TEST(Select, WaitOnSeveralSourcesTakesNothing) {
    asio::io_context io;
    Ready s;
    std::vector<ReadySource*> all;
    for (std::size_t i = 0; i < Ready::count; ++i) {
        all.push_back(&s.source(i));
    }
    for (std::size_t n = 0; n < Ready::count; ++n) {
        std::optional<std::size_t> i = run(io, wait_any_ready(all));
        ASSERT_TRUE(i);
        ASSERT_NE(all[*i], nullptr);
        // Still ready after the wait returned, which shows that waiting took nothing.
        EXPECT_TRUE(s.source(*i).ready());
        EXPECT_EQ(s.take(*i), Ready::items[*i]);
        // Cleared, not erased, so the remaining positions still match Ready::items. A null entry
        // is skipped, and each round must therefore report a new source.
        all[*i] = nullptr;
    }
}

TEST(Select, DroppedAndRecreatedWaitLosesNothing) {
    asio::io_context io;
    auto [tx, rx] = make_bounded_queue<int>(4);
    Notify other;

    // Nothing is ready: the timer wins and the wait on the queue is dropped.
    auto lose_to_timer = [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(io, std::chrono::milliseconds(1));
        auto r = co_await (wait_any_ready(&rx, &other) || timer.async_wait(asio::use_awaitable));
        co_return r.index();
    };
    EXPECT_EQ(run(io, lose_to_timer()), 1u);

    // Both ready at once: whichever side wins, the queued item is still there.
    tx.try_send(5);
    other.notify();
    auto race = [&]() -> asio::awaitable<std::size_t> {
        auto r = co_await (wait_any_ready(&rx) || async_wait_ready(other));
        co_return r.index();
    };
    // Either side may win, so the result is not checked; what matters is that the item survives.
    run(io, race());
    EXPECT_EQ(run(io, wait_any_ready(&rx)), 0u);
    EXPECT_EQ(*rx.try_recv().item, 5);
}

TEST(Select, FirstSourceLookedAtIsChosenAtRandom) {
    Notify a, b;
    a.notify();
    b.notify();
    ReadySource* both[] = {&a, &b};
    std::set<std::size_t> chosen;
    // With an even choice, 200 draws that all pick the same source have a chance of 2^-199. The
    // loop ends as soon as both were seen.
    for (int i = 0; i < 200 && chosen.size() < 2; ++i) {
        chosen.insert(first_ready(both).value());
    }
    EXPECT_EQ(chosen.size(), 2u);
}

TEST(Select, UnarmedSourcesAreNeverReadyAndOthersWakeTheWait) {
    asio::io_context io;
    WatchSender<int> tx(0);
    auto rx = tx.subscribe();
    Notify idle;
    // The outer optional is filled when the coroutine finishes; the inner one is the index that
    // the wait returns.
    std::optional<std::optional<std::size_t>> got;
    spawn_into(io, got, wait_any_ready(nullptr, &idle, &rx));
    io.poll();
    ASSERT_FALSE(got);
    std::thread([&] { tx.send(1); }).join();
    io.run();
    // The null entry keeps its place in the count: 0 is null, 1 is idle, 2 is rx.
    EXPECT_EQ(*got, 2u);
}

TEST(Select, ClosedWatchedValueDoesNotKeepTheWaitBusy) {
    asio::io_context io;
    std::optional<WatchSender<int>> tx(std::in_place, 0);
    auto rx = tx->subscribe();
    // Destroying the sender closes the watched value. If that counted as ready, a loop waiting on
    // rx would come back at once on every pass and never sleep.
    tx.reset();
    Notify n;
    std::optional<std::optional<std::size_t>> got;
    spawn_into(io, got, wait_any_ready(&rx, &n));
    io.poll();  // returns only because the wait parked
    ASSERT_FALSE(got);
    n.notify();
    io.run();
    EXPECT_EQ(*got, 1u);
}

// An io_context destroyed while a coroutine waits on a source that outlives it: the coroutine is destroyed
// with the context, and a later wake of the source does nothing.
TEST(Select, DestroyedRuntimeForgetsItsParkedWaits) {
    Notify lives_longer;
    bool frame_destroyed = false;
    // Lives in the coroutine frame, so its destructor shows when the frame is destroyed.
    struct Sentinel {
        bool* flag;
        ~Sentinel() { *flag = true; }
    };
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                Sentinel s{&frame_destroyed};
                co_await wait(lives_longer);
            },
            rethrow);
        io.poll();
        EXPECT_FALSE(frame_destroyed);
    }
    EXPECT_TRUE(frame_destroyed);
    lives_longer.notify();
    // The permit is still there, so the destroyed waiter did not use it up.
    EXPECT_TRUE(lives_longer.try_take());
}

// A session-like loop on a strand of a multi-threaded runtime, fed from two threads, choosing with `||` on
// every pass: nothing is lost and nothing is taken twice.
TEST(Select, SessionLoopOnAMultiThreadedRuntime) {
    constexpr int broadcasts = 2000, queued = 2000;
    asio::io_context io;
    // Held in an optional so that the feeding thread can destroy the sender with reset(), which
    // closes the channel and lets the loop end. The queue sender below is held likewise.
    std::optional<BroadcastSender<int>> btx(std::in_place, 32);
    auto brx = btx->subscribe();
    auto [qtx_, qrx] = make_bounded_queue<int>(8);
    std::optional<QueueSender<int>> qtx(std::move(qtx_));

    std::uint64_t broadcast_seen = 0;
    int queue_seen = 0;
    bool ordered = true;
    // On the strand the coroutine may resume on either thread but never on both at once, so the
    // plain counters and flags need no atomics. They are read only after both run() calls have
    // returned.
    asio::co_spawn(
        asio::make_strand(io),
        [&, &qrx = qrx]() -> asio::awaitable<void> {
            bool broadcast_open = true, queue_open = true;
            // One before the first item, so that item 0 passes the order check.
            int last_queued = -1;
            auto take_broadcast = [&] {
                auto r = brx.try_recv();
                if (r.status == BroadcastStatus::Closed) {
                    broadcast_open = false;
                } else if (r.status == BroadcastStatus::Lagged) {
                    // A broadcast send does not wait for a slow receiver. The overwritten items
                    // are reported as a count, and adding it brings the total to 2000 however far
                    // the loop falls behind.
                    broadcast_seen += r.missed;
                } else if (r.status == BroadcastStatus::Item) {
                    ++broadcast_seen;
                }
            };
            auto take_queued = [&] {
                auto r = qrx.try_recv();
                if (r.status == QueueStatus::Closed) {
                    queue_open = false;
                } else if (r.status == QueueStatus::Item) {
                    ordered = ordered && *r.item == last_queued + 1;
                    last_queued = *r.item;
                    ++queue_seen;
                }
            };
            while (broadcast_open || queue_open) {
                // A closed source becomes null, so it no longer takes part, while 0 still means
                // the broadcast and 1 the queue.
                std::vector<ReadySource*> sources{broadcast_open ? &brx : nullptr, queue_open ? &qrx : nullptr};
                if (broadcast_open && queue_open) {
                    auto r = co_await (async_wait_ready(brx) || async_wait_ready(qrx));
                    r.index() == 0 ? take_broadcast() : take_queued();
                } else {
                    // Used once one side has closed, leaving a single source to wait for.
                    std::optional<std::size_t> i = co_await wait_any_ready(sources);
                    *i == 0 ? take_broadcast() : take_queued();
                }
            }
        },
        rethrow);

    std::thread broadcaster([&] {
        for (int i = 0; i < broadcasts; ++i) {
            btx->send(std::make_shared<const int>(i));
        }
        btx.reset();
    });
    std::thread producer([&] {
        for (int i = 0; i < queued;) {
            // The number advances only after a successful send, so a full queue of 8 causes a
            // retry, not a gap.
            if (qtx->try_send(i) == TrySend::Sent) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
        qtx.reset();
    });
    // Two threads run the same context, so the loop can move between them from one pass to the
    // next.
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    broadcaster.join();
    producer.join();
    EXPECT_EQ(broadcast_seen, std::uint64_t(broadcasts));
    EXPECT_EQ(queue_seen, queued);
    EXPECT_TRUE(ordered);
}

}  // namespace
}  // namespace qv::testing
