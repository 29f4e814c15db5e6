// Browsers against the real quorvane_host: private HOME (relay off), free ports on 127.0.0.1, the test
// picture, the test tone and dry-run input; the page's side is the test's WebSocket client.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include "common/e2e.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/browser_client.hpp"
#include "tests/support/http_answer.hpp"
#include "tests/support/no_relay.hpp"
#include "tests/support/ws_client.hpp"

namespace qv::testing {
namespace {

using qv::testing::BrowserClient;
using qv::testing::WsClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kWebPassword = "correct horse battery";

class WebBlackBox : public ::testing::Test {
protected:
    void SetUp() override { write_no_relay_config(home_.path()); }
    std::filesystem::path config_dir() const { return home_.path() / ".config/quorvane"; }

    std::unique_ptr<HostProcess> start(HostEnv env = {}, bool answers_piped = false) {
        env.set("QUORVANE_PASS", kWebPassword);
        auto host = std::make_unique<HostProcess>(home_.path(), native_port_, web_port_,
                                                  HostProcess::Options{{}, std::move(env), answers_piped});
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

    // The secure login up to the sealed "auth" with this name; false when the host did not go along.
    bool log_in(WsClient& ws, BrowserClient& page, const std::string& name, const std::string& secret = kWebPassword) {
        if (!ws.send_text(R"({"t":"hello","e2e":true})")) return false;
        auto offer = ws.recv();
        if (!offer || offer->opcode != 1) return false;
        auto e2e2 = page.answer(offer->text(), secret);
        if (!e2e2 || !ws.send_text(*e2e2)) return false;
        auto proof = ws.recv();
        if (!proof || proof->opcode != 1 || !page.finish(proof->text())) return false;
        const nlohmann::json auth = {{"t", "auth"}, {"name", name}};
        return ws.send_binary(page.seal_text(auth.dump()));
    }

    // A raw HTTP request to the web port and its answer.
    qv::testing::Answer ask(const std::string& request, bool head_request = false) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), web_port_));
        asio::write(s, asio::buffer(request));
        return qv::testing::read_answer(s, head_request);
    }
    std::string web_host() const { return "127.0.0.1:" + std::to_string(web_port_); }

    TempDir home_;
    std::uint16_t native_port_ = free_port();
    std::uint16_t web_port_ = free_port();
};

nlohmann::json json_of(const BrowserClient::Opened& rec) {
    auto j = rec.kind == 1 ? nlohmann::json::parse(rec.text(), nullptr, false) : nlohmann::json();
    return j.is_object() ? j : nlohmann::json::object();
}

// A ping whose text is exactly `size` bytes long, padded in a member the host does not read.
std::string ping_of_size(std::size_t size, int ts) {
    const std::string head = R"({"t":"ping","ts":)" + std::to_string(ts) + R"(,"pad":")";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// A hello whose text is exactly `size` bytes long.
