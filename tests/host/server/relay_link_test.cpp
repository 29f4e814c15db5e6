// The relay link in-process against the test relay, with shortened time limits: the certificate trust
// order, registration and its failures, the online loop's refusals and silence limit, dial-backs that
// carry a real native session, and the link loop's reactions to the settings signal.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>

#include "common/config.hpp"
#include "host/auth/lockout.hpp"
#include "host/server/relay_link.hpp"
#include "host/server/relay_online.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/login_harness.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/test_process.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::Expected;
using qv::testing::RelayDouble;
namespace codec = qv::testing::relay_codec;

// Approval requests carry these bytes, and the ConnectBack frames the host sends are compared
// against the same constant, so a dial-back that loses or changes the token fails the test.
constexpr codec::Token kToken{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The person at the computer, for the certificate question only: answers from a list, optionally holding
// each question until the test releases it.
class CertificateOperator final : public Operator {
public:
    ApprovalDecision ask_connection_approval(const ApprovalQuestion&) override { return ApprovalDecision::AllowOnce; }
    bool ask_file_access(std::string_view) override { return false; }
    bool ask_switch_sides(std::string_view) override { return false; }
    bool ask_show_screen(std::string_view, std::string_view) override { return false; }
    bool ask_share_screens(std::string_view, std::uint64_t, std::uint64_t) override { return false; }
    void close() override {}

    // The question is recorded and announced before the wait, so wait_asked can see it while its
    // answer is still held. The call blocks its thread, so it has to run on the blocking pool: on
    // the thread that runs io_, a held question would stop the whole link.
    bool ask_trust_relay_certificate(std::string_view server, std::string_view fingerprint) override {
        std::unique_lock lock(mutex_);
        asked_.emplace_back(std::string(server) + " " + std::string(fingerprint));
        changed_.notify_all();
        // The wait gives up the mutex, so further questions can be recorded and release_one can
        // run meanwhile. Without hold_ the predicate is true at once and the question doesn't
        // block.
        changed_.wait(lock, [&] { return !hold_ || released_ > 0; });
        // released_ counts permits and each held question uses up one. A permit given before its
        // question arrives is kept, not lost.
        if (hold_) --released_;
        // A question the test did not plan for counts as refused. Answers are handed out in the
        // order the waiting threads wake, which need not be the order in which they asked.
        if (answers_.empty()) return false;
        const bool answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    // Replaces the remaining answers and the hold flag but wakes nobody: a question already
    // waiting sees the change when release_one notifies. Recorded questions and unused permits are
    // kept.
    void answer(std::deque<bool> answers, bool hold = false) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
        hold_ = hold;
    }
    // Wakes all waiters because wait_asked sleeps on the same condition variable: notify_one could
    // pick that one and leave the held question asleep.
    void release_one() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    std::size_t asked() {
        std::lock_guard lock(mutex_);
        return asked_.size();
    }
    // Returns a copy taken under the lock, so a test can compare it while a pool thread adds
    // another question.
    std::vector<std::string> questions() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // n is the total since the operator was made, not the number since the last call. Returns
    // false after 60 s, so a question that never comes fails the test instead of hanging it.
    bool wait_asked(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return asked_.size() >= n; });
    }

private:
    // Guards the fields below, which the test thread and the pool threads share; changed_ serves
    // both new questions and releases.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<bool> answers_;
    std::vector<std::string> asked_;
    bool hold_ = false;
    int released_ = 0;
};

class RelayLinkTest : public HostFixture {
protected:
    // The certificate decision and the injected write failure live outside the fixture, so they
    // are cleared before the test as well as after it. The io thread starts last, once the options
    // it will read are filled in.
    void SetUp() override {
        HostFixture::SetUp();
        forget_relay_certificate_decision();
        common::fail_config_writes_at(std::nullopt);
        // Two pool threads are needed, since some tests keep two certificate questions open at
        // once. With one, the second question would never be asked and wait_asked(2) would run
        // out.
        host_ = std::make_shared<const HostContext>(
            HostContext{.questions = operator_, .tasks = io_.get_executor(), .blocking = std::make_shared<asio::thread_pool>(2)});
        options_.host = host_;
        // Long enough that a reply on its way is never taken for silence on a loaded machine.
        options_.times.register_reply = 10s;
        // These two are equal on purpose or not, but tests lean on both: the relay's scripted
        // pauses of 150 ms stay under the silence limit, and a pause of 2 s is far over it.
        options_.times.keepalive_every = 300ms;
        options_.times.silence = 300ms;
        options_.times.idle_check = 50ms;
        // Sixty back-off units, here 1.2 s. Tests that later change backoff_second leave this
        // value as it is, so the two no longer keep that ratio there.
        options_.times.long_connection = 60 * 20ms;
        options_.times.backoff_second = 20ms;
        options_.times.tls.handshake = 10s;
        thread_ = std::thread([this] { io_.run(); });
    }

    // The order matters. Held questions are let go first, or joining the pool would wait forever
    // for a thread blocked in the operator. The io thread and the pool are both joined before the
    // certificate decision is cleared, so that a late answer can't write it again for the next
    // test.
    void TearDown() override {
        operator_->answer({}, false);
        // Eight permits are more than the two questions a test holds at most; the notification
        // also makes waiting questions notice that hold_ is now false.
        for (int i = 0; i < 8; ++i) operator_->release_one();
        work_.reset();
        // Stopping makes run() return even while coroutines such as a detached link loop are still
        // suspended; dropping the work guard alone would wait for them to end.
        io_.stop();
        thread_.join();
        host_->blocking->join();
        forget_relay_certificate_decision();
        common::fail_config_writes_at(std::nullopt);
        HostFixture::TearDown();
    }

    // Without fp the settings lead through the authority check and, if that fails, the question to
    // the operator; with fp the link is tied to that fingerprint. The server name is the bare
    // address, which a certificate must name to pass the authority check.
    RelaySettings settings_for(const RelayDouble& relay, std::optional<std::string> fp = std::nullopt) const {
        RelaySettings s;
        s.server = relay.address();
        s.server_name = "127.0.0.1";
        s.register_key = "key-123";
        s.fp = std::move(fp);
        return s;
    }

    std::string pin() const { return common::certificate_fingerprint(credential_.der()); }

    // Runs the task on a strand of io_ and blocks until it is done, so it must be called from the
    // test thread: on the io thread it would wait for itself. An exception thrown in the task
    // comes out of get().
    template <class T>
    T finish(asio::awaitable<T> task) {
        auto future = asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
        EXPECT_EQ(future.wait_for(120s), std::future_status::ready);
        return future.get();
    }

