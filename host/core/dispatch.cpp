/*
 * Carries out what a viewer sends during a running session. dispatch_viewer_message decodes the
 * text and std::visit picks the matching `on` overload, which changes session state, queues a
 * reply or hands over to another module. Mouse, keyboard and text messages meet in apply_input,
 * which checks permission and pauses, maps pointer positions to the source picture, records
 * activity times and queues the event. Pointer and key marks, held keys and the pause time are
 * reached through functions that take no session, so they are guarded by locks.
 */
#include "host/core/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "host/clipboard/clipboard.hpp"
#include "host/core/file_requests.hpp"
#include "host/core/session_uploads.hpp"
#include "host/files/files.hpp"
#include "host/video/monitors.hpp"
#include "host/core/screens.hpp"
#include "host/core/session_status.hpp"
#include "host/status/status.hpp"
#include "host/files/uploads.hpp"
#include "host/video/video_settings.hpp"
#include "host/core/core_log.hpp"

namespace qv::host {
namespace {

using common::first_chars;
using common::InputEvent;
using common::KeyCode;
using common::MouseButton;
using common::NamedKey;
namespace in = common::input;
using Clock = std::chrono::steady_clock;

// The one character of `text`, when it holds exactly one.
std::optional<char32_t> single_char(std::string_view text) {
    // Counts code points rather than bytes, so one accented letter stored as a single code point
    // passes although it takes two bytes.
    const std::u32string chars = common::utf8_to_u32(text);
    if (chars.size() != 1) return std::nullopt;
    return chars[0];
}

// Any name other than "right" or "middle" counts as the left button.
MouseButton button_of(std::string_view b) {
    if (b == "right") return MouseButton::Right;
    if (b == "middle") return MouseButton::Middle;
    return MouseButton::Left;
}

// Clamped first, so the conversion cannot overflow; then truncated toward zero.
template <class T>
T clamp_truncate(double v, double lo, double hi) {
    // std::clamp would let NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(v)) return 0;
    return static_cast<T>(std::trunc(std::clamp(v, lo, hi)));
}

// Time of the last click or scroll from a viewer that is not the owner's own device; key_mark is
// the same for keys and text. Both stay empty until apply_input first sets them.
common::Guarded<std::optional<Clock::time_point>>& pointer_mark() {
    static common::Guarded<std::optional<Clock::time_point>> m;
    return m;
}
common::Guarded<std::optional<Clock::time_point>>& key_mark() {
    static common::Guarded<std::optional<Clock::time_point>> m;
    return m;
}

void set_mark(common::Guarded<std::optional<Clock::time_point>>& mark, Clock::time_point now) { mark.set(now); }

// A sink set on the session's host takes the place of the shared input queue.
common::Expected<void> queue_event(const HostSession& s, const InputEvent& event) {
    if (s.host && s.host->input_sink) return s.host->input_sink(event);
    return queue_input(event);
}

// Keeps the set of buttons and keys that are down, created at the first press. A repeated press
// adds no second entry, so one release clears it. Call it only for events that were queued, or the
// set would list presses that never went out.
void note_held(const InputEvent& event) {
    auto held = held_input().lock();
    if (const auto* d = std::get_if<in::MouseDown>(&event)) {
        if (!*held) held->emplace();
        auto& b = (*held)->buttons;
        if (std::find(b.begin(), b.end(), d->button) == b.end()) b.push_back(d->button);
    } else if (const auto* u = std::get_if<in::MouseUp>(&event)) {
        if (*held) std::erase((*held)->buttons, u->button);
    } else if (const auto* k = std::get_if<in::Key>(&event)) {
        if (k->down) {
            if (!*held) held->emplace();
            (*held)->keys.insert(k->key);
        } else if (*held) {
            (*held)->keys.erase(k->key);
        }
    }
}

// ---- One handler per message type; std::visit picks it, so a type without one does not compile.

// Login steps that come again once the session runs mean nothing.
void on(HostSession&, const common::E2eReplyMsg&) {}
void on(HostSession&, const common::AuthMessage&) {}

// The bound of 1,000,000 only makes the conversion safe; apply_input later limits the position to
// the newest frame.
void on(HostSession& s, const common::MouseMoveMsg& m) {
    apply_input(s, in::MouseMove{clamp_truncate<std::uint32_t>(m.x, 0, 1'000'000),
                                 clamp_truncate<std::uint32_t>(m.y, 0, 1'000'000)});
}

void on(HostSession& s, const common::MouseDownMsg& m) { apply_input(s, in::MouseDown{button_of(m.b)}); }

void on(HostSession& s, const common::MouseUpMsg& m) { apply_input(s, in::MouseUp{button_of(m.b)}); }

void on(HostSession& s, const common::ScrollMsg& m) {
    const auto dx = clamp_truncate<std::int32_t>(m.dx, -1'000, 1'000);
    const auto dy = clamp_truncate<std::int32_t>(m.dy, -1'000, 1'000);
    // Fractions are cut toward zero, so 0.6 becomes 0 and -1.9 becomes -1; a scroll with nothing
    // left on either axis is dropped.
    if (dx != 0 || dy != 0) apply_input(s, in::Scroll{dx, dy});
}

void on(HostSession& s, const common::KeyMsg& m) {
    if (m.code.empty()) return;
    std::optional<KeyCode> key;
    // A single character stands for itself, so "a" is a character key, while "Enter" goes through
    // the name table. An unknown name is ignored.
    if (auto c = single_char(m.code)) {
        key = KeyCode::character(*c);
    } else {
        key = browser_key_code(m.code);
    }
    if (!key) return;
    apply_input(s, in::Key{*key, m.down});
}

void on(HostSession& s, const common::TextMsg& m) {
    std::string typed = first_chars(m.s, kMaxTextInputChars);
    if (!typed.empty()) apply_input(s, in::Text{std::move(typed)});
}

void on(HostSession& s, const common::KeyFrameMsg&) { reset_send_window(s.window); }

void on(HostSession& s, const common::AckMsg& m) {
    std::uint64_t up_to = m.s;
    // Takes the upper 32 bits from the newest frame's number: with newest 0x100000007, an
    // acknowledgement of 5 becomes 0x100000005.
    if (s.window.newest_frame) up_to |= s.window.newest_frame->seq & ~std::uint64_t{0xFFFFFFFF};
    ack_frames(s.window, up_to);
}

// Only sets a flag on the registration; nothing is closed here.
void on(HostSession& s, const common::ByeMsg&) { s.registration.said_bye = true; }

void on(HostSession& s, const common::PingMsg& m) { queue_control_message(s.outgoing, common::PongMsg{m.ts}); }

void on(HostSession& s, const common::ClipMsg& m) {
    if (s.registration.control.get().clipboard) send_clipboard_text(m.text);
}

void on(HostSession& s, const common::QualityMsg& m) {
    const std::optional<QualityPreset> preset = parse_quality(m.p);
    if (!preset) return;
    set_quality(*preset);
    // Sends back the preset's own name as confirmation; an unknown preset gets no reply.
    queue_control_message(s.outgoing, common::QualityMsg{std::string(quality_name(*preset))});
}

void on(HostSession& s, const common::AudioMsg& m) { set_audio(s, m.on, m.codec == "pcm"); }

void on(HostSession& s, const common::MonitorMsg& m) { handle_monitor_choice(s, m.i); }

void on(HostSession& s, const common::MonitorsRequestMsg&) {
    queue_control_message(s.outgoing, monitors_record(s.registration.access_class == AccessClass::OwnDevice));
}

void on(HostSession& s, const common::ShareScreensMsg&) { handle_share_screens(s); }

void on(HostSession& s, const common::SwitchMsg& m) { handle_switch_request(s, m); }

void on(HostSession& s, const common::P2pOfferMsg& m) { handle_p2p_offer(s, m.sdp); }

void on(HostSession& s, const common::ListFolderMsg& m) { handle_list_folder(s, m.path); }

void on(HostSession& s, const common::GetMsg& m) { handle_download_request(s, m.path, m.id); }

void on(HostSession& s, const common::GetCancelMsg& m) {
    auto it = s.files.downloads.find(m.id);
    if (it == s.files.downloads.end()) return;
    // The flag is set before the erase, because erasing invalidates the iterator and drops the
    // map's hold on the download.
    it->second->cancel.store(true);
    s.files.downloads.erase(it);
}

void on(HostSession& s, const common::PutDirMsg& m) {
    if (m.id == 0) return;
    // The cap bounds what a viewer can make the host remember. When it is reached, even a new
    // folder for an id already noted is ignored.
    if (s.files.received.upload_dirs.size() >= kUploadDirsKept) return;
    s.files.received.upload_dirs[m.id] = first_chars(m.dir, kMaxTextInputChars);
}

// Taken as an rvalue so that the chunk can be moved on to the upload code.
void on(HostSession& s, common::FileMsg&& m) { receive_file_chunk(s, std::move(m.chunk)); }

void on(HostSession& s, const common::FileCancelMsg& m) {
    const bool ours = s.files.received.uploads.erase(m.id) > 0;
    set_session_transfer(s.registration.id, std::nullopt);
    if (!ours) return;
    // The status line appears only if this session had the upload and cancel_upload returns a
    // name.
    if (auto name = cancel_upload(s.registration.id, m.id)) {
        print_status_line(s.display_label + " canceled sending " + *name);
    }
}

void on(HostSession& s, const common::FilesHelloMsg&) {
    // Access still waiting for a decision starts a request, and no access message is queued here.
    // In the other cases, including files being switched off, the current access is reported at
    // once.
    if (s.registration.control.get().files &&
        granted_level(s.registration.access_class, s.files.grant.load()) == FileAccessLevel::Wait) {
        request_file_access(s);
        return;
    }
    queue_control_message(s.outgoing, files_access_message(s));
}

}  // namespace

common::Guarded<std::optional<Clock::time_point>>& remote_pointer_mark() { return pointer_mark(); }
common::Guarded<std::optional<Clock::time_point>>& remote_key_mark() { return key_mark(); }

std::optional<KeyCode> browser_key_code(std::string_view name) {
    // The array size has to match the list: too small does not compile, too large adds entries
    // with an empty name that an empty lookup would match. Names are compared exactly, case
    // included, and several share one key, such as "Esc" and "Escape".
    static const std::array<std::pair<std::string_view, NamedKey>, 43> kNames = {{
        {"Enter", NamedKey::Enter},
        {"Tab", NamedKey::Tab},
        {"Backspace", NamedKey::Backspace},
        {"Escape", NamedKey::Escape},
        {"Esc", NamedKey::Escape},
        {"Delete", NamedKey::Delete},
        {"Del", NamedKey::Delete},
        {"Insert", NamedKey::Insert},
        {"Home", NamedKey::Home},
        {"End", NamedKey::End},
        {"PageUp", NamedKey::PageUp},
        {"PageDown", NamedKey::PageDown},
        {"ArrowUp", NamedKey::Up},
        {"Up", NamedKey::Up},
        {"ArrowDown", NamedKey::Down},
        {"Down", NamedKey::Down},
        {"ArrowLeft", NamedKey::Left},
        {"Left", NamedKey::Left},
        {"ArrowRight", NamedKey::Right},
        {"Right", NamedKey::Right},
        {"F1", NamedKey::F1},
        {"F2", NamedKey::F2},
        {"F3", NamedKey::F3},
        {"F4", NamedKey::F4},
        {"F5", NamedKey::F5},
        {"F6", NamedKey::F6},
        {"F7", NamedKey::F7},
        {"F8", NamedKey::F8},
        {"F9", NamedKey::F9},
        {"F10", NamedKey::F10},
        {"F11", NamedKey::F11},
        {"F12", NamedKey::F12},
        {"Shift", NamedKey::Shift},
        {"Control", NamedKey::Ctrl},
        {"Alt", NamedKey::Alt},
        {"AltGraph", NamedKey::Alt},
        {"Meta", NamedKey::Meta},
        {"OS", NamedKey::Meta},
        {"Super", NamedKey::Meta},
        {"CapsLock", NamedKey::CapsLock},
        {"NumLock", NamedKey::NumLock},
        {"PrintScreen", NamedKey::PrintScreen},
        {"Pause", NamedKey::Pause},
    }};
    for (const auto& [n, key] : kNames) {
        if (n == name) return KeyCode::named(key);
    }
    return std::nullopt;
}

// Single path for viewer input. The order matters: events refused by permission or a pause, and
// moves before the first frame, return before any activity time is recorded.
void apply_input(HostSession& s, InputEvent event) {
    if (!may_control(s.registration)) return;
    const auto now = Clock::now();
    bool busy = false;
    {
        auto paused = input_paused_until().lock();
        // The result is copied out so that the lock is released before messages are queued.
        busy = *paused && now < **paused;
    }
    // The viewer is told only when the state changes. As this runs on input, the end of a pause is
    // reported with the next event that arrives.
    if (busy != s.control_state.busy_sent) {
        s.control_state.busy_sent = busy;
        queue_control_message(s.outgoing, common::HostBusyMsg{busy});
    }
    if (busy) {
        const auto* key = std::get_if<in::Key>(&event);
        // Releases still pass during a pause; otherwise a button or key held when it began would
        // stay down.
        if (!std::holds_alternative<in::MouseUp>(event) && !(key && !key->down)) return;
    }
    if (auto* move = std::get_if<in::MouseMove>(&event)) {
        // Without a frame there is no picture size to map the position from.
        if (!s.window.newest_frame) return;
        const EncodedFrame& f = *s.window.newest_frame;
        if (f.width != 0 && f.height != 0) {
            // Frames may be smaller than the source. With a 1280 wide frame of a 2560 wide source,
            // x = 640 becomes 1280, and x = 5000 is first limited to 1279 and becomes 2558, so the
            // result stays inside the source. The 64-bit type keeps the product from overflowing.
            const std::uint64_t x = std::min<std::uint64_t>(move->x, f.width - 1);
            const std::uint64_t y = std::min<std::uint64_t>(move->y, f.height - 1);
            move->x = static_cast<std::uint32_t>(x * f.source_width / f.width);
            move->y = static_cast<std::uint32_t>(y * f.source_height / f.height);
        }
    }
    // Plain pointer moves set neither mark, and input from the owner's own device leaves both
    // untouched.
    if (s.registration.access_class != AccessClass::OwnDevice) {
        if (std::holds_alternative<in::MouseDown>(event) || std::holds_alternative<in::MouseUp>(event) ||
            std::holds_alternative<in::Scroll>(event)) {
            set_mark(pointer_mark(), now);
        } else if (std::holds_alternative<in::Key>(event) || std::holds_alternative<in::Text>(event)) {
            set_mark(key_mark(), now);
        }
    }
    {
        auto last = last_viewer_input().lock();
        *last = now;
    }
    start_local_user_watch();
    auto queued = queue_event(s, event);
    // A failed event is logged and dropped without ending the session, and it is not noted as
    // held.
    if (!queued) {
        core_log()->debug("input error: {}", queued.error().full_text());
        return;
    }
    note_held(event);
}

// An error goes back only for the two faults named below; other undecodable messages count as
// success, so an unknown type does no harm.
common::Expected<void> dispatch_viewer_message(HostSession& s, std::string_view text) {
    common::Decoded<common::ViewerMessage> decoded = common::decode_viewer_message(text);
    if (!decoded) {
        // Only broken JSON and a bad upload chunk are worth a word; anything else is ignored.
        const common::MessageError& e = decoded.error();
        if (e.fault == common::MessageFault::NotJson) return e.error;
        if (e.fault == common::MessageFault::BadField && e.type == common::FileMsg::kType) return e.error;
        return {};
    }
    // Forwarding keeps the message an rvalue, which the FileMsg overload requires; the others bind
    // it as a const reference.
    std::visit([&s](auto&& message) { on(s, std::forward<decltype(message)>(message)); }, std::move(*decoded));
    return {};
}

}  // namespace qv::host
