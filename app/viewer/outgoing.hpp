// How the viewer window puts messages into its session's outgoing queue without ever waiting. Presses and
// pointer motion are offered once and dropped when the queue is full. What must not be lost while the
// session lives (control messages, releases of keys, buttons and modifiers, whole shortcut sequences) is
// queued at once when there is room, and otherwise handed to the session's one overflow worker, which
// sends it in order as room appears. While the worker holds anything, every later send of the session goes
// behind it (and presses are dropped instead), so the host sees things in the order the window sent them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/net/viewer_shared.hpp"
#include "common/wire.hpp"

namespace qv::app {

class OutgoingPort {
public:
    explicit OutgoingPort(OutgoingSender sender);
    // The worker finishes what it holds (or finds the queue closed) on its own.
    ~OutgoingPort();
    OutgoingPort(const OutgoingPort&) = delete;
    OutgoingPort& operator=(const OutgoingPort&) = delete;

    // Sends now, or drops: when the queue is full or closed, or while the worker holds anything.
    // True when the message went into the queue.
    bool offer(common::WireMsg msg) const;
    // Queues every message in order; what does not fit now goes to the worker. False only when the queue
    // is closed (the session is gone) and the messages were dropped.
    bool deliver(std::vector<common::WireMsg> msgs) const;
    bool deliver(common::WireMsg msg) const {
        std::vector<common::WireMsg> one;
        one.push_back(std::move(msg));
        return deliver(std::move(one));
    }

    // The worker holds messages not yet queued.
    bool holding() const;

    // Another sender of the same queue, for a thread that may wait for room (a file upload).
    OutgoingSender sender() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

using OutgoingHandle = std::shared_ptr<OutgoingPort>;
std::shared_ptr<OutgoingPort> make_outgoing_port(OutgoingSender sender);

// The modifier state the host was last told.
struct ModifierState {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool meta = false;
    friend bool operator==(const ModifierState&, const ModifierState&) = default;
};

common::WireMsg key_message(common::KeyCode key, bool down);

// One control message in compact JSON, keys in ascending byte order; never lost while the session lives.
void send_json(const OutgoingPort* port, const nlohmann::json& value);
// A press is dropped when it cannot go now; a release is never lost. True when the event was sent or is held
// by the worker.
bool send_key_event(const OutgoingPort* port, common::KeyCode key, bool down);
// The shortcut modifier of the remote computer (Meta for "macos", else Ctrl) with the character c, leaving
// the host's modifiers as `modifiers_sent` says they were; sent as one sequence that is never split.
void send_shortcut(const OutgoingPort* port, const ModifierState& modifiers_sent, const ViewerSharedPtr& shared,
                   char32_t c);
// The key events of a shortcut sequence, for the rules above.
std::vector<common::WireMsg> shortcut_sequence(const ModifierState& modifiers_sent, bool remote_is_mac, char32_t c);

}  // namespace qv::app
