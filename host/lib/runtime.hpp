// Where the host's session handlers start their background tasks, and the pool on which blocking steps
// (questions to a person, folder listings, opening files) run, so that no task ever blocks a runtime
// thread. Both are process-wide defaults for sessions made without a running host around them (run_host
// hands its sessions pools of its own); the program that used them stops them at its end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace qv::host {

// Questions hold a blocking thread for up to a minute each, so a pool has room for many at once.
inline constexpr std::size_t kBlockingThreads = 32;

// Gives each of the pool's `threads` threads the name `name` (at most 15 characters), and returns once all
// carry it. Call it right after making the pool, before anything else is posted to it.
void name_pool_threads(boost::asio::thread_pool& pool, std::string_view name, std::size_t threads);

// A pool of `threads` threads named `name`.
std::shared_ptr<boost::asio::thread_pool> make_named_pool(std::string_view name, std::size_t threads);

// The executor of background tasks: the one set by the start-up, else a small pool of the host's own.
boost::asio::any_io_executor task_executor();
void set_task_executor(boost::asio::any_io_executor executor);

// The pool of blocking steps, made on first use.
boost::asio::thread_pool& blocking_pool();

// The end of a program that used the two pools above: their threads finish the step they are in and are
// joined; what is still queued never runs. Nothing when neither was made.
void stop_default_pools();

}  // namespace qv::host
