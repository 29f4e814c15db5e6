/*
 * Runs host::run_direct_path_loop on an io_context that the test steps by hand, against a scripted
 * WebRTC engine. A test pushes engine events or changes the scripted state, nudges the loop to
 * look again, and checks the fragments written, the records delivered or the log line that tells
 * how the path ended. LoopRig holds the far ends of the loop's channels, and dropping one is
 * itself an input. The loop is started before the channel is opened, and the opening yields the
 * two queues that carry records. The loop's time is a variable of the rig, while the waiting
 * limits use the real clock.
 */
#include "host/p2p/direct_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/e2e_record.hpp"
#include "host/p2p/fragments.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/scripted_webrtc.hpp"

namespace qv::testing {
namespace {

namespace asio = boost::asio;
using common::Bytes;
using Kind = platform::WebRtcEvent::Kind;
using platform::WebRtcWrite;

// Kept apart from the gtest fixture so that table tests can build a fresh rig for each case, since
// an ended loop does not start again.
class LoopRig {
public:
    void start(bool offering = false) {
        auto [notice_tx, notice_rx] = common::make_oneshot<host::DirectPathOpened>();
        notice_.emplace(std::move(notice_rx));
        std::optional<common::OneShotReceiver<std::string>> answer;
        // Without offering, the loop gets no answer channel at all, which differs from one that
        // has been closed.
        if (offering) {
            auto [answer_tx, answer_rx] = common::make_oneshot<std::string>();
            answer_.emplace(std::move(answer_tx));
            answer.emplace(std::move(answer_rx));
        }
        host::DirectLoopOptions options;
        // Reads now_ at each call, so an assignment to it moves the loop's time; the tests then
        // nudge the loop to make it look.
        options.now = [this] { return now_; };
        asio::co_spawn(io_,
                       host::run_direct_path_loop(std::shared_ptr<platform::WebRtcEngine>(rtc_.engine()),
                                                  std::move(notice_tx), std::move(answer), std::move(options)),
                       [this](std::exception_ptr e) {
                           // Rethrown out of the io_context's run or poll call, so an unexpected
                           // exception fails the test instead of looking like a normal end.
                           if (e) std::rethrow_exception(e);
                           ended_ = true;
                       });
        settle();
    }

    // Returns false when the real-time limit passes first. The condition is checked before each
    // step, and a step waits at most 20 ms for work, so a change made by another thread is seen
    // even if no handler runs here.
    template <class Pred>
    bool run_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // An io_context that runs out of work stops, and would then run nothing more until
            // restarted.
            if (io_.stopped()) io_.restart();
            io_.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Lets the loop run everything that is ready now.
    void settle() {
        if (io_.stopped()) io_.restart();
        io_.poll();
    }

    // Opens the channel and takes the notice.
    host::DirectPathOpened open() {
        rtc_.state->push(Kind::Open);
        EXPECT_TRUE(run_until([&] { return notice_->ready(); }));
        auto got = notice_->try_recv();
        EXPECT_EQ(got.status, common::OneShotStatus::Value);
        // The caller has to keep the result: dropping its records sender or its inbound receiver
        // can end the path, as NormalEnds shows.
        return std::move(*got.value);
    }

    std::size_t written() {
        return rtc_.state->with([](auto& s) { return s.written.size(); });
    }

    void expect_end(const std::string& line) {
        ASSERT_TRUE(run_until([&] { return ended_; }));
        EXPECT_EQ(log_.count(line), 1u) << line;
        // The engine goes with the loop (a blocking step may hold it a moment longer).
        EXPECT_TRUE(run_until([&] { return rtc_.state->with([](auto& s) { return s.engine_gone; }); }));
    }

