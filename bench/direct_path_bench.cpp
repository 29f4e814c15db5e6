// Sealed records through the direct path beside the same sealed records over loopback TCP.
//
// Direct path: two WebRTC engines on 127.0.0.1 in this process (an offerer like the viewer, an answerer
// like the host), each driven by its data loop; the sender seals with direct_path_send, the receiver
// takes the joined records from the loop and opens them. TCP: one loopback connection carrying each sealed
// record behind a 4-byte length, opened on arrival. Records per second and MB/s (10^6 bytes of plaintext)
// for 100 B, 1 KiB, 64 KiB and 1 MiB records, and the 64 KiB direct figure against the sharp preset's
// video bitrate (the most a session's pictures ask of the path).
//
// Build a Release tree for figures: cmake -B build/rel -DCMAKE_BUILD_TYPE=Release, then
//   build/rel/bench/direct_path_bench [seconds per size, default 3]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "common/async_waits.hpp"
#include "common/e2e_record.hpp"
#include "host/p2p/direct_loop.hpp"
#include "host/video/video_settings.hpp"
#include "platform/webrtc_engine.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qv::common::Bytes;
using Clock = std::chrono::steady_clock;

qv::common::RecordCipher cipher() {
    std::array<std::uint8_t, 32> key{};
    key[3] = 42;
    return qv::common::new_record_cipher(key);
}

struct Figures {
    double records_per_s = 0;
    double mb_per_s = 0;
};

Figures figures(std::size_t size, std::size_t count, Clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    return {static_cast<double>(count) / seconds, static_cast<double>(count * size) / seconds / 1e6};
}

std::size_t count_for(std::size_t size, double seconds) {
    // Roughly what a few seconds carry on loopback; at least 50 records.
    const double budget = 200e6 * seconds;
    return std::max<std::size_t>(50, std::min<std::size_t>(200'000, static_cast<std::size_t>(budget / (size + 64))));
}

// ---- Direct path.

struct DirectPair {
    qv::host::DirectPathOpened viewer;
    qv::host::DirectPathOpened host;
};

std::optional<DirectPair> open_direct(asio::io_context& io) {
    const qv::platform::WebRtcEndpoint endpoint{"127.0.0.1", 0, std::nullopt};
    auto offerer = qv::platform::make_webrtc_engine(endpoint);
    auto answerer = qv::platform::make_webrtc_engine(endpoint);
    if (!offerer || !answerer) {
        std::fprintf(stderr, "no engine: %s\n", (!offerer ? offerer : answerer).error().full_text().c_str());
        return std::nullopt;
    }
    std::shared_ptr<qv::platform::WebRtcEngine> viewer(std::move(*offerer));
    std::shared_ptr<qv::platform::WebRtcEngine> host(std::move(*answerer));
    const auto offer = viewer->make_offer();
    if (offer.status != qv::platform::SdpOutcome::Status::Done) return std::nullopt;
    const auto answer = host->answer_offer(offer.sdp);
    if (answer.status != qv::platform::SdpOutcome::Status::Done) return std::nullopt;

    auto [answer_tx, answer_rx] = qv::common::make_oneshot<std::string>();
    auto [viewer_tx, viewer_rx] = qv::common::make_oneshot<qv::host::DirectPathOpened>();
    auto [host_tx, host_rx] = qv::common::make_oneshot<qv::host::DirectPathOpened>();
    asio::co_spawn(asio::make_strand(io),
                   qv::host::run_direct_path_loop(viewer, std::move(viewer_tx), std::move(answer_rx)), asio::detached);
    asio::co_spawn(asio::make_strand(io), qv::host::run_direct_path_loop(host, std::move(host_tx), std::nullopt),
                   asio::detached);
    answer_tx.send(answer.sdp);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while ((!viewer_rx.ready() || !host_rx.ready()) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto v = viewer_rx.try_recv();
    auto h = host_rx.try_recv();
    if (v.status != qv::common::OneShotStatus::Value || h.status != qv::common::OneShotStatus::Value)
        return std::nullopt;
    return DirectPair{std::move(*v.value), std::move(*h.value)};
}

// Waits until `tasks` tasks have each added one to `finished`: both ends of a run hold its locals by reference.
void wait_for(const std::atomic<int>& finished, int tasks) {
    while (finished.load() < tasks) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Figures run_direct(asio::io_context& io, DirectPair& pair, std::size_t size, std::size_t count) {
    std::atomic<int> finished{0};
    Clock::time_point start;
    Clock::time_point end;
    qv::host::DirectPathSender sender{cipher(), pair.host.records};
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
            const Bytes record(size, 0x61);
            start = Clock::now();
            for (std::size_t i = 0; i < count; ++i) {
                const bool sent = co_await qv::host::direct_path_send(sender, record);
                if (!sent) break;
            }
            ++finished;
        },
        asio::detached);
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
            qv::common::RecordCipher opener = cipher();
            for (std::size_t i = 0; i < count; ++i) {
                auto got = co_await qv::common::recv(pair.viewer.inbound);
                if (got.status != qv::common::QueueStatus::Item) break;
                auto plain = qv::common::e2e_open(opener, *got.item);
                if (!plain || plain->size() != size) std::abort();
            }
            end = Clock::now();
            ++finished;
        },
        asio::detached);
    wait_for(finished, 2);
    return figures(size, count, end - start);
}

