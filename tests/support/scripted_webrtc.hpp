// A WebRTC engine driven by the test: the test pushes the engine's events, decides what each write and
// each description call gives, and reads what the code under test wrote. The state outlives the engine, so
// a test can still look at it after the code under test dropped the engine.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "common/waker.hpp"
#include "platform/webrtc_engine.hpp"

namespace qv::testing {

// Lets a test play the remote side of a connection through one `State` that the engine and the
// test both hold. Events go in through `push`, wait in a queue and come out in the same order
// through `poll_event`, while messages the code writes collect in `written`. The description calls
// log their argument where they have one and return whatever outcome the state holds at that
// moment. The engine's methods take the state's mutex for each access, so a test whose code runs
// on another thread should read the fields through `with`.
class ScriptedWebRtc {
public:
    struct State final : common::LockedReadySource<State> {
        mutable std::mutex mutex;
        common::WaitList waiters;
        std::deque<platform::WebRtcEvent> events;
        bool open = false;
        std::size_t buffered = 0;
        std::deque<platform::WebRtcWrite> write_results;  // then Accepted
        std::vector<common::Bytes> written;
        // These three outcomes are not used up: each call returns the current value again until
        // the test assigns another.
        platform::SdpOutcome answer_outcome{platform::SdpOutcome::Status::Done, "v=0\r\nscripted answer\r\n", {}};
        platform::SdpOutcome offer_outcome{platform::SdpOutcome::Status::Done, "v=0\r\nscripted offer\r\n", {}};
        platform::SdpOutcome accept_outcome{platform::SdpOutcome::Status::Done, {}, {}};
        std::vector<std::string> offers_answered;
        std::vector<std::string> answers_accepted;
        platform::WebRtcEndpoint endpoint;
        bool engine_gone = false;

        // Reads the queue without locking, so the caller must already hold `mutex`. It stays true
        // until the last event has been polled.
        bool ready_locked() const { return !events.empty(); }
        std::mutex& ready_mutex() const { return mutex; }
        common::WaitList& ready_waiters() { return waiters; }

        void push(platform::WebRtcEvent event) {
            std::vector<common::WakerPtr> woken;
            {
                // The channel state flips here, at the push, not when the event is polled:
                // `channel_open` can already be true while the Open event is still queued. Waiters
                // are taken under the same lock that adds the event, and woken only after it is
                // released, because woken code may poll at once and the mutex is not recursive.
                std::lock_guard lock(mutex);
                if (event.kind == platform::WebRtcEvent::Kind::Open) open = true;
                if (event.kind == platform::WebRtcEvent::Kind::Closed) open = false;
                events.push_back(std::move(event));
                woken = waiters.take();
            }
            common::wake_all(woken);
        }
        void push(platform::WebRtcEvent::Kind kind) { push(platform::WebRtcEvent{kind, {}, {}}); }
        void push_message(common::Bytes data) {
            push(platform::WebRtcEvent{platform::WebRtcEvent::Kind::Message, std::move(data), {}});
        }
        void push_error(std::string text) {
            push(platform::WebRtcEvent{platform::WebRtcEvent::Kind::Error, {}, std::move(text)});
        }
        // Wakes the loop without telling it anything.
        void nudge() { push(platform::WebRtcEvent::Kind::Writable); }

        // `f` runs with the mutex held, so it must not call `push` or an engine method, which
        // would lock it again. The plain `auto` return gives back a copy, so no reference to a
        // field leaves the lock that way.
        template <class F>
        auto with(F f) {
            std::lock_guard lock(mutex);
            return f(*this);
        }
    };

    class Engine final : public platform::WebRtcEngine {
    public:
        explicit Engine(std::shared_ptr<State> state) : state_(std::move(state)) {}
        ~Engine() override {
            std::lock_guard lock(state_->mutex);
            state_->engine_gone = true;
        }

        platform::SdpOutcome answer_offer(const std::string& offer) override {
            std::lock_guard lock(state_->mutex);
            state_->offers_answered.push_back(offer);
            return state_->answer_outcome;
        }
        platform::SdpOutcome make_offer() override {
            std::lock_guard lock(state_->mutex);
            return state_->offer_outcome;
        }
        platform::SdpOutcome accept_answer(const std::string& answer) override {
            std::lock_guard lock(state_->mutex);
            state_->answers_accepted.push_back(answer);
            return state_->accept_outcome;
        }
        std::optional<platform::WebRtcEvent> poll_event() override {
            std::lock_guard lock(state_->mutex);
            if (state_->events.empty()) return std::nullopt;
            platform::WebRtcEvent event = std::move(state_->events.front());
            state_->events.pop_front();
            return event;
        }
        common::ReadySource& events() override { return *state_; }
        bool channel_open() const override {
            std::lock_guard lock(state_->mutex);
            return state_->open;
        }
        // Each call uses up one scripted result, and only accepted messages are recorded. With a
        // single non-Accepted result queued, the first write returns it and leaves `written` as it
        // was; the second finds the queue empty, returns Accepted and is stored. The bytes are
        // copied since the span does not own them.
        platform::WebRtcWrite write(std::span<const std::uint8_t> message) override {
            std::lock_guard lock(state_->mutex);
            platform::WebRtcWrite result = platform::WebRtcWrite::Accepted;
            if (!state_->write_results.empty()) {
                result = state_->write_results.front();
                state_->write_results.pop_front();
            }
            if (result == platform::WebRtcWrite::Accepted) state_->written.emplace_back(message.begin(), message.end());
            return result;
        }
        // The amount is whatever the test put in `buffered`; writes do not raise it.
        std::size_t buffered_amount() const override {
            std::lock_guard lock(state_->mutex);
            return state_->buffered;
        }

    private:
        std::shared_ptr<State> state_;
    };

    ScriptedWebRtc() : state(std::make_shared<State>()) {}

    // Engines made by repeated calls share the one state: a later engine sees events left unpolled
    // by an earlier one, and `engine_gone` stays true once one of them was destroyed.
    std::unique_ptr<platform::WebRtcEngine> engine() const { return std::make_unique<Engine>(state); }

    std::shared_ptr<State> state;
};

}  // namespace qv::testing