std::string hello_of_size(std::size_t size) {
    const std::string head = R"({"t":"hello","e2e":true,"pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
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
        auto e2e2 = page.answer(offer->text(), kWebPassword);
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
    ASSERT_TRUE(ws->send_text(std::string(R"({"t":"hello","password":")") + kWebPassword +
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

// The next text message from the host, skipping pictures; none when the connection ended first.
std::optional<std::string> next_text(WsClient& ws) {
    for (int i = 0; i < 2000; ++i) {
        auto m = ws.recv();
        if (!m || m->opcode == 8) return std::nullopt;
        if (m->opcode == 1) return m->text();
    }
    return std::nullopt;
}

// A plain page waits for the console's answer; whatever the answer, it is never trusted: a page without
// encryption cannot keep a device token, so Trust and "my device" admit it for this session only.
TEST_F(WebBlackBox, PlainPageWaitsForTheConsoleAndIsAdmittedForThisSessionOnly) {
    auto host = start({}, true);
    const std::string label = "browser 127.0.0.1 (local network)";
    const std::string once_line = label + ": not trusted, admitted for this session only: the page has no encryption";
    struct Case {
        const char* answer;
        bool admitted;
        bool once_line;
    };
    const Case cases[] = {{"t", true, true}, {"m", true, true}, {"a", true, false}, {"n", false, false}};
    std::size_t asked = 0;
    std::size_t sessions = 0;
    std::size_t once_lines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        auto ws = open_ws();
        ASSERT_TRUE(ws->send_text(std::string(R"({"t":"hello","password":")") + kWebPassword +
                                  R"(","device":"aa","vid":"abcdef0123456789"})"));
        EXPECT_EQ(next_text(*ws), R"({"t":"wait"})");
        ASSERT_TRUE(host->wait_for("*** Connection request: " + label, ++asked))
            << host->output() << host->error_output();
        host->answer(c.answer);
        auto reply = next_text(*ws);
        ASSERT_TRUE(reply) << host->output() << host->error_output();
        if (c.admitted) {
            auto w = nlohmann::json::parse(*reply, nullptr, false);
            EXPECT_EQ(w.value("t", ""), "welcome") << *reply;
            EXPECT_TRUE(!w.contains("device") || w["device"].is_null() || w["device"] == "") << *reply;
            ws.reset();
            EXPECT_TRUE(host->wait_for(label + ": session closed", ++sessions))
                << host->output() << host->error_output();
        } else {
            EXPECT_EQ(*reply, R"({"msg":"the remote computer denied the connection","t":"reject"})");
        }
        if (c.once_line) ++once_lines;
        EXPECT_EQ(host->count(once_line), once_lines) << host->output();
    }
    // Every plain login says so, whatever the answer.
    EXPECT_EQ(host->count(label + ": connected without encryption"), std::size(cases));
    const auto trusted = config_dir() / "trusted_devices.json";
    if (std::filesystem::exists(trusted)) {
        auto list = nlohmann::json::parse(read_file(trusted), nullptr, false);
        EXPECT_TRUE(list.is_array() && list.empty()) << read_file(trusted);
    }
}

// A first message that is not JSON is a plain hello without a password: "wrong password" after the pause.
// A hello whose "e2e" is the text "true" is a plain hello too.
TEST_F(WebBlackBox, HelloThatIsNotJsonOrNotSecureGoesThePlainWay) {
    HostEnv env;
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    auto host = start(std::move(env));
    {
        auto ws = open_ws();
        const auto sent = Clock::now();
        ASSERT_TRUE(ws->send_text("hello, host"));
        EXPECT_EQ(next_text(*ws), R"({"msg":"wrong password","t":"reject"})") << host->error_output();
        EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(400));
    }
    auto ws = open_ws();
    ASSERT_TRUE(ws->send_text(std::string(R"({"t":"hello","e2e":"true","password":")") + kWebPassword + "\"}"));
    auto welcome = next_text(*ws);
    ASSERT_TRUE(welcome) << host->output() << host->error_output();
    EXPECT_EQ(nlohmann::json::parse(*welcome, nullptr, false).value("t", ""), "welcome") << *welcome;
    EXPECT_TRUE(host->wait_for("browser 127.0.0.1 (local network): connected without encryption")) << host->output();
}

TEST_F(WebBlackBox, TakenWebPortLeavesTheRestOfTheHostRunning) {
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), web_port_));
    auto host = start();
    EXPECT_TRUE(host->wait_for(
        "Local web page unavailable: cannot open web port 127.0.0.1:" + std::to_string(web_port_) + ": "))
        << host->output();
    ScriptedViewer viewer(native_port_);
    auto logged_in = viewer.handshake(kWebPassword);
    EXPECT_TRUE(logged_in) << logged_in.error().full_text();
}

