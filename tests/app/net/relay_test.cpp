// Reaching a computer through a relay double: pinned, first-use trust, pairing replies.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/net/relay.hpp"
#include "common/config.hpp"
#include "common/tls.hpp"
#include "tests/support/viewer_relay_double.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_home_fixture.hpp"

namespace qv::testing {

using namespace qv::app;
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv::testing::Credential;
using qv::testing::PairingRelay;
using qv::testing::ScriptedHost;

const std::string kRelayTestPassword = "pass word";
const std::string kId = "123456789";

asio::awaitable<void> pause(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The computer behind the relay: accepts the password, then closes.
asio::awaitable<void> play_computer(qv::testing::StreamEnds ends) {
    ScriptedHost host(std::move(ends));
    const bool ok = co_await host.password_handshake(kRelayTestPassword);
    if (!ok) co_return;
    (void)co_await host.read_login();
    {
        const common::WireMsg sent{common::wire::Accepted{}};
        (void)co_await host.send(sent);
    }
    (void)co_await host.read();
}

struct Outcome {
    common::Expected<void> result;
    ViewerState seen;
    std::vector<ViewerState> during;  // what the watcher saw when it acted
};

class RelayPath : public TempHomeFixture {
protected:
    static RelayOptions quiet() {
        RelayOptions options;
        options.session.direct_allowed = [] { return false; };
        return options;
    }

    // `answer`: run on the viewer's runtime beside the call (e.g. to answer the trust question).
    Outcome run(PairingRelay& relay, std::optional<std::string> fingerprint,
                std::function<asio::awaitable<void>(ViewerShared&, const StopSender&)> answer = {},
                RelayOptions options = quiet()) {
        // A context that ran out of work stays stopped until restarted, and would then run nothing at all:
        // restart it for every call, not only after one.
        io_.restart();
        auto shared = make_viewer_shared(std::nullopt, true);
        auto [out_tx, out_rx] = make_outgoing_queue();
        auto stop = std::make_unique<StopSender>(0);
        auto call = connect_via_relay(std::move(fingerprint), relay.address(), kId, kRelayTestPassword, shared,
                                      std::move(out_rx), stop->subscribe(), pool_, options);
        auto done = asio::co_spawn(io_, std::move(call), asio::use_future);
        if (answer) asio::co_spawn(io_, beside(std::move(answer), shared, stop.get()), asio::detached);
        // The relay keeps accepting: run until the call is done, then stop the relay.
        while (done.wait_for(0s) != std::future_status::ready) io_.run_one_for(100ms);
        relay.stop();
        io_.restart();
        io_.poll();
        return Outcome{done.get(), shared->get(), {}};
    }

    static asio::awaitable<void> beside(std::function<asio::awaitable<void>(ViewerShared&, const StopSender&)> answer,
                                        ViewerSharedPtr shared, const StopSender* stop) {
        co_await answer(*shared, *stop);
    }

    static std::string fingerprint_of(const Credential& c) { return common::certificate_fingerprint(c.der()); }

    asio::io_context io_;
    asio::thread_pool pool_{1};
    Credential cert_ = qv::testing::make_credential({});
};

TEST_F(RelayPath, PinnedRelayPairsAndTheSessionRuns) {
    PairingRelay relay(io_, cert_, {common::rv::Waiting{}, common::rv::Waiting{}, common::rv::Paired{}}, play_computer);
    auto out = run(relay, fingerprint_of(cert_));
    ASSERT_TRUE(out.result) << out.result.error().full_text();
    ASSERT_EQ(relay.read.size(), 1u);
    EXPECT_EQ(relay.read[0], common::RvMsg(common::rv::Hello{kId, std::string("qv-e2e")}));
    // The double drops the connection without a TLS close, as a relay whose computer left may.
    EXPECT_TRUE(out.seen.finished);
    EXPECT_TRUE(out.seen.accepted);
}

TEST_F(RelayPath, RejectedByTheRelay) {
    PairingRelay relay(io_, cert_, {common::rv::Waiting{}, common::rv::Rejected{"offline"}});
    auto out = run(relay, fingerprint_of(cert_));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().text(), "rejected: offline");
    EXPECT_EQ(out.seen.status_text, "Rejected: offline");
    EXPECT_TRUE(out.seen.finished);
}

TEST_F(RelayPath, PinnedMismatchAsksNothing) {
    PairingRelay relay(io_, cert_, {common::rv::Paired{}});
    const std::string address = relay.address();
    auto out = run(relay, std::string(64, '0'));
    ASSERT_FALSE(out.result);
    EXPECT_NE(out.result.error().full_text().find("fingerprint"), std::string::npos) << out.result.error().full_text();
    EXPECT_EQ(out.seen.status_text, "Connecting to the server (" + address + ")...");
    EXPECT_FALSE(out.seen.trust_question.has_value());
    EXPECT_TRUE(relay.read.empty());
    EXPECT_FALSE(std::filesystem::exists(folder() / "rendezvous.json"));
}

TEST_F(RelayPath, TrustOnFirstUseIsRememberedAndPinned) {
    PairingRelay relay(io_, cert_, {common::rv::Paired{}}, play_computer);
    const std::string address = relay.address();
    std::optional<TrustQuestion> asked;
    auto out = run(relay, std::nullopt, [&](ViewerShared& shared, const StopSender&) -> asio::awaitable<void> {
        for (int i = 0; i < 3000 && !asked; ++i) {
            co_await pause(10ms);
            auto s = shared.lock();
            if (s->trust_question) {
                asked = s->trust_question;
                EXPECT_EQ(s->status_text, "Waiting for you to confirm the server fingerprint...");
                s->trust_answer = TrustAnswer::Trust;
            }
        }
    });
    ASSERT_TRUE(out.result) << out.result.error().full_text();
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->relay, address);
    EXPECT_EQ(asked->fingerprint, fingerprint_of(cert_));
    EXPECT_FALSE(out.seen.trust_question.has_value());
    const common::RvConfig saved = common::load_relay_config();
    EXPECT_EQ(saved.server, address);
    EXPECT_EQ(saved.fp, fingerprint_of(cert_));
    EXPECT_TRUE(out.seen.accepted);