    Expected<ConnectionHalves> connect_to(RelaySettings settings) { return finish(connect_relay(settings, options_)); }

    // Returns the error that ended the connection, so the relay's script must end it or provoke
    // the host into ending it. online_ is passed along and keeps its value between calls, which
    // decides whether a later call announces the host as online again.
    common::Error serve_once(RelaySettings settings) {
        return finish(
            register_and_serve_relay("123456789", "host-secret", "desk", std::move(settings), online_, options_));
    }

    // Counts whole-line matches among the status lines, which are separate from the component log
    // that logged() and log_ look at.
    std::size_t status_count(const std::string& line) {
        auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

    // Polls instead of looking once, because the host writes its log on another thread and may do
    // so after the relay has already seen the matching frame.
    bool logged(const std::string& line) {
        return RelayDouble::eventually([&] { return log_.count(line) > 0; });
    }

    // A registration that answers Registered, sends `frames` and then reads until the host goes.
    static RelayDouble::Script registering(std::vector<codec::Bytes> frames) {
        // A coroutine lambda reaches its captures through the closure object, so the frames live
        // as long as the script the relay stores. The copy is needed because the caller's vector
        // may be gone when a host registers.
        return [frames](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
            co_await link.send(codec::registered());
            for (const auto& f : frames) co_await link.send(f);
            // Reading keeps the link open and is also what gets the host's frames recorded; a
            // script that doesn't read leaves records_of without them.
            while (co_await link.read()) {
            }
        };
    }

    // Made without an issuer, so it fails the check against the authorities; tests that use it
    // need a pin or a yes from the operator.
    qv::testing::Credential credential_ = qv::testing::make_credential({});
    std::shared_ptr<CertificateOperator> operator_ = std::make_shared<CertificateOperator>();
    asio::io_context io_;
    // Keeps run() from returning while no coroutine is waiting, for instance between SetUp and the
    // first co_spawn. It takes its executor from io_, so it has to be declared after it.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    std::shared_ptr<const HostContext> host_;
    RelayLinkOptions options_;
    // Handed to register_and_serve_relay, which sets it once a registration has succeeded. It is
    // kept outside the call so that a reconnect can tell that the person has already been
    // informed.
    bool online_ = false;
    qv::testing::ComponentLog log_{"quorvane_host::server"};
};

// Trust order.

TEST_F(RelayLinkTest, APinInCapitalsWithColonsConnectsWithoutAQuestion) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    std::string shown;
    // Puts a colon before each pair but the first, so "ab12cd" becomes "ab:12:cd" and, after the
    // next line, "AB:12:CD".
    for (std::size_t i = 0; i < pin().size(); i += 2) shown += (i ? ":" : "") + pin().substr(i, 2);
    // toupper is undefined for negative values, hence the cast to unsigned char; the colons pass
    // through unchanged.
    for (auto& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto halves = connect_to(settings_for(relay, shown));
    ASSERT_TRUE(halves) << halves.error().full_text();
    // With a pin there is no attempt against the authorities first: a single connection does it.
    EXPECT_EQ(relay.accepted(), 1);
    EXPECT_EQ(operator_->asked(), 0u);
}

TEST_F(RelayLinkTest, AWrongPinFailsWithoutFallBackQuestionOrSave) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    auto halves = connect_to(settings_for(relay, std::string(64, 'a')));
    ASSERT_FALSE(halves);
    // rfind from position 0 can match at the very start alone, so this is a prefix check; the
    // detail after the prefix is left open. The same form is used for other messages with a
    // variable tail.
    EXPECT_EQ(halves.error().full_text().rfind("TLS handshake failed", 0), 0u) << halves.error().full_text();
    EXPECT_EQ(relay.accepted(), 1);
    EXPECT_EQ(operator_->asked(), 0u);
    EXPECT_FALSE(read_config("rendezvous.json"));
    EXPECT_FALSE(accepted_relay_fingerprint());
}

TEST_F(RelayLinkTest, ACertificateFromATrustedAuthorityNeedsNoQuestion) {
    auto authority = qv::testing::make_credential({.common_name = "Test CA", .subject_alt_names = "", .is_ca = true});
    auto leaf =
        qv::testing::make_credential({.common_name = "127.0.0.1", .subject_alt_names = "IP:127.0.0.1"}, &authority);
    RelayDouble relay(RelayDouble::Transport::Tls, &leaf);
    const std::string roots = qv::testing::certificate_pem(authority);
    // Makes the test authority the trusted root. The first attempt then succeeds, so there is one
    // connection, and no fingerprint is remembered or saved, because trust comes from the
    // authority.
    options_.times.tls.roots_pem = roots;
    auto halves = connect_to(settings_for(relay));
    ASSERT_TRUE(halves) << halves.error().full_text();
    EXPECT_EQ(relay.accepted(), 1);
    EXPECT_EQ(operator_->asked(), 0u);
    EXPECT_FALSE(accepted_relay_fingerprint());
    EXPECT_FALSE(read_config("rendezvous.json"));
}

TEST_F(RelayLinkTest, FirstUseConfirmedIsSavedPinnedAndNotAskedAgain) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    operator_->answer({true});
    auto halves = connect_to(settings_for(relay));
    ASSERT_TRUE(halves) << halves.error().full_text();
    EXPECT_EQ(operator_->questions(), std::vector<std::string>{relay.address() + " " + pin()});
    // The public-roots attempt and the fetch end without a frame; the third connection is the pinned one.
    EXPECT_EQ(relay.accepted(), 3);
    // Polled because the relay learns that the two unused connections have ended somewhat after
    // the host has moved on.
    EXPECT_TRUE(RelayDouble::eventually([&] { return relay.silent() == 2; }));
    EXPECT_EQ(status_count("Server fingerprint saved; you won't be asked again."), 1u);
    EXPECT_EQ(accepted_relay_fingerprint(), pin());
    // A missing file becomes an empty text, which fails to parse and is reported by the assertion
    // below instead of throwing.
    const auto saved = common::relay_config_from_json(read_config("rendezvous.json").value_or(""));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->server, relay.address());
    EXPECT_EQ(saved->fp, pin());

    auto again = connect_to(settings_for(relay));  // a dial-back with settings read before the save
    ASSERT_TRUE(again) << again.error().full_text();
    EXPECT_EQ(operator_->asked(), 1u);
    // Three from the first use plus two now: the authority check is tried again and fails, then
    // the accepted fingerprint is used as a pin. There is no connection to fetch the certificate,
    // since nothing has to be shown to the operator.
    EXPECT_EQ(relay.accepted(), 5);
}

