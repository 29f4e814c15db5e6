/*
 * Carries input events from any calling thread to one driver thread, which applies them to the
 * desktop through an injector. enqueue_input passes an event to the process's InputDriver, which
 * starts its thread on demand; run_input_driver opens the injector there and hands each event to
 * apply_input_event. Dropping the sender closes the queue and so ends the thread. Neither queueing
 * nor applying an event updates the record of held input: that is left to the callers of
 * note_held_input.
 */
#include "host/input/input_driver.hpp"

#include "common/bounded_queue.hpp"
#include "common/env.hpp"
#include "common/named_thread.hpp"
#include "common/text.hpp"
#include "common/thread_wait.hpp"
#include "host/lib/worker_thread.hpp"
#include "host/input/input_log.hpp"
#include "host/lib/process_slot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace qv::host {
namespace {

using common::InputEvent;
using common::KeyCode;
using common::MouseButton;
using common::NamedKey;
namespace in = common::input;

bool dry_run() { return common::env_flag("QV_INPUT_DRY"); }

// Only the quote character passed in is escaped: an apostrophe becomes \' inside Char('...') but
// stays as it is inside Text("...").
void append_escaped(std::string& out, char32_t c, char32_t quote) {
    switch (c) {
    case U'\t':
        out += "\\t";
        return;
    case U'\r':
        out += "\\r";
        return;
    case U'\n':
        out += "\\n";
        return;
    case U'\\':
        out += "\\\\";
        return;
    default:
        break;
    }
    if (c == quote) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        return;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        return;
    }
    common::append_utf8(out, c);
}

const char* button_name(MouseButton b) {
    switch (b) {
    case MouseButton::Left:
        return "Left";
    case MouseButton::Right:
        return "Right";
    case MouseButton::Middle:
        return "Middle";
    }
    return "Left";
}

// Indexed by the number of the key, so the order must match the enum; key_text answers "Unknown"
// beyond the 35 names.
constexpr const char* kNamedKeyNames[] = {
    "Char",   "Enter",    "Tab", "Backspace", "Escape",   "Delete",  "Insert",      "Home",  "End",
    "PageUp", "PageDown", "Up",  "Down",      "Left",     "Right",   "F1",          "F2",    "F3",
    "F4",     "F5",       "F6",  "F7",        "F8",       "F9",      "F10",         "F11",   "F12",
    "Shift",  "Ctrl",     "Alt", "Meta",      "CapsLock", "NumLock", "PrintScreen", "Pause",
};

std::string key_text(const KeyCode& k) {
    if (k.key == NamedKey::Char) {
        std::string out = "Char('";
        append_escaped(out, k.ch, U'\'');
        out += "')";
        return out;
    }
    const auto index = static_cast<std::size_t>(k.key);
    return index < std::size(kNamedKeyNames) ? kNamedKeyNames[index] : "Unknown";
}

void run_input_driver(std::shared_ptr<common::QueueReceiver<InputEvent>> receiver, InjectorFactory factory) {
    // Runs on the driver thread, so an injector that cannot be opened shows up here and not as an
    // error of start_thread. An empty factory selects the platform's injector.
    auto opened = factory ? factory() : platform::open_input_injector();
    if (!opened) {
        // Dropping the receiver closes the queue: later events get "input driver closed".
        input_log()->warn("input apply error: {}", opened.error().full_text());
        return;
    }
    std::unique_ptr<platform::InputInjector> injector = std::move(*opened);
    for (;;) {
        common::QueueRecv<InputEvent> next = receiver->try_recv();
        // try_recv does not wait, so the thread waits here and then tries again. A wake-up without
        // an event only costs another round.
        if (next.status == common::QueueStatus::Empty) {
            common::wait_ready_until(*receiver);
            continue;
        }
        if (next.status == common::QueueStatus::Closed) {
            break;
        }
        auto applied = apply_input_event(*injector, *next.item);
        // A failed event is logged and dropped; the driver goes on with the next.
        if (!applied) {
            input_log()->warn("input apply error: {}", applied.error().full_text());
        }
    }
}

}  // namespace

InputDriver::InputDriver(InjectorFactory injector) : injector_(std::move(injector)) {}

// Ends the thread before the members are destroyed.
InputDriver::~InputDriver() { stop(); }

