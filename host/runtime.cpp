#include "host/runtime.hpp"

namespace qv::host {

boost::asio::thread_pool& blocking_pool() {
    // Questions to the person at the computer hold a thread for up to minutes; keep room for key
    // derivations beside them.
    static auto* pool = new boost::asio::thread_pool(16);
    return *pool;
}

}  // namespace qv::host