TEST_F(RelayLinkTest, FirstUseRefusedIsRememberedUntilTheStateIsReset) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    operator_->answer({false});
    auto refused = connect_to(settings_for(relay));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "server certificate was not trusted");
    EXPECT_TRUE(relay_certificate_declined());
    // The authority check and the fetch of the certificate; after the refusal no pinned connection
    // follows.
    EXPECT_EQ(relay.accepted(), 2);

    auto later = connect_to(settings_for(relay));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().full_text(), "server certificate was not trusted");
    EXPECT_EQ(relay.accepted(), 3);  // the public roots only: no fetch
    EXPECT_EQ(operator_->asked(), 1u);
    EXPECT_FALSE(read_config("rendezvous.json"));

    // Forgets the refusal, so the next connect fetches the certificate and asks again. The asked()
    // total goes on from 1 to 2 because the operator itself isn't reset.
    reset_relay_link_state();
    operator_->answer({true});
    auto asked_again = connect_to(settings_for(relay));
    EXPECT_TRUE(asked_again);
    EXPECT_EQ(operator_->asked(), 2u);
}

TEST_F(RelayLinkTest, AFailedSaveIsReportedAndTheFingerprintStaysAcceptedForThisRun) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    operator_->answer({true});
    // Lets the write get as far as the rename and fail there. The setting stays in force until
    // TearDown clears it.
    common::fail_config_writes_at(common::WriteStep::Rename);
    auto halves = connect_to(settings_for(relay));
    ASSERT_TRUE(halves) << halves.error().full_text();
    EXPECT_EQ(status_count("Server fingerprint saved; you won't be asked again."), 0u);
    const auto all = lines();
    // The failure must be the sole status line, and the check has to be fatal because the next
    // line reads the first element.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].rfind("Could not save the server fingerprint: ", 0), 0u) << all[0];
    // The connection went through and the fingerprint is still accepted in memory, so a failed
    // write costs the person a question in a later run but not this connection.
    EXPECT_EQ(accepted_relay_fingerprint(), pin());
}

TEST_F(RelayLinkTest, OverlappingFirstUseAnswersLeaveBothStatesAndTheAcceptedOneWins) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    // Both answers are held, so neither decision can settle the other attempt before it has asked
    // its own question.
    operator_->answer({true, false}, true);
    auto first = asio::co_spawn(asio::make_strand(io_), connect_relay(settings_for(relay), options_), asio::use_future);
    auto second =
        asio::co_spawn(asio::make_strand(io_), connect_relay(settings_for(relay), options_), asio::use_future);
    // Releasing earlier could let the first answer be stored before the second attempt gets to its
    // question, and then there would be no overlap to test.
    ASSERT_TRUE(operator_->wait_asked(2));
    operator_->release_one();
    operator_->release_one();
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    // Which attempt gets the yes depends on which pool thread wakes first, so the test asks just
    // that exactly one of them succeeded.
    EXPECT_NE(static_cast<bool>(first.get()), static_cast<bool>(second.get()));
    EXPECT_TRUE(relay_certificate_declined());
    EXPECT_EQ(accepted_relay_fingerprint(), pin());
    // Both an acceptance and a refusal are now on record. The later attempt connects without a
    // third question, so the acceptance is looked at first.
    auto later = connect_to(settings_for(relay));
    EXPECT_TRUE(later);
    EXPECT_EQ(operator_->asked(), 2u);
}

TEST_F(RelayLinkTest, AQuestionWhoseAskerGaveUpChangesNothing) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    operator_->answer({true}, true);
    asio::cancellation_signal give_up;
    std::promise<void> ended;
    asio::co_spawn(asio::make_strand(io_), connect_relay(settings_for(relay), options_),
                   asio::bind_cancellation_slot(
                       give_up.slot(), [&](std::exception_ptr, Expected<ConnectionHalves>) { ended.set_value(); }));
    ASSERT_TRUE(operator_->wait_asked(1));
    // A cancellation signal may not be used from another thread while the operation runs. Posting
    // to io_, which one thread runs, puts the emit in line with the coroutine's own steps.
    asio::post(io_, [&] { give_up.emit(asio::cancellation_type::terminal); });
    // The attempt ends while its question is still open on the pool: cancelling doesn't wait for
    // the person.
    ASSERT_EQ(ended.get_future().wait_for(60s), std::future_status::ready);
    operator_->release_one();
    // Waits until the late answer has been dealt with completely. Without this the checks below
    // could pass merely because the pool thread had not come that far.
    host_->blocking->join();
    EXPECT_FALSE(accepted_relay_fingerprint());
    EXPECT_FALSE(relay_certificate_declined());
    EXPECT_FALSE(read_config("rendezvous.json"));
    EXPECT_EQ(status_count("Server fingerprint saved; you won't be asked again."), 0u);
}

TEST_F(RelayLinkTest, PlainTestModeOnlyForExactlyOne) {
    RelayDouble relay(RelayDouble::Transport::Plain);
    {
        ScopedEnv plain("QV_PLAIN_OK", "1");
        auto halves = connect_to(settings_for(relay));
        ASSERT_TRUE(halves) << halves.error().full_text();
        EXPECT_TRUE(logged("warning !!! connecting to the relay WITHOUT TLS (test mode)"));
    }
    // Near misses of "1": a space on either side or another word for yes must leave TLS on, and
    // the TLS attempt then fails against a relay that speaks plain. The count after the loop shows
    // that the warning came from the first block alone.
    for (const char* value : {" 1", "true", "yes", "1 "}) {
        ScopedEnv plain("QV_PLAIN_OK", value);
        auto halves = connect_to(settings_for(relay));
        EXPECT_FALSE(halves) << value;
    }
    EXPECT_EQ(log_.count("warning !!! connecting to the relay WITHOUT TLS (test mode)"), 1u);
    EXPECT_EQ(operator_->asked(), 0u);
}

// Registration and the online loop.

