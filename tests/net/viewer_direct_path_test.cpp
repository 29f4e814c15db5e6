// The viewer's direct-path hand-over on the real WebRTC engine, inside a private network namespace: the
// viewer's session offers from its own engine, a scripted host answers with the host's answering side, and
// once the data channel opens the fast pings travel over it while the session's stream keeps only the slow
// ones. Both ends live in this process; the thread that runs them entered the namespace first.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <optional>
#include <fstream>

#include "app/net/viewer_session.hpp"
#include "common/strict_json.hpp"
#include "host/p2p/p2p_session.hpp"
#include "platform/webrtc_engine.hpp"
#include "tests/net/net_namespace.hpp"
#include "tests/support/no_relay.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_host.hpp"

namespace qv::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using app::Clock;

const std::string kViewerPassword = "pass word";

std::string json_of(const common::WireMsg& m) {
    auto* j = std::get_if<common::wire::Json>(&m);
    return j ? j->text : std::string();
}

asio::awaitable<void> pause(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

class ViewerDirectPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ns_.error().empty()) << ns_.error();
        inside_.emplace(ns_);
        ASSERT_EQ(inside_->error(), "");
        // No relay, so no STUN query: the engines meet on their host candidates.
        write_no_relay_config(home_.path());
    }
    void TearDown() override { inside_.reset(); }

    NetNamespace ns_;
    std::optional<ThreadInNamespace> inside_;
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().string()};
    ScopedEnv no_relay_{"QV_RV_SERVER", nullptr};
};

// What the scripted host saw.
struct Seen {
    std::string failure;  // empty when the script ran through
    bool went_direct = false;
    std::size_t stream_pings = 0;  // on the stream while the path was open
    std::size_t direct_pings = 0;  // over the data channel
    std::vector<std::string> direct_texts;
};

TEST_F(ViewerDirectPath, OpenedChannelOnTheRealEngineCarriesTheFastPings) {
    // Made inside the namespace, like every thread the engines start.
    asio::thread_pool pool{1};
    std::shared_ptr<MemoryLink> link;
    auto [host_end, viewer_end] = MemoryLink::make(link);
    ScriptedHost host(std::move(host_end));
    auto shared = app::make_viewer_shared(std::nullopt, false);
    auto [out_tx, out_rx] = app::make_outgoing_queue();
    app::StopSender stop(0);
    app::ViewerConnection connection{std::move(viewer_end.reader),
                                     std::move(viewer_end.writer),
                                     kViewerPassword,
                                     stop.subscribe(),
                                     shared,
                                     std::move(out_rx)};
    app::SessionOptions options;
    options.writer.fast = 100ms;
    options.writer.slow = 1s;
    options.direct_allowed = [] { return true; };
    options.direct_platform = host::real_direct_path_platform;
    // The scripted host answers no pings; on a loaded machine the offer alone can take longer than the
    // silence limit, and that limit is not what this test is about.
    options.silence_limit = std::chrono::minutes(10);

    Seen seen;
    auto script = [&]() -> asio::awaitable<void> {
        if (!co_await host.password_handshake(kViewerPassword, 300'000)) {
            seen.failure = "handshake";
            co_return;
        }
        (void)co_await host.read_login();
        {
            const common::WireMsg accepted{common::wire::Accepted{}};
            (void)co_await host.send(accepted);
        }
        // The viewer's engine gathers its candidates before it offers: slow on a loaded machine, and the fast
        // pings keep coming meanwhile, so the wait is counted in time, not in messages.
        std::string offer;
        const auto offer_by = Clock::now() + 150s;
        while (offer.empty() && Clock::now() < offer_by) {
            auto msg = co_await host.read();
            if (!msg) break;
            auto parsed = common::parse_json(json_of(*msg));
            if (parsed && parsed->is_object() && parsed->value("t", "") == "p2p_offer") {
                offer = parsed->value("sdp", "");
            }
        }
        if (offer.empty()) {
            seen.failure = "no offer";
            co_return;
        }
        const host::DirectPathPlatform platform = host::real_direct_path_platform();
        const std::optional<asio::ip::udp::endpoint> no_stun;
        auto answered = co_await host::answer_direct_offer(offer, no_stun, platform);
        if (!answered) {
            seen.failure = "answer: " + answered.error().full_text();
            co_return;
        }
        {
            const std::string text = common::compact_json(common::Json{{"sdp", answered->sdp}, {"t", "p2p_answer"}});
            const common::WireMsg answer{common::wire::Json{text}};
            (void)co_await host.send(answer);
        }
        // The stream's pings keep coming while the engines meet.
        const auto open_by = Clock::now() + 150s;
        while (!answered->opened.ready() && Clock::now() < open_by) {
            if (!co_await host.read()) break;
        }
        auto opened = answered->opened.try_recv();
        if (opened.status != common::OneShotStatus::Value) {
            seen.failure = "the data channel did not open";
            co_return;
        }
        host::DirectPathOpened& path = *opened.value;
        const auto direct_by = Clock::now() + 30s;
        while (!shared->get().direct_active && Clock::now() < direct_by) co_await pause(10ms);
        seen.went_direct = shared->get().direct_active;

        common::RecordCipher& receive = host.keys->direct_receive;
        auto drain_direct = [&] {
            for (auto record = path.inbound.try_recv(); record.status == common::QueueStatus::Item;
                 record = path.inbound.try_recv()) {
                std::string text = "(unreadable)";
                if (auto plain = common::e2e_open(receive, *record.item)) {
                    if (auto msg = common::decode_message(*plain)) text = json_of(*msg);
                }
                if (text.starts_with(R"({"t":"ping","ts":)")) ++seen.direct_pings;
                if (seen.direct_texts.size() < 5) seen.direct_texts.push_back(text);
            }
        };
        drain_direct();
        seen.direct_pings = 0;
        seen.direct_texts.clear();
        // 2.5 s of the open path: the fast pings (about 25) go over it, the stream carries the slow ones.
        const auto until = Clock::now() + 2500ms;
        while (Clock::now() < until) {
            auto msg = co_await host.read();
            if (!msg) break;
            if (json_of(*msg).starts_with(R"({"t":"ping")")) ++seen.stream_pings;
            drain_direct();
        }
        drain_direct();
        app::request_stop(stop);
    };

    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await script();
            host.close();
        },
        asio::detached);
    auto viewer = asio::co_spawn(io, app::run_viewer_session(std::move(connection), pool, options), asio::use_future);
    // Both ends and the host's path loop finish by themselves once the viewer stops; a hang fails the test.
    io.run_for(450s);
    ASSERT_EQ(viewer.wait_for(0s), std::future_status::ready) << "the session did not end";
    // Both engines are gone: their stacks are taken down before the test ends, not during the exit.
    platform::stop_webrtc_loop();
    const auto result = viewer.get();
    ASSERT_TRUE(result) << result.error().full_text();
    ASSERT_EQ(seen.failure, "");
    EXPECT_TRUE(seen.went_direct);
    // A loaded machine may still deliver a few fast pings queued on the stream before the channel opened, and
    // slows both cadences alike, so the stream is compared with the data channel, not with a fixed count.
    EXPECT_GE(seen.direct_pings, 5u) << ::testing::PrintToString(seen.direct_texts);
    EXPECT_LT(seen.stream_pings, seen.direct_pings);
}

}  // namespace
}  // namespace qv::testing
