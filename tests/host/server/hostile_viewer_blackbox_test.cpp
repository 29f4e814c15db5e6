// The real quorvane_host program against viewers that attack it: connections that never speak, a
// descriptor limit that runs out, and an admitted viewer that asks for far more than it reads. The host
// must keep serving everyone else and give back what the attacker took once it has gone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "app/net/video_decode.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/no_relay.hpp"

namespace qv::testing {
namespace {

const std::string kHostileAuth = R"({"t":"auth","name":"Tester"})";
constexpr const char* kHostilePassword = "correct horse battery";

// The open descriptors of a process, by number.
std::vector<int> open_descriptors(pid_t pid) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        out.push_back(std::stoi(entry.path().filename().string()));
    }
    return out;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::uint64_t status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

template <class T>
std::optional<T> hostile_receive_until(ScriptedViewer& viewer) {
    for (;;) {
        auto m = viewer.receive();
        if (!m) return std::nullopt;
        if (auto* t = std::get_if<T>(&*m)) return *t;
    }
}

std::optional<nlohmann::json> hostile_receive_control(ScriptedViewer& viewer, const std::string& type) {
    for (;;) {
        auto json = hostile_receive_until<common::wire::Json>(viewer);
        if (!json) return std::nullopt;
        auto value = nlohmann::json::parse(json->text, nullptr, false);
        if (value.is_object() && value.value("t", "") == type) return value;
    }
}

common::WireMsg json_message(const nlohmann::json& value) { return common::WireMsg{common::wire::Json{value.dump()}}; }

// The host's memory bound. A host built with AddressSanitizer keeps freed memory in quarantine and pads
// every allocation, so there the bound only catches growth of the kind the caps prevent (the unbounded
// host grew past 800 MB without the sanitizer).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kResidentLimitKb = 1536u * 1024;
#else
constexpr std::size_t kResidentLimitKb = 150u * 1024;
#endif

class HostileViewers : public ::testing::Test {
protected:
    void SetUp() override {
        write_no_relay_config(home_.path());
        std::filesystem::create_directories(shared_);
    }

    std::filesystem::path config_dir() const { return home_.path() / ".config/quorvane"; }

    void start(HostEnv env = {}) {
        env.set("QUORVANE_PASS", kHostilePassword);
        env.set("QUORVANE_AUTO_ACCEPT", "1");
        env.set("QUORVANE_DIR", shared_.string());
        host_ = std::make_unique<HostProcess>(home_.path(), native_port_, web_port_,
                                              HostProcess::Options{{}, std::move(env), false});
        ASSERT_TRUE(host_->wait_for_banner()) << host_->output() << host_->error_output();
    }

    // A viewer through the handshake, login and automatic acceptance, with its welcome read.
    std::unique_ptr<ScriptedViewer> admitted_viewer() {
        auto viewer = std::make_unique<ScriptedViewer>(native_port_);
        EXPECT_TRUE(viewer->handshake(kHostilePassword));
        EXPECT_TRUE(viewer->login(kHostileAuth));
        auto accepted = viewer->receive();
        EXPECT_TRUE(accepted && std::holds_alternative<common::wire::Accepted>(*accepted));
        EXPECT_TRUE(hostile_receive_control(*viewer, "welcome"));
        return viewer;
    }

    // Waits until the host holds no more descriptors than it did at `baseline`.
    bool descriptors_back_to(std::size_t baseline) {
        return wait_until([&] { return open_descriptors(host_->pid()).size() <= baseline; }, kPatience);
    }