TEST_F(RelayLinkTest, RegistersKeepsAliveAndAnnouncesOnlineOnce) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    // Spawned with a future instead of going through serve_once, because this connection stays up
    // and the call would not return. Dropping such a future later doesn't block.
    auto done = asio::co_spawn(
        asio::make_strand(io_),
        register_and_serve_relay("123456789", "host-secret", "desk", settings_for(relay, pin()), online_, options_),
        asio::use_future);
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kKeepAlive).size() >= 2; }));
    const auto registers = relay.records_of(codec::kRegister);
    ASSERT_EQ(registers.size(), 1u);
    // The texts come in the order of the frame: ID, computer name, host secret, register key. That
    // is not the order of the function's arguments.
    EXPECT_EQ(registers[0].message.texts, (std::vector<std::string>{"123456789", "desk", "host-secret", "key-123"}));
    const auto keepalives = relay.records_of(codec::kKeepAlive);
    // The first keep-alive follows the registration sooner than the second follows the first, so
    // the sender doesn't let a full interval pass before it starts.
    EXPECT_LT(keepalives[0].at - registers[0].at, keepalives[1].at - keepalives[0].at);
    EXPECT_TRUE(online_);
    EXPECT_TRUE(host_status_copy().online);
    EXPECT_EQ(status_count("Online: reachable from anywhere"), 1u);
    EXPECT_TRUE(logged("info registered with the relay (ID: 123 456 789)"));
    EXPECT_TRUE(logged("info online via " + relay.address()));
    io_.stop();  // drops the connection
    (void)done;
}

TEST_F(RelayLinkTest, RegistrationFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        RelayDouble::Script script;
        std::string error;
    };
    // Sends one frame and then holds the link open, so the error must come from the frame itself
    // and not from the relay closing.
    auto reply = [](codec::Bytes frame) -> RelayDouble::Script {
        return [frame](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
            co_await link.send(frame);
            co_await link.pause(60s);
        };
    };
    // The last case has variant index 20, one past the highest valid index 19, with its low byte
    // first. An empty rejection reason leaves the text ending in a colon and a space.
    const std::vector<Case> cases{
        {"silence",
         [](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> { co_await link.pause(60s); },
         "registration timed out"},
        {"rejected", reply(codec::register_rejected("bad key")), "registration rejected: bad key"},
        {"rejected without reason", reply(codec::register_rejected("")), "registration rejected: "},
        {"keep-alive", reply(codec::keep_alive()), "unexpected reply during registration"},
        {"closed",
         [](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> { co_await link.finish(); },
         "early eof"},
        {"closed inside a frame",
         [](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
             // The first four bytes announce 8 bytes and two follow, so the link ends in the
             // middle of a frame. The error is the same as for a close before any reply.
             const codec::Bytes cut{0, 0, 0, 8, 5, 0};  // named: g++ 12 mishandles braced coroutine arguments
             co_await link.send(cut);
             co_await link.finish();
         },
         "early eof"},
        {"undecodable", reply(codec::frame(codec::Bytes{20, 0, 0, 0})),
         "invalid value: integer `20`, expected variant index 0 <= i < 20"},
    };
    for (const auto& c : cases) {
        RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
        relay.on_registration(c.script);
        // serve_once shares this flag between the cases, so a value left true by one would blur
        // the check on the next.
        online_ = false;
        // Only the relay that stays silent is waited for briefly.
        options_.times.register_reply = c.error == "registration timed out" ? 300ms : 10s;
        EXPECT_EQ(serve_once(settings_for(relay, pin())).full_text(), c.error) << c.name;
        EXPECT_FALSE(online_) << c.name;
        // Keep-alives belong to a registered link; a failed registration must not have started
        // them.
        EXPECT_EQ(relay.records_of(codec::kKeepAlive).size(), 0u) << c.name;
    }
    EXPECT_EQ(status_count("Online: reachable from anywhere"), 0u);
}

TEST_F(RelayLinkTest, SilenceLimitIsArmedOnlyByTheRelaysKeepAlive) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    // Without a keep-alive from the relay, a long silence is waited out; the close ends it.
    relay.on_registration([](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        co_await link.send(codec::registered());
        // More than six times the 300 ms silence limit. The connection nevertheless ends with the
        // relay's close, as no keep-alive had armed the limit.
        co_await link.pause(2s);
        co_await link.finish();
    });
    EXPECT_EQ(serve_once(settings_for(relay, pin())).full_text(), "early eof");

    // Any message restarts the limit; then silence ends the connection.
    relay.on_registration([](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        co_await link.send(codec::registered());
        co_await link.send(codec::keep_alive());
        // Five pauses of 150 ms make 750 ms, well over the limit in total, yet no single pause
        // reaches it. The requests lack the marker, so the host answers them with refusals and
        // starts no dial-backs.
        for (int i = 0; i < 5; ++i) {
            co_await link.pause(150ms);
            co_await link.send(codec::approval_request("r", "peer", "app", kToken, std::nullopt));
        }
        co_await link.pause(60s);
    });
    // The text names 70 s whatever limit is configured; the limit in force here is 300 ms.
    EXPECT_EQ(serve_once(settings_for(relay, pin())).full_text(), "no answer from the server for 70 s");
    // Two registrations but one announcement, because online_ stayed true from the first
    // serve_once.
    EXPECT_EQ(status_count("Online: reachable from anywhere"), 1u);
}

TEST_F(RelayLinkTest, RequestsWithoutTheMarkerAreRefused) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    // Missing, empty, in capitals, one character too long and one too short: the marker must equal
    // "qv-e2e" exactly, as the served requests in other tests have it.
    const std::vector<std::optional<std::string>> protos{std::nullopt, "", "QV-E2E", "qv-e2e2", "qv-e2"};
    std::vector<codec::Bytes> frames;
    for (const auto& p : protos) frames.push_back(codec::approval_request("abc", "203.0.113.5:4711", "app", kToken, p));
    frames.push_back(codec::approval_request("abc", "203.0.113.5:4711", "web", kToken, std::nullopt));
    relay.on_registration(registering(frames));
    auto done = asio::co_spawn(
        asio::make_strand(io_),
        register_and_serve_relay("123456789", "host-secret", "desk", settings_for(relay, pin()), online_, options_),
        asio::use_future);
    // Five "app" requests plus the one of kind "web". Their log lines differ, as the label starts
    // with "app" for the first kind and with the bare address for the other, so they are counted
    // apart below.
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kApprovalAnswer).size() == 6; }));
    for (const auto& r : relay.records_of(codec::kApprovalAnswer)) {
        EXPECT_EQ(r.frame, codec::approval_answer("abc", false));
    }
    EXPECT_EQ(
        log_.count("warning app 203.0.113.5:4711 (via internet): unencrypted request refused (outdated page or app)"),
        5u);
    EXPECT_EQ(log_.count("warning 203.0.113.5:4711 (via internet): unencrypted request refused (outdated page or app)"),
              1u);
    EXPECT_EQ(relay.records_of(codec::kConnectBack).size(), 0u);
    io_.stop();
    (void)done;
}

