/*
 * Blocks a host thread on a question until another thread answers it, and keeps the open questions
 * in posting order. ask() makes a slot shared with a sender, queues the sender with the question,
 * then waits on the slot alone, leaving the queue's mutex free. answer() takes an entry out and
 * sends through it; list() and close() take entries out and merely destroy them, which the asker
 * reads as no answer. Entries leave the queue under its mutex but are answered or destroyed after
 * it is released, which keeps slot locks out of the queue's lock.
 */
#include "host/approval/pending.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qv::host {
namespace {

using Clock = PendingQueue::Clock;

// Shared by the waiting asker and the sender, so it lives until both have let go. The mutex guards
// the three outcomes; whichever is set first wakes the asker.
struct AnswerSlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<PendingAnswer> answer;
    bool closed = false;  // the sending side went away without an answer
    bool withdrawn = false;  // the asker left
};

// The sending side of one question's answer channel; dropping it unanswered ends the wait.
class AnswerSender {
public:
    explicit AnswerSender(std::shared_ptr<AnswerSlot> slot) : slot_(std::move(slot)) {}
    AnswerSender(AnswerSender&&) noexcept = default;
    // Assigning over a sender that still holds a slot ends that slot's wait. Erasing from the
    // middle of the queue shifts later entries down by this operator, so the erased entry must be
    // moved out first: then each target is already empty and nobody is woken by the shift.
    AnswerSender& operator=(AnswerSender&& other) noexcept {
        close();
        slot_ = std::move(other.slot_);
        return *this;
    }
    ~AnswerSender() { close(); }

    void send(PendingAnswer answer) {
        if (!slot_) return;
        {
            std::lock_guard lock(slot_->mutex);
            slot_->answer = answer;
        }
        slot_->cv.notify_all();
        // Letting go of the slot keeps the destructor from marking an answered question as closed.
        slot_.reset();
    }

private:
    void close() {
        if (!slot_) return;
        {
            std::lock_guard lock(slot_->mutex);
            slot_->closed = true;
        }
        slot_->cv.notify_all();
        slot_.reset();
    }

    std::shared_ptr<AnswerSlot> slot_;
};

struct PendingRequest {
    AnswerSender sender;
    PendingQuestion request;
    Clock::time_point deadline;
    std::uint64_t id = 0;
};

}  // namespace

struct PendingQueue::State {
    std::function<Clock::time_point()> clock;
    std::optional<std::chrono::milliseconds> wait_cap;
    std::mutex mutex;
    std::vector<PendingRequest> queue;  // posting order
    bool closed = false;
    std::atomic<std::uint64_t> next_id{1};
    std::atomic<std::uint64_t> change_count{0};

    Clock::time_point now() const { return clock ? clock() : Clock::now(); }
    // The time the asker really blocks, which may be shorter than the listed deadline: 30 seconds
    // with a cap of 50 ms waits 50 ms, while the deadline stays 30 seconds away. Call it with the
    // mutex held, since set_wait_cap() changes the cap under it.
    std::chrono::milliseconds real_wait(std::uint32_t seconds) const {
        std::chrono::milliseconds wait = std::chrono::seconds(seconds);
        return wait_cap ? std::min(wait, *wait_cap) : wait;
    }
};

PendingQueue::PendingQueue(std::function<Clock::time_point()> clock, std::optional<std::chrono::milliseconds> wait_cap)
    : state_(std::make_unique<State>()) {
    state_->clock = std::move(clock);
    state_->wait_cap = wait_cap;
}

PendingQueue::~PendingQueue() { close(); }

std::optional<PendingAnswer> PendingQueue::ask(PendingQuestion request, std::uint32_t seconds) {
    return ask(std::move(request), seconds, Asker{});
}