// Call with mutex_ held, as enqueue does. Success means only that the thread has started, not that
// the injector is open.
common::Expected<void> InputDriver::start_thread() {
    auto [sender, receiver] = common::make_bounded_queue<InputEvent>(kInputQueueCapacity);
    auto shared_receiver = std::make_shared<common::QueueReceiver<InputEvent>>(std::move(receiver));
    // The driver ends when its queue closes: stopping it drops the sender first.
    auto started = WorkerThread::start("qv-input", [shared_receiver, factory = injector_](std::stop_token) {
        run_input_driver(shared_receiver, factory);
    });
    if (!started) {
        return common::Error("failed to start input thread");
    }
    thread_.join();  // an earlier driver that ended when its injector could not be opened
    thread_ = std::move(*started);
    // Set only once the thread runs, since enqueue reads a filled sender_ as "started". After a
    // failed start it stays empty and the next event tries again.
    sender_.emplace(std::move(sender));
    return {};
}

common::Expected<void> InputDriver::enqueue(InputEvent event) {
    // Held over start and send, so two first events cannot start two threads.
    std::lock_guard lock(mutex_);
    if (!sender_) {
        auto started = start_thread();
        if (!started) {
            return started.error();
        }
    }
    switch (sender_->try_send(std::move(event))) {
    case common::TrySend::Sent:
        return {};
    case common::TrySend::Full:
        return common::Error("input queue full");
    case common::TrySend::Closed:
        break;
    }
    return common::Error("input driver closed");
}

void InputDriver::stop() {
    std::lock_guard lock(mutex_);
    // The sender must go first: closing the queue is what ends the loop, and joining before that
    // would wait for a thread nobody has told to end. The lock is held during the join, so code on
    // the driver thread must never call enqueue or stop. An event queued afterwards starts a new
    // thread.
    sender_.reset();
    thread_.join();
}

std::shared_ptr<InputDriver> install_input_driver(std::shared_ptr<InputDriver> driver) {
    return process_slot<InputDriver>().install(std::move(driver));
}

common::Expected<void> enqueue_input(InputEvent event) {
    // Comes before the driver is fetched, so a dry run starts no thread and opens no injector.
    if (dry_run()) {
        input_log()->info("input (dry-run): {}", describe_input(event));
        return {};
    }
    return process_slot<InputDriver>().get()->enqueue(std::move(event));
}

void note_held_input(const InputEvent& event) {
    auto record = held_input().lock();
    // Happens for every kind of event, even a pointer move, so an existing record does not mean
    // that something is held.
    if (!*record) {
        record->emplace();
    }
    HeldInput& held = **record;
    if (const auto* down = std::get_if<in::MouseDown>(&event)) {
        // Buttons are kept in a list, so a repeated press is filtered out here.
        if (std::find(held.buttons.begin(), held.buttons.end(), down->button) == held.buttons.end()) {
            held.buttons.push_back(down->button);
        }
    } else if (const auto* up = std::get_if<in::MouseUp>(&event)) {
        std::erase(held.buttons, up->button);
    } else if (const auto* key = std::get_if<in::Key>(&event)) {
        if (key->down) {
            held.keys.insert(key->key);
        } else {
            held.keys.erase(key->key);
        }
    }
}

std::vector<MouseButton> take_held_buttons() {
    auto record = held_input().lock();
    if (!*record) {
        return {};
    }
    // Takes the buttons only; held keys stay in the record. A second call gets an empty list.
    return std::exchange((*record)->buttons, {});
}

std::optional<HeldInput> held_input_copy() {
    auto record = held_input().lock();
    return *record;
}

std::optional<PointerPosition> read_pointer_reference() { return input_records()->pointer_reference.get(); }

// apply_input_event stores into the same record after a pointer move, so the later of the two
// writes counts.
void write_pointer_reference(PointerPosition position) { input_records()->pointer_reference.set(position); }

std::optional<std::chrono::steady_clock::time_point> read_last_pointer_injection() {
    // apply_input_event sets this time after a successful pointer move; buttons, keys, scrolling
    // and text leave it alone.
    return input_records()->last_injection.get();
}

