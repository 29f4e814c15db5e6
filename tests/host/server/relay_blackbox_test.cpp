// The real quorvane_host program reaching the test relay on 127.0.0.1 (QV_RV_SERVER) with a private HOME:
// certificate trust by pin, on first use and in plain test mode, registration and keep-alive, the
// reconnection waits, the refusals and dial-backs the relay sees, and a whole session through a dial-back.
// Times are checked only against lower bounds and generous upper ones.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <future>
#include <map>

#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "common/tls.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/browser_client.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/video_decode.hpp"

namespace qv::testing {
namespace {

namespace asio = boost::asio;
namespace codec = relay_codec;
using namespace std::chrono_literals;
using Clock = RelayDouble::Clock;

// start() gives this to the host and the viewers that should get in use the same constant, so the
// two sides agree by construction.
constexpr const char* kPassword = "correct horse battery";

// Makes a recognisable token for each small n: token_of(1) starts 0x10, 0x11, 0x12 and token_of(9)
// starts 0x90. The first byte is n * 16, so values of n from 0 to 15 give different tokens.
codec::Token token_of(std::uint8_t n) {
    codec::Token t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(n * 16 + i);
    return t;
}

// The names of a process's threads, the main thread first.
std::vector<std::string> relay_host_thread_names(pid_t pid) {
    std::vector<std::pair<long, std::string>> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // With an error code, a task directory that cannot be opened gives no entries instead of an
    // exception. The result is then empty, which the caller checks before it uses front().
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        // A thread may end between the listing and this read; its name then stays empty.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        threads.emplace_back(std::stol(task.path().filename().string()), name);
    }
    // The ids were converted to numbers so that 999 sorts before 1000. The main thread's id is the
    // process id, normally the lowest, which puts it first.
    std::sort(threads.begin(), threads.end());
    std::vector<std::string> names;
    for (auto& [id, name] : threads) names.push_back(std::move(name));
    return names;
}

// Threads that GLib starts for the WebRTC stack on its own.
bool is_library_thread(const std::string& name) { return name == "gmain" || name == "pool-spawner"; }

// Frames the test hands to a registered connection while it runs; the connection is read all the time.
class Outbox {
public:
    // Called from the test's thread while the script takes frames on the relay's side, hence the
    // lock. A frame pushed before the host has registered waits in the queue.
    void push(codec::Bytes frame) {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
    }

    // Registered, then whatever the test pushes, until the host goes.
    RelayDouble::Script script() {
        // The script keeps a pointer to this Outbox, so the Outbox must outlive the relay; the
        // tests declare it first for that reason. Connections that run the script share one queue,
        // so a frame goes out on only one of them.
        return [this](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
            co_await link.send(codec::registered());
            // Shared ownership, because the reader is detached and either coroutine may be the
            // last to touch the flag.
            auto gone = std::make_shared<std::atomic<bool>>(false);
            // Reading has its own coroutine, so waiting for the host's next frame does not hold up
            // a send. When read() reports the end, the flag stops the sending loop below. That
            // loop runs until then, so a normal return does not leave the reader with a link that
            // is no longer served.
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](RelayDouble::Link& l, std::shared_ptr<std::atomic<bool>> g) -> asio::awaitable<void> {
                    while (co_await l.read()) {
                    }
                    *g = true;
                }(link, gone),
                asio::detached);
            while (!*gone) {
                std::optional<codec::Bytes> next;
                {
                    // The block releases the mutex before any co_await. Held across a suspension,
                    // it would block push() for the whole send or pause.
                    std::lock_guard lock(mutex_);
                    if (!frames_.empty()) {
                        next = std::move(frames_.front());
                        frames_.pop_front();
                    }
                }
                if (next) {
                    co_await link.send(std::move(*next));
                } else {
                    // An empty queue is looked at again every 20 ms, while frames already queued
                    // go out one after another without a pause.
                    co_await link.pause(20ms);
                }
            }
        };
    }

private:
    std::mutex mutex_;
    std::deque<codec::Bytes> frames_;
};

// A desktop-app viewer on a dial-back: the handshake with a password, the login, and the first pictures.
struct RelayedViewer {
    std::string error;  // empty when it got its pictures
    std::size_t hello_size = 0;
    std::vector<common::VideoFrame> pictures;
};