TEST_F(RelayLinkTest, ThePeerTextIsCleanedAndCutBeforeItReachesALabel) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    relay.on_registration(registering({
        codec::approval_request("abc", "evil\x1b\n" + std::string(100, 'p'), "app", kToken, std::nullopt),
    }));
    auto done = asio::co_spawn(
        asio::make_strand(io_),
        register_and_serve_relay("123456789", "host-secret", "desk", settings_for(relay, pin()), online_, options_),
        asio::use_future);
    // The escape character and the newline are dropped, and the rest is cut to 64 characters: 4
    // for "evil" and 60 of the 100 p's.
    EXPECT_TRUE(logged("warning app evil" + std::string(60, 'p') +
                       " (via internet): unencrypted request refused (outdated page or app)"));
    io_.stop();
    (void)done;
}

TEST_F(RelayLinkTest, ALockedOutAddressIsRefusedOnAnyPortWhileOthersAreServed) {
    // Five failures lock the address. They are recorded without a port, while the request below
    // comes from port 4712, so the lock has to be looked up by address alone.
    for (int i = 0; i < 5; ++i) record_login_result("203.0.113.5", false);
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    relay.on_registration(registering({
        codec::approval_request("locked", "203.0.113.5:4712", "app", kToken, "qv-e2e"),
        codec::approval_request("other", "198.51.100.7:5000", "app", kToken, "qv-e2e"),
    }));
    // The session itself doesn't matter here; closing after the ConnectBack frame ends the
    // dial-back quickly.
    relay.on_dial_back([](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        link.close();
        co_return;
    });
    auto done = asio::co_spawn(
        asio::make_strand(io_),
        register_and_serve_relay("123456789", "host-secret", "desk", settings_for(relay, pin()), online_, options_),
        asio::use_future);
    // The refusal travels on the registered link and the ConnectBack on a connection of its own,
    // so either may arrive first and both are waited for.
    ASSERT_TRUE(RelayDouble::eventually([&] {
        return relay.records_of(codec::kApprovalAnswer).size() == 1 &&
               relay.records_of(codec::kConnectBack).size() == 1;
    }));
    EXPECT_EQ(relay.records_of(codec::kApprovalAnswer)[0].frame, codec::approval_answer("locked", false));
    const auto back = relay.records_of(codec::kConnectBack)[0];
    EXPECT_EQ(back.frame, codec::connect_back(kToken, "123456789", "host-secret"));
    bool locked_line = false;
    for (const auto& l : log_.lines()) {
        // The seconds left depend on how fast the test runs, so the text before and after the
        // number is compared and the number is not.
        locked_line |= l.rfind("warning app 203.0.113.5:4712 (via internet): locked for ", 0) == 0 &&
                       l.ends_with(" s after wrong passwords");
    }
    EXPECT_TRUE(locked_line);
    io_.stop();
    (void)done;
}

TEST_F(RelayLinkTest, AFailedDialBackLogsOnceAndSendsNothing) {
    RelaySettings nowhere;
    {
        // The relay lives just long enough to lend its address. Once the block ends nothing
        // listens on that port, and the dial-back fails at the TCP stage.
        RelayDouble gone(RelayDouble::Transport::Tls, &credential_);
        nowhere = settings_for(gone, pin());
    }
    finish(
        serve_relay_viewer(nowhere, kToken, "app", "123456789", "host-secret", "app p (via internet)", "p", options_));
    std::size_t failures = 0;
    for (const auto& l : log_.lines()) {
        // Adds 1 for a line with this prefix and 0 otherwise, so a repeated message would be
        // noticed too.
        failures += l.rfind("warning app p (via internet): dial-back failed: TCP connection failed", 0) == 0;
    }
    EXPECT_EQ(failures, 1u);
}

TEST_F(RelayLinkTest, BrowserKindsGoToTheBrowserSession) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    for (const char* kind : {"web", "web-jpeg"}) {
        // finish returns when the browser session is over, so the two kinds run one after the
        // other on the same relay.
        finish(serve_relay_viewer(settings_for(relay, pin()), kToken, kind, "123456789", "host-secret",
                                  "p (via internet)", "p", options_));
        EXPECT_TRUE(logged("info p (via internet): dial-back established (" + std::string(kind) + ")"));
    }
    EXPECT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kConnectBack).size() == 2; }));
}

// A whole relayed session: the relay forwards a request, the host dials back, and a viewer behind the
// relay logs in and gets pictures.
class RelayedSessionTest : public RelayLinkTest {
protected:
    // Members are constructed before SetUp runs and destroyed after TearDown, so both variables
    // are in place for the whole life of the link.
    ScopedEnv auto_accept_{"QUORVANE_AUTO_ACCEPT", "1"};
    ScopedEnv pattern_{"QV_TEST_PATTERN", "1"};
};

TEST_F(RelayedSessionTest, ADialBackCarriesANativeSessionAndOutlivesAReconnect) {
    // Set before init_password so that the password is the one the scripted viewer logs in with
    // further down.
    setenv("QUORVANE_PASS", "relay password", 1);
    init_password(false);
    // The promise and the counter are declared before the relay, whose scripts refer to them, so
    // the relay is destroyed first. The promise can be fulfilled once, which fits the single
    // request sent on the first registration.
    std::promise<ViewerOutcome> seen;
    std::atomic<int> registrations{0};
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    relay.on_registration(
        [&registrations](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
            co_await link.send(codec::registered());
            if (++registrations == 1) {
                co_await link.send(codec::approval_request("r1", "198.51.100.7:5000", "app", kToken, "qv-e2e"));
                co_await link.pause(300ms);
                co_await link.finish();  // the registered link goes; the dial-back goes on
                co_return;
            }
            while (co_await link.read()) {
            }
        });
    relay.on_dial_back([&](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        // The viewer starts only once the link has reconnected and registered again.
        for (int i = 0; i < 6000 && relay.count_of(codec::kRegister) < 2; ++i) co_await link.pause(20ms);
        auto streams = link.streams();
        qv::testing::StreamEnds ends;
        ends.reader = std::move(streams.first);
        ends.writer = std::move(streams.second);
        std::vector<std::string> script;
        script.emplace_back(R"({"t":"ping","ts":3})");
        std::string auth = R"({"t":"auth","name":"Far"})";
        auto viewer = run_scripted_viewer(std::move(ends), "relay password", std::nullopt, std::move(auth),
                                          std::move(script), true);
        auto outcome = co_await std::move(viewer);
        link.close();
        seen.set_value(std::move(outcome));
    });
    const RelaySettings settings = settings_for(relay, pin());
    // The link loop calls this anew for its attempts, so the lambda keeps its own copy of the
    // settings.
    options_.settings = [settings] { return std::optional<RelaySettings>(settings); };
    asio::co_spawn(asio::make_strand(io_), run_relay_link("123456789", "host-secret", "desk", options_),
                   asio::detached);
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(120s), std::future_status::ready);
    const auto outcome = future.get();
    EXPECT_EQ(outcome.error, "");
    EXPECT_GE(outcome.pictures, 1u);
    // Fatal, because the elements 0 and 2 are read next. The third message is the answer to the
    // scripted ping and must return its ts value of 3.
    ASSERT_GE(outcome.received.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<common::wire::Accepted>(outcome.received[0]));
    EXPECT_EQ(json_text(outcome.received[2]), R"({"t":"pong","ts":3})");
    const auto back = relay.records_of(codec::kConnectBack);
    // The reconnect must not repeat the dial-back: the request was handled once, on the first
    // registration.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].frame, codec::connect_back(kToken, "123456789", "host-secret"));
    EXPECT_TRUE(logged("info app 198.51.100.7:5000 (via internet): dial-back established (app)"));
    EXPECT_EQ(relay.count_of(codec::kRegister), 2u);
    EXPECT_EQ(status_count("Lost connection to the server: early eof"), 1u);
    io_.stop();
}

