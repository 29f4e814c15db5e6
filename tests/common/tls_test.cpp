#include "common/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/hex.hpp"
#include "tests/support/test_certificate.hpp"

namespace qv::testing {

using namespace qv::common;
namespace {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;
using qv::testing::CertSpec;
using qv::testing::Credential;
using qv::testing::make_credential;

// A loopback server for one connection at a time, run on the test's io_context.
class LoopbackServer {
public:
    // TlsEcho does a handshake and sends back what it receives. Silent accepts the TCP connection
    // and counts the incoming bytes without answering, so a client's handshake can't make
    // progress.
    enum class Mode { TlsEcho, Silent };

    // Port 0 lets the kernel choose a free port, and the acceptor already listens when the
    // constructor returns, so address() is valid before the context runs. The spawned serve()
    // keeps using this object, which therefore has to stay in place until the context has run out
    // of work.
    LoopbackServer(asio::io_context& io, Mode mode, const Credential* credential = nullptr)
        : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          context_(ssl::context::tls_server),
          mode_(mode) {
        // A null credential leaves the context without a certificate. That suits Silent, which
        // returns before context_ is used; TlsEcho needs one for its handshake.
        if (credential) {
            SSL_CTX_use_certificate(context_.native_handle(), credential->cert.get());
            SSL_CTX_use_PrivateKey(context_.native_handle(), credential->key.get());
        }
        asio::co_spawn(io, serve(), asio::detached);
    }