// Plays the viewer's side step by step and never throws a failure at the test by itself: each
// failed read, write or check on the way to the login is put into error and ends the run. The
// caller chooses how many pictures are enough; with 0 it would return right after the login.
asio::awaitable<RelayedViewer> view_through(RelayDouble::Link& link, std::string password, std::size_t pictures) {
    RelayedViewer out;
    auto [reader, writer] = link.streams();
    // The host has to open the conversation, so this read comes before anything is written. The
    // limit of 1024 applies to the handshake blobs only; session messages are read with kMaxBlob.
    auto hello = co_await common::read_blob(*reader, 1024);
    if (!hello) {
        out.error = "no hello: " + hello.error().full_text();
        co_return out;
    }
    out.hello_size = hello->size();
    auto client = common::run_client_handshake(*hello, password);
    if (!client) {
        out.error = client.error().full_text();
        co_return out;
    }
    if (auto w = co_await common::write_blob(*writer, client->reply); !w) {
        out.error = w.error().full_text();
        co_return out;
    }
    auto verdict = co_await common::read_blob(*reader, 1024);
    if (!verdict) {
        out.error = verdict.error().full_text();
        co_return out;
    }
    auto proof = common::parse_handshake_result(*verdict);
    if (!proof) {
        out.error = proof.error().full_text();
        co_return out;
    }
    // The keys are moved in and come back only if the host's proof fits the transcript, so nothing
    // is sent under them to a host that has not proved itself.
    auto keys =
        common::verify_host_proof(client->host_proof_key.span(), client->transcript, std::move(client->keys), *proof);
    if (!keys) {
        out.error = keys.error().full_text();
        co_return out;
    }
    // Messages are named before they go into a coroutine call: g++ 12 can free a braced temporary twice there.
    common::Login login;
    login.version = common::kProtocolVersion;
    const common::WireMsg hello_msg{login};
    const common::WireMsg auth{common::wire::Json{R"({"t":"auth","name":"Far"})"}};
    (void)co_await common::write_secure_message(*writer, keys->send, hello_msg);
    (void)co_await common::write_secure_message(*writer, keys->send, auth);
    // Messages other than pictures are read and dropped, so they neither count nor end the loop.
    // If a read fails, the pictures gathered so far stay in the result beside the error.
    while (out.pictures.size() < pictures) {
        auto msg = co_await common::read_secure_message(*reader, keys->receive, common::kMaxBlob);
        if (!msg) {
            out.error = msg.error().full_text();
            co_return out;
        }
        if (auto* frame = std::get_if<common::VideoFrame>(&*msg)) {
            // Each picture is acknowledged by its own seq. The message is built before the frame
            // is moved into the result, while the frame is still whole.
            const common::WireMsg ack{common::wire::Ack{frame->seq}};
            (void)co_await common::write_secure_message(*writer, keys->send, ack);
            out.pictures.push_back(std::move(*frame));
        }
    }
    co_return out;
}

// A browser page on a dial-back, as the relay passes its messages on (kind 1 texts, kind 0 sealed records):
// the login with the password, then records until the welcome and the first picture came.
struct BrowserSeen {
    std::string error;  // empty when it got both
    std::string welcome;
    std::optional<std::uint8_t> first_picture_flags;
};

// Follows the page's side in order: the offer is read, answered and then confirmed by the host's
// proof, all as texts. Only after client.finish() accepts the proof is the auth message sealed and
// sent.
asio::awaitable<BrowserSeen> browse_through(RelayDouble::Link& link, std::string password) {
    BrowserSeen out;
    auto [reader, writer] = link.streams();
    auto offer = co_await common::read_kmsg(*reader);
    if (!offer || offer->kind != 1) {
        out.error = "no offer";
        co_return out;
    }
    BrowserClient client;
    auto e2e2 = client.answer(std::string(offer->body.begin(), offer->body.end()), password);
    if (!e2e2) {
        out.error = "an offer the page does not take";
        co_return out;
    }
    (void)co_await common::write_kmsg(*writer, 1, common::as_bytes(*e2e2));
    auto proof = co_await common::read_kmsg(*reader);
    // The three conditions are tested from left to right, so the body is looked at only when a
    // message came and it was a text.
    if (!proof || proof->kind != 1 || !client.finish(std::string(proof->body.begin(), proof->body.end()))) {
        out.error = "no host proof";
        co_return out;
    }
    (void)co_await common::write_kmsg(*writer, 0, client.seal_text(R"({"t":"auth","name":"Far browser"})"));
    // The welcome and the first picture may come in either order; the loop goes on until it has
    // both.
    while (out.welcome.empty() || !out.first_picture_flags) {
        auto frame = co_await common::read_kmsg(*reader);
        // After the login only sealed records are allowed, so a text frame here is a failure even
        // if its content would make sense.
        if (!frame || frame->kind != 0) {
            out.error = frame ? "a text frame inside the session" : frame.error().full_text();
            co_return out;
        }
        auto record = client.open(frame->body);
        if (!record) {
            out.error = "a record that does not open";
            co_return out;
        }
        // This kind belongs to the opened record, not to the frame around it: here 1 is a JSON
        // text and 0 carries picture data. Other records are ignored.
        if (record->kind == 1) {
            auto msg = nlohmann::json::parse(record->text(), nullptr, false);
            if (msg.is_object() && msg.value("t", "") == "welcome") out.welcome = record->text();
        } else if (record->kind == 0 && !out.first_picture_flags && record->payload.size() > 16) {
            // Only the first picture is noted. The size test on the branch passes over short
            // payloads, so this index is always within the payload.
            out.first_picture_flags = record->payload[1];
        }
    }
    co_return out;
}