// The link loop.

TEST_F(RelayLinkTest, NoRelayConfiguredIdlesAndRereadsTheSettings) {
    // Fills the status with leftovers of an earlier relay, so the checks below show that the loop
    // clears them and not that they were empty from the start.
    update_host_status([](HostStatus& s) {
        s.relay_server = "old:1";
        s.web_url = "https://old";
        s.relay_error = "old";
        s.online = true;
    });
    std::atomic<int> reads{0};
    options_.settings = [&reads]() -> std::optional<RelaySettings> {
        ++reads;
        return std::nullopt;
    };
    asio::co_spawn(asio::make_strand(io_), run_relay_link("123456789", "host-secret", "desk", options_),
                   asio::detached);
    // At least three reads mean the loop went through its idle wait of 50 ms more than once and
    // asked for the settings each time.
    ASSERT_TRUE(RelayDouble::eventually([&] { return reads >= 3; }));
    const HostStatus status = host_status_copy();
    EXPECT_FALSE(status.relay_server);
    EXPECT_FALSE(status.web_url);
    EXPECT_FALSE(status.relay_error);
    EXPECT_FALSE(status.online);
    // The signal ends the idle wait at once, even with a long idle time.
    options_.times.idle_check = 1h;
    const int before = reads;
    relay_settings_changed().raise();
    EXPECT_TRUE(RelayDouble::eventually([&] { return reads > before; }));
    io_.stop();
}

TEST_F(RelayLinkTest, TheSettingsSignalEndsARegisteredConnectionAndReconnects) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    const RelaySettings settings = settings_for(relay, pin());
    options_.settings = [settings] { return std::optional<RelaySettings>(settings); };
    asio::co_spawn(asio::make_strand(io_), run_relay_link("123456789", "host-secret", "desk", options_),
                   asio::detached);
    // The signal must meet a registered connection; raised earlier, it would break off the attempt
    // to connect, which is another case.
    ASSERT_TRUE(RelayDouble::eventually([&] { return host_status_copy().online; }));
    EXPECT_EQ(host_status_copy().relay_server, relay.address());
    relay_settings_changed().raise();
    ASSERT_TRUE(logged("info relay connection closed; reconnecting"));
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kRegister).size() == 2; }));
    ASSERT_TRUE(
        RelayDouble::eventually([&] { return log_.count("info registered with the relay (ID: 123 456 789)") == 2; }));
    // The person was told of the first registration and not of any loss, so nothing is announced again.
    EXPECT_EQ(status_count("Online: reachable from anywhere"), 1u);
    EXPECT_EQ(log_.count("info online via " + relay.address()), 1u);
    io_.stop();
}

TEST_F(RelayLinkTest, ALostConnectionIsAnnouncedOnceThenOnlyWarned) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    std::atomic<int> attempts{0};
    relay.on_registration([&attempts](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        // The first attempt is registered and then lost; later ones are closed without a reply. So
        // one real loss is followed by repeated failures to get back.
        if (++attempts == 1) {
            co_await link.send(codec::registered());
            co_await link.pause(100ms);
        }
        co_await link.finish();
    });
    const RelaySettings settings = settings_for(relay, pin());
    options_.settings = [settings] { return std::optional<RelaySettings>(settings); };
    asio::co_spawn(asio::make_strand(io_), run_relay_link("123456789", "host-secret", "desk", options_),
                   asio::detached);
    const std::string warning = "warning cannot reach the server (" + relay.address() + "): early eof";
    // Two warnings mean that at least two failures have been handled, which gives a second "Lost
    // connection" line the chance to appear before it is ruled out.
    ASSERT_TRUE(RelayDouble::eventually([&] { return log_.count(warning) >= 2; }));
    EXPECT_EQ(status_count("Lost connection to the server: early eof"), 1u);
    EXPECT_EQ(status_count("Online: reachable from anywhere"), 1u);
    EXPECT_EQ(host_status_copy().relay_error, "early eof");
    EXPECT_FALSE(host_status_copy().online);
    io_.stop();
}

TEST_F(RelayLinkTest, ARegisterThatCannotBeWrittenEndsTheAttemptWithTheWriteError) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    // A million characters make the Register frame larger than the writer accepts, so it fails
    // before a byte of it is sent. The relay therefore sees a connection without frames, as
    // checked below.
    const std::string name(1'000'000, 'n');
    const common::Error error = finish(
        register_and_serve_relay("123456789", "host-secret", name, settings_for(relay, pin()), online_, options_));
    EXPECT_EQ(error.full_text().rfind("rv packet too large: ", 0), 0u) << error.full_text();
    EXPECT_TRUE(RelayDouble::eventually([&] { return relay.silent() == 1; }));
    EXPECT_TRUE(relay.records().empty());
    EXPECT_FALSE(online_);
}

TEST_F(RelayLinkTest, AnUndecodableFrameWhileOnlineEndsTheConnectionAndItsWriter) {
    std::atomic<bool> host_gone{false};
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    relay.on_registration([&host_gone](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        co_await link.send(codec::registered());
        co_await link.send(codec::keep_alive());
        const codec::Bytes overlong = codec::frame({1, 0, 0, 0, 0});  // a KeepAlive with a byte too many
        co_await link.send(overlong);
        while (co_await link.read()) {
        }
        // Reached when reading fails because the host has gone, so the flag reports the end of the
        // connection and not just the end of the served call.
        host_gone = true;
    });
    EXPECT_EQ(serve_once(settings_for(relay, pin())).full_text(), "Slice had bytes remaining after deserialization");
    // Losing the connection doesn't reset the flag here; it tells what the person was last told,
    // not the state of the link.
    EXPECT_TRUE(online_);
    // The writer goes with the connection: the relay sees the connection end instead of further keep-alives.
    EXPECT_TRUE(RelayDouble::eventually([&] { return host_gone.load(); }));
}

