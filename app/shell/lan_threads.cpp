/*
 * Runs two threads joined by a queue: one listens for beacons, the other enters each into the
 * shared list. The listener closes the queue when listening ends, and that is what ends the
 * collector.
 */
#include "app/shell/lan_threads.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "app/hosting/lan.hpp"

namespace qv::app {

// Unbounded, one sender: closed when the listener ends.
struct LanThreads::Channel {
    // Guards both peers and closed.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<LanPeer> peers;
    bool closed = false;

    void send(LanPeer peer) {
        {
            std::lock_guard lock(mutex);
            peers.push_back(std::move(peer));
        }
        ready.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        ready.notify_one();
    }
    // The next peer, or none once the channel is closed and empty.
    std::optional<LanPeer> receive() {
        std::unique_lock lock(mutex);
        // The condition is checked under the lock, so a peer sent before the wait began is not
        // missed.
        ready.wait(lock, [this] { return closed || !peers.empty(); });
        // Tests the queue, not closed: peers queued before the close are still delivered.
        if (peers.empty()) return std::nullopt;
        LanPeer peer = std::move(peers.front());
        peers.pop_front();
        return peer;
    }
};

LanThreads::LanThreads(std::shared_ptr<LanList> list, std::string_view address)
    : channel_(std::make_shared<Channel>()) {
    collector_ = std::jthread([channel = channel_, list = std::move(list)] {
        while (std::optional<LanPeer> peer = channel->receive()) {
            list->heard(peer->address, peer->beacon.name, peer->beacon.port, std::chrono::steady_clock::now());
        }
    });
    listener_ = std::jthread([channel = channel_, address = std::string(address)](std::stop_token stop) {
        listen_lan_beacons([&channel](LanPeer peer) { channel->send(std::move(peer)); }, address, stop);
        channel->close();
    });
}

// The listener goes first, because the collector's wait ends only once the listener has closed the
// channel.
LanThreads::~LanThreads() {
    listener_.request_stop();
    listener_.join();
    collector_.join();
}

}  // namespace qv::app