std::string describe_input(const InputEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, in::MouseMove>) {
                return fmt::format("MouseMove {{ x: {}, y: {} }}", e.x, e.y);
            } else if constexpr (std::is_same_v<E, in::MouseDown>) {
                return fmt::format("MouseDown {{ button: {} }}", button_name(e.button));
            } else if constexpr (std::is_same_v<E, in::MouseUp>) {
                return fmt::format("MouseUp {{ button: {} }}", button_name(e.button));
            } else if constexpr (std::is_same_v<E, in::Scroll>) {
                return fmt::format("Scroll {{ dx: {}, dy: {} }}", e.dx, e.dy);
            } else if constexpr (std::is_same_v<E, in::Key>) {
                return fmt::format("Key {{ key: {}, down: {} }}", key_text(e.key), e.down);
            } else {
                std::string out = "Text(\"";
                // Decoded to code points first, so that append_escaped judges whole characters and
                // not bytes.
                for (char32_t c : common::utf8_to_u32(e.text)) {
                    append_escaped(out, c, U'"');
                }
                out += "\")";
                return out;
            }
        },
        event);
}

common::Expected<void> apply_input_event(platform::InputInjector& injector, const InputEvent& event) {
    if (const auto* move = std::get_if<in::MouseMove>(&event)) {
        const CaptureOrigin origin = read_capture_origin();
        // Added as unsigned numbers, where overflow wraps instead of being undefined. With an
        // origin of -1920 and a move to 100, 4294965376 + 100 turns back into -1820, a point on a
        // screen left of the main one.
        const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(origin.x) + move->x);
        const auto y = static_cast<std::int32_t>(static_cast<std::uint32_t>(origin.y) + move->y);
        auto placed = injector.move_pointer(x, y);
        // A failed move returns before the records are written, so they describe only positions
        // the injector accepted.
        if (!placed) {
            return placed;
        }
        write_last_injected_pointer({x, y});
        // Fetched once, so that position and time go into the same set of records.
        const std::shared_ptr<InputRecords> records = input_records();
        records->pointer_reference.set(PointerPosition{x, y});
        records->last_injection.set(std::chrono::steady_clock::now());
        return {};
    }
    if (const auto* down = std::get_if<in::MouseDown>(&event)) {
        return injector.mouse_button(down->button, true);
    }
    if (const auto* up = std::get_if<in::MouseUp>(&event)) {
        return injector.mouse_button(up->button, false);
    }
    if (const auto* scroll = std::get_if<in::Scroll>(&event)) {
        // An axis of zero causes no call. Vertical goes first, and if it fails the horizontal part
        // is not tried.
        if (scroll->dy != 0) {
            auto done = injector.scroll_vertical(std::clamp(scroll->dy, -kMaxScrollNotches, kMaxScrollNotches));
            if (!done) {
                return done;
            }
        }
        if (scroll->dx != 0) {
            return injector.scroll_horizontal(std::clamp(scroll->dx, -kMaxScrollNotches, kMaxScrollNotches));
        }
        return {};
    }
    if (const auto* key = std::get_if<in::Key>(&event)) {
        if (key->key.key == NamedKey::Char) {
            return injector.char_key(key->key.ch, key->down);
        }
        // The number is checked before the injector sees it, as an enum variable can hold a value
        // that names no key.
        if (static_cast<std::uint32_t>(key->key.key) >= common::kKeyCodeVariants) {
            return common::Error("unknown key");
        }
        return injector.named_key(key->key.key, key->down);
    }
    // Text is the one kind left here; for another kind std::get would throw.
    const auto& text = std::get<in::Text>(event).text;
    const std::u32string chars = common::utf8_to_u32(text);
    std::u32string kept;
    // The limit counts characters before filtering, so dropped ones use it up too.
    const std::size_t n = std::min(chars.size(), kMaxTextChars);
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = chars[i];
        // Keeps tab, newline, 32 to 126 and everything above 159. Carriage returns go, so "a\r\nb"
        // is typed as a, newline, b.
        if (c == U'\t' || c == U'\n' || (c >= 32 && c < 127) || c > 159) {
            kept.push_back(c);
        }
    }
    // Nothing left to type counts as success.
    if (kept.empty()) {
        return {};
    }
    return injector.type_text(kept);
}

// Ends the thread without taking the driver out of its slot, so a later enqueue_input can start it
// again.
void stop_input_driver() { process_slot<InputDriver>().get()->stop(); }

}  // namespace qv::host
