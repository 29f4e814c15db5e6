/*
 * Sets up a viewer's session from its registration, switches its sound feed and cleans up when it
 * ends. The constructor subscribes the feeds and falls back to the default host context; the
 * destructor drops open uploads, raises the cancel flags that download tasks poll and withdraws
 * from open questions. The remaining functions read the registration's permissions and pause state
 * or offer messages to the outgoing queue.
 */
#include "host/core/host_session.hpp"

#include <spdlog/spdlog.h>

#include "common/named_thread.hpp"
#include "host/video/monitors.hpp"
#include "host/privacy/privacy.hpp"

namespace qv::host {

HostSession::HostSession(SessionHandle reg, SendWindow w, OutgoingSender out, DirectPathKit kit,
                         std::shared_ptr<const HostContext> host_context)
    : window(std::move(w)),
      registration(std::move(reg)),
      feeds{monitor_changed().subscribe(), viewer_note().subscribe(), {}, {}, false, false},
      direct_path_kit(std::move(kit)),
      outgoing(std::move(out)),
      host(host_context ? std::move(host_context) : default_host_context()) {
    // Uses the member, because the parameter `reg` has been moved from by now.
    display_label = session_label_of(registration);
    if (registration.control.get().clipboard) feeds.clipboard_feed.emplace(subscribe_clipboard());
}

HostSession::~HostSession() {
    // Moving a session clears this mark in the source. Without the test, destroying the source
    // would drop uploads under an owner id that the new session still uses.
    if (!live_.value) return;
    // Dropping what the session still receives needs only its owner id, its label and its list.
    UploadSession uploads;
    uploads.owner = registration.id;
    uploads.label = display_label;
    uploads.state = &files.received;
    drop_uploads_of(uploads);
    // A download whose chunks still fit the channel would otherwise read on after the viewer left.
    for (const auto& [id, flags] : files.downloads) flags->cancel.store(true);
    // Its questions still open (file access, screens, switching sides) would hold the operator for nobody.
    control_state.asker.leave();
}

HostSession new_host_session(SessionHandle registration, SendWindow window, OutgoingSender outgoing, DirectPathKit kit,
                             std::shared_ptr<const HostContext> host) {
    return HostSession(std::move(registration), std::move(window), std::move(outgoing), std::move(kit),
                       std::move(host));
}

void set_event_sender(HostSession& session, EventSender sender) { session.files.event_sender = std::move(sender); }

SoundReceiver start_audio_feed() { return subscribe_sound(); }

void set_audio(HostSession& session, bool on, bool pcm) {
    session.feeds.audio_on = on;
    session.feeds.audio_pcm = pcm;
    // A repeated "on" keeps the feed it has instead of subscribing again. An "on" without the
    // sound permission leaves no feed, though audio_on stays true.
    if (on && session.registration.control.get().sound) {
        if (!session.feeds.sound_feed) session.feeds.sound_feed.emplace(start_audio_feed());
    } else {
        session.feeds.sound_feed.reset();
    }
}

bool may_control(const SessionHandle& registration) {
    // Permission and pause are read at each call, so either can stop a viewer's control in the
    // middle of a session.
    if (!registration.control.get().control) return false;
    return !registration.paused.get();
}

std::uint32_t permission_flags(const SessionHandle& registration) { return registration.control.get().word(); }

bool control_paused(const SessionHandle& registration) { return registration.paused.get(); }

std::string session_label_of(const SessionHandle& registration) { return session_label_of(registration.id); }

void queue_control_message(const OutgoingSender& outgoing, const common::HostMessage& message) {
    (void)outgoing.try_send(common::encode_host_message(message));
}

}  // namespace qv::host
