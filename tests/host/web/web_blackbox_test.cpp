// Browsers against the real quorvane_host: private HOME (relay off), free ports on 127.0.0.1, the test
// picture, the test tone and dry-run input; the page's side is the test's WebSocket client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/blackbox_support.hpp"
#include "tests/support/browser_client.hpp"
#include "tests/support/ws_client.hpp"

namespace qv::testing {
namespace {

using qv::testing::BrowserClient;
using qv::testing::WsClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "correct horse battery";

class WebBlackBox : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(config_dir());
        std::filesystem::permissions(config_dir(), std::filesystem::perms::owner_all);
        std::ofstream(config_dir() / "rendezvous.json") << R"({"server": "", "fp": "", "no_server": true})";
    }
    std::filesystem::path config_dir() const { return home_.path() / ".config/quorvane"; }

    std::unique_ptr<HostProcess> start(HostEnv env = {}) {
        env.set("QUORVANE_PASS", kPassword);
        auto host = std::make_unique<HostProcess>(home_.path(), native_port_, web_port_,
                                                  HostProcess::Options{{}, std::move(env), false});
        EXPECT_TRUE(host->wait_for_banner()) << host->output() << host->error_output();
        return host;
    }

    // A WebSocket to the host's page address, open; the hello not yet sent.
    std::unique_ptr<WsClient> open_ws() {
        auto ws = std::make_unique<WsClient>(web_port_);
        const std::string host = "127.0.0.1:" + std::to_string(web_port_);
        int status = 0;
        // The web server starts beside the native listener; give it a moment.
        for (int i = 0; i < 100 && status != 101; ++i) {
            ws = std::make_unique<WsClient>(web_port_);
            if (ws->connected()) status = ws->open(host, "http://" + host);
            if (status != 101) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(status, 101);
        return ws;
    }

    // Reads host records until `want` says yes for one; false when the connection ended first.
    template <class Want>
    bool read_until(WsClient& ws, BrowserClient& page, Want want) {
        for (int i = 0; i < 2000; ++i) {
            auto m = ws.recv();
            if (!m || m->opcode != 2) return false;
            auto rec = page.open(m->data);
            if (!rec) return false;
            if (want(*rec)) return true;
        }
        return false;
    }

    TempDir home_;
    std::uint16_t native_port_ = free_port();
    std::uint16_t web_port_ = free_port();
};

nlohmann::json json_of(const BrowserClient::Opened& rec) {
    auto j = rec.kind == 1 ? nlohmann::json::parse(rec.text(), nullptr, false) : nlohmann::json();
    return j.is_object() ? j : nlohmann::json::object();
}

TEST_F(WebBlackBox, SecureLoginWelcomeKeyPictureFirstPongAndSoundOfTheTestTone) {
    HostEnv env;
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    auto host = start(std::move(env));

    // Each connection gets a fresh key and salt.
    std::set<std::string> seen_keys;
    for (int i = 0; i < 2; ++i) {
        auto ws = open_ws();
        ASSERT_TRUE(ws->send_text(R"({"t":"hello","e2e":true})"));
        auto offer = ws->recv();
        ASSERT_TRUE(offer && offer->opcode == 1);
        auto o = nlohmann::json::parse(offer->text());
        std::vector<std::string> keys;
        for (auto& [k, v] : o.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"dev", "iter", "mode", "norm", "pub", "salt", "t", "v"}));
        EXPECT_EQ(o["t"], "e2e1");
        EXPECT_EQ(o["mode"], "password");
        EXPECT_EQ(o["iter"], 300000);
        EXPECT_EQ(o["norm"], false);
        seen_keys.insert(o["pub"].get<std::string>() + o["salt"].get<std::string>());
    }
    EXPECT_EQ(seen_keys.size(), 2u);

    for (const char* codec : {"opus", "pcm"}) {
        SCOPED_TRACE(codec);
        auto ws = open_ws();
        ASSERT_TRUE(ws->send_text(R"({"t":"hello","e2e":true})"));
        auto offer = ws->recv();
        ASSERT_TRUE(offer);
        BrowserClient page;
        auto e2e2 = page.answer(offer->text(), kPassword);
        ASSERT_TRUE(e2e2);
        ASSERT_TRUE(ws->send_text(*e2e2));
        auto proof = ws->recv();
        ASSERT_TRUE(proof && proof->opcode == 1);
        ASSERT_TRUE(page.finish(proof->text())) << proof->text();
        ASSERT_TRUE(ws->send_binary(page.seal_text(R"({"t":"auth","name":"Firefox on Linux"})")));

        bool welcomed = false;
        std::optional<std::uint8_t> first_flags;
        ASSERT_TRUE(read_until(*ws, page, [&](const BrowserClient::Opened& rec) {
            if (json_of(rec).value("t", "") == "welcome") welcomed = true;
            if (rec.kind == 0 && !first_flags) first_flags = rec.payload.at(1);
            return welcomed && first_flags;
        }));
        EXPECT_EQ(*first_flags & 1, 1) << "the first picture is a key picture";

        ASSERT_TRUE(ws->send_binary(page.seal_text(R"({"t":"ping","ts":99.25})")));
        ASSERT_TRUE(read_until(
            *ws, page, [](const BrowserClient::Opened& rec) { return rec.text() == R"({"t":"pong","ts":99.25})"; }));

        const std::string audio = std::string(R"({"t":"audio","on":true,"codec":")") + codec + "\"}";
        ASSERT_TRUE(ws->send_binary(page.seal_text(audio)));
        std::optional<BrowserClient::Opened> sound;
        ASSERT_TRUE(read_until(*ws, page, [&](const BrowserClient::Opened& rec) {
            if (rec.kind == 2) sound = rec;
            return rec.kind == 2;
        }));
        if (std::string(codec) == "pcm") {
            EXPECT_EQ(sound->payload.at(0), 1);
            EXPECT_EQ(sound->payload.size(), 5u + 1920u);
        } else {
            EXPECT_EQ(sound->payload.at(0), 0);
            EXPECT_GT(sound->payload.size(), 6u);
        }
    }
}

