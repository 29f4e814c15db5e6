// The process's blocking pool: where key derivation, console questions and disk work run, so that the
// async runtime's worker threads never block.
#pragma once

#include <boost/asio/thread_pool.hpp>

namespace qv::host {

// Made on first use; lives for the rest of the process.
boost::asio::thread_pool& blocking_pool();

}  // namespace qv::host
