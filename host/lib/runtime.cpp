#include "host/lib/runtime.hpp"

#include <mutex>
#include <optional>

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

boost::asio::any_io_executor task_executor() {
    {
        std::lock_guard lock(executor_mutex);
        if (chosen_executor) return *chosen_executor;
    }
    std::lock_guard lock(pools_mutex);
    if (!own_tasks) own_tasks = new boost::asio::thread_pool(kTaskThreads);
    return own_tasks->get_executor();
}

void set_task_executor(boost::asio::any_io_executor executor) {
    std::lock_guard lock(executor_mutex);
    chosen_executor = std::move(executor);
}

boost::asio::thread_pool& blocking_pool() {
    std::lock_guard lock(pools_mutex);
    if (!own_blocking) own_blocking = new boost::asio::thread_pool(kBlockingThreads);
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
