// Per-picture cost of the browser path (header, one copy, seal, frame write) beside the native path's
// (message, encode, seal, frame write), for pictures of the sizes a 1080p H.264 or JPEG stream makes.
// Both write into a reused in-memory stream, so the figures are the host's own work per picture.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>

#include "common/e2e_record.hpp"
#include "common/frames.hpp"
#include "common/random.hpp"
#include "common/wire.hpp"
#include "host/video/video_frames.hpp"
#include "host/web/browser_protocol.hpp"

namespace {

namespace asio = boost::asio;
using qv::common::Bytes;

// Keeps what is written and counts it, reusing its buffer.
class SinkStream final : public qv::common::ByteStream {
public:
    asio::awaitable<qv::common::IoResult> read_some(std::span<std::uint8_t>) override {
        co_return qv::common::IoResult{asio::error::eof, 0};
    }
    asio::awaitable<qv::common::IoResult> write_some(std::span<const asio::const_buffer> buffers) override {
        std::size_t n = 0;
        for (const auto& b : buffers) {
            const auto* p = static_cast<const std::uint8_t*>(b.data());
            sink_.insert(sink_.end(), p, p + b.size());
            n += b.size();
        }
        if (sink_.size() > (1u << 24)) sink_.clear();
        co_return qv::common::IoResult{{}, n};
    }

private:
    Bytes sink_;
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

// Runs one coroutine to its end on a fresh context.
template <class Body>
void run_once(Body body) {
    asio::io_context io;
    asio::co_spawn(io, body(), asio::detached);
    io.run();
}

void BrowserPath(benchmark::State& state) {
    const auto frame = picture(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    auto send = cipher();
    SinkStream out;
    for (auto _ : state) {
        run_once([&]() -> asio::awaitable<void> {
            const auto header =
                qv::host::BrowserFrameHeader::of(frame.key, frame.jpeg, frame.width, frame.height, frame.seq);
            const Bytes payload = qv::host::make_browser_video_payload(header, frame.data);
            auto sealed = qv::host::seal_record(send, qv::host::RecordKind::video, payload);
            (void)co_await qv::common::write_kmsg(out, 0, *sealed);
        });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void NativePath(benchmark::State& state) {
    const auto frame = picture(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    auto send = cipher();
    SinkStream out;
    for (auto _ : state) {
        run_once([&]() -> asio::awaitable<void> {
            qv::common::VideoFrame vf;
            vf.seq = frame.seq;
            vf.width = frame.width;
            vf.height = frame.height;
            vf.data = Bytes(frame.data.begin(), frame.data.end());
            const qv::common::WireMsg msg{std::move(vf)};
            (void)co_await qv::common::write_secure_message(out, send, msg);
        });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// 1080p H.264 at 4 Mb/s: about 17 KB a picture, 150 KB a key picture; 1080p JPEG q70: about 100 KB.
#define QV_PICTURES ->Args({17'000, 0})->Args({150'000, 0})->Args({100'000, 1})
BENCHMARK(BrowserPath) QV_PICTURES;
BENCHMARK(NativePath) QV_PICTURES;

}  // namespace

BENCHMARK_MAIN();
