// One upload through the browser protocol, sent by the C++ test client: it logs in to a running
// quorvane_host's page address over the WebSocket, sends a file in the page's pieces (192 KiB read,
// Base64 in sealed "file" records), and waits for the host's "file_done". The pictures the host sends
// meanwhile are read and dropped on a thread of their own, as a page does.
//
//   upload_bench <web port> <password> <bytes> [name]
//
// prints "seconds <s>" and "MB/s <rate>" (1 MB = 10^6 bytes). tests/page/bench_upload.mjs runs it beside
// the same upload from Chromium.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "tests/support/browser_client.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv::testing::BrowserClient;
using qv::testing::WsClient;

// The page's piece of a file: 192 KiB, 262,144 characters of Base64.
constexpr std::size_t kPiece = 196'608;

int fail(const std::string& why) {
    std::fprintf(stderr, "upload_bench: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return fail("usage: upload_bench <web port> <password> <bytes> [name]");
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string password = argv[2];
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    const std::string name = argc > 4 ? argv[4] : "upload.bin";

    WsClient ws(port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    if (!ws.connected() || ws.open(host, "http://" + host) != 101) return fail("no WebSocket at " + host);
    BrowserClient page;
    if (!ws.send_text(R"({"t":"hello","e2e":true})")) return fail("hello not sent");
    auto offer = ws.recv();
    if (!offer) return fail("no offer");
    auto e2e2 = page.answer(offer->text(), password);
    if (!e2e2 || !ws.send_text(*e2e2)) return fail("offer not answered");
    auto proof = ws.recv();
    if (!proof || !page.finish(proof->text())) return fail("login refused");
    if (!ws.send_binary(page.seal_text(R"({"t":"auth","name":"Upload bench"})"))) return fail("auth not sent");

    // Everything from the host is read here; the upload is over at "file_done" or "file_err".
    std::atomic<int> outcome{0};  // 1 done, -1 refused or ended
    std::atomic<bool> welcomed{false};
    std::string refusal;
    std::thread reader([&] {
        for (;;) {
            auto m = ws.recv();
            if (!m || m->opcode == 8) break;
            if (m->opcode != 2) continue;
            auto rec = page.open(m->data);
            if (!rec) break;
            if (rec->kind != 1) continue;
            auto j = nlohmann::json::parse(rec->text(), nullptr, false);
            const std::string t = j.is_object() ? j.value("t", "") : "";
            if (t == "welcome") welcomed.store(true);
            if (t == "file_done") {
                outcome.store(1);
                return;
            }
            if (t == "file_err") {
                refusal = rec->text();
                break;
            }
        }
        outcome.store(-1);
    });

    const auto patience = Clock::now() + std::chrono::seconds(60);
    while (!welcomed.load() && outcome.load() == 0 && Clock::now() < patience) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!welcomed.load()) {
        reader.detach();
        return fail("not admitted");
    }
    std::vector<std::uint8_t> piece(kPiece);
    for (std::size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<std::uint8_t>(i * 7);
    const auto start = Clock::now();
    bool sent = true;
    for (std::size_t offset = 0; offset < size && sent; offset += kPiece) {
        const std::size_t n = std::min(kPiece, size - offset);
        const nlohmann::json file = {
            {"t", "file"},
            {"transfer_id", 1},
            {"name", name},
            {"offset", offset},
            {"total", size},
            {"data", qv::common::encode_base64(std::span<const std::uint8_t>(piece.data(), n))},
            {"last", offset + n == size}};
        sent = ws.send_binary(page.seal_text(file.dump()));
    }
    reader.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!sent || outcome.load() != 1) return fail("upload did not finish " + refusal);
    std::printf("seconds %.3f\nMB/s %.1f\n", seconds, static_cast<double>(size) / seconds / 1e6);
    return 0;
}