// GoogleTest builds a new fixture for each test, so each starts with its own HOME and its own
// certificate, and no saved pin or host identity carries over from another test.
class RelayBlackBox : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(config_dir());
        // Replaces the permissions with owner-only ones (0700), whatever the umask gave the new
        // directory.
        std::filesystem::permissions(config_dir(), std::filesystem::perms::owner_all);
    }

    std::filesystem::path config_dir() const { return home_.path() / ".config/quorvane"; }

    // Starts a host that knows the password and the relay's address. The relay must be declared
    // before the returned process in a test, so that the process goes first at the end.
    std::unique_ptr<HostProcess> start(const RelayDouble& relay, HostEnv env = {}, bool stdin_pipe = false) {
        HostEnv all;
        all.set("QUORVANE_PASS", kPassword);
        all.set("QV_RV_SERVER", relay.address());
        // These two are listed without a value, so a host has them only when the test itself
        // passes one in.
        all.set("QV_PLAIN_OK", std::nullopt);
        all.set("QV_REGISTER_KEY", std::nullopt);
        // Applied last, so a test's own setting replaces a default of the same name, as with
        // QV_PLAIN_OK in the plain-mode test.
        for (auto& [name, value] : env.vars) all.set(name, value);
        auto host = std::make_unique<HostProcess>(home_.path(), free_port(), free_port(),
                                                  HostProcess::Options{{}, std::move(all), stdin_pipe});
        // A non-fatal check, because GoogleTest's ASSERT macros return without a value and cannot
        // be used in a function that returns one. After a failed start the test therefore goes on
        // with this host.
        EXPECT_TRUE(host->wait_for_banner()) << host->output() << host->error_output();
        return host;
    }

    std::string pin() const { return common::certificate_fingerprint(credential_.der()); }
    // Drops line ends at the end of the file, so the text can be compared directly with a value
    // sent over the wire.
    std::string saved(const std::string& name) const {
        std::string text = read_file(config_dir() / name);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

    // Builds the level and source prefix as the host prints it. Because the message follows the
    // prefix directly, a search also proves that nothing stands between the two.
    static std::string warning(const std::string& text) { return "warning quorvane_host::server: " + text; }
    static std::string info(const std::string& text) { return "info quorvane_host::server: " + text; }

    // Gives the time between neighbouring registrations, one fewer than there were: arrivals at 0,
    // 2, 6 and 14 s give 2, 4 and 8 s. No registration or a single one gives an empty list.
    static std::vector<Clock::duration> register_gaps(const RelayDouble& relay) {
        std::vector<Clock::duration> out;
        const auto registers = relay.records_of(codec::kRegister);
        for (std::size_t i = 1; i < registers.size(); ++i) out.push_back(registers[i].at - registers[i - 1].at);
        return out;
    }

    TempDir home_;
    Credential credential_ = make_credential({});
};

// ---- Registration and keep-alive

TEST_F(RelayBlackBox, RegistersWithItsIdentityAndTrimmedKeyThenKeepsAliveAtOnceAndTwentySecondsLater) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    std::string shown;  // the pin as people copy it: capitals, pairs joined by ":"
    // Turns a pin such as "ab12cd" into "AB:12:CD". The host must accept this form as the same
    // fingerprint, or it would never register here.
    for (std::size_t i = 0; i < pin().size(); i += 2) shown += (i ? ":" : "") + pin().substr(i, 2);
    // The cast to unsigned char is needed because toupper is undefined for negative values of a
    // plain char.
    for (auto& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    HostEnv env;
    env.set("QV_RV_FP", shown);
    // The blanks and the tab around the key must be gone in the registration, which is expected to
    // carry just "key-123".
    env.set("QV_REGISTER_KEY", "  key-123\t ");
    auto host = start(relay, env);
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kKeepAlive).size() >= 2; }))
        << host->output();

    const auto registers = relay.records_of(codec::kRegister);
    // Still one registration after two keep-alives, so both belong to the same lasting connection
    // and not to a reconnection.
    ASSERT_EQ(registers.size(), 1u);
    // Zero-filled and passed with one byte less than its size, so the name is terminated even if
    // gethostname cuts it short.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const std::string secret = saved("host_secret");
    // The order is part of the check: id, computer name, secret, register key. The id and the
    // secret are compared with the files the host saved in its private HOME.
    EXPECT_EQ(registers[0].message.texts,
              (std::vector<std::string>{saved("host_id"), name[0] ? name : "computer", secret, "key-123"}));
    const auto keepalives = relay.records_of(codec::kKeepAlive);
    EXPECT_LT(keepalives[0].at - registers[0].at, 10s) << "the first keep-alive leaves right after registering";
    // Arrival times at the relay carry a loaded machine's delays (the first one's most of all), so the lower
    // bound only tells twenty seconds from a quick repeat.
    EXPECT_GE(keepalives[1].at - keepalives[0].at, 15s);
    EXPECT_LT(keepalives[1].at - keepalives[0].at, 30s);
    EXPECT_TRUE(host->wait_for("Online: reachable from anywhere"));
    EXPECT_TRUE(host->wait_for(info("online via " + relay.address())));
    EXPECT_EQ(host->count("Online: reachable from anywhere"), 1u);
    EXPECT_EQ(host->output().find(secret), std::string::npos) << "the host secret never reaches the console";
    EXPECT_EQ(host->output().find("key-123"), std::string::npos) << "nor the register key";
}

