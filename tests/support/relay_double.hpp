// A relay server for tests, on 127.0.0.1: TLS with a test certificate, or plain TCP. It keeps its own
// encoder and decoder of the relay messages the host and the app's service commands use, written from
// their byte layout rather than taken from common/, so that a shared mistake cannot hide. It records every
// frame it receives with its time, answers registrations with a script, hands each dial-back (after its
// ConnectBack) to a second script, for instance a test viewer, and answers each service request (one per
// connection) with a third. It runs on a thread of its own and stops in its destructor.
// The double's own coroutines are compiled once, in relay_double.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/stream.hpp"
#include "tests/support/test_certificate.hpp"

namespace boost::asio::ssl {
class context;
}

namespace qv::testing {

namespace relay_codec {

using Bytes = std::vector<std::uint8_t>;
using Token = std::array<std::uint8_t, 16>;

enum Variant : std::uint32_t {
    kKeepAlive = 1,
    kApprovalAnswer = 2,
    kConnectBack = 4,
    kRegistered = 5,
    kRegisterRejected = 6,
    kApprovalRequest = 7,
    kRegister = 15,
    kAccessKeysRequest = 16,
    kAccessKeysReply = 17,
    kFreeKeyRequest = 18,
    kFreeKeyReply = 19,
};

inline void u32le(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void text(Bytes& b, const std::string& s) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(std::uint64_t(s.size()) >> (8 * i)));
    b.insert(b.end(), s.begin(), s.end());
}
// The u32 big-endian length, then the body.
inline Bytes frame(const Bytes& body) {
    Bytes out;
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes keep_alive() {
    Bytes b;
    u32le(b, kKeepAlive);
    return frame(b);
}
inline Bytes registered() {
    Bytes b;
    u32le(b, kRegistered);
    return frame(b);
}
inline Bytes register_rejected(const std::string& reason) {
    Bytes b;
    u32le(b, kRegisterRejected);
    text(b, reason);
    return frame(b);
}
inline Bytes approval_request(const std::string& request, const std::string& peer, const std::string& kind,
                              const Token& token, const std::optional<std::string>& proto) {
    Bytes b;
    u32le(b, kApprovalRequest);
    text(b, request);
    text(b, peer);
    text(b, kind);
    b.insert(b.end(), token.begin(), token.end());
    b.push_back(proto ? 1 : 0);
    if (proto) text(b, *proto);
    return frame(b);
}
inline Bytes approval_answer(const std::string& request, bool accepted) {
    Bytes b;
    u32le(b, kApprovalAnswer);
    text(b, request);
    b.push_back(accepted ? 1 : 0);
    return frame(b);
}
inline Bytes register_msg(const std::string& id, const std::string& name, const std::string& secret,
                          const std::string& key) {
    Bytes b;
    u32le(b, kRegister);
    text(b, id);
    text(b, name);
    text(b, secret);
    text(b, key);
    return frame(b);
}
inline Bytes connect_back(const Token& token, const std::string& id, const std::string& secret) {
    Bytes b;
    u32le(b, kConnectBack);
    b.insert(b.end(), token.begin(), token.end());
    text(b, id);
    text(b, secret);
    return frame(b);
}

inline Bytes access_keys_request(const std::string& register_key, const std::string& command) {
    Bytes b;
    u32le(b, kAccessKeysRequest);
    text(b, register_key);
    text(b, command);
    return frame(b);
}
inline Bytes free_key_request(const std::string& command) {
    Bytes b;
    u32le(b, kFreeKeyRequest);
    text(b, command);
    return frame(b);
}
inline Bytes access_keys_reply(const std::string& reply) {
    Bytes b;
    u32le(b, kAccessKeysReply);
    text(b, reply);
    return frame(b);
}
inline Bytes free_key_reply(const std::string& reply) {
    Bytes b;
    u32le(b, kFreeKeyReply);
    text(b, reply);
    return frame(b);
}

// One message the host or the app sends, decoded from a frame's body.
struct Message {
    std::uint32_t variant = 0;
    std::vector<std::string> texts;  // in wire order
    std::optional<bool> accepted;    // ApprovalAnswer
    Token token{};                   // ConnectBack
    bool valid = false;              // the body was exactly one known message
};

Message decode(const Bytes& body);

}  // namespace relay_codec

class RelayDouble {
public:
    using Clock = std::chrono::steady_clock;
    enum class Transport { Tls, Plain };

