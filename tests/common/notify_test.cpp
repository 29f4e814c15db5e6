/*
 * Checks Notify, a wake-up signal that holds at most one permit. A notify with no waiter stores
 * the permit, further ones add nothing, and a wait or try_take uses it up. The coroutine tests
 * drive the io_context by hand, so they know when a waiter is parked.
 */
#include "common/notify.hpp"

#include "common/async_waits.hpp"
#include "tests/support/async_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv::testing {

using namespace qv::common;
namespace {

using namespace boost::asio::experimental::awaitable_operators;

TEST(Notify, PermitMadeBeforeTheWaitIsKept) {
    asio::io_context io;
    Notify n;
    n.notify();
    EXPECT_TRUE(n.ready());
    EXPECT_TRUE(run(io, wait(n)));
    EXPECT_FALSE(n.ready());
}

TEST(Notify, ManyNotifiesCollapseIntoOnePermit) {
    Notify n;
    n.notify();
    n.notify();
    n.notify();
    EXPECT_TRUE(n.try_take());
    EXPECT_FALSE(n.try_take());
}

TEST(Notify, WakesAParkedWaiterFromAnotherThread) {
    asio::io_context io;
    Notify n;
    std::optional<bool> woken;
    spawn_into(io, woken, wait(n));
    io.poll();  // the waiter parks
    ASSERT_FALSE(woken);
    std::thread([&] { n.notify(); }).join();
    io.run();
    EXPECT_EQ(woken, true);
    // The parked waiter used up the permit, so none is left for a later wait.
    EXPECT_FALSE(n.ready());
}

TEST(Notify, CancelledWaitLeavesTheNextPermitForTheNextWait) {
    asio::io_context io;
    Notify n;
    auto lose_to_timer = [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(io, std::chrono::milliseconds(1));
        // Nothing notifies, so the timer at index 1 wins and the operator cancels the wait. That
        // cancelled waiter must not swallow the permit made afterwards.
        auto r = co_await (wait(n) || timer.async_wait(asio::use_awaitable));
        co_return r.index();
    };
    EXPECT_EQ(run(io, lose_to_timer()), 1u);
    n.notify();
    EXPECT_TRUE(run(io, wait(n)));
}

}  // namespace
}  // namespace qv::testing