// The limits on what a page may send: 65,536 bytes for a handshake text; 409,600 bytes for a control
// text in a sealed record (longer ends the session).
TEST_F(WebBlackBox, HandshakeTextAndSealedControlTextLimits) {
    HostEnv env;
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    auto host = start(std::move(env));
    {
        auto ws = open_ws();
        ASSERT_TRUE(ws->send_text(hello_of_size(65'536)));
        auto offer = ws->recv();
        ASSERT_TRUE(offer && offer->opcode == 1);
        EXPECT_EQ(nlohmann::json::parse(offer->text()).value("t", ""), "e2e1");
        // The reply may be as long too; one byte more and the connection ends without an answer.
        ASSERT_TRUE(ws->send_text(std::string(65'537, ' ')));
        auto after = ws->recv();
        EXPECT_TRUE(!after || after->opcode == 8) << after->text();
    }
    {
        auto ws = open_ws();
        ASSERT_TRUE(ws->send_text(hello_of_size(65'537)));
        auto after = ws->recv();
        EXPECT_TRUE(!after || after->opcode == 8) << after->text();
    }

    auto ws = open_ws();
    BrowserClient page;
    ASSERT_TRUE(log_in(*ws, page, "Long texts"));
    ASSERT_TRUE(ws->send_binary(page.seal_text(ping_of_size(409'600, 1))));
    ASSERT_TRUE(read_until(*ws, page, [](const BrowserClient::Opened& rec) {
        return rec.kind == 1 && rec.text() == R"({"t":"pong","ts":1})";
    }));
    ASSERT_TRUE(ws->send_binary(page.seal_text(ping_of_size(409'601, 2))));
    EXPECT_FALSE(read_until(*ws, page, [](const BrowserClient::Opened& rec) {
        return rec.kind == 1 && rec.text() == R"({"t":"pong","ts":2})";
    })) << "the session ended instead";
    EXPECT_TRUE(host->wait_for("Long texts: session closed")) << host->output();
}

// The plain page: texts over 409,600 bytes are skipped; the WebSocket takes messages up to 410,624 bytes,
// and a longer one ends the connection.
TEST_F(WebBlackBox, PlainPageMessageLimits) {
    HostEnv env;
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    auto host = start(std::move(env));
    auto ws = open_ws();
    ASSERT_TRUE(ws->send_text(std::string(R"({"t":"hello","password":")") + kWebPassword + "\"}"));
    auto pong = [&](int ts) {
        const std::string want = R"({"t":"pong","ts":)" + std::to_string(ts) + "}";
        for (int i = 0; i < 2000; ++i) {
            auto m = ws->recv();
            if (!m || m->opcode == 8) return false;
            if (m->opcode == 1 && m->text() == want) return true;
        }
        return false;
    };
    ASSERT_TRUE(ws->send_text(ping_of_size(409'600, 1)));
    EXPECT_TRUE(pong(1));
    // Skipped, but the session goes on.
    ASSERT_TRUE(ws->send_text(ping_of_size(409'601, 2)));
    ASSERT_TRUE(ws->send_text(ping_of_size(410'624, 3)));
    ASSERT_TRUE(ws->send_text(R"({"t":"ping","ts":4})"));
    EXPECT_TRUE(pong(4));
    ASSERT_TRUE(ws->send_text(ping_of_size(410'625, 5)));
    EXPECT_FALSE(pong(5));
    EXPECT_TRUE(host->wait_for(": session closed")) << host->output();
}

// A page that sends nothing for more than 45 s is dropped (real time: runs on its own).
TEST_F(WebBlackBox, SilentPageIsDroppedAfter45Seconds) {
    HostEnv env;
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    auto host = start(std::move(env));
    auto ws = open_ws();
    BrowserClient page;
    ASSERT_TRUE(log_in(*ws, page, "Quiet page"));
    const auto from = Clock::now();
    ASSERT_TRUE(host->wait_for("Quiet page: no reply for 45 s, closing session")) << host->output();
    EXPECT_GE(Clock::now() - from, std::chrono::seconds(44));
    EXPECT_TRUE(host->wait_for("Quiet page: session closed"));
    EXPECT_TRUE(ws->wait_closed());
}

// Five failures lock the address: wrong passwords and unknown devices count alike. A locked address still
// gets the offer; the refusal comes at "e2e2d" or "e2e2", even with the right password.
TEST_F(WebBlackBox, LockOutComesAtTheRepliesAndUnknownDevicesCount) {
    auto host = start();
    for (int i = 0; i < 4; ++i) {
        auto ws = open_ws();
        ASSERT_TRUE(ws->send_text(R"({"t":"hello","e2e":true})"));
        auto offer = ws->recv();
        ASSERT_TRUE(offer);
        BrowserClient page;
        ASSERT_TRUE(ws->send_text(*page.answer(offer->text(), "wrong horse")));
        auto refusal = ws->recv();
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->text(), R"({"msg":"wrong password","t":"reject"})");
    }
    {
        auto ws = open_ws();
        ASSERT_TRUE(ws->send_text(R"({"t":"hello","e2e":true})"));
        ASSERT_TRUE(ws->recv());
        ASSERT_TRUE(ws->send_text(R"({"t":"e2e2d","dev":"0123456789abcdef"})"));
        auto refusal = ws->recv();
        ASSERT_TRUE(refusal);
        EXPECT_EQ(
            refusal->text(),
            R"({"code":"unknown_device","msg":"this device is no longer trusted by the remote computer; enter the password","t":"reject"})");
    }
    for (const bool device : {true, false}) {
        SCOPED_TRACE(device ? "e2e2d" : "e2e2");
        auto ws = open_ws();
        ASSERT_TRUE(ws->send_text(R"({"t":"hello","e2e":true})"));
        auto offer = ws->recv();
        ASSERT_TRUE(offer && offer->opcode == 1);
        EXPECT_EQ(nlohmann::json::parse(offer->text()).value("t", ""), "e2e1");
        BrowserClient page;
        ASSERT_TRUE(ws->send_text(device ? std::string(R"({"t":"e2e2d","dev":"0123456789abcdef"})")
                                         : *page.answer(offer->text(), kWebPassword)));
        auto refusal = ws->recv();
        ASSERT_TRUE(refusal);
        const auto r = nlohmann::json::parse(refusal->text());
        EXPECT_EQ(r.value("t", ""), "reject");
        EXPECT_EQ(r.value("msg", "").rfind("too many wrong attempts; try again in ", 0), 0u) << refusal->text();
    }
}

// A sealed page closed while its connection question is shown has the question withdrawn at once; the next
// page's question is shown and the answer admits that page.
TEST_F(WebBlackBox, QuestionOfAClosedPageIsWithdrawnAndTheAnswerReachesTheNext) {
    auto host = start({}, true);
    {
        auto ws = open_ws();
        BrowserClient page;
        ASSERT_TRUE(log_in(*ws, page, "Closed"));
        ASSERT_TRUE(read_until(*ws, page,
                               [](const BrowserClient::Opened& rec) { return json_of(rec).value("t", "") == "wait"; }));
        ASSERT_TRUE(host->wait_for("*** Connection request: Closed")) << host->output();
    }
    EXPECT_TRUE(host->wait_for("*** withdrawn: the viewer has left\n")) << host->output();
    auto ws = open_ws();
    BrowserClient page;
    ASSERT_TRUE(log_in(*ws, page, "Next"));
    ASSERT_TRUE(host->wait_for("*** Connection request: Next")) << host->output();
    host->answer("a");
    EXPECT_TRUE(read_until(*ws, page, [](const BrowserClient::Opened& rec) {
        return json_of(rec).value("t", "") == "welcome";
    })) << host->output();
    EXPECT_EQ(host->count("*** timed out"), 0u) << "the withdrawn question held the next one";
}

// A device trusted at the console comes back with its token through the device-mode offer.
TEST_F(WebBlackBox, DeviceTrustedAtTheConsoleLogsInWithTheDeviceOffer) {
    auto host = start({}, true);
    std::string token;
    {
        auto ws = open_ws();
        BrowserClient page;
        ASSERT_TRUE(log_in(*ws, page, "Tablet"));
        ASSERT_TRUE(read_until(*ws, page,
                               [](const BrowserClient::Opened& rec) { return json_of(rec).value("t", "") == "wait"; }));
        ASSERT_TRUE(host->wait_for("*** Connection request: Tablet")) << host->output();
        host->answer("t");
        ASSERT_TRUE(read_until(*ws, page, [&](const BrowserClient::Opened& rec) {
            const auto j = json_of(rec);
            if (j.value("t", "") != "welcome") return false;
            token = j.value("device", "");
            return true;
        }));
        ASSERT_FALSE(token.empty());
    }
    auto ws = open_ws();
    ASSERT_TRUE(ws->send_text(R"({"t":"hello","e2e":true})"));
    ASSERT_TRUE(ws->recv());
    const nlohmann::json shortcut = {{"t", "e2e2d"}, {"dev", common::device_id_of_token(token)}};
    ASSERT_TRUE(ws->send_text(shortcut.dump()));
    auto offer = ws->recv();
    ASSERT_TRUE(offer && offer->opcode == 1);
    EXPECT_EQ(nlohmann::json::parse(offer->text()).value("mode", ""), "device") << offer->text();
    BrowserClient page;
    auto e2e2 = page.answer(offer->text(), token);
    ASSERT_TRUE(e2e2);
    ASSERT_TRUE(ws->send_text(*e2e2));
    auto proof = ws->recv();
    ASSERT_TRUE(proof && page.finish(proof->text())) << (proof ? proof->text() : "");
    ASSERT_TRUE(ws->send_binary(page.seal_text(R"({"t":"auth","name":"Tablet"})")));
    // Trusted but still asked: the question offers allow, deny or block.
    ASSERT_TRUE(host->wait_for("*** Trusted device: Tablet")) << host->output();
    host->answer("a");
    EXPECT_TRUE(read_until(*ws, page,
                           [](const BrowserClient::Opened& rec) { return json_of(rec).value("t", "") == "welcome"; }));
}

// The page's input reaches the input layer (dry-run lines), and an empty file downloads as one last "fdata".
TEST_F(WebBlackBox, InputReachesTheDryRunAndAnEmptyFileDownloadsAsOneLastChunk) {
    const auto shared = home_.path() / "shared";
    std::filesystem::create_directories(shared);
    std::ofstream(shared / "empty.txt", std::ios::binary).flush();
    HostEnv env;
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    env.set("QUORVANE_DIR", shared.string());
    auto host = start(std::move(env));
    auto ws = open_ws();
    BrowserClient page;
    ASSERT_TRUE(log_in(*ws, page, "Input page"));
    ASSERT_TRUE(read_until(*ws, page,
                           [](const BrowserClient::Opened& rec) { return json_of(rec).value("t", "") == "welcome"; }));
    ASSERT_TRUE(ws->send_binary(page.seal_text(R"({"t":"text","s":"hi"})")));
    ASSERT_TRUE(ws->send_binary(page.seal_text(R"({"t":"key","code":"Enter","down":true})")));
    ASSERT_TRUE(ws->send_binary(page.seal_text(R"({"t":"key","code":"Enter","down":false})")));
    EXPECT_TRUE(host->wait_for("input (dry-run): ", 3)) << host->output();

    const nlohmann::json get = {{"t", "get"}, {"id", 9}, {"path", (shared / "empty.txt").string()}};
    ASSERT_TRUE(ws->send_binary(page.seal_text(get.dump())));
    nlohmann::json fdata;
    ASSERT_TRUE(read_until(*ws, page, [&](const BrowserClient::Opened& rec) {
        fdata = json_of(rec);
        return fdata.value("t", "") == "fdata";
    }));
    EXPECT_EQ(fdata.dump(), R"({"data":"","id":9,"last":true,"name":"empty.txt","offset":0,"t":"fdata","total":0})");
}

// The routes of the real host: page and "/info" with the security headers, the others refused plainly,
// one WARN line per refused Origin, the listed origins, and the session limit.
TEST_F(WebBlackBox, RoutesOriginsAndTheSessionLimit) {
    HostEnv env;
    env.set("QV_ALLOWED_ORIGIN", " http://a.example , https://b.example:8443 ");
    env.set("QV_MAX_WEB_SESSIONS", "1");
    auto host = start(std::move(env));
    // The web server starts beside the native listener.
    qv::testing::Answer page;
    for (int i = 0; i < 100 && page.status != 200; ++i) {
        try {
            page = ask("GET / HTTP/1.1\r\nHost: " + web_host() + "\r\nConnection: close\r\n\r\n");
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(page.headers["x-frame-options"], "DENY");
    EXPECT_EQ(page.headers["cache-control"], "no-store");
    EXPECT_NE(page.body.find("<script>"), std::string::npos);
    const auto info = ask("GET /info HTTP/1.1\r\nHost: " + web_host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(nlohmann::json::parse(info.body, nullptr, false).value("role", ""), "host") << info.body;
    EXPECT_EQ(ask("GET /nothing HTTP/1.1\r\nHost: " + web_host() + "\r\nConnection: close\r\n\r\n").status, 404);
    EXPECT_EQ(ask("POST /info HTTP/1.1\r\nHost: " + web_host() + "\r\nConnection: close\r\n\r\n").status, 405);

    auto upgrade = [&](const std::string& host_header, const std::string& origin) {
        WsClient ws(web_port_);
        return ws.open(host_header, origin);
    };
    const std::string port = std::to_string(web_port_);
    // Refused: another page's Origin, Origin and Host of a name that is not this computer.
    EXPECT_EQ(upgrade(web_host(), "http://c.example"), 403);
    EXPECT_EQ(upgrade("evil.example:" + port, "http://evil.example:" + port), 403);
    EXPECT_EQ(upgrade(web_host(), "http://" + web_host() + "/"), 403);
    EXPECT_TRUE(host->wait_for("local WebSocket origin rejected", 3)) << host->output();

    // A plain GET "/ws" is refused without taking the one permit.
    EXPECT_EQ(ask("GET /ws HTTP/1.1\r\nHost: " + web_host() + "\r\nConnection: close\r\n\r\n").status, 400);
    {
        WsClient first(web_port_);
        ASSERT_EQ(first.open(web_host(), "http://a.example"), 101);
        EXPECT_EQ(upgrade(web_host(), "https://b.example:8443"), 503);
    }
    // The first session ended with its connection; its permit is taken again.
    int status = 0;
    for (int i = 0; i < 100 && status != 101; ++i) {
        status = upgrade(web_host(), "https://b.example:8443");
        if (status != 101) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 101);
    EXPECT_EQ(host->count("local WebSocket origin rejected"), 3u);
}

}  // namespace
}  // namespace qv::testing