TEST_F(RelayBlackBox, ARelayThatNeverRepliesIsATimeoutWarningAndARetryAboutTwoSecondsLater) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    // The relay stays connected and silent for longer than the 90 s the test waits, so it is the
    // host's own timeout that ends the attempt and not a closed connection.
    relay.on_registration([](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        co_await link.pause(120s);
    });
    HostEnv env;
    env.set("QV_RV_FP", pin());
    auto host = start(relay, env);
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kRegister).size() >= 2; }, 90s));
    EXPECT_TRUE(host->wait_for(warning("cannot reach the server (" + relay.address() + "): registration timed out")));
    const auto gap = register_gaps(relay).at(0);
    EXPECT_GE(gap, 17s) << "15 s for the reply, then 2 s";
    EXPECT_LT(gap, 27s);
    // The registration was never confirmed, so the host may claim neither that it came online nor
    // that it lost a connection.
    EXPECT_EQ(host->count("Online: reachable from anywhere"), 0u);
    EXPECT_EQ(host->count("Lost connection to the server"), 0u);
}

TEST_F(RelayBlackBox, AttemptsThatEndAtOnceWaitTwoFourAndEightSeconds) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    relay.on_registration(
        [](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> { co_await link.finish(); });
    HostEnv env;
    env.set("QV_RV_FP", pin());
    auto host = start(relay, env);
    // Four registrations give the three gaps compared below, which keeps gaps[i] within range.
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kRegister).size() >= 4; }, 90s));
    const auto gaps = register_gaps(relay);
    const std::vector<std::chrono::seconds> waits{2s, 4s, 8s};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        // The lower bounds prove the doubling: a fixed wait of 2 s would already fail at the
        // second gap, which must be at least 4 s. The 4 s allowed on top cover connecting and a
        // slow machine.
        EXPECT_GE(gaps[i], waits[i]) << i;
        EXPECT_LT(gaps[i], waits[i] + 4s) << i;
    }
    // At least three, because the fourth registration can only follow three reported failures; the
    // warning for the fourth may not be printed yet.
    EXPECT_GE(host->count(warning("cannot reach the server (" + relay.address() + "): early eof")), 3u)
        << host->output();
    EXPECT_EQ(host->count("Online: reachable from anywhere"), 0u);
}

TEST_F(RelayBlackBox, ARejectedRegistrationIsNotTriedAgainWithinAMinute) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    relay.on_registration([](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        co_await link.send(codec::register_rejected("bad key"));
        co_await link.finish();
    });
    HostEnv env;
    env.set("QV_RV_FP", pin());
    auto host = start(relay, env);
    // The search text includes the line end, so the whole warning has been printed before it is
    // counted.
    ASSERT_TRUE(host->wait_for("): registration rejected: bad key\n")) << host->output();
    EXPECT_EQ(host->count(warning("cannot reach the server (" + relay.address() + "): registration rejected: bad key")),
              1u);
    // That something does not happen cannot be waited for with a condition, so the test sits out
    // the full minute.
    std::this_thread::sleep_for(60s);
    EXPECT_EQ(relay.records_of(codec::kRegister).size(), 1u);
    // Counts connections as well as registrations, so an attempt that connected without
    // registering would also show.
    EXPECT_EQ(relay.accepted(), 1);
}

// ---- Forwarded requests

