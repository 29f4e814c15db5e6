/*
 * Follows sound from the capture thread or the encoder through the broadcast to its listeners.
 * Sessions join with set_audio and share one thread named qv-audio, which starts for the first
 * listener and ends after the last; next_packet waits for what it sends. The encoder tests need no
 * thread: they subscribe, call encode_sound_frames themselves and collect the packets with drain.
 * The thread belongs to the whole process, so set-up and tear-down both wait until it is gone,
 * which keeps one test's sound out of the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/detached.hpp>

#include "common/async_waits.hpp"
#include "host/audio/audio.hpp"
#include "tests/support/session_fixture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// Linux keeps a directory for each thread of the process here, with the thread's name in its comm
// file.
std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    // With an error code, a directory that cannot be opened gives a count of 0 instead of an
    // exception.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // A thread may end between the listing and this read; its name then cannot be read and it
        // is not counted.
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

// Waits (without a time limit of its own beyond a generous guard) until `done` holds.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before the time, so one that already holds returns without any
    // sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Receiving is a coroutine, so a private context runs it to its end on the calling thread. The
// result is null if the feed closes before a packet arrives.
std::shared_ptr<const AudioPacket> next_packet(SoundReceiver& feed) {
    boost::asio::io_context context;
    std::shared_ptr<const AudioPacket> out;
    auto read = [&]() -> boost::asio::awaitable<void> {
        for (;;) {
            common::BroadcastRecv<AudioPacket> got = co_await common::recv(feed);
            if (got.status == common::BroadcastStatus::Item) {
                out = got.item;
                co_return;
            }
            // Lagged means that this reader missed packets but can go on, so it tries again; any
            // other status ends the wait without a packet.
            if (got.status != common::BroadcastStatus::Lagged) co_return;
        }
    };
    boost::asio::co_spawn(context, read(), boost::asio::detached);
    // Returns once the coroutine has finished, so the locals it refers to are still alive while it
    // runs.
    context.run();
    return out;
}

class SoundFeed : public SessionFixture {
protected:
    void SetUp() override {
        // With no idle time allowed, the thread stops as soon as nobody listens. The option must
        // be set before the base set-up makes the state.
        state_options_.sound_idle_limit = std::chrono::milliseconds(0);
        SessionFixture::SetUp();
        setenv("QV_TEST_TONE", "1", 1);
        ASSERT_TRUE(eventually([] { return !sound_capture_running() && threads_named("qv-audio") == 0; }));
    }
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return !sound_capture_running() && threads_named("qv-audio") == 0; }));
        SessionFixture::TearDown();
    }
};

TEST_F(SoundFeed, TwoSessionsTurningSoundOnAtOnceShareOneThreadThatEndsWhenNobodyListens) {
    // The outcome of a race depends on timing, so it is run eight times.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        TestSession a = make_session();
        TestSession b = make_session();
        // The barrier releases both threads together, so their set_audio calls compete to start
        // the capture.
        std::barrier both(2);
        std::thread ta([&] {
            both.arrive_and_wait();
            set_audio(a.session, true, false);
        });
        std::thread tb([&] {
            both.arrive_and_wait();
            set_audio(b.session, true, true);
        });
        ta.join();
        tb.join();
        ASSERT_TRUE(a.session.feeds.sound_feed && b.session.feeds.sound_feed);
        EXPECT_TRUE(sound_capture_running());

        // Both hear the same packets from the one thread.
        // The first packet may come out between the two subscriptions: line the two feeds up first.
        auto pa = next_packet(*a.session.feeds.sound_feed);
        auto pb = next_packet(*b.session.feeds.sound_feed);
        ASSERT_TRUE(pa && pb);
        // Only the feed that is behind reads on: with pa at 4 and pb at 6, session a reads 5 and
        // then 6.
        while (pa->seq != pb->seq) {
            (pa->seq < pb->seq ? pa : pb) =
                next_packet(pa->seq < pb->seq ? *a.session.feeds.sound_feed : *b.session.feeds.sound_feed);
            ASSERT_TRUE(pa && pb);
        }
        EXPECT_EQ(pb->seq, pa->seq);
        // Equal pointers show that the listeners share one packet object instead of getting a copy
        // each.
        EXPECT_EQ(pb.get(), pa.get());
        EXPECT_EQ(threads_named("qv-audio"), 1u);

        set_audio(a.session, false, false);
        set_audio(b.session, false, false);
        // The next round must start without a thread, or its two sessions would not compete to
        // start one.
        ASSERT_TRUE(eventually([] { return !sound_capture_running() && threads_named("qv-audio") == 0; }));
    }
}

TEST_F(SoundFeed, ASubscriberArrivingWhileTheThreadStopsAlwaysGetsSound) {
    TestSession t = make_session();
    for (int round = 0; round < 30; ++round) {
        set_audio(t.session, true, false);
        set_audio(t.session, false, false);
        // The pause steps through 0, 500, 1000, 1500 and 2000 microseconds, so the new subscriber
        // meets the ending thread at different stages.
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 5)));
        set_audio(t.session, true, false);
        // A subscriber that relied on a thread already on its way out would wait here without ever
        // getting a packet.
        ASSERT_TRUE(next_packet(*t.session.feeds.sound_feed)) << round;
        EXPECT_LE(threads_named("qv-audio"), 1u);
        set_audio(t.session, false, false);
    }
}

// The host state's stop ends its capture thread even while a session still listens; the listener then
// reads to the end of the feed instead of waiting for packets that never come.
TEST_F(SoundFeed, StoppingTheHostStateEndsItsCaptureWhileSomebodyListens) {
    SoundReceiver feed = subscribe_sound();
    ASSERT_TRUE(next_packet(feed));
    EXPECT_TRUE(sound_capture_running());
    // A second owner keeps the feed object alive, so its thread and flag can still be looked at
    // after the stop.
    std::shared_ptr<host::SoundFeed> owner = state_->sound;
    state_->stop();
    // A thread that is no longer joinable has been joined, so stop returns only after the capture
    // has ended.
    EXPECT_FALSE(owner->thread.joinable());
    EXPECT_FALSE(owner->running.load());
    // With the state and its feed gone the broadcast has no sender left.
    state_.reset();
    owner.reset();
    // Packets still in the buffer come out before the end of the feed is reported, so they are
    // read away first. An empty but open feed would also leave the loop and then fail the check.
    common::BroadcastRecv<AudioPacket> got = feed.try_recv();
    while (got.status == common::BroadcastStatus::Item || got.status == common::BroadcastStatus::Lagged) {
        got = feed.try_recv();
    }
    EXPECT_EQ(got.status, common::BroadcastStatus::Closed);
    EXPECT_TRUE(eventually([] { return threads_named("qv-audio") == 0; }));
}

TEST_F(SoundFeed, SoundNotAllowedGivesNoFeed) {
    TestSession t = make_session();
    // The second permission is off, and it is taken away before sound is requested.
    set_session_permissions(t.session.registration.id, PermissionSet{true, false, true, true});
    set_audio(t.session, true, true);
    EXPECT_FALSE(t.session.feeds.sound_feed);
    // The session's wish and format are remembered even though it gets no feed and no capture
    // starts.
    EXPECT_TRUE(t.session.feeds.audio_on);
    EXPECT_TRUE(t.session.feeds.audio_pcm);
    EXPECT_FALSE(sound_capture_running());
}

TEST_F(SoundFeed, FailedCaptureIsShownOnceAndEndsTheThread) {
    // Without the variable from SetUp the capture fails in this test and the thread ends by
    // itself.
    unsetenv("QV_TEST_TONE");
    TestSession t = make_session();
    for (int attempt = 0; attempt < 2; ++attempt) {
        set_audio(t.session, true, false);
        // Sound is still on at this point, so the thread ends because of the failure and not for
        // want of listeners.
        ASSERT_TRUE(eventually([] { return !sound_capture_running(); }));
        set_audio(t.session, false, false);
    }
    ASSERT_TRUE(eventually([] { return threads_named("qv-audio") == 0; }));
    std::size_t shown = 0;
    for (const auto& line : lines()) {
        // Both attempts fail, but the second adds no line, so repeated tries do not flood the
        // operator's log.
        if (line.starts_with("Viewers can't hear this computer: ")) ++shown;
    }
    EXPECT_EQ(shown, 1u);
}

// Takes only what is already in the feed. That is enough after encode_sound_frames, which sends
// its packets before it returns.
std::vector<std::shared_ptr<const AudioPacket>> drain(SoundReceiver& feed) {
    std::vector<std::shared_ptr<const AudioPacket>> out;
    for (;;) {
        common::BroadcastRecv<AudioPacket> got = feed.try_recv();
        if (got.status != common::BroadcastStatus::Item) return out;
        out.push_back(std::move(got.item));
    }
}

TEST_F(SoundFeed, EncoderNumbersEveryFrameAndSkipsLongSilence) {
    SoundReceiver feed = sound_broadcast().subscribe();
    auto encoder = make_opus_encoder(48000, 2);
    ASSERT_TRUE(encoder);
    // 1920 floats are one frame: 960 samples for each of two channels, 20 ms at 48 kHz.
    const std::vector<float> silence(1920, 0.0f);
    // Of these 15 silent frames the first 10 are sent. The other five are skipped but still use up
    // the numbers 11 to 15.
    for (int i = 0; i < 15; ++i) encode_sound_frames(**encoder, silence);
    std::vector<float> loud(1920);
    // k / 2 is the sample's position in its channel, so left and right are equal and the value
    // flips between -0.5 and 0.5 with every sample.
    for (std::size_t k = 0; k < loud.size(); ++k) loud[k] = (k / 2) % 2 ? 0.5f : -0.5f;
    // Split over two buffers: the first half waits for the second.
    encode_sound_frames(**encoder, std::span<const float>(loud).first(1000));
    encode_sound_frames(**encoder, std::span<const float>(loud).subspan(1000));

    const auto packets = drain(feed);
    // Ten silent packets and the loud one; the first 1000 floats alone made none.
    ASSERT_EQ(packets.size(), 11u);
    for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(packets[i]->seq, i + 1);
    // The gap from 10 to 16 lets a listener see how many silent frames were left out.
    EXPECT_EQ(packets[10]->seq, 16u);
    for (const auto& p : packets) {
        EXPECT_FALSE(p->opus.empty());
        EXPECT_LE(p->opus.size(), 4000u);
        // 1920 bytes are 480 samples x 2 channels x 2 bytes, half the encoder's rate, because each
        // pair of samples is averaged into one.
        EXPECT_EQ(p->pcm.size(), 1920u);
    }
    // Pairs of frames average to zero here; the silent ones are zero anyway.
    EXPECT_EQ(packets[10]->pcm, std::vector<std::uint8_t>(1920, 0));
}

TEST_F(SoundFeed, EncoderMapsChannelsAndResamples) {
    SoundReceiver feed = sound_broadcast().subscribe();
    auto mono = make_opus_encoder(48000, 1);
    ASSERT_TRUE(mono);
    encode_sound_frames(**mono, std::vector<float>(960, 0.25f));
    auto packets = drain(feed);
    ASSERT_EQ(packets.size(), 1u);
    // 0.25 x 32767 is 8191.75, cut to 8191 = 0x1FFF and stored low byte first. Only the first
    // sample of each channel is compared.
    const std::uint8_t left_right[] = {0xFF, 0x1F, 0xFF, 0x1F};  // 8191 = 0.25 x 32767, both channels
    EXPECT_TRUE(std::equal(std::begin(left_right), std::end(left_right), packets[0]->pcm.begin()));

    // 44.1 kHz: 441 input frames make 480 output frames; fractions carry over between buffers.
    auto cd = make_opus_encoder(44100, 6);
    ASSERT_TRUE(cd);
    // Six channels hold 441 x 6 floats for 10 ms; the encoder has to reduce them to two.
    std::vector<float> six(441 * 6, 0.5f);
    for (int i = 0; i < 2; ++i) encode_sound_frames(**cd, six);
    // Two buffers come to one sample less than the 960 of a full frame, so nothing is sent yet.
    EXPECT_TRUE(drain(feed).empty());                             // 959 frames so far
    for (int i = 0; i < 19; ++i) encode_sound_frames(**cd, six);  // 21 buffers: 10079 frames
    packets = drain(feed);
    // 10079 samples hold ten frames of 960; the remaining 479 wait for more input.
    ASSERT_EQ(packets.size(), 10u);
    // Each encoder numbers its own frames from 1, so the packet sent by the mono encoder does not
    // count here.
    EXPECT_EQ(packets.back()->seq, 10u);
}

}  // namespace
}  // namespace qv::testing