    TempDir home_;
    std::filesystem::path shared_ = home_.path() / "shared";
    std::uint16_t native_port_ = free_port();
    std::uint16_t web_port_ = free_port();
    std::unique_ptr<HostProcess> host_;
};

// With its descriptor limit lowered to a few above what it holds, the host runs out at accept: it waits
// and accepts again once a connection has ended, and neither ends nor stops listening.
TEST_F(HostileViewers, AcceptRetriesWhileDescriptorsRunOut) {
    ASSERT_NO_FATAL_FAILURE(start());
    const pid_t pid = host_->pid();
    // The limit counts descriptor numbers: choose it so that exactly four numbers are free below it.
    const std::vector<int> held = open_descriptors(pid);
    rlim_t limit = 0;
    for (;; ++limit) {
        const auto below = std::count_if(held.begin(), held.end(), [&](int fd) { return rlim_t(fd) < limit; });
        if (limit - rlim_t(below) == 4) break;
    }
    rlimit lowered{limit, limit};
    rlimit hard{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &hard), 0);
    lowered.rlim_max = hard.rlim_max;
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);

    // Each served connection holds two descriptors: its socket and the host's copy for shutting it down,
    // so two connections use up the four. The host reports the failure as soon as it tries to accept with
    // none left (the kernel refuses before it looks for a waiting connection). A descriptor the host held
    // only while they were counted leaves room for one more, so connections are opened one at a time:
    // each is either served or left waiting once the failure is reported.
    const std::string refused = "accepting a connection failed: Too many open files; trying again";
    std::vector<std::unique_ptr<ScriptedViewer>> served;
    std::unique_ptr<ScriptedViewer> waiting;
    while (!waiting && served.size() < 4) {
        auto viewer = std::make_unique<ScriptedViewer>(native_port_);
        const std::size_t accepted = served.size() + 1;
        ASSERT_TRUE(wait_until([&] { return host_->count("native client: ") >= accepted || host_->count(refused) > 0; },
                               kPatience))
            << host_->output() << host_->error_output();
        if (host_->count("native client: ") >= accepted) {
            EXPECT_TRUE(viewer->read_frame()) << host_->output();
            served.push_back(std::move(viewer));
        } else {
            waiting = std::move(viewer);
        }
    }
    ASSERT_TRUE(waiting) << host_->output() << host_->error_output();
    EXPECT_TRUE(host_->wait_for(refused)) << host_->output();

    served.clear();
    EXPECT_TRUE(waiting->read_frame()) << host_->output();
    EXPECT_TRUE(ScriptedViewer(native_port_).read_frame());
    EXPECT_EQ(host_->count("Error:"), 0u);
    EXPECT_EQ(host_->error_output().find("Error:"), std::string::npos);
}

// Connections of one address that never speak hold at most a few places: further ones from that
// address are closed at once, the session limit is never reached, and a finished handshake frees its
// place.
TEST_F(HostileViewers, SilentConnectionsOfOneAddressTakeOnlyAFewPlaces) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<std::unique_ptr<ScriptedViewer>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<ScriptedViewer>(native_port_));
        ASSERT_TRUE(silent.back()->read_frame());
    }
    auto fourth = std::make_unique<ScriptedViewer>(native_port_);
    auto hello = fourth->read_frame();
    ASSERT_TRUE(hello);
    for (int i = 0; i < 12; ++i) {
        ScriptedViewer refused(native_port_);
        EXPECT_FALSE(refused.read_frame()) << "closed without a hello";
    }
    EXPECT_TRUE(host_->wait_for("too many connections in their handshake from 127.0.0.1; rejected 127.0.0.1:", 12));
    EXPECT_EQ(host_->count("native session limit reached"), 0u);

    // The fourth finishes its handshake and login: its place is free for the next connection.
    ASSERT_TRUE(fourth->finish_handshake(*hello, kHostilePassword));
    ASSERT_TRUE(fourth->login(kHostileAuth));
    ASSERT_TRUE(hostile_receive_control(*fourth, "welcome"));
    ScriptedViewer next(native_port_);
    EXPECT_TRUE(next.read_frame());
}

