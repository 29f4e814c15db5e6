/*
 * Opens TLS client connections over TCP and judges the server's certificate by trusted roots, by a
 * pinned SHA-256 fingerprint, or not at all when only the fingerprint is wanted. tls_connect and
 * fetch_server_fingerprint both go through connect_tls, which builds the connection state,
 * connects, tunes the socket, sets the server name and shakes hands, in that order. The
 * certificate check leaves its reason for a refusal in that state, where handshake_failure picks
 * it up. Connecting and the handshake each race against expire_after with a limit of their own.
 */
#include "common/tls.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <spdlog/logger.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <functional>

#include "common/hex.hpp"
#include "common/logging.hpp"

namespace qv::common {

namespace {

const std::shared_ptr<spdlog::logger>& tls_log() {
    // Created on first use and shared from then on; the language makes this initialization safe
    // across threads.
    static const auto log = component_logger("quorvane_common::tls");
    return log;
}

}  // namespace

namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Results of the option calls are ignored: a connection without them still works. TCP_NODELAY
// sends small writes at once instead of gathering them.
void tune_tcp(tcp::socket& socket) {
    if (!socket.is_open()) {
        return;
    }
    const int fd = socket.native_handle();
    const int on = 1;
    // On an idle connection the first probe goes out after 30 seconds, then one every 10; three
    // unanswered ones end it, so a dead peer is noticed after about 30 + 3 * 10 = 60 seconds.
    const int idle_s = 30;
    const int interval_s = 10;
    const int probes = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// SHA-256 over the DER bytes, as hex text; the result is empty when the digest cannot be computed.
std::string certificate_fingerprint(std::span<const std::uint8_t> bytes) {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    return to_hex({digest, length});
}

// Drops colons and lower-cases ASCII letters, so "AB:CD" and "abcd" compare equal. Other
// characters stay, so a fingerprint written with spaces will not match.
std::string normalize_fingerprint(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ':') {
            continue;
        }
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

Expected<void> FpVerifier::verify_relay_certificate(std::span<const std::uint8_t> end_entity_der) const {
    if (!expected) {
        return Error("no server fingerprint: QV_RV_FP is required");
    }
    // Both sides are normalized, so the pin may be written in either notation.
    if (normalize_fingerprint(certificate_fingerprint(end_entity_der)) != normalize_fingerprint(*expected)) {
        tls_log()->warn("CERTIFICATE MISMATCH! (possible MITM!)");
        return Error("certificate fingerprint mismatch");
    }
    return {};
}

namespace {

// SystemRoots leaves the check to OpenSSL, with the caller's PEM roots in place of the system's
// when there are some. The other two install check_certificate instead.
enum class Trust { SystemRoots, Pinned, AcceptAny };

// What one connection's certificate check needs; its address is handed to OpenSSL, so it lives in
// the heap-allocated stream state.
struct CertificateCheck {
    Trust trust = Trust::SystemRoots;
    FpVerifier pin;
    // Written by check_certificate when it refuses and read by handshake_failure, because
    // OpenSSL's own error code cannot carry this text.
    std::optional<Error> refusal;
};

// Replaces OpenSSL's chain verification when a fingerprint is pinned (or nothing is trusted): only the
// end-entity certificate matters then.
int check_certificate(X509_STORE_CTX* store, void* arg) {
    auto* check = static_cast<CertificateCheck*>(arg);
    // Used only to read a fingerprint; the certificate is not looked at here.
    if (check->trust == Trust::AcceptAny) {
        return 1;
    }
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer, which has to be released with
    // OPENSSL_free. A missing certificate is folded into the same negative length as a failed
    // encoding.
    const int length = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
    if (length < 0) {
        check->refusal = Error("server did not send a certificate");
        // Returning 0 stops the handshake; the error set here is what SSL_get_verify_result
        // reports afterwards.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    auto verdict = check->pin.verify_relay_certificate({der, static_cast<std::size_t>(length)});
    OPENSSL_free(der);
    if (verdict) {
        return 1;
    }
    check->refusal = std::move(verdict).error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

void add_pem_roots(X509_STORE* store, std::string_view pem) {
    // The BIO reads straight from the caller's memory, which has to stay in place until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        return;
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        // The store holds its own reference, so ours is released each time round.
        X509_free(cert);
    }
    // The loop ends on a failed read, even at the normal end of the text, and that leaves an entry
    // in OpenSSL's error queue. It is cleared so that a later TLS call does not report it as its
    // own.
    ERR_clear_error();
    BIO_free(bio);
}

}  // namespace

// Lives on the heap and is never moved itself, so the address of `check` given to OpenSSL stays
// valid when a TlsStream is moved.
struct TlsStream::Impl {
    Impl(const asio::any_io_executor& executor, Trust trust, std::optional<std::string> expected,
         std::string_view roots_pem)
        : context(ssl::context::tls_client),
          stream(executor, configure(context, check, trust, std::move(expected), roots_pem)) {}

    // Runs inside the initializer of `stream`, since a TLS session takes over the context's
    // settings when it is created; changes made to the context later could miss it.
    static ssl::context& configure(ssl::context& context, CertificateCheck& check, Trust trust,
                                   std::optional<std::string> expected, std::string_view roots_pem) {
        check.trust = trust;
        check.pin.expected = std::move(expected);
        SSL_CTX* ctx = context.native_handle();
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
        // Without this a client goes on with the handshake even when verification fails.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // Roots given by the caller replace the system's store; the two are not combined.
        if (trust == Trust::SystemRoots && !roots_pem.empty()) {
            add_pem_roots(SSL_CTX_get_cert_store(ctx), roots_pem);
        } else if (trust == Trust::SystemRoots) {
            SSL_CTX_set_default_verify_paths(ctx);
        } else {
            // Takes the place of the whole chain verification, so issuer, expiry and host name are
            // not examined in these modes.
            SSL_CTX_set_cert_verify_callback(ctx, check_certificate, &check);
        }
        return context;
    }

    // The order of these members matters: `context` and `check` must already exist when the
    // initializer of `stream` calls configure with them.
    ssl::context context;
    CertificateCheck check;
    ssl::stream<tcp::socket> stream;
};

// The special members are defined here, where Impl is complete, as unique_ptr needs that to delete
// it.
TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

asio::awaitable<IoResult> TlsStream::read_some(std::span<std::uint8_t> buffer) {
    // A moved-from stream has no state and answers with an error instead of dereferencing null.
    if (!impl_) {
        co_return IoResult{asio::error::bad_descriptor, 0};
    }
    auto [ec, n] = co_await impl_->stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                          asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TlsStream::write_some(std::span<const asio::const_buffer> buffers) {
    if (!impl_) {
        co_return IoResult{asio::error::bad_descriptor, 0};
    }
    auto [ec, n] = co_await impl_->stream.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
}

// Closes only the TCP socket, without sending a TLS close_notify; reads and writes still waiting
// finish with an error.
void TlsStream::close() {
    if (impl_) {
        error_code ignored;
        impl_->stream.lowest_layer().close(ignored);
    }
}

namespace {

// Waits for the limit to pass, then stops the guarded operation. If the operation finishes first, the
// awaitable operator cancels this wait and on_expiry never runs.
asio::awaitable<void> expire_after(std::chrono::steady_clock::duration limit, std::function<void()> on_expiry) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled wait carries an error code, so only a limit that really passed triggers the
    // callback.
    if (!ec) {
        on_expiry();
    }
}

struct HostPort {
    std::string host;
    std::string port;
};

std::optional<HostPort> split_address(std::string_view address) {
    // The last colon separates the port, so "[::1]:443" gives the host "::1" and the port "443".
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::uint16_t number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole port must be a decimal number that fits 16 bits: "65536", "443x" and "https" are
    // refused.
    if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size()) {
        return std::nullopt;
    }
    return HostPort{std::string(host), std::string(port)};
}

// Tries the resolved endpoints in turn until one connects. numeric_service skips the lookup of
// service names, as split_address lets only numbers through.
asio::awaitable<error_code> resolve_and_connect(tcp::resolver& resolver, tcp::socket& socket, HostPort where) {
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
        where.host, where.port, tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) {
        co_return resolve_ec;
    }
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    co_return connect_ec;
}

asio::awaitable<Expected<void>> open_tcp(tcp::socket& socket, std::string address,
                                         std::chrono::steady_clock::duration limit) {
    const auto where = split_address(address);
    if (!where) {
        co_return Error("TCP connection failed: " + address, Error("invalid socket address"));
    }
    tcp::resolver resolver(co_await asio::this_coro::executor);
    // One limit covers the name lookup and all connection attempts together, so expiry cancels
    // both the resolver and the socket. The lambda can refer to locals because this coroutine
    // waits here until both sides have ended.
    auto outcome = co_await (resolve_and_connect(resolver, socket, *where) || expire_after(limit, [&] {
                                 resolver.cancel();
                                 error_code ignored;
                                 socket.cancel(ignored);
                             }));
    // Index 1 means the timer side finished first. This is tested before std::get<0>, which would
    // throw in that case.
    if (outcome.index() == 1) {
        co_return Error("TCP connection timed out: " + address);
    }
    if (const error_code ec = std::get<0>(outcome)) {
        co_return Error("TCP connection failed: " + address, Error(ec.message()));
    }
    co_return Expected<void>{};
}

bool is_ip_address(const std::string& text) {
    // The larger of the two address types, so it has room for the result of either call.
    in6_addr storage{};
    return ::inet_pton(AF_INET, text.c_str(), &storage) == 1 || ::inet_pton(AF_INET6, text.c_str(), &storage) == 1;
}

// Labels of letters, digits, '-' and '_', none empty or longer than 63, none starting or ending with
// '-'; the last label is not all digits (that would be a mistyped IP address). A final '.' is allowed.
bool is_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    bool last_all_digits = false;
    std::size_t start = 0;
    // "<=" rather than "<", so that a name still ending in a dot yields one more, empty label:
    // "a.." loses one dot above, then fails here.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        last_all_digits = true;
        for (char c : label) {
            const bool digit = c >= '0' && c <= '9';
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!digit && !letter && c != '-' && c != '_') {
                return false;
            }
            last_all_digits = last_all_digits && digit;
        }
        start = end + 1;
    }
    return !last_all_digits;
}