TEST_F(WebBlackBox, WrongPasswordIsRefusedAfterThePause) {
    auto host = start();
    auto ws = open_ws();
    ASSERT_TRUE(ws->send_text(R"({"t":"hello","e2e":true})"));
    auto offer = ws->recv();
    ASSERT_TRUE(offer);
    BrowserClient page;
    auto e2e2 = page.answer(offer->text(), "wrong horse");
    ASSERT_TRUE(e2e2);
    const auto sent = Clock::now();
    ASSERT_TRUE(ws->send_text(*e2e2));
    auto refusal = ws->recv();
    ASSERT_TRUE(refusal);
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(400));
    EXPECT_EQ(refusal->text(), R"({"msg":"wrong password","t":"reject"})");
}

TEST_F(WebBlackBox, PlainPageLoginGetsPlainWelcomeAndBarePictures) {
    HostEnv env;
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    auto host = start(std::move(env));
    auto ws = open_ws();
    ASSERT_TRUE(ws->send_text(std::string(R"({"t":"hello","password":")") + kPassword +
                              R"(","device":"aa","vid":"abcdef0123456789"})"));
    auto welcome = ws->recv();
    ASSERT_TRUE(welcome && welcome->opcode == 1);
    auto w = nlohmann::json::parse(welcome->text(), nullptr, false);
    EXPECT_EQ(w.value("t", ""), "welcome");
    // A plain page is never handed a device token.
    EXPECT_TRUE(!w.contains("device") || w["device"].is_null() || w["device"] == "") << welcome->text();
    std::optional<WsClient::Message> picture;
    for (int i = 0; i < 200 && !picture; ++i) {
        auto m = ws->recv();
        ASSERT_TRUE(m);
        if (m->opcode == 2) picture = std::move(m);
    }
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->data.at(0), 3);
    EXPECT_TRUE(host->wait_for("browser 127.0.0.1 (local network): connected without encryption"));
}

TEST_F(WebBlackBox, TakenWebPortLeavesTheRestOfTheHostRunning) {
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), web_port_));
    auto host = start();
    EXPECT_TRUE(host->wait_for(
        "Local web page unavailable: cannot open web port 127.0.0.1:" + std::to_string(web_port_) + ": "))
        << host->output();
}

}  // namespace
}  // namespace qv::testing