TEST_F(RelayBlackBox, RequestsWithoutTheMarkerAreRefusedWithTheRequestText) {
    Outbox outbox;
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    relay.on_registration(outbox.script());
    HostEnv env;
    env.set("QV_RV_FP", pin());
    auto host = start(relay, env);
    ASSERT_TRUE(host->wait_for("Online: reachable from anywhere"));
    // No marker, the marker in capitals and a longer text that begins with it must all be refused,
    // so the comparison has to be exact.
    for (const std::optional<std::string>& proto :
         {std::optional<std::string>(), std::optional<std::string>("QV-E2E"), std::optional<std::string>("qv-e2e2")}) {
        outbox.push(codec::approval_request("abc", "203.0.113.5:4711", "app", token_of(1), proto));
    }
    // The fourth request has a browser kind and no marker, so the refusal is shown not to depend
    // on the kind of viewer.
    outbox.push(codec::approval_request("abc", "203.0.113.5:4711", "web-jpeg", token_of(2), std::nullopt));
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kApprovalAnswer).size() == 4; }));
    for (const auto& r : relay.records_of(codec::kApprovalAnswer)) {
        // The bytes are written out instead of built with codec::approval_answer, so the wire form
        // is checked independently of the test's own encoder. All four requests use the id "abc"
        // and so get the same answer.
        EXPECT_EQ(r.frame, (codec::Bytes{0, 0, 0, 0x10, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 0}));
    }
    EXPECT_TRUE(host->wait_for(
        warning("app 203.0.113.5:4711 (via internet): unencrypted request refused (outdated page or app)"), 3));
    // The browser's warning has no "app " before the address. As the address must follow the
    // prefix directly, the three app warnings cannot satisfy this search.
    EXPECT_TRUE(
        host->wait_for(warning("203.0.113.5:4711 (via internet): unencrypted request refused (outdated page or app)")));
    EXPECT_EQ(relay.records_of(codec::kConnectBack).size(), 0u);
}

TEST_F(RelayBlackBox, ADialBackNamesTheRequestAndTheHostSpeaksFirst) {
    Outbox outbox;
    // Guards hellos, which the dial-back scripts fill while the test's thread looks at its size.
    // Both are declared before the relay because the script refers to them.
    std::mutex mutex;
    std::vector<std::size_t> hellos;
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    relay.on_registration(outbox.script());
    relay.on_dial_back([&](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        auto [reader, writer] = link.streams();
        auto hello = co_await common::read_blob(*reader, 1024);  // nothing is sent to the host first
        std::lock_guard lock(mutex);
        // A failed read is noted as 0, so the wait below still completes and the comparison of
        // sizes shows the failure.
        hellos.push_back(hello ? hello->size() : 0);
        link.close();
    });
    HostEnv env;
    env.set("QV_RV_FP", pin());
    auto host = start(relay, env);
    ASSERT_TRUE(host->wait_for("Online: reachable from anywhere"));
    // The browser kinds are matched exactly: capitals or a trailing space make the request an app
    // session, which shows in the hello that the host sends.
    const std::vector<std::string> kinds{"app", "WEB", "web "};  // all of them desktop-app sessions
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        outbox.push(codec::approval_request("r" + std::to_string(i), "198.51.100.7:5000", kinds[i],
                                            token_of(static_cast<std::uint8_t>(i + 1)), "qv-e2e"));
    }
    ASSERT_TRUE(RelayDouble::eventually([&] {
        std::lock_guard lock(mutex);
        return hellos.size() == kinds.size();
    }));
    EXPECT_EQ(hellos, std::vector<std::size_t>(kinds.size(), common::kHelloSize));
    std::vector<codec::Bytes> expected, seen;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        expected.push_back(
            codec::connect_back(token_of(static_cast<std::uint8_t>(i + 1)), saved("host_id"), saved("host_secret")));
    }
    for (const auto& r : relay.records_of(codec::kConnectBack)) seen.push_back(r.frame);
    // The dial-backs run side by side and may reach the relay in any order, so both lists are
    // sorted before they are compared.
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(host->wait_for(info("app 198.51.100.7:5000 (via internet): dial-back established (app)")));
    EXPECT_TRUE(host->wait_for(info("app 198.51.100.7:5000 (via internet): dial-back established (WEB)")));
    // The label in the log does not follow the session type: "WEB" is logged with "app " before
    // the address and "web " without it, although both get app sessions.
    EXPECT_TRUE(host->wait_for(info("198.51.100.7:5000 (via internet): dial-back established (web )")));
    EXPECT_EQ(relay.records_of(codec::kApprovalAnswer).size(), 0u) << "the dial-back is the answer";
}

