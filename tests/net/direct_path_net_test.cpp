// Two direct-path peers in two processes, inside a private network namespace: the host's answering side
// and an offering program, each with its own DTLS certificate.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/net/net_namespace.hpp"
#include "tests/support/test_process.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// One peer process: control lines in on fd 3, "@" report lines out. `args` go to the peer program, or,
// with Program::Given, are a whole command line of another program that speaks the same lines.
class Peer {
public:
    enum class Program { Peer, Given };

    Peer(const NetNamespace& ns, std::vector<std::string> args, std::vector<std::string> env = {},
         Program program = Program::Peer) {
        int control[2];
        if (pipe2(control, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        // Kept off fd 3, where dup2 onto itself would leave the close-on-exec flag set.
        const int high = fcntl(control[0], F_DUPFD_CLOEXEC, 64);
        close(control[0]);
        control[0] = high;
        signal(SIGPIPE, SIG_IGN);
        SpawnOptions options;
        options.capture_stdout = true;
        options.pass_fds = {{control[0], 3}};
        options.extra_env = std::move(env);
        options.extra_env.push_back("SPDLOG_LEVEL=debug");
        // The peer's log and any sanitizer report, shown with its output when a step fails.
        char errors[] = "/tmp/qv-peer-stderr-XXXXXX";
        const int errors_fd = mkstemp(errors);
        if (errors_fd < 0) throw std::runtime_error("mkstemp failed");
        close(errors_fd);
        stderr_path_ = errors;
        options.stderr_path = stderr_path_;
        if (program == Program::Peer) args.insert(args.begin(), QV_WEBRTC_PEER);
        child_ = ChildProcess::spawn(ns.inside(args), options);
        close(control[0]);
        control_ = control[1];
    }
    ~Peer() {
        if (control_ >= 0) close(control_);
        std::error_code ec;
        std::filesystem::remove(stderr_path_, ec);
    }

    void send(const std::string& word, const std::string& payload) {
        const std::string line = word + " " + nlohmann::json(payload).dump() + "\n";
        ASSERT_EQ(write(control_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The next report line (without "@"), or empty when none came in time (a loaded machine under the
    // sanitizers can take tens of seconds to gather candidates).
    std::string next(std::chrono::seconds limit = 90s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto at = buffer_.find('\n'); at != std::string::npos; at = buffer_.find('\n')) {
                std::string line = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                all_ += line + "\n";
                if (line.starts_with("@")) return line.substr(1);
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0s) return {};
            pollfd p{child_.stdout_fd(), POLLIN, 0};
            const int ready =
                poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
            if (ready <= 0) continue;
            char chunk[8192];
            const ssize_t n = read(child_.stdout_fd(), chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The report's payload after "WORD ".
    std::string payload(const std::string& line, const std::string& word) {
        if (!line.starts_with(word + " ")) return {};
        return nlohmann::json::parse(line.substr(word.size() + 1)).get<std::string>();
    }

    std::string output() const {
        std::ifstream errors(stderr_path_);
        std::stringstream text;
        text << errors.rdbuf();
        return all_ + "\n--- the peer's standard error:\n" + text.str();
    }

private:
    ChildProcess child_;
    int control_ = -1;
    std::string buffer_;
    std::string all_;
    std::string stderr_path_;
};

class DirectPathNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ns_.error().empty()) << ns_.error();
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-p2p-net-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    std::vector<std::string> env() const {
        return {"HOME=" + home_, "QV_RV_SERVER=" + std::string(NetNamespace::address) + ":33202", "QV_STUN_PORT=3478"};
    }

    NetNamespace ns_;
    std::string home_;
};

TEST_F(DirectPathNetTest, TwoEnginesCarryARecordEachWay) {
    Peer stun(ns_, {"stun", std::string(NetNamespace::address) + ":3478", "203.0.113.7:40000"});
    ASSERT_EQ(stun.next(), "READY");
    Peer host(ns_, {"answer"}, env());
    Peer viewer(ns_, {"offer"}, env());

    const std::string offer_line = viewer.next();
    const std::string offer = viewer.payload(offer_line, "OFFER");
    ASSERT_FALSE(offer.empty()) << offer_line << viewer.output();
    host.send("OFFER", offer);
    const std::string answer_line = host.next();
    const std::string answer = host.payload(answer_line, "ANSWER");
    ASSERT_FALSE(answer.empty()) << answer_line << host.output();
    EXPECT_NE(answer.find("typ host"), std::string::npos) << answer;
    // The public address belongs to the port ICE uses: the one the STUN query went out from.
    const std::string host_tag = std::string(" ") + NetNamespace::address + " ";
    const auto host_at = answer.find(host_tag);
    ASSERT_NE(host_at, std::string::npos) << answer;
    const std::string port = answer.substr(host_at + host_tag.size(),
                                           answer.find(' ', host_at + host_tag.size()) - host_at - host_tag.size());
    EXPECT_NE(answer.find(" 203.0.113.7 40000 typ srflx raddr 10.99.0.1 rport " + port + "\r\n"), std::string::npos)
        << answer;
    viewer.send("ANSWER", answer);

    EXPECT_EQ(host.next(), "OPEN") << host.output();
    EXPECT_EQ(viewer.next(), "OPEN") << viewer.output();
    EXPECT_EQ(host.next(), "RECEIVED 16385 intact") << host.output();
    EXPECT_EQ(viewer.next(), "RECEIVED 16385 intact") << viewer.output();
}

TEST_F(DirectPathNetTest, PeerWhoseCertificateDoesNotMatchTheOfferNeverOpens) {
    Peer host(ns_, {"answer"}, {"HOME=" + home_});
    Peer viewer(ns_, {"offer", "--tamper"}, {"HOME=" + home_});

    const std::string offer = viewer.payload(viewer.next(), "OFFER");
    ASSERT_FALSE(offer.empty()) << viewer.output();
    host.send("OFFER", offer);
    const std::string answer = host.payload(host.next(), "ANSWER");
    ASSERT_FALSE(answer.empty()) << host.output();
    viewer.send("ANSWER", answer);

    EXPECT_EQ(host.next(), "NOT-OPEN") << host.output();
    EXPECT_NE(host.output().find("direct path ended: the peer's certificate does not match"), std::string::npos)
        << host.output();
}

TEST_F(DirectPathNetTest, MissingElementIsNamedWithItsPackage) {
    const std::string empty = home_ + "/no-plugins";
    std::filesystem::create_directories(empty);
    Peer host(ns_, {"answer"},
              {"HOME=" + home_, "GST_PLUGIN_SYSTEM_PATH_1_0=" + empty, "GST_PLUGIN_PATH_1_0=" + empty,
               "GST_REGISTRY_1_0=" + home_ + "/registry.bin"});
    host.send("OFFER",
              "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
    EXPECT_EQ(host.next(), "ERROR GStreamer element \"webrtcbin\" is missing (install gstreamer1.0-plugins-bad)")
        << host.output();
}

#ifdef QV_CHROMIUM
// The browser page's direct path: Chromium offers, our engine answers, and records cut into fragments the
// page's way come back whole, cut our way. Chromium's data-channel offer carries no candidates of its own;
// the path comes up through the peer-reflexive candidate that its connectivity checks create.
TEST_F(DirectPathNetTest, ChromiumOfferIsAnsweredAndRecordsEcho) {
    const std::vector<std::string> sizes = {"0", "1", "16384", "16385", "40000", "1048576"};
    std::vector<std::string> command = {QV_NODE, QV_SOURCE_DIR "/tests/net/chromium_offerer.mjs",
                                        QV_SOURCE_DIR "/tests/page"};
    command.insert(command.end(), sizes.begin(), sizes.end());
    Peer host(ns_, {"echo"}, {"HOME=" + home_});
    Peer browser(ns_, command, {"HOME=" + home_, "QV_CHROMIUM=" QV_CHROMIUM}, Peer::Program::Given);

    const std::string offer_line = browser.next(120s);
    const std::string offer = browser.payload(offer_line, "OFFER");
    ASSERT_FALSE(offer.empty()) << offer_line << browser.output();
    ASSERT_NE(offer.find("webrtc-datachannel"), std::string::npos) << offer;
    host.send("OFFER", offer);
    const std::string answer_line = host.next();
    const std::string answer = host.payload(answer_line, "ANSWER");
    ASSERT_FALSE(answer.empty()) << answer_line << host.output();
    EXPECT_NE(answer.find(std::string(" ") + NetNamespace::address + " "), std::string::npos) << answer;
    browser.send("ANSWER", answer);

    ASSERT_EQ(browser.next(), "OPEN") << browser.output() << host.output();
    EXPECT_EQ(host.next(), "OPEN") << host.output();
    for (const std::string& size : sizes) {
        EXPECT_EQ(browser.next(120s), "ECHOED " + size + " intact") << browser.output() << host.output();
    }
}
#endif

}  // namespace
}  // namespace qv::testing
