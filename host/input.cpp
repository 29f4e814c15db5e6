/*
 * Hands viewer input events to a single background thread through a bounded queue, and keeps the
 * process-wide records of held input and input times. queue_input starts that thread on the first
 * event that is not a dry run and then only places events in the queue, while drive_input takes
 * them out on the thread itself. Both the start and the sending happen under start_mutex.
 * release_held_input feeds its release events through the same queue_input, so they follow the
 * path of ordinary events.
 */
#include "host/input.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "common/bounded_queue.hpp"
#include "common/named_thread.hpp"

namespace qv::host {
namespace {

using common::InputEvent;

// Guards input_queue, both while the thread is being started and while an event is sent.
std::mutex start_mutex;
std::optional<common::QueueSender<InputEvent>> input_queue;  // the start slot

// The driver: takes events in arrival order. Injection into the desktop is not wired in yet, so an event
// is only logged.
boost::asio::awaitable<void> drive_input(common::QueueReceiver<InputEvent> events) {
    for (;;) {
        common::QueueRecv<InputEvent> next = co_await events.recv();
        // Every status other than Item ends the coroutine. With nothing left to run, context.run()
        // returns and the thread ends.
        if (next.status != common::QueueStatus::Item) co_return;
        spdlog::debug("input: {}", input_event_text(*next.item));
    }
}

// The context belongs to the calling thread alone. co_spawn only schedules the coroutine; its body
// runs inside run(), so this call blocks for as long as events are being taken.
void run_input_driver(common::QueueReceiver<InputEvent> events) {
    boost::asio::io_context context;
    boost::asio::co_spawn(context, drive_input(std::move(events)), boost::asio::detached);
    context.run();
}

// Under start_mutex. Leaves the slot empty when the thread cannot start, so the next call tries again.
void start_input_thread() {
    auto [sender, receiver] = common::make_bounded_queue<InputEvent>(input_queue_capacity);
    // The shared_ptr lets the closure be copied even if the receiver cannot be. The body moves the
    // receiver out, so it may run only once.
    auto body = [r = std::make_shared<common::QueueReceiver<InputEvent>>(std::move(receiver))]() mutable {
        run_input_driver(std::move(*r));
    };
    auto started = common::start_named_thread("qv-input", std::move(body));
    if (!started) {
        spdlog::warn("{}", started.error().full_text());
        return;
    }
    // Stored last, because queue_input takes a filled slot to mean that the thread has been
    // started.
    input_queue.emplace(std::move(sender));
}

const char* button_name(common::MouseButton b) {
    switch (b) {
    case common::MouseButton::Left: return "Left";
    case common::MouseButton::Right: return "Right";
    case common::MouseButton::Middle: return "Middle";
    }
    // Reached only by a value outside the three enumerators.
    return "Left";
}

// key_text indexes this table with the number of the key, so the names must stand in the order of
// the enum. It has 35 entries; index 35 and above gives "Unknown".
constexpr const char* kKeyNames[] = {
    "Char", "Enter", "Tab", "Backspace", "Escape", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
    "Up", "Down", "Left", "Right", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "Shift", "Ctrl", "Alt", "Meta", "CapsLock", "NumLock", "PrintScreen", "Pause"};

// Encodes one code point in one to four bytes, taking it as valid without a check. For example
// 0x20AC falls in the three-byte case and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string key_text(const common::KeyCode& k) {
    const auto index = static_cast<std::size_t>(k.key);
    if (k.key != common::NamedKey::Char) return index < std::size(kKeyNames) ? kKeyNames[index] : "Unknown";
    std::string out = "Char('";
    if (k.ch < 0x20 || k.ch == 0x7F) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(k.ch));
    } else {
        append_utf8(out, k.ch);
    }
    return out + "')";
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
        // character below. As unsigned it is 195, so the bytes of multi-byte characters go through
        // unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Visitor for input_event_text with one overload per kind of event. A new kind needs its own
// overload here.
struct EventText {
    std::string operator()(const common::input::MouseMove& e) const {
        return fmt::format("MouseMove {{ x: {}, y: {} }}", e.x, e.y);
    }
    std::string operator()(const common::input::MouseDown& e) const {
        return fmt::format("MouseDown {{ button: {} }}", button_name(e.button));
    }
    std::string operator()(const common::input::MouseUp& e) const {
        return fmt::format("MouseUp {{ button: {} }}", button_name(e.button));
    }
    std::string operator()(const common::input::Scroll& e) const {
        return fmt::format("Scroll {{ dx: {}, dy: {} }}", e.dx, e.dy);
    }
    std::string operator()(const common::input::Key& e) const {
        return fmt::format("Key {{ key: {}, down: {} }}", key_text(e.key), e.down);
    }
    std::string operator()(const common::input::Text& e) const { return "Text(" + quoted(e.text) + ")"; }
};

}  // namespace

std::size_t KeyCodeHash::operator()(const common::KeyCode& k) const noexcept {
    // The character counts only for Char, so a named key hashes the same whatever its ch holds.
    // The key number fills the upper 32 bits and the character the lower 32, which keeps the two
    // from overlapping.
    const std::uint64_t ch = k.key == common::NamedKey::Char ? k.ch : 0;
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.key) << 32 | ch);
}

std::string input_event_text(const InputEvent& event) { return std::visit(EventText{}, event); }

common::Expected<void> queue_input(InputEvent event) {
    const char* dry = std::getenv("QV_INPUT_DRY");
    // Checked before the lock and the start, so a dry run never creates the thread. The variable
    // is read again for each event.
    if (dry && std::string_view(dry) == "1") {
        spdlog::info("input (dry-run): {}", input_event_text(event));
        return {};
    }
    // Held across both start and send, so two first events arriving together cannot start two
    // threads.
    std::lock_guard lock(start_mutex);
    if (!input_queue) start_input_thread();
    // start_input_thread returns nothing; a slot that is still empty is the sign that it failed.
    if (!input_queue) return common::Error("input driver closed");
    switch (input_queue->try_send(std::move(event))) {
    case common::TrySend::Sent: return {};
    case common::TrySend::Full: return common::Error("input queue full");
    case common::TrySend::Closed: break;
    }
    return common::Error("input driver closed");
}

Locked<std::optional<HeldInput>>& held_input() {
    // Created on first use and shared by the whole process. Lock its mutex before touching the
    // value; an empty optional means that nothing is recorded as held.
    static Locked<std::optional<HeldInput>> held;
    return held;
}

Locked<std::optional<std::chrono::steady_clock::time_point>>& input_paused_until() {
    static Locked<std::optional<std::chrono::steady_clock::time_point>> until;
    return until;
}

Locked<std::chrono::steady_clock::time_point>& last_viewer_input() {
    // Not an optional: until a time is stored it reads as the clock's epoch.
    static Locked<std::chrono::steady_clock::time_point> last;
    return last;
}

void release_held_input() {
    std::optional<HeldInput> held;
    {
        auto& h = held_input();
        std::lock_guard lock(h.mutex);
        // Takes the record and empties it in one step under the lock, so a second call finds
        // nothing to release. The lock is gone before the events are queued.
        held = std::exchange(h.value, std::nullopt);
    }
    if (!held) return;
    // A refused release is ignored and the loop goes on with the next one.
    for (const auto& key : held->keys) (void)queue_input(common::input::Key{key, false});
    for (auto button : held->buttons) (void)queue_input(common::input::MouseUp{button});
}

void start_local_user_watch() {}

}  // namespace qv::host