// One attacker with everything at once: a message nested past the limit, thousands of downloads and
// listings it never reads, uploads it breaks off, and connections that never speak. Meanwhile the host
// stays small; after the attacker has gone it holds what it held before and serves a new viewer.
TEST_F(HostileViewers, CombinedAttackLeavesTheHostServing) {
    std::ofstream(shared_ / "big.bin", std::ios::binary) << std::string(1 << 20, 'b');
    std::filesystem::create_directories(shared_ / "many");
    for (int i = 0; i < 2000; ++i) std::ofstream(shared_ / "many" / ("file-" + std::to_string(i) + ".txt")) << i;
    ASSERT_NO_FATAL_FAILURE(start());
    // One viewer first, so that what the first session starts for good is part of the count.
    admitted_viewer().reset();
    ASSERT_TRUE(host_->wait_for("Tester: session closed"));
    ASSERT_TRUE(wait_until(
        [&] {
            ScriptedViewer probe(native_port_);
            return static_cast<bool>(probe.read_frame());
        },
        kPatience));
    const std::size_t baseline = open_descriptors(host_->pid()).size();

    {
        auto attacker = admitted_viewer();
        std::vector<std::unique_ptr<ScriptedViewer>> silent;
        for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<ScriptedViewer>(native_port_));

        std::string deep = R"({"t":"ping","ts":)";
        deep += std::string(100'000, '[') + std::string(100'000, ']') + "}";
        ASSERT_TRUE(attacker->send(common::WireMsg{common::wire::Json{deep}}));
        for (std::uint64_t id = 1; id <= 3000; ++id) {
            ASSERT_TRUE(
                attacker->send(json_message({{"t", "get"}, {"id", id}, {"path", (shared_ / "big.bin").string()}})));
            if (id % 3 == 0) {
                ASSERT_TRUE(attacker->send(json_message({{"t", "ls"}, {"path", (shared_ / "many").string()}})));
            }
        }
        for (std::uint64_t id = 1; id <= 8; ++id) {
            common::FileChunk chunk{
                id, "part\u202e" + std::to_string(id) + ".bin", 0, 4096, std::vector<std::uint8_t>(100), false};
            ASSERT_TRUE(attacker->send(common::WireMsg{chunk}));
            chunk.offset = 7;
            ASSERT_TRUE(attacker->send(common::WireMsg{chunk}));
        }
        // Messages are handled in order: once the broken uploads are reported, everything else was read.
        ASSERT_TRUE(host_->wait_for(" failed: ", 8)) << host_->output();
        ASSERT_TRUE(host_->wait_for("too many connections in their handshake from 127.0.0.1"));
        EXPECT_EQ(host_->output().find("\u202e"), std::string::npos);
        EXPECT_LT(status_kb(host_->pid(), "VmHWM"), kResidentLimitKb) << "peak resident memory while attacked";
    }
    EXPECT_TRUE(host_->wait_for("Tester: session closed", 2));
    EXPECT_TRUE(descriptors_back_to(baseline))
        << open_descriptors(host_->pid()).size() << " descriptors, were " << baseline;
    EXPECT_LT(status_kb(host_->pid(), "VmRSS"), kResidentLimitKb);
    EXPECT_LT(status_kb(host_->pid(), "VmHWM"), kResidentLimitKb) << "peak resident memory";

    // A new viewer: uploads are open to it, and its pictures decode from a key picture on.
    auto viewer = admitted_viewer();
    common::FileChunk upload{77, "after.txt", 0, 5, {'h', 'e', 'l', 'l', 'o'}, true};
    ASSERT_TRUE(viewer->send(common::WireMsg{upload}));
    auto done = hostile_receive_control(*viewer, "file_done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["id"], 77);
    std::vector<common::VideoFrame> frames;
    while (frames.size() < 10) {
        auto frame = hostile_receive_until<common::VideoFrame>(*viewer);
        ASSERT_TRUE(frame);
        ASSERT_TRUE(viewer->send(common::WireMsg{common::wire::Ack{frame->seq}}));
        frames.push_back(std::move(*frame));
    }
    EXPECT_TRUE(app::holds_idr_picture(frames[0].data));
    auto probe = probe_h264_stream(frames, home_.path() / "stream.h264", "stream=nb_read_frames");
    if (!probe) GTEST_SKIP() << "ffprobe is not installed";
    EXPECT_EQ(probe->status, 0);
    EXPECT_EQ(probe->out, "10\n");
}

}  // namespace
}  // namespace qv::testing
