// Test support: a relay server double on 127.0.0.1 for the viewer's side of the relay. It serves TLS with
// the given credential, one connection at a time: it reads the viewer's `Hello` with the relay codec,
// answers with the scripted relay messages, and after `Paired` hands the connection to the test, which
// plays the computer on it (a scripted host, or a pipe to a real host's native port). Connections that
// only probe the certificate end after the handshake. Its coroutines are in viewer_relay_double.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/rv_msg.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/test_certificate.hpp"

namespace boost::asio::ssl {
class context;
}

namespace qv::testing {

class PairingRelay {
public:
    // Plays the computer once paired; the halves share the relay's side of the TLS connection.
    using OnPaired = std::function<boost::asio::awaitable<void>(StreamEnds)>;

    PairingRelay(boost::asio::io_context& io, const Credential& credential, std::vector<common::RvMsg> replies,
                 OnPaired on_paired = {});
    ~PairingRelay();

    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    void stop();

    std::vector<common::RvMsg> read;  // relay messages read from viewers, in order
    std::size_t handshakes = 0;       // TLS handshakes completed (probes included)

private:
    class Half;

    boost::asio::awaitable<void> serve();

    boost::asio::ip::tcp::acceptor acceptor_;
    std::unique_ptr<boost::asio::ssl::context> context_;
    std::vector<common::RvMsg> replies_;
    OnPaired on_paired_;
};

}  // namespace qv::testing