std::optional<PendingAnswer> PendingQueue::ask(PendingQuestion request, std::uint32_t seconds, const Asker& asker) {
    State& st = *state_;
    auto slot = std::make_shared<AnswerSlot>();
    std::chrono::milliseconds wait{0};
    std::uint64_t id = 0;
    {
        std::lock_guard lock(st.mutex);
        if (st.closed || asker.left()) return std::nullopt;
        id = st.next_id.fetch_add(1);
        wait = st.real_wait(seconds);
        st.queue.push_back(
            PendingRequest{AnswerSender(slot), std::move(request), st.now() + std::chrono::seconds(seconds), id});
    }
    // Counted after the push, so an app that sees the new number and lists does not look too
    // early.
    st.change_count.fetch_add(1);

    std::optional<PendingAnswer> answer;
    {
        // Dropped after the slot's lock, which the wake-up takes.
        const Asker::Watch watch = asker.on_leave([slot] {
            {
                std::lock_guard lock(slot->mutex);
                slot->withdrawn = true;
            }
            slot->cv.notify_all();
        });
        std::unique_lock lock(slot->mutex);
        // The predicate is tested before sleeping too, so an answer sent before this line is not
        // missed. On a timeout or a closed slot the answer is still empty and the result is none.
        slot->cv.wait_for(lock, wait, [&] { return slot->answer.has_value() || slot->closed || slot->withdrawn; });
        // An answer that crossed the withdrawal was given to a question that no longer stood.
        if (!slot->withdrawn) answer = slot->answer;
    }

    // Empty when answer(), list() or close() took the entry first; after a timeout or a withdrawal
    // the entry is usually still queued. Declared outside the block so that the sender is
    // destroyed after the mutex is released.
    std::vector<PendingRequest> removed;
    {
        std::lock_guard lock(st.mutex);
        for (auto it = st.queue.begin(); it != st.queue.end();) {
            if (it->id == id) {
                removed.push_back(std::move(*it));
                it = st.queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!removed.empty() && asker.left()) st.change_count.fetch_add(1);
    return answer;
}

std::vector<PendingView> PendingQueue::list() {
    State& st = *state_;
    // Outlives the lock below; destroying these entries on return wakes their askers with no
    // answer.
    std::vector<PendingRequest> expired;
    std::vector<PendingView> views;
    {
        std::lock_guard lock(st.mutex);
        const auto t = st.now();
        for (auto it = st.queue.begin(); it != st.queue.end();) {
            if (it->deadline <= t) {
                expired.push_back(std::move(*it));
                it = st.queue.erase(it);
            } else {
                views.push_back(PendingView{it->request, it->deadline, it->id});
                ++it;
            }
        }
    }
    return views;
}

// Whoever removes the entry owns its sender, so a second answer to the same id finds nothing and
// returns false. True means the question was still queued; an asker whose wait ended in the
// meantime may still return none.
bool PendingQueue::answer(std::uint64_t id, PendingAnswer answer) {
    State& st = *state_;
    std::optional<PendingRequest> taken;
    {
        std::lock_guard lock(st.mutex);
        auto it = std::find_if(st.queue.begin(), st.queue.end(), [id](const PendingRequest& r) { return r.id == id; });
        if (it == st.queue.end()) return false;
        taken.emplace(std::move(*it));
        st.queue.erase(it);
    }
    taken->sender.send(answer);
    return true;
}

std::uint64_t PendingQueue::change_count() const { return state_->change_count.load(); }

void PendingQueue::set_wait_cap(std::optional<std::chrono::milliseconds> cap) {
    std::lock_guard lock(state_->mutex);
    state_->wait_cap = cap;
}

void PendingQueue::close() {
    std::vector<PendingRequest> dropped;
    {
        // Setting the flag and emptying the queue under one lock leaves no gap in which ask()
        // could add a question that nobody would drop. A second call finds an empty queue and does
        // nothing.
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->queue);
    }
}

bool granted(const std::optional<PendingAnswer>& answer, AnswerKind kind) {
    return answer && answer->kind == kind && answer->value == 1;
}

ApprovalDecision approval_from_answer(const std::optional<PendingAnswer>& answer, bool known_device, bool can_block) {
    // The range is checked before the cast, so a value of 5 or more becomes Deny and never an
    // undefined decision. An answer of another kind is refused even if its value would fit.
    if (!answer || answer->kind != AnswerKind::Approval || answer->value > 4) return ApprovalDecision::Deny;
    const auto decision = static_cast<ApprovalDecision>(answer->value);
    if (decision == ApprovalDecision::Block && !can_block) return ApprovalDecision::Deny;
    if (known_device && (decision == ApprovalDecision::Trust || decision == ApprovalDecision::Mine)) {
        return ApprovalDecision::AllowOnce;
    }
    return decision;
}

}  // namespace qv::host
