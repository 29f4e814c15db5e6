// A direct-path peer for tests, run as its own process (so that it has its own DTLS certificate):
//   qv_webrtc_peer answer            answers like the host (STUN through QV_RV_SERVER, local routes)
//   qv_webrtc_peer offer [--tamper]  offers like a viewer; --tamper changes the offer's fingerprint
//   qv_webrtc_peer echo              answers like the host, then sends every record it gets back
//   qv_webrtc_peer stun ADDR:PORT MAPPED:PORT   a STUN server that reports MAPPED for everyone
// Control lines arrive on fd 3 ("OFFER <json text>", "ANSWER <json text>"); reports go to standard output
// as lines that begin with "@". Once open, each side sends one 16,385-byte record and reports the one it
// gets ("@RECEIVED <size> intact"); the echoing peer reports each record it sends back ("@ECHO <size>") and
// "@INBOUND-ENDED" when the path ends. The peer stays up until fd 3 closes.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "common/async_waits.hpp"
#include "common/bounded_queue.hpp"
#include "common/logging.hpp"
#include "host/lib/runtime.hpp"
#include "host/p2p/p2p_session.hpp"
#include "host/p2p/stun_client.hpp"

namespace {

namespace asio = boost::asio;
using qv::common::Bytes;

void say(const std::string& line) { std::cout << "@" << line << std::endl; }

Bytes pattern(char role) {
    Bytes out(16'385);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 31 + role);
    return out;
}

bool parse_endpoint(const std::string& text, sockaddr_in& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

int run_stun(const std::string& listen, const std::string& mapped) {
    sockaddr_in at{}, map{};
    if (!parse_endpoint(listen, at) || !parse_endpoint(mapped, map)) return 2;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        say("ERROR cannot bind");
        return 1;
    }
    say("READY");
    for (;;) {
        std::uint8_t in[600];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 20 || in[0] != 0 || in[1] != 1) continue;
        std::uint8_t out[32] = {0x01, 0x01, 0x00, 12};
        std::copy(in + 4, in + 20, out + 4);  // cookie and transaction id
        const std::uint16_t port = ntohs(map.sin_port) ^ 0x2112;
        std::uint8_t addr[4];
        std::memcpy(addr, &map.sin_addr, 4);
        const std::uint8_t attr[12] = {0x00,
                                       0x20,
                                       0x00,
                                       8,
                                       0x00,
                                       0x01,
                                       static_cast<std::uint8_t>(port >> 8),
                                       static_cast<std::uint8_t>(port & 0xff),
                                       static_cast<std::uint8_t>(addr[0] ^ 0x21),
                                       static_cast<std::uint8_t>(addr[1] ^ 0x12),
                                       static_cast<std::uint8_t>(addr[2] ^ 0xA4),
                                       static_cast<std::uint8_t>(addr[3] ^ 0x42)};
        std::copy(attr, attr + 12, out + 20);
        sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
}

std::string tampered(std::string sdp) {
    const auto at = sdp.find("a=fingerprint:");
    if (at == std::string::npos) return sdp;
    const auto end = sdp.find('\r', at);
    for (auto i = end - 1; i > at; --i) {
        if (std::isxdigit(static_cast<unsigned char>(sdp[i]))) {
            sdp[i] = sdp[i] == '0' ? '1' : '0';
            break;
        }
    }
    return sdp;
}

asio::awaitable<void> exchange(qv::host::DirectPathOpened path, char role, char peer_role,
                               qv::common::QueueReceiver<std::string>& control) {
    say("OPEN");
    (void)co_await qv::common::send(path.records, pattern(role));
    auto got = co_await qv::common::recv(path.inbound);
    if (got.status == qv::common::QueueStatus::Item) {
        say("RECEIVED " + std::to_string(got.item->size()) +
            (*got.item == pattern(peer_role) ? " intact" : " corrupt"));
    } else {
        say("INBOUND-ENDED");
    }
    while ((co_await qv::common::recv(control)).status == qv::common::QueueStatus::Item) {
    }
}

std::string take_payload(const std::string& line, const std::string& word) {
    if (!line.starts_with(word + " ")) return {};
    return nlohmann::json::parse(line.substr(word.size() + 1)).get<std::string>();
}

asio::awaitable<void> echo(qv::host::DirectPathOpened path) {
    say("OPEN");
    for (;;) {
        auto got = co_await qv::common::recv(path.inbound);
        if (got.status != qv::common::QueueStatus::Item) break;
        const std::size_t size = got.item->size();
        if (!co_await qv::common::send(path.records, std::move(*got.item))) break;
        say("ECHO " + std::to_string(size));
    }
    say("INBOUND-ENDED");
}

asio::awaitable<void> answer(qv::common::QueueReceiver<std::string> control, bool echoing) {
    auto line = co_await qv::common::recv(control);
    if (line.status != qv::common::QueueStatus::Item) co_return;
    const std::string offer = take_payload(*line.item, "OFFER");
    const qv::host::DirectPathPlatform platform = qv::host::real_direct_path_platform();
    auto answered = co_await qv::host::answer_direct_offer(offer, qv::host::resolve_stun_server(), platform);
    if (!answered) {
        say("ERROR " + answered.error().full_text());
        co_return;
    }
    say("ANSWER " + nlohmann::json(answered->sdp).dump());
    auto notice = co_await qv::common::recv(answered->opened);
    if (notice.status != qv::common::OneShotStatus::Value) {
        say("NOT-OPEN");
        co_return;
    }
    if (echoing) {
        co_await echo(std::move(*notice.value));
        co_return;
    }
    co_await exchange(std::move(*notice.value), 'a', 'o', control);
}

asio::awaitable<void> offer(qv::common::QueueReceiver<std::string> control, bool tamper) {
    const qv::host::DirectPathPlatform platform = qv::host::real_direct_path_platform();
    auto endpoint = co_await qv::host::prepare_direct_socket(platform, std::nullopt);
    if (!endpoint) {
        say("ERROR " + endpoint.error().full_text());
        co_return;
    }
    auto made = qv::platform::make_webrtc_engine(*endpoint);
    if (!made) {
        say("ERROR " + made.error().full_text());
        co_return;
    }
    std::shared_ptr<qv::platform::WebRtcEngine> engine(std::move(*made));
    qv::platform::SdpOutcome offered = engine->make_offer();
    if (offered.status != qv::platform::SdpOutcome::Status::Done) {
        say("ERROR " + offered.detail);
        co_return;
    }
    say("OFFER " + nlohmann::json(tamper ? tampered(offered.sdp) : offered.sdp).dump());
    auto [answer_tx, answer_rx] = qv::common::make_oneshot<std::string>();
    auto [opened_tx, opened_rx] = qv::common::make_oneshot<qv::host::DirectPathOpened>();
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The offering side's clock runs while the other process gathers its candidates and answers, which
    // a loaded machine under the sanitizers can stretch past the product's limit.
    qv::host::DirectLoopOptions options;
    options.open_limit = std::chrono::seconds(75);
    asio::co_spawn(strand,
                   qv::host::run_direct_path_loop(std::move(engine), std::move(opened_tx), std::move(answer_rx),
                                                  std::move(options)),
                   asio::detached);
    auto line = co_await qv::common::recv(control);
    if (line.status != qv::common::QueueStatus::Item) co_return;
    answer_tx.send(take_payload(*line.item, "ANSWER"));
    auto notice = co_await qv::common::recv(opened_rx);
    if (notice.status != qv::common::OneShotStatus::Value) {
        say("NOT-OPEN");
        co_return;
    }
    co_await exchange(std::move(*notice.value), 'o', 'a', control);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stun" && argc == 4) return run_stun(argv[2], argv[3]);
    if (mode != "answer" && mode != "echo" && mode != "offer") {
        std::cerr << "usage: qv_webrtc_peer answer | echo | offer [--tamper] | stun ADDR:PORT MAPPED:PORT\n";
        return 2;
    }
    qv::common::init_logging("quorvane_host");
    asio::io_context io;
    auto [control_tx, control_rx] = qv::common::make_bounded_queue<std::string>(16);
    // The reader ends when fd 3 closes, or when main is done and writes to `stop`.
    int stop[2];
    if (pipe(stop) != 0) return 1;
    std::thread reader([tx = std::move(control_tx), stop_fd = stop[0]] {
        std::string pending;
        char buffer[1 << 16];
        for (;;) {
            pollfd fds[2] = {{3, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            const ssize_t n = read(3, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                (void)tx.try_send(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    });
    const bool tamper = argc > 2 && std::string(argv[2]) == "--tamper";
    if (mode == "answer" || mode == "echo") {
        asio::co_spawn(io, answer(std::move(control_rx), mode == "echo"), asio::detached);
    } else {
        asio::co_spawn(io, offer(std::move(control_rx), tamper), asio::detached);
    }
    io.run();
    std::cout.flush();
    (void)!write(stop[1], "x", 1);
    reader.join();
    close(stop[0]);
    close(stop[1]);
    // The answering side's blocking steps ran on the process's default pool; the direct path's stack is taken
    // down on its own loop.
    qv::host::stop_default_pools();
    qv::platform::stop_webrtc_loop();
    return 0;
}