// ---- Loopback TCP.

Figures run_tcp(asio::io_context& io, std::size_t size, std::size_t count) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
    std::atomic<int> finished{0};
    Clock::time_point start;
    Clock::time_point end;
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
            qv::common::RecordCipher sealer = cipher();
            const Bytes record(size, 0x61);
            start = Clock::now();
            for (std::size_t i = 0; i < count; ++i) {
                auto sealed = qv::common::e2e_seal(sealer, record);
                if (!sealed) std::abort();
                const std::uint32_t n = static_cast<std::uint32_t>(sealed->size());
                const std::array<std::uint8_t, 4> header{
                    static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
                const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(*sealed)};
                co_await asio::async_write(server, buffers, asio::use_awaitable);
            }
            ++finished;
        },
        asio::detached);
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
            qv::common::RecordCipher opener = cipher();
            std::array<std::uint8_t, 4> header{};
            Bytes body;
            for (std::size_t i = 0; i < count; ++i) {
                co_await asio::async_read(client, asio::buffer(header), asio::use_awaitable);
                body.resize((std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                            (std::size_t{header[2]} << 8) | header[3]);
                co_await asio::async_read(client, asio::buffer(body), asio::use_awaitable);
                auto plain = qv::common::e2e_open(opener, body);
                if (!plain || plain->size() != size) std::abort();
            }
            end = Clock::now();
            ++finished;
        },
        asio::detached);
    wait_for(finished, 2);
    return figures(size, count, end - start);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::thread runner2([&] { io.run(); });
    // Both data loops end by themselves once the pair's queues are gone (or, unopened, at their open
    // limit); the runners then run out of work.
    auto finish = [&](std::optional<DirectPair>& pair, int code) {
        pair.reset();
        work.reset();
        runner.join();
        runner2.join();
        return code;
    };

    auto pair = open_direct(io);
    if (!pair) {
        std::fprintf(stderr, "the direct path did not open\n");
        return finish(pair, 1);
    }
    std::printf("%-8s %14s %10s %14s %10s %8s\n", "record", "direct rec/s", "MB/s", "TCP rec/s", "MB/s", "ratio");
    double direct_64k = 0;
    for (std::size_t size : {std::size_t{100}, std::size_t{1024}, std::size_t{65536}, std::size_t{1 << 20}}) {
        const std::size_t count = count_for(size, seconds);
        const Figures direct = run_direct(io, *pair, size, count);
        if (size == 65536) direct_64k = direct.mb_per_s;
        const Figures tcp = run_tcp(io, size, count);
        const std::string label = size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
        std::printf("%-8s %14.0f %10.1f %14.0f %10.1f %8.2f\n", label.c_str(), direct.records_per_s, direct.mb_per_s,
                    tcp.records_per_s, tcp.mb_per_s, direct.mb_per_s / tcp.mb_per_s);
        std::fflush(stdout);
    }
    const double sharp_mb_per_s = qv::host::video_settings(qv::host::QualityPreset::Sharp).bitrate / 8e6;
    std::printf("sharp preset: %.1f MB/s; direct path at 64 KiB: %.1f times that\n", sharp_mb_per_s,
                direct_64k / sharp_mb_per_s);
    std::fflush(stdout);
    return finish(pair, 0);
}