TEST_F(RelayBlackBox, AWholeSessionRunsThroughADialBackWithDecodablePictures) {
    Outbox outbox;
    std::promise<RelayedViewer> viewed;
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    relay.on_registration(outbox.script());
    relay.on_dial_back([&](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
        auto seen = co_await view_through(link, kPassword, 3);
        // The link is closed before the result is handed over, so the test wakes up only when the
        // viewer has left.
        link.close();
        viewed.set_value(std::move(seen));
    });
    HostEnv env;
    env.set("QV_RV_FP", pin());
    // Nobody sits at this host to accept the viewer, so the request has to be accepted by the
    // setting.
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    auto host = start(relay, env);
    ASSERT_TRUE(host->wait_for("Online: reachable from anywhere"));
    outbox.push(codec::approval_request("r1", "198.51.100.7:5000", "app", token_of(1), "qv-e2e"));
    auto future = viewed.get_future();
    // A bounded wait, so a session that never delivers fails with the host's output instead of
    // hanging in get().
    ASSERT_EQ(future.wait_for(120s), std::future_status::ready) << host->output();
    const RelayedViewer seen = future.get();
    ASSERT_EQ(seen.error, "") << host->output();
    ASSERT_EQ(seen.pictures.size(), 3u);
    EXPECT_EQ(seen.pictures[0].codec, common::VideoCodec::H264);
    H264Decoder decoder;
    // The decoder is new and has seen nothing before, so the first picture must decode on its own,
    // without an earlier one to build on.
    const auto size = decoder.decode(seen.pictures[0].data);
    ASSERT_TRUE(size);
    EXPECT_EQ(static_cast<std::uint32_t>(size->width), seen.pictures[0].width);
    EXPECT_TRUE(host->wait_for("app 198.51.100.7:5000 (via internet)")) << host->output();

    // After the relayed session the host runs its own threads only, each named: the runtime's threads, one
    // pool of blocking steps and the named workers; the relay link made no runtime of its own.
    const std::vector<std::string> names = relay_host_thread_names(host->pid());
    std::map<std::string, int> counted;
    for (const std::string& name : names) ++counted[name];
    std::string listing;
    for (const auto& [name, n] : counted) listing += " " + name + " x" + std::to_string(n);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "quorvane_host") << listing;  // the main thread
    // Starts at 1 because the main thread has just been checked under its own name.
    for (std::size_t i = 1; i < names.size(); ++i) {
        EXPECT_TRUE(names[i].starts_with("qv-") || is_library_thread(names[i])) << names[i] << " in" << listing;
    }
    // A thread keeps the name of the thread that started it until it names itself (Asio's resolver thread
    // shows as one more "qv-runtime"), so the pools are counted at least, and the whole against a bound far
    // below a second runtime's 34 threads.
    const unsigned runtime_threads = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_GE(counted["qv-blocking"], 32) << listing;
    EXPECT_GE(counted["qv-runtime"], static_cast<int>(runtime_threads)) << listing;
    // With 8 hardware threads the limit is 8 + 32 + 16 = 56. The two pools take 40 of these, so
    // another 34 threads would make 74 and fail.
    EXPECT_LE(names.size(), runtime_threads + 32u + 16u) << listing;
    std::cout << "host threads after a relayed session: " << names.size() << ":" << listing << "\n";
}

TEST_F(RelayBlackBox, BrowserSessionsRunThroughADialBackWithTheirPictureFormat) {
    Outbox outbox;
    std::mutex mutex;
    std::map<std::string, std::promise<BrowserSeen>> pages;
    // Both promises are created before the relay runs, so the later lookups by kind find an entry
    // and do not insert one.
    pages["web"];
    pages["web-jpeg"];
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    relay.on_registration(outbox.script());
    relay.on_dial_back([&](RelayDouble::Link& link, const RelayDouble::Record& first) -> asio::awaitable<void> {
        auto seen = co_await browse_through(link, kPassword);
        link.close();
        std::lock_guard lock(mutex);
        // The two dial-backs may arrive in either order, so the token in the first record tells
        // which request this one answers: token_of(1) belongs to "web", the other to "web-jpeg".
        pages[first.message.token == token_of(1) ? "web" : "web-jpeg"].set_value(std::move(seen));
    });
    HostEnv env;
    env.set("QV_RV_FP", pin());
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    auto host = start(relay, env);
    ASSERT_TRUE(host->wait_for("Online: reachable from anywhere"));
    outbox.push(codec::approval_request("b1", "198.51.100.7:5000", "web", token_of(1), "qv-e2e"));
    outbox.push(codec::approval_request("b2", "198.51.100.8:5000", "web-jpeg", token_of(2), "qv-e2e"));
    for (const auto& [kind, jpeg] : std::vector<std::pair<std::string, bool>>{{"web", false}, {"web-jpeg", true}}) {
        // The pages are checked in a fixed order even if the second finishes first, because its
        // promise keeps the result until it is asked for.
        auto future = pages[kind].get_future();
        ASSERT_EQ(future.wait_for(120s), std::future_status::ready) << kind << "\n" << host->output();
        const BrowserSeen seen = future.get();
        ASSERT_EQ(seen.error, "") << kind << "\n" << host->output();
        auto welcome = nlohmann::json::parse(seen.welcome, nullptr, false);
        ASSERT_TRUE(welcome.is_object()) << seen.welcome;
        // The fallback is the opposite of what is expected, so a welcome without the "jpeg" field
        // fails for both kinds.
        EXPECT_EQ(welcome.value("jpeg", !jpeg), jpeg) << kind;
        EXPECT_EQ(seen.first_picture_flags, std::optional<std::uint8_t>(jpeg ? 3 : 1)) << kind;
    }
    EXPECT_TRUE(host->wait_for(info("198.51.100.7:5000 (via internet): dial-back established (web)")));
    EXPECT_TRUE(host->wait_for(info("198.51.100.8:5000 (via internet): dial-back established (web-jpeg)")));
}