TEST_F(RelayLinkTest, RefusalsThatFindSixtyFourQueuedAreDroppedAndTheReaderNeverWaits) {
    // The relay stops reading its registered connection and its small receive buffer fills, so the host's
    // writer stalls and the queue fills up; the host must go on reading all the same. Large request texts
    // make large refusals, so that a few hundred fill every socket buffer on the way.
    constexpr std::size_t kRequests = 600;
    const std::string request(20'000, 'r');
    std::atomic<bool> read_again{false};
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_, 4096);
    relay.on_registration([&](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        co_await link.send(codec::registered());
        // A refusal repeats the ID of its request, so 600 IDs of 20,000 characters make about 12
        // MB of answers, while the relay takes nothing from its 4096-byte receive buffer.
        for (std::size_t i = 0; i < kRequests; ++i) {
            co_await link.send(codec::approval_request(request, "203.0.113.5:4711", "app", kToken, std::nullopt));
        }
        // One request to serve after all of them: its dial-back shows the reader got this far.
        co_await link.send(codec::approval_request("last", "198.51.100.7:5000", "app", kToken, "qv-e2e"));
        while (!read_again) co_await link.pause(10ms);
        while (co_await link.read()) {
        }
    });
    relay.on_dial_back([](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        link.close();
        co_return;
    });
    auto done = asio::co_spawn(
        asio::make_strand(io_),
        register_and_serve_relay("123456789", "host-secret", "desk", settings_for(relay, pin()), online_, options_),
        asio::use_future);
    // ConnectBack goes over a separate connection, so the stalled writer can't hold it up. Its
    // arrival shows that the reader got past all 600 requests.
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay.count_of(codec::kConnectBack) == 1; }, 120s));
    EXPECT_EQ(relay.count_of(codec::kApprovalAnswer), 0u);

    read_again = true;
    // Read until no more refusals come for a while.
    std::size_t seen = 0;
    // Goes on until a full 2 s bring no new refusal and at least 64 have come, the number the
    // queue holds; the second condition keeps a slow start from ending the loop early.
    do {
        seen = relay.count_of(codec::kApprovalAnswer);
        std::this_thread::sleep_for(2s);
    } while (seen != relay.count_of(codec::kApprovalAnswer) || seen < 64);
    EXPECT_LT(seen, kRequests) << "refusals that found the queue full were dropped";
    // A zero wait just looks at the state: timeout means that the coroutine is still running, so a
    // full queue cost some refusals and not the connection.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "the connection is still served";
    io_.stop();
}

// The link loop's waits, measured between the Register frames of successive attempts. The relay's time
// unit is shortened; timers never end early, so only the lower bounds are close.

std::vector<RelayDouble::Clock::duration> register_gaps(const RelayDouble& relay) {
    std::vector<RelayDouble::Clock::duration> out;
    const auto registers = relay.records_of(codec::kRegister);
    for (std::size_t i = 1; i < registers.size(); ++i) out.push_back(registers[i].at - registers[i - 1].at);
    return out;
}

TEST_F(RelayLinkTest, QuickFailuresWaitTwiceAsLongEachTime) {
    // Each wait is measured from the moment the relay closed the link, which the host can only notice later,
    // to the next registration: a registration that arrives late on a loaded machine shortens no gap.
    std::mutex mutex;
    // Written by the relay's script and read by the test thread, hence the mutex. Entry i is the
    // moment just before the link of attempt i was closed.
    std::vector<RelayDouble::Clock::time_point> closed;
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    relay.on_registration([&](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        {
            std::lock_guard lock(mutex);
            closed.push_back(RelayDouble::Clock::now());
        }
        co_await link.finish();
    });
    options_.times.backoff_second = 150ms;
    const RelaySettings settings = settings_for(relay, pin());
    options_.settings = [settings] { return std::optional<RelaySettings>(settings); };
    asio::co_spawn(asio::make_strand(io_), run_relay_link("123456789", "host-secret", "desk", options_),
                   asio::detached);
    // Five waits need six registrations: wait i runs from close i to registration i + 1.
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kRegister).size() >= 6; }));
    const auto registers = relay.records_of(codec::kRegister);
    // Doubling from 2 would give 32 at the fifth step, but the wait is capped at 30. With units of
    // 150 ms these are 300, 600, 1200, 2400 and 4500 ms.
    const std::vector<int> units{2, 4, 8, 16, 30};
    // The link loop goes on failing while the test compares, and each new attempt would add to the
    // vector being read.
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto gap = registers[i + 1].at - closed[i];
        EXPECT_GE(gap, units[i] * 150ms) << i;
        EXPECT_LT(gap, units[i] * 150ms + 1500ms) << i;
    }
    EXPECT_EQ(status_count("Online: reachable from anywhere"), 0u);
    io_.stop();
}

TEST_F(RelayLinkTest, ARejectionWaitsLongUnlessTheAttemptLastedMoreThanTheLongConnectionTime) {
    struct Case {
        const char* name;
        RelayTimes::Duration lasted;  // how long each attempt takes by the link's clock
        bool waits_long;
    };
    // The two cases sit on either side of the limit by one nanosecond: a connection that lasted
    // exactly 1.2 s is not yet a long one.
    const std::vector<Case> cases{
        {"exactly the long-connection time", options_.times.long_connection, true},
        {"a little longer", options_.times.long_connection + 1ns, false},
    };
    options_.times.backoff_second = 10ms;  // a rejection waits 3 s, a reset back-off 20 ms
    for (const auto& c : cases) {
        RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
        relay.on_registration([](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
            co_await link.send(codec::register_rejected("bad key"));
            co_await link.finish();
        });
        const RelaySettings settings = settings_for(relay, pin());
        RelayLinkOptions options = options_;
        options.settings = [settings] { return std::optional<RelaySettings>(settings); };
        // Each attempt reads the clock twice, at its start and at its end, and lasts exactly `lasted`.
        auto reads = std::make_shared<std::atomic<std::int64_t>>(0);
        // Reads 0 and 1 give 0 h and 0 h + lasted, reads 2 and 3 give 1 h and 1 h + lasted. An odd
        // number of reads per attempt would shift the pairs and spoil the durations.
        options.now = [reads, lasted = c.lasted] {
            const std::int64_t n = reads->fetch_add(1);
            return std::chrono::steady_clock::time_point(n / 2 * std::chrono::hours(1) + n % 2 * lasted);
        };
        // Each case has its own link loop, which must be over before the relay and the locals of
        // this pass go away; otherwise the old loop would also carry on beside the next one.
        asio::cancellation_signal stop;
        std::promise<void> ended;
        asio::co_spawn(asio::make_strand(io_), run_relay_link("123456789", "host-secret", "desk", options),
                       asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
        ASSERT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kRegister).size() >= 2; }, 120s))
            << c.name;
        const auto gap = register_gaps(relay).at(0);
        if (c.waits_long) {
            EXPECT_GE(gap, 300 * 10ms) << c.name;
        } else {
            // The reset back-off is 2 units, 20 ms. The bound leaves room for a slow machine and
            // still lies below the 3 s of a rejection.
            EXPECT_LT(gap, 2500ms) << c.name;
        }
        asio::post(io_, [&] { stop.emit(asio::cancellation_type::terminal); });
        ASSERT_EQ(ended.get_future().wait_for(60s), std::future_status::ready) << c.name;
    }
    io_.stop();
}

