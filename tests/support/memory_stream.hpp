// Test support: a connection in memory, as two pairs of byte-stream halves (one pair per end), with no
// socket. Dropping an end's write half ends what the other end reads (as a TCP sending shutdown does);
// writing towards an end whose read half is gone fails. A pair can be told to fail at its Nth operation
// (reads and writes of both ends counted together, from 0): that operation and every later one fail,
// and waiting readers wake with the failure, so a test can rerun a conversation with n = 0, 1, 2, ...
// until it passes and reach every error path on the way.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>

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
    static std::pair<StreamEnds, StreamEnds> make(std::shared_ptr<MemoryLink>& link, std::size_t fail_at = kNever) {
        link = std::shared_ptr<MemoryLink>(new MemoryLink(fail_at));
        StreamEnds a{std::make_unique<ReadHalf>(link, 0), std::make_unique<WriteHalf>(link, 1)};
        StreamEnds b{std::make_unique<ReadHalf>(link, 1), std::make_unique<WriteHalf>(link, 0)};
        return {std::move(a), std::move(b)};
    }

    std::size_t operations() const { return operations_; }
    bool failed() const { return broken_; }

private:
    // One direction: what the writer sent and the reader has not taken yet.
    struct Pipe {
        std::deque<std::uint8_t> bytes;
        bool writer_gone = false;
        bool reader_gone = false;
        asio::steady_timer* waiting = nullptr;

        void wake() {
            if (waiting) waiting->cancel();
        }
    };

    explicit MemoryLink(std::size_t fail_at) : fail_at_(fail_at) {}

    // Counts one operation; false when it (and so the link) fails.
    bool count() {
        if (broken_) return false;
        if (operations_++ == fail_at_) {
            broken_ = true;
            pipes_[0].wake();
            pipes_[1].wake();
            return false;
        }
        return true;
    }

    class ReadHalf final : public common::ByteStream {
    public:
        ReadHalf(std::shared_ptr<MemoryLink> link, int pipe) : link_(std::move(link)), pipe_(pipe) {}
        ~ReadHalf() override { link_->pipes_[pipe_].reader_gone = true; }

        asio::awaitable<common::IoResult> read_some(std::span<std::uint8_t> buffer) override {
            if (!link_->count()) co_return common::IoResult{asio::error::connection_reset, 0};
            Pipe& pipe = link_->pipes_[pipe_];
            for (;;) {
                if (link_->broken_) co_return common::IoResult{asio::error::connection_reset, 0};
                if (!pipe.bytes.empty()) {
                    const std::size_t n = std::min(buffer.size(), pipe.bytes.size());
                    std::copy_n(pipe.bytes.begin(), n, buffer.begin());
                    pipe.bytes.erase(pipe.bytes.begin(), pipe.bytes.begin() + static_cast<std::ptrdiff_t>(n));
                    co_return common::IoResult{{}, n};
                }
                if (pipe.writer_gone) co_return common::IoResult{asio::error::eof, 0};
                asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                pipe.waiting = &timer;
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                pipe.waiting = nullptr;
                // The writer wakes the reader only with news; a wake without news is a cancellation.
                if (pipe.bytes.empty() && !pipe.writer_gone && !link_->broken_) {
                    co_return common::IoResult{asio::error::operation_aborted, 0};
                }
            }
        }
        asio::awaitable<common::IoResult> write_some(std::span<const asio::const_buffer>) override {
            co_return common::IoResult{asio::error::operation_not_supported, 0};
        }

    private:
        std::shared_ptr<MemoryLink> link_;
        int pipe_;
    };

    class WriteHalf final : public common::ByteStream {
    public:
        WriteHalf(std::shared_ptr<MemoryLink> link, int pipe) : link_(std::move(link)), pipe_(pipe) {}
        ~WriteHalf() override {
            Pipe& pipe = link_->pipes_[pipe_];
            pipe.writer_gone = true;
            pipe.wake();
        }

        asio::awaitable<common::IoResult> read_some(std::span<std::uint8_t>) override {
            co_return common::IoResult{asio::error::operation_not_supported, 0};
        }
        asio::awaitable<common::IoResult> write_some(std::span<const asio::const_buffer> buffers) override {
            if (!link_->count()) co_return common::IoResult{asio::error::connection_reset, 0};
            Pipe& pipe = link_->pipes_[pipe_];
            if (pipe.reader_gone) co_return common::IoResult{asio::error::broken_pipe, 0};
            std::size_t n = 0;
            for (const asio::const_buffer& b : buffers) {
                const auto* p = static_cast<const std::uint8_t*>(b.data());
                pipe.bytes.insert(pipe.bytes.end(), p, p + b.size());
                n += b.size();
            }
            pipe.wake();
            co_return common::IoResult{{}, n};
        }

    private:
        std::shared_ptr<MemoryLink> link_;
        int pipe_;
    };

    std::size_t fail_at_;
    std::size_t operations_ = 0;
    bool broken_ = false;
    Pipe pipes_[2];
};

}  // namespace qv::testing