TEST_F(RelayBlackBox, APeerLockedOutByWrongPasswordsIsRefusedWhileAnotherIsServed) {
    Outbox outbox;
    // Atomic because the relay's scripts count while the test's thread polls the values.
    std::atomic<int> refused_logins{0};
    std::atomic<int> dial_backs{0};
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    relay.on_registration(outbox.script());
    relay.on_dial_back([&](RelayDouble::Link& link, const RelayDouble::Record& first) -> asio::awaitable<void> {
        ++dial_backs;
        if (first.message.token == token_of(9)) {  // the other peer: its dial-back is all this test needs
            link.close();
            co_return;
        }
        auto seen = co_await view_through(link, "wrong password", 1);
        // Any error counts as a refused login. The viewer asks for one picture, so an empty error
        // would mean that the wrong password got in.
        if (!seen.error.empty()) ++refused_logins;
        link.close();
    });
    HostEnv env;
    env.set("QV_RV_FP", pin());
    auto host = start(relay, env);
    ASSERT_TRUE(host->wait_for("Online: reachable from anywhere"));
    for (int i = 0; i < 5; ++i) {
        // The five attempts come from one address with ports 4700 to 4704. The locked request
        // later uses port 4712, so the lock has to go by the address alone.
        outbox.push(codec::approval_request("w" + std::to_string(i), "203.0.113.5:" + std::to_string(4700 + i), "app",
                                            token_of(static_cast<std::uint8_t>(i + 1)), "qv-e2e"));
    }
    // All five refusals must be in before the next request goes out, or the lock might not be in
    // force yet.
    ASSERT_TRUE(RelayDouble::eventually([&] { return refused_logins == 5; }, 120s)) << host->output();

    outbox.push(codec::approval_request("locked", "203.0.113.5:4712", "app", token_of(8), "qv-e2e"));
    outbox.push(codec::approval_request("other", "198.51.100.7:5000", "app", token_of(9), "qv-e2e"));
    ASSERT_TRUE(RelayDouble::eventually([&] {
        // Five failed logins and the other peer's dial-back make 6. A dial-back for the locked
        // peer would make 7 and leave its request unanswered, so both halves of the condition
        // would miss it.
        return relay.records_of(codec::kApprovalAnswer).size() == 1 && dial_backs == 6;
    })) << host->output();
    EXPECT_EQ(relay.records_of(codec::kApprovalAnswer)[0].frame, codec::approval_answer("locked", false));
    const std::string output = host->output();
    const std::string locked = warning("app 203.0.113.5:4712 (via internet): locked for ");
    const auto at = output.find(locked);
    ASSERT_NE(at, std::string::npos) << output;
    const auto line_end = output.find('\n', at);
    // Cuts out what follows "locked for " up to the line end, for example "30 s after wrong
    // passwords". stoi then reads the leading number and stops at the blank.
    const std::string rest = output.substr(at + locked.size(), line_end - at - locked.size());
    EXPECT_TRUE(rest.ends_with(" s after wrong passwords")) << rest;
    EXPECT_GT(std::stoi(rest), 0) << rest;
}

// ---- Certificate trust

TEST_F(RelayBlackBox, AWrongPinIsAMismatchWithoutRegisterFallBackOrQuestion) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    HostEnv env;
    // Has the form of a fingerprint, 64 hex digits, but not this certificate's value, so the host
    // fails on the comparison and not on the format.
    env.set("QV_RV_FP", std::string(64, 'a'));
    // The host gets a console pipe, so it could ask about the certificate; that makes the missing
    // question below mean something.
    auto host = start(relay, env, true);
    ASSERT_TRUE(host->wait_for("cannot reach the server (" + relay.address() + "): ", 2)) << host->output();
    EXPECT_TRUE(host->wait_for("CERTIFICATE MISMATCH! (possible MITM!)"));
    // The failures are counted before the connections are read. An attempt may have connected in
    // between without its warning yet, which is the one extra connection allowed.
    const std::size_t failures = host->count("cannot reach the server (" + relay.address() + "): ");
    EXPECT_LE(relay.accepted(), static_cast<int>(failures) + 1) << "one connection per attempt";
    EXPECT_TRUE(relay.records().empty());
    EXPECT_EQ(host->count("First connection to server"), 0u);
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "rendezvous.json"));
}

