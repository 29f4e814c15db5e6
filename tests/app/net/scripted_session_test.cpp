// The viewer's login and session loop against a scripted host: the bytes it sends, the texts and flags it
// sets, and every way the loop ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/net/video_decode.hpp"
#include "app/net/viewer_session.hpp"
#include "common/strict_json.hpp"
#include "common/config.hpp"
#include "common/e2e_record.hpp"
#include "host/p2p/fragments.hpp"
#include "host/video/h264_pipeline.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/scripted_webrtc.hpp"
#include "tests/support/temp_home_fixture.hpp"

namespace qv::testing {

using namespace qv::app;
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv::testing::ScriptedHost;

const std::string kPassword = "pass word";

// Gives the text of a JSON message and a fixed placeholder for any other kind, so callers can
// search or compare the result without first checking the type. The placeholder holds none of the
// texts the tests look for, so a binary message such as an Ack simply fails to match.
std::string json_of(const common::WireMsg& m) {
    auto* j = std::get_if<common::wire::Json>(&m);
    return j ? j->text : std::string("(not json)");
}

// The timer runs on the calling coroutine's executor, so the viewer, which shares that io_context,
// keeps working while a script pauses. as_tuple hands a timer error back as a value instead of
// throwing it into the script.
asio::awaitable<void> session_pause(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// What a test can check once both sides have ended: the value the session coroutine returned, and
// a snapshot of the shared viewer state taken after it. The two are separate because a session can
// succeed and still leave a "connection lost" text.
struct SessionOutcome {
    common::Expected<void> result;
    ViewerState seen;
};

// Runs the real session code against a scripted host over an in-memory link, both on one
// io_context and thus on the test's own thread. A script must co_await to let the viewer move on;
// a busy loop would stall both sides.
class ScriptedSession : public TempHomeFixture {
protected:
    using Script = std::function<asio::awaitable<void>(ScriptedHost&, ViewerShared&, const StopSender&)>;

    // Runs the viewer against `script` until both have ended; the host closes its side when its script ends.
    SessionOutcome run(std::string password, std::optional<std::string> token, Script script,
                       SessionOptions options = quiet()) {
        std::shared_ptr<qv::testing::MemoryLink> link;
        auto [host_end, viewer_end] = qv::testing::MemoryLink::make(link);
        // The host is a member so that its records (received, raw_read, keys) can be checked after
        // the run. Each run replaces it, so a test that runs twice must check the first host's
        // records before the second run.
        host_.emplace(std::move(host_end));
        auto shared = make_viewer_shared(std::move(token), sound_);
        // The outgoing queue's sending end stays in scope until the function returns, although
        // nothing is sent through it here. The same holds for the stop sender below, so both
        // outlive the session that uses their other ends.
        auto [out_tx, out_rx] = make_outgoing_queue();
        auto stop = std::make_unique<StopSender>(0);
        ViewerConnection c{std::move(viewer_end.reader),
                           std::move(viewer_end.writer),
                           std::move(password),
                           stop->subscribe(),
                           shared,
                           std::move(out_rx)};
        // Declared after the shared state and the stop sender, so it is destroyed before them.
        asio::io_context io;
        // The lambda gets a name because its coroutine reads the captures through the lambda
        // object, which therefore has to live until io.run() returns. The script is captured by
        // value, the rest by reference to this function's locals.
        auto body = [&, script]() -> asio::awaitable<void> {
            co_await script(*host_, *shared, *stop);
            // The close is what ends a session whose script simply returns: the viewer reads the
            // end of the stream and leaves its loop. Without it io.run() could go on waiting for a
            // viewer that still has a connection.
            host_->close();
        };
        asio::co_spawn(io, body(), asio::detached);
        // The future carries the session's result, or rethrows its exception in get(). It is ready
        // once io.run() is back, as that returns when neither coroutine has work left.
        auto viewer = asio::co_spawn(io, run_viewer_session(std::move(c), pool_, options), asio::use_future);
        io.run();
        // Braced initialisers are evaluated left to right, so the snapshot of the state is taken
        // after the session's result has been collected.
        SessionOutcome out{viewer.get(), shared->get()};
        return out;
    }

    // No direct-path attempt unless a test asks for one.
    static SessionOptions quiet() {
        SessionOptions options;
        options.direct_allowed = [] { return false; };
        return options;
    }

    // Direct connections allowed, through the scripted engine.
    static SessionOptions scripted_direct(qv::testing::ScriptedWebRtc& rtc) {
        // Keeps a reference to the scripted engine in the options, so `rtc` has to be declared
        // before the run and outlive it. Tests may still replace single parts of the platform, as
        // the one with the blocked check does.
        SessionOptions options;
        options.direct_allowed = [] { return true; };
        options.direct_platform = [&rtc] {
            return host::DirectPathPlatform{
                [] { return common::Expected<void>{}; },
                [] { return common::Expected<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"}); },
                [&rtc](const platform::WebRtcEndpoint& e) -> common::Expected<std::unique_ptr<platform::WebRtcEngine>> {
                    // Keeps the endpoint the session asked for in the engine's shared state before
                    // handing out the engine. with() is the way into that state here, for reading
                    // as well as writing.
                    rtc.state->with([&](auto& st) { st.endpoint = e; });
                    return rtc.engine();
                },
                [] { return std::optional<boost::asio::ip::udp::endpoint>(); }};
        };
        return options;
    }

    // The host's side of the direct path's opening: reads up to the offer (its text, empty when none came),
    // answers, and opens the channel once the engine took the answer; true when the viewer went direct.
    static asio::awaitable<bool> open_direct_path(ScriptedHost& h, ViewerShared& s, qv::testing::ScriptedWebRtc& rtc,
                                                  std::string& offer_text) {
        // Skips the pings and other messages that may come before the offer. A failed read uses up
        // one of the 200 tries too, so a closed connection cannot keep the loop going for ever.
        // `offer_text` must be empty on entry, or nothing is read at all.
        for (int i = 0; i < 200 && offer_text.empty(); ++i) {
            auto msg = co_await h.read();
            if (msg && json_of(*msg).find("p2p_offer") != std::string::npos) offer_text = json_of(*msg);
        }
        {
            // In the raw string \r\n is a JSON escape, not a line end. The viewer's JSON parser
            // turns it into real line ends, which is how the engine is later expected to have
            // received the answer.
            const common::WireMsg sent{common::wire::Json{R"({"t":"p2p_answer","sdp":"v=0\r\nanswer\r\n"})"}};
            (void)co_await h.send(sent);
        }
        // Waits up to 2 s (200 times 10 ms) for the engine to take the answer, so that the Open
        // event below comes after it, in the order a real connection would have.
        for (int i = 0; i < 200 && rtc.state->with([](auto& st) { return st.answers_accepted.size(); }) == 0; ++i) {
            co_await session_pause(10ms);
        }
        rtc.state->push(platform::WebRtcEvent::Kind::Open);
        // The event is handled by the viewer on its own turn, so the flag is polled for up to 3 s.
        // On a timeout the function returns false and leaves the verdict to the test.
        for (int i = 0; i < 300 && !s.get().direct_active; ++i) co_await session_pause(10ms);
        co_return s.get().direct_active;
    }

    // Brings a session up to the point where the loop runs: password handshake, login, acceptance,
    // then the viewer's audio message. After it `received` holds three messages (login, auth,
    // audio), so the next read yields the first one of the running session. The cost of 10,000 *
    // 30 = 300,000 is the lowest the tests show the viewer accepting.
    static asio::awaitable<bool> accept(ScriptedHost& h) {
        const bool ok = co_await h.password_handshake(kPassword, 10'000 * 30);
        if (!ok) co_return false;
        (void)co_await h.read_login();
        {
            const common::WireMsg sent{common::wire::Accepted{}};
            (void)co_await h.send(sent);
        }
        // Consuming the audio message here keeps it out of the scripts' own reads. The result is
        // false when the viewer closed instead of sending it.
        auto audio = co_await h.read();
        co_return audio.has_value();
    }

    // Optional because the host can only be built from its end of a link, which run() makes afresh
    // for each session.
    std::optional<ScriptedHost> host_;
    asio::thread_pool pool_{1};
    // Passed to the viewer's state when a run starts, so a test has to change it before calling
    // run().
    bool sound_ = true;
};

// Pins down the exact opening records. accept() reads three and the script two more, hence five in
// all.
TEST_F(ScriptedSession, LoginRecordsAndTheFirstPings) {
    sound_ = false;
    auto out =
        run(kPassword, std::nullopt, [](ScriptedHost& h, ViewerShared&, const StopSender&) -> asio::awaitable<void> {
            (void)co_await accept(h);
            (void)co_await h.read();
            (void)co_await h.read();
        });
    ASSERT_TRUE(out.result) << out.result.error().full_text();
    auto& got = host_->received;
    ASSERT_EQ(got.size(), 5u);
    // Compared as a whole value, so a change to any field of the login shows up here. Its text
    // field is empty: the password is proved in the handshake and does not travel in this record.
    EXPECT_EQ(got[0], common::WireMsg(common::Login{6, "", true, true}));
    // The viewer writes its id to a file in its folder. The file has to hold exactly the 32
    // characters sent as "vid", since its content is put unchanged into the expected JSON; a
    // trailing line end would break both checks.
    const std::string vid = *common::read_file_bytes(folder() / "viewer_id");
    EXPECT_EQ(vid.size(), 32u);
    EXPECT_EQ(json_of(got[1]), R"({"device":null,"name":"computer","switch":false,"t":"auth","vid":")" + vid + "\"}");
    EXPECT_EQ(json_of(got[2]), R"({"on":false,"t":"audio"})");
    // Two pings follow directly after the audio message. Their "ts" stays below 1000, which rules
    // out a wall-clock time and fits a count that starts with the session.
    for (int i : {3, 4}) {
        auto ping = common::Json::parse(json_of(got[i]));
        EXPECT_EQ(ping["t"], "ping");
        EXPECT_LT(ping["ts"].get<std::uint64_t>(), 1000u);
    }
    // The text for a close between two frames. A close in the middle of a frame reads "Connection
    // lost: early eof" instead, as EveryEndOfTheLoop checks.
    EXPECT_EQ(out.seen.status_text, "The computer closed the connection (Quorvane may have been closed there).");
    EXPECT_TRUE(out.seen.finished);
    EXPECT_TRUE(out.seen.accepted);
}

TEST_F(ScriptedSession, WaitingRepliesThenARefusal) {
    auto out =
        run(kPassword, std::nullopt, [](ScriptedHost& h, ViewerShared& s, const StopSender&) -> asio::awaitable<void> {
            (void)co_await h.password_handshake(kPassword, 300'000);
            (void)co_await h.read_login();
            // Waiting may be repeated any number of times the host likes: ten in a row must
            // neither end the login nor count as an unexpected reply.
            for (int i = 0; i < 10; ++i) {
                const common::WireMsg sent{common::wire::Waiting{}};
                (void)co_await h.send(sent);
            }
            // Sending does not mean the viewer has read the message. The pause gives it a turn to
            // work through all ten before its status is checked.
            co_await session_pause(100ms);
            EXPECT_EQ(s.get().status_text, "Waiting for the remote computer to accept...");
            {
                const common::WireMsg sent{common::wire::Rejected{"busy"}};
                (void)co_await h.send(sent);
            }
            // Keeps the connection open long enough for the viewer to act on the refusal before
            // run() closes the host's side.
            co_await session_pause(100ms);
        });
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().text(), "rejected: busy");
    EXPECT_EQ(out.seen.status_text, "Rejected: busy");
    EXPECT_TRUE(out.seen.finished);
}

TEST_F(ScriptedSession, AnyOtherReplyIsUnexpected) {
    auto out =
        run(kPassword, std::nullopt, [](ScriptedHost& h, ViewerShared&, const StopSender&) -> asio::awaitable<void> {
            (void)co_await h.password_handshake(kPassword, 300'000);
            (void)co_await h.read_login();
            {
                const common::WireMsg sent{common::wire::Ack{1}};
                (void)co_await h.send(sent);
            }
            co_await session_pause(100ms);
        });
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().text(), "unexpected reply");
    // This error sets neither a new status nor the finished flag: the text of the password step is
    // still standing, and the error reaches the caller through the result alone.
    EXPECT_EQ(out.seen.status_text, "Checking the password (encrypted)...");
    EXPECT_FALSE(out.seen.finished);
}

// 299,999 is one below the 300,000 the other tests use, so this marks the exact lower bound. The
// viewer must give up before it answers, as an answer made with a cheap key derivation would make
// guessing the password easier.
TEST_F(ScriptedSession, PasswordAnswerRefusesACheapHello) {
    auto out =
        run(kPassword, std::nullopt, [](ScriptedHost& h, ViewerShared&, const StopSender&) -> asio::awaitable<void> {
            (void)co_await h.password_handshake(kPassword, 299'999);
        });
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().text(), "unreasonable key derivation cost");
    EXPECT_TRUE(host_->raw_read.empty());  // no reply left the viewer
    EXPECT_FALSE(out.seen.finished);
}

TEST_F(ScriptedSession, HostThatCannotProveThePassword) {
    auto out =
        run(kPassword, std::nullopt, [](ScriptedHost& h, ViewerShared&, const StopSender&) -> asio::awaitable<void> {
            (void)co_await h.password_handshake("another", 300'000);
        });
    ASSERT_FALSE(out.result);
    // The scripted host refuses with its "wrong password" text when the secrets differ.
    EXPECT_EQ(out.seen.status_text, "Rejected: wrong password");
    // The flag is set for this refusal but not for the forged proof below, so the two cases can be
    // told apart without reading the status text.
    EXPECT_TRUE(out.seen.wrong_password);

    // The other direction of the proof: this host lets the viewer's answer pass but cannot show
    // that it knows the password itself.
    auto forged =
        run(kPassword, std::nullopt, [](ScriptedHost& h, ViewerShared&, const StopSender&) -> asio::awaitable<void> {
            common::Salt salt{};
            // The helper builds an offer around the salt; the cost and the mode are then
            // overwritten, so that the viewer sees an ordinary password hello.
            common::HandshakeOffer offer = common::make_e2e_device_offer(salt);
            offer.iterations = 300'000;
            offer.mode = common::kModePassword;
            {
                const common::Bytes frame = common::encode_e2e_hello(offer);
                (void)co_await h.send_raw(frame);
            }
            (void)co_await h.read_raw();
            // This proof is not computed from the password, so it cannot match the one the viewer
            // works out for itself. The viewer's own message has to be read first, as the OK is
            // the reply to it.
            common::Proof wrong{};
            {
                const common::Bytes frame = common::encode_e2e_ok(wrong);
                (void)co_await h.send_raw(frame);
            }
        });
    ASSERT_FALSE(forged.result);
    EXPECT_EQ(forged.result.error().text(), "rejected: the remote computer could not prove it knows the password");
    EXPECT_EQ(forged.seen.status_text, "Rejected: the remote computer could not prove it knows the password");
    // The viewer's password was not refused here, nor was its device, so neither flag may be set
    // although the login failed.
    EXPECT_FALSE(forged.seen.wrong_password);
    EXPECT_FALSE(forged.seen.device_rejected);
}

TEST_F(ScriptedSession, DeviceLoginSendsTheRecordAndKeepsTheTokenOutOfAuth) {
    // Upper case on purpose: the host side below uses 64 times 'a', so the login succeeds only if
    // the viewer turns the token into lower case first.
    const std::string token(64, 'A');
    // A password of blanks counts as none, and with a stored token at hand the viewer chooses the
    // device login.
    auto out = run("  ", token, [token](ScriptedHost& h, ViewerShared& s, const StopSender&) -> asio::awaitable<void> {
        common::Salt salt{};
        // The host opens with a password hello because it does not yet know who is calling. The
        // viewer answers with its device record instead of a password proof, and only then does
        // the device handshake begin.
        common::HandshakeOffer offer = common::make_e2e_device_offer(salt);
        offer.iterations = 300'000;
        offer.mode = common::kModePassword;
        {
            const common::Bytes frame = common::encode_e2e_hello(offer);
            (void)co_await h.send_raw(frame);
        }
        (void)co_await h.read_raw();  // the device record
        EXPECT_EQ(s.get().status_text, "Logging in as a trusted device (encrypted)...");
        (void)co_await h.device_handshake(std::string(64, 'a'));
        (void)co_await h.read_login();
        {
            const common::WireMsg sent{common::wire::Accepted{}};
            (void)co_await h.send(sent);
        }
        (void)co_await h.read();
    });
    ASSERT_TRUE(out.result) << out.result.error().full_text();
    ASSERT_GE(host_->raw_read.size(), 1u);
    // The first raw frame must be the device record itself, made from the lower-case token.
    EXPECT_EQ(host_->raw_read[0], common::make_device_record(std::string(64, 'a')));
    ASSERT_GE(host_->received.size(), 2u);
    // Having proved the token in the handshake, the viewer leaves "device" null in the auth
    // message. Keys are written in alphabetical order, so "device" comes first and a prefix check
    // is enough.
    EXPECT_TRUE(json_of(host_->received[1]).starts_with(R"({"device":null,)"));
    EXPECT_FALSE(out.seen.device_rejected);
}

// The counterpart of the device login: with a real password the handshake proves the password, so
// the token goes along in auth, again in lower case ('B' becomes 'b').
TEST_F(ScriptedSession, PasswordWithAStoredTokenSendsTheTokenInAuth) {
    const std::string token(64, 'B');
    auto out = run(kPassword, token, [](ScriptedHost& h, ViewerShared&, const StopSender&) -> asio::awaitable<void> {
        (void)co_await accept(h);
    });
    ASSERT_TRUE(out.result) << out.result.error().full_text();
    ASSERT_GE(host_->received.size(), 2u);
    EXPECT_TRUE(json_of(host_->received[1]).starts_with(R"({"device":")" + std::string(64, 'b') + "\""));
}

TEST_F(ScriptedSession, UndecodableFramesAreAcknowledged) {
    auto out =
        run(kPassword, std::nullopt, [](ScriptedHost& h, ViewerShared&, const StopSender&) -> asio::awaitable<void> {
            (void)co_await accept(h);
            common::VideoFrame frame;
            frame.seq = 42;
            frame.codec = common::VideoCodec::H264;
            frame.data = {0, 0, 0, 1, 9, 9, 9};
            {
                const common::WireMsg sent{frame};
                (void)co_await h.send(sent);
            }
            // Pings may arrive ahead of the acknowledgement, so up to ten messages are read until
            // an Ack of any number turns up. The check for number 42 follows after the run.
            for (int i = 0; i < 10; ++i) {
                auto msg = co_await h.read();
                if (msg && std::holds_alternative<common::wire::Ack>(*msg)) break;
            }
        });
    ASSERT_TRUE(out.result);
    EXPECT_NE(std::find(host_->received.begin(), host_->received.end(), common::WireMsg(common::wire::Ack{42})),
              host_->received.end());
    // The acknowledgement says the frame was handled, not that it was shown: no picture may come
    // out of these bytes.
    EXPECT_FALSE(out.seen.latest_image.has_value());
}

TEST_F(ScriptedSession, DownloadsLandInTheReceivedFilesFolder) {
    const std::filesystem::path received = root_ / "received";
    set("QUORVANE_DIR", received.string());
    auto out =
        run(kPassword, std::nullopt, [](ScriptedHost& h, ViewerShared& s, const StopSender&) -> asio::awaitable<void> {
            (void)co_await accept(h);
            // Stands in for the user's request: download 7, nothing received yet, 10 bytes in all.
            // Chunks are matched against this id, so without it the chunks below would belong to
            // no running download.
            s.lock()->download = DownloadStatus{"a.txt", 7, 0, 10};
            common::FileChunk other{8, "b.txt", 0, 3, {1, 2, 3}, true};  // not the running download
            {
                const common::WireMsg sent{other};
                (void)co_await h.send(sent);
            }
            // The name in the chunk points out of the folder. The file must still land directly
            // inside it, and the notice uses the plain name from the download status.
            common::FileChunk first{7, "../a.txt", 0, 10, {'h', 'e', 'l', 'l', 'o'}, false};
            {
                const common::WireMsg sent{first};
                (void)co_await h.send(sent);
            }
            // Waits until the first five bytes are counted. The chunk is not marked as the last,
            // so the download should still be there when it is read right after the loop.
            for (int i = 0; i < 200 && s.get().download && s.get().download->received != 5; ++i) {
                co_await session_pause(10ms);
            }
            EXPECT_EQ(s.get().download->received, 5u);
            // Starts at offset 5, exactly where the first chunk ended (0 + 5), and brings the
            // total to 10; the final flag then completes the file.
            common::FileChunk last{7, "../a.txt", 5, 10, {'w', 'o', 'r', 'l', 'd'}, true};
            {
                const common::WireMsg sent{last};
                (void)co_await h.send(sent);
            }
            // The path appears once the file is finished, so waiting for it keeps the host from
            // closing before the last chunk has been dealt with.
            for (int i = 0; i < 200 && !s.get().last_download_path; ++i) co_await session_pause(10ms);
        });
    ASSERT_TRUE(out.result) << out.result.error().full_text();
    ASSERT_TRUE(out.seen.last_download_path.has_value());
    const std::filesystem::path path = *out.seen.last_download_path;
    // canonical() resolves symbolic links, which the temporary folder's path may contain, and
    // throws if the folder does not exist. The parent must be the folder itself, which proves that
    // the "../" had no effect.
    EXPECT_EQ(path.parent_path(), std::filesystem::canonical(received));
    EXPECT_EQ(*common::read_file_bytes(path), "helloworld");
    EXPECT_EQ(out.seen.notice, "Downloaded a.txt to " + path.string());
    EXPECT_FALSE(out.seen.download.has_value());
    EXPECT_FALSE(std::filesystem::exists(received / "b.txt"));
    set("QUORVANE_DIR", std::nullopt);
}

TEST_F(ScriptedSession, ADownloadThatCannotBeStoredIsCancelledAtTheHost) {
    // A plain file stands where the folder should be, so neither creating the folder nor opening a
    // file inside it can work.
    const std::filesystem::path blocked = root_ / "not-a-folder";
    write_raw(blocked, "x");
    set("QUORVANE_DIR", blocked.string());
    bool cancel_seen = false;
    auto out =
        run(kPassword, std::nullopt, [&](ScriptedHost& h, ViewerShared& s, const StopSender&) -> asio::awaitable<void> {
            (void)co_await accept(h);
            s.lock()->download = DownloadStatus{"a.txt", 7, 0, 5};
            common::FileChunk chunk{7, "a.txt", 0, 5, {'h', 'e', 'l', 'l', 'o'}, true};
            {
                const common::WireMsg sent{chunk};
                (void)co_await h.send(sent);
            }
            // Other messages such as pings can come before the cancel, so up to 50 are read. The
            // comparison is with the full text, so the cancel has to name download 7.
            for (int i = 0; i < 50 && !cancel_seen; ++i) {
                auto msg = co_await h.read();
                if (msg && json_of(*msg) == R"({"id":7,"t":"get_cancel"})") cancel_seen = true;
            }
        });
    ASSERT_TRUE(out.result) << out.result.error().full_text();
    EXPECT_TRUE(cancel_seen);
    ASSERT_TRUE(out.seen.notice.has_value());
    EXPECT_TRUE(out.seen.notice->starts_with("Download failed: ")) << *out.seen.notice;
    // A failed download must be cleared as well, or the viewer would go on showing it as running.
    EXPECT_FALSE(out.seen.download.has_value());
    set("QUORVANE_DIR", std::nullopt);
}

// The direct path's first check starts the WebRTC stack, which may take seconds on a cold or loaded machine:
// meanwhile the session's pictures are acknowledged and its pings go out as with the direct path off.
TEST_F(ScriptedSession, AcksAndPingsFlowWhileTheDirectPathCheckIsUnderWay) {
    qv::testing::ScriptedWebRtc rtc;
    SessionOptions options = scripted_direct(rtc);
    // Twenty pings a second make sure that several fall into the time the check is blocked.
    options.writer.fast = 50ms;
    // The check blocks until the script has seen what it waits for (or, should the session's own thread be
    // the one blocked, until a generous while has passed).
    struct Gate {
        // Shared between the script and the thread that runs the check, so both flags are touched
        // only under the mutex. `entered` says the check has begun; `open` says it may finish, or
        // has given up waiting.
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    // Held by shared_ptr and captured by value, so the gate lives as long as the last lambda that
    // uses it.
    auto gate = std::make_shared<Gate>();
    auto scripted = options.direct_platform;
    // Wraps the scripted factory and replaces just the availability check; addresses and engine
    // remain the scripted ones.
    options.direct_platform = [scripted, gate] {
        host::DirectPathPlatform platform = scripted();
        platform.available = [gate] {
            std::unique_lock lock(gate->mutex);
            gate->entered = true;
            gate->changed.notify_all();
            // wait_for releases the mutex while it sleeps, so the script can read and set the
            // flags meanwhile. The predicate covers a wake-up without cause and a gate that was
            // opened before the wait began.
            gate->changed.wait_for(lock, 30s, [&] { return gate->open; });
            // Matters after the 30 s timeout: from then on check_held() is false, so messages that
            // arrive late do not count. If the check blocked the session's own thread, the script
            // could not run until then, and the test would fail instead of hanging.
            gate->open = true;
            return common::Expected<void>{};
        };
        return platform;
    };
    auto check_held = [gate] {
        std::lock_guard lock(gate->mutex);
        return gate->entered && !gate->open;
    };
    bool acked_while_held = false;
    bool pinged_while_held = false;
    auto out = run(
        kPassword, std::nullopt,
        [&](ScriptedHost& h, ViewerShared&, const StopSender& stop) -> asio::awaitable<void> {
            (void)co_await accept(h);
            // The frame is sent only once the check is known to be blocked (waiting up to 10 s),
            // otherwise its acknowledgement could come before the check and prove nothing.
            for (int i = 0; i < 1000 && !check_held(); ++i) co_await session_pause(10ms);
            common::VideoFrame frame;
            frame.seq = 7;
            frame.codec = common::VideoCodec::H264;
            frame.data = {0, 0, 0, 1, 9, 9, 9};
            {
                const common::WireMsg sent{frame};
                (void)co_await h.send(sent);
            }
            for (int i = 0; i < 100 && !(acked_while_held && pinged_while_held); ++i) {
                auto msg = co_await h.read();
                if (!msg) break;
                // Sampled straight after the read: the script itself opens the gate only after
                // this loop, so true means the message was read while the check was still blocked.
                const bool held = check_held();
                if (*msg == common::WireMsg(common::wire::Ack{7})) acked_while_held = held;
                // Pings repeat, so one seen while the check was held is kept by the "or"; frame 7
                // is sent once, and a plain assignment is enough for its Ack.
                if (json_of(*msg).starts_with(R"({"t":"ping")")) pinged_while_held = pinged_while_held || held;
            }
            {
                // The flag is set under the lock before the notification, so the waiting thread
                // cannot miss the change between testing the flag and going to sleep.
                std::lock_guard lock(gate->mutex);
                gate->open = true;
            }
            gate->changed.notify_all();
            request_stop(stop);
        },
        options);
    ASSERT_TRUE(out.result) << out.result.error().full_text();
    EXPECT_TRUE(acked_while_held);
    EXPECT_TRUE(pinged_while_held);
}

TEST_F(ScriptedSession, NoOfferWhenDirectConnectionsAreOff) {
    common::HostSettings settings;
    // Has to be saved before the run, since the session's default options consult the stored
    // settings.
    settings.direct_off = true;
    ASSERT_TRUE(common::save_host_settings(settings));
    SessionOptions options;  // the real settings decide
    options.writer.fast = 50ms;
    auto out = run(
        kPassword, std::nullopt,
        [](ScriptedHost& h, ViewerShared&, const StopSender&) -> asio::awaitable<void> {
            (void)co_await accept(h);
            // With a ping every 50 ms, ten reads take roughly half a second, which gives an
            // unwanted offer time to show up among them.
            for (int i = 0; i < 10; ++i) (void)co_await h.read();
        },
        options);
    ASSERT_TRUE(out.result);
    for (const auto& m : host_->received) EXPECT_EQ(json_of(m).find("p2p_offer"), std::string::npos) << json_of(m);
}

// Only a refusal that means "this device is not trusted" forgets the token: NotTrusted in answer to the
// device record, or Refused after the device hello. A lock-out or another refusal keeps it.
TEST_F(ScriptedSession, OnlyANotTrustedRefusalForgetsTheDevice) {
    // One refusal: whether it comes after the device hello or directly in answer to the device
    // record, its verdict, and whether the viewer should then report the device as rejected.
    struct Case {
        bool after_device_hello;
        common::HandshakeVerdict code;
        bool rejected;
    };
    using enum common::HandshakeVerdict;
    // Refused appears on both sides and shows that the verdict alone does not decide: before the
    // device hello it keeps the token, after it the token is given up. LockedOut keeps it in both
    // places.
    for (const Case c : {Case{false, Refused, false}, Case{false, LockedOut, false}, Case{false, NotTrusted, true},
                         Case{true, Refused, true}, Case{true, LockedOut, false}}) {
        SCOPED_TRACE(::testing::Message() << c.after_device_hello << " " << int(c.code));
        // An empty password together with a token makes the viewer log in as a device, so the next
        // raw frame it sends is the device record.
        auto out = run("", std::string(64, 'c'),
                       [c](ScriptedHost& h, ViewerShared&, const StopSender&) -> asio::awaitable<void> {
                           common::Salt salt{};
                           common::HandshakeOffer offer = common::make_e2e_device_offer(salt);
                           offer.mode = common::kModePassword;
                           {
                               const common::Bytes frame = common::encode_e2e_hello(offer);
                               (void)co_await h.send_raw(frame);
                           }
                           (void)co_await h.read_raw();
                           if (c.after_device_hello) {
                               // The host's device proof fails: it holds another token.
                               h.refusal = c.code;
                               h.refusal_text = "refused here";
                               (void)co_await h.device_handshake(std::string(64, 'd'));
                               // The handshake helper has already sent the refusal, so the direct
                               // result below must not follow.
                               co_return;
                           }
                           {
                               const common::Bytes frame = common::encode_e2e_result(c.code, "refused here");
                               (void)co_await h.send_raw(frame);
                           }
                       });
        ASSERT_FALSE(out.result);
        // The error text depends on the stage: a refusal of the record itself gives the fixed
        // "device not trusted", a later one repeats the host's words. The status shows the host's
        // words in both cases.
        EXPECT_EQ(out.result.error().text(), c.after_device_hello ? "rejected: refused here" : "device not trusted");
        EXPECT_EQ(out.seen.status_text, "Rejected: refused here");
        EXPECT_TRUE(out.seen.finished);
        EXPECT_EQ(out.seen.device_rejected, c.rejected);
        EXPECT_FALSE(out.seen.wrong_password);
    }
}

// Five ways out of a running loop, each with its own result, status text and finished flag.
// Endings that come from the host or the network set the flag; the user's stop and a decoding
// error do not.
TEST_F(ScriptedSession, EveryEndOfTheLoop) {
    auto broken =
        run(kPassword, std::nullopt, [](ScriptedHost& h, ViewerShared&, const StopSender&) -> asio::awaitable<void> {
            (void)co_await accept(h);
            co_await h.close_inside_frame();
        });
    ASSERT_TRUE(broken.result);
    EXPECT_EQ(broken.seen.status_text, "Connection lost: early eof");
    EXPECT_TRUE(broken.seen.finished);

    auto ended =
        run(kPassword, std::nullopt, [](ScriptedHost& h, ViewerShared&, const StopSender&) -> asio::awaitable<void> {
            (void)co_await accept(h);
            {
                // The message's "msg" becomes the status text word for word, in place of the
                // general text for a closed connection.
                const common::WireMsg sent{
                    common::wire::Json{R"({"t":"ended","msg":"Session ended by the computer"})"}};
                (void)co_await h.send(sent);
            }
            co_await session_pause(200ms);
        });
    ASSERT_TRUE(ended.result);
    EXPECT_EQ(ended.seen.status_text, "Session ended by the computer");
    EXPECT_TRUE(ended.seen.finished);

    auto stopped = run(kPassword, std::nullopt,
                       [](ScriptedHost& h, ViewerShared&, const StopSender& stop) -> asio::awaitable<void> {
                           (void)co_await accept(h);
                           request_stop(stop);
                           // The host stays connected for a while, so the session ends because of
                           // the stop and not because the stream closed at the same moment.
                           co_await session_pause(200ms);
                       });
    ASSERT_TRUE(stopped.result);
    EXPECT_EQ(stopped.seen.status_text, "Disconnected");
    EXPECT_FALSE(stopped.seen.finished);

    auto jpeg =
        run(kPassword, std::nullopt, [](ScriptedHost& h, ViewerShared&, const StopSender&) -> asio::awaitable<void> {
            (void)co_await accept(h);
            common::VideoFrame frame;
            frame.codec = common::VideoCodec::Jpeg;
            // Too short to be a picture. Unlike an H.264 frame that cannot be decoded, which is
            // acknowledged and passed over, a bad JPEG ends the session with an error and leaves
            // the status at "Connected".
            frame.data = {0xFF, 0xD8, 1, 2, 3};
            {
                const common::WireMsg sent{frame};
                (void)co_await h.send(sent);
            }
            co_await session_pause(200ms);
        });
    ASSERT_FALSE(jpeg.result);
    EXPECT_EQ(jpeg.result.error().text(), "jpeg decode");
    EXPECT_EQ(jpeg.seen.status_text, "Connected");
    EXPECT_FALSE(jpeg.seen.finished);

    SessionOptions quick = quiet();
    // Small values make the silence show within a fraction of a second: the check runs every 50 ms
    // and fires at the first tick after more than 300 ms without a message.
    quick.silence_tick = 50ms;
    quick.silence_limit = 300ms;
    auto silent = run(
        kPassword, std::nullopt,
        [](ScriptedHost& h, ViewerShared& s, const StopSender&) -> asio::awaitable<void> {
            (void)co_await accept(h);
            // Sends nothing but keeps the connection open for up to 4 s, so that silence, not a
            // close, is what ends the session.
            for (int i = 0; i < 200 && !s.get().finished; ++i) co_await session_pause(20ms);
        },
        quick);
    ASSERT_TRUE(silent.result);
    EXPECT_EQ(silent.seen.status_text,
              "The computer stopped answering (Quorvane may have been closed there, or its network dropped).");
    EXPECT_TRUE(silent.seen.finished);
}

// The offer goes out, the host's answer reaches the engine, and once the channel opens the 2 s pings move
// onto the direct path while the 10 s ones stay on the stream.
TEST_F(ScriptedSession, OpenedDirectPathCarriesThePings) {
    qv::testing::ScriptedWebRtc rtc;
    SessionOptions options = scripted_direct(rtc);
    // Both cadences are shortened, the fast one to 100 ms and the slow one to 1 s, but stay ten to
    // one, far enough apart to tell by counting which pings are on the stream.
    options.writer.fast = 100ms;
    options.writer.slow = 1s;
    std::string offer_text;
    std::size_t stream_pings_after_open = 0;
    bool went_direct = false;
    auto out = run(
        kPassword, std::nullopt,
        [&](ScriptedHost& h, ViewerShared& s, const StopSender& stop) -> asio::awaitable<void> {
            (void)co_await accept(h);
            went_direct = co_await open_direct_path(h, s, rtc, offer_text);
            // From now on only the 10 s pings come on the stream: count what arrives there in 2.5 s.
            const std::size_t before = h.received.size();
            // The time is looked at between reads, so the last read may run past the 2.5 s until
            // the next message arrives. Each message read adds to h.received, and the difference
            // is the count.
            const auto until = Clock::now() + 2500ms;
            while (Clock::now() < until) {
                auto msg = co_await h.read();
                if (!msg) break;
            }
            stream_pings_after_open = h.received.size() - before;
            request_stop(stop);
        },
        options);
    ASSERT_TRUE(out.result) << out.result.error().full_text();
    // The engine's scripted offer must arrive unchanged, with its line ends escaped for JSON.
    EXPECT_EQ(offer_text, R"({"sdp":"v=0\r\nscripted offer\r\n","t":"p2p_offer"})");
    ASSERT_EQ(rtc.state->with([](auto& st) { return st.answers_accepted; }),
              std::vector<std::string>{"v=0\r\nanswer\r\n"});
    EXPECT_TRUE(went_direct);
    // About two 1 s stream pings in 2.5 s, far from the 25 of the 100 ms cadence, which went over the data
    // channel; a loaded machine may still deliver a few fast pings queued before the channel opened, and
    // slows both cadences alike, so the stream is compared with the data channel, not with a fixed count.
    const auto written = rtc.state->with([](auto& st) { return st.written; });
    EXPECT_LT(stream_pings_after_open, written.size());
    ASSERT_GE(written.size(), 5u);
    // Each record is one fragment (last-fragment byte 0) that the host's direct cipher opens to a ping.
    common::RecordCipher& receive = host_->keys->direct_receive;
    for (const common::Bytes& fragment : written) {
        ASSERT_EQ(fragment.at(0), 0);
        // The leading fragment byte is not part of the encrypted record and is cut off before
        // opening.
        auto plain = common::e2e_open(receive, std::span<const std::uint8_t>(fragment).subspan(1));
        ASSERT_TRUE(plain);
        auto msg = common::decode_message(*plain);
        ASSERT_TRUE(msg);
        EXPECT_TRUE(json_of(*msg).starts_with(R"({"t":"ping","ts":)")) << json_of(*msg);
    }
}

// One still picture of the given grey level, encoded as the next picture of the encoder.
common::Bytes encode_still(host::H264Encoder& encoder, std::uint8_t luma, std::uint64_t at_ms) {
    const std::size_t pixels = std::size_t(encoder.width()) * encoder.height();
    // I420 holds one full brightness plane and two colour planes of a quarter size each, hence
    // pixels * 3 / 2: 320 x 180 gives 57,600 pixels and 86,400 bytes. The value 128 in the colour
    // planes means no colour, and the brightness plane is then filled with the wanted grey.
    std::vector<std::uint8_t> i420(pixels * 3 / 2, 128);
    std::fill_n(i420.begin(), pixels, luma);
    auto picture = encoder.encode(i420.data(), at_ms);
    // Empty bytes stand for an encoder that gave no picture.
    return picture ? picture->data : common::Bytes{};
}

// Takes the size from the encoder, so the frame's header agrees with the stream inside it.
common::WireMsg video_frame(std::uint64_t seq, const host::H264Encoder& encoder, common::Bytes data) {
    common::VideoFrame frame;
    frame.seq = seq;
    frame.width = encoder.width();
    frame.height = encoder.height();
    frame.codec = common::VideoCodec::H264;
    frame.data = std::move(data);
    return common::WireMsg{std::move(frame)};
}

// The viewer picks the host's second screen just as the session moves to the direct path: the new screen's key
// picture comes over the direct path, and a picture of the first screen, still under way on the connection, is
// handled after it. The screen then stays still, so only a key picture the viewer asks for brings the second
// screen back.
TEST_F(ScriptedSession, APictureOfTheOldCarrierAfterTheNewOnesAsksForAKeyPicture) {
    // The two screens differ in width (320 and 160), so the width the viewer shows tells which
    // screen it is on.
    auto first_screen = host::H264Encoder::open(320, 180, 1'000'000, 30);
    auto second_screen = host::H264Encoder::open(160, 180, 1'000'000, 30);
    ASSERT_TRUE(first_screen && second_screen);
    const common::Bytes first_key = encode_still(**first_screen, 60, 0);
    // The second picture from the same encoder, a small change from 60 to 62 that builds on the
    // first. The encoding order matters: it can be decoded only after first_key.
    const common::Bytes first_change = encode_still(**first_screen, 62, 33);
    const common::Bytes second_key = encode_still(**second_screen, 200, 0);
    (*second_screen)->force_intra();
    const common::Bytes second_key_again = encode_still(**second_screen, 200, 33);
    // Makes sure the encoder produced what the scenario needs. If first_change were a key picture
    // it could stand on its own, and the viewer would have no reason to ask for one.
    ASSERT_TRUE(app::holds_idr_picture(first_key));
    ASSERT_FALSE(app::holds_idr_picture(first_change));
    ASSERT_TRUE(app::holds_idr_picture(second_key_again));

    qv::testing::ScriptedWebRtc rtc;
    std::string offer_text;
    bool went_direct = false;
    std::vector<std::uint32_t> widths_seen;  // the shown width after each step
    std::vector<std::string> direct_texts;   // the viewer's JSON messages over the direct path
    // Waits up to 10 s for a width. The callers ignore the result and record the width they find,
    // so a timeout shows up as a wrong entry in widths_seen.
    auto wait_width = [](ViewerShared& s, std::uint32_t width) -> asio::awaitable<bool> {
        for (int i = 0; i < 1000 && s.get().screen_width != width; ++i) co_await session_pause(10ms);
        co_return s.get().screen_width == width;
    };
    auto out = run(
        kPassword, std::nullopt,
        [&](ScriptedHost& h, ViewerShared& s, const StopSender& stop) -> asio::awaitable<void> {
            (void)co_await accept(h);
            {
                const common::WireMsg sent = video_frame(1, **first_screen, first_key);
                (void)co_await h.send(sent);
            }
            (void)co_await wait_width(s, 320);
            widths_seen.push_back(s.get().screen_width);
            went_direct = co_await open_direct_path(h, s, rtc, offer_text);
            common::RecordCipher& seal = h.keys->direct_send;
            // Seals a message as one record, then passes its fragments to the engine in order as
            // if they had come over the data channel. Records must be sent in the order they are
            // sealed, so both steps stay together.
            auto send_direct = [&](const common::WireMsg& msg) {
                auto record = common::e2e_seal(seal, common::encode_message(msg));
                if (!record) return;
                for (common::Bytes& fragment : host::split_record(*record))
                    rtc.state->push_message(std::move(fragment));
            };
            send_direct(video_frame(1, **second_screen, second_key));
            (void)co_await wait_width(s, 160);
            widths_seen.push_back(s.get().screen_width);
            {
                // Sent on the stream only after the second screen is showing, which makes it the
                // late picture of the old carrier.
                const common::WireMsg late = video_frame(2, **first_screen, first_change);
                (void)co_await h.send(late);
            }
            (void)co_await wait_width(s, 320);
            widths_seen.push_back(s.get().screen_width);
            // What the viewer sends over the direct path, opened in order: a "kf" is answered with a key picture.
            common::RecordCipher& open = h.keys->direct_receive;
            // `written` is fetched anew as a full copy on every pass; this index remembers how far
            // it has been read, so that no record is opened twice with the cipher.
            std::size_t opened = 0;
            bool answered = false;
            for (int i = 0; i < 1000 && !answered; ++i) {
                const auto written = rtc.state->with([](auto& st) { return st.written; });
                for (; opened < written.size(); ++opened) {
                    auto plain = common::e2e_open(open, std::span<const std::uint8_t>(written[opened]).subspan(1));
                    auto msg =
                        plain ? common::decode_message(*plain) : common::Expected<common::WireMsg>(plain.error());
                    if (!msg) continue;
                    // Pings keep flowing and would drown the rest, so they are left out; any other
                    // JSON message is kept for the exact comparison at the end.
                    if (auto* j = std::get_if<common::wire::Json>(&*msg); j && !j->text.starts_with(R"({"t":"ping")")) {
                        direct_texts.push_back(j->text);
                    }
                }
                if (std::find(direct_texts.begin(), direct_texts.end(), R"({"t":"kf"})") != direct_texts.end()) {
                    // second_key_again was encoded after force_intra(), so it can be shown without
                    // any picture before it, even though the viewer has just decoded the other
                    // screen.
                    send_direct(video_frame(2, **second_screen, second_key_again));
                    answered = true;
                }
                if (!answered) co_await session_pause(10ms);
            }
            (void)co_await wait_width(s, 160);
            widths_seen.push_back(s.get().screen_width);
            request_stop(stop);
        },
        scripted_direct(rtc));
    ASSERT_TRUE(out.result) << out.result.error().full_text();
    EXPECT_TRUE(went_direct);
    // The old screen's picture did come back for a moment; the key picture asked for replaced it.
    EXPECT_EQ(widths_seen, (std::vector<std::uint32_t>{320, 160, 320, 160}));
    // Exactly one request: the viewer must not repeat it while the answer is on its way, nor send
    // other JSON messages here.
    EXPECT_EQ(direct_texts, std::vector<std::string>{R"({"t":"kf"})"});
}

// Silence ends the session only once it lasts longer than the limit: exactly the limit is not enough, and a
// host that keeps talking is never taken for silent, however long the session runs.
TEST_F(ScriptedSession, OnlyMoreThanTheLimitOfSilenceEndsTheSession) {
    const SessionOptions real;
    EXPECT_EQ(real.silence_limit, 15s);
    EXPECT_EQ(real.silence_tick, 2s);
    const Clock::time_point last = Clock::now();
    // The limit itself still counts as alive, and one nanosecond more does not. Testing the
    // function with given times checks this edge without any real waiting.
    EXPECT_FALSE(host_went_silent(last, last + 15s, real.silence_limit));
    EXPECT_TRUE(host_went_silent(last, last + 15s + 1ns, real.silence_limit));

    SessionOptions quick = quiet();
    quick.silence_tick = 50ms;
    // Long enough that a loaded machine's stalls between two messages stay well inside it.
    quick.silence_limit = 5s;
    bool ended_while_talking = false;
    auto out = run(
        kPassword, std::nullopt,
        [&](ScriptedHost& h, ViewerShared& s, const StopSender& stop) -> asio::awaitable<void> {
            (void)co_await accept(h);
            // Over two limits' worth of a message every 100 ms.
            for (int i = 0; i < 120; ++i) {
                // An ordinary message that does not end the session; what counts is that something
                // arrives. 120 messages 100 ms apart last about 12 s against a limit of 5 s.
                const common::WireMsg sent{common::wire::Json{R"({"t":"quality","p":"balanced"})"}};
                (void)co_await h.send(sent);
                co_await session_pause(100ms);
            }
            // Read before the stop is requested, so that it tells whether the silence check ended
            // the session by itself.
            ended_while_talking = s.get().finished;
            request_stop(stop);
            co_await session_pause(200ms);
        },
        quick);
    ASSERT_TRUE(out.result) << out.result.error().full_text();
    EXPECT_FALSE(ended_while_talking);
    EXPECT_EQ(out.seen.status_text, "Disconnected");
}

}  // namespace
}  // namespace qv::testing
