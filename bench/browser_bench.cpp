// Per-picture cost of the browser path (header, one copy, seal, frame write) beside the native path's
// (message, encode, seal, frame write), for pictures of the sizes a 1080p H.264 or JPEG stream makes.
// Both write into a reused in-memory stream, so the figures are the host's own work per picture.
// BrowserOverNative runs the two in turns and gives their ratio; on a shared machine read that one:
//   build/rel/bench/browser_bench --benchmark_filter=BrowserOverNative
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <malloc.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/e2e_record.hpp"
#include "common/frames.hpp"
#include "common/random.hpp"
#include "common/wire.hpp"
#include "host/video/video_frames.hpp"
#include "host/web/browser_protocol.hpp"

namespace {

namespace asio = boost::asio;
using qv::common::Bytes;

// Copies what is written into a small buffer that stays in the cache, as a socket's send buffer takes
// it, so that every path pays one copy of its bytes and nothing more. (Appending to a buffer of many
// megabytes made the figures a measure of the machine's memory traffic and page faults.)
class SinkStream final : public qv::common::ByteStream {
public:
    asio::awaitable<qv::common::IoResult> read_some(std::span<std::uint8_t>) override {
        co_return qv::common::IoResult{asio::error::eof, 0};
    }
    asio::awaitable<qv::common::IoResult> write_some(std::span<const asio::const_buffer> buffers) override {
        std::size_t n = 0;
        for (const auto& b : buffers) {
            const auto* p = static_cast<const std::uint8_t*>(b.data());
            for (std::size_t left = b.size(); left > 0;) {
                const std::size_t k = std::min(left, scratch_.size() - at_);
                std::memcpy(scratch_.data() + at_, p, k);
                at_ = (at_ + k) % scratch_.size();
                p += k;
                left -= k;
            }
            n += b.size();
        }
        co_return qv::common::IoResult{{}, n};
    }

private:
    std::array<std::uint8_t, 256 * 1024> scratch_{};
    std::size_t at_ = 0;
};

qv::host::EncodedFrame picture(std::size_t size, bool jpeg) {
    qv::host::EncodedFrame f;
    f.data.resize(size);
    for (std::size_t i = 0; i < size; ++i) f.data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    f.width = 1920;
    f.height = 1080;
    f.seq = 42;
    f.key = true;
    f.jpeg = jpeg;
    return f;
}

qv::common::RecordCipher cipher() {
    std::array<std::uint8_t, 32> key{};
    key[0] = 1;
    return qv::common::new_record_cipher(key);
}

// Runs one coroutine to its end on a context used again for every call.
template <class Body>
void run_once(asio::io_context& io, Body body) {
    io.restart();
    asio::co_spawn(io, body(), asio::detached);
    io.run();
}

// One picture the browser's way: header and one copy into the payload, the record sealed from the kind
// byte and the payload, one framed write.
void browser_once(asio::io_context& io, const qv::host::EncodedFrame& frame, qv::common::RecordCipher& send,
                  SinkStream& out) {
    run_once(io, [&]() -> asio::awaitable<void> {
        const auto header =
            qv::host::BrowserFrameHeader::of(frame.key, frame.jpeg, frame.width, frame.height, frame.seq);
        const Bytes payload = qv::host::make_browser_video_payload(header, frame.data);
        auto sealed = qv::host::seal_record(send, qv::host::RecordKind::Video, payload);
        (void)co_await qv::common::write_kmsg(out, 0, *sealed);
    });
}

// One picture the native way: the message made from a copy of the picture, encoded, sealed and written.
void native_once(asio::io_context& io, const qv::host::EncodedFrame& frame, qv::common::RecordCipher& send,
                 SinkStream& out) {
    run_once(io, [&]() -> asio::awaitable<void> {
        qv::common::VideoFrame vf;
        vf.seq = frame.seq;
        vf.width = frame.width;
        vf.height = frame.height;
        vf.data = Bytes(frame.data.begin(), frame.data.end());
        const qv::common::WireMsg msg{std::move(vf)};
        (void)co_await qv::common::write_secure_message(out, send, msg);
    });
}

void BrowserPath(benchmark::State& state) {
    const auto frame = picture(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    auto send = cipher();
    auto out = std::make_unique<SinkStream>();
    asio::io_context io;
    for (auto _ : state) browser_once(io, frame, send, *out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void NativePath(benchmark::State& state) {
    const auto frame = picture(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    auto send = cipher();
    auto out = std::make_unique<SinkStream>();
    asio::io_context io;
    for (auto _ : state) native_once(io, frame, send, *out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

std::chrono::nanoseconds thread_cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The two paths in turns, in batches timed on this thread's CPU clock, so that both meet the same state
// of a shared machine (other work, frequency, caches); the order alternates between iterations. The
// counters are the CPU time per picture of each path and the ratio browser / native.
void BrowserOverNative(benchmark::State& state) {
    constexpr int kBatch = 16;
    const auto frame = picture(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    auto browser_send = cipher();
    auto native_send = cipher();
    auto out = std::make_unique<SinkStream>();
    asio::io_context io;
    for (int i = 0; i < kBatch; ++i) {
        browser_once(io, frame, browser_send, *out);
        native_once(io, frame, native_send, *out);
    }
    std::chrono::nanoseconds browser{};
    std::chrono::nanoseconds native{};
    bool browser_first = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool browser_turn = (turn == 0) == browser_first;
            const auto t0 = thread_cpu_now();
            for (int i = 0; i < kBatch; ++i) {
                if (browser_turn) {
                    browser_once(io, frame, browser_send, *out);
                } else {
                    native_once(io, frame, native_send, *out);
                }
            }
            (browser_turn ? browser : native) += thread_cpu_now() - t0;
        }
        browser_first = !browser_first;
    }
    const double pictures = static_cast<double>(state.iterations()) * kBatch;
    state.counters["browser_us"] = std::chrono::duration<double, std::micro>(browser).count() / pictures;
    state.counters["native_us"] = std::chrono::duration<double, std::micro>(native).count() / pictures;
    state.counters["ratio"] = static_cast<double>(browser.count()) / static_cast<double>(native.count());
}

// 1080p H.264 at 4 Mb/s: about 17 KB a picture, 150 KB a key picture; 1080p JPEG q70: about 100 KB.
#define QV_PICTURES ->Args({17'000, 0})->Args({150'000, 0})->Args({100'000, 1})
BENCHMARK(BrowserPath) QV_PICTURES;
BENCHMARK(NativePath) QV_PICTURES;
BENCHMARK(BrowserOverNative) QV_PICTURES;

}  // namespace

int main(int argc, char** argv) {
    // The allocator keeps what it has: otherwise glibc gives the top of the heap back after a path frees
    // its large buffers and takes it again with fresh page faults on the next picture, and which path
    // meets that depends on the heap's layout of the moment, not on the path.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