TEST_F(RelayBlackBox, FirstUseConfirmedOnTheConsoleIsSavedAndRegisters) {
    RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
    // No pin is given and nothing is saved, so the host has to try the public roots, fetch the
    // certificate and ask.
    auto host = start(relay, {}, true);
    ASSERT_TRUE(host->wait_for("*** First connection to server " + relay.address())) << host->output();
    ASSERT_TRUE(host->wait_for("*** Certificate fingerprint: " + pin()));
    host->answer("y");
    ASSERT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kRegister).size() == 1; }))
        << host->output();
    EXPECT_EQ(relay.quiet_after_handshake(), 1) << "the fetch closes without a byte of data";
    EXPECT_EQ(relay.accepted(), 3) << "public roots, fetch, pinned";
    EXPECT_TRUE(host->wait_for("Server fingerprint saved; you won't be asked again."));
    EXPECT_TRUE(host->wait_for("Online: reachable from anywhere"));

    const std::string text = saved("rendezvous.json");
    std::size_t last = 0;
    for (const char* key : {"\"server\"", "\"fp\"", "\"web_url\"", "\"register_key\"", "\"no_server\""}) {
        const auto at = text.find(key);
        // Fatal, because npos is the largest possible position and would pass the order check that
        // follows.
        ASSERT_NE(at, std::string::npos) << key << "\n" << text;
        // last starts at 0, so the first key must stand after the opening brace and each later key
        // after the one before it.
        EXPECT_GT(at, last) << key << "\n" << text;
        last = at;
    }
    EXPECT_NE(text.find("\"server\": \"" + relay.address() + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"fp\": \"" + pin() + "\""), std::string::npos) << text;
    EXPECT_EQ(pin().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(RelayBlackBox, FirstUseDeclinedOrWithoutConsoleIsNeitherFetchedNorAskedAgain) {
    // Each round has its own relay, so the counters start from zero, and its own host process.
    // They share one HOME, so the second round also relies on the first having saved nothing.
    for (const bool console : {true, false}) {
        RelayDouble relay(RelayDouble::Transport::Tls, &credential_);
        auto host = start(relay, {}, console);
        if (console) {
            ASSERT_TRUE(host->wait_for("*** First connection to server " + relay.address())) << host->output();
            host->answer("n");
        }
        const std::string declined =
            warning("cannot reach the server (" + relay.address() + "): server certificate was not trusted");
        // Waits for two failures, so a later attempt is covered too. Together with the single
        // fetch counted below, this shows that the first refusal still holds.
        ASSERT_TRUE(host->wait_for(declined, 2)) << host->output();
        EXPECT_EQ(relay.quiet_after_handshake(), 1) << console;
        // The first attempt makes two connections, public roots and fetch, and the second one
        // more. The fourth leaves room for a third attempt that has already begun.
        EXPECT_LE(relay.accepted(), 4) << "the later attempts try the public roots only";
        EXPECT_LE(host->count("*** First connection to server"), 1u);
        EXPECT_TRUE(relay.records().empty());
        EXPECT_FALSE(std::filesystem::exists(config_dir() / "rendezvous.json"));
    }
}

TEST_F(RelayBlackBox, PlainTestModeIsOnlyForExactlyOne) {
    RelayDouble relay(RelayDouble::Transport::Plain);
    {
        HostEnv env;
        env.set("QV_PLAIN_OK", "1");
        auto host = start(relay, env);
        ASSERT_TRUE(RelayDouble::eventually([&] { return relay.records_of(codec::kRegister).size() == 1; }))
            << host->output();
        EXPECT_TRUE(host->wait_for(warning("!!! connecting to the relay WITHOUT TLS (test mode)")));
        EXPECT_TRUE(host->wait_for("Online: reachable from anywhere"));
    }
    // The value is not trimmed as the register key is, so " 1" does not switch the mode on, and
    // neither does "true".
    for (const char* value : {" 1", "true"}) {
        HostEnv env;
        env.set("QV_PLAIN_OK", value);
        auto host = start(relay, env);
        ASSERT_TRUE(host->wait_for("cannot reach the server (" + relay.address() + "): ")) << value;
        EXPECT_EQ(host->count("WITHOUT TLS"), 0u) << value;
        // The one registration is the first host's; these hosts must add none to the plain relay
        // they share.
        EXPECT_EQ(relay.records_of(codec::kRegister).size(), 1u) << value;
    }
}

}  // namespace
}  // namespace qv::testing
