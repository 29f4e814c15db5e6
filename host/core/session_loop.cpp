/*
 * Turns everything that happens outside a session into one stream of CoreEvent values. A wait
 * looks at a fixed list of sources and takes nothing; take_session_event then looks again, picks
 * one ready source and consumes from it. The position in that list is the only link between a
 * source and its case in take_event, so both must change together. Taking an event can also change
 * the session, as when a permission change opens or closes its feeds.
 */
#include "host/core/session_loop.hpp"

#include <vector>

#include "common/random.hpp"
#include "common/select.hpp"
#include "host/core/host_session.hpp"
#include "host/input/input.hpp"
#include "host/video/monitors.hpp"
#include "host/core/session_status.hpp"

namespace qv::host {
namespace {

using namespace core_event;

// The session's permissions and the process-wide paused value as one source: ready when either changed.
class PermissionChange final : public common::ReadySource {
public:
    // Keeps references only, so it is cheap to build anew for each call, but it must not outlive
    // the session's registration.
    PermissionChange(SessionControlReader& control, common::WatchReceiver<bool>& paused)
        : control_(control), paused_(paused) {}

    bool ready() const override { return control_.ready() || paused_.ready(); }
    bool park_unless_ready(const common::WakerPtr& w) override {
        // If the permissions are ready already, nothing is parked on the paused value; the wait is
        // over anyway.
        return control_.park_unless_ready(w) || paused_.park_unless_ready(w);
    }

