/*
 * Checks run_blocking, which runs a plain function on a thread pool while a coroutine awaits its
 * result as an Expected. The tests follow that result back to the awaiting executor, through
 * returned values, returned errors and exceptions. Two more cover a wait that ends early: the pool
 * drops the task before it runs, or the awaiting side gives up first.
 */
#include "common/blocking.hpp"

#include "tests/support/async_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace qv::testing {

using namespace qv::common;
namespace {

using namespace boost::asio::experimental::awaitable_operators;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheAwaitersExecutor) {
    asio::io_context io;
    asio::thread_pool pool(2);
    const auto io_thread = std::this_thread::get_id();
    auto task = [&]() -> asio::awaitable<bool> {
        auto which_thread = [] { return std::this_thread::get_id(); };
        Expected<std::thread::id> ran_on = co_await run_blocking(pool, std::move(which_thread));
        // Three things must hold: a result came back, the function ran off the io thread, and the
        // coroutine resumed on the io thread.
        co_return ran_on&&* ran_on != io_thread&& std::this_thread::get_id() == io_thread;
    };
    EXPECT_TRUE(run(io, task()));
}

TEST(RunBlocking, GivesTheFunctionsResultOrAnErrorValue) {
    asio::io_context io;
    asio::thread_pool pool(1);

    Expected<int> value = run(io, run_blocking(pool, [] { return 7; }));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);

    Expected<void> done = run(io, run_blocking(pool, [] {}));
    EXPECT_TRUE(done);

    // A function that gives its own Expected keeps its error as it is.
    Expected<int> refused = run(io, run_blocking(pool, [] { return Expected<int>(Error("disk full")); }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "disk full");

    // The exception must not escape through the await; its message becomes an error with a fixed
    // prefix.
    Expected<int> thrown = run(io, run_blocking(pool, []() -> int { throw std::runtime_error("boom"); }));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().full_text(), "blocking task failed: boom");
}

TEST(RunBlocking, TaskDroppedUnrunByThePoolIsAnError) {
    asio::io_context io;
    std::optional<asio::thread_pool> pool(std::in_place, 1);
    // A stopped pool starts no queued work, so the task posted below stays in its queue until the
    // pool is destroyed. The pool sits in an optional so that this can happen while the coroutine
    // is still waiting.
    pool->stop();
    std::optional<Expected<int>> result;
    spawn_into(io, result, run_blocking(*pool, [] { return 1; }));
    io.poll();
    ASSERT_FALSE(result);
    pool.reset();  // destroys the queued task
    io.run();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().full_text(), "blocking task did not run");
}

TEST(RunBlocking, AbandonedWaitDoesNotWaitForTheFunction) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto race = [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(io, std::chrono::milliseconds(1));
        // The function holds its own copy of the shared future, because it outlives the coroutine
        // that started it.
        auto blocked = [released] {
            released.wait();
            return 1;
        };
        auto r = co_await (run_blocking(pool, std::move(blocked)) || timer.async_wait(asio::use_awaitable));
        co_return r.index();
    };
    // The function is still blocked when the other side wins.
    EXPECT_EQ(run(io, race()), 1u);
    // The release has to come before the join, since join waits for the function and the function
    // waits for the release.
    release.set_value();
    pool.join();
}

}  // namespace
}  // namespace qv::testing