    ComponentLog log_{"quorvane_host::p2p"};
    asio::io_context io_;
    ScriptedWebRtc rtc_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::optional<common::OneShotReceiver<host::DirectPathOpened>> notice_;
    std::optional<common::OneShotSender<std::string>> answer_;
    bool ended_ = false;
};

class DirectLoopTest : public ::testing::Test, public LoopRig {};

TEST_F(DirectLoopTest, CarriesRecordsBothWaysInFragments) {
    start();
    host::DirectPathOpened path = open();
    rtc_.state->push(Kind::Open);  // a second open sends no second notice and does not end the path
    settle();
    EXPECT_FALSE(ended_);

    // One byte over a fragment's 16,384 of payload: the record travels as 1 + 16,384 bytes marked
    // 1 (more follow) and 1 + 1 bytes marked 0 (last).
    const Bytes record(16'385, 0x5a);
    EXPECT_EQ(path.records.try_send(record), common::TrySend::Sent);
    ASSERT_TRUE(run_until([&] { return written() == 2; }));
    rtc_.state->with([&](auto& s) {
        EXPECT_EQ(s.written[0].size(), 16'385u);
        EXPECT_EQ(s.written[0][0], 1);
        EXPECT_EQ(s.written[1], (Bytes{0, 0x5a}));
        return 0;
    });

    for (Bytes& fragment : host::split_record(record)) rtc_.state->push_message(std::move(fragment));
    rtc_.state->push_message(Bytes{});  // ignored
    // A last fragment without payload completes an empty record, which is delivered, unlike the
    // message of no bytes above.
    rtc_.state->push_message(Bytes{0});
    ASSERT_TRUE(run_until([&] { return path.inbound.ready(); }));
    auto first = path.inbound.try_recv();
    ASSERT_EQ(first.status, common::QueueStatus::Item);
    EXPECT_EQ(*first.item, record);
    ASSERT_TRUE(run_until([&] { return path.inbound.ready(); }));
    auto second = path.inbound.try_recv();
    ASSERT_EQ(second.status, common::QueueStatus::Item);
    EXPECT_TRUE(second.item->empty());
    EXPECT_FALSE(ended_);
}

TEST_F(DirectLoopTest, FlushKeepsWhatTheChannelDidNotAccept) {
    start();
    host::DirectPathOpened path = open();
    rtc_.state->with([](auto& s) {
        s.write_results = {WebRtcWrite::Accepted, WebRtcWrite::NotAccepted};
        return 0;
    });
    // 40,000 = 2 x 16,384 + 7,232, so three fragments. The first is accepted, the second refused
    // and kept.
    EXPECT_EQ(path.records.try_send(Bytes(40'000, 1)), common::TrySend::Sent);
    ASSERT_TRUE(run_until([&] { return written() == 1; }));
    // Nothing is retried until the engine signals again; the refused fragment must then go out
    // before the third, with its marker still 1.
    settle();
    EXPECT_EQ(written(), 1u);
    rtc_.state->nudge();  // the buffer drained
    ASSERT_TRUE(run_until([&] { return written() == 3; }));
    rtc_.state->with([](auto& s) {
        EXPECT_EQ(s.written[1][0], 1);
        EXPECT_EQ(s.written[2].size(), 7'233u);
        return 0;
    });

    rtc_.state->with([](auto& s) {
        s.write_results = {WebRtcWrite::Error};
        return 0;
    });
    EXPECT_EQ(path.records.try_send(Bytes(3, 1)), common::TrySend::Sent);
    expect_end("debug direct path ended: data channel write failed");
}

TEST_F(DirectLoopTest, IntakeStopsWhileTheChannelHoldsAMebibyte) {
    start();
    host::DirectPathOpened path = open();
    rtc_.state->with([](auto& s) {
        s.buffered = host::kDirectIntakeLimit;
        return 0;
    });
    rtc_.state->nudge();
    settle();
    // Sent only means queued: the record waits in the queue while the loop takes nothing in.
    EXPECT_EQ(path.records.try_send(Bytes(10, 1)), common::TrySend::Sent);
    rtc_.state->nudge();
    settle();
    EXPECT_EQ(written(), 0u);
    rtc_.state->with([](auto& s) {
        // One byte below the limit is enough to resume, so the limit itself still counts as full.
        s.buffered = host::kDirectIntakeLimit - 1;
        return 0;
    });
    rtc_.state->nudge();
    ASSERT_TRUE(run_until([&] { return written() == 1; }));
}

TEST_F(DirectLoopTest, FifteenSecondsToOpen) {
    const auto start_at = now_;
    start();
    // Exactly 15 s is still in time; one nanosecond more is not.
    now_ = start_at + std::chrono::seconds(15);
    rtc_.state->nudge();
    settle();
    EXPECT_FALSE(ended_);
    now_ += std::chrono::nanoseconds(1);
    rtc_.state->nudge();
    expect_end("debug direct path ended: no direct path within 15 s");
    // The loop dropped its sender without a value, which is how the starter learns that the path
    // did not open.
    EXPECT_EQ(notice_->try_recv().status, common::OneShotStatus::Closed);
}

TEST_F(DirectLoopTest, OnceOpenTheLimitNoLongerApplies) {
    const auto start_at = now_;
    start();
    host::DirectPathOpened path = open();
    now_ = start_at + std::chrono::minutes(5);
    rtc_.state->nudge();
    settle();
    EXPECT_FALSE(ended_);
}

TEST_F(DirectLoopTest, NormalEnds) {
    struct Case {
        const char* name;
        std::function<void(LoopRig&, host::DirectPathOpened&)> act;
    };
    // Each case acts on its own rig t, not on the fixture. All four count as a normal end, so the
    // log line gives no error.
    const std::vector<Case> cases = {
        {"ice disconnected", [](LoopRig& t, host::DirectPathOpened&) { t.rtc_.state->push(Kind::IceDisconnected); }},
        {"channel closed", [](LoopRig& t, host::DirectPathOpened&) { t.rtc_.state->push(Kind::Closed); }},
        {"sender dropped",
         [](LoopRig& t, host::DirectPathOpened& p) {
             { auto drop = std::move(p.records); }
             // Moving the sender into a local that dies at the brace closes the queue while path
             // itself lives on.
             t.rtc_.state->nudge();
         }},
        {"inbound gone",
         [](LoopRig& t, host::DirectPathOpened& p) {
             { auto drop = std::move(p.inbound); }
             t.rtc_.state->push_message(Bytes{0, 1});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig t;
        t.start();
        host::DirectPathOpened path = t.open();
        c.act(t, path);
        t.expect_end("debug direct path closed");
    }
}

TEST_F(DirectLoopTest, EngineErrorsEndThePath) {
    start();
    rtc_.state->push_error("ICE connection failed");
    expect_end("debug direct path ended: ICE connection failed");
    EXPECT_EQ(notice_->try_recv().status, common::OneShotStatus::Closed);
}

TEST_F(DirectLoopTest, OversizedIncomingRecordEndsThePath) {
    start();
    host::DirectPathOpened path = open();
    const std::size_t chunks = host::kDirectRecordMax / host::kFragmentPayloadMax;
    // The limit is 2048 full payloads, and this sends 2049, each marked as having more to come:
    // the loop must give up without waiting for a last fragment.
    for (std::size_t i = 0; i <= chunks; ++i) {
        Bytes fragment(1 + host::kFragmentPayloadMax, 3);
        fragment[0] = 1;
        rtc_.state->push_message(std::move(fragment));
    }
    expect_end("debug direct path ended: message too large");
}

TEST_F(DirectLoopTest, NoticeReceiverGoneAtOpening) {
    start();
    notice_.reset();
    rtc_.state->push(Kind::Open);
    expect_end("debug direct path closed");
}

// The starter gave the path up before it opened (the session ended, or the host answered p2p_off): the loop
// ends at once, long before its open limit (the rig's clock stands still), instead of holding its socket and
// the viewer's exit.
TEST_F(DirectLoopTest, EndsAtOnceWhenNobodyWaitsForTheOpening) {
    start(true);
    // Goes before answer_, so the woken loop finds nobody waiting. With the notice receiver still
    // held, a closed answer channel leaves the loop running, as
    // AnswerChannelClosedWithoutAnAnswerChangesNothing shows.
    notice_.reset();
    answer_.reset();  // wakes the loop, as the session's end does
    expect_end("debug direct path closed");
}

TEST_F(DirectLoopTest, OfferingSideAppliesTheAnswer) {
    struct Case {
        platform::SdpOutcome outcome;
        std::string line;  // empty: the path goes on
    };
    using Status = platform::SdpOutcome::Status;
    const std::vector<Case> cases = {
        {{Status::Done, {}, {}}, ""},
        {{Status::Unparsable, {}, "no media"}, "debug direct path ended: invalid answer: no media"},
        {{Status::Refused, {}, "wrong state"}, "debug direct path ended: answer not accepted: wrong state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LoopRig t;
        t.rtc_.state->accept_outcome = c.outcome;
        t.start(true);
        ASSERT_TRUE(t.answer_->send("v=0 answer"));
        if (c.line.empty()) {
            ASSERT_TRUE(t.run_until(
                [&] { return t.rtc_.state->with([](auto& s) { return s.answers_accepted.size(); }) == 1; }));
            t.settle();
            EXPECT_FALSE(t.ended_);
            // The accepting step may still be finishing on the blocking pool: the path is ended and its
            // engine seen gone before the rig's context goes, so that step never wakes a destroyed context.
            t.notice_.reset();
            t.rtc_.state->push(Kind::Open);
            t.expect_end("debug direct path closed");
        } else {
            t.expect_end(c.line);
        }
        EXPECT_EQ(t.rtc_.state->with([](auto& s) { return s.answers_accepted; }),
                  std::vector<std::string>{"v=0 answer"});
    }
}

TEST_F(DirectLoopTest, AnswerChannelClosedWithoutAnAnswerChangesNothing) {
    start(true);
    answer_.reset();
    rtc_.state->nudge();
    settle();
    EXPECT_FALSE(ended_);
    open();
}

TEST(DirectPathSendTest, SealsInOrderAndFailsForGoodOnceThePathEnded) {
    asio::io_context io;
    std::array<std::uint8_t, 32> key{};
    key[0] = 9;
    auto [tx, rx] = common::make_bounded_queue<Bytes>(host::kDirectOutgoingCapacity);
    // Both ciphers start from the same key, so opener can read what sender seals.
    host::DirectPathSender sender{common::new_record_cipher(key), std::move(tx)};
    common::RecordCipher opener = common::new_record_cipher(key);
    bool first = false;
    // Starts true so that the false at the end proves the second send ran.
    bool after = true;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const Bytes a{1, 2, 3};
            first = co_await host::direct_path_send(sender, a);
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(first);
    auto sealed = rx.try_recv();
    ASSERT_EQ(sealed.status, common::QueueStatus::Item);
    auto plain = common::e2e_open(opener, *sealed.item);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (Bytes{1, 2, 3}));
    { auto drop = std::move(rx); }
    // The first run used up all work and stopped the context; without the restart the second send
    // would not run.
    io.restart();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const Bytes b{4};
            after = co_await host::direct_path_send(sender, b);
        },
        asio::detached);
    io.run();
    EXPECT_FALSE(after);
}

}  // namespace
}  // namespace qv::testing