// Sets what OpenSSL sends as the server name and what the system-roots check expects the certificate
// to name. An IP address is checked against the certificate but not sent, as SNI only carries names.
Expected<void> apply_server_name(SSL* ssl, const std::string& server_name) {
    // Tested before the name rules, which would refuse an IPv4 address for its all-digit last
    // label.
    if (is_ip_address(server_name)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str()) != 1) {
            return Error("invalid server name");
        }
        return {};
    }
    if (!is_dns_name(server_name)) {
        return Error("invalid server name");
    }
    std::string host = server_name;
    // The final dot only marks the name as absolute; it is removed because neither SNI nor
    // certificates carry it.
    if (host.back() == '.') {
        host.pop_back();
    }
    // The first call sets what is sent, the second what the certificate has to match; one does not
    // imply the other.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
        X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), host.c_str(), 0) != 1) {
        return Error("invalid server name");
    }
    return {};
}

std::string tls_reason(const error_code& ec) {
    // OpenSSL's short reason text is preferred for TLS errors; other errors, or codes without such
    // a text, use the general message.
    if (ec.category() == asio::error::get_ssl_category()) {
        if (const char* reason = ERR_reason_error_string(static_cast<unsigned int>(ec.value()))) {
            return reason;
        }
    }
    return ec.message();
}

