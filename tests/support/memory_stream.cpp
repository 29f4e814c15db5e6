/*
 * Carries bytes between two ends through two in-memory queues, one per direction. A write appends
 * to its queue and wakes the reader sleeping on it; a read takes what is there or sleeps on a
 * timer until bytes, the writer's end or a link failure arrive. The halves share ownership of the
 * link, whose single operation counter decides when both directions break together. Nothing is
 * locked, so both ends must run on one thread.
 */
#include "tests/support/memory_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qv::testing {

void MemoryLink::Pipe::wake() {
    if (waiting) waiting->cancel();
}

bool MemoryLink::count() {
    if (broken_) return false;
    // With fail_at_ 2, calls 0 and 1 pass and the third breaks the link, leaving operations_ at 3.
    // Both pipes are woken because a reader asleep in either direction would otherwise never learn
    // of the failure.
    if (operations_++ == fail_at_) {
        broken_ = true;
        pipes_[0].wake();
        pipes_[1].wake();
        return false;
    }
    return true;
}

class MemoryLink::ReadHalf final : public common::ByteStream {
public:
    ReadHalf(std::shared_ptr<MemoryLink> link, int pipe) : link_(std::move(link)), pipe_(pipe) {}
    ~ReadHalf() override { link_->pipes_[pipe_].reader_gone = true; }

    asio::awaitable<common::IoResult> read_some(std::span<std::uint8_t> buffer) override {
        // Counted once per call, outside the loop, so waking up does not shift the operation
        // numbers.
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
            // Tested after the queue, so bytes sent before the writer went are still delivered
            // ahead of the end of stream.
            if (pipe.writer_gone) co_return common::IoResult{asio::error::eof, 0};
            // This timer never expires by itself; only a cancel ends the wait, and as_tuple
            // returns that as a value instead of throwing.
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

class MemoryLink::WriteHalf final : public common::ByteStream {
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

std::pair<StreamEnds, StreamEnds> MemoryLink::make(std::shared_ptr<MemoryLink>& link, std::size_t fail_at) {
    // The constructor is private, which rules out make_shared.
    link = std::shared_ptr<MemoryLink>(new MemoryLink(fail_at));
    // The indexes cross: pipe 0 runs from b to a, pipe 1 from a to b.
    StreamEnds a{std::make_unique<ReadHalf>(link, 0), std::make_unique<WriteHalf>(link, 1)};
    StreamEnds b{std::make_unique<ReadHalf>(link, 1), std::make_unique<WriteHalf>(link, 0)};
    return {std::move(a), std::move(b)};
}

}  // namespace qv::testing
