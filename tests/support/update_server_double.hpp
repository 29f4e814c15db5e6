// An update server for tests: HTTPS on 127.0.0.1 with a certificate signed by a test-made authority, for
// "localhost" unless told otherwise. Each path has a scripted answer (given as the exact bytes to send, so
// that broken answers are as easy as good ones); it records every request's bytes and runs on a thread of
// its own until its destructor. Also a release key of the test's own that signs manifests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_certificate.hpp"

namespace boost::asio::ssl {
class context;
}

namespace qv::testing {

struct UpdateReply {
    std::string bytes;
    // After the bytes, send nothing more and keep the connection open until the client goes.
    bool stall = false;
    // End with a TLS close_notify; otherwise the TCP connection is just closed.
    bool close_notify = false;
};

// A whole answer with its status line and the body.
UpdateReply http_reply(int status, std::string body = {});

class UpdateServerDouble {
public:
    explicit UpdateServerDouble(std::string certificate_name = "localhost");
    ~UpdateServerDouble();
    UpdateServerDouble(const UpdateServerDouble&) = delete;
    UpdateServerDouble& operator=(const UpdateServerDouble&) = delete;

    std::uint16_t port() const { return port_; }
    // The test authority's certificate, to trust in place of the system's roots.
    const std::string& ca_pem() const { return ca_pem_; }

    // Paths without an answer get 404.
    void answer(const std::string& path, UpdateReply reply);
    // The request bytes received so far, one entry a connection, up to the blank line.
    std::vector<std::string> requests() const;

private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

    Credential authority_;
    Credential leaf_;
    std::string ca_pem_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, UpdateReply> replies_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// An Ed25519 key pair made for the test: the public half as the 44-character Base64 text the app takes,
// and signatures as the Base64 text of manifest.sig.
class TestReleaseKey {
public:
    TestReleaseKey();
    const std::string& public_base64() const { return public_base64_; }
    std::string sign_base64(const std::string& message) const;

private:
    KeyPtr key_{nullptr, EVP_PKEY_free};
    std::string public_base64_;
};

}  // namespace qv::testing
