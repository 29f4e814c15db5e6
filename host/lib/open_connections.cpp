/*
 * Keeps one duplicated descriptor per connection under a mutex, so shut_all() can end a
 * connection's traffic while its task still owns the socket; remove() and the destructor close the
 * duplicates.
 */
#include "host/lib/open_connections.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace qv::host {

OpenConnections::~OpenConnections() {
    for (const auto& [id, fd] : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

std::uint64_t OpenConnections::add(int fd) {
    std::lock_guard lock(mutex_);
    // A negative descriptor or a failed dup is stored as -1: the entry still gets an id and
    // counts, but nothing is shut for it.
    const int copy = fd >= 0 ? ::dup(fd) : -1;
    if (copy >= 0 && closing_) ::shutdown(copy, SHUT_RDWR);
    const std::uint64_t id = next_++;
    fds_.emplace(id, copy);
    return id;
}

void OpenConnections::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = fds_.find(id);
    if (it == fds_.end()) return;
    if (it->second >= 0) ::close(it->second);
    fds_.erase(it);
}

void OpenConnections::shut_all() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (const auto& [id, fd] : fds_) {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
}

std::size_t OpenConnections::count() const {
    std::lock_guard lock(mutex_);
    return fds_.size();
}

}  // namespace qv::host