TEST_F(RelayLinkTest, TheSettingsSignalReconnectsAtOnceUnlessTheConnectionLivedLong) {
    struct Case {
        const char* name;
        RelayTimes::Duration lasted;  // how long the connection lived by the link's clock
        bool waits;                   // two units before the next attempt
    };
    // Two units are now 4 s, a wait long enough to tell apart from the time a reconnect takes.
    // long_connection stays at 1.2 s from SetUp.
    options_.times.backoff_second = 2s;
    const std::vector<Case> cases{
        {"a short connection", options_.times.long_connection / 2, false},
        {"a long connection", options_.times.long_connection + 1ns, true},
    };
    for (const auto& c : cases) {
        RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
        const RelaySettings settings = settings_for(relay, pin());
        RelayLinkOptions options = options_;
        options.settings = [settings] { return std::optional<RelaySettings>(settings); };
        auto reads = std::make_shared<std::atomic<std::int64_t>>(0);
        // Gives the same pairs of times as in the rejection test, so `lasted` alone decides
        // whether the connection counts as long, however long the test really takes.
        options.now = [reads, lasted = c.lasted] {
            const std::int64_t n = reads->fetch_add(1);
            return std::chrono::steady_clock::time_point(n / 2 * std::chrono::hours(1) + n % 2 * lasted);
        };
        asio::cancellation_signal stop;
        std::promise<void> ended;
        asio::co_spawn(asio::make_strand(io_), run_relay_link("123456789", "host-secret", "desk", options),
                       asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
        // The signal has to end a registered connection. The count belongs to this case's own
        // relay, while the status is shared with the case before.
        ASSERT_TRUE(RelayDouble::eventually([&] {
            return relay.count_of(codec::kRegister) == 1 && host_status_copy().online;
        })) << c.name;
        relay_settings_changed().raise();
        ASSERT_TRUE(RelayDouble::eventually([&] { return relay.count_of(codec::kRegister) >= 2; })) << c.name;
        const auto gap = register_gaps(relay).at(0);
        if (c.waits) {
            EXPECT_GE(gap, 4s) << c.name;
        } else {
            EXPECT_LT(gap, 3s) << c.name;
        }
        asio::post(io_, [&] { stop.emit(asio::cancellation_type::terminal); });
        ASSERT_EQ(ended.get_future().wait_for(60s), std::future_status::ready) << c.name;
    }
    io_.stop();
}

TEST_F(RelayLinkTest, TheSettingsSignalEndsABackOffWaitAndTheNextFailureWaitsFourUnits) {
    std::atomic<int> attempts{0};
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    relay.on_registration([&attempts](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        // 300 units of 200 ms are 60 s, so a second attempt that comes within 30 s can only be due
        // to the signal.
        if (++attempts == 1) co_await link.send(codec::register_rejected("later"));  // a wait of 300 units
        co_await link.finish();
    });
    options_.times.backoff_second = 200ms;
    const RelaySettings settings = settings_for(relay, pin());
    options_.settings = [settings] { return std::optional<RelaySettings>(settings); };
    asio::co_spawn(asio::make_strand(io_), run_relay_link("123456789", "host-secret", "desk", options_),
                   asio::detached);
    // The warning is the sign that the rejection has been handled, so the signal now falls into
    // the back-off wait and not into the attempt.
    ASSERT_TRUE(logged("warning cannot reach the server (" + relay.address() + "): registration rejected: later"));
    relay_settings_changed().raise();
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kRegister).size() >= 3; }));
    const auto gaps = register_gaps(relay);
    EXPECT_LT(gaps[0], 300 * 200ms / 2) << "the signal ended the wait";
    // 800 ms, the second step of the 2, 4, 8 series: the rejection counts as the first failure
    // even though its own wait was a different one. The upper bound of 6 s excludes the cap of 30
    // units.
    EXPECT_GE(gaps[1], 4 * 200ms);
    EXPECT_LT(gaps[1], 30 * 200ms) << "not the doubled back-off";
    io_.stop();
}

TEST_F(RelayLinkTest, TheSettingsSignalDuringACertificateQuestionDropsTheAttemptAndAsksAgain) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    // Both answers are yes, so it makes no difference which of the two waiting pool threads takes
    // which one.
    operator_->answer({true, true}, true);
    const RelaySettings settings = settings_for(relay);
    options_.settings = [settings] { return std::optional<RelaySettings>(settings); };
    asio::co_spawn(asio::make_strand(io_), run_relay_link("123456789", "host-secret", "desk", options_),
                   asio::detached);
    ASSERT_TRUE(operator_->wait_asked(1));
    relay_settings_changed().raise();
    EXPECT_TRUE(logged("info relay connection closed; reconnecting"));
    // Nothing was decided, so the next attempt asks its own question while the first is still open.
    ASSERT_TRUE(operator_->wait_asked(2));
    EXPECT_FALSE(accepted_relay_fingerprint());
    EXPECT_FALSE(relay_certificate_declined());
    // No registration may go out while the certificate is undecided; the abandoned attempt sent
    // nothing either.
    EXPECT_TRUE(relay.records_of(codec::kRegister).empty());
    // The abandoned question's answer is not used; the second one's is, and the link registers.
    operator_->release_one();
    operator_->release_one();
    ASSERT_TRUE(RelayDouble::eventually([&] { return host_status_copy().online; }));
    // Two yes answers but one saved fingerprint, as the answer to the dropped question has no
    // effect.
    EXPECT_EQ(status_count("Server fingerprint saved; you won't be asked again."), 1u);
    io_.stop();
}

}  // namespace
}  // namespace qv::testing
