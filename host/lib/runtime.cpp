#include "host/lib/runtime.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include <latch>
#include <mutex>
#include <optional>
#include <string>

namespace qv::host {
namespace {

constexpr std::size_t kTaskThreads = 2;

std::mutex executor_mutex;
std::optional<boost::asio::any_io_executor> chosen_executor;

// Made on first use and never destroyed, so that an executor or reference handed out stays valid; their
// threads end in stop_default_pools.
std::mutex pools_mutex;
boost::asio::thread_pool* own_tasks = nullptr;     // guarded by pools_mutex
boost::asio::thread_pool* own_blocking = nullptr;  // guarded by pools_mutex

}  // namespace

void name_pool_threads(boost::asio::thread_pool& pool, std::string_view name, std::size_t threads) {
    // Each naming step waits until every thread has taken one, so no thread takes two.
    auto all_named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
    const std::string short_name(name.substr(0, 15));
    for (std::size_t i = 0; i < threads; ++i) {
        boost::asio::post(pool, [all_named, short_name] {
            pthread_setname_np(pthread_self(), short_name.c_str());
            all_named->arrive_and_wait();
        });
    }
    all_named->wait();
}

std::shared_ptr<boost::asio::thread_pool> make_named_pool(std::string_view name, std::size_t threads) {
    auto pool = std::make_shared<boost::asio::thread_pool>(threads);
    name_pool_threads(*pool, name, threads);
    return pool;
}

boost::asio::any_io_executor task_executor() {
    {
        std::lock_guard lock(executor_mutex);
        if (chosen_executor) return *chosen_executor;
    }
    std::lock_guard lock(pools_mutex);
    if (!own_tasks) {
        own_tasks = new boost::asio::thread_pool(kTaskThreads);
        name_pool_threads(*own_tasks, "qv-tasks", kTaskThreads);
    }
    return own_tasks->get_executor();
}

void set_task_executor(boost::asio::any_io_executor executor) {
    std::lock_guard lock(executor_mutex);
    chosen_executor = std::move(executor);
}

boost::asio::thread_pool& blocking_pool() {
    std::lock_guard lock(pools_mutex);
    if (!own_blocking) {
        own_blocking = new boost::asio::thread_pool(kBlockingThreads);
        name_pool_threads(*own_blocking, "qv-blocking", kBlockingThreads);
    }
    return *own_blocking;
}

void stop_default_pools() {
    boost::asio::thread_pool* pools[2];
    {
        std::lock_guard lock(pools_mutex);
        pools[0] = own_tasks;
        pools[1] = own_blocking;
    }
    // Joined outside the lock: a step still running may ask for a pool.
    for (boost::asio::thread_pool* pool : pools) {
        if (!pool) continue;
        pool->stop();
        pool->join();
    }
}

}  // namespace qv::host
