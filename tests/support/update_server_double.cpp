/*
 * Runs a scripted HTTPS server on one background thread that drives a single io_context. The
 * accept loop starts a coroutine per connection, which does the TLS handshake, reads one request
 * head, looks its path up in the scripted replies and sends the bytes found there, so a connection
 * serves one request. The test's thread and the server's thread share the reply map and the
 * request log, both guarded by the mutex. A test should script a path before the client asks for
 * it, since a path without a reply gets the 404. The release key at the end is independent of the
 * server and only makes signatures.
 */
#include "tests/support/update_server_double.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/pem.h>

#include <array>

#include "common/base64.hpp"

namespace qv::testing {

namespace asio = boost::asio;

namespace {

std::string certificate_pem(X509* cert) {
    // The PEM text is written to a memory BIO that still owns it, so it is copied into the string
    // before the BIO is freed.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

}  // namespace

UpdateReply http_reply(int status, std::string body) {
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Other";
    // Content-Length is taken from the body, so http_reply(404, "not here") announces 8. An answer
    // with a wrong length has to be built as an UpdateReply by hand.
    std::string bytes = "HTTP/1.0 " + std::to_string(status) + " " + reason +
                        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
    return UpdateReply{std::move(bytes)};
}

// The authority must be made before the leaf, which it signs; the members are declared in that
// order. Port 0 lets the system pick a free port, so servers in parallel tests don't collide.
UpdateServerDouble::UpdateServerDouble(std::string certificate_name)
    : authority_(make_credential(CertSpec{.common_name = "Quorvane Test Authority", .subject_alt_names = "",
                                          .is_ca = true})),
      leaf_(make_credential(CertSpec{.common_name = certificate_name,
                                     .subject_alt_names = "DNS:" + certificate_name},
                            &authority_)),
      ca_pem_(certificate_pem(authority_.cert.get())),
      acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The acceptor is already bound and listening here, so the real port can be read and clients
    // may connect as soon as the constructor returns.
    port_ = acceptor_.local_endpoint().port();
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(tls_->native_handle(), leaf_.cert.get());
    SSL_CTX_use_PrivateKey(tls_->native_handle(), leaf_.key.get());
    // The loop is queued before the thread starts: run() returns at once when the context has no
    // work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

UpdateServerDouble::~UpdateServerDouble() {
    // Stopping makes run() return even with connections still open, for instance stalled ones;
    // without it the join would wait forever.
    io_.stop();
    thread_.join();
}

void UpdateServerDouble::answer(const std::string& path, UpdateReply reply) {
    // A second answer for the same path replaces the first and applies to requests looked up from
    // then on.
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

std::vector<std::string> UpdateServerDouble::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

asio::awaitable<void> UpdateServerDouble::accept_loop() {
    while (true) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Each connection gets its own coroutine, so a stalled client doesn't keep others from
        // being accepted.
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> UpdateServerDouble::serve(asio::ip::tcp::socket socket) {
    asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), *tls_);
    auto [handshake] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (handshake) co_return;
    // A request head that doesn't fit in 64 KiB ends the read with an error, and the connection
    // closes unrecorded and unanswered.
    asio::streambuf incoming(64 * 1024);
    auto [read_ec, n] = co_await asio::async_read_until(tls, incoming, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (read_ec) co_return;
    // n counts up to and including the blank line; bytes that arrived after it are left out of the
    // record.
    const std::string request(asio::buffers_begin(incoming.data()), asio::buffers_begin(incoming.data()) + n);
    UpdateReply reply = http_reply(404, "not here");
    {
        // The lock covers only the record and the lookup, and the reply is copied out, so no
        // co_await happens while the mutex is held.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        const std::size_t space = request.find(' ');
        // The path lies between the first two spaces: in "GET /a HTTP/1.1" they are at 3 and 6,
        // giving substr(4, 2), "/a". A query string would be part of the key.
        const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
        if (const auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    }
    auto [write_ec, written] = co_await asio::async_write(tls, asio::buffer(reply.bytes), asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return;
    if (reply.stall) {
        // Whatever the client sends is thrown away; the read fails once the client goes, and that
        // ends the stall.
        std::array<char, 256> sink;
        while (true) {
            auto [ec, got] = co_await tls.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    }
    if (reply.close_notify) {
        co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ignored;
    tls.lowest_layer().close(ignored);
}

TestReleaseKey::TestReleaseKey() {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // An Ed25519 public key is 32 raw bytes, which makes 44 Base64 characters with padding.
    std::array<std::uint8_t, 32> raw{};
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &len);
    public_base64_ = common::encode_base64(raw);
}

std::string TestReleaseKey::sign_base64(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::array<std::uint8_t, 64> signature{};
    std::size_t len = signature.size();
    // Ed25519 hashes internally, so the digest argument must stay null and the message is signed
    // in one call, not in updates. The 64-byte signature becomes 88 Base64 characters.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, signature.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return common::encode_base64(signature);
}

}  // namespace qv::testing
