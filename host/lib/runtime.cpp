#include "host/lib/runtime.hpp"

#include <mutex>
#include <optional>

namespace qv::host {
namespace {

constexpr std::size_t kTaskThreads = 2;

std::mutex executor_mutex;
std::optional<boost::asio::any_io_executor> chosen_executor;

}  // namespace

boost::asio::any_io_executor task_executor() {
    std::lock_guard lock(executor_mutex);
    if (chosen_executor) return *chosen_executor;
    // Never destroyed: the process may end while tasks still wait.
    static auto* own = new boost::asio::thread_pool(kTaskThreads);
    return own->get_executor();
}

void set_task_executor(boost::asio::any_io_executor executor) {
    std::lock_guard lock(executor_mutex);
    chosen_executor = std::move(executor);
}

boost::asio::thread_pool& blocking_pool() {
    static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
    return *pool;
}

}  // namespace qv::host