Error handshake_failure(const error_code& ec, TlsStream::Impl& impl) {
    // The most telling cause comes first: our own refusal, then OpenSSL's verification result,
    // then the bare error. With a refusal the verification result would only name a general
    // application error.
    if (impl.check.refusal) {
        return Error("TLS handshake failed", *impl.check.refusal);
    }
    const long verify_result = SSL_get_verify_result(impl.stream.native_handle());
    if (verify_result != X509_V_OK) {
        return Error("TLS handshake failed",
                     Error(tls_reason(ec), Error(X509_verify_cert_error_string(verify_result))));
    }
    return Error("TLS handshake failed", Error(tls_reason(ec)));
}

// TCP connect, tuning, server name and handshake, each with its own failure text.
asio::awaitable<Expected<std::unique_ptr<TlsStream::Impl>>> connect_tls(Trust trust,
                                                                        std::optional<std::string> expected,
                                                                        std::string address, std::string server_name,
                                                                        TlsLimits limits) {
    // On every early return below this pointer destroys the state, which closes the socket.
    auto impl = std::make_unique<TlsStream::Impl>(co_await asio::this_coro::executor, trust, std::move(expected),
                                                  limits.roots_pem);
    tcp::socket& socket = impl->stream.next_layer();
    if (auto opened = co_await open_tcp(socket, address, limits.connect); !opened) {
        co_return std::move(opened).error();
    }
    tune_tcp(socket);
    // Has to come before the handshake, whose first message carries the server name. The name must
    // be well-formed in the pinned mode too.
    if (auto named = apply_server_name(impl->stream.native_handle(), server_name); !named) {
        co_return std::move(named).error();
    }
    auto outcome =
        co_await (impl->stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
                  expire_after(limits.handshake, [&] {
                      error_code ignored;
                      socket.cancel(ignored);
                  }));
    if (outcome.index() == 1) {
        co_return Error("TLS handshake timed out");
    }
    // The outer get picks the handshake side of the race, the inner one the error code in its
    // one-element tuple.
    if (const error_code ec = std::get<0>(std::get<0>(outcome))) {
        co_return handshake_failure(ec, *impl);
    }
    co_return std::move(impl);
}

}  // namespace