    struct Record {
        int connection = 0;
        Clock::time_point at;
        relay_codec::Bytes frame;  // length and body, as received
        relay_codec::Message message;
    };

    // One accepted connection, used from the double's own thread.
    class Link {
    public:
        Link(RelayDouble& owner, int id, boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);
        ~Link();

        int id() const { return id_; }

        boost::asio::awaitable<bool> handshake();

        // The next whole frame, recorded; none at the end of the connection or on a broken one.
        boost::asio::awaitable<std::optional<Record>> read();

        boost::asio::awaitable<bool> send(relay_codec::Bytes bytes);

        // Waits without reading, for at most `limit`.
        boost::asio::awaitable<void> pause(Clock::duration limit);

        // Ends the connection as a relay does: TLS close_notify (or a TCP sending shutdown), then whatever the
        // host still sends is read and dropped until it closes too (at most a few seconds), so that the host
        // reads an orderly end rather than a reset.
        boost::asio::awaitable<void> finish();

        void close();

        // The connection as two byte streams (one for reading, one for writing) for a test viewer.
        std::pair<std::unique_ptr<common::ByteStream>, std::unique_ptr<common::ByteStream>> streams();

    private:
        struct Sockets;

        boost::asio::awaitable<bool> read_exact(std::uint8_t* out, std::size_t n);

        RelayDouble& owner_;
        int id_;
        std::unique_ptr<Sockets> sockets_;
    };

    // Runs on the double's thread for each connection; its first frame has already been read (and recorded).
    using Script = std::function<boost::asio::awaitable<void>(Link&, const Record& first)>;

    // Registrations are answered with Registered and then read until the host goes, unless a script is set.
    // receive_buffer: the socket receive buffer of every accepted connection, to make a host's writes stall
    // soon when the double stops reading.
    explicit RelayDouble(Transport transport, const Credential* credential = nullptr,
                         std::optional<int> receive_buffer = std::nullopt);
    ~RelayDouble();

    RelayDouble(const RelayDouble&) = delete;
    RelayDouble& operator=(const RelayDouble&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

    void on_registration(Script script);
    void on_dial_back(Script script);
    // For connections whose first frame is an AccessKeysRequest or a FreeKeyRequest; by default the double
    // closes them without a word, as a relay that knows no such request.
    void on_service_request(Script script);

    // Service scripts. After `delay` sends `bytes` as they are (a reply of any variant, or garbage), then
    // reads, answering nothing more, until the client closes.
    static Script answer(relay_codec::Bytes bytes, Clock::duration delay = Clock::duration::zero());
    // Sends `bytes` and closes the connection at once.
    static Script answer_then_close(relay_codec::Bytes bytes);
    // Answers each request with the reply text that `reply` makes of its command text, in the variant that
    // answers the request's (AccessKeysReply or FreeKeyReply), then reads until the client closes.
    static Script answer_each(std::function<std::string(const std::string& command)> reply);
    // Reads, answering nothing, until the client closes.
    static Script keep_silent();
    // Closes the connection at once (TLS close_notify).
    static Script close_at_once();

    std::vector<Record> records() const;
    std::vector<Record> records_of(std::uint32_t variant) const;
    std::size_t count_of(std::uint32_t variant) const;
    // Connections accepted so far, and those that ended without sending a frame (a fingerprint fetch).
    int accepted() const;
    int silent() const;
    // Of those, the ones whose TLS handshake completed: a client that only looked at the certificate.
    int quiet_after_handshake() const;

    // Polls `condition` until it holds or `patience` passed.
    template <class F>
    static bool eventually(F condition, Clock::duration patience = std::chrono::seconds(60)) {
        const auto end = Clock::now() + patience;
        while (!condition()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    void record(const Record& r);
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(std::shared_ptr<Link> link);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    mutable std::mutex mutex_;
    Script registration_;
    Script dial_back_;
    Script service_;
    std::vector<Record> records_;
    int accepted_ = 0;
    int silent_ = 0;
    int quiet_after_handshake_ = 0;
    std::thread thread_;
};

// The PEM form of a certificate, as a test hands a test authority to the TLS client.
std::string certificate_pem(const Credential& c);

}  // namespace qv::testing
