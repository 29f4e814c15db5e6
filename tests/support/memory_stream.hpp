// Test support: a connection in memory, as two pairs of byte-stream halves (one pair per end), with no
// socket. Dropping an end's write half ends what the other end reads (as a TCP sending shutdown does);
// writing towards an end whose read half is gone fails. A pair can be told to fail at its Nth operation
// (reads and writes of both ends counted together, from 0): that operation and every later one fail,
// and waiting readers wake with the failure, so a test can rerun a conversation with n = 0, 1, 2, ...
// until it passes and reach every error path on the way. The halves' coroutines are in memory_stream.cpp.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <utility>

#include "common/stream.hpp"

namespace qv::testing {

namespace asio = boost::asio;

struct StreamEnds {
    std::unique_ptr<common::ByteStream> reader;
    std::unique_ptr<common::ByteStream> writer;
};

class MemoryLink {
public:
    static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

    // One end's halves and the other's. Both ends must be used from one thread (one io_context).
    static std::pair<StreamEnds, StreamEnds> make(std::shared_ptr<MemoryLink>& link, std::size_t fail_at = kNever);

    std::size_t operations() const { return operations_; }
    bool failed() const { return broken_; }

private:
    // One direction: what the writer sent and the reader has not taken yet.
    struct Pipe {
        std::deque<std::uint8_t> bytes;
        bool writer_gone = false;
        bool reader_gone = false;
        asio::steady_timer* waiting = nullptr;

        void wake();
    };

    explicit MemoryLink(std::size_t fail_at) : fail_at_(fail_at) {}

    // Counts one operation; false when it (and so the link) fails.
    bool count();

    class ReadHalf;
    class WriteHalf;

    std::size_t fail_at_;
    std::size_t operations_ = 0;
    bool broken_ = false;
    Pipe pipes_[2];
};

}  // namespace qv::testing