    // The remembered fingerprint takes the next connection straight to the pinned step: one handshake, no
    // question.
    PairingRelay same(io_, cert_, {common::rv::Paired{}}, play_computer);
    auto again = run(same, saved.fp);
    ASSERT_TRUE(again.result) << again.result.error().full_text();
    EXPECT_TRUE(again.seen.accepted);
    EXPECT_EQ(same.handshakes, 1u);
}

TEST_F(RelayPath, OtherRelayMessagesBeforeThePairingAreIgnored) {
    PairingRelay relay(io_, cert_, {common::rv::KeepAlive{}, common::rv::Waiting{}, common::rv::Paired{}},
                       play_computer);
    auto out = run(relay, fingerprint_of(cert_));
    ASSERT_TRUE(out.result) << out.result.error().full_text();
    EXPECT_TRUE(out.seen.accepted);
}

// Every way the trust question ends without a "trust": the user's cancel, no answer in time, the user
// closing the session. None of them saves anything or waits out the whole question.
TEST_F(RelayPath, AQuestionNotAnsweredWithTrust) {
    enum class Way { Cancel, NoAnswer, Stop };
    for (const Way way : {Way::Cancel, Way::NoAnswer, Way::Stop}) {
        SCOPED_TRACE(int(way));
        PairingRelay relay(io_, cert_, {common::rv::Paired{}}, play_computer);
        RelayOptions options = quiet();
        if (way == Way::NoAnswer) {
            options.trust_step = std::chrono::milliseconds(20);
            options.trust_steps = 5;
        }
        bool asked = false;
        const auto started = Clock::now();
        auto out = run(
            relay, std::nullopt,
            [&](ViewerShared& shared, const StopSender& stop) -> asio::awaitable<void> {
                for (int i = 0; i < 3000 && !asked; ++i) {
                    co_await pause(10ms);
                    asked = shared.get().trust_question.has_value();
                }
                if (way == Way::Cancel) shared.lock()->trust_answer = TrustAnswer::Cancel;
                if (way == Way::Stop) request_stop(stop);
            },
            options);
        const auto took = Clock::now() - started;
        EXPECT_TRUE(asked);
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error().text(), "server not trusted");
        EXPECT_EQ(out.seen.status_text, "The server was not trusted");
        EXPECT_FALSE(out.seen.trust_question.has_value());
        EXPECT_EQ(out.seen.trust_answer, TrustAnswer::None);
        EXPECT_TRUE(relay.read.empty());
        EXPECT_FALSE(std::filesystem::exists(folder() / "rendezvous.json"));
        // Far below the 120 s the question stands at most, even on a loaded machine.
        EXPECT_LT(took, 20s);
    }
}

// Closing the session while the relay keeps the viewer waiting for the computer ends the call quietly.
TEST_F(RelayPath, StopWhileWaitingForThePairing) {
    PairingRelay relay(io_, cert_, {common::rv::Waiting{}});
    auto out =
        run(relay, fingerprint_of(cert_), [](ViewerShared& shared, const StopSender& stop) -> asio::awaitable<void> {
            for (int i = 0; i < 3000 && shared.get().status_text != "Waiting for the remote computer to accept..."; ++i)
                co_await pause(10ms);
            request_stop(stop);
        });
    ASSERT_TRUE(out.result) << out.result.error().full_text();
    EXPECT_EQ(out.seen.status_text, "Waiting for the remote computer to accept...");
    EXPECT_FALSE(out.seen.finished);
    ASSERT_EQ(relay.read.size(), 1u);
}

TEST(RelayServerName, HostPartWithoutBrackets) {
    EXPECT_EQ(relay_server_name("relay.example:443"), "relay.example");
    EXPECT_EQ(relay_server_name("[::1]:7000"), "::1");
    EXPECT_EQ(relay_server_name("10.0.0.1:7000"), "10.0.0.1");
    EXPECT_EQ(relay_server_name("relay.example"), "relay.example");
}

}  // namespace
}  // namespace qv::testing
