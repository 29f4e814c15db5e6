/*
 * Feeds a session's bounded queue from the window without blocking it. A port and its detached
 * worker share one State: the port pushes directly while nothing is held back, and otherwise
 * deliver appends to a backlog that the worker drains. One mutex guards the backlog and the flags,
 * and the worker lets go of it while it waits for room. The free functions build key and JSON
 * messages and pick offer or deliver by whether a loss can be tolerated.
 */
#include "app/viewer/outgoing.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/thread_wait.hpp"

namespace qv::app {

// Held by shared pointer from both the port and the worker, so the worker can keep using it after
// the port is destroyed.
struct OutgoingPort::State {
    explicit State(OutgoingSender s) : sender(std::move(s)) {}

    OutgoingSender sender;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<common::WireMsg> backlog;
    bool in_flight = false;  // the worker took the front message and is offering it
    // Set by deliver and cleared by the worker, both under the mutex, so there is at most one
    // worker per port.
    bool worker_running = false;
    bool owner_gone = false;
    bool closed = false;

    // Call with the mutex held. A message the worker has popped is in neither the backlog nor the
    // queue; without `in_flight` a newer one could overtake it.
    bool holding_locked() const { return in_flight || !backlog.empty(); }

    // The worker: one message at a time, in order, waiting for room between tries.
    static void run(const std::shared_ptr<State>& self) {
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->wake.wait(lock, [&] { return !self->backlog.empty() || self->owner_gone; });
            // The loop ends here only when the port is gone and nothing is left, so messages held
            // at destruction still go out.
            if (self->backlog.empty()) break;
            common::WireMsg msg = std::move(self->backlog.front());
            self->backlog.pop_front();
            self->in_flight = true;
            // Released for the whole wait, otherwise offer and deliver would block the window
            // until the queue had room.
            lock.unlock();
            common::TrySend result;
            // The retry relies on try_push leaving `msg` intact when it reports Full. The 200 ms
            // cap makes it try again even if no signal arrives.
            while ((result = self->sender.try_push(msg)) == common::TrySend::Full) {
                common::wait_ready_until(self->sender.room(),
                                         std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
            }
            lock.lock();
            self->in_flight = false;
            if (result == common::TrySend::Closed) {
                self->closed = true;
                self->backlog.clear();
                break;
            }
        }
        self->worker_running = false;
    }
};

OutgoingPort::OutgoingPort(OutgoingSender sender) : state_(std::make_shared<State>(std::move(sender))) {}

OutgoingSender OutgoingPort::sender() const { return state_->sender; }

OutgoingPort::~OutgoingPort() {
    std::lock_guard lock(state_->mutex);
    // Only leaves word for the worker and doesn't join it, so closing a window never waits for the
    // network.
    state_->owner_gone = true;
    state_->wake.notify_all();
}

bool OutgoingPort::offer(common::WireMsg msg) const {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->holding_locked()) return false;
    return state_->sender.try_push(msg) == common::TrySend::Sent;
}

// With five messages and room for two, the first two are queued and the other three go to the
// backlog in order. While the worker holds anything, all five go there. An empty list succeeds
// unless the port is already marked closed.
bool OutgoingPort::deliver(std::vector<common::WireMsg> msgs) const {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    std::size_t i = 0;
    if (!state_->holding_locked()) {
        for (; i < msgs.size(); ++i) {
            const common::TrySend r = state_->sender.try_push(msgs[i]);
            if (r == common::TrySend::Closed) {
                state_->closed = true;
                return false;
            }
            if (r == common::TrySend::Full) break;
        }
    }
    if (i == msgs.size()) return true;
    for (; i < msgs.size(); ++i) state_->backlog.push_back(std::move(msgs[i]));
    if (!state_->worker_running) {
        state_->worker_running = true;
        std::thread([state = state_] { State::run(state); }).detach();
    }
    state_->wake.notify_all();
    return true;
}

bool OutgoingPort::holding() const {
    std::lock_guard lock(state_->mutex);
    return state_->holding_locked();
}

std::shared_ptr<OutgoingPort> make_outgoing_port(OutgoingSender sender) {
    return std::make_shared<OutgoingPort>(std::move(sender));
}

common::WireMsg key_message(common::KeyCode key, bool down) {
    return common::WireMsg{common::InputEvent{common::input::Key{key, down}}};
}

void send_json(const OutgoingPort* port, const nlohmann::json& value) {
    if (port == nullptr) return;
    // File names can hold bytes that aren't UTF-8; the replace handler substitutes them, where the
    // default one would throw.
    port->deliver(
        common::WireMsg{common::wire::Json{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
}

bool send_key_event(const OutgoingPort* port, common::KeyCode key, bool down) {
    if (port == nullptr) return false;
    // A lost press costs one keystroke, but a lost release would leave the key held down on the
    // host.
    return down ? port->offer(key_message(key, true)) : port->deliver(key_message(key, false));
}

// For a non-Mac host with Meta held and 'v': Meta up, Ctrl down, v down, v up, Ctrl up, Meta down.
// If Ctrl alone is already held, only the two v events remain. Shift and Alt are left as they are.
std::vector<common::WireMsg> shortcut_sequence(const ModifierState& modifiers_sent, bool remote_is_mac, char32_t c) {
    using common::KeyCode;
    using common::NamedKey;
    const NamedKey main = remote_is_mac ? NamedKey::Meta : NamedKey::Ctrl;
    const NamedKey other = remote_is_mac ? NamedKey::Ctrl : NamedKey::Meta;
    const bool main_held = remote_is_mac ? modifiers_sent.meta : modifiers_sent.ctrl;
    const bool other_held = remote_is_mac ? modifiers_sent.ctrl : modifiers_sent.meta;
    std::vector<common::WireMsg> seq;
    if (other_held) seq.push_back(key_message(KeyCode::named(other), false));
    if (!main_held) seq.push_back(key_message(KeyCode::named(main), true));
    seq.push_back(key_message(KeyCode::character(c), true));
    seq.push_back(key_message(KeyCode::character(c), false));
    if (!main_held) seq.push_back(key_message(KeyCode::named(main), false));
    if (other_held) seq.push_back(key_message(KeyCode::named(other), true));
    return seq;
}

void send_shortcut(const OutgoingPort* port, const ModifierState& modifiers_sent, const ViewerSharedPtr& shared,
                   char32_t c) {
    bool mac = false;
    // The lock ends with this statement, before anything is sent. An unknown or empty system name
    // counts as not a Mac.
    if (shared) mac = shared->lock()->remote_os == "macos";
    if (port == nullptr) return;
    port->deliver(shortcut_sequence(modifiers_sent, mac, c));
}

}  // namespace qv::app