asio::awaitable<Expected<TlsStream>> tls_connect(std::optional<std::string> expected_fingerprint, std::string address,
                                                 std::string server_name, TlsLimits limits) {
    // Decided before the fingerprint is moved away in the next statement. Pinned is chosen only
    // when there is one, so the verifier always has something to compare with.
    const Trust trust = expected_fingerprint ? Trust::Pinned : Trust::SystemRoots;
    auto impl = co_await connect_tls(trust, std::move(expected_fingerprint), std::move(address), std::move(server_name),
                                     limits);
    if (!impl) {
        co_return std::move(impl).error();
    }
    co_return TlsStream(std::move(*impl));
}

// Completes a handshake that accepts any certificate, then hashes what the server sent. No stream
// is handed out, and the connection closes on return.
asio::awaitable<Expected<std::string>> fetch_server_fingerprint(std::string address, std::string server_name,
                                                                TlsLimits limits) {
    auto impl =
        co_await connect_tls(Trust::AcceptAny, std::nullopt, std::move(address), std::move(server_name), limits);
    if (!impl) {
        co_return std::move(impl).error();
    }
    // A borrowed pointer: it belongs to the session and must not be freed, unlike the DER buffer
    // below.
    X509* leaf = SSL_get0_peer_certificate((*impl)->stream.native_handle());
    unsigned char* der = nullptr;
    const int length = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
    if (length < 0) {
        co_return Error("server did not send a certificate");
    }
    std::string fingerprint = certificate_fingerprint({der, static_cast<std::size_t>(length)});
    OPENSSL_free(der);
    co_return fingerprint;
}

}  // namespace qv::common