    // Must be called while the acceptor is open, so before the client runs: serve() closes it
    // after the first accept, and local_endpoint() throws on a closed acceptor.
    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    std::size_t bytes_received() const { return bytes_received_; }
    bool accepted() const { return accepted_; }

private:
    asio::awaitable<void> serve() {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        // One connection is enough. Closing here, before the error check, leaves no listening
        // socket behind on either path.
        acceptor_.close();
        if (ec) {
            co_return;
        }
        accepted_ = true;
        if (mode_ == Mode::Silent) {
            std::uint8_t byte[256];
            for (;;) {
                auto [read_ec, n] =
                    co_await socket.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
                bytes_received_ += n;
                // The client closing its socket arrives here as an error. That ends the coroutine,
                // and without it io.run() would keep waiting for this read.
                if (read_ec) {
                    co_return;
                }
            }
        }
        ssl::stream<tcp::socket> stream(std::move(socket), context_);
        auto [hs_ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        // A client that refuses the certificate can make the handshake fail here. The coroutine
        // just ends, because the tests judge the client's result and not the server's.
        if (hs_ec) {
            co_return;
        }
        std::uint8_t buffer[256];
        for (;;) {
            auto [read_ec, n] =
                co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (read_ec) {
                co_return;
            }
            // One read may deliver any part of the client's data, so exactly the n bytes received
            // are returned. async_write repeats partial writes until they are all sent.
            auto [write_ec, m] =
                co_await asio::async_write(stream, asio::buffer(buffer, n), asio::as_tuple(asio::use_awaitable));
            if (write_ec) {
                co_return;
            }
        }
    }

    tcp::acceptor acceptor_;
    ssl::context context_;
    Mode mode_;
    // Plain members suffice for both counters: serve() writes them on the thread inside io.run(),
    // and the tests read them after it has returned.
    bool accepted_ = false;
    std::size_t bytes_received_ = 0;
};

// Runs a client coroutine to its end and returns its value. io.run() also waits for whatever else
// is pending on the context, such as the loopback server, so both sides have finished by then. The
// context is left stopped, and a caller that wants to use it again must call io.restart() first.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> client) {
    // The optional spares T a default constructor. It is filled before io.run() returns normally;
    // if the client throws instead, the exception leaves through io.run() and the dereference
    // below isn't reached.
    std::optional<T> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(client)); },
        [](std::exception_ptr e) {
            // Rethrowing inside the completion handler carries the exception out of io.run() into
            // the test, where GoogleTest reports it.
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return std::move(*result);
}

// Sends a line over the stream and reads the echo back, then closes.
asio::awaitable<Expected<std::string>> connect_and_echo(std::optional<std::string> pin, std::string address,
                                                        std::string server_name) {
    auto stream = co_await tls_connect(std::move(pin), std::move(address), std::move(server_name));
    // The connection error is passed on unchanged, so the tests can compare the texts that
    // tls_connect produced.
    if (!stream) {
        co_return stream.error();
    }
    const std::string line = "ping";
    const asio::const_buffer piece = asio::buffer(line);
    auto written = co_await stream->write_some({&piece, 1});
    std::string echoed(line.size(), '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the four bytes of
    // "ping" are back: after a first read of 1 byte, the next one asks for 3 at offset 1. A failed
    // write skips the loop and leaves four NUL characters, which the callers' comparison with
    // "ping" rejects.
    while (!written.ec && got < echoed.size()) {
        auto r =
            co_await stream->read_some({reinterpret_cast<std::uint8_t*>(echoed.data()) + got, echoed.size() - got});
        if (r.ec) {
            co_return Error(r.ec.message());
        }
        got += r.bytes;
    }
    // Closing makes the server's pending read fail, which ends its loop and lets io.run() return.
    stream->close();
    co_return echoed;
}

// Turns "ab12" into "AB:12", the form in which many tools print fingerprints. It takes two digits
// per step and so needs an even length, which the 64 digits of a SHA-256 fingerprint have.
std::string upper_with_colons(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += ':';
        out += static_cast<char>(std::toupper(hex[i]));
        out += static_cast<char>(std::toupper(hex[i + 1]));
    }
    return out;
}

// The expected values are the well-known SHA-256 digests of the empty input and of "abc", so the
// test doesn't depend on another hash call.
TEST(Fingerprint, IsLowerHexSha256) {
    EXPECT_EQ(certificate_fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(certificate_fingerprint(as_bytes("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Blanks survive normalising: "AB cd" becomes "ab cd", which can't equal a fingerprint made of hex
// digits alone.
TEST(Fingerprint, NormalizeRemovesColonsAndLowercasesOnly) {
    EXPECT_EQ(normalize_fingerprint("AB:cd:EF"), "abcdef");
    EXPECT_EQ(normalize_fingerprint("AB cd"), "ab cd");
    EXPECT_EQ(normalize_fingerprint(""), "");
}

// An empty outcome stands for a match. An empty expected fingerprint counts as a mismatch, while
// an absent one has its own message, so the two cases must stay distinct.
TEST(FpVerifier, MatchesNormalisedFormsOnly) {
    const auto der = as_bytes("certificate bytes");
    const std::string fp = certificate_fingerprint(der);
    struct Case {
        std::optional<std::string> expected;
        std::string outcome;
    };
    // Puts a blank between the digit pairs, which makes 32 pairs and 31 blanks, 95 characters in
    // place of 64.
    std::string spaced;
    for (std::size_t i = 0; i < fp.size(); i += 2) {
        spaced += (i ? " " : "") + fp.substr(i, 2);
    }
    const Case cases[] = {
        {fp, ""},
        {upper_with_colons(fp), ""},
        {spaced, "certificate fingerprint mismatch"},
        {certificate_fingerprint(as_bytes("other")), "certificate fingerprint mismatch"},
        {std::string(), "certificate fingerprint mismatch"},
        {std::nullopt, "no server fingerprint: QV_RV_FP is required"},
    };
    for (const auto& c : cases) {
        const auto verdict = FpVerifier{c.expected}.verify_relay_certificate(der);
        EXPECT_EQ(verdict ? std::string() : verdict.error().full_text(), c.outcome) << c.expected.value_or("(none)");
    }
}

// The certificate is wrong in two ways that ordinary verification would refuse: its validity ended
// in the past, and it names elsewhere.test while the client asks for relay.test. Connecting anyway
// shows that a matching pin decides alone.
TEST(TlsConnect, PinnedCertificateConnectsWhateverItsValidityAndNames) {
    asio::io_context io;
    CertSpec spec;
    spec.common_name = "elsewhere.test";
    spec.subject_alt_names = "DNS:elsewhere.test";
    spec.valid_from_s = -2 * 86400;
    spec.valid_until_s = -86400;
    const Credential server_cert = make_credential(spec);
    LoopbackServer server(io, LoopbackServer::Mode::TlsEcho, &server_cert);

    // The pin is given in upper case with colons, so the connection also depends on tls_connect
    // normalising it.
    const auto pin = upper_with_colons(certificate_fingerprint(server_cert.der()));
    const auto echoed = run(io, connect_and_echo(pin, server.address(), "relay.test"));
    ASSERT_TRUE(echoed) << echoed.error().full_text();
    EXPECT_EQ(*echoed, "ping");
}

TEST(TlsConnect, OtherPinFailsTheHandshake) {
    const Credential server_cert = make_credential({});
    const Credential other_cert = make_credential({});
    const std::string other_pin = certificate_fingerprint(other_cert.der());
    // Both pins have the proper 64 hex digits, so the refusal comes from comparing them and not
    // from their form. The second differs from the first in its leading pair, which is set to 00.
    for (const std::string& pin : {other_pin, std::string("00") + other_pin.substr(2)}) {
        asio::io_context io;
        LoopbackServer server(io, LoopbackServer::Mode::TlsEcho, &server_cert);
        const auto result = run(io, connect_and_echo(pin, server.address(), "relay.test"));
        ASSERT_FALSE(result);
        // text() gives the outermost message alone, while full_text() appends the causes, each
        // after a colon and a blank.
        EXPECT_EQ(result.error().text(), "TLS handshake failed");
        EXPECT_EQ(result.error().full_text(), "TLS handshake failed: certificate fingerprint mismatch");
    }
}

// Points OpenSSL's default CA file at a test authority for the lifetime of the object.
class TestRoots {
public:
    // The authority must be written and the variable set before a client loads OpenSSL's default
    // roots. The environment belongs to the whole process and the file name holds just the process
    // id, so two of these objects must not overlap; separate test processes get separate files.
    explicit TestRoots(const Credential& authority) {
        path_ = std::filesystem::temp_directory_path() / ("qv-roots-" + std::to_string(::getpid()) + ".pem");
        FILE* f = std::fopen(path_.c_str(), "w");
        PEM_write_X509(f, authority.cert.get());
        std::fclose(f);
        // The old value is copied because the pointer from getenv may become invalid once setenv
        // changes the variable.
        if (const char* old = std::getenv("SSL_CERT_FILE")) {
            previous_ = old;
        }
        ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
    }
    ~TestRoots() {
        // An empty optional means that the variable wasn't set before. It is then removed, since
        // setting it to an empty string would be a different state.
        if (previous_) {
            ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
        std::filesystem::remove(path_);
    }

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

TEST(TlsConnect, WithoutPinTheSystemRootsDecide) {
    CertSpec ca_spec;
    ca_spec.common_name = "Test Root";
    ca_spec.is_ca = true;
    const Credential authority = make_credential(ca_spec);
    CertSpec leaf_spec;
    // The leaf carries both a DNS name and an IP address, so the same certificate can serve the
    // cases that connect as relay.test and as 127.0.0.1.
    leaf_spec.subject_alt_names = "DNS:relay.test,IP:127.0.0.1";
    const Credential issued = make_credential(leaf_spec, &authority);
    // Same spec but no authority: the names fit, so the missing link to the test root is what
    // makes verification fail.
    const Credential self_signed = make_credential(leaf_spec);
    TestRoots roots(authority);

    struct Case {
        const Credential* server_cert;
        std::optional<std::string> pin;
        std::string server_name;
        bool connects;
        // What full_text() is expected to add after "TLS handshake failed: "; empty where the
        // connection succeeds.
        std::string causes;
    };
    const Case cases[] = {
        {&issued, std::nullopt, "relay.test", true, ""},
        {&issued, std::nullopt, "127.0.0.1", true, ""},
        {&issued, std::nullopt, "other.test", false, "certificate verify failed: hostname mismatch"},
        {&self_signed, std::nullopt, "relay.test", false, "certificate verify failed: self-signed certificate"},
        // A pin overrides the roots, even for a certificate that they would accept.
        {&issued, certificate_fingerprint(self_signed.der()), "relay.test", false, "certificate fingerprint mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_name + (c.server_cert == &issued ? " issued" : " self-signed"));
        // Each case needs a new context and server, because run() leaves the context stopped and
        // the server takes a single connection.
        asio::io_context io;
        LoopbackServer server(io, LoopbackServer::Mode::TlsEcho, c.server_cert);
        const auto result = run(io, connect_and_echo(c.pin, server.address(), c.server_name));
        if (c.connects) {
            ASSERT_TRUE(result) << result.error().full_text();
            EXPECT_EQ(*result, "ping");
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "TLS handshake failed");
        EXPECT_EQ(result.error().full_text(), "TLS handshake failed: " + c.causes);
    }
}

TEST(TlsConnect, SilentServerTimesOutTheHandshake) {
    asio::io_context io;
    LoopbackServer server(io, LoopbackServer::Mode::Silent);
    TlsLimits limits;
    limits.handshake = 100ms;
    // The pin is 64 hex digits and the server name is valid, so the client gets as far as the
    // handshake, where the 100 ms limit ends the wait for an answer.
    const auto result = run(io, tls_connect(std::string(64, 'a'), server.address(), "relay.test", limits));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "TLS handshake timed out");
}

// Fixes the order of steps: the name is checked once TCP is connected and before the TLS handshake
// starts. The names cover an empty one, a blank, a forbidden character, hyphens at either end of a
// label, an empty label, an incomplete IPv4 address and an address with a port.
TEST(TlsConnect, InvalidServerNameFailsAfterTcpBeforeAnyTlsByte) {
    for (const std::string name :
         {"", "relay test", "bad!name.test", "-lead.test", "trail-.test", "a..b", "10.0.0", "127.0.0.1:443"}) {
        SCOPED_TRACE(name);
        asio::io_context io;
        LoopbackServer server(io, LoopbackServer::Mode::Silent);
        const auto result = run(io, tls_connect(std::nullopt, server.address(), name));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().full_text(), "invalid server name");
        // run() has waited for the server coroutine too, so both values are final: the connection
        // arrived, and not even the start of a handshake followed.
        EXPECT_TRUE(server.accepted());
        EXPECT_EQ(server.bytes_received(), 0u);
    }
}

TEST(TlsConnect, TcpFailuresNameTheAddress) {
    asio::io_context io;
    std::string closed;
    {
        // Binds a free port and releases it at the end of the block, which gives an address where
        // nothing listens. The other two addresses fail for their form: one has no port, the other
        // a port that isn't a number.
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    }
    for (const std::string& address : {closed, std::string("127.0.0.1"), std::string("127.0.0.1:http")}) {
        const auto result = run(io, tls_connect(std::nullopt, address, "relay.test"));
        // The same context serves all three addresses, and run() returns at once on a stopped
        // context unless it is restarted.
        io.restart();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "TCP connection failed: " + address);
        // The cause's wording depends on the system, so the test just requires that there is one
        // and that it isn't empty.
        ASSERT_NE(result.error().cause(), nullptr);
        EXPECT_FALSE(result.error().cause()->text().empty());
    }
}

TEST(TlsConnect, UnansweredConnectTimesOut) {
    // A listener with a full accept queue drops further SYNs, so the next connect hangs.
    asio::io_context io;
    tcp::acceptor full(io);
    full.open(tcp::v4());
    full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // On Linux a backlog of 0 still admits one finished connection. The filler takes that place,
    // and since nothing accepts it, the queue stays full.
    full.listen(0);
    tcp::socket filler(io);
    filler.connect(full.local_endpoint());
    const std::string address = "127.0.0.1:" + std::to_string(full.local_endpoint().port());

    TlsLimits limits;
    // Shortens the TCP limit alone. The expected message names the address, unlike that of a
    // handshake timeout.
    limits.connect = 100ms;
    const auto result = run(io, tls_connect(std::nullopt, address, "relay.test", limits));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "TCP connection timed out: " + address);
}

TEST(FetchServerFingerprint, ReturnsSha256OfThePresentedDer) {
    asio::io_context io;
    CertSpec spec;
    // The certificate has already expired, yet its fingerprint must still be returned, since
    // fetching one doesn't depend on verification.
    spec.valid_until_s = -1;
    const Credential server_cert = make_credential(spec);
    LoopbackServer server(io, LoopbackServer::Mode::TlsEcho, &server_cert);

    unsigned char digest[32];
    unsigned int length = 0;
    // OpenSSL computes the expected digest from the certificate object, independently of
    // certificate_fingerprint, and sets length to 32.
    X509_digest(server_cert.cert.get(), EVP_sha256(), digest, &length);
    const auto result = run(io, fetch_server_fingerprint(server.address(), "relay.test"));
    ASSERT_TRUE(result) << result.error().full_text();
    EXPECT_EQ(*result, to_hex({digest, length}));
}

TEST(FetchServerFingerprint, SharesTheConnectFailures) {
    asio::io_context io;
    LoopbackServer server(io, LoopbackServer::Mode::Silent);
    TlsLimits limits;
    limits.handshake = 100ms;
    const auto timed_out = run(io, fetch_server_fingerprint(server.address(), "relay.test", limits));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().full_text(), "TLS handshake timed out");

    // The first context is stopped and its server has used up its one connection, so the second
    // failure gets its own pair.
    asio::io_context io2;
    LoopbackServer named(io2, LoopbackServer::Mode::Silent);
    const auto bad_name = run(io2, fetch_server_fingerprint(named.address(), "no such name"));
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().full_text(), "invalid server name");
}

TEST(TuneTcp, SetsNoDelayAndKeepAlive) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    // The kernel completes this connection from the listen queue, so no accept is needed.
    client.connect(acceptor.local_endpoint());
    tune_tcp(client);

    auto get = [&](int level, int option) {
        int value = -1;
        socklen_t size = sizeof value;
        ::getsockopt(client.native_handle(), level, option, &value, &size);
        return value;
    };
    EXPECT_NE(get(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(get(SOL_SOCKET, SO_KEEPALIVE), 0);
    // With these values a silent peer is first probed after 30 idle seconds, then every 10
    // seconds, and given up after 3 unanswered probes, about 60 seconds in total.
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);

    tcp::socket closed(io);
    tune_tcp(closed);  // an unopened socket is left alone
}

}  // namespace
}  // namespace qv::testing