    // Marks one changed value as seen, looking at the two in random order; a second change stays for the
    // next wait.
    void mark_one_seen() {
        if (common::random_below(2) == 0) {
            if (control_.has_changed()) return control_.mark_seen();
            // The caller has just seen ready(), so if the permissions have not changed, the paused
            // value has.
            paused_.mark_seen();
        } else {
            if (paused_.has_changed()) return paused_.mark_seen();
            control_.mark_seen();
        }
    }

private:
    SessionControlReader& control_;
    common::WatchReceiver<bool>& paused_;
};

// Applies the current permissions before reporting them: held input is released when control is
// gone, and the sound and clipboard feeds are opened or dropped to match. Reading the present
// state, not a difference, makes it harmless to run twice for two changes.
std::string permission_message(HostSession& s) {
    const SessionHandle& reg = s.registration;
    if (!may_control(reg)) release_held_input();
    const PermissionSet perms = reg.control.get();
    if (perms.sound && s.feeds.audio_on) {
        // A running feed is kept, since replacing it would lose the packets waiting in it.
        if (!s.feeds.sound_feed) s.feeds.sound_feed.emplace(start_audio_feed());
    } else {
        s.feeds.sound_feed.reset();
    }
    if (perms.clipboard && !s.feeds.clipboard_feed) {
        s.feeds.clipboard_feed.emplace(subscribe_clipboard());
    } else if (!perms.clipboard) {
        s.feeds.clipboard_feed.reset();
    }
    return common::encode_host_message(perm_message(permission_flags(reg), control_paused(reg)));
}

// The event of a ready source; none when it turned out to have nothing (the wait then goes on).
std::optional<CoreEvent> take_event(HostSession& s, std::size_t source, PermissionChange& permissions) {
    // Returning none means nothing was consumed, whereas NoOutput means something was used up but
    // the viewer gets nothing. run_session_core goes on waiting after the first and returns after
    // the second.
    switch (source) {
    case 0: {
        if (!s.feeds.sound_feed) return std::nullopt;
        common::BroadcastRecv<AudioPacket> got = s.feeds.sound_feed->try_recv();
        switch (got.status) {
        case common::BroadcastStatus::Item:
            return SoundPacket{std::move(got.item)};
        case common::BroadcastStatus::Lagged:
            return NoOutput{};
        case common::BroadcastStatus::Closed:
            // Dropping the closed feed puts null in its place in the next source list, so it can't
            // keep waking the loop. A later permission message may open a new one.
            s.feeds.sound_feed.reset();
            return NoOutput{};
        case common::BroadcastStatus::Empty:
            return std::nullopt;
        }
        return std::nullopt;
    }
    case 1:
        if (!permissions.ready()) return std::nullopt;
        permissions.mark_one_seen();
        return SendText{permission_message(s)};
    case 2: {
        if (!s.feeds.clipboard_feed) return std::nullopt;
        common::BroadcastRecv<std::string> got = s.feeds.clipboard_feed->try_recv();
        if (got.status == common::BroadcastStatus::Empty) return std::nullopt;
        if (got.status != common::BroadcastStatus::Item) return NoOutput{};
        return SendText{common::encode_host_message(common::ClipMsg{*got.item})};
    }
    case 3: {
        if (!s.feeds.note.has_changed()) return std::nullopt;
        // Reads and marks as seen in one call. A note that was cleared counts as seen too, but
        // sends no message.
        std::optional<std::string> text = s.feeds.note.read_and_mark_seen([](const std::optional<std::string>& note) {
            return note ? std::optional<std::string>(common::encode_host_message(common::NoteMsg{*note}))
                        : std::nullopt;
        });
        if (!text) return NoOutput{};
        return SendText{std::move(*text)};
    }
    case 4:
        if (!s.feeds.screen_change.has_changed()) return std::nullopt;
        s.feeds.screen_change.mark_seen();
        return SendText{
            common::encode_host_message(monitors_record(s.registration.access_class == AccessClass::OwnDevice))};
    case 5:
        if (!s.registration.disconnect->try_take()) return std::nullopt;
        return EndSession{};
    case 6:
        if (!s.registration.switch_request->try_take()) return std::nullopt;
        // handle_switch_request compares this stamp with the arrival of the viewer's reply, to
        // decide whether it may skip the question.
        s.control_state.switch_req_sent = std::chrono::steady_clock::now();
        return SendText{common::encode_host_message(common::SwitchRequestMsg{})};
    }
    return std::nullopt;
}

// The order is the one take_event numbers.
std::vector<common::ReadySource*> core_sources(HostSession& s, PermissionChange& permissions) {
    // An absent feed is passed as null instead of being left out, so the sources behind it keep
    // their numbers.
    return {
        s.feeds.sound_feed ? &*s.feeds.sound_feed : nullptr,
        &permissions,
        s.feeds.clipboard_feed ? &*s.feeds.clipboard_feed : nullptr,
        &s.feeds.note,
        &s.feeds.screen_change,
        s.registration.disconnect.get(),
        s.registration.switch_request.get(),
    };
}

}  // namespace

// The adapter lives in the coroutine's frame, so it stays valid while the wait is suspended on it.
boost::asio::awaitable<bool> wait_session_core(HostSession& s) {
    PermissionChange permissions(s.registration.control, s.registration.paused);
    const std::optional<std::size_t> ready = co_await common::wait_any_ready(core_sources(s, permissions));
    co_return ready.has_value();
}

std::optional<CoreEvent> take_session_event(HostSession& s) {
    PermissionChange permissions(s.registration.control, s.registration.paused);
    const std::vector<common::ReadySource*> sources = core_sources(s, permissions);
    // Readiness is looked up afresh because the earlier wait does not hand over which source woke
    // it, and things may have changed since.
    const std::optional<std::size_t> ready = common::first_ready(sources);
    if (!ready) return std::nullopt;
    return take_event(s, *ready, permissions);
}

boost::asio::awaitable<CoreEvent> run_session_core(HostSession& s) {
    for (;;) {
        // A cancelled wait ends the call with NoOutput, so the caller sees no separate error.
        if (!co_await wait_session_core(s)) co_return NoOutput{};
        std::optional<CoreEvent> event = take_session_event(s);
        if (event) co_return std::move(*event);
    }
}

}  // namespace qv::host
