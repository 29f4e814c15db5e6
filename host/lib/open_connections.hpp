// The connections a host serves, native and browser alike, each by a duplicate of its socket's
// descriptor: shutting that down at the host's end ends the connection's reads and writes whatever its
// task is waiting for. The duplicate is closed only when the task has ended, so it never names another
// file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace qv::host {

class OpenConnections {
public:
    OpenConnections() = default;
    OpenConnections(const OpenConnections&) = delete;
    OpenConnections& operator=(const OpenConnections&) = delete;
    ~OpenConnections();

    // Tracks the socket `fd` until remove(id); a connection added after shut_all() is shut at once.
    std::uint64_t add(int fd);
    void remove(std::uint64_t id);
    void shut_all();
    std::size_t count() const;

    // Untracks its connection when it goes: held by the connection's task for its whole life.
    class Entry {
    public:
        Entry(std::shared_ptr<OpenConnections> owner, int fd) : owner_(std::move(owner)), id_(owner_->add(fd)) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { owner_->remove(id_); }

    private:
        std::shared_ptr<OpenConnections> owner_;
        std::uint64_t id_;
    };

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, int> fds_;
    std::uint64_t next_ = 1;
    bool closing_ = false;
};

}  // namespace qv::host
