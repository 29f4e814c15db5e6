// Test support: a small blocking WebSocket client over a plain POSIX socket, written apart from the
// host's server: the opening handshake with chosen Host and Origin, masked text and binary messages out,
// whole messages in (continuation frames joined), every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

// Owns one socket for its whole life. The constructor connects, open() must come next, and then
// messages can be sent and received. All calls block the calling thread, and failures come back as
// false, 0 or an empty optional rather than as exceptions.
class WsClient {
public:
    struct Message {
        std::uint8_t opcode = 0;  // 1 text, 2 binary, 8 close
        std::vector<std::uint8_t> data;
        std::string text() const { return std::string(data.begin(), data.end()); }
    };

    explicit WsClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            // Marks the client as not connected and keeps the destructor from closing the
            // descriptor a second time.
            fd_ = -1;
        }
    }
    ~WsClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Sends the opening handshake; the answer's status code (0 when none came).
    int open(const std::string& host, const std::optional<std::string>& origin) {
        std::string req = "GET /ws HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        // Without an origin the header is left out altogether, which is not the same request as
        // one with an empty value.
        if (origin) req += "Origin: " + *origin + "\r\n";
        req += "\r\n";
        if (!write_all(req.data(), req.size())) return 0;
        std::string head;
        // Reads one byte at a time to stop exactly after the blank line. The client keeps no
        // buffer between calls, so frame bytes read along with the headers would be lost to
        // recv().
        while (head.find("\r\n\r\n") == std::string::npos) {
            std::uint8_t c = 0;
            if (!read_exact(&c, 1)) return 0;
            head.push_back(static_cast<char>(c));
        }
        // "HTTP/1.1 " takes 9 characters, so the code is the three after it: "HTTP/1.1 101 ..."
        // gives 101.
        return head.size() > 12 ? std::atoi(head.substr(9, 3).c_str()) : 0;
    }

    bool send_text(const std::string& text) { return send_frame(1, text.data(), text.size()); }
    bool send_binary(const std::vector<std::uint8_t>& data) { return send_frame(2, data.data(), data.size()); }

    // The next whole data or close message; none on time-out or when the connection ended.
    std::optional<Message> recv() {
        Message out;
        bool first = true;
        for (;;) {
            std::uint8_t h[2];
            if (!read_exact(h, 2)) return std::nullopt;
            const bool fin = h[0] & 0x80;
            const std::uint8_t opcode = h[0] & 0x0F;
            // The low seven bits are the length itself up to 125; 126 and 127 announce a longer
            // length in the next 2 or 8 bytes, high byte first. Bytes 0x01 0x2C after 126 give
            // 300.
            std::uint64_t len = h[1] & 0x7F;
            if (len == 126) {
                std::uint8_t b[2];
                if (!read_exact(b, 2)) return std::nullopt;
                len = (std::uint64_t{b[0]} << 8) | b[1];
            } else if (len == 127) {
                std::uint8_t b[8];
                if (!read_exact(b, 8)) return std::nullopt;
                len = 0;
                for (auto x : b) len = (len << 8) | x;
            }
            std::vector<std::uint8_t> payload(len);
            if (len && !read_exact(payload.data(), len)) return std::nullopt;
            // Control frames may arrive between the pieces of a message, so they are handled
            // before out is touched. A close frame is returned at once and drops any message still
            // incomplete.
            if (opcode >= 8) {
                if (opcode == 8) return Message{8, std::move(payload)};
                continue;  // ping and pong need no answer here
            }
            // Continuation frames carry opcode 0, so the message's type comes from its first frame
            // only.
            if (first) out.opcode = opcode;
            first = false;
            out.data.insert(out.data.end(), payload.begin(), payload.end());
            if (fin) return out;
        }
    }

    // Waits for the connection to end; true when it did before the time-out.
    bool wait_closed() {
        for (;;) {
            auto m = recv();
            // recv() gives nothing both for a time-out and for an ended connection; the flag tells
            // them apart. Data messages that arrive while waiting are discarded.
            if (!m) return !timed_out_;
            if (m->opcode == 8) return true;
        }
    }

    // Limits each read_exact call, not a whole message: header, extended length and payload each
    // get the full time.
    std::chrono::seconds patience{60};

private:
    bool send_frame(std::uint8_t opcode, const void* data, std::size_t size) {
        // The high bit marks the final frame; each message goes out as a single frame, whatever
        // its size.
        std::vector<std::uint8_t> f{static_cast<std::uint8_t>(0x80 | opcode)};
        if (size < 126) {
            // The high bit of the length byte says that the payload is masked, which the protocol
            // requires from clients. A 5-byte text gets 0x85.
            f.push_back(static_cast<std::uint8_t>(0x80 | size));
        } else if (size < 65536) {
            // 0xFE is the mask bit with 126, followed by two length bytes: 300 gives 0xFE 0x01
            // 0x2C. Larger sizes use 0xFF, the mask bit with 127, and eight bytes.
            f.insert(f.end(), {0xFE, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        } else {
            f.push_back(0xFF);
            for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(size >> shift));
        }
        const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
        f.insert(f.end(), mask, mask + 4);
        const auto* p = static_cast<const std::uint8_t*>(data);
        // The mask travels just before the payload so that the server can undo the XOR: a first
        // byte 0x48 is sent as 0x5A.
        for (std::size_t i = 0; i < size; ++i) f.push_back(p[i] ^ mask[i % 4]);
        return write_all(f.data(), f.size());
    }

    bool write_all(const void* data, std::size_t size) {
        const auto* p = static_cast<const char*>(data);
        while (size > 0) {
            // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error instead of a signal that would end the test process.
            const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool read_exact(void* data, std::size_t size) {
        auto* p = static_cast<std::uint8_t*>(data);
        // Fixed once per call, so bytes that trickle in do not extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (size > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd pfd{fd_, POLLIN, 0};
            // The remaining time is checked first because poll takes a negative time-out as
            // waiting for ever.
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                timed_out_ = true;
                return false;
            }
            const ssize_t n = ::recv(fd_, p, size, 0);
            // Zero means the peer closed its side; timed_out_ stays as it was, which wait_closed()
            // relies on.
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    bool timed_out_ = false;
};

}  // namespace qv::testing
