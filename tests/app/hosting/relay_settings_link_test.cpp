// Saving the relay settings from the app while the host's relay link runs on the settings files: a registered
// link registers again at once with what was saved, and a certificate the person refused is asked about again.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/hosting/settings.hpp"
#include "common/config.hpp"
#include "common/tls.hpp"
#include "host/server/relay_connection.hpp"
#include "host/server/relay_link.hpp"
#include "host/status/status.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/test_certificate.hpp"

namespace qv::testing {
namespace {

namespace asio = boost::asio;
namespace codec = relay_codec;
using namespace std::chrono_literals;

// The person at the computer, asked only about the relay's certificate: answers from a list, no when it
// runs out.
class CertificateAnswers final : public host::Operator {
public:
    // Everything but the certificate question is refused, so nothing else can be let through by
    // accident.
    host::ApprovalDecision ask_connection_approval(const host::ApprovalQuestion&) override {
        return host::ApprovalDecision::Deny;
    }
    bool ask_file_access(std::string_view) override { return false; }
    bool ask_switch_sides(std::string_view) override { return false; }
    bool ask_show_screen(std::string_view, std::string_view) override { return false; }
    bool ask_share_screens(std::string_view, std::uint64_t, std::uint64_t) override { return false; }
    void close() override {}
    // Counts each question, also one that finds the list empty and gets a no, so asked() tells how
    // often the person was disturbed. The lock is there because the link asks while the test
    // thread sets answers and reads the count.
    bool ask_trust_relay_certificate(std::string_view, std::string_view) override {
        std::lock_guard lock(mutex_);
        ++asked_;
        if (answers_.empty()) return false;
        const bool answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    // Replaces what is left of the list and does not reset the count.
    void answer(std::deque<bool> answers) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
    }
    int asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::deque<bool> answers_;
    int asked_ = 0;
};

// Runs the real link on a thread of its own against settings files, with the test as the person at
// the computer. The io_context starts in SetUp but has nothing to do until run_link(), so a test
// can write its settings and answers first.
class SavedRelaySettings : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // The refusal is remembered for the whole process, so one left by an earlier test would
        // keep the question from being asked here.
        host::forget_relay_certificate_decision();
        options_.host = std::make_shared<const host::HostContext>(host::HostContext{
            .questions = operator_, .tasks = io_.get_executor(), .blocking = std::make_shared<asio::thread_pool>(2)});
        options_.times.register_reply = 10s;
        options_.times.tls.handshake = 10s;
        // Failed attempts come back within moments, so that a refusal shows as many quiet attempts.
        options_.times.backoff_second = 20ms;
        // 60 times the shortened second, that is 1.2 s, so that it keeps its proportion to the
        // backoff.
        options_.times.long_connection = 60 * 20ms;
        // Started last, when the options are complete. The work guard keeps run() from returning
        // while no link has been spawned yet.
        thread_ = std::thread([this] { io_.run(); });
    }
    // The order counts: stop() makes run() return although the link never ends by itself, the join
    // makes sure no handler is running, and only then is the pool for blocking work waited for.
    // The remembered decision is cleared once nothing can set it again.
    void TearDown() override {
        work_.reset();
        io_.stop();
        thread_.join();
        options_.host->blocking->join();
        host::forget_relay_certificate_decision();
        HostFixture::TearDown();
    }
    void run_link() {
        // The link reads rendezvous.json at every attempt, as the embedded host does.
        asio::co_spawn(asio::make_strand(io_), host::run_relay_link("123456789", "host-secret", "desk", options_),
                       asio::detached);
    }
    // The values are pasted in without escaping, so they must not hold quotes or backslashes.
    std::string relay_config(const std::string& server, const std::string& fp, const std::string& key) const {
        return "{\"server\": \"" + server + "\", \"fp\": \"" + fp + "\", \"web_url\": \"\", \"register_key\": \"" +
               key + "\", \"no_server\": false}";
    }
    // The register key is the fourth text of a register message. The list has one entry for each
    // registration, so its size also tells how often the link has registered.
    std::vector<std::string> register_keys(const RelayDouble& relay) const {
        std::vector<std::string> keys;
        for (const auto& record : relay.records_of(codec::kRegister)) keys.push_back(record.message.texts.at(3));
        return keys;
    }

    Credential credential_ = make_credential({});
    // The fingerprint of the relay's own certificate, in the form in which the settings file keeps
    // it.
    std::string pin() const { return common::certificate_fingerprint(credential_.der()); }
    std::shared_ptr<CertificateAnswers> operator_ = std::make_shared<CertificateAnswers>();
    asio::io_context io_;
    // Takes its executor from io_ and so has to be declared after it.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    host::RelayLinkOptions options_;
    ComponentLog log_{"quorvane_host::server"};
};

TEST_F(SavedRelaySettings, ARegisteredLinkRegistersAgainAtOnceWithTheSavedKey) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    // With the right fingerprint in the file the certificate is accepted without a question, which
    // the count of 0 below confirms for both connections.
    write_config("rendezvous.json", relay_config(relay.address(), pin(), "first-key"));
    run_link();
    ASSERT_TRUE(RelayDouble::eventually([&] { return host::host_status_copy().online; }));
    EXPECT_EQ(register_keys(relay), std::vector<std::string>{"first-key"});

    // Connected and registered, the link would stay on this connection: only the save ends it.
    ASSERT_TRUE(app::save_relay_settings(relay.address(), "", "second-key", true));
    ASSERT_TRUE(RelayDouble::eventually([&] { return register_keys(relay).size() == 2; })) << relay.accepted();
    EXPECT_EQ(register_keys(relay), (std::vector<std::string>{"first-key", "second-key"}));
    EXPECT_EQ(operator_->asked(), 0);
    // Being online has to be waited for again, as the save ended the first connection.
    EXPECT_TRUE(RelayDouble::eventually([&] { return host::host_status_copy().online; }));
}

TEST_F(SavedRelaySettings, ARefusedCertificateIsAskedAboutAgainAfterASave) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    write_config("rendezvous.json", relay_config(relay.address(), "", "key"));
    // Set before the link starts, because its first attempt may already ask.
    operator_->answer({false});
    run_link();
    // Refused once, the attempts that follow fail at once without asking.
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay.accepted() >= 6; })) << relay.accepted();
    EXPECT_EQ(operator_->asked(), 1);
    EXPECT_TRUE(host::relay_certificate_declined());
    // The register message carries the key, so it must not reach a relay whose certificate was
    // refused.
    EXPECT_TRUE(relay.records_of(codec::kRegister).empty());

    // The yes has to be in place before the save, since the save brings the next question at once
    // and an empty list would answer no. The attempts still running do not use it up, as they fail
    // without asking.
    operator_->answer({true});
    // Address and key are the same as before, so the question comes back because of the save and
    // not because of a new relay.
    ASSERT_TRUE(app::save_relay_settings(relay.address(), "", "key", true));
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kRegister).size() == 1; }))
        << operator_->asked();
    // One question refused and one accepted; the registration that followed needed no third.
    EXPECT_EQ(operator_->asked(), 2);
    EXPECT_TRUE(RelayDouble::eventually([&] { return host::host_status_copy().online; }));
    // The file started with an empty fingerprint: the accepted one has been written into it.
    EXPECT_EQ(common::load_relay_config().fp, pin());
}

}  // namespace
}  // namespace qv::testing
