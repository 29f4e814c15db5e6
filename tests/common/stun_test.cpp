/*
 * Checks the STUN binding request and the parser of its response, first on hand-built datagrams
 * and then against a real server. Attributes are built one by one, joined with `+` and wrapped in
 * a header, so each case can break one detail of the layout. The live test finds a free port,
 * starts the server there and sends requests until one is answered. It is skipped where the server
 * program is not installed.
 */
#include "common/stun.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "common/random.hpp"

// POSIX leaves this declaration to the program; posix_spawn below needs it to hand our environment
// to the server.
extern char** environ;

namespace qv::testing {

using namespace qv::common;
namespace {

// Shared by the request and the responses. It is also the tail of the IPv6 XOR key, so the
// expected hex strings below change with it.
const StunTransactionId kTxid{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// A datagram: header with the given type, cookie and transaction ID, then the raw attribute bytes. The
// length field says 0 on purpose: the parser must read to the datagram's real end.
Bytes datagram(std::uint16_t type, const StunTransactionId& txid, const Bytes& attributes,
               std::array<std::uint8_t, 4> cookie = {0x21, 0x12, 0xA4, 0x42}) {
    // Fields are in network byte order, high byte first: type 0x0111 becomes 01 11.
    Bytes out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0};
    out.insert(out.end(), cookie.begin(), cookie.end());
    out.insert(out.end(), txid.begin(), txid.end());
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

Bytes success(const Bytes& attributes) { return datagram(0x0101, kTxid, attributes); }

// One attribute: type, length of `value`, value, then zero padding to a multiple of 4 when asked.
Bytes attr(std::uint16_t type, const Bytes& value, bool padded = true) {
    // The length counts the value without its padding: a value of 5 bytes says 5 but takes 4 + 5 +
    // 3 = 12 bytes when padded.
    Bytes out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
              static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    while (padded && out.size() % 4 != 0) {
        out.push_back(0);
    }
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    // The left side is a copy, so constants such as kXorV4 can be joined without being changed.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 192.0.2.1 port 32853, XORed with the cookie.
const Bytes kXorV4{0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};

// Family and the address bytes after the fourth keep the defaults of StunAddress, so a parsed IPv4
// answer compares equal only if it leaves them the same.
StunAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    StunAddress a;
    std::copy(ip.begin(), ip.end(), a.address.begin());
    a.port = port;
    return a;
}

TEST(StunRequest, IsTwentyBytesWithCookieAndTransactionId) {
    const auto request = stun_binding_request(kTxid);
    // Two bytes of type, two of length (0, no attributes), four of cookie and twelve of
    // transaction ID. The IPv6 key is the same text from the cookie on.
    EXPECT_EQ(to_hex(request), "000100002112a442b7e7a701bc34d686fa87dfae");
    EXPECT_EQ(to_hex(stun_ipv6_xor_key(kTxid)), "2112a442b7e7a701bc34d686fa87dfae");
}

TEST(ParseStunResponse, Cases) {
    const Bytes v6_plain = *from_hex("20010db8000000000000000000000001");
    const auto key = stun_ipv6_xor_key(kTxid);
    // Reserved byte, family 2, then the port XORed with the first half of the cookie. The 16
    // address bytes appended below make a value of 20 bytes.
    Bytes xor_v6{0x00, 0x02, 0xA1, 0x47};
    for (std::size_t i = 0; i < 16; ++i) {
        xor_v6.push_back(v6_plain[i] ^ key[i]);
    }
    StunAddress v6;
    v6.family = StunAddress::Family::Ipv6;
    std::copy(v6_plain.begin(), v6_plain.end(), v6.address.begin());
    v6.port = 32853;

    StunTransactionId other_txid = kTxid;
    // Only one bit of the last byte differs, so a comparison that stops early would be noticed.
    other_txid[11] ^= 0x01;
    Bytes bad_family = kXorV4;
    bad_family[1] = 0x03;
    // A different address from the one in kXorV4, so that a parser using this attribute by mistake
    // gives a visibly wrong answer.
    const Bytes mapped_address{0x00, 0x01, 0x80, 0x55, 0xC0, 0x00, 0x02, 0x63};  // 192.0.2.99
    const Bytes expected_v4_answer = success(attr(0x0020, kXorV4));

    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<StunAddress> expected;
    };
    const std::optional<StunAddress> none;
    // What kXorV4 decodes to: port 0xA147 ^ 0x2112 = 0x8055 = 32853, and address E1 12 A6 43 ^ 21
    // 12 A4 42 = C0 00 02 01.
    const auto doc = v4({192, 0, 2, 1}, 32853);
    // A value too short for its fixed part is skipped and the search goes on, but an unknown
    // family or a short IPv6 address ends it even if a good attribute follows. Without padding, 5
    // bytes of value put the next header at offset 9 while the parser looks at 12. It then reads
    // 08 00 01 A1, an attribute of 417 bytes that runs past the end.
    const Case cases[] = {
        {"xor-mapped ipv4", expected_v4_answer, doc},
        {"shorter than a header", Bytes(expected_v4_answer.begin(), expected_v4_answer.begin() + 19), none},
        {"header only", success({}), none},
        {"one empty attribute", success(attr(0x0020, {})), none},
        {"binding request", datagram(0x0001, kTxid, attr(0x0020, kXorV4)), none},
        {"error response", datagram(0x0111, kTxid, attr(0x0020, kXorV4)), none},
        {"other transaction", datagram(0x0101, other_txid, attr(0x0020, kXorV4)), none},
        {"foreign cookie still XORs with ours", datagram(0x0101, kTxid, attr(0x0020, kXorV4), {1, 2, 3, 4}), doc},
        {"ipv6 of 20 bytes", success(attr(0x0020, xor_v6)), v6},
        {"ipv6 of 16 bytes ends the parse",
         success(attr(0x0020, Bytes(xor_v6.begin(), xor_v6.begin() + 16)) + attr(0x0020, kXorV4)), none},
        {"unknown family ends the parse", success(attr(0x0020, bad_family) + attr(0x0020, kXorV4)), none},
        {"mapped-address is skipped", success(attr(0x0001, mapped_address) + attr(0x0020, kXorV4)), doc},
        {"mapped-address alone is not used", success(attr(0x0001, mapped_address)), none},
        {"short xor-mapped is skipped", success(attr(0x0020, {0, 1, 2, 3}) + attr(0x0020, kXorV4)), doc},
        {"odd length skips to the padded end", success(attr(0x8022, {1, 2, 3, 4, 5}) + attr(0x0020, kXorV4)), doc},
        {"unpadded odd length loses the next header",
         success(attr(0x8022, {1, 2, 3, 4, 5}, false) + attr(0x0020, kXorV4)), none},
        {"padding past the end", success(attr(0x8022, {1, 2, 3, 4, 5}, false)), none},
        {"attribute past the end", success(Bytes{0x00, 0x20, 0x00, 0x0C} + kXorV4), none},
        {"trailing bytes after the answer", success(attr(0x0020, kXorV4) + Bytes{9, 9}), doc},
        {"fewer than 4 bytes left", success(attr(0x8022, {1, 2, 3, 4}) + Bytes{0, 0x20, 0}), none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_stun_response(c.bytes, kTxid), c.expected) << c.name;
    }
}

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The sbin folders are often not in the PATH of an ordinary user, though servers are installed
    // there.
    dirs += ":/usr/sbin:/sbin";
    std::size_t start = 0;
    // The last entry has no colon after it: `end` becomes the size of the string, and `start` then
    // moves past it and ends the loop.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// A coturn STUN-only server on 127.0.0.1, in its own temporary folder, stopped on destruction.
class StunServer {
public:
    StunServer(const std::string& program, std::uint16_t port) {
        // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/qv-stun-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        // Log, pid file and database all go into the temporary folder, so that removing the folder
        // leaves nothing behind.
        const std::vector<std::string> args{program,
                                            "-n",
                                            "--listening-ip=127.0.0.1",
                                            "--listening-port=" + std::to_string(port),
                                            "--no-tcp",
                                            "--no-tls",
                                            "--no-dtls",
                                            "--no-cli",
                                            "--stun-only",
                                            "--no-stdout-log",
                                            "--simple-log",
                                            "--log-file=" + (dir_ / "turn.log").string(),
                                            "--pidfile=" + (dir_ / "turn.pid").string(),
                                            "--db=" + (dir_ / "turndb").string()};
        std::vector<char*> argv;
        // These pointers refer to the strings in `args`, which must stay alive and unchanged until
        // posix_spawn returns.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        // posix_spawn returns an error number and may leave the pid unset, so -1 is stored to mark
        // that there is no child.
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~StunServer() {
        // The check matters: kill with -1 would signal every process we are allowed to signal.
        // Waiting reaps the child and makes sure it has stopped writing before its folder is
        // removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        // The overload with an error code reports failure without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Says that the process was created, not that it is listening yet; the retry loop in the test
    // covers that gap.
    bool started() const { return pid_ > 0; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

struct UdpSocket {
    // The port stays 0 in the bind, so the kernel picks a free one, which port() then asks for.
    UdpSocket() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    ~UdpSocket() { ::close(fd); }
    std::uint16_t port() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }
    int fd;
};

TEST(ParseStunResponse, AnswerOfARealServer) {
    const auto program = find_program("turnserver");
    if (!program) {
        GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    }
    std::uint16_t server_port = 0;
    {
        // The probe must be closed at the end of this block, or the server could not bind the port
        // it found.
        UdpSocket probe;
        server_port = probe.port();
    }
    StunServer server(*program, server_port);
    ASSERT_TRUE(server.started());

    // One socket serves all attempts, so its port stays the same and can be compared with the
    // answer at the end.
    UdpSocket client;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server_port);

    // The server needs a moment to start listening; ask again until it answers.
    std::optional<StunAddress> answer;
    // If nothing arrives, 100 attempts of 100 ms each give up after about 10 seconds.
    for (int attempt = 0; attempt < 100 && !answer; ++attempt) {
        // Each attempt has a new ID, so a late answer to an earlier request is not accepted, and
        // the inner loop keeps reading until a match or 100 ms of silence.
        StunTransactionId txid;
        random_fill(txid);
        const auto request = stun_binding_request(txid);
        ::sendto(client.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd wait{client.fd, POLLIN, 0};
        while (!answer && ::poll(&wait, 1, 100) == 1) {
            std::uint8_t buffer[1500];
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
            if (n > 0) answer = parse_stun_response({buffer, static_cast<std::size_t>(n)}, txid);
        }
    }
    ASSERT_TRUE(answer) << "no answer from turnserver on 127.0.0.1:" << server_port;
    // Nothing translates addresses on loopback, so the server must see exactly the address and
    // port of our socket.
    EXPECT_EQ(*answer, v4({127, 0, 0, 1}, client.port()));
}

}  // namespace
}  // namespace qv::testing
